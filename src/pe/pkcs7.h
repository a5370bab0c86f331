// The PKCS #7 SignedData of an embedded signature (RFC 2315), walked with
// the DER reader: the strict reading that names one signer certificate, and
// the signer's fields that a signature check needs. Portable and
// bounds-checked; no cryptography happens here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "x509/der.h"

namespace pe {

namespace der = x509::der;

// Texts of the strict reading, in the order of its checks.
inline constexpr const char* kInvalidPkcs7Content = "invalid PKCS7 content";
inline constexpr const char* kTrailingPkcs7Data = "trailing PKCS7 data";
inline constexpr const char* kAmbiguousPkcs7Signer = "ambiguous PKCS7 signer";
inline constexpr const char* kInvalidSignerInfo = "invalid signer info";
inline constexpr const char* kUnsupportedSignerVersion = "unsupported signer version";
inline constexpr const char* kMissingSignerIdentity = "missing signer identity";
inline constexpr const char* kInvalidSignerCertificates = "invalid signer certificates";
inline constexpr const char* kDuplicateSignerCertificate = "duplicate signer certificate";
inline constexpr const char* kSignerCertificateAbsent = "signer certificate absent";

inline constexpr std::string_view kOidSignedData = "1.2.840.113549.1.7.2";

// A SignedData as the strict reading accepts it.
struct SignedData {
  int64_t version = 0;
  der::Element contentType;              // OBJECT IDENTIFIER of the signed content
  std::optional<der::Element> content;   // the element inside the [0] EXPLICIT
  std::vector<der::Bytes> certificates;  // each entry's whole encoding, in order
  std::vector<der::Bytes> signerInfos;   // each SignerInfo's whole encoding
};

// ContentInfo, then SignedData:
//  - a ContentInfo of type signedData with its [0] content, else
//    kInvalidPkcs7Content; bytes after it must all be zero, else
//    kTrailingPkcs7Data;
//  - a SignedData that decodes with nothing after it, version 1, a
//    certificates field and exactly one SignerInfo, else kAmbiguousPkcs7Signer.
base::Result<SignedData> readSignedData(der::Bytes pkcs7);

// The same decoding without the strict rules: any content type and
// version, any number of signers, trailing bytes ignored. What a system
// trust check that looks at the first signer accepts.
base::Result<SignedData> parseSignedData(der::Bytes pkcs7);

// Who signed: the issuer's raw Name encoding and the serial number (INTEGER
// content octets).
struct SignerIdentity {
  der::Bytes issuer;
  der::Bytes serial;
};

// The leading fields of one SignerInfo: a universal SEQUENCE
// (kInvalidSignerInfo), version 1 (kUnsupportedSignerVersion), then an
// IssuerAndSerialNumber (kMissingSignerIdentity).
base::Result<SignerIdentity> signerIdentity(der::Bytes signerInfo);

// The issuer and serial of an X.509 certificate's encoding, after checking
// its outer shape (certificate, TBS fields up to the key, signature
// algorithm, signature, nothing trailing); kInvalidSignerCertificates
// otherwise.
base::Result<SignerIdentity> certificateIdentity(der::Bytes certificate);

// The index of the one certificate whose serial (by value) and raw issuer
// bytes equal the signer's: kInvalidSignerCertificates when any certificate
// does not read, kDuplicateSignerCertificate for a second match,
// kSignerCertificateAbsent for none.
base::Result<std::size_t> selectSignerCertificate(const std::vector<der::Bytes>& certificates,
                                                  const SignerIdentity& signer);

// All of the above: the encoding of the certificate that the single signer
// of `pkcs7` designates.
base::Result<der::Bytes> signerCertificate(der::Bytes pkcs7);

// ---- What a signature check needs -----------------------------------------

struct SignerInfo {
  SignerIdentity identity;
  der::Bytes digestAlgorithm;  // OBJECT IDENTIFIER content
  // The [0] IMPLICIT authenticated attributes, when present.
  std::optional<der::Element> authenticatedAttributes;
  der::Bytes signatureAlgorithm;  // OBJECT IDENTIFIER content
  der::Bytes signature;           // the encrypted digest's octets
};

// Every field of one SignerInfo (after signerIdentity's checks).
base::Result<SignerInfo> readSignerInfo(der::Bytes signerInfo);

struct Attribute {
  der::Bytes type;                   // OBJECT IDENTIFIER content
  std::vector<der::Element> values;  // the SET's members
};

// The attributes of an authenticated-attributes element.
base::Result<std::vector<Attribute>> readAttributes(const der::Element& attributes);

}  // namespace pe
