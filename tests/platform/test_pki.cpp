/*
 * Creates test keys and certificates with OpenSSL and turns seam key handles into digest signers.
 * Keys come from a process-wide cache. makeCertificate and issueFromRequest share one certificate
 * builder and differ only in where the subject name and public key come from. seamSigner and
 * exportPublicBlob follow the platform key API's two-call pattern: an empty buffer first to learn
 * the size, then a second call to fill it. Errors become gtest failures with empty or null results
 * rather than aborting the test.
 */
#include "platform/test_pki.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <map>
#include <mutex>
#include <utility>

namespace dravix::testing {

// The mutex lets tests on several threads share the cache. operator[] creates a null slot, so a
// failed generation is retried on the next call. The map owns the key until the process exits, and
// callers must not free the pointer.
EVP_PKEY* sharedRsaKey(int bits, int index) {
  static std::mutex mu;
  static std::map<std::pair<int, int>, EvpPkeyPtr> keys;
  std::lock_guard<std::mutex> lock(mu);
  auto& slot = keys[{bits, index}];
  if (!slot) {
    slot.reset(EVP_PKEY_Q_keygen(nullptr, "provider=default", "RSA", static_cast<size_t>(bits)));
    if (!slot) ADD_FAILURE() << "RSA key generation failed";
  }
  return slot.get();
}

// No cipher is passed, so the PEM is unencrypted. The memory BIO's bytes are copied into the
// string before the BIO is freed.
std::string pemOf(EVP_PKEY* key) {
  std::unique_ptr<BIO, platform::sim::OpensslFree> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

// Given a null output pointer, i2d_PUBKEY allocates the buffer itself; a negative length yields an
// empty vector.
std::vector<uint8_t> spkiOf(EVP_PKEY* key) {
  unsigned char* buf = nullptr;
  int len = i2d_PUBKEY(key, &buf);
  std::vector<uint8_t> out(buf, buf + (len > 0 ? len : 0));
  OPENSSL_free(buf);
  return out;
}

namespace {

// The issuer context falls back to the certificate itself for self-signed ones. ASSERT_NE in a
// void function returns early, so a bad value adds no extension.
void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer != nullptr ? issuer : cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  ASSERT_NE(ext, nullptr) << "extension " << value;
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509Ptr buildCertificate(X509_NAME* subject, EVP_PKEY* subjectKey, X509* issuer,
                         EVP_PKEY* signingKey, std::time_t notBefore, std::time_t notAfter,
                         bool basicConstraints, bool ca, const std::string& eku,
                         const std::string& san) {
  // The static counter gives each certificate made in the process its own serial, starting at
  // 1000.
  static long serial = 1000;
  X509Ptr cert(X509_new());
  // Version value 2 encodes X.509 v3, which the extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  X509_set_subject_name(cert.get(), subject);
  X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : subject);
  ASN1_TIME_set(X509_getm_notBefore(cert.get()), notBefore);
  ASN1_TIME_set(X509_getm_notAfter(cert.get()), notAfter);
  X509_set_pubkey(cert.get(), subjectKey);
  if (basicConstraints) {
    addExtension(cert.get(), issuer, NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
  }
  if (!eku.empty()) addExtension(cert.get(), issuer, NID_ext_key_usage, eku);
  if (!san.empty()) addExtension(cert.get(), issuer, NID_subject_alt_name, san);
  // Signing comes last because the signature covers the extensions added above.
  if (X509_sign(cert.get(), signingKey, EVP_sha256()) <= 0) ADD_FAILURE() << "X509_sign failed";
  return cert;
}

}  // namespace

X509Ptr makeCertificate(const CertSpec& spec) {
  X509_NAME* name = X509_NAME_new();
  X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(spec.commonName.c_str()), -1,
                             -1, 0);
  // A self-signed certificate is signed with its own subject key. The name is freed after the
  // build because X509_set_subject_name stores a copy.
  auto cert = buildCertificate(
      name, spec.subjectKey, spec.issuer, spec.issuer != nullptr ? spec.issuerKey : spec.subjectKey,
      spec.notBefore, spec.notAfter, spec.basicConstraints, spec.ca, spec.eku, spec.subjectAltName);
  X509_NAME_free(name);
  return cert;
}

std::vector<uint8_t> derOf(X509* cert) {
  unsigned char* buf = nullptr;
  int len = i2d_X509(cert, &buf);
  std::vector<uint8_t> out(buf, buf + (len > 0 ? len : 0));
  OPENSSL_free(buf);
  return out;
}

// The request supplies the subject name and public key. The result always carries basic
// constraints with CA:FALSE and has no subject alternative name.
X509Ptr issueFromRequest(const std::vector<uint8_t>& csrDer, X509* issuer, EVP_PKEY* issuerKey,
                         std::time_t notBefore, std::time_t notAfter, const std::string& eku) {
  const unsigned char* p = csrDer.data();
  platform::sim::X509ReqPtr req(d2i_X509_REQ(nullptr, &p, static_cast<long>(csrDer.size())));
  if (!req) {
    ADD_FAILURE() << "request does not parse";
    return nullptr;
  }
  EVP_PKEY* key = X509_REQ_get0_pubkey(req.get());
  return buildCertificate(X509_REQ_get_subject_name(req.get()), key, issuer, issuerKey, notBefore,
                          notAfter, true, false, eku, "");
}

// The handle is captured by pointer, so `key` must outlive the returned signer. A negative PSS
// salt length means the hash's size: 48 for SHA-384.
platform::DigestSigner seamSigner(const platform::KeyHandle& key, std::vector<SignerCall>* calls) {
  const platform::KeyHandle* handle = &key;
  return [handle, calls](
             platform::HashAlgorithm alg, std::span<const uint8_t> digest,
             const platform::SignaturePadding& padding) -> base::Result<std::vector<uint8_t>> {
    if (calls != nullptr) calls->push_back({alg, padding});
    platform::PaddingInfo info{std::string(platform::hashAlgorithmName(alg)), 0};
    uint32_t flags = platform::kNcryptSilentFlag;
    if (padding.scheme == platform::RsaPadding::Pss) {
      info.saltLength = padding.pssSaltLength >= 0 ? static_cast<uint32_t>(padding.pssSaltLength)
                                                   : static_cast<uint32_t>(hashSize(alg));
      flags |= platform::kBcryptPadPss;
    } else {
      flags |= platform::kBcryptPadPkcs1;
    }
    auto size = platform::signHash(*handle, &info, digest, {}, flags);
    if (!size.ok()) return size.error();
    std::vector<uint8_t> sig(*size);
    auto written = platform::signHash(*handle, &info, digest, sig, flags);
    if (!written.ok()) return written.error();
    sig.resize(*written);
    return sig;
  };
}

// On failure, the default-constructed handle is returned.
platform::KeyHandle openMachineKey(const std::string& name) {
  auto provider = platform::openStorageProvider(platform::kMsKeyStorageProvider, 0);
  if (!provider.ok()) {
    ADD_FAILURE() << "open provider: " << provider.error().text();
    return {};
  }
  auto key = platform::openKey(*provider, name, 0,
                               platform::kNcryptMachineKeyFlag | platform::kNcryptSilentFlag);
  if (!key.ok()) {
    ADD_FAILURE() << "open key " << name << ": " << key.error().text();
    return {};
  }
  return std::move(*key);
}

std::vector<uint8_t> exportPublicBlob(const platform::KeyHandle& key) {
  auto size = platform::exportKey(key, platform::kBcryptRsaPublicBlob, {}, 0);
  if (!size.ok()) {
    ADD_FAILURE() << "export size: " << size.error().text();
    return {};
  }
  std::vector<uint8_t> blob(*size);
  auto written = platform::exportKey(key, platform::kBcryptRsaPublicBlob, blob, 0);
  if (!written.ok()) {
    ADD_FAILURE() << "export: " << written.error().text();
    return {};
  }
  // The blob is cut to the byte count the second call reports, never grown past the size from the
  // first.
  blob.resize(std::min<size_t>(blob.size(), *written));
  return blob;
}

}  // namespace dravix::testing
