// The "extsign" OpenSSL 3 provider: an RSA key whose public half is known
// and whose private operation is a callback that signs digests (the machine
// key signer). OpenSSL's TLS client (SSL_CTX_use_certificate +
// SSL_CTX_use_PrivateKey) and X509_REQ_sign use it like any other key, so
// the private key itself never has to exist in this process.
//
// The key signs SHA-256, SHA-384 and SHA-512 digests with PKCS #1 v1.5 or
// PSS padding (MGF1 with the same hash); other digests are refused when the
// operation starts, so a TLS handshake never picks them. It cannot decrypt,
// and its private half cannot be exported.
//
// Also home of the small OpenSSL helpers the sim's crypto files share.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "platform/crypto.h"

namespace platform::sim {

struct OpensslFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
  void operator()(EVP_MD* p) const { EVP_MD_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(X509_REQ* p) const { X509_REQ_free(p); }
  void operator()(X509_STORE* p) const { X509_STORE_free(p); }
  void operator()(X509_STORE_CTX* p) const { X509_STORE_CTX_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
};
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, OpensslFree>;
using EvpPkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, OpensslFree>;
using EvpMdCtxPtr = std::unique_ptr<EVP_MD_CTX, OpensslFree>;
using EvpMdPtr = std::unique_ptr<EVP_MD, OpensslFree>;
using X509Ptr = std::unique_ptr<X509, OpensslFree>;
using X509ReqPtr = std::unique_ptr<X509_REQ, OpensslFree>;

// A plain error "what: <OpenSSL's reason>" that drains OpenSSL's error
// queue of the calling thread.
base::Error opensslError(const std::string& what);

// The OpenSSL digest of a hash algorithm (never null).
const EVP_MD* evpDigest(HashAlgorithm alg);

// A public key (default provider) from a DER SubjectPublicKeyInfo; trailing
// bytes are refused.
base::Result<EvpPkeyPtr> publicKeyFromSpki(std::span<const uint8_t> spkiDer);
// The DER SubjectPublicKeyInfo of a key.
base::Result<std::vector<uint8_t>> spkiOf(EVP_PKEY* key);

// Loads the provider into the default library context next to the default
// provider (once per process; later calls return the first outcome).
base::Error loadExtsignProvider();

// What the key and its copies share: the callback and the error of its most
// recent failed call.
class ExtsignSigner;

// A key of the provider.
struct ExtsignKey {
  EvpPkeyPtr pkey;
  std::shared_ptr<ExtsignSigner> signer;

  // The error the callback returned the last time it failed (empty when it
  // has not failed), so a caller can tell why OpenSSL's operation failed.
  base::Error lastSignerError() const;
};

// Makes a key with the RSA public key of `spkiDer` that signs through
// `signer`.
base::Result<ExtsignKey> makeExtsignKey(std::span<const uint8_t> spkiDer, DigestSigner signer);

}  // namespace platform::sim
