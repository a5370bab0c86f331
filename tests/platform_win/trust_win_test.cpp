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

TEST(WinTrust, TheProviderReadsThroughTheCallersHandleNotThePath) {
  // A copy of the signed program, opened by the caller (sharing delete so it
  // can be moved while open) and then renamed away: its path names nothing,
  // so only a provider reading through the handle can judge it.
  const std::string copy = dravix::wintest::outputPath("trust-by-handle.exe");
  const std::string moved = dravix::wintest::outputPath("trust-by-handle-moved.exe");
  ::DeleteFileW(platform::win::wide(moved).c_str());
  ASSERT_TRUE(::CopyFileW(platform::win::wide(windowsPath("signed.exe")).c_str(),
                          platform::win::wide(copy).c_str(), FALSE));
  const auto byPath = verify("signed.exe", platform::kTrustCacheOnlyUrlRetrieval);
  {
    platform::OpenOptions o;
    o.access = platform::kAccessRead;
    o.share = platform::kShareRead | platform::kShareDelete;
    auto file = platform::openFile(copy, o);
    ASSERT_TRUE(file.ok()) << file.error().text();
    ASSERT_FALSE(platform::moveFile(copy, moved, 0));

    auto gone = platform::verifyFileTrust(copy, nullptr, platform::kTrustCacheOnlyUrlRetrieval,
                                          platform::wallNow());
    EXPECT_FALSE(gone.trusted()) << "the path names no file any more";

    auto v = platform::verifyFileTrust(copy, &*file, platform::kTrustCacheOnlyUrlRetrieval,
                                       platform::wallNow());
    EXPECT_EQ(v.verify.code(), byPath.verify.code())
        << "through the handle: " << v.verify.text() << "; by path: " << byPath.verify.text();
    EXPECT_FALSE(v.close) << v.close.text();
    if (platform::win::runningUnderWine()) {
      EXPECT_TRUE(v.trusted()) << v.verify.text();
    }
  }
  EXPECT_TRUE(::DeleteFileW(platform::win::wide(moved).c_str()));
}

}  // namespace
