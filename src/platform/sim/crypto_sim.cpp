// Cryptographic primitives of the simulated host, on OpenSSL 3. PEM and
// Base64 are plain code here; everything else is OpenSSL's.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstring>
#include <ctime>

#include "platform/crypto.h"
#include "platform/sim/extsign_provider.h"
#include "platform/system_error.h"

namespace platform {

using sim::evpDigest;
using sim::EvpMdCtxPtr;
using sim::EvpPkeyCtxPtr;
using sim::EvpPkeyPtr;
using sim::opensslError;
using sim::X509Ptr;
using sim::X509ReqPtr;

namespace {

// The chain check's failures carry Windows' text for each trust status.
base::Error trustError(uint32_t status) { return systemError(status); }

base::Error badSignature() { return base::Error::System(kNteBadSignature, "Invalid Signature."); }

std::vector<uint8_t> toBytes(const unsigned char* p, int len) {
  return std::vector<uint8_t>(p, p + len);
}

int saltForOpenssl(int32_t salt) {
  if (salt == kPssSaltEqualsHash) return RSA_PSS_SALTLEN_DIGEST;
  if (salt == kPssSaltAuto) return RSA_PSS_SALTLEN_AUTO;
  return salt;
}

// The first common name of an X.509 name as UTF-8; empty when none.
base::Result<std::string> firstCommonName(const X509_NAME* name) {
  int idx = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (idx < 0) return std::string();
  const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx));
  unsigned char* utf8 = nullptr;
  int len = ASN1_STRING_to_UTF8(&utf8, data);
  if (len < 0) return opensslError("invalid common name");
  std::string out(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(len));
  OPENSSL_free(utf8);
  return out;
}

base::Result<WallTime> wallTime(const ASN1_TIME* t) {
  struct tm tm {};
  if (t == nullptr || !ASN1_TIME_to_tm(t, &tm)) return opensslError("invalid certificate time");
  using namespace std::chrono;
  auto date = sys_days(year(tm.tm_year + 1900) / month(static_cast<unsigned>(tm.tm_mon + 1)) /
                       day(static_cast<unsigned>(tm.tm_mday)));
  return WallTime(duration_cast<WallTime::duration>(date.time_since_epoch() + hours(tm.tm_hour) +
                                                    minutes(tm.tm_min) + seconds(tm.tm_sec)));
}

base::Result<X509Ptr> parseX509(std::span<const uint8_t> der) {
  if (der.empty()) return base::Error::New("invalid certificate: empty");
  const unsigned char* p = der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return opensslError("invalid certificate");
  if (p != der.data() + der.size()) return base::Error::New("invalid certificate: trailing data");
  // Caches the extensions and flags a malformed or duplicated one.
  if ((X509_get_extension_flags(cert.get()) & EXFLAG_INVALID) != 0) {
    ERR_clear_error();
    return base::Error::New("invalid certificate: malformed extensions");
  }
  return cert;
}

base::Result<X509ReqPtr> parseX509Req(std::span<const uint8_t> der) {
  if (der.empty()) return base::Error::New("invalid certificate request: empty");
  const unsigned char* p = der.data();
  X509ReqPtr req(d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size())));
  if (!req) return opensslError("invalid certificate request");
  if (p != der.data() + der.size()) {
    return base::Error::New("invalid certificate request: trailing data");
  }
  return req;
}

base::Result<std::vector<uint8_t>> spkiDerOf(X509_PUBKEY* pk) {
  unsigned char* buf = nullptr;
  int len = pk != nullptr ? i2d_X509_PUBKEY(pk, &buf) : -1;
  if (len <= 0) return opensslError("encode public key");
  auto out = toBytes(buf, len);
  OPENSSL_free(buf);
  return out;
}

// The purposes listed in a certificate's extended key usage extension;
// nullopt when it has none.
base::Result<std::optional<std::vector<std::string>>> extendedKeyUsage(X509* cert) {
  int crit = 0;
  auto* eku =
      static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(cert, NID_ext_key_usage, &crit, nullptr));
  if (eku == nullptr) {
    if (crit == -1) return std::optional<std::vector<std::string>>();
    return base::Error::New("invalid certificate: malformed extended key usage");
  }
  std::vector<std::string> out;
  for (int i = 0; i < sk_ASN1_OBJECT_num(eku); i++) {
    char buf[128];
    int n = OBJ_obj2txt(buf, sizeof(buf), sk_ASN1_OBJECT_value(eku, i), 1);
    if (n <= 0 || n >= static_cast<int>(sizeof(buf))) {
      sk_ASN1_OBJECT_pop_free(eku, ASN1_OBJECT_free);
      return base::Error::New("invalid certificate: malformed extended key usage");
    }
    out.emplace_back(buf, static_cast<std::size_t>(n));
  }
  sk_ASN1_OBJECT_pop_free(eku, ASN1_OBJECT_free);
  return std::optional<std::vector<std::string>>(std::move(out));
}

uint32_t trustStatusOf(int verifyError) {
  switch (verifyError) {
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return kCertEExpired;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return kCertEChaining;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
      return kCertEUntrustedRoot;
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
    case X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE:
      return kTrustECertSignature;
    case X509_V_ERR_INVALID_CA:
    case X509_V_ERR_PATH_LENGTH_EXCEEDED:
      return kCertERole;
    case X509_V_ERR_INVALID_PURPOSE:
      return kCertEWrongUsage;
    default:
      return kTrustEFail;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Digests.

base::Result<std::vector<uint8_t>> digest(HashAlgorithm alg, std::span<const uint8_t> data) {
  std::vector<uint8_t> out(hashSize(alg));
  unsigned int len = 0;
  if (!EVP_Digest(data.data(), data.size(), out.data(), &len, evpDigest(alg), nullptr) ||
      len != out.size()) {
    return opensslError("digest");
  }
  return out;
}

struct Hasher::State {
  EvpMdCtxPtr ctx;
  HashAlgorithm alg;
  bool finished = false;
};

Hasher::Hasher(std::unique_ptr<State> state) : state_(std::move(state)) {}
Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;
Hasher::~Hasher() = default;

base::Result<Hasher> Hasher::create(HashAlgorithm alg) {
  auto state = std::make_unique<State>();
  state->alg = alg;
  state->ctx.reset(EVP_MD_CTX_new());
  if (!state->ctx || !EVP_DigestInit_ex2(state->ctx.get(), evpDigest(alg), nullptr)) {
    return opensslError("digest");
  }
  return Hasher(std::move(state));
}

base::Error Hasher::update(std::span<const uint8_t> data) {
  if (!state_ || state_->finished) return base::Error::New("digest already finished");
  if (!EVP_DigestUpdate(state_->ctx.get(), data.data(), data.size())) {
    return opensslError("digest");
  }
  return {};
}

base::Result<std::vector<uint8_t>> Hasher::finish() {
  if (!state_ || state_->finished) return base::Error::New("digest already finished");
  state_->finished = true;
  std::vector<uint8_t> out(hashSize(state_->alg));
  unsigned int len = 0;
  if (!EVP_DigestFinal_ex(state_->ctx.get(), out.data(), &len) || len != out.size()) {
    return opensslError("digest");
  }
  return out;
}

// ---------------------------------------------------------------------------
// RSA.

base::Error verifyRsaSignature(std::span<const uint8_t> spkiDer, HashAlgorithm alg,
                               const SignaturePadding& padding, std::span<const uint8_t> digest,
                               std::span<const uint8_t> signature) {
  auto key = sim::publicKeyFromSpki(spkiDer);
  if (!key.ok()) return key.error();
  int id = EVP_PKEY_get_base_id(key->get());
  if (id != EVP_PKEY_RSA && id != EVP_PKEY_RSA_PSS) {
    return base::Error::New("verify signature: not an RSA key");
  }
  if (digest.size() != hashSize(alg)) {
    return base::Error::New("verify signature: digest length does not match its algorithm");
  }
  EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key->get(), nullptr));
  const EVP_MD* md = evpDigest(alg);
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_signature_md(ctx.get(), md) <= 0) {
    return opensslError("verify signature");
  }
  if (padding.scheme == RsaPadding::Pss) {
    if (padding.pssSaltLength < kPssSaltAuto) {
      return base::Error::New("verify signature: invalid PSS salt length");
    }
    if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PSS_PADDING) <= 0 ||
        EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(), saltForOpenssl(padding.pssSaltLength)) <= 0 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), md) <= 0) {
      return opensslError("verify signature");
    }
  } else if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0) {
    return opensslError("verify signature");
  }
  int rc =
      EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), digest.data(), digest.size());
  ERR_clear_error();
  if (rc != 1) return badSignature();
  return {};
}

base::Result<std::vector<uint8_t>> spkiFromRsaPublicBlob(std::span<const uint8_t> blob) {
  auto invalid = [] { return base::Error::New("invalid RSA public key blob"); };
  if (blob.size() < 24) return invalid();
  auto word = [&](std::size_t i) {
    const uint8_t* p = blob.data() + 4 * i;
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
  };
  uint32_t magic = word(0), expBytes = word(2), modBytes = word(3);
  if (magic != 0x31415352 || word(4) != 0 || word(5) != 0) return invalid();
  if (expBytes == 0 || modBytes == 0 || expBytes > 8 || modBytes > 2048) return invalid();
  if (blob.size() != 24u + expBytes + modBytes) return invalid();

  BIGNUM* e = BN_bin2bn(blob.data() + 24, static_cast<int>(expBytes), nullptr);
  BIGNUM* n = BN_bin2bn(blob.data() + 24 + expBytes, static_cast<int>(modBytes), nullptr);
  base::Result<std::vector<uint8_t>> result = invalid();
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM* params = nullptr;
  EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", "provider=default"));
  EVP_PKEY* key = nullptr;
  if (e != nullptr && n != nullptr && bld != nullptr && !BN_is_zero(n) && !BN_is_zero(e) &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n) &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e) &&
      (params = OSSL_PARAM_BLD_to_param(bld)) != nullptr && ctx &&
      EVP_PKEY_fromdata_init(ctx.get()) > 0 &&
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params) > 0) {
    EvpPkeyPtr owned(key);
    result = sim::spkiOf(owned.get());
  }
  ERR_clear_error();
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(e);
  BN_free(n);
  return result;
}

base::Result<PublicKeyInfo> publicKeyInfo(std::span<const uint8_t> spkiDer) {
  auto key = sim::publicKeyFromSpki(spkiDer);
  if (!key.ok()) return key.error();
  PublicKeyInfo info;
  if (EVP_PKEY_get_base_id(key->get()) != EVP_PKEY_RSA) return info;
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  if (!EVP_PKEY_get_bn_param(key->get(), OSSL_PKEY_PARAM_RSA_N, &n) ||
      !EVP_PKEY_get_bn_param(key->get(), OSSL_PKEY_PARAM_RSA_E, &e)) {
    BN_free(n);
    BN_free(e);
    return opensslError("read RSA public key");
  }
  info.rsa = true;
  info.modulusBits = static_cast<uint32_t>(BN_num_bits(n));
  info.exponent.resize(static_cast<std::size_t>(BN_num_bytes(e)));
  BN_bn2bin(e, info.exponent.data());
  BN_free(n);
  BN_free(e);
  return info;
}

// ---------------------------------------------------------------------------
// Certificates.

base::Result<Certificate> parseCertificate(std::span<const uint8_t> der) {
  auto cert = parseX509(der);
  if (!cert.ok()) return cert.error();
  X509* x = cert->get();
  Certificate out;
  out.der.assign(der.begin(), der.end());

  auto cn = firstCommonName(X509_get_subject_name(x));
  if (!cn.ok()) return cn.error();
  out.subjectCommonName = std::move(*cn);

  auto spki = spkiDerOf(X509_get_X509_PUBKEY(x));
  if (!spki.ok()) return spki.error();
  out.spkiDer = std::move(*spki);

  auto notBefore = wallTime(X509_get0_notBefore(x));
  if (!notBefore.ok()) return notBefore.error();
  auto notAfter = wallTime(X509_get0_notAfter(x));
  if (!notAfter.ok()) return notAfter.error();
  out.notBefore = *notBefore;
  out.notAfter = *notAfter;

  int crit = 0;
  auto* bc =
      static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(x, NID_basic_constraints, &crit, nullptr));
  if (bc == nullptr && crit != -1) {
    return base::Error::New("invalid certificate: malformed basic constraints");
  }
  out.isCA = bc != nullptr && bc->ca != 0;
  BASIC_CONSTRAINTS_free(bc);

  auto eku = extendedKeyUsage(x);
  if (!eku.ok()) return eku.error();
  out.hasExtendedKeyUsage = eku->has_value();
  if (*eku) out.extendedKeyUsage = std::move(**eku);
  return out;
}

base::Error verifyCertificateChain(std::span<const uint8_t> leafDer,
                                   std::span<const uint8_t> rootDer, WallTime at,
                                   std::string_view ekuPurpose) {
  auto leaf = parseX509(leafDer);
  if (!leaf.ok()) return leaf.error();
  auto root = parseX509(rootDer);
  if (!root.ok()) return root.error();

  std::unique_ptr<X509_STORE, sim::OpensslFree> store(X509_STORE_new());
  std::unique_ptr<X509_STORE_CTX, sim::OpensslFree> ctx(X509_STORE_CTX_new());
  if (!store || !ctx || !X509_STORE_add_cert(store.get(), root->get()) ||
      !X509_STORE_CTX_init(ctx.get(), store.get(), leaf->get(), nullptr)) {
    return opensslError("verify certificate chain");
  }
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  X509_VERIFY_PARAM_set_time(param, std::chrono::system_clock::to_time_t(at));
  int rc = X509_verify_cert(ctx.get());
  if (rc != 1) {
    int verifyError = X509_STORE_CTX_get_error(ctx.get());
    ERR_clear_error();
    return trustError(trustStatusOf(verifyError));
  }
  if (ekuPurpose.empty()) return {};

  STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx.get());
  for (int i = 0; i < sk_X509_num(chain); i++) {
    auto eku = extendedKeyUsage(sk_X509_value(chain, i));
    if (!eku.ok()) return trustError(kCertEWrongUsage);
    if (!*eku) continue;
    bool allowed = false;
    for (const auto& oid : **eku) allowed = allowed || oid == ekuPurpose || oid == kEkuAny;
    if (!allowed) return trustError(kCertEWrongUsage);
  }
  return {};
}

// ---------------------------------------------------------------------------
// Certificate requests.

base::Result<CertificateRequest> parseCertificateRequest(std::span<const uint8_t> der) {
  auto req = parseX509Req(der);
  if (!req.ok()) return req.error();
  CertificateRequest out;
  out.der.assign(der.begin(), der.end());
  auto cn = firstCommonName(X509_REQ_get_subject_name(req->get()));
  if (!cn.ok()) return cn.error();
  out.subjectCommonName = std::move(*cn);
  auto spki = spkiDerOf(X509_REQ_get_X509_PUBKEY(req->get()));
  if (!spki.ok()) return spki.error();
  out.spkiDer = std::move(*spki);
  return out;
}

base::Error verifyCertificateRequest(std::span<const uint8_t> der) {
  auto req = parseX509Req(der);
  if (!req.ok()) return req.error();
  EVP_PKEY* key = X509_REQ_get0_pubkey(req->get());
  if (key == nullptr) return opensslError("invalid certificate request: public key");
  int rc = X509_REQ_verify(req->get(), key);
  ERR_clear_error();
  if (rc != 1) return badSignature();
  return {};
}

base::Result<std::vector<uint8_t>> createCertificateRequest(std::string_view commonName,
                                                            std::span<const uint8_t> spkiDer,
                                                            const DigestSigner& signer,
                                                            HashAlgorithm hash,
                                                            SignaturePadding padding) {
  if (commonName.empty()) return base::Error::New("certificate request: empty common name");
  if (!signer) return base::Error::New("certificate request: no signer");
  auto pub = sim::publicKeyFromSpki(spkiDer);
  if (!pub.ok()) return pub.error();
  auto key = sim::makeExtsignKey(spkiDer, signer);
  if (!key.ok()) return key.error();

  X509ReqPtr req(X509_REQ_new());
  if (!req || !X509_REQ_set_version(req.get(), 0) ||
      !X509_NAME_add_entry_by_NID(X509_REQ_get_subject_name(req.get()), NID_commonName,
                                  MBSTRING_UTF8,
                                  reinterpret_cast<const unsigned char*>(commonName.data()),
                                  static_cast<int>(commonName.size()), -1, 0) ||
      !X509_REQ_set_pubkey(req.get(), pub->get())) {
    return opensslError("certificate request");
  }

  EvpMdCtxPtr mctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  if (!mctx || EVP_DigestSignInit_ex(mctx.get(), &pctx, EVP_MD_get0_name(evpDigest(hash)), nullptr,
                                     nullptr, key->pkey.get(), nullptr) <= 0) {
    return opensslError("certificate request: digest not supported by the signer");
  }
  if (padding.scheme == RsaPadding::Pss &&
      (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) <= 0 ||
       EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, saltForOpenssl(padding.pssSaltLength)) <= 0)) {
    return opensslError("certificate request: padding");
  }
  if (X509_REQ_sign_ctx(req.get(), mctx.get()) <= 0) {
    if (auto cause = key->lastSignerError()) {
      ERR_clear_error();
      return base::wrap("sign certificate request", cause);
    }
    return opensslError("sign certificate request");
  }

  unsigned char* buf = nullptr;
  int len = i2d_X509_REQ(req.get(), &buf);
  if (len <= 0) return opensslError("encode certificate request");
  auto der = toBytes(buf, len);
  OPENSSL_free(buf);
  if (auto err = verifyCertificateRequest(der)) {
    return base::wrap("certificate request does not verify", err);
  }
  return der;
}

}  // namespace platform
