// PKCS #10 requests: those the openssl tool made (make_crypto_fixtures.sh)
// read and verify with this build's signature checks, and the request
// writer, handed the openssl tool's own signatures, writes the same
// requests byte for byte.
#include "x509/request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "x509/der.h"
#include "x509/fixtures.h"

namespace {

namespace der = x509::der;
using dravix::testing::systemCrypto;
using dravix::testing::x509Fixture;
using x509::HashAlgorithm;
using x509::RsaPadding;
using x509::SignaturePadding;
using Bytes = std::vector<uint8_t>;

// The signature bytes of a request.
Bytes signatureOf(const Bytes& request) {
  auto outer = der::parseWhole(request);
  EXPECT_TRUE(outer.ok());
  if (!outer.ok()) return {};
  // The first two children are the request info and the signature AlgorithmIdentifier, so the BIT
  // STRING comes third.
  der::Reader r(outer->content);
  (void)r.next();
  (void)r.next();
  auto bits = r.expect(der::kBitString);
  EXPECT_TRUE(bits.ok());
  // The first content byte of a BIT STRING counts its unused bits, so it is dropped to leave the
  // raw signature.
  return bits.ok() ? Bytes(bits->content.begin() + 1, bits->content.end()) : Bytes();
}

// Each openssl-made fixture must parse to the expected name and key and verify. It must then fail
// with the system's Invalid Signature text after a one-bit flip near the end, and be refused for
// one trailing byte by both parse and verify.
TEST(CertificateRequest, OpensslRequestsParseAndVerify) {
  for (const char* file : {"req.der", "req-pss.der"}) {
    SCOPED_TRACE(file);
    Bytes der = x509Fixture(file);
    auto req = x509::parseCertificateRequest(der);
    ASSERT_TRUE(req.ok()) << req.error().text();
    // The parsed request keeps the complete input bytes.
    EXPECT_EQ(req->der, der);
    EXPECT_EQ(req->subjectCommonName, "req-01");
    EXPECT_EQ(req->spkiDer, x509Fixture("rsa.spki.der"));
    EXPECT_FALSE(x509::verifyCertificateRequest(systemCrypto(), der));

    // Five bytes from the end lie inside the signature, so only the signature breaks and the DER
    // still parses.
    der[der.size() - 5] ^= 0x01;
    auto bad = x509::verifyCertificateRequest(systemCrypto(), der);
    EXPECT_TRUE(bad.hasCode(x509::kNteBadSignature));
    EXPECT_EQ(bad.text(), "Invalid Signature.");
    // Flipping the same bit again restores the original bytes, so the trailing-byte check that
    // follows sees an otherwise valid request.
    der[der.size() - 5] ^= 0x01;
    der.push_back(0);
    EXPECT_EQ(x509::parseCertificateRequest(der).error().text(),
              "invalid certificate request: trailing data");
    // Verification reports the parse failure with the same text, not a signature failure.
    EXPECT_EQ(x509::verifyCertificateRequest(systemCrypto(), der).text(),
              "invalid certificate request: trailing data");
  }
  // A DER file that does not have a request's shape gets the malformed-DER message.
  EXPECT_EQ(x509::parseCertificateRequest(x509Fixture("client.der")).error().text(),
            "invalid certificate request: malformed DER");
  // Empty input has its own message rather than the malformed-DER one.
  EXPECT_EQ(x509::parseCertificateRequest({}).error().text(), "invalid certificate request: empty");
}

// PKCS #1 v1.5 signatures are deterministic but PSS signatures are randomized, so no key is used.
// Instead the signer returns the fixture's own signature, and the output equals the fixture only
// if the writer's signed bytes and encoding match the tool's.
TEST(CertificateRequest, WriterReproducesTheOpensslToolsRequests) {
  const Bytes spki = x509Fixture("rsa.spki.der");
  struct Case {
    const char* file;
    SignaturePadding padding;
  } cases[] = {
      {"req.der", {RsaPadding::Pkcs1v15}},
      {"req-pss.der", {RsaPadding::Pss, x509::kPssSaltAuto}},
      {"req-pss.der", {RsaPadding::Pss, x509::kPssSaltEqualsHash}},
  };
  // req-pss.der must come out the same with salt auto and with salt equal to hash, so both
  // settings must write the same SHA-256 PSS identifier.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const Bytes theirs = x509Fixture(c.file);
    // What the openssl tool signed is what the writer signs, so its
    // signature serves.
    int calls = 0;
    x509::DigestSigner signer = [&](HashAlgorithm alg, std::span<const uint8_t> digest,
                                    const SignaturePadding& padding) {
      ++calls;
      EXPECT_EQ(alg, HashAlgorithm::Sha256);
      // 32 bytes is the SHA-256 digest length, so the signer receives the digest, not the message.
      EXPECT_EQ(digest.size(), 32u);
      EXPECT_EQ(padding.scheme, c.padding.scheme);
      return base::Result<Bytes>(signatureOf(theirs));
    };
    auto ours = x509::createCertificateRequest(systemCrypto(), "req-01", spki, signer,
                                               HashAlgorithm::Sha256, c.padding);
    ASSERT_TRUE(ours.ok()) << ours.error().text();
    // The signer must be called exactly once per request.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(*ours, theirs);
  }
}

// Each case must fail with its exact message. The three signers return a fixed signature made over
// CN req-01, a system error, and 256 bytes of 0x5A.
TEST(CertificateRequest, WriterRefusals) {
  const Bytes spki = x509Fixture("rsa.spki.der");
  const Bytes signature = signatureOf(x509Fixture("req.der"));
  x509::DigestSigner signer = [&](HashAlgorithm, std::span<const uint8_t>,
                                  const SignaturePadding&) -> base::Result<Bytes> {
    return signature;
  };
  x509::DigestSigner failing = [](HashAlgorithm, std::span<const uint8_t>,
                                  const SignaturePadding&) -> base::Result<Bytes> {
    // The code given here is looked for later with hasCode, which checks that the signer's code
    // survives inside the wrapped error.
    return base::Error::System(0x80090016, "Keyset does not exist");
  };
  x509::DigestSigner garbage = [](HashAlgorithm, std::span<const uint8_t>,
                                  const SignaturePadding&) -> base::Result<Bytes> {
    // A signature of plausible size that is not valid for the key, so the failure must come from
    // the check the writer runs after signing.
    return Bytes(256, 0x5A);
  };
  // 65 one-byte characters, one more than the 64 characters accepted at the end of the test.
  const std::string longName(65, 'a');
  struct Case {
    const char* what;
    std::string cn;
    Bytes spki;
    x509::DigestSigner signer;
    SignaturePadding padding;
    std::string error;
  } cases[] = {
      {"empty name", "", spki, signer, {}, "certificate request: empty common name"},
      {"no signer", "device", spki, nullptr, {}, "certificate request: no signer"},
      {"name not UTF-8", "dev\xC3", spki, signer, {}, "certificate request: invalid common name"},
      {"name of 65 characters",
       longName,
       spki,
       signer,
       {},
       "certificate request: invalid common name"},
      {"no RSA key",
       "device",
       x509Fixture("client.der"),
       signer,
       {},
       "invalid public key: malformed DER"},
      {"salt request out of range",
       "device",
       spki,
       signer,
       {RsaPadding::Pss, -3},
       "certificate request: padding"},
      {"signer failure",
       "device",
       spki,
       failing,
       {},
       "sign certificate request: Keyset does not exist"},
      {"a signature of another key",
       "device",
       spki,
       garbage,
       {},
       "certificate request does not verify: Invalid Signature."},
      {"a PSS signature of another key",
       "device",
       spki,
       garbage,
       {RsaPadding::Pss, 32},
       "certificate request does not verify: Invalid Signature."},
      // The signature belongs to CN req-01.
      {"a signature over something else",
       "device",
       spki,
       signer,
       {},
       "certificate request does not verify: Invalid Signature."},
  };
  // Every case uses SHA-256 with its own padding; an empty {} padding means the default.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = x509::createCertificateRequest(systemCrypto(), c.cn, c.spki, c.signer,
                                            HashAlgorithm::Sha256, c.padding);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.error);
  }
  // With the default hash and padding, the signer's system code must still be reachable through
  // hasCode, not only in the text.
  EXPECT_TRUE(x509::createCertificateRequest(systemCrypto(), "device", spki, failing)
                  .error()
                  .hasCode(0x80090016));
  // Sixty-four characters are allowed, however many bytes they take.
  std::string wide;
  // Each pair of bytes is one two-byte UTF-8 character, so 64 characters take 128 bytes. The name
  // passes the length check and fails only at verification, because the signature is garbage.
  for (int i = 0; i < 64; ++i) wide += "\xC3\xA4";
  auto r = x509::createCertificateRequest(systemCrypto(), wide, spki, garbage);
  EXPECT_EQ(r.error().text(), "certificate request does not verify: Invalid Signature.");
}

}  // namespace
