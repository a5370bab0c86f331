// The simulated key storage provider: persistence across processes, the
// create/open statuses, planted keys, and signatures checked by OpenSSL.
#include "platform/keys.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/rsa.h>

#include <string>
#include <vector>

#include "platform/crypto.h"
#include "platform/sim/keys_testing.h"
#include "platform/test_pki.h"
#include "support/child_process.h"
#include "support/sim_machine.h"

namespace {

using dravix::testing::Child;
using dravix::testing::runChild;
using dravix::testing::SimMachineTest;
namespace sim = platform::sim;

constexpr uint32_t kMachineSilent = platform::kNcryptMachineKeyFlag | platform::kNcryptSilentFlag;

// Writes each byte as two lowercase hex digits, high nibble first, so {0x3a, 0x07} becomes "3a07"
// and an empty vector gives an empty string.
std::string hex(const std::vector<uint8_t>& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 0xF];
  }
  return out;
}

// Reads four bytes at the offset as a little-endian value, so {0x00, 0x08, 0x00, 0x00} gives 2048.
// The top byte is cast first because a promoted int shifted left by 24 overflows once that byte is
// 0x80 or more.
uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

// On failure the check is recorded and an empty handle comes back, so the calling test goes on and
// fails at its own later checks.
platform::ProviderHandle provider() {
  auto p = platform::openStorageProvider(platform::kMsKeyStorageProvider, 0);
  EXPECT_TRUE(p.ok()) << p.error().text();
  return p.ok() ? std::move(*p) : platform::ProviderHandle();
}

// Reads a 4-byte property and decodes it little-endian. The reported size must be exactly 4. If
// the read fails, the buffer stays zeroed and 0 is returned.
uint32_t property(const platform::KeyHandle& key, std::string_view name) {
  uint8_t v[4] = {};
  auto got = platform::getKeyProperty(key, name, v, 0);
  EXPECT_TRUE(got.ok()) << name << ": " << got.error().text();
  EXPECT_EQ(got.ok() ? *got : 0u, 4u);
  return v[0] | v[1] << 8 | v[2] << 16 | static_cast<uint32_t>(v[3]) << 24;
}

// Creates and finalizes a machine key the way the agent does, with a small
// key size where the size does not matter.
platform::KeyHandle createKey(const platform::ProviderHandle& prov, const std::string& name,
                              uint32_t bits = 1024) {
  // Sets length, an export policy of 0 and signing-only usage before finalizing, because these
  // properties are only writable before finalize. Each setter returns an error that is false on
  // success. A failed create yields an empty handle instead of dereferencing the failed result.
  auto key = platform::createPersistedKey(prov, platform::kRsaAlgorithm, name, 0,
                                          platform::kNcryptMachineKeyFlag);
  EXPECT_TRUE(key.ok()) << key.error().text();
  if (!key.ok()) return {};
  EXPECT_FALSE(platform::setKeyProperty(*key, platform::kNcryptLengthProperty, bits, 0));
  EXPECT_FALSE(platform::setKeyProperty(*key, platform::kNcryptExportPolicyProperty, 0u, 0));
  EXPECT_FALSE(platform::setKeyProperty(*key, platform::kNcryptKeyUsageProperty,
                                        platform::kNcryptAllowSigningFlag, 0));
  auto err = platform::finalizeKey(*key, platform::kNcryptSilentFlag);
  EXPECT_FALSE(err) << err.text();
  return std::move(*key);
}

// The ASSERT only leaves this helper, not the calling test, so a caller's later checks still run
// when no error came back.
void expectStatus(const base::Error& err, uint32_t status, const std::string& text) {
  ASSERT_TRUE(err) << "expected status " << std::hex << status;
  EXPECT_EQ(err.code(), status);
  EXPECT_EQ(err.text(), text);
}

// ---------------------------------------------------------------------------

class KeyStore : public SimMachineTest {};

// Opening before creating must fail with the missing-keyset status. This proves the key seen later
// in the child was made by this test.
TEST_F(KeyStore, CreatedKeyIsTheSameKeyInAnotherProcess) {
  auto prov = provider();
  const std::string name = "dRAVixAgent-6f1c2b7e-0000-4000-8000-000000000001";
  auto missing = platform::openKey(prov, name, 0, kMachineSilent);
  ASSERT_FALSE(missing.ok());
  expectStatus(missing.error(), platform::kNteBadKeyset, "Keyset does not exist");

  // A 3072-bit key gives a public blob of a 24-byte header, 3 exponent bytes and a 384-byte
  // modulus (3072 / 8).
  auto key = createKey(prov, name, 3072);
  auto blob = dravix::testing::exportPublicBlob(key);
  ASSERT_EQ(blob.size(), 24u + 3 + 384);

  // The helper opens the key by name in a separate process and prints its public blob in hex after
  // "opened". Matching hex means the same key was persisted, not a copy made in this process.
  auto child = runChild({DRAVIX_KEYS_HELPER, "open", name});
  ASSERT_EQ(child.exitCode, 0) << child.err;
  EXPECT_EQ(child.out, "opened " + hex(blob) + " 3072 0\n");
  // The child's open did not count as a second creation.
  EXPECT_EQ(sim::keyCreations(name).value(), 1u);
}

// Both helpers block after printing "ready". Closing their standard input lets them go on to
// finalize at nearly the same time.
TEST_F(KeyStore, RacingCreatorsEndWithOneKey) {
  const std::string name = "dRAVixAgent-6f1c2b7e-0000-4000-8000-000000000002";
  // Both processes pass the open and the create before either finalizes.
  Child first({DRAVIX_KEYS_HELPER, "race", name, "1024"});
  Child second({DRAVIX_KEYS_HELPER, "race", name, "1024"});
  ASSERT_EQ(first.readLine(), "ready");
  ASSERT_EQ(second.readLine(), "ready");
  first.closeInput();
  second.closeInput();
  std::string a = first.readLine(), b = second.readLine();
  EXPECT_EQ(first.wait(), 0);
  EXPECT_EQ(second.wait(), 0);

  // rfind(prefix, 0) == 0 is a starts-with test, and either process may be the one that reports
  // "created".
  bool firstCreated = a.rfind("created ", 0) == 0;
  const std::string& created = firstCreated ? a : b;
  const std::string& lost = firstCreated ? b : a;
  ASSERT_EQ(created.rfind("created ", 0), 0u) << a << " / " << b;
  ASSERT_EQ(lost.rfind("exists ", 0), 0u) << a << " / " << b;
  // substr(8) drops "created " and substr(7) drops "exists ", leaving the hex blobs, which must be
  // the same key.
  EXPECT_EQ(created.substr(8), lost.substr(7));
  // The key a fresh open finds now is the winner's, and only one creation was counted.
  EXPECT_EQ(hex(dravix::testing::exportPublicBlob(dravix::testing::openMachineKey(name))),
            created.substr(8));
  EXPECT_EQ(sim::keyCreations(name).value(), 1u);
}

// The name is written in mixed case so the case-insensitive open below actually differs from it.
TEST_F(KeyStore, ExistingAndMissingKeysAnswerLikeTheProvider) {
  auto prov = provider();
  const std::string name = "dRAVixNativePilot-Case-Key";
  createKey(prov, name);

  // Creating a name that already exists is refused rather than replacing the stored key.
  auto again = platform::createPersistedKey(prov, platform::kRsaAlgorithm, name, 0,
                                            platform::kNcryptMachineKeyFlag);
  ASSERT_FALSE(again.ok());
  expectStatus(again.error(), platform::kNteExists, "Object already exists.");

  // Names compare ignoring case; machine and user keys are separate stores.
  EXPECT_TRUE(platform::openKey(prov, "drAvixnativepilot-case-KEY", 0, kMachineSilent).ok());
  // The same name without the machine flag looks in the user store, where no such key exists.
  auto user = platform::openKey(prov, name, 0, platform::kNcryptSilentFlag);
  ASSERT_FALSE(user.ok());
  EXPECT_EQ(user.error().code(), platform::kNteBadKeyset);
  // Names that differ only in characters the store escapes stay distinct.
  auto other = platform::openKey(prov, "dRAVixNativePilot-Case/Key", 0, kMachineSilent);
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().code(), platform::kNteBadKeyset);
  // Neither the refused create nor the opens added a creation.
  EXPECT_EQ(sim::keyCreations(name).value(), 1u);
}

// A created but unfinalized key has no key material, so a public export reports a bad key state.
TEST_F(KeyStore, CreatedKeyIsUnusableUntilFinalizedAndFixedAfter) {
  auto prov = provider();
  auto key = platform::createPersistedKey(prov, platform::kRsaAlgorithm, "fresh", 0,
                                          platform::kNcryptMachineKeyFlag);
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(platform::exportKey(*key, platform::kBcryptRsaPublicBlob, {}, 0).error().code(),
            platform::kNteBadKeyState);
  // Not persisted yet: nobody else can open it.
  EXPECT_EQ(platform::openKey(prov, "fresh", 0, kMachineSilent).error().code(),
            platform::kNteBadKeyset);
  // A length of 1000 is refused and 1024 is accepted. The later length read shows that the refused
  // value did not stick.
  EXPECT_EQ(platform::setKeyProperty(*key, platform::kNcryptLengthProperty, 1000u, 0).code(),
            platform::kNteInvalidParameter);
  ASSERT_FALSE(platform::setKeyProperty(*key, platform::kNcryptLengthProperty, 1024u, 0));
  ASSERT_FALSE(platform::finalizeKey(*key, 0));
  // After finalize the export policy is fixed. The change is refused with a permission status, and
  // the policy still reads back as 0, which is the value when none was set.
  EXPECT_EQ(platform::setKeyProperty(*key, platform::kNcryptExportPolicyProperty,
                                     platform::kNcryptAllowPlaintextExportFlag, 0)
                .code(),
            platform::kNtePerm);
  EXPECT_EQ(property(*key, platform::kNcryptExportPolicyProperty), 0u);
  EXPECT_EQ(property(*key, platform::kNcryptLengthProperty), 1024u);
  // A finalized key cannot be finalized again.
  EXPECT_EQ(platform::finalizeKey(*key, 0).code(), platform::kNteBadKeyState);
  // A freed handle is gone.
  EXPECT_FALSE(platform::freeObject(*key));
  // The second free of the same handle reports an invalid handle instead of freeing twice.
  EXPECT_EQ(platform::freeObject(*key).code(), platform::kNteInvalidHandle);
}

// Planted keys are written straight into the store from a PEM private key, bypassing create and
// finalize.
TEST_F(KeyStore, PlantedKeysReadBackAsPlanted) {
  EVP_PKEY* key2048 = dravix::testing::sharedRsaKey(2048);
  // A deliberately tiny blob that does not match the key. Planting it shows a supplied public blob
  // is returned verbatim.
  std::vector<uint8_t> odd = {'R', 'S', 'A', '1', 1, 2, 3};
  struct Case {
    const char* name;
    sim::PlantedKey plant;
    uint32_t wantLength;
    uint32_t wantPolicy;
  };
  // The "exportable" case sets both export flags, and its policy property reads back as 3.
  std::vector<Case> cases = {
      {"two-thousand", {.privateKeyPem = dravix::testing::pemOf(key2048)}, 2048, 0},
      {"exportable",
       {.privateKeyPem = dravix::testing::pemOf(key2048),
        .exportPolicy =
            platform::kNcryptAllowExportFlag | platform::kNcryptAllowPlaintextExportFlag},
       2048,
       3},
      {"odd-blob", {.privateKeyPem = dravix::testing::pemOf(key2048), .publicBlob = odd}, 2048, 0},
  };
  auto prov = provider();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(sim::plantKey(c.name, c.plant));
    auto key = platform::openKey(prov, c.name, 0, kMachineSilent);
    ASSERT_TRUE(key.ok()) << key.error().text();
    // The length comes from the PEM key (2048) even when a mismatched public blob is planted.
    EXPECT_EQ(property(*key, platform::kNcryptLengthProperty), c.wantLength);
    EXPECT_EQ(property(*key, platform::kNcryptExportPolicyProperty), c.wantPolicy);
    EXPECT_EQ(property(*key, platform::kNcryptKeyUsageProperty), platform::kNcryptAllowSigningFlag);
    auto blob = dravix::testing::exportPublicBlob(*key);
    // Without a planted blob, the blob is built from the key: 24 + 3 + 256 bytes for 2048 bits,
    // with the magic and bit length as its first two little-endian words, and it converts back to
    // the same SubjectPublicKeyInfo.
    if (!c.plant.publicBlob.empty()) {
      EXPECT_EQ(blob, c.plant.publicBlob);
    } else {
      ASSERT_EQ(blob.size(), 24u + 3 + 256);
      EXPECT_EQ(le32(blob, 0), platform::kBcryptRsaPublicMagic);
      EXPECT_EQ(le32(blob, 4), 2048u);
      EXPECT_EQ(x509::spkiFromRsaPublicBlob(blob).value(), dravix::testing::spkiOf(key2048));
    }
    // Private material never leaves: refused by policy, or not offered.
    auto priv = platform::exportKey(*key, platform::kBcryptRsaFullPrivateBlob, {}, 0);
    // A policy of 0 refuses full private export with a permission status. A policy that allows
    // export reports the blob type as not supported, so private bytes never come out either way.
    EXPECT_EQ(priv.error().code(),
              c.wantPolicy == 0 ? platform::kNtePerm : platform::kNteNotSupported);
    // Planting a key is not counted as a creation.
    EXPECT_EQ(sim::keyCreations(c.name).value(), 0u);
  }
}

// The planted key reports 8 more bytes than it wrote on a successful export.
TEST_F(KeyStore, OverreportingExportSaysMoreThanItWrote) {
  ASSERT_FALSE(sim::plantKey(
      "overrun", {.privateKeyPem = dravix::testing::pemOf(dravix::testing::sharedRsaKey(2048)),
                  .exportOverreport = 8}));
  auto key = dravix::testing::openMachineKey("overrun");
  // With an empty buffer, the export returns the size it needs.
  auto size = platform::exportKey(key, platform::kBcryptRsaPublicBlob, {}, 0);
  ASSERT_TRUE(size.ok());
  std::vector<uint8_t> buf(*size);
  // Only the filled call over-reports: size + 8.
  EXPECT_EQ(platform::exportKey(key, platform::kBcryptRsaPublicBlob, buf, 0).value(), *size + 8);
  // One byte short is still rejected, so the over-report does not loosen the size check.
  std::vector<uint8_t> small(*size - 1);
  EXPECT_EQ(platform::exportKey(key, platform::kBcryptRsaPublicBlob, small, 0).error().code(),
            platform::kNteBufferTooSmall);
}

// ---------------------------------------------------------------------------

class KeySigning : public SimMachineTest {
 protected:
  // Each test gets a freshly planted 3072-bit key, so signatures are 384 bytes. kName is reused by
  // the fault test to aim its rule at this key.
  void SetUp() override {
    ASSERT_FALSE(sim::plantKey(
        kName, {.privateKeyPem = dravix::testing::pemOf(dravix::testing::sharedRsaKey(3072))}));
    key = dravix::testing::openMachineKey(kName);
  }
  static constexpr const char* kName = "dRAVixAgent-signing";
  platform::KeyHandle key;
};

// Checks a signature with OpenSSL alone against the exported public key.
int opensslVerify(const std::vector<uint8_t>& spki, platform::HashAlgorithm alg, bool pss,
                  int saltLength, const std::vector<uint8_t>& digest,
                  const std::vector<uint8_t>& sig) {
  // d2i_PUBKEY parses the DER SubjectPublicKeyInfo and advances p. EVP_PKEY_verify returns 1 for a
  // valid signature, 0 for a mismatch and a negative value on error, which is why callers compare
  // against 1.
  const unsigned char* p = spki.data();
  platform::sim::EvpPkeyPtr pub(d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size())));
  platform::sim::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(pub.get(), nullptr));
  const EVP_MD* md = platform::sim::evpDigest(alg);
  EVP_PKEY_verify_init(ctx.get());
  EVP_PKEY_CTX_set_signature_md(ctx.get(), md);
  // PSS verification uses the same digest for MGF1 as for the message, and the salt length the
  // caller passes.
  if (pss) {
    EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PSS_PADDING);
    EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(), saltLength);
    EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), md);
  } else {
    EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING);
  }
  return EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), digest.data(), digest.size());
}

// Every combination of SHA-256/384/512 with PKCS#1 v1.5 and PSS is signed by the provider and
// checked by OpenSSL alone.
TEST_F(KeySigning, SignaturesVerifyWithTheExportedKey) {
  auto spki = x509::spkiFromRsaPublicBlob(dravix::testing::exportPublicBlob(key));
  ASSERT_TRUE(spki.ok()) << spki.error().text();
  const std::vector<uint8_t> message = {'e', 'n', 'r', 'o', 'l', 'l'};
  for (auto alg : {platform::HashAlgorithm::Sha256, platform::HashAlgorithm::Sha384,
                   platform::HashAlgorithm::Sha512}) {
    for (bool pss : {false, true}) {
      SCOPED_TRACE(std::string(platform::hashAlgorithmName(alg)) + (pss ? " PSS" : " PKCS1"));
      auto digest = platform::digest(alg, message).value();
      platform::PaddingInfo info{std::string(platform::hashAlgorithmName(alg)),
                                 pss ? static_cast<uint32_t>(digest.size()) : 0u};
      uint32_t flags =
          platform::kNcryptSilentFlag | (pss ? platform::kBcryptPadPss : platform::kBcryptPadPkcs1);
      // With an empty output buffer, signHash returns the signature size, 384 bytes for 3072 bits,
      // without signing.
      ASSERT_EQ(platform::signHash(key, &info, digest, {}, flags).value(), 384u);
      std::vector<uint8_t> sig(384);
      ASSERT_EQ(platform::signHash(key, &info, digest, sig, flags).value(), 384u);

      // The salt is exactly the hash length; the other scheme and another
      // digest do not verify.
      int salt = static_cast<int>(digest.size());
      EXPECT_EQ(opensslVerify(*spki, alg, pss, salt, digest, sig), 1);
      EXPECT_NE(opensslVerify(*spki, alg, !pss, salt, digest, sig), 1);
      auto other = digest;
      // Flipping the lowest bit of the first digest byte must make the signature fail.
      other[0] ^= 1;
      EXPECT_NE(opensslVerify(*spki, alg, pss, salt, other, sig), 1);
      // Failed verifications leave entries on OpenSSL's per-thread error queue. Clearing them
      // keeps each iteration from inheriting stale errors.
      ERR_clear_error();
    }
  }
}

TEST_F(KeySigning, RefusesMalformedRequests) {
  // Every case below changes one thing from a valid SHA-256 PKCS#1 request for a 32-byte digest
  // and a 384-byte buffer.
  auto d256 = platform::digest(platform::HashAlgorithm::Sha256, std::vector<uint8_t>{1}).value();
  std::vector<uint8_t> sig(384), small(383);
  // A 400-byte salt cannot fit in a 384-byte modulus, and the 383-byte buffer is one byte short of
  // the signature.
  platform::PaddingInfo sha256{"SHA256", 0}, md5{"MD5", 0}, hugeSalt{"SHA256", 400};
  constexpr uint32_t pkcs1 = platform::kBcryptPadPkcs1, pss = platform::kBcryptPadPss;
  struct Case {
    const char* what;
    const platform::PaddingInfo* padding;
    std::vector<uint8_t> hash;
    std::vector<uint8_t>* out;
    uint32_t flags;
    uint32_t status;
  };
  std::vector<Case> cases = {
      {"digest of the wrong length",
       &sha256,
       {1, 2, 3},
       &sig,
       pkcs1,
       platform::kNteInvalidParameter},
      {"unknown hash", &md5, d256, &sig, pkcs1, platform::kNteNotSupported},
      {"no padding information", nullptr, d256, &sig, pkcs1, platform::kNteInvalidParameter},
      {"both paddings", &sha256, d256, &sig, pkcs1 | pss, platform::kNteInvalidParameter},
      {"no padding", &sha256, d256, &sig, 0, platform::kNteInvalidParameter},
      {"unknown flag", &sha256, d256, &sig, pkcs1 | 0x1000, platform::kNteBadFlags},
      {"salt longer than the key allows", &hugeSalt, d256, &sig, pss,
       platform::kNteInvalidParameter},
      {"buffer too small", &sha256, d256, &small, pkcs1, platform::kNteBufferTooSmall},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = platform::signHash(key, c.padding, c.hash, *c.out, c.flags);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().code(), c.status);
  }
}

TEST_F(KeySigning, FaultRuleFailsSigningWithItsStatus) {
  auto d = platform::digest(platform::HashAlgorithm::Sha256, std::vector<uint8_t>{7}).value();
  platform::PaddingInfo info{"SHA256", 0};
  std::vector<uint8_t> sig(384);
  // The rule fails the next key-sign operation on this key name with the permission status, and it
  // is limited to one use.
  sim.addFault(std::string(sim::kOpKeySign), kName, sim::FaultAction::Fail, platform::kNtePerm, 1);
  auto failed = platform::signHash(key, &info, d, sig, platform::kBcryptPadPkcs1);
  ASSERT_FALSE(failed.ok());
  expectStatus(failed.error(), platform::kNtePerm, "Access denied.");
  // The rule was spent; the key signs again.
  EXPECT_TRUE(platform::signHash(key, &info, d, sig, platform::kBcryptPadPkcs1).ok());
}

}  // namespace
