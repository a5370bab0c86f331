// PKCS #10 certificate requests: reading, checking their signature, and
// making the agent's own (subject CN only, signed through a callback, so
// the private key never has to be here).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "x509/signature.h"

namespace x509 {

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
// signatures, PKCS #1 v1.5 and PSS). Empty when it verifies; a signature
// that does not verify, or of an algorithm not understood, is
// badSignature().
base::Error verifyCertificateRequest(const SystemCrypto& crypto, std::span<const uint8_t> der);

// Makes a PKCS #10 request whose subject is only CN=`commonName` (UTF-8,
// at most 64 characters), for the RSA key of `spkiDer`, signed through
// `signer` with `hash` and `padding`, and verifies the result with the same
// key before returning its DER. The signature algorithm is written as
// signatureAlgorithmIdentifier() writes it; for PSS the salt length is the
// one the signer used, read back from the signature. A signer failure is
// returned wrapped in "sign certificate request".
base::Result<std::vector<uint8_t>> createCertificateRequest(
    const SystemCrypto& crypto, std::string_view commonName, std::span<const uint8_t> spkiDer,
    const DigestSigner& signer, HashAlgorithm hash = HashAlgorithm::Sha256,
    SignaturePadding padding = {});

}  // namespace x509
