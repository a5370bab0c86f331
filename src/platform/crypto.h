// Cryptographic primitives: digests, RSA signature verification, X.509
// certificates and PKCS #10 requests, PEM, and chain verification against
// one trusted root at an explicit time. Keys are exchanged as DER
// SubjectPublicKeyInfo; private keys never appear here: a request is signed
// through a callback that signs digests (the machine key signer).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "platform/clock.h"

namespace platform {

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

// NTE_BAD_SIGNATURE, the code of a signature that does not verify.
inline constexpr uint32_t kNteBadSignature = 0x80090006;

// Verifies an RSA signature over an already computed digest with the key
// of a DER SubjectPublicKeyInfo. Empty on success; a signature that does not
// match fails with kNteBadSignature; an unusable key or digest is a plain
// error. The MGF1 hash of PSS is the digest's hash.
base::Error verifyRsaSignature(std::span<const uint8_t> spkiDer, HashAlgorithm alg,
                               const SignaturePadding& padding, std::span<const uint8_t> digest,
                               std::span<const uint8_t> signature);

// The DER SubjectPublicKeyInfo (rsaEncryption with NULL parameters) of a
// BCRYPT RSAPUBLICBLOB. Any key size; the blob must be exactly as long as
// its header says and carry no prime lengths.
base::Result<std::vector<uint8_t>> spkiFromRsaPublicBlob(std::span<const uint8_t> blob);

// What a DER SubjectPublicKeyInfo says about its key, enough to decide
// whether an RSA key is strong enough to be trusted.
struct PublicKeyInfo {
  // The algorithm is rsaEncryption; keys restricted to RSA-PSS and every
  // other algorithm leave it false (and the fields below empty).
  bool rsa = false;
  uint32_t modulusBits = 0;  // RSA: significant bits of the modulus
  // RSA: the public exponent, big-endian without leading zero bytes.
  std::vector<uint8_t> exponent;
};

// Parses a DER SubjectPublicKeyInfo; trailing bytes are refused. A key of
// another algorithm is no error: `rsa` is false then.
base::Result<PublicKeyInfo> publicKeyInfo(std::span<const uint8_t> spkiDer);

// Extended key usage object identifiers (dotted text).
inline constexpr std::string_view kEkuServerAuth = "1.3.6.1.5.5.7.3.1";
inline constexpr std::string_view kEkuClientAuth = "1.3.6.1.5.5.7.3.2";
inline constexpr std::string_view kEkuCodeSigning = "1.3.6.1.5.5.7.3.3";
inline constexpr std::string_view kEkuAny = "2.5.29.37.0";

// What the agent reads from an X.509 certificate.
struct Certificate {
  std::vector<uint8_t> der;       // the certificate's own DER bytes
  std::string subjectCommonName;  // the first CN of the subject; empty when none
  std::vector<uint8_t> spkiDer;   // DER SubjectPublicKeyInfo
  WallTime notBefore;
  WallTime notAfter;
  bool isCA = false;  // basic constraints present with cA set
  // Whether the extension is present, and its purposes in order.
  bool hasExtendedKeyUsage = false;
  std::vector<std::string> extendedKeyUsage;
};

// Parses one DER certificate; trailing bytes are refused.
base::Result<Certificate> parseCertificate(std::span<const uint8_t> der);

// Verifies that `leafDer` chains to `rootDer` as the only trust anchor, with
// no intermediates, every certificate valid at `at`, and, when `ekuPurpose`
// is not empty, usable for that purpose: each certificate of the chain that
// has an extended key usage extension lists the purpose or any purpose (one
// without the extension is unrestricted). Failures carry the certificate
// trust status Windows reports (kCertE* below).
base::Error verifyCertificateChain(std::span<const uint8_t> leafDer,
                                   std::span<const uint8_t> rootDer, WallTime at,
                                   std::string_view ekuPurpose);

inline constexpr uint32_t kCertEExpired = 0x800B0101;
inline constexpr uint32_t kCertERole = 0x800B0103;
inline constexpr uint32_t kCertEUntrustedRoot = 0x800B0109;
inline constexpr uint32_t kCertEChaining = 0x800B010A;
inline constexpr uint32_t kTrustEFail = 0x800B010B;
inline constexpr uint32_t kCertEWrongUsage = 0x800B0110;
inline constexpr uint32_t kTrustECertSignature = 0x80096004;

// A PKCS #10 request as the agent reads it.
struct CertificateRequest {
  std::vector<uint8_t> der;
  std::string subjectCommonName;  // the first CN of the subject; empty when none
  std::vector<uint8_t> spkiDer;
};

// Parses one DER request; trailing bytes are refused. The signature is not
// checked here.
base::Result<CertificateRequest> parseCertificateRequest(std::span<const uint8_t> der);
// Checks a request's signature with its own public key (SHA-1 and SHA-2
// signatures, PKCS #1 v1.5 and PSS). Empty when it verifies.
base::Error verifyCertificateRequest(std::span<const uint8_t> der);

// Makes a PKCS #10 request whose subject is only CN=`commonName`, for the
// key of `spkiDer`, signed through `signer` with `hash` and `padding`, and
// verifies the result with the same key before returning its DER. A signer
// failure is returned wrapped.
base::Result<std::vector<uint8_t>> createCertificateRequest(
    std::string_view commonName, std::span<const uint8_t> spkiDer, const DigestSigner& signer,
    HashAlgorithm hash = HashAlgorithm::Sha256, SignaturePadding padding = {});

// PEM block types the agent handles.
inline constexpr std::string_view kPemCertificate = "CERTIFICATE";
inline constexpr std::string_view kPemCertificateRequest = "CERTIFICATE REQUEST";

struct PemBlock {
  std::string type;            // the text between "-----BEGIN " and "-----"
  std::vector<uint8_t> bytes;  // the decoded body
  std::size_t end = 0;         // offset in the input just past the block's END line
};

// Decodes the first PEM block of `text`. Text before the block is ignored;
// what follows starts at `end`. The block must have matching BEGIN and END
// lines, no header lines, and a body of standard padded Base64 (line breaks
// and spaces between the characters are allowed).
base::Result<PemBlock> pemDecodeFirst(std::string_view text);

// Encodes `bytes` as one PEM block: BEGIN line, Base64 lines of 64
// characters, END line, each ending in "\n".
std::string pemEncode(std::string_view type, std::span<const uint8_t> bytes);

}  // namespace platform
