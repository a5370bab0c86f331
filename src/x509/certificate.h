// X.509 certificates as the agent reads them: strict DER, the fields the
// agent uses (Certificate), and the further details the chain policy
// judges (CertificateDetails).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "x509/der.h"
#include "x509/times.h"

namespace x509 {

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
  Time notBefore;
  Time notAfter;
  bool isCA = false;  // basic constraints present with cA set
  // Whether the extension is present, and its purposes in order.
  bool hasExtendedKeyUsage = false;
  std::vector<std::string> extendedKeyUsage;
};

// Key usage bit numbers as the extension numbers them.
inline constexpr uint32_t kKeyUsageKeyCertSign = 5;

// A certificate with what a chain check needs besides its fields. The
// spans point into the DER bytes the certificate was read from.
struct CertificateDetails {
  Certificate fields;
  std::span<const uint8_t> tbs;        // the signed part, whole
  std::span<const uint8_t> tbsSigAlg;  // the signature algorithm inside it, whole
  der::Element outerSigAlg;            // the one next to the signature
  std::span<const uint8_t> signature;  // the BIT STRING's bytes
  std::span<const uint8_t> issuer;     // raw Name encodings
  std::span<const uint8_t> subject;
  int version = 1;
  bool hasBasicConstraints = false;
  std::optional<uint32_t> keyUsage;  // bit n of the extension as 1 << n
  std::optional<std::vector<uint8_t>> authorityKeyId;
  std::optional<std::vector<uint8_t>> subjectKeyId;
  bool unknownCriticalExtension = false;
};

// Reads one DER certificate; trailing bytes are refused. The details'
// spans point into `der`.
base::Result<CertificateDetails> readCertificate(std::span<const uint8_t> der);

// Parses one DER certificate; trailing bytes are refused.
base::Result<Certificate> parseCertificate(std::span<const uint8_t> der);

}  // namespace x509
