// RSA public keys in their two encodings: the DER SubjectPublicKeyInfo
// that certificates, requests and pins use, and the BCRYPT RSAPUBLICBLOB
// the key storage provider exports.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "x509/der.h"

namespace x509 {

struct RsaPublicKey {
  std::vector<uint8_t> modulus;   // big-endian, no leading zeros
  std::vector<uint8_t> exponent;  // big-endian, no leading zeros
  // Significant bits of the modulus.
  uint32_t bits() const;
};

// The DER SubjectPublicKeyInfo of an RSA key: rsaEncryption with NULL
// parameters. `modulus` and `exponent` are big-endian magnitudes; leading
// zero bytes are dropped.
std::vector<uint8_t> rsaPublicKeyInfo(std::span<const uint8_t> modulus,
                                      std::span<const uint8_t> exponent);

// The parts of a DER SubjectPublicKeyInfo; trailing bytes are refused.
struct SubjectPublicKeyInfo {
  std::string algorithm;                   // dotted object identifier
  std::optional<der::Element> parameters;  // absent when the identifier has none
  std::span<const uint8_t> key;            // the BIT STRING's bytes
};
base::Result<SubjectPublicKeyInfo> readSubjectPublicKeyInfo(std::span<const uint8_t> spkiDer);

// The RSA key of a SubjectPublicKeyInfo: rsaEncryption (NULL or no
// parameters), or a key restricted to RSA-PSS.
base::Result<RsaPublicKey> rsaPublicKey(std::span<const uint8_t> spkiDer);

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

// BCRYPT_RSAKEY_BLOB: six little-endian 32-bit words (magic, bit length,
// exponent bytes, modulus bytes, prime-1 bytes, prime-2 bytes), then the
// public exponent and the modulus as big-endian byte strings.
inline constexpr uint32_t kRsaPublicBlobMagic = 0x31415352;  // "RSA1"
inline constexpr std::size_t kRsaBlobHeaderSize = 24;

struct RsaPublicBlob {
  uint32_t bitLength = 0;         // as the header states it
  std::vector<uint8_t> exponent;  // as stored, leading zeros included
  std::vector<uint8_t> modulus;   // as stored, leading zeros included
};

// A blob that is too short for its header or not of the public magic.
extern const base::ErrorKind kNotRsaPublicBlob;

// Reads an RSAPUBLICBLOB: the public magic, no prime lengths, an exponent
// of 1 to 8 bytes and a modulus of 1 to 2048 bytes, and exactly as long as
// the header says. Zero values are the caller's to judge.
base::Result<RsaPublicBlob> readRsaPublicBlob(std::span<const uint8_t> blob);

// The DER SubjectPublicKeyInfo (rsaEncryption with NULL parameters) of an
// RSAPUBLICBLOB of any key size; a zero exponent or modulus is refused.
base::Result<std::vector<uint8_t>> spkiFromRsaPublicBlob(std::span<const uint8_t> blob);

}  // namespace x509
