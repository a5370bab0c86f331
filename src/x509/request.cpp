/*
 * Reads, checks and builds PKCS #10 certificate requests. readRequest does the structural parsing
 * once, keeping the subject CN and key as fields and, beside them, the signed bytes, the algorithm
 * element and the signature bits. parseCertificateRequest returns only the fields.
 * verifyCertificateRequest passes the rest through readSignatureAlgorithm and verifySignedData.
 * createCertificateRequest encodes the request info and has the caller's signer sign its digest.
 * It recovers the PSS salt when needed, then runs the finished DER back through
 * verifyCertificateRequest before returning it.
 */
#include "x509/request.h"

#include "x509/keys.h"
#include "x509/names.h"
#include "x509/oids.h"

namespace x509 {

namespace {

// The spans point into the caller's input, so they are valid only while that buffer lives;
// `fields` holds its own copies.
struct RequestDetails {
  CertificateRequest fields;
  std::span<const uint8_t> info;  // the signed part, whole
  der::Element sigAlg;
  std::span<const uint8_t> signature;
};

// Strict shape: exactly three top-level elements, and exactly four info elements in order with
// version 0; the [0] attribute set must be present but its contents are not examined.
base::Result<RequestDetails> readRequest(std::span<const uint8_t> der) {
  if (der.empty()) return base::Error::New("invalid certificate request: empty");
  auto invalid = [] { return base::Error::New("invalid certificate request: malformed DER"); };
  der::Reader whole(der);
  auto req = whole.next();
  if (!req.ok() || req->tag != der::kSequence) return invalid();
  if (!whole.empty()) return base::Error::New("invalid certificate request: trailing data");
  der::Reader r(req->content);
  auto info = r.optional(der::kSequence);
  auto sigAlg = r.optional(der::kSequence);
  auto sig = r.optional(der::kBitString);
  // A BIT STRING's first content byte counts unused bits; only 0 is accepted, and subspan(1) later
  // skips that byte to leave the signature.
  if (!info || !sigAlg || !sig || !r.empty() || sig->content.empty() || sig->content[0] != 0) {
    return invalid();
  }
  der::Reader ir(info->content);
  auto version = ir.optional(der::kInteger);
  auto subject = ir.optional(der::kSequence);
  auto spki = ir.optional(der::kSequence);
  auto attributes = ir.optional(der::contextConstructed(0));
  if (!version || der::unsignedSmallInteger(version->content) != 0 || !subject || !spki ||
      !attributes || !ir.empty()) {
    return invalid();
  }
  RequestDetails out;
  out.fields.der.assign(der.begin(), der.end());
  auto cn = firstCommonName(*subject, "invalid certificate request");
  if (!cn.ok()) return cn.error();
  out.fields.subjectCommonName = std::move(*cn);
  // The key is parsed only to check its shape; the parsed parts are discarded and the raw SPKI
  // bytes kept.
  if (auto parts = readSubjectPublicKeyInfo(spki->whole); !parts.ok()) {
    return base::Error::New("invalid certificate request: malformed public key");
  }
  out.fields.spkiDer.assign(spki->whole.begin(), spki->whole.end());
  out.info = info->whole;
  out.sigAlg = *sigAlg;
  out.signature = sig->content.subspan(1);
  return out;
}

// Counts code points by skipping continuation bytes (10xxxxxx): "é" (C3 A9) counts as 1.
// Meaningful only on valid UTF-8, which the caller checks first.
std::size_t utf8Length(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

// Views the string's bytes without copying; the span is valid only while the string's data is.
std::span<const uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

base::Result<CertificateRequest> parseCertificateRequest(std::span<const uint8_t> der) {
  auto req = readRequest(der);
  if (!req.ok()) return req.error();
  return std::move(req->fields);
}

base::Error verifyCertificateRequest(const SystemCrypto& crypto, std::span<const uint8_t> der) {
  auto req = readRequest(der);
  if (!req.ok()) return req.error();
  auto alg = readSignatureAlgorithm(req->sigAlg);
  if (!alg) return badSignature();
  // The key must pass rsaPublicKey; its failure is reported as a key error, not as badSignature().
  auto key = rsaPublicKey(req->fields.spkiDer);
  if (!key.ok()) return base::wrap("invalid certificate request: public key", key.error());
  if (auto err = verifySignedData(crypto, req->fields.spkiDer, *alg, req->info, req->signature)) {
    return err.hasCode(kNteBadSignature) ? badSignature() : err;
  }
  return {};
}

base::Result<std::vector<uint8_t>> createCertificateRequest(
    const SystemCrypto& crypto, std::string_view commonName, std::span<const uint8_t> spkiDer,
    const DigestSigner& signer, HashAlgorithm hash, SignaturePadding padding) {
  if (commonName.empty()) return base::Error::New("certificate request: empty common name");
  if (!signer) return base::Error::New("certificate request: no signer");
  // The limit is in code points, not bytes: 64 copies of "é" (128 bytes) pass, while 65 ASCII
  // letters fail.
  if (!validUtf8(bytesOf(commonName)) || utf8Length(commonName) > 64) {
    return base::Error::New("certificate request: invalid common name");
  }
  auto key = rsaPublicKey(spkiDer);
  if (!key.ok()) return key.error();
  // Of the negative salt values, only kPssSaltEqualsHash (-1) and kPssSaltAuto (-2) are accepted;
  // -3 and below fail.
  if (padding.scheme == RsaPadding::Pss && padding.pssSaltLength < kPssSaltAuto) {
    return base::Error::New("certificate request: padding");
  }

  // CertificationRequestInfo: version 0, subject CN=<name>, the key, and an
  // empty attribute set.
  auto version = der::encodeInteger(uint64_t{0});
  // Builds Name as SEQUENCE { SET { SEQUENCE { CN OID, UTF8String } } }: one RDN holding one
  // attribute.
  auto cnOid = der::encodeOid(oid::kCommonName);
  auto cnValue = der::encodeElement(der::kUtf8String, bytesOf(commonName));
  auto atv = der::encodeSequence({cnOid, cnValue});
  auto rdn = der::encodeElement(der::kSet, atv);
  auto name = der::encodeSequence({rdn});
  auto attributes = der::encodeElement(der::contextConstructed(0), {});
  // spkiDer goes in as given, so the key field matches the caller's bytes exactly.
  auto info = der::encodeSequence({version, name, spkiDer, attributes});

  // The signer gets this digest, not the info bytes, so the hash must be the one passed to the
  // signer.
  auto d = crypto.digest(hash, info);
  if (!d.ok()) return d.error();
  auto signature = signer(hash, *d, padding);
  if (!signature.ok()) return base::wrap("sign certificate request", signature.error());

  uint32_t salt = 0;
  if (padding.scheme == RsaPadding::Pss) {
    // The salt the signer chose goes into the algorithm parameters; it is
    // read back from the signature itself.
    auto found = findPssSalt(key->bits(), hash, [&](uint32_t s) {
      SignaturePadding exact{RsaPadding::Pss, static_cast<int32_t>(s)};
      return !crypto.verifyRsa(spkiDer, hash, exact, *d, *signature);
    });
    if (!found) return base::wrap("certificate request does not verify", badSignature());
    salt = *found;
  }
  // For PKCS #1 v1.5 the salt is ignored, and it stays 0.
  auto sigAlg = signatureAlgorithmIdentifier(hash, padding.scheme, salt);
  auto sigBits = der::encodeBitString(*signature);
  auto request = der::encodeSequence({info, sigAlg, sigBits});
  // The finished DER is parsed and verified as a received request would be, so an encoding or key
  // mismatch fails here.
  if (auto err = verifyCertificateRequest(crypto, request)) {
    return base::wrap("certificate request does not verify", err);
  }
  return request;
}

}  // namespace x509
