/*
 * Implements the OpenSSL helpers. opensslError turns the calling thread's error queue into one
 * message and empties it, so a later failure does not show a stale reason. The other functions map
 * hash algorithms to digests, convert public keys between EVP_PKEY and DER SubjectPublicKeyInfo,
 * and read an RSA key's modulus and exponent through provider parameters.
 */
#include "platform/sim/openssl_util.h"

#include <openssl/core_names.h>
#include <openssl/err.h>

namespace platform::sim {

base::Error opensslError(const std::string& what) {
  std::string reason;
  unsigned long code = 0;
  const char* data = nullptr;
  int flags = 0;
  // The first queued error is the root cause; later ones only add context.
  while ((code = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) != 0) {
    // Later entries are still popped, so the queue ends empty.
    if (!reason.empty()) continue;
    char buf[256];
    ERR_error_string_n(code, buf, sizeof(buf));
    reason = buf;
    if (data != nullptr && (flags & ERR_TXT_STRING) != 0 && *data != '\0') {
      reason += " (";
      reason += data;
      reason += ")";
    }
  }
  if (reason.empty()) return base::Error::New(what);
  return base::Error::New(what + ": " + reason);
}

const EVP_MD* evpDigest(HashAlgorithm alg) {
  switch (alg) {
    case HashAlgorithm::Sha1:
      return EVP_sha1();
    case HashAlgorithm::Sha256:
      return EVP_sha256();
    case HashAlgorithm::Sha384:
      return EVP_sha384();
    case HashAlgorithm::Sha512:
      return EVP_sha512();
  }
  // Reached only for a value outside the enum's cases.
  return EVP_sha256();
}

base::Result<EvpPkeyPtr> publicKeyFromSpki(std::span<const uint8_t> spkiDer) {
  if (spkiDer.empty()) return base::Error::New("empty public key");
  const unsigned char* p = spkiDer.data();
  EvpPkeyPtr key(d2i_PUBKEY(nullptr, &p, static_cast<long>(spkiDer.size())));
  if (!key) return opensslError("invalid public key");
  // d2i_PUBKEY moves p past the bytes it parsed, so any gap before the span's end is trailing
  // data.
  if (p != spkiDer.data() + spkiDer.size()) {
    return base::Error::New("invalid public key: trailing data");
  }
  return key;
}

base::Result<std::vector<uint8_t>> spkiOf(EVP_PKEY* key) {
  // With a null output pointer this call only measures the encoding; the second call writes it.
  int len = i2d_PUBKEY(key, nullptr);
  if (len <= 0) return opensslError("encode public key");
  std::vector<uint8_t> out(static_cast<std::size_t>(len));
  unsigned char* p = out.data();
  if (i2d_PUBKEY(key, &p) != len) return opensslError("encode public key");
  return out;
}

base::Result<RsaNumbers> rsaNumbers(const EVP_PKEY* key, const std::string& what) {
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  const bool ok = EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) &&
                  EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e);
  // Both are wrapped before the check, so whichever one was fetched is freed when the other fails.
  RsaNumbers out{BignumPtr(n), BignumPtr(e)};
  if (!ok) return opensslError(what);
  return out;
}

}  // namespace platform::sim
