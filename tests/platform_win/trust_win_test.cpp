// The Win32 trust seam (WinVerifyTrustEx) on programs signed with
// osslsigncode at build time: unsigned, signed under a root the system does
// not trust, and signed then changed.
#include <gtest/gtest.h>

#include <string>

#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/trust.h"
#include "platform/win32/win_util.h"
#include "platform_win/win_test_paths.h"

namespace {

std::string windowsPath(const std::string& name) {
  std::string p = dravix::wintest::fixturePath(name);
  for (char& c : p)
    if (c == '/') c = '\\';
  return p;
}

platform::TrustVerdict verify(const std::string& name, uint32_t flags) {
  return platform::verifyFileTrust(windowsPath(name), nullptr, flags, platform::wallNow());
}

TEST(WinTrust, UnsignedAndTamperedProgramsAreRefusedAndTheStateIsClosed) {
  struct Case {
    const char* file;
    uint32_t flags;
    uint32_t status;
  };
  const Case cases[] = {
      {"unsigned.exe", platform::kTrustProviderFlagsNone, platform::kTrustENoSignature},
      {"unsigned.exe", platform::kTrustCacheOnlyUrlRetrieval, platform::kTrustENoSignature},
      {"tampered.exe", platform::kTrustCacheOnlyUrlRetrieval, platform::kTrustEBadDigest},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto v = verify(c.file, c.flags);
    EXPECT_FALSE(v.trusted());
    EXPECT_EQ(v.verify.code(), c.status) << v.verify.text();
    EXPECT_FALSE(v.verify.text().empty());
    EXPECT_FALSE(v.close) << "the close call is made and succeeds: " << v.close.text();
  }
}

TEST(WinTrust, MissingFileIsAStatusNotTrust) {
  auto v = verify("no-such-program.exe", platform::kTrustCacheOnlyUrlRetrieval);
  EXPECT_FALSE(v.trusted());
  EXPECT_TRUE(v.verify.code().has_value()) << v.verify.text();
}

TEST(WinTrust, SignatureUnderAnUntrustedRootIsRefused) {
  if (platform::win::runningUnderWine()) {
    GTEST_SKIP() << "Wine's WinVerifyTrust does not judge chain trust: a signature under a root "
                    "outside the trusted store still answers 0";
  }
  auto v = verify("signed.exe", platform::kTrustCacheOnlyUrlRetrieval);
  EXPECT_EQ(v.verify.code(), platform::kCertEUntrustedRoot) << v.verify.text();
  EXPECT_FALSE(v.close);
}

TEST(WinTrust, IntactSignatureVerifiesThroughAnOpenLockedFile) {
  // The signature itself is intact: only the chain's root is unknown, which
  // Wine does not judge (see above), so under Wine the verdict is trusted.
  if (!platform::win::runningUnderWine()) {
    GTEST_SKIP() << "needs the test root in the machine's trusted store";
  }
  platform::OpenOptions o;
  o.access = platform::kAccessRead;
  o.share = platform::kShareRead;
  auto file = platform::openFile(windowsPath("signed.exe"), o);
  ASSERT_TRUE(file.ok()) << file.error().text();
  auto v = platform::verifyFileTrust(windowsPath("signed.exe"), &*file,
                                     platform::kTrustCacheOnlyUrlRetrieval, platform::wallNow());
  EXPECT_TRUE(v.trusted()) << v.verify.text() << " / " << v.close.text();
}

}  // namespace
