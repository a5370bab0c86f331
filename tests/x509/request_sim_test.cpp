// Requests signed through a machine key of the simulated key storage
// provider, checked by OpenSSL alone; and the signature algorithm the sim's
// external signer provider announces to OpenSSL, which must be the bytes
// the request writer puts into a request for the same algorithm.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/params.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "platform/crypto.h"
#include "platform/keys.h"
#include "platform/sim/extsign_provider.h"
#include "platform/sim/keys_testing.h"
#include "platform/test_pki.h"
#include "support/sim_machine.h"
#include "x509/der.h"
#include "x509/fixtures.h"
#include "x509/keys.h"
#include "x509/request.h"

namespace {

using namespace dravix::testing;
using x509::HashAlgorithm;
using x509::RsaPadding;
using x509::SignaturePadding;
using Bytes = std::vector<uint8_t>;

// The signature AlgorithmIdentifier of a request.
Bytes signatureAlgorithmOf(const Bytes& request) {
  // A PKCS #10 request is a SEQUENCE of the signed request info, the signature AlgorithmIdentifier
  // and the signature BIT STRING, so the second child of the outer content is the identifier.
  auto outer = x509::der::parseWhole(request);
  EXPECT_TRUE(outer.ok());
  if (!outer.ok()) return {};
  x509::der::Reader r(outer->content);
  (void)r.next();
  auto alg = r.next();
  EXPECT_TRUE(alg.ok());
  // The whole element is returned, tag and length included, so it can be compared byte for byte
  // with what the provider reports.
  return alg.ok() ? Bytes(alg->whole.begin(), alg->whole.end()) : Bytes();
}

// Each test starts from a 3072-bit RSA key planted under kName in the simulated key store and
// opened as a machine key. Its SubjectPublicKeyInfo is derived from the exported public blob and
// is what every request in these tests carries.
class SimRequest : public SimMachineTest {
 protected:
  void SetUp() override {
    // A false result from plantKey counts as success here; any other result stops the test before
    // the key is opened.
    ASSERT_FALSE(platform::sim::plantKey(kName, {.privateKeyPem = pemOf(sharedRsaKey(3072))}));
    key = openMachineKey(kName);
    auto spki = x509::spkiFromRsaPublicBlob(exportPublicBlob(key));
    ASSERT_TRUE(spki.ok()) << spki.error().text();
    keySpki = *spki;
  }
  // The same name is the target of the signing fault that SignerFailureIsReturned sets.
  static constexpr const char* kName = "dRAVixAgent-3f2504e0-4f89-41d3-9a0c-0305e82c3301";
  platform::KeyHandle key;
  Bytes keySpki;
};

// For each hash and padding pair, exactly one digest reaches the signer. OpenSSL must verify the
// result with the key embedded in it and see the expected signature algorithm, and the project's
// own parser and verifier must agree with OpenSSL.
TEST_F(SimRequest, SignedThroughTheMachineKeyVerifiesAndCarriesTheName) {
  const std::string cn = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
  struct Case {
    HashAlgorithm hash;
    SignaturePadding padding;
    int wantSignatureNid;
  };
  // The first case leaves padding default-initialized and expects sha256WithRSAEncryption. The PSS
  // case uses a salt equal to the hash length and expects the rsassaPss identifier.
  std::vector<Case> cases = {
      {HashAlgorithm::Sha256, {}, NID_sha256WithRSAEncryption},
      {HashAlgorithm::Sha384, {RsaPadding::Pss, x509::kPssSaltEqualsHash}, NID_rsassaPss},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wantSignatureNid);
    std::vector<SignerCall> calls;
    // seamSigner signs through the simulated machine key and appends each call it receives to
    // calls, so the count and arguments can be checked below.
    auto der = x509::createCertificateRequest(systemCrypto(), cn, keySpki, seamSigner(key, &calls),
                                              c.hash, c.padding);
    ASSERT_TRUE(der.ok()) << der.error().text();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].hash, c.hash);
    EXPECT_EQ(calls[0].padding.scheme, c.padding.scheme);

    // OpenSSL alone: the request's own key verifies it, and it is ours.
    const unsigned char* p = der->data();
    // d2i_X509_REQ returns null for bytes OpenSSL cannot decode, and the next assertion catches
    // that.
    platform::sim::X509ReqPtr req(d2i_X509_REQ(nullptr, &p, static_cast<long>(der->size())));
    ASSERT_TRUE(req);
    // X509_REQ_verify returns 1 only for a good signature, so comparing with 1 rejects both
    // failure (0) and error (negative).
    EXPECT_EQ(X509_REQ_verify(req.get(), X509_REQ_get0_pubkey(req.get())), 1);
    EXPECT_EQ(X509_REQ_get_signature_nid(req.get()), c.wantSignatureNid);
    char name[256];
    X509_NAME_oneline(X509_REQ_get_subject_name(req.get()), name, sizeof name);
    EXPECT_EQ(std::string(name), "/CN=" + cn);

    auto parsed = x509::parseCertificateRequest(*der);
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed->subjectCommonName, cn);
    EXPECT_EQ(parsed->spkiDer, keySpki);
    // The verifier's result reads false on success, so EXPECT_FALSE means the request verified.
    EXPECT_FALSE(x509::verifyCertificateRequest(systemCrypto(), *der));

    auto tampered = *der;
    // The DER ends with the signature BIT STRING. Flipping a bit ten bytes from the end therefore
    // leaves the structure parseable and breaks only the signature check.
    tampered[tampered.size() - 10] ^= 0x01;  // inside the signature
    EXPECT_EQ(x509::verifyCertificateRequest(systemCrypto(), tampered).code(),
              x509::kNteBadSignature);
  }
}

// A Fail fault on the key-sign operation for kName makes signing report kNteBadKeyset. The writer
// must pass that code through to its caller rather than replace it.
TEST_F(SimRequest, SignerFailureIsReturned) {
  sim.addFault(std::string(platform::sim::kOpKeySign), kName, platform::sim::FaultAction::Fail,
               platform::kNteBadKeyset, 1);
  // Hash and padding are omitted here, so the function's defaults apply.
  auto der = x509::createCertificateRequest(systemCrypto(), "device", keySpki, seamSigner(key));
  ASSERT_FALSE(der.ok());
  EXPECT_TRUE(der.error().hasCode(platform::kNteBadKeyset)) << der.error().text();

  // A signer for another key makes a request that cannot verify.
  ASSERT_FALSE(platform::sim::plantKey("other", {.privateKeyPem = pemOf(sharedRsaKey(3072, 1))}));
  // This key is built from sharedRsaKey with a different second argument. Its signatures do not
  // match keySpki, so the writer's own check after signing reports kNteBadSignature.
  auto other = openMachineKey("other");
  auto mismatched =
      x509::createCertificateRequest(systemCrypto(), "device", keySpki, seamSigner(other));
  ASSERT_FALSE(mismatched.ok());
  EXPECT_TRUE(mismatched.error().hasCode(x509::kNteBadSignature)) << mismatched.error().text();
}

// The AlgorithmIdentifier the provider hands OpenSSL for a signing context
// set up like `padding`, or empty when OpenSSL refuses the setup.
Bytes providerAlgorithmId(const platform::sim::ExtsignKey& key, HashAlgorithm hash,
                          const SignaturePadding& padding) {
  // Signs nothing. It only sets up a DigestSign context on the provider's key and asks the
  // provider, through the algorithm-id parameter, what identifier it would write.
  platform::sim::EvpMdCtxPtr mctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  if (EVP_DigestSignInit_ex(mctx.get(), &pctx, EVP_MD_get0_name(platform::sim::evpDigest(hash)),
                            nullptr, nullptr, key.pkey.get(), nullptr) <= 0) {
    return {};
  }
  if (padding.scheme == RsaPadding::Pss) {
    // Maps the library's salt markers to OpenSSL's: salt-equals-hash becomes
    // RSA_PSS_SALTLEN_DIGEST and auto becomes RSA_PSS_SALTLEN_AUTO. Any other value passes through
    // as a byte count, e.g. 64 in the SHA-512 case.
    int salt = padding.pssSaltLength == x509::kPssSaltEqualsHash ? RSA_PSS_SALTLEN_DIGEST
               : padding.pssSaltLength == x509::kPssSaltAuto     ? RSA_PSS_SALTLEN_AUTO
                                                                 : padding.pssSaltLength;
    if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) <= 0 ||
        EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, salt) <= 0) {
      return {};
    }
  }
  unsigned char buf[256];
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_SIGNATURE_PARAM_ALGORITHM_ID, buf, sizeof buf),
      OSSL_PARAM_construct_end()};
  if (EVP_PKEY_CTX_get_params(pctx, params) <= 0) return {};
  // return_size tells how many bytes of buf the provider filled, so only the identifier itself is
  // returned.
  return Bytes(buf, buf + params[0].return_size);
}

// The identifier the external signer provider reports to OpenSSL must equal, byte for byte, the
// one the request writer embeds, for each hash with PKCS #1 v1.5 and with several PSS salt
// settings.
TEST_F(SimRequest, ProviderAndRequestWriterWriteTheSameAlgorithmIdentifier) {
  // The wrapped key signs by calling the same seam signer, so OpenSSL signatures made with it come
  // from the planted machine key.
  auto ext = platform::sim::makeExtsignKey(keySpki, seamSigner(key));
  ASSERT_TRUE(ext.ok()) << ext.error().text();
  struct Case {
    HashAlgorithm hash;
    SignaturePadding padding;
  } cases[] = {
      {HashAlgorithm::Sha256, {}},
      {HashAlgorithm::Sha384, {}},
      {HashAlgorithm::Sha512, {}},
      {HashAlgorithm::Sha256, {RsaPadding::Pss, x509::kPssSaltEqualsHash}},
      {HashAlgorithm::Sha384, {RsaPadding::Pss, x509::kPssSaltAuto}},
      {HashAlgorithm::Sha512, {RsaPadding::Pss, 64}},
      {HashAlgorithm::Sha256, {RsaPadding::Pss, 20}},  // the default salt, left out
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(x509::hashAlgorithmName(c.hash)) +
                 (c.padding.scheme == RsaPadding::Pss
                      ? " PSS " + std::to_string(c.padding.pssSaltLength)
                      : " PKCS1"));
    // An empty result means OpenSSL refused the context setup, and none of these cases should be
    // refused.
    Bytes provider = providerAlgorithmId(*ext, c.hash, c.padding);
    ASSERT_FALSE(provider.empty());
    auto request = x509::createCertificateRequest(systemCrypto(), "device", keySpki,
                                                  seamSigner(key), c.hash, c.padding);
    ASSERT_TRUE(request.ok()) << request.error().text();
    // signatureOf-style extraction from the writer's request gives the identifier that sits
    // between the request info and the signature.
    EXPECT_EQ(provider, signatureAlgorithmOf(*request));
  }

  // PKCS #1 v1.5 signatures are deterministic: OpenSSL's own request
  // signed through the provider is the writer's request byte for byte.
  platform::sim::X509ReqPtr req(X509_REQ_new());
  // Builds an OpenSSL request with version 0, CN=device and the same public key, to be signed
  // through the provider with SHA-256.
  auto pub = platform::sim::publicKeyFromSpki(keySpki);
  ASSERT_TRUE(pub.ok());
  ASSERT_TRUE(X509_REQ_set_version(req.get(), 0));
  ASSERT_TRUE(X509_NAME_add_entry_by_NID(
      X509_REQ_get_subject_name(req.get()), NID_commonName, MBSTRING_UTF8,
      reinterpret_cast<const unsigned char*>("device"), -1, -1, 0));
  ASSERT_TRUE(X509_REQ_set_pubkey(req.get(), pub->get()));
  ASSERT_GT(X509_REQ_sign(req.get(), ext->pkey.get(), EVP_sha256()), 0);
  unsigned char* out = nullptr;
  // out starts null, so i2d_X509_REQ allocates the buffer, and that buffer must be released with
  // OPENSSL_free.
  int len = i2d_X509_REQ(req.get(), &out);
  ASSERT_GT(len, 0);
  Bytes opensslRequest(out, out + len);
  OPENSSL_free(out);
  // The writer runs with default hash and padding. Its output can equal OpenSSL's bytes only if
  // those defaults are SHA-256 with PKCS #1 v1.5.
  auto ours = x509::createCertificateRequest(systemCrypto(), "device", keySpki, seamSigner(key));
  ASSERT_TRUE(ours.ok());
  EXPECT_EQ(*ours, opensslRequest);

  // The provider signs only SHA-256, SHA-384 and SHA-512.
  EXPECT_TRUE(providerAlgorithmId(*ext, HashAlgorithm::Sha1, {}).empty());
}

}  // namespace
