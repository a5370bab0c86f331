/*
 * Decodes a PKCS #7 SignedData with the DER reader and finds the certificate of its signer.
 * readSignedData and parseSignedData both unwrap the ContentInfo and hand the inner element to
 * decodeSignedData. The strict readSignedData maps every failure to one of the header's fixed
 * texts, demands one signer and version 1, and requires any bytes after the ContentInfo to be
 * zero. signerCertificate chains readSignedData, signerIdentity and selectSignerCertificate, which
 * matches the signer's issuer and serial against those certificateIdentity reads from each
 * certificate. readSignerInfo and readAttributes expose the signer's remaining fields; nothing
 * here verifies a signature.
 */
#include "pe/pkcs7.h"

#include <algorithm>

namespace pe {

namespace {

using der::Bytes;
using der::Element;
using der::Reader;

base::Error fail(const char* text) { return base::Error::New(text); }

// Byte-wise equality; a length mismatch answers false before std::equal can read past the shorter
// range.
bool sameBytes(Bytes a, Bytes b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// The members of a constructed element, each as its whole encoding.
base::Result<std::vector<Bytes>> members(const Element& e) {
  std::vector<Bytes> out;
  Reader r(e.content);
  while (!r.empty()) {
    auto m = r.next();
    if (!m.ok()) return m.error();
    // Keeps tag, length and content of each member so certificates and signer infos can be parsed
    // whole again later; one malformed member fails the whole list.
    out.push_back(m->whole);
  }
  return out;
}

base::Result<SignedData> decodeSignedData(const Element& outer) {
  if (outer.tag != der::kSequence) return fail("signed data is not a sequence");
  Reader r(outer.content);
  SignedData sd;
  auto version = r.expect(der::kInteger);
  if (!version.ok()) return version.error();
  auto v = der::smallInteger(*version);
  if (!v.ok()) return v.error();
  sd.version = *v;
  // The digest algorithms SET must be present, but its members are never read.
  if (auto algs = r.expect(der::kSet); !algs.ok()) return algs.error();
  auto info = r.expect(der::kSequence);
  if (!info.ok()) return info.error();
  {
    Reader ir(info->content);
    auto type = ir.expect(der::kObjectIdentifier);
    if (!type.ok()) return type.error();
    sd.contentType = *type;
    // The [0] EXPLICIT content is optional; when present it must hold exactly one element, parsed
    // whole.
    if (!ir.empty()) {
      auto wrapped = ir.expect(der::contextConstructed(0));
      if (!wrapped.ok()) return wrapped.error();
      auto inner = der::parseWhole(wrapped->content);
      if (!inner.ok()) return inner.error();
      sd.content = *inner;
    }
    if (!ir.empty()) return fail("content info has extra fields");
  }
  bool hasCertificates = false;
  // Certificates are optional in the grammar, so their absence is only remembered here and refused
  // after every other field has decoded, which reports a malformed later field first.
  if (r.peekTag() == der::contextConstructed(0)) {
    auto certs = r.next();
    if (!certs.ok()) return certs.error();
    auto list = members(*certs);
    if (!list.ok()) return list.error();
    sd.certificates = std::move(*list);
    hasCertificates = true;
  }
  // CRLs are read only to step past them and are then dropped.
  if (r.peekTag() == der::contextConstructed(1)) {
    if (auto crls = r.next(); !crls.ok()) return crls.error();
  }
  auto signers = r.expect(der::kSet);
  if (!signers.ok()) return signers.error();
  auto list = members(*signers);
  if (!list.ok()) return list.error();
  sd.signerInfos = std::move(*list);
  // Fields after the signer infos are refused rather than ignored.
  if (!r.empty()) return fail("signed data has extra fields");
  if (!hasCertificates) return fail("no certificates field");
  return sd;
}

// An IssuerAndSerialNumber: the issuer Name (kept raw) and a serial.
base::Result<SignerIdentity> issuerAndSerial(const Element& e) {
  // The issuer is kept as its whole encoding so it compares byte for byte with a certificate's
  // issuer; an empty serial content is refused.
  if (e.tag != der::kSequence) return fail("not a sequence");
  Reader r(e.content);
  auto issuer = r.expect(der::kSequence);
  if (!issuer.ok()) return issuer.error();
  auto serial = r.expect(der::kInteger);
  if (!serial.ok()) return serial.error();
  if (serial->content.empty() || !r.empty()) return fail("bad issuer and serial");
  return SignerIdentity{issuer->whole, serial->content};
}

}  // namespace

base::Result<SignedData> readSignedData(Bytes pkcs7) {
  Reader top(pkcs7);
  auto ci = top.expect(der::kSequence);
  // Every failure of the outer ContentInfo, including a wrong content type or a field after [0],
  // collapses into kInvalidPkcs7Content.
  if (!ci.ok()) return fail(kInvalidPkcs7Content);
  Reader r(ci->content);
  auto type = r.expect(der::kObjectIdentifier);
  if (!type.ok() || !der::oidEquals(type->content, kOidSignedData))
    return fail(kInvalidPkcs7Content);
  auto content = r.expect(der::contextConstructed(0));
  if (!content.ok() || !r.empty()) return fail(kInvalidPkcs7Content);
  // Bytes after the ContentInfo are tolerated only when every one is zero; a single nonzero byte
  // gives kTrailingPkcs7Data.
  Bytes trailing = top.rest();
  if (std::any_of(trailing.begin(), trailing.end(), [](uint8_t b) { return b != 0; }))
    return fail(kTrailingPkcs7Data);

  // From here every failure, whether malformed SignedData, a signer count other than one or a
  // version other than 1, reports kAmbiguousPkcs7Signer.
  auto inner = der::parseWhole(content->content);
  if (!inner.ok()) return fail(kAmbiguousPkcs7Signer);
  auto sd = decodeSignedData(*inner);
  if (!sd.ok() || sd->signerInfos.size() != 1 || sd->version != 1)
    return fail(kAmbiguousPkcs7Signer);
  return sd;
}

base::Result<SignedData> parseSignedData(Bytes pkcs7) {
  // Unlike readSignedData, the content type is not compared, fields after [0] and bytes after the
  // ContentInfo are not looked at, and errors pass through with the reader's own texts.
  auto ci = Reader(pkcs7).expect(der::kSequence);
  if (!ci.ok()) return ci.error();
  Reader r(ci->content);
  auto type = r.expect(der::kObjectIdentifier);
  if (!type.ok()) return type.error();
  auto content = r.expect(der::contextConstructed(0));
  if (!content.ok()) return content.error();
  auto inner = der::parseWhole(content->content);
  if (!inner.ok()) return inner.error();
  return decodeSignedData(*inner);
}

base::Result<SignerIdentity> signerIdentity(Bytes signerInfo) {
  auto si = der::parseWhole(signerInfo);
  if (!si.ok() || si->tag != der::kSequence) return fail(kInvalidSignerInfo);
  Reader r(si->content);
  // next rather than expect: the tag is left for smallInteger to judge, and any failure of the
  // version reads as kUnsupportedSignerVersion.
  auto version = r.next();
  if (!version.ok()) return fail(kUnsupportedSignerVersion);
  auto v = der::smallInteger(*version);
  if (!v.ok() || *v != 1) return fail(kUnsupportedSignerVersion);
  auto ias = r.next();
  if (!ias.ok()) return fail(kMissingSignerIdentity);
  // Fields after the identity are not read here; readSignerInfo checks them.
  auto id = issuerAndSerial(*ias);
  if (!id.ok()) return fail(kMissingSignerIdentity);
  return id;
}

base::Result<SignerIdentity> certificateIdentity(Bytes certificate) {
  auto cert = der::parseWhole(certificate);
  if (!cert.ok() || cert->tag != der::kSequence) return fail(kInvalidSignerCertificates);
  Reader outer(cert->content);
  // Any of the three parts failing to read, or a fourth element after them, gives
  // kInvalidSignerCertificates.
  auto tbs = outer.expect(der::kSequence);
  auto sigAlg = outer.expect(der::kSequence);
  auto sig = outer.expect(der::kBitString);
  if (!tbs.ok() || !sigAlg.ok() || !sig.ok() || !outer.empty())
    return fail(kInvalidSignerCertificates);
  Reader r(tbs->content);
  // The [0] version is optional in a certificate; when present it is skipped without being
  // checked.
  if (r.peekTag() == der::contextConstructed(0)) {
    if (!r.next().ok()) return fail(kInvalidSignerCertificates);
  }
  auto serial = r.expect(der::kInteger);
  if (!serial.ok() || serial->content.empty()) return fail(kInvalidSignerCertificates);
  auto algorithm = r.expect(der::kSequence);
  auto issuer = r.expect(der::kSequence);
  auto validity = r.expect(der::kSequence);
  auto subject = r.expect(der::kSequence);
  auto key = r.expect(der::kSequence);
  if (!algorithm.ok() || !issuer.ok() || !validity.ok() || !subject.ok() || !key.ok())
    return fail(kInvalidSignerCertificates);
  // Whatever follows the key must still parse as elements, though none is kept.
  while (!r.empty()) {  // unique identifiers and extensions
    if (!r.next().ok()) return fail(kInvalidSignerCertificates);
  }
  return SignerIdentity{issuer->whole, serial->content};
}

base::Result<std::size_t> selectSignerCertificate(const std::vector<Bytes>& certificates,
                                                  const SignerIdentity& signer) {
  std::vector<SignerIdentity> ids;
  // Every certificate must read, even those after a match, so one malformed entry fails the whole
  // selection with its own error.
  for (Bytes c : certificates) {
    auto id = certificateIdentity(c);
    if (!id.ok()) return id.error();
    ids.push_back(*id);
  }
  // Serials are compared after der::integerMagnitude on both sides, issuers as raw bytes.
  Bytes wantSerial = der::integerMagnitude(signer.serial);
  std::optional<std::size_t> found;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (!sameBytes(der::integerMagnitude(ids[i].serial), wantSerial) ||
        !sameBytes(ids[i].issuer, signer.issuer))
      continue;
    // A second match fails rather than picking the first, so the signer must designate exactly one
    // certificate.
    if (found) return fail(kDuplicateSignerCertificate);
    found = i;
  }
  if (!found) return fail(kSignerCertificateAbsent);
  return *found;
}

base::Result<Bytes> signerCertificate(Bytes pkcs7) {
  auto sd = readSignedData(pkcs7);
  if (!sd.ok()) return sd.error();
  // front() has an element because readSignedData accepts exactly one SignerInfo.
  auto id = signerIdentity(sd->signerInfos.front());
  if (!id.ok()) return id.error();
  auto index = selectSignerCertificate(sd->certificates, *id);
  if (!index.ok()) return index.error();
  return sd->certificates[*index];
}

base::Result<SignerInfo> readSignerInfo(Bytes signerInfo) {
  auto id = signerIdentity(signerInfo);
  if (!id.ok()) return id.error();
  // Parsed again because signerIdentity returns only the identity; the two next calls below skip
  // what it already checked.
  auto si = der::parseWhole(signerInfo);
  if (!si.ok()) return si.error();
  Reader r(si->content);
  // Version and identity: signerIdentity read and checked both above.
  (void)r.next();
  (void)r.next();
  SignerInfo out;
  out.identity = *id;
  auto digestAlg = r.expect(der::kSequence);
  if (!digestAlg.ok()) return digestAlg.error();
  // Only the algorithm OID is kept; any parameters after it are not read.
  auto digestOid = Reader(digestAlg->content).expect(der::kObjectIdentifier);
  if (!digestOid.ok()) return digestOid.error();
  out.digestAlgorithm = digestOid->content;
  // Authenticated attributes are kept as the whole [0] element; readAttributes reads its members.
  if (r.peekTag() == der::contextConstructed(0)) {
    auto attrs = r.next();
    if (!attrs.ok()) return attrs.error();
    out.authenticatedAttributes = *attrs;
  }
  auto sigAlg = r.expect(der::kSequence);
  if (!sigAlg.ok()) return sigAlg.error();
  auto sigOid = Reader(sigAlg->content).expect(der::kObjectIdentifier);
  if (!sigOid.ok()) return sigOid.error();
  out.signatureAlgorithm = sigOid->content;
  auto sig = r.expect(der::kOctetString);
  if (!sig.ok()) return sig.error();
  out.signature = sig->content;
  // Unauthenticated attributes are stepped over and dropped.
  if (r.peekTag() == der::contextConstructed(1)) {
    if (auto unauth = r.next(); !unauth.ok()) return unauth.error();
  }
  if (!r.empty()) return fail("signer info has extra fields");
  return out;
}

base::Result<std::vector<Attribute>> readAttributes(const Element& attributes) {
  std::vector<Attribute> out;
  // Each member must be a SEQUENCE of an OID and a SET and nothing more; an empty SET gives an
  // attribute with no values, and empty input gives an empty list.
  Reader r(attributes.content);
  while (!r.empty()) {
    auto attr = r.expect(der::kSequence);
    if (!attr.ok()) return attr.error();
    Reader ar(attr->content);
    auto type = ar.expect(der::kObjectIdentifier);
    if (!type.ok()) return type.error();
    auto values = ar.expect(der::kSet);
    if (!values.ok()) return values.error();
    if (!ar.empty()) return fail("attribute has extra fields");
    Attribute a;
    a.type = type->content;
    Reader vr(values->content);
    while (!vr.empty()) {
      auto v = vr.next();
      if (!v.ok()) return v.error();
      a.values.push_back(*v);
    }
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace pe
