// Digests and RSA verification of the simulated host, against signatures
// made with OpenSSL directly. (Certificates, requests and PEM are tested
// with the portable code, in tests/x509.)
#include "platform/crypto.h"

#include <gtest/gtest.h>
#include <openssl/rsa.h>

#include <string>
#include <vector>

#include "platform/sim/openssl_util.h"
#include "platform/test_pki.h"

namespace {

using namespace dravix::testing;
using platform::HashAlgorithm;
using platform::RsaPadding;
using platform::SignaturePadding;

// Copies the characters of a string view into a byte vector, so text literals can be hashed and
// signed without a trailing NUL.
std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Renders bytes as lowercase hex, high nibble first, two characters per byte (0x4f gives "4f"), so
// results compare directly with the lowercase expected strings.
std::string hex(const std::vector<uint8_t>& b) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t v : b) {
    out += digits[v >> 4];
    out += digits[v & 0xF];
  }
  return out;
}

// ---------------------------------------------------------------------------

TEST(Digest, KnownVectorsOneShotAndIncremental) {
  // Pairs each algorithm with the lowercase hex digest it must give for the three-byte input
  // "abc".
  struct Case {
    HashAlgorithm alg;
    std::string abc;
  };
  std::vector<Case> cases = {
      {HashAlgorithm::Sha1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {HashAlgorithm::Sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {HashAlgorithm::Sha384,
       "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134"
       "c825a7"},
      {HashAlgorithm::Sha512,
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3"
       "feebbd454d4423643ce80e2a9ac94fa54ca49f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(platform::hashAlgorithmName(c.alg)));
    // The one-shot digest and the incremental Hasher below must agree on the same expected string.
    EXPECT_EQ(hex(platform::digest(c.alg, bytes("abc")).value()), c.abc);
    auto h = platform::Hasher::create(c.alg);
    ASSERT_TRUE(h.ok());
    // Feeding "abc" as "a", an empty chunk and "bc" checks that chunk boundaries and empty updates
    // do not change the result; a falsy return from update means success.
    EXPECT_FALSE(h->update(bytes("a")));
    EXPECT_FALSE(h->update(bytes("")));
    EXPECT_FALSE(h->update(bytes("bc")));
    EXPECT_EQ(hex(h->finish().value()), c.abc);
    EXPECT_TRUE(h->update(bytes("more")));  // finished hashers refuse more data
  }
}

// ---------------------------------------------------------------------------

TEST(RsaVerify, AcceptsOnlyTheMatchingSchemeKeyAndDigest) {
  // The signature, the accepted SPKI and the tampered digest all come from this key; otherSpki is
  // used only for the case that must fail on a different key.
  EVP_PKEY* key = sharedRsaKey(2048);
  auto spki = spkiOf(key);
  auto otherSpki = spkiOf(sharedRsaKey(2048, 1));
  // The signing lambda signs this precomputed 48-byte SHA-384 digest directly, and
  // verifyRsaSignature is given the same digest, not the message.
  auto digest = platform::digest(HashAlgorithm::Sha384, bytes("payload")).value();

  // Signs the digest with OpenSSL, using PKCS#1 v1.5 or PSS with the given salt length; the
  // 256-byte buffer is the signature size of a 2048-bit key, and only the final sign call's result
  // is checked.
  auto sign = [&](bool pss, int salt) {
    platform::sim::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
    EVP_PKEY_sign_init(ctx.get());
    EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha384());
    EVP_PKEY_CTX_set_rsa_padding(ctx.get(), pss ? RSA_PKCS1_PSS_PADDING : RSA_PKCS1_PADDING);
    if (pss) EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(), salt);
    std::vector<uint8_t> sig(256);
    size_t len = sig.size();
    EXPECT_EQ(EVP_PKEY_sign(ctx.get(), sig.data(), &len, digest.data(), digest.size()), 1);
    return sig;
  };
  auto pkcs1 = sign(false, 0);
  auto pss20 = sign(true, 20);
  // A 48-byte salt equals the SHA-384 output length, so only pss48 satisfies kPssSaltEqualsHash
  // while pss20 does not.
  auto pss48 = sign(true, 48);
  auto tampered = digest;
  // Flipping one bit keeps the digest at 48 bytes, so verification must report a mismatch rather
  // than a size error.
  tampered[5] ^= 0x40;

  SignaturePadding p1{RsaPadding::Pkcs1v15};
  SignaturePadding pssAuto{RsaPadding::Pss, platform::kPssSaltAuto};
  SignaturePadding pssHash{RsaPadding::Pss, platform::kPssSaltEqualsHash};
  SignaturePadding pssTwenty{RsaPadding::Pss, 20};
  // Holds pointers to the vectors above instead of copies; they stay alive until the loop ends.
  struct Case {
    const char* what;
    const std::vector<uint8_t>* spki;
    SignaturePadding padding;
    const std::vector<uint8_t>* digest;
    const std::vector<uint8_t>* sig;
    bool ok;
  };
  std::vector<Case> cases = {
      {"pkcs1", &spki, p1, &digest, &pkcs1, true},
      {"pss any salt", &spki, pssAuto, &digest, &pss20, true},
      {"pss salt = hash", &spki, pssHash, &digest, &pss48, true},
      {"pss explicit salt", &spki, pssTwenty, &digest, &pss20, true},
      {"pss salt must equal the hash", &spki, pssHash, &digest, &pss20, false},
      {"pkcs1 signature checked as pss", &spki, pssAuto, &digest, &pkcs1, false},
      {"pss signature checked as pkcs1", &spki, p1, &digest, &pss48, false},
      {"another digest", &spki, p1, &tampered, &pkcs1, false},
      {"another key", &otherSpki, p1, &digest, &pkcs1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto err =
        platform::verifyRsaSignature(*c.spki, HashAlgorithm::Sha384, c.padding, *c.digest, *c.sig);
    if (c.ok) {
      EXPECT_FALSE(err) << err.text();
    } else {
      // A rejected signature must carry kNteBadSignature, which tells a mismatch apart from the
      // codeless errors tested below.
      EXPECT_EQ(err.code(), platform::kNteBadSignature) << err.text();
    }
  }
  // A digest of the wrong size or a damaged key is an error, not a mismatch.
  auto shortDigest = platform::verifyRsaSignature(spki, HashAlgorithm::Sha256, p1, digest, pkcs1);
  EXPECT_TRUE(shortDigest);
  EXPECT_FALSE(shortDigest.code().has_value());
  // Dropping the last byte leaves SPKI bytes that must not be usable as a key.
  std::vector<uint8_t> badKey(spki.begin(), spki.end() - 1);
  EXPECT_TRUE(platform::verifyRsaSignature(badKey, HashAlgorithm::Sha384, p1, digest, pkcs1));
}

}  // namespace
