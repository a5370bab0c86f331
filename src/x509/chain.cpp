#include "x509/chain.h"

#include <algorithm>

#include "x509/certificate.h"

namespace x509 {

namespace {

bool sameBytes(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// Whether `issuer` may have issued `cert` by name, key identifier and key
// usage (the check a chain builder makes before trying the signature).
bool likelyIssued(const CertificateDetails& cert, const CertificateDetails& issuer) {
  if (!sameBytes(cert.issuer, issuer.subject)) return false;
  if (cert.authorityKeyId && issuer.subjectKeyId && *cert.authorityKeyId != *issuer.subjectKeyId) {
    return false;
  }
  if (issuer.keyUsage && (*issuer.keyUsage & (1u << kKeyUsageKeyCertSign)) == 0) return false;
  return true;
}

bool selfIssued(const CertificateDetails& c) { return sameBytes(c.issuer, c.subject); }

// Whether a certificate may act as a certification authority: basic
// constraints say so, or (without them) a self-issued version 1 root, or
// a key usage that allows certificate signing.
bool mayActAsCA(const CertificateDetails& c) {
  if (c.hasBasicConstraints) return c.fields.isCA;
  if (c.version == 1 && selfIssued(c)) return true;
  return c.keyUsage && (*c.keyUsage & (1u << kKeyUsageKeyCertSign)) != 0;
}

bool timeValid(const CertificateDetails& c, Time at) {
  return at >= c.fields.notBefore && at <= c.fields.notAfter;
}

bool allowsPurpose(const CertificateDetails& c, std::string_view purpose) {
  if (purpose.empty() || !c.fields.hasExtendedKeyUsage) return true;
  for (const auto& id : c.fields.extendedKeyUsage) {
    if (id == purpose || id == kEkuAny) return true;
  }
  return false;
}

}  // namespace

base::Error verifyCertificateChain(const SystemCrypto& crypto, std::span<const uint8_t> leafDer,
                                   std::span<const uint8_t> rootDer, Time at,
                                   std::string_view ekuPurpose) {
  auto leaf = readCertificate(leafDer);
  if (!leaf.ok()) return leaf.error();
  auto root = readCertificate(rootDer);
  if (!root.ok()) return root.error();
  auto fail = [&](uint32_t status) { return crypto.statusError(status); };

  // The root itself presented as the leaf: a chain of one trusted element.
  const bool sameAsRoot = sameBytes(leafDer, rootDer);
  if (!sameAsRoot) {
    if (!likelyIssued(*leaf, *root)) {
      return fail(selfIssued(*leaf) ? kCertEUntrustedRoot : kCertEChaining);
    }
    if (root->unknownCriticalExtension || leaf->unknownCriticalExtension) {
      return fail(kTrustEFail);
    }
    if (!mayActAsCA(*root)) return fail(kCertERole);
    if (!timeValid(*root, at)) return fail(kCertEExpired);
    // The outer and inner signature algorithms must agree.
    if (!sameBytes(leaf->tbsSigAlg, leaf->outerSigAlg.whole)) return fail(kTrustECertSignature);
    auto alg = readSignatureAlgorithm(leaf->outerSigAlg);
    if (!alg) return fail(kTrustECertSignature);
    if (verifySignedData(crypto, root->fields.spkiDer, *alg, leaf->tbs, leaf->signature)) {
      return fail(kTrustECertSignature);
    }
  } else if (leaf->unknownCriticalExtension) {
    return fail(kTrustEFail);
  }
  if (!timeValid(*leaf, at)) return fail(kCertEExpired);

  if (!allowsPurpose(*leaf, ekuPurpose)) return fail(kCertEWrongUsage);
  if (!sameAsRoot && !allowsPurpose(*root, ekuPurpose)) return fail(kCertEWrongUsage);
  return {};
}

}  // namespace x509
