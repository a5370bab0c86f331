// The machine key signer on the simulated key storage provider: real RSA
// keys, real signatures checked with the public key.
#include "identity/signer.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "devserver_fixture.h"
#include "platform/sim/keys_testing.h"
#include "platform/sim/machine.h"
#include "platform/sim/testing.h"

namespace {

// A fixed, well-formed, non-nil device identifier. Each namespaced key name is a prefix followed
// by it, so every test in this file opens keys under the same names.
constexpr const char* kDeviceID = "0c9d8e7f-6a5b-4c3d-9e2f-1a0b9c8d7e6f";

// A stored identity with the given key marks.
identity::DeviceState stateWith(bool pilotKey, bool legacyKey) {
  // Schema 1 and the shared identifier. Only the two key-namespace marks differ between callers,
  // and they decide which namespace openDeviceSigner picks.
  identity::DeviceState s;
  s.Schema = 1;
  s.DeviceID = kDeviceID;
  s.NativePilotKey = pilotKey;
  s.LegacyKey = legacyKey;
  return s;
}

// Each test gets a fresh simulated machine under its own temporary directory. The simulation's
// root variable points at it, so keys created or planted in one test are absent in the next.
class SignerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path() + "/machine";
    // initMachine returns an error value, where false means success. The test stops here if the
    // machine could not be laid out.
    ASSERT_FALSE(platform::sim::initMachine(root_));
    // The last argument, 1, overwrites a root left in the environment by an earlier test.
    setenv(platform::sim::kRootVariable, root_.c_str(), 1);
  }
  devserver::testing::TempDir dir_;
  std::string root_;
};

// One 2048-bit key for every test that needs a wrong-sized key.
const std::string& key2048() {
  // Generated once, on the first call, and shared by later calls. If generation fails, an empty
  // string is kept in place of a key.
  static std::string pem = [] {
    auto k = platform::sim::generateRsaPrivateKeyPem(2048);
    return k.ok() ? *k : std::string();
  }();
  return pem;
}

// Opening twice with create set must make the key once and reopen it. A 3072-bit modulus is 3072 /
// 8 = 384 bytes, and the public exponent is 65537.
TEST_F(SignerTest, CreatesOnceAndReopensTheSameKey) {
  std::string name = std::string(identity::kAgentKeyPrefix) + kDeviceID;
  auto first = identity::openNamespacedMachineSigner(kDeviceID, true, false, false);
  ASSERT_TRUE(first.ok()) << first.error().text();
  auto second = identity::openNamespacedMachineSigner(kDeviceID, true, false, false);
  ASSERT_TRUE(second.ok()) << second.error().text();
  EXPECT_EQ((*first)->Public(), (*second)->Public());
  EXPECT_EQ((*first)->Public().modulus.size(), 384u);
  EXPECT_EQ((*first)->Public().exponent, 65537u);
  // keyCreations counts creations under that name in the simulated provider. A count of 1 proves
  // the second open reused the stored key.
  EXPECT_EQ(*platform::sim::keyCreations(name), 1u);
  // The name a TLS stack opens the key by.
  EXPECT_EQ((*second)->KeyName(), name);

  // The pilot namespace is a different key.
  auto pilot = identity::openDeviceSigner(true, stateWith(false, false), product::Flavor::Pilot);
  // A state with neither mark, opened for the Pilot flavor, is created under the pilot prefix, as
  // the name checks below show.
  ASSERT_TRUE(pilot.ok());
  EXPECT_NE((*pilot)->Public(), (*first)->Public());
  const std::string pilotName = std::string(identity::kPilotKeyPrefix) + kDeviceID;
  EXPECT_EQ(*platform::sim::keyCreations(pilotName), 1u);
  EXPECT_EQ((*pilot)->KeyName(), pilotName);
}

// Each case arranges the provider, opens a signer and expects one exact error text.
TEST_F(SignerTest, OpeningRefusals) {
  // An ASSERT inside this lambda returns only from the lambda. A failed plant is still reported,
  // but the case goes on to its open.
  auto plant = [](std::string_view prefix, platform::sim::PlantedKey key) {
    ASSERT_FALSE(platform::sim::plantKey(std::string(prefix) + kDeviceID, key));
  };
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::function<base::Result<std::unique_ptr<identity::cngSigner>>()> open;
    std::string want;
  };
  // The cases share one machine and run in order, so planted keys persist into later cases. Each
  // plant uses a different prefix, and the agent key is planted only after the cases that expect
  // it missing.
  std::vector<Case> cases = {
      {"bad device id", [] {},
       [] { return identity::openNamespacedMachineSigner("ABC", true, false, false); },
       identity::kInvalidDeviceIdentity},
      {"nil device id", [] {},
       [] {
         // The all-zero identifier is refused with the same text as a malformed one.
         return identity::openNamespacedMachineSigner("00000000-0000-0000-0000-000000000000", true,
                                                      false, false);
       },
       identity::kInvalidDeviceIdentity},
      {"ambiguous", [] {},
       [] {
         // A state marked with both a pilot and a legacy key is refused rather than guessed.
         return identity::openDeviceSigner(true, stateWith(true, true), product::Flavor::Product);
       },
       identity::kAmbiguousKeyNamespace},
      {"missing without create", [] {},
       [] { return identity::openNamespacedMachineSigner(kDeviceID, false, false, false); },
       "CNG status 0x80090016"},
      {"legacy is never created", [] {},
       [] { return identity::openLegacyMachineSigner(kDeviceID); }, "CNG status 0x80090016"},
      {"legacy with create set", [] {},
       [] { return identity::openNamespacedMachineSigner(kDeviceID, true, true, false); },
       "CNG status 0x80090016"},
      {"2048-bit key",
       [&] {
         // The 2048-bit key already exists under the agent name, so create does not replace it.
         // Its dimensions are then refused.
         plant(identity::kAgentKeyPrefix, {key2048(), 2048});
       },
       [] { return identity::openNamespacedMachineSigner(kDeviceID, true, false, false); },
       identity::kInvalidPublicDimensions},
      {"exportable key",
       [&] {
         platform::sim::PlantedKey k;
         // The state marks the pilot key, so the Product flavor opens the pilot name. The planted
         // key's export policy is refused.
         k.exportPolicy = platform::kNcryptAllowExportFlag;
         plant(identity::kPilotKeyPrefix, k);
       },
       [] {
         return identity::openDeviceSigner(true, stateWith(true, false), product::Flavor::Product);
       },
       identity::kKeyExportable},
      {"damaged blob",
       [&] {
         platform::sim::PlantedKey k;
         // A six-byte public blob is shorter than the blob's header, so the open fails on blob
         // size.
         k.publicBlob = {'R', 'S', 'A', '2', 0, 0};
         plant(identity::kLegacyKeyPrefix, k);
       },
       [] { return identity::openLegacyMachineSigner(kDeviceID); }, identity::kInvalidBlobSize},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    auto s = c.open();
    // ASSERT ends the loop at the first case that unexpectedly opens, since its error is not there
    // to compare.
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text(), c.want);
  }
}

// Blobs are built by hand, and the cases are ordered so that each one fails at a different check.
TEST(RSAPublicBlob, ChecksInOrder) {
  auto blob = [](uint32_t magic, uint32_t bits, std::vector<uint8_t> exp, uint32_t modBytes,
                 std::vector<uint8_t> mod) {
    std::vector<uint8_t> b;
    // Six 32-bit header words, each written low byte first: magic, bit length, exponent length,
    // modulus length, then two zeros. For example, 3072 (0x0C00) becomes 00 0C 00 00.
    for (uint32_t v : {magic, bits, uint32_t(exp.size()), modBytes, 0u, 0u})
      for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
    b.insert(b.end(), exp.begin(), exp.end());
    b.insert(b.end(), mod.begin(), mod.end());
    return b;
  };
  // A 384-byte big-endian modulus that has its top bit set (0x80 first), so it is a full 3072
  // bits, and ends odd (0x01).
  std::vector<uint8_t> good(384, 0xAB);
  good.front() = 0x80;
  good.back() = 0x01;
  std::vector<uint8_t> even = good;
  // Same length, but the last byte makes the modulus even.
  even.back() = 0x02;
  std::vector<uint8_t> short3071 = good;
  // A first byte of 0x40 clears the top bit, leaving 3071 significant bits in 384 bytes.
  short3071.front() = 0x40;
  // The second case's magic differs from this one only in its highest byte.
  const uint32_t kMagic = 0x31415352;
  struct Case {
    std::vector<uint8_t> blob;
    const char* want;
  };
  // 23 zero bytes is one short of the 24-byte header. The exponent {3} reads as 3, so it has valid
  // dimensions but the wrong value.
  for (const auto& c : std::vector<Case>{
           {blob(kMagic, 3072, {1, 0, 1}, 384, good), nullptr},
           {blob(0x32415352, 3072, {1, 0, 1}, 384, good), identity::kInvalidPublicBlob},
           {std::vector<uint8_t>(23, 0), identity::kInvalidPublicBlob},
           {blob(kMagic, 2048, {1, 0, 1}, 384, good), identity::kInvalidPublicDimensions},
           {blob(kMagic, 3072, {}, 384, good), identity::kInvalidPublicDimensions},
           {blob(kMagic, 3072, {1, 0, 1, 0, 1}, 384, good), identity::kInvalidPublicDimensions},
           {blob(kMagic, 3072, {1, 0, 1}, 384, std::vector<uint8_t>(383, 1)),
            identity::kInvalidPublicDimensions},
           {blob(kMagic, 3072, {3}, 384, good), identity::kUnexpectedExponent},
           {blob(kMagic, 3072, {1, 0, 1}, 384, even), identity::kInvalidModulus},
           {blob(kMagic, 3072, {1, 0, 1}, 384, short3071), identity::kInvalidModulus},
       }) {
    auto key = identity::parseRSAPublicBlob(c.blob);
    if (!c.want) {
      EXPECT_TRUE(key.ok()) << key.error().text();
    } else {
      ASSERT_FALSE(key.ok());
      EXPECT_EQ(key.error().text(), c.want);
    }
  }
}

// Signs with every supported hash and padding pair and verifies each signature against the key's
// SubjectPublicKeyInfo. It then checks option refusals, a provider fault and closing.
TEST_F(SignerTest, SignsDigestsThatVerifyAndRefusesOtherOptions) {
  auto s = identity::openNamespacedMachineSigner(kDeviceID, true, false, false);
  ASSERT_TRUE(s.ok()) << s.error().text();
  auto& signer = **s;
  auto spki = identity::publicKeySPKI(signer.Public());
  ASSERT_TRUE(spki.ok()) << spki.error().text();
  using platform::HashAlgorithm;
  using platform::RsaPadding;
  std::vector<uint8_t> message = {'h', 'e', 'l', 'l', 'o'};

  for (auto alg : {HashAlgorithm::Sha256, HashAlgorithm::Sha384, HashAlgorithm::Sha512}) {
    for (auto scheme : {RsaPadding::Pkcs1v15, RsaPadding::Pss}) {
      auto digest = platform::digest(alg, message);
      ASSERT_TRUE(digest.ok());
      // kPssSaltAuto leaves the salt to the signer. The check below verifies with a salt of the
      // hash's size.
      identity::SignOptions opts{alg, {scheme, platform::kPssSaltAuto}};
      auto sig = signer.Sign(*digest, &opts);
      ASSERT_TRUE(sig.ok()) << sig.error().text();
      // Signatures from a 3072-bit key are always 384 bytes.
      EXPECT_EQ(sig->size(), 384u);
      // PSS is always made with a salt of the hash's size.
      platform::SignaturePadding check{scheme, static_cast<int32_t>(platform::hashSize(alg))};
      // verifyRsaSignature returns an error value, so false means the signature verified.
      EXPECT_FALSE(platform::verifyRsaSignature(*spki, alg, check, *digest, *sig));
    }
  }

  auto d256 = *platform::digest(HashAlgorithm::Sha256, message);
  // A SHA-1 digest is 20 bytes against SHA-256's 32. The "short digest" case claims SHA-256 over
  // 20 bytes and is refused as an unsupported hash.
  auto d1 = *platform::digest(HashAlgorithm::Sha1, message);
  // For SHA-256, a PSS salt of 32 bytes (its hash size) is accepted and 20 is refused.
  // kPssSaltEqualsHash names the accepted size.
  struct Case {
    const char* name;
    std::vector<uint8_t> digest;
    std::optional<identity::SignOptions> opts;
    const char* want;
  };
  for (const auto& c : std::vector<Case>{
           {"no options", d256, std::nullopt, identity::kSignerUnavailable},
           {"SHA-1", d1, identity::SignOptions{HashAlgorithm::Sha1, {}},
            identity::kUnsupportedHash},
           {"short digest", d1, identity::SignOptions{HashAlgorithm::Sha256, {}},
            identity::kUnsupportedHash},
           {"salt 20", d256, identity::SignOptions{HashAlgorithm::Sha256, {RsaPadding::Pss, 20}},
            identity::kUnsupportedSaltLength},
           {"salt 32", d256, identity::SignOptions{HashAlgorithm::Sha256, {RsaPadding::Pss, 32}},
            nullptr},
           {"salt equals hash", d256,
            identity::SignOptions{HashAlgorithm::Sha256,
                                  {RsaPadding::Pss, platform::kPssSaltEqualsHash}},
            nullptr},
       }) {
    SCOPED_TRACE(c.name);
    // The "no options" case passes a null pointer, which the signer answers as unavailable.
    auto sig = signer.Sign(c.digest, c.opts ? &*c.opts : nullptr);
    if (!c.want) {
      EXPECT_TRUE(sig.ok()) << sig.error().text();
    } else {
      ASSERT_FALSE(sig.ok());
      EXPECT_EQ(sig.error().text(), c.want);
    }
  }

  // A provider failure carries its status; a closed signer is unavailable.
  ASSERT_FALSE(platform::sim::addFault({std::string(platform::sim::kOpKeySign), "*",
                                        platform::sim::FaultAction::Fail, 0x80090026, 1}));
  identity::SignOptions opts;
  // The fault added above fails the provider's sign call, and the error text carries that status.
  EXPECT_EQ(signer.Sign(d256, &opts).error().text(), "CNG status 0x80090026");
  // The second Close must be harmless. Any later Sign reports the signer unavailable.
  signer.Close();
  signer.Close();
  EXPECT_EQ(signer.Sign(d256, &opts).error().text(), identity::kSignerUnavailable);
}

}  // namespace
