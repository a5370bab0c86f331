// Digests, RSA verification, X.509 fields, chain checks at an explicit
// time, PEM, and certificate requests signed through a simulated machine
// key. Fixtures are made with OpenSSL directly.
#include "platform/crypto.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/keys.h"
#include "platform/sim/keys_testing.h"
#include "platform/test_pki.h"
#include "support/sim_machine.h"

namespace {

using namespace dravix::testing;
using platform::HashAlgorithm;
using platform::RsaPadding;
using platform::SignaturePadding;

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

std::string hex(const std::vector<uint8_t>& b) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t v : b) {
    out += digits[v >> 4];
    out += digits[v & 0xF];
  }
  return out;
}

// A fixed reference point for validity windows: 2030-01-01T00:00:00Z.
constexpr std::time_t kT0 = 1893456000;
constexpr std::time_t kDay = 86400;

platform::WallTime at(std::time_t t) { return std::chrono::system_clock::from_time_t(t); }

// ---------------------------------------------------------------------------

TEST(Digest, KnownVectorsOneShotAndIncremental) {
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
    EXPECT_EQ(hex(platform::digest(c.alg, bytes("abc")).value()), c.abc);
    auto h = platform::Hasher::create(c.alg);
    ASSERT_TRUE(h.ok());
    EXPECT_FALSE(h->update(bytes("a")));
    EXPECT_FALSE(h->update(bytes("")));
    EXPECT_FALSE(h->update(bytes("bc")));
    EXPECT_EQ(hex(h->finish().value()), c.abc);
    EXPECT_TRUE(h->update(bytes("more")));  // finished hashers refuse more data
  }
}

// ---------------------------------------------------------------------------

TEST(RsaVerify, AcceptsOnlyTheMatchingSchemeKeyAndDigest) {
  EVP_PKEY* key = sharedRsaKey(2048);
  auto spki = spkiOf(key);
  auto otherSpki = spkiOf(sharedRsaKey(2048, 1));
  auto digest = platform::digest(HashAlgorithm::Sha384, bytes("payload")).value();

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
  auto pss48 = sign(true, 48);
  auto tampered = digest;
  tampered[5] ^= 0x40;

  SignaturePadding p1{RsaPadding::Pkcs1v15};
  SignaturePadding pssAuto{RsaPadding::Pss, platform::kPssSaltAuto};
  SignaturePadding pssHash{RsaPadding::Pss, platform::kPssSaltEqualsHash};
  SignaturePadding pssTwenty{RsaPadding::Pss, 20};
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
      EXPECT_EQ(err.code(), platform::kNteBadSignature) << err.text();
    }
  }
  // A digest of the wrong size or a damaged key is an error, not a mismatch.
  auto shortDigest = platform::verifyRsaSignature(spki, HashAlgorithm::Sha256, p1, digest, pkcs1);
  EXPECT_TRUE(shortDigest);
  EXPECT_FALSE(shortDigest.code().has_value());
  std::vector<uint8_t> badKey(spki.begin(), spki.end() - 1);
  EXPECT_TRUE(platform::verifyRsaSignature(badKey, HashAlgorithm::Sha384, p1, digest, pkcs1));
}

TEST(RsaPublicBlob, ConvertsToTheKeysSpkiAndRefusesDamagedBlobs) {
  EVP_PKEY* key = sharedRsaKey(2048);
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  ASSERT_TRUE(EVP_PKEY_get_bn_param(key, "n", &n));
  ASSERT_TRUE(EVP_PKEY_get_bn_param(key, "e", &e));
  // The layout written out by hand: header words, exponent, modulus.
  std::vector<uint8_t> blob = {'R', 'S', 'A', '1', 0, 8, 0, 0, 3, 0, 0, 0,
                               0,   1,   0,   0,   0, 0, 0, 0, 0, 0, 0, 0};
  std::vector<uint8_t> tail(3 + 256);
  BN_bn2binpad(e, tail.data(), 3);
  BN_bn2binpad(n, tail.data() + 3, 256);
  BN_free(n);
  BN_free(e);
  blob.insert(blob.end(), tail.begin(), tail.end());
  EXPECT_EQ(platform::spkiFromRsaPublicBlob(blob).value(), spkiOf(key));

  auto damaged = [&](auto change) {
    auto b = blob;
    change(b);
    return platform::spkiFromRsaPublicBlob(b);
  };
  EXPECT_FALSE(damaged([](auto& b) { b[3] = '2'; }).ok());      // private blob magic
  EXPECT_FALSE(damaged([](auto& b) { b.pop_back(); }).ok());    // shorter than declared
  EXPECT_FALSE(damaged([](auto& b) { b.push_back(0); }).ok());  // longer than declared
  EXPECT_FALSE(damaged([](auto& b) { b[16] = 1; }).ok());       // a prime length
  EXPECT_FALSE(damaged([](auto& b) { b.resize(20); }).ok());    // no full header
}

// ---------------------------------------------------------------------------

class Pki : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    rootKey = sharedRsaKey(2048, 0);
    otherRootKey = sharedRsaKey(2048, 1);
    leafKey = sharedRsaKey(2048, 2);
    root = makeCertificate({.commonName = "Test Root",
                            .subjectKey = rootKey,
                            .notBefore = kT0 - 100 * kDay,
                            .notAfter = kT0 + 100 * kDay,
                            .basicConstraints = true,
                            .ca = true})
               .release();
    otherRoot = makeCertificate({.commonName = "Other Root",
                                 .subjectKey = otherRootKey,
                                 .notBefore = kT0 - 100 * kDay,
                                 .notAfter = kT0 + 100 * kDay,
                                 .basicConstraints = true,
                                 .ca = true})
                    .release();
  }
  static void TearDownTestSuite() {
    X509_free(root);
    X509_free(otherRoot);
  }

  // A leaf valid from kT0 to kT0 + 10 days.
  static std::vector<uint8_t> leaf(const std::string& eku, X509* issuer = nullptr,
                                   EVP_PKEY* issuerKey = nullptr) {
    return derOf(makeCertificate({.commonName = "3f2504e0-4f89-41d3-9a0c-0305e82c3301",
                                  .subjectKey = leafKey,
                                  .issuer = issuer != nullptr ? issuer : root,
                                  .issuerKey = issuerKey != nullptr ? issuerKey : rootKey,
                                  .notBefore = kT0,
                                  .notAfter = kT0 + 10 * kDay,
                                  .basicConstraints = true,
                                  .eku = eku})
                     .get());
  }

  static inline EVP_PKEY* rootKey = nullptr;
  static inline EVP_PKEY* otherRootKey = nullptr;
  static inline EVP_PKEY* leafKey = nullptr;
  static inline X509* root = nullptr;
  static inline X509* otherRoot = nullptr;
};

TEST_F(Pki, ParsesTheFieldsTheAgentReads) {
  auto der = leaf("clientAuth,serverAuth");
  auto cert = platform::parseCertificate(der);
  ASSERT_TRUE(cert.ok()) << cert.error().text();
  EXPECT_EQ(cert->der, der);
  EXPECT_EQ(cert->subjectCommonName, "3f2504e0-4f89-41d3-9a0c-0305e82c3301");
  EXPECT_EQ(cert->spkiDer, spkiOf(leafKey));
  EXPECT_EQ(cert->notBefore, at(kT0));
  EXPECT_EQ(cert->notAfter, at(kT0 + 10 * kDay));
  EXPECT_FALSE(cert->isCA);
  EXPECT_TRUE(cert->hasExtendedKeyUsage);
  EXPECT_EQ(cert->extendedKeyUsage,
            (std::vector<std::string>{std::string(platform::kEkuClientAuth),
                                      std::string(platform::kEkuServerAuth)}));

  auto ca = platform::parseCertificate(derOf(root));
  ASSERT_TRUE(ca.ok());
  EXPECT_TRUE(ca->isCA);
  EXPECT_FALSE(ca->hasExtendedKeyUsage);
  EXPECT_EQ(ca->subjectCommonName, "Test Root");

  // A v3 certificate without basic constraints is no authority.
  auto plain = makeCertificate({.commonName = "no constraints",
                                .subjectKey = leafKey,
                                .notBefore = kT0,
                                .notAfter = kT0 + kDay});
  EXPECT_FALSE(platform::parseCertificate(derOf(plain.get())).value().isCA);

  auto trailing = der;
  trailing.push_back(0);
  EXPECT_FALSE(platform::parseCertificate(trailing).ok());
  EXPECT_FALSE(platform::parseCertificate(std::vector<uint8_t>(der.begin(), der.end() - 1)).ok());
  EXPECT_FALSE(platform::parseCertificate({}).ok());
}

TEST_F(Pki, ChainIsCheckedAtTheGivenTime) {
  auto client = leaf("clientAuth");
  auto rootDer = derOf(root);
  auto otherRootDer = derOf(otherRoot);
  // A certificate issued by a non-authority, and a root expired at kT0.
  auto notCa = makeCertificate({.commonName = "not a CA",
                                .subjectKey = otherRootKey,
                                .notBefore = kT0 - kDay,
                                .notAfter = kT0 + 20 * kDay,
                                .basicConstraints = true,
                                .ca = false});
  auto expiredRoot = makeCertificate({.commonName = "Test Root",
                                      .subjectKey = rootKey,
                                      .notBefore = kT0 - 100 * kDay,
                                      .notAfter = kT0 - kDay,
                                      .basicConstraints = true,
                                      .ca = true});
  auto sameNameRoot = makeCertificate({.commonName = "Test Root",
                                       .subjectKey = otherRootKey,
                                       .notBefore = kT0 - 100 * kDay,
                                       .notAfter = kT0 + 100 * kDay,
                                       .basicConstraints = true,
                                       .ca = true});
  struct Case {
    const char* what;
    std::vector<uint8_t> leafDer;
    std::vector<uint8_t> rootDer;
    std::time_t when;
    std::string_view purpose;
    uint32_t status;  // 0: trusted
  };
  std::vector<Case> cases = {
      {"inside validity", client, rootDer, kT0 + kDay, platform::kEkuClientAuth, 0},
      {"first second", client, rootDer, kT0, platform::kEkuClientAuth, 0},
      {"before validity", client, rootDer, kT0 - 1, platform::kEkuClientAuth,
       platform::kCertEExpired},
      {"after validity", client, rootDer, kT0 + 10 * kDay + 1, platform::kEkuClientAuth,
       platform::kCertEExpired},
      {"root expired", client, derOf(expiredRoot.get()), kT0 + kDay, platform::kEkuClientAuth,
       platform::kCertEExpired},
      {"another root", client, otherRootDer, kT0 + kDay, platform::kEkuClientAuth,
       platform::kCertEChaining},
      {"another root of the same name", client, derOf(sameNameRoot.get()), kT0 + kDay,
       platform::kEkuClientAuth, platform::kTrustECertSignature},
      {"server-only usage", leaf("serverAuth"), rootDer, kT0 + kDay, platform::kEkuClientAuth,
       platform::kCertEWrongUsage},
      {"no usage extension", leaf(""), rootDer, kT0 + kDay, platform::kEkuClientAuth, 0},
      {"any purpose", leaf("anyExtendedKeyUsage"), rootDer, kT0 + kDay, platform::kEkuClientAuth,
       0},
      {"no purpose asked", leaf("serverAuth"), rootDer, kT0 + kDay, "", 0},
      {"issuer not an authority", leaf("clientAuth", notCa.get(), otherRootKey), derOf(notCa.get()),
       kT0 + kDay, platform::kEkuClientAuth, platform::kCertERole},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto err = platform::verifyCertificateChain(c.leafDer, c.rootDer, at(c.when), c.purpose);
    if (c.status == 0) {
      EXPECT_FALSE(err) << err.text();
    } else {
      EXPECT_EQ(err.code(), c.status) << err.text();
    }
  }
}

// ---------------------------------------------------------------------------

TEST_F(Pki, PemEncodingMatchesOpensslAndDecodesBack) {
  auto der = derOf(root);
  std::unique_ptr<BIO, platform::sim::OpensslFree> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), root);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  std::string pem = platform::pemEncode(platform::kPemCertificate, der);
  EXPECT_EQ(pem, std::string(data, static_cast<size_t>(len)));

  std::string text = "issued by the test authority\r\n" + pem + "\n  \n";
  auto block = platform::pemDecodeFirst(text);
  ASSERT_TRUE(block.ok()) << block.error().text();
  EXPECT_EQ(block->type, "CERTIFICATE");
  EXPECT_EQ(block->bytes, der);
  EXPECT_EQ(text.substr(block->end), "\n  \n");

  // Line breaks inside the body may be CRLF; an empty body is an empty block.
  auto crlf = platform::pemDecodeFirst(
      "-----BEGIN CERTIFICATE REQUEST-----\r\nAAEC\r\nAw==\r\n-----END CERTIFICATE REQUEST-----");
  ASSERT_TRUE(crlf.ok()) << crlf.error().text();
  EXPECT_EQ(crlf->type, "CERTIFICATE REQUEST");
  EXPECT_EQ(crlf->bytes, (std::vector<uint8_t>{0, 1, 2, 3}));
}

TEST(Pem, RefusesMalformedBlocks) {
  std::vector<std::pair<const char*, std::string>> cases = {
      {"no block", "just text\n"},
      {"no END line", "-----BEGIN CERTIFICATE-----\nAAEC\n"},
      {"END of another type", "-----BEGIN CERTIFICATE-----\nAAEC\n-----END X509 CRL-----\n"},
      {"not Base64", "-----BEGIN CERTIFICATE-----\nAA*C\n-----END CERTIFICATE-----\n"},
      {"missing padding", "-----BEGIN CERTIFICATE-----\nAAECAw\n-----END CERTIFICATE-----\n"},
      {"data after padding", "-----BEGIN CERTIFICATE-----\nAA==AAEC\n-----END CERTIFICATE-----\n"},
      {"header line",
       "-----BEGIN CERTIFICATE-----\nProc-Type: 4,ENCRYPTED\n\nAAEC\n-----END CERTIFICATE-----\n"},
  };
  for (const auto& [what, text] : cases) {
    EXPECT_FALSE(platform::pemDecodeFirst(text).ok()) << what;
  }
}

// ---------------------------------------------------------------------------

class Csr : public SimMachineTest {
 protected:
  void SetUp() override {
    ASSERT_FALSE(platform::sim::plantKey(kName, {.privateKeyPem = pemOf(sharedRsaKey(3072))}));
    key = openMachineKey(kName);
    auto spki = platform::spkiFromRsaPublicBlob(exportPublicBlob(key));
    ASSERT_TRUE(spki.ok()) << spki.error().text();
    keySpki = *spki;
  }
  static constexpr const char* kName = "dRAVixAgent-3f2504e0-4f89-41d3-9a0c-0305e82c3301";
  platform::KeyHandle key;
  std::vector<uint8_t> keySpki;
};

TEST_F(Csr, SignedThroughTheMachineKeyVerifiesAndCarriesTheName) {
  const std::string cn = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
  struct Case {
    HashAlgorithm hash;
    SignaturePadding padding;
    int wantSignatureNid;
  };
  std::vector<Case> cases = {
      {HashAlgorithm::Sha256, {}, NID_sha256WithRSAEncryption},
      {HashAlgorithm::Sha384, {RsaPadding::Pss, platform::kPssSaltEqualsHash}, NID_rsassaPss},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wantSignatureNid);
    std::vector<SignerCall> calls;
    auto der =
        platform::createCertificateRequest(cn, keySpki, seamSigner(key, &calls), c.hash, c.padding);
    ASSERT_TRUE(der.ok()) << der.error().text();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].hash, c.hash);
    EXPECT_EQ(calls[0].padding.scheme, c.padding.scheme);

    // OpenSSL alone: the request's own key verifies it, and it is ours.
    const unsigned char* p = der->data();
    platform::sim::X509ReqPtr req(d2i_X509_REQ(nullptr, &p, static_cast<long>(der->size())));
    ASSERT_TRUE(req);
    EXPECT_EQ(X509_REQ_verify(req.get(), X509_REQ_get0_pubkey(req.get())), 1);
    EXPECT_EQ(X509_REQ_get_signature_nid(req.get()), c.wantSignatureNid);
    char name[256];
    X509_NAME_oneline(X509_REQ_get_subject_name(req.get()), name, sizeof name);
    EXPECT_EQ(std::string(name), "/CN=" + cn);

    auto parsed = platform::parseCertificateRequest(*der);
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed->subjectCommonName, cn);
    EXPECT_EQ(parsed->spkiDer, keySpki);
    EXPECT_FALSE(platform::verifyCertificateRequest(*der));

    auto tampered = *der;
    tampered[tampered.size() - 10] ^= 0x01;  // inside the signature
    EXPECT_EQ(platform::verifyCertificateRequest(tampered).code(), platform::kNteBadSignature);
  }
}

TEST_F(Csr, SignerFailureIsReturned) {
  sim.addFault(std::string(platform::sim::kOpKeySign), kName, platform::sim::FaultAction::Fail,
               platform::kNteBadKeyset, 1);
  auto der = platform::createCertificateRequest("device", keySpki, seamSigner(key));
  ASSERT_FALSE(der.ok());
  EXPECT_TRUE(der.error().hasCode(platform::kNteBadKeyset)) << der.error().text();

  // A signer for another key makes a request that cannot verify.
  ASSERT_FALSE(platform::sim::plantKey("other", {.privateKeyPem = pemOf(sharedRsaKey(3072, 1))}));
  auto other = openMachineKey("other");
  auto mismatched = platform::createCertificateRequest("device", keySpki, seamSigner(other));
  ASSERT_FALSE(mismatched.ok());
  EXPECT_TRUE(mismatched.error().hasCode(platform::kNteBadSignature)) << mismatched.error().text();

  // The provider signs only SHA-256, SHA-384 and SHA-512.
  EXPECT_FALSE(
      platform::createCertificateRequest("device", keySpki, seamSigner(key), HashAlgorithm::Sha1)
          .ok());
}

}  // namespace
