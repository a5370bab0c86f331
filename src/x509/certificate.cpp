/*
 * Parses X.509 certificates as strict DER. readCertificate walks the outer sequence (to-be-signed
 * part, algorithm, signature), then the to-be-signed fields in their fixed order: version, serial,
 * algorithm, issuer, validity, subject, key, the optional unique IDs and extensions. Each part
 * must be well formed and nothing may be left over. readExtensions fills the extension-derived
 * details and refuses duplicates, while an unknown critical extension only sets a flag for the
 * chain policy. The span fields of CertificateDetails point into the caller's buffer, which must
 * outlive them; parseCertificate returns only the owned Certificate.
 */
#include "x509/certificate.h"

#include "x509/keys.h"
#include "x509/names.h"
#include "x509/oids.h"

namespace x509 {

namespace {

// Extensions a verifier is expected to understand; any other one marked
// critical makes a certificate unusable.
constexpr std::string_view kKnownExtensions[] = {
    oid::kSubjectKeyId,          oid::kKeyUsage,
    oid::kSubjectAltName,        oid::kIssuerAltName,
    oid::kBasicConstraints,      oid::kNameConstraints,
    oid::kCrlDistributionPoints, oid::kCertificatePolicies,
    oid::kPolicyMappings,        oid::kAuthorityKeyId,
    oid::kPolicyConstraints,     oid::kExtKeyUsage,
    oid::kInhibitAnyPolicy,      oid::kAuthorityInfoAccess};

// Returns the reader's next element, or nullopt on any read error; the error detail is dropped.
std::optional<der::Element> next(der::Reader& r) {
  auto e = r.next();
  if (!e.ok()) return std::nullopt;
  return *e;
}

// Returns the element der::parseWhole reads from `data`, or nullopt when that fails.
std::optional<der::Element> single(der::Bytes data) {
  auto e = der::parseWhole(data);
  if (!e.ok()) return std::nullopt;
  return *e;
}

// Reads the extensions (the content of [3]) into `out`.
base::Error readExtensions(der::Bytes content, CertificateDetails& out) {
  auto malformed = [] { return base::Error::New("invalid certificate: malformed extensions"); };
  auto list = single(content);
  // An extensions field holding an empty sequence is also malformed.
  if (!list || list->tag != der::kSequence || list->content.empty()) return malformed();
  std::vector<std::string> seen;
  der::Reader er(list->content);
  while (!er.empty()) {
    auto ext = er.optional(der::kSequence);
    if (!ext) return malformed();
    der::Reader x(ext->content);
    auto idE = x.optional(der::kObjectIdentifier);
    bool critical = false;
    // critical is optional; when present it must be a single byte, 0x00 or 0xFF.
    if (auto c = x.optional(der::kBoolean)) {
      if (c->content.size() != 1 || (c->content[0] != 0 && c->content[0] != 0xFF)) {
        return malformed();
      }
      critical = c->content[0] == 0xFF;
    }
    auto value = x.optional(der::kOctetString);
    // Each extension needs its OID and OCTET STRING value, with nothing after them.
    if (!idE || !value || !x.empty()) return malformed();
    auto id = der::oidText(idE->content);
    if (!id) return malformed();
    // Duplicates are found by comparing dotted OID text with every earlier extension.
    for (const auto& s : seen)
      if (s == *id) return malformed();  // an extension may appear once
    seen.push_back(*id);
    bool known = false;
    for (auto k : kKnownExtensions) known = known || k == *id;
    // An unknown critical extension is not an error here; the flag leaves the decision to the
    // chain check.
    if (critical && !known) out.unknownCriticalExtension = true;

    if (*id == oid::kBasicConstraints) {
      auto bad = [] {
        return base::Error::New("invalid certificate: malformed basic constraints");
      };
      auto bc = single(value->content);
      if (!bc || bc->tag != der::kSequence) return bad();
      der::Reader br(bc->content);
      bool ca = false;
      if (auto b = br.optional(der::kBoolean)) {
        // cA, when encoded, must be TRUE (0xFF); an encoded FALSE is refused.
        if (b->content.size() != 1 || b->content[0] != 0xFF) return bad();
        ca = true;
      }
      // pathLenConstraint must be an unsigned integer, but its value is not kept.
      if (auto pl = br.optional(der::kInteger); pl && !der::unsignedInteger(pl->content)) {
        return bad();
      }
      if (!br.empty()) return bad();
      out.hasBasicConstraints = true;
      out.fields.isCA = ca;
    } else if (*id == oid::kExtKeyUsage) {
      auto bad = [] {
        return base::Error::New("invalid certificate: malformed extended key usage");
      };
      auto eku = single(value->content);
      if (!eku || eku->tag != der::kSequence) return bad();
      der::Reader kr(eku->content);
      while (!kr.empty()) {
        auto purpose = kr.optional(der::kObjectIdentifier);
        if (!purpose) return bad();
        auto text = der::oidText(purpose->content);
        if (!text) return bad();
        out.fields.extendedKeyUsage.push_back(*text);
      }
      // An empty purpose sequence still sets hasExtendedKeyUsage, with no purposes listed.
      out.fields.hasExtendedKeyUsage = true;
    } else if (*id == oid::kKeyUsage) {
      auto ku = single(value->content);
      // The BIT STRING's first byte is its unused-bit count, which must be 0 to 7.
      if (!ku || ku->tag != der::kBitString || ku->content.empty() || ku->content[0] > 7) {
        return malformed();
      }
      uint32_t bits = 0;
      // Bit n counts from the most significant bit of the first data byte, and at most four data
      // bytes are read. E.g. content {0x00, 0x04}: i = 1, b = 5 gives 1 << 5, which is
      // kKeyUsageKeyCertSign.
      for (std::size_t i = 1; i < ku->content.size() && i <= 4; i++) {
        for (int b = 0; b < 8; b++) {
          if ((ku->content[i] & (0x80 >> b)) != 0) bits |= 1u << ((i - 1) * 8 + b);
        }
      }
      out.keyUsage = bits;
    } else if (*id == oid::kSubjectKeyId) {
      auto keyId = single(value->content);
      if (!keyId || keyId->tag != der::kOctetString) return malformed();
      out.subjectKeyId.emplace(keyId->content.begin(), keyId->content.end());
    } else if (*id == oid::kAuthorityKeyId) {
      // Only the [0] keyIdentifier is taken, and only when it comes first; otherwise
      // authorityKeyId stays empty.
      auto akid = single(value->content);
      if (!akid || akid->tag != der::kSequence) return malformed();
      der::Reader ar(akid->content);
      if (auto keyId = ar.optional(der::contextPrimitive(0))) {
        out.authorityKeyId.emplace(keyId->content.begin(), keyId->content.end());
      }
    }
  }
  return {};
}

}  // namespace

base::Result<CertificateDetails> readCertificate(std::span<const uint8_t> der) {
  if (der.empty()) return base::Error::New("invalid certificate: empty");
  auto invalid = [] { return base::Error::New("invalid certificate: malformed DER"); };
  der::Reader whole(der);
  auto cert = next(whole);
  if (!cert || cert->tag != der::kSequence) return invalid();
  // Bytes after the outer sequence are refused with their own message.
  if (!whole.empty()) return base::Error::New("invalid certificate: trailing data");

  CertificateDetails out;
  out.fields.der.assign(der.begin(), der.end());
  der::Reader cr(cert->content);
  auto tbs = cr.optional(der::kSequence);
  auto sigAlg = cr.optional(der::kSequence);
  auto sig = cr.optional(der::kBitString);
  if (!tbs || !sigAlg || !sig || !cr.empty()) return invalid();
  // The signature must have no unused bits; subspan(1) drops the count byte.
  if (sig->content.empty() || sig->content[0] != 0) return invalid();
  out.tbs = tbs->whole;
  out.outerSigAlg = *sigAlg;
  out.signature = sig->content.subspan(1);

  der::Reader t(tbs->content);
  // The explicit [0] version holds 0 to 2, stored as 1 to 3; when absent, the version stays 1.
  if (auto v = t.optional(der::contextConstructed(0))) {
    auto inner = single(v->content);
    if (!inner || inner->tag != der::kInteger) return invalid();
    auto n = der::unsignedSmallInteger(inner->content);
    if (!n || *n > 2) return invalid();
    out.version = static_cast<int>(*n) + 1;
  }
  auto serial = t.optional(der::kInteger);
  auto tbsSig = t.optional(der::kSequence);
  auto issuer = t.optional(der::kSequence);
  auto validity = t.optional(der::kSequence);
  auto subject = t.optional(der::kSequence);
  auto spki = t.optional(der::kSequence);
  if (!serial || serial->content.empty() || !tbsSig || !issuer || !validity || !subject || !spki) {
    return invalid();
  }
  out.tbsSigAlg = tbsSig->whole;
  out.issuer = issuer->whole;
  out.subject = subject->whole;
  // The issuer's common name is only checked, not kept; the subject's first common name is kept.
  if (auto err = firstCommonName(*issuer, "invalid certificate"); !err.ok()) return err.error();
  auto cn = firstCommonName(*subject, "invalid certificate");
  if (!cn.ok()) return cn.error();
  out.fields.subjectCommonName = std::move(*cn);
  // The public key must parse, but only its whole DER is stored.
  if (auto parts = readSubjectPublicKeyInfo(spki->whole); !parts.ok()) {
    return base::Error::New("invalid certificate: malformed public key");
  }
  out.fields.spkiDer.assign(spki->whole.begin(), spki->whole.end());

  // Validity must be exactly two times, notBefore then notAfter.
  der::Reader vr(validity->content);
  auto nb = next(vr);
  auto na = next(vr);
  if (!nb || !na || !vr.empty()) return invalid();
  auto notBefore = readTime(*nb);
  if (!notBefore.ok()) return notBefore.error();
  auto notAfter = readTime(*na);
  if (!notAfter.ok()) return notAfter.error();
  out.fields.notBefore = *notBefore;
  out.fields.notAfter = *notAfter;

  // Unique IDs are skipped if present; they are only recognised in this order, before the
  // extensions.
  t.optional(der::contextPrimitive(1));  // issuerUniqueID
  t.optional(der::contextPrimitive(2));  // subjectUniqueID
  auto exts = t.optional(der::contextConstructed(3));
  if (!t.empty()) return invalid();
  if (!exts) return out;
  if (auto err = readExtensions(exts->content, out)) return err;
  return out;
}

// Returns only the owned fields, so no span into `der` leaves this call.
base::Result<Certificate> parseCertificate(std::span<const uint8_t> der) {
  auto cert = readCertificate(der);
  if (!cert.ok()) return cert.error();
  return std::move(cert->fields);
}

}  // namespace x509
