// The small OpenSSL helpers the simulated host's files share: owning
// pointers for OpenSSL objects, errors from OpenSSL's queue, digests, and
// public keys to and from DER SubjectPublicKeyInfo.
#pragma once

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/params.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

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
  void operator()(STACK_OF(X509) * p) const { sk_X509_pop_free(p, X509_free); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
  void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
};
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, OpensslFree>;
using EvpPkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, OpensslFree>;
using EvpMdCtxPtr = std::unique_ptr<EVP_MD_CTX, OpensslFree>;
using EvpMdPtr = std::unique_ptr<EVP_MD, OpensslFree>;
using X509Ptr = std::unique_ptr<X509, OpensslFree>;
using X509ReqPtr = std::unique_ptr<X509_REQ, OpensslFree>;
using X509StorePtr = std::unique_ptr<X509_STORE, OpensslFree>;
using X509StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, OpensslFree>;
using X509StackPtr = std::unique_ptr<STACK_OF(X509), OpensslFree>;
using BioPtr = std::unique_ptr<BIO, OpensslFree>;
using BignumPtr = std::unique_ptr<BIGNUM, OpensslFree>;
using OsslParamPtr = std::unique_ptr<OSSL_PARAM, OpensslFree>;
using OsslParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, OpensslFree>;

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

// The modulus and public exponent of an RSA key; a failure reads
// "what: <OpenSSL's reason>".
struct RsaNumbers {
  BignumPtr n;
  BignumPtr e;
};
base::Result<RsaNumbers> rsaNumbers(const EVP_PKEY* key, const std::string& what);

}  // namespace platform::sim
