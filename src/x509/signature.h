// RSA signatures as certificates and requests describe them: the hash and
// padding vocabulary every build shares, the AlgorithmIdentifier of a
// signature (read and written), and what a signature check leaves to the
// operating system (SystemCrypto).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "x509/der.h"

namespace x509 {

enum class HashAlgorithm { Sha1, Sha256, Sha384, Sha512 };

// The CNG identifier ("SHA1", "SHA256", "SHA384", "SHA512").
constexpr std::string_view hashAlgorithmName(HashAlgorithm alg) {
  switch (alg) {
    case HashAlgorithm::Sha1:
      return "SHA1";
    case HashAlgorithm::Sha256:
      return "SHA256";
    case HashAlgorithm::Sha384:
      return "SHA384";
    case HashAlgorithm::Sha512:
      return "SHA512";
  }
  return "";
}

// The algorithm named by a CNG identifier (exact spelling), or nullopt.
constexpr std::optional<HashAlgorithm> hashAlgorithmFromName(std::string_view name) {
  for (auto alg :
       {HashAlgorithm::Sha1, HashAlgorithm::Sha256, HashAlgorithm::Sha384, HashAlgorithm::Sha512}) {
    if (hashAlgorithmName(alg) == name) return alg;
  }
  return std::nullopt;
}

// Digest size in bytes (20, 32, 48, 64).
constexpr std::size_t hashSize(HashAlgorithm alg) {
  switch (alg) {
    case HashAlgorithm::Sha1:
      return 20;
    case HashAlgorithm::Sha256:
      return 32;
    case HashAlgorithm::Sha384:
      return 48;
    case HashAlgorithm::Sha512:
      return 64;
  }
  return 0;
}

enum class RsaPadding { Pkcs1v15, Pss };

// PSS salt length requests besides an explicit byte count (>= 0).
inline constexpr int32_t kPssSaltEqualsHash = -1;  // salt as long as the digest
inline constexpr int32_t kPssSaltAuto = -2;        // signer's choice; any length when verifying

struct SignaturePadding {
  RsaPadding scheme = RsaPadding::Pkcs1v15;
  int32_t pssSaltLength = kPssSaltEqualsHash;  // PSS only
};

// Signs an already computed digest of `alg` with the padding asked for and
// returns the signature bytes. The machine key signer is one.
using DigestSigner = std::function<base::Result<std::vector<uint8_t>>(
    HashAlgorithm alg, std::span<const uint8_t> digest, const SignaturePadding& padding)>;

// NTE_BAD_SIGNATURE, the code of a signature that does not verify, and the
// error every build reports for one.
inline constexpr uint32_t kNteBadSignature = 0x80090006;
base::Error badSignature();

// The object identifier of a hash algorithm, and back.
std::string_view hashOid(HashAlgorithm alg);
std::optional<HashAlgorithm> hashFromOid(std::string_view dotted);

// How a certificate or request was signed: PKCS #1 v1.5 with SHA-1 or
// SHA-2, or RSASSA-PSS with an explicit salt length whose mask generation
// uses the digest's own hash.
struct SignatureAlgorithm {
  HashAlgorithm hash = HashAlgorithm::Sha256;
  SignaturePadding padding;
  bool operator==(const SignatureAlgorithm& o) const {
    return hash == o.hash && padding.scheme == o.padding.scheme &&
           (padding.scheme != RsaPadding::Pss || padding.pssSaltLength == o.padding.pssSaltLength);
  }
};

// Reads a signature AlgorithmIdentifier (the whole SEQUENCE); nullopt for
// any other algorithm or malformed parameters. PKCS #1 v1.5 takes NULL or
// absent parameters; PSS parameters may spell out their defaults.
std::optional<SignatureAlgorithm> readSignatureAlgorithm(const der::Element& algorithmId);

// The one DER encoding of a signature AlgorithmIdentifier: PKCS #1 v1.5
// with NULL parameters; PSS with the hash and MGF1 hash when not SHA-1 and
// the salt length when not 20 (DER leaves out fields at their default),
// and the trailer field never. `pssSalt` is the salt length in bytes
// (PSS only).
std::vector<uint8_t> signatureAlgorithmIdentifier(HashAlgorithm hash, RsaPadding scheme,
                                                  uint32_t pssSalt = 0);

// What signature checks leave to the operating system: digests, RSA
// signature checks over a digest with the key of a DER
// SubjectPublicKeyInfo (empty on success; a signature that does not match
// carries kNteBadSignature), and the system's error, code and text, for a
// trust status.
struct SystemCrypto {
  std::function<base::Result<std::vector<uint8_t>>(HashAlgorithm alg,
                                                   std::span<const uint8_t> data)>
      digest;
  std::function<base::Error(std::span<const uint8_t> spkiDer, HashAlgorithm alg,
                            const SignaturePadding& padding, std::span<const uint8_t> digest,
                            std::span<const uint8_t> signature)>
      verifyRsa;
  std::function<base::Error(uint32_t status)> statusError;
};

// Checks `signature` over `signedBytes` with the RSA key of `spkiDer`.
base::Error verifySignedData(const SystemCrypto& crypto, std::span<const uint8_t> spkiDer,
                             const SignatureAlgorithm& alg, std::span<const uint8_t> signedBytes,
                             std::span<const uint8_t> signature);

// The salt length a PSS signature was made with, found by trying: the
// digest's length first, then the largest the key allows, then every other
// length. `verifies` checks the signature with one salt length. nullopt
// when none verifies (or the key is too small for the hash).
std::optional<uint32_t> findPssSalt(uint32_t modulusBits, HashAlgorithm alg,
                                    const std::function<bool(uint32_t salt)>& verifies);

}  // namespace x509
