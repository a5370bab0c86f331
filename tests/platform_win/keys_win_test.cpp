// The NCrypt key seam with a real machine key of the Microsoft Software Key
// Storage Provider: properties, public export, refusal of private export,
// PKCS #1 and PSS signatures and a request signed through the key. The
// signatures and requests are also written out, and crypto_openssl_check.sh
// has the openssl tool verify them after this binary ran.
#include <windows.h>
// windows.h first.
#include <gtest/gtest.h>
#include <ncrypt.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/crypto.h"
#include "platform/keys.h"
#include "platform/win32/win_util.h"
#include "platform_win/win_test_paths.h"
#include "x509/request.h"

namespace {

using platform::HashAlgorithm;
using Bytes = std::vector<uint8_t>;

constexpr char kWineNoPersistence[] =
    "Wine's key storage provider keeps no persisted keys: a key exists only in the process that "
    "created it, and opening any other name answers 0x80090029";

void writeOutput(const std::string& name, const Bytes& bytes) {
  std::ofstream out(dravix::wintest::outputPath(name), std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << "cannot write " << name;
}

std::string uniqueKeyName() {
  std::random_device rd;
  char buf[40];
  std::snprintf(buf, sizeof buf, "dravix-win-test-%08x%08x", rd(), rd());
  return buf;
}

uint32_t property(const platform::KeyHandle& key, std::string_view name) {
  uint8_t v[4] = {};
  auto n = platform::getKeyProperty(key, name, v, 0);
  EXPECT_TRUE(n.ok()) << n.error().text();
  EXPECT_EQ(n.ok() ? *n : 0, 4u);
  return v[0] | (v[1] << 8) | (v[2] << 16) | (static_cast<uint32_t>(v[3]) << 24);
}

// A fresh non-exportable signing-only machine key for each test, deleted
// afterwards where the provider keeps keys at all.
class WinMachineKey : public ::testing::Test {
 protected:
  void SetUp() override {
    name_ = uniqueKeyName();
    auto provider = platform::openStorageProvider(platform::kMsKeyStorageProvider, 0);
    ASSERT_TRUE(provider.ok()) << provider.error().text();
    provider_ = std::move(*provider);
    auto key = platform::createPersistedKey(provider_, platform::kRsaAlgorithm, name_, 0,
                                            platform::kNcryptMachineKeyFlag);
    ASSERT_TRUE(key.ok()) << key.error().text();
    key_ = std::move(*key);
    ASSERT_FALSE(platform::setKeyProperty(key_, platform::kNcryptLengthProperty, 2048u, 0));
    ASSERT_FALSE(platform::setKeyProperty(key_, platform::kNcryptExportPolicyProperty, 0u, 0));
    ASSERT_FALSE(platform::setKeyProperty(key_, platform::kNcryptKeyUsageProperty,
                                          platform::kNcryptAllowSigningFlag, 0));
    ASSERT_FALSE(platform::finalizeKey(key_, platform::kNcryptSilentFlag));
  }

  void TearDown() override {
    key_ = platform::KeyHandle();
    auto open = platform::win::boundSystemFunction<decltype(&NCryptOpenKey)>(L"ncrypt.dll",
                                                                             "NCryptOpenKey");
    auto del = platform::win::boundSystemFunction<decltype(&NCryptDeleteKey)>(L"ncrypt.dll",
                                                                              "NCryptDeleteKey");
    auto openProvider = platform::win::boundSystemFunction<decltype(&NCryptOpenStorageProvider)>(
        L"ncrypt.dll", "NCryptOpenStorageProvider");
    auto free = platform::win::boundSystemFunction<decltype(&NCryptFreeObject)>(L"ncrypt.dll",
                                                                                "NCryptFreeObject");
    NCRYPT_PROV_HANDLE prov = 0;
    if (!open || !del || !openProvider || !free ||
        openProvider(&prov, MS_KEY_STORAGE_PROVIDER, 0) != 0) {
      return;
    }
    NCRYPT_KEY_HANDLE h = 0;
    std::wstring wname = platform::win::wide(name_);
    if (open(prov, &h, wname.c_str(), 0, NCRYPT_MACHINE_KEY_FLAG | NCRYPT_SILENT_FLAG) == 0) {
      del(h, 0);
    }
    free(prov);
  }

  Bytes publicBlob() {
    auto size = platform::exportKey(key_, platform::kBcryptRsaPublicBlob, {}, 0);
    EXPECT_TRUE(size.ok()) << size.error().text();
    if (!size.ok()) return {};
    Bytes blob(*size);
    auto written = platform::exportKey(key_, platform::kBcryptRsaPublicBlob, blob, 0);
    EXPECT_TRUE(written.ok());
    EXPECT_EQ(written.ok() ? *written : 0, blob.size());
    return blob;
  }

  // Signs like the machine key signer: the size first, then the signature.
  base::Result<Bytes> sign(HashAlgorithm alg, const Bytes& digest,
                           const platform::SignaturePadding& padding) {
    bool pss = padding.scheme == platform::RsaPadding::Pss;
    platform::PaddingInfo info{std::string(platform::hashAlgorithmName(alg)),
                               pss ? static_cast<uint32_t>(platform::hashSize(alg)) : 0};
    uint32_t flags =
        (pss ? platform::kBcryptPadPss : platform::kBcryptPadPkcs1) | platform::kNcryptSilentFlag;
    auto size = platform::signHash(key_, &info, digest, {}, flags);
    if (!size.ok()) return size.error();
    Bytes sig(*size);
    auto n = platform::signHash(key_, &info, digest, sig, flags);
    if (!n.ok()) return n.error();
    sig.resize(*n);
    return sig;
  }

  std::string name_;
  platform::ProviderHandle provider_;
  platform::KeyHandle key_;
};

TEST_F(WinMachineKey, PropertiesAndPublicExportOnly) {
  EXPECT_EQ(property(key_, platform::kNcryptLengthProperty), 2048u);
  EXPECT_EQ(property(key_, platform::kNcryptExportPolicyProperty), 0u);
  EXPECT_EQ(property(key_, platform::kNcryptKeyUsageProperty), platform::kNcryptAllowSigningFlag);
  auto sizeOnly = platform::getKeyProperty(key_, platform::kNcryptLengthProperty, {}, 0);
  ASSERT_TRUE(sizeOnly.ok());
  EXPECT_EQ(*sizeOnly, 4u);

  Bytes blob = publicBlob();
  auto spki = x509::spkiFromRsaPublicBlob(blob);
  ASSERT_TRUE(spki.ok()) << spki.error().text();
  auto facts = x509::publicKeyInfo(*spki);
  ASSERT_TRUE(facts.ok());
  EXPECT_EQ(facts->modulusBits, 2048u);
  EXPECT_EQ(facts->exponent, (Bytes{1, 0, 1}));

  // Private material never leaves through the seam, whatever the provider
  // would allow.
  for (auto type : {platform::kBcryptRsaPrivateBlob, platform::kBcryptRsaFullPrivateBlob,
                    platform::kNcryptPkcs8PrivateKeyBlob}) {
    SCOPED_TRACE(std::string(type));
    EXPECT_TRUE(platform::exportKey(key_, type, {}, 0).error().hasCode(platform::kNtePerm));
  }
  EXPECT_TRUE(
      platform::exportKey(key_, "NOT A BLOB TYPE", {}, 0).error().hasCode(platform::kNteBadType));
}

TEST_F(WinMachineKey, ShortExportBufferIsRefused) {
  if (platform::win::runningUnderWine()) {
    GTEST_SKIP() << "Wine's NCryptExportKey answers a short buffer with success and the size it "
                    "needs instead of 0x80090028";
  }
  Bytes blob = publicBlob();
  Bytes small(blob.size() - 1);
  auto tooSmall = platform::exportKey(key_, platform::kBcryptRsaPublicBlob, small, 0);
  EXPECT_TRUE(tooSmall.error().hasCode(platform::kNteBufferTooSmall))
      << (tooSmall.ok() ? "exported " + std::to_string(*tooSmall) : tooSmall.error().text());
}

TEST_F(WinMachineKey, SignaturesVerifyHereAndAreWrittenForOpenssl) {
  auto spki = x509::spkiFromRsaPublicBlob(publicBlob());
  ASSERT_TRUE(spki.ok());
  writeOutput("ncrypt.spki.der", *spki);
  const Bytes message = {'n', 'c', 'r', 'y', 'p', 't'};
  writeOutput("ncrypt.msg", message);
  struct Case {
    const char* file;
    HashAlgorithm alg;
    platform::SignaturePadding padding;
  };
  const Case cases[] = {
      {"ncrypt.pkcs1-sha256.sig", HashAlgorithm::Sha256, {platform::RsaPadding::Pkcs1v15}},
      {"ncrypt.pkcs1-sha384.sig", HashAlgorithm::Sha384, {platform::RsaPadding::Pkcs1v15}},
      {"ncrypt.pss-sha256.sig",
       HashAlgorithm::Sha256,
       {platform::RsaPadding::Pss, platform::kPssSaltEqualsHash}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto digest = platform::digest(c.alg, message);
    ASSERT_TRUE(digest.ok());
    auto sig = sign(c.alg, *digest, c.padding);
    ASSERT_TRUE(sig.ok()) << sig.error().text();
    EXPECT_EQ(sig->size(), 256u);
    EXPECT_FALSE(platform::verifyRsaSignature(*spki, c.alg, c.padding, *digest, *sig));
    writeOutput(c.file, *sig);
  }
  // A digest of the wrong length for its algorithm is the provider's to refuse.
  auto bad = sign(HashAlgorithm::Sha256, Bytes(20, 0), {});
  EXPECT_FALSE(bad.ok());
}

TEST_F(WinMachineKey, RequestsSignedThroughTheKey) {
  auto spki = x509::spkiFromRsaPublicBlob(publicBlob());
  ASSERT_TRUE(spki.ok());
  writeOutput("ncrypt-req.spki.der", *spki);
  platform::DigestSigner signer = [&](HashAlgorithm alg, std::span<const uint8_t> digest,
                                      const platform::SignaturePadding& padding) {
    return sign(alg, Bytes(digest.begin(), digest.end()), padding);
  };
  struct Case {
    const char* file;
    HashAlgorithm alg;
    platform::SignaturePadding padding;
  };
  const Case cases[] = {
      {"ncrypt-req.der", HashAlgorithm::Sha256, {}},
      {"ncrypt-req-pss.der",
       HashAlgorithm::Sha384,
       {platform::RsaPadding::Pss, platform::kPssSaltAuto}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto der = x509::createCertificateRequest(platform::systemCrypto(),
                                              "11111111-2222-4333-8444-555555555555", *spki, signer,
                                              c.alg, c.padding);
    ASSERT_TRUE(der.ok()) << der.error().text();
    auto req = x509::parseCertificateRequest(*der);
    ASSERT_TRUE(req.ok());
    EXPECT_EQ(req->subjectCommonName, "11111111-2222-4333-8444-555555555555");
    EXPECT_EQ(req->spkiDer, *spki);
    EXPECT_FALSE(x509::verifyCertificateRequest(platform::systemCrypto(), *der));
    writeOutput(c.file, *der);
  }

  platform::DigestSigner failing = [](HashAlgorithm, std::span<const uint8_t>,
                                      const platform::SignaturePadding&) -> base::Result<Bytes> {
    return platform::ncryptError(platform::kNteBadKeyset);
  };
  auto failed = x509::createCertificateRequest(platform::systemCrypto(), "device", *spki, failing);
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().hasCode(platform::kNteBadKeyset));
  EXPECT_EQ(failed.error().text().rfind("sign certificate request: ", 0), 0u)
      << failed.error().text();
  // A signer that signs with another key is caught before the request leaves.
  platform::DigestSigner wrongKey = [](HashAlgorithm, std::span<const uint8_t>,
                                       const platform::SignaturePadding&) -> base::Result<Bytes> {
    return Bytes(256, 0x5A);
  };
  EXPECT_FALSE(
      x509::createCertificateRequest(platform::systemCrypto(), "device", *spki, wrongKey).ok());
  EXPECT_FALSE(x509::createCertificateRequest(platform::systemCrypto(), "", *spki, signer).ok());
}

TEST_F(WinMachineKey, FreedHandlesAreInvalid) {
  EXPECT_FALSE(platform::freeObject(key_));
  EXPECT_FALSE(key_.valid());
  EXPECT_TRUE(platform::freeObject(key_).hasCode(platform::kNteInvalidHandle));
  EXPECT_TRUE(platform::exportKey(key_, platform::kBcryptRsaPublicBlob, {}, 0)
                  .error()
                  .hasCode(platform::kNteInvalidHandle));
  EXPECT_FALSE(platform::freeObject(provider_));
  EXPECT_TRUE(platform::freeObject(provider_).hasCode(platform::kNteInvalidHandle));
  EXPECT_TRUE(platform::openKey(provider_, name_, 0, platform::kNcryptMachineKeyFlag)
                  .error()
                  .hasCode(platform::kNteInvalidHandle));
}

TEST_F(WinMachineKey, PersistsUnderItsNameAndStaysNonExportable) {
  if (platform::win::runningUnderWine()) GTEST_SKIP() << kWineNoPersistence;
  Bytes blob = publicBlob();
  key_ = platform::KeyHandle();
  auto reopened = platform::openKey(provider_, name_, 0,
                                    platform::kNcryptMachineKeyFlag | platform::kNcryptSilentFlag);
  ASSERT_TRUE(reopened.ok()) << reopened.error().text();
  key_ = std::move(*reopened);
  EXPECT_EQ(publicBlob(), blob);
  EXPECT_EQ(property(key_, platform::kNcryptExportPolicyProperty), 0u);
  // Properties of a finalized key are fixed.
  EXPECT_TRUE(platform::setKeyProperty(key_, platform::kNcryptExportPolicyProperty,
                                       platform::kNcryptAllowExportFlag, 0));
}

TEST(WinKeyStore, MissingMachineKeyIsKeysetDoesNotExist) {
  if (platform::win::runningUnderWine()) GTEST_SKIP() << kWineNoPersistence;
  auto provider = platform::openStorageProvider(platform::kMsKeyStorageProvider, 0);
  ASSERT_TRUE(provider.ok());
  auto key = platform::openKey(*provider, uniqueKeyName(), 0,
                               platform::kNcryptMachineKeyFlag | platform::kNcryptSilentFlag);
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error().code(), platform::kNteBadKeyset);
  EXPECT_EQ(key.error().text(), platform::ncryptStatusText(platform::kNteBadKeyset));
}

}  // namespace
