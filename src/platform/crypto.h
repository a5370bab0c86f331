// Cryptographic primitives that need the operating system: digests and RSA
// signature verification. Certificates, requests, PEM and key encodings are
// portable (x509/) and use these through systemCrypto(); keys are exchanged
// as DER SubjectPublicKeyInfo, and private keys never appear here (a
// request or a TLS handshake signs through a DigestSigner, the machine key
// signer).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "platform/system_error.h"
#include "x509/certificate.h"
#include "x509/keys.h"
#include "x509/signature.h"

namespace platform {

// The hash and padding vocabulary is the certificate code's.
using x509::DigestSigner;
using x509::HashAlgorithm;
using x509::hashAlgorithmFromName;
using x509::hashAlgorithmName;
using x509::hashSize;
using x509::kNteBadSignature;
using x509::kPssSaltAuto;
using x509::kPssSaltEqualsHash;
using x509::RsaPadding;
using x509::SignaturePadding;

// A one-shot digest.
base::Result<std::vector<uint8_t>> digest(HashAlgorithm alg, std::span<const uint8_t> data);

// An incremental digest for data that arrives in pieces.
class Hasher {
 public:
  struct State;
  static base::Result<Hasher> create(HashAlgorithm alg);
  Hasher(Hasher&&) noexcept;
  Hasher& operator=(Hasher&&) noexcept;
  ~Hasher();

  base::Error update(std::span<const uint8_t> data);
  // The digest; the hasher cannot be updated afterwards.
  base::Result<std::vector<uint8_t>> finish();

 private:
  explicit Hasher(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Verifies an RSA signature over an already computed digest with the key
// of a DER SubjectPublicKeyInfo. Empty on success; a signature that does not
// match fails with kNteBadSignature; an unusable key or digest is a plain
// error. The MGF1 hash of PSS is the digest's hash.
base::Error verifyRsaSignature(std::span<const uint8_t> spkiDer, HashAlgorithm alg,
                               const SignaturePadding& padding, std::span<const uint8_t> digest,
                               std::span<const uint8_t> signature);

// This build's part of the certificate checks: the digests and RSA
// verification above, and the system's text for a trust status.
inline x509::SystemCrypto systemCrypto() { return {digest, verifyRsaSignature, systemError}; }

// The HTTPS clients read their client certificate and match machine keys
// through these.
using x509::parseCertificate;
using x509::spkiFromRsaPublicBlob;

}  // namespace platform
