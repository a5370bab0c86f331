// Digests and RSA signature checks of the simulated host, on OpenSSL 3.
#include <openssl/err.h>
#include <openssl/rsa.h>

#include "platform/crypto.h"
#include "platform/sim/openssl_util.h"

namespace platform {

using sim::evpDigest;
using sim::EvpMdCtxPtr;
using sim::EvpPkeyCtxPtr;
using sim::opensslError;

namespace {

// Maps the SignaturePadding salt convention onto OpenSSL's: the two sentinels become OpenSSL's
// negative special values, and any other value passes through as a byte count. verifyRsaSignature
// refuses values below kPssSaltAuto before it calls this.
int saltForOpenssl(int32_t salt) {
  if (salt == kPssSaltEqualsHash) return RSA_PSS_SALTLEN_DIGEST;
  if (salt == kPssSaltAuto) return RSA_PSS_SALTLEN_AUTO;
  return salt;
}

}  // namespace

// ---------------------------------------------------------------------------
// Digests.

base::Result<std::vector<uint8_t>> digest(HashAlgorithm alg, std::span<const uint8_t> data) {
  // The output is sized from the algorithm, and a length from OpenSSL that differs from it counts
  // as failure, so a successful call always returns exactly hashSize(alg) bytes.
  std::vector<uint8_t> out(hashSize(alg));
  unsigned int len = 0;
  if (!EVP_Digest(data.data(), data.size(), out.data(), &len, evpDigest(alg), nullptr) ||
      len != out.size()) {
    return opensslError("digest");
  }
  return out;
}

// Heap state behind the Hasher handle. finished makes update and finish refuse every call after
// the first finish, because the context is not reinitialised.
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
  // It is marked finished before finalising, so a failed final still leaves the hasher unusable
  // and it cannot be retried.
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
  // Plain RSA and RSA-PSS keys are both accepted; the padding chosen below decides how the
  // signature is checked.
  int id = EVP_PKEY_get_base_id(key->get());
  if (id != EVP_PKEY_RSA && id != EVP_PKEY_RSA_PSS) {
    return base::Error::New("verify signature: not an RSA key");
  }
  // digest is a precomputed hash, not the message. A wrong length is refused here and never
  // reaches OpenSSL.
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
    // With PSS, the MGF1 hash is always the same as the signature hash.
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
  // A failed verify leaves entries on OpenSSL's error queue, so the queue is cleared. Any result
  // other than 1, errors included, is reported as a bad signature and not as an OpenSSL error.
  ERR_clear_error();
  if (rc != 1) return x509::badSignature();
  return {};
}

}  // namespace platform
