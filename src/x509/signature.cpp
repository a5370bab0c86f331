/*
 * Maps RSA signature algorithms between their AlgorithmIdentifier DER and SignatureAlgorithm, and
 * runs signature checks through SystemCrypto. readSignatureAlgorithm accepts PKCS #1 v1.5, whose
 * OID names the hash. It also accepts RSASSA-PSS, whose omitted parameter fields take their
 * defaults. signatureAlgorithmIdentifier writes the reverse and leaves defaults out. hashOid,
 * hashFromOid and the private rsaSignatureOid are tables over the same four hashes. findPssSalt
 * lets a caller learn a signature's salt by trying lengths through a callback.
 */
#include "x509/signature.h"

#include "x509/oids.h"

namespace x509 {

namespace {

// Turns parseWhole's failure into nullopt; used to take the element inside each explicit [n] tag
// of the PSS parameters.
std::optional<der::Element> single(der::Bytes data) {
  auto e = der::parseWhole(data);
  if (!e.ok()) return std::nullopt;
  return *e;
}

// The PKCS #1 v1.5 signature OID for each hash; the empty fallback is reached only for a value
// outside the enum.
std::string_view rsaSignatureOid(HashAlgorithm alg) {
  switch (alg) {
    case HashAlgorithm::Sha1:
      return oid::kSha1WithRsa;
    case HashAlgorithm::Sha256:
      return oid::kSha256WithRsa;
    case HashAlgorithm::Sha384:
      return oid::kSha384WithRsa;
    case HashAlgorithm::Sha512:
      return oid::kSha512WithRsa;
  }
  return "";
}

// The AlgorithmIdentifier of a hash inside PSS parameters (NULL or absent
// parameters).
std::optional<HashAlgorithm> hashAlgorithmId(der::Bytes content) {
  der::Reader r(content);
  auto id = r.optional(der::kObjectIdentifier);
  if (!id) return std::nullopt;
  // A second element must be an empty NULL and the last one; any other parameters fail.
  if (!r.empty()) {
    auto p = r.next();
    if (!p.ok() || p->tag != der::kNull || !p->content.empty() || !r.empty()) return std::nullopt;
  }
  auto text = der::oidText(id->content);
  if (!text) return std::nullopt;
  // Only the four supported hashes map; any other hash OID gives nullopt.
  return hashFromOid(*text);
}

}  // namespace

base::Error badSignature() { return base::Error::System(kNteBadSignature, "Invalid Signature."); }

std::string_view hashOid(HashAlgorithm alg) {
  switch (alg) {
    case HashAlgorithm::Sha1:
      return oid::kSha1;
    case HashAlgorithm::Sha256:
      return oid::kSha256;
    case HashAlgorithm::Sha384:
      return oid::kSha384;
    case HashAlgorithm::Sha512:
      return oid::kSha512;
  }
  return "";
}

// Searches through hashOid, so the two directions cannot disagree.
std::optional<HashAlgorithm> hashFromOid(std::string_view dotted) {
  for (auto alg :
       {HashAlgorithm::Sha1, HashAlgorithm::Sha256, HashAlgorithm::Sha384, HashAlgorithm::Sha512}) {
    if (hashOid(alg) == dotted) return alg;
  }
  return std::nullopt;
}

std::optional<SignatureAlgorithm> readSignatureAlgorithm(const der::Element& algorithmId) {
  if (algorithmId.tag != der::kSequence) return std::nullopt;
  der::Reader r(algorithmId.content);
  auto id = r.optional(der::kObjectIdentifier);
  if (!id) return std::nullopt;
  auto text = der::oidText(id->content);
  if (!text) return std::nullopt;
  std::optional<der::Element> params;
  // At most one parameters element is allowed; a third element fails.
  if (!r.empty()) {
    auto p = r.next();
    if (!p.ok() || !r.empty()) return std::nullopt;
    params = *p;
  }
  SignatureAlgorithm out;
  for (auto alg :
       {HashAlgorithm::Sha1, HashAlgorithm::Sha256, HashAlgorithm::Sha384, HashAlgorithm::Sha512}) {
    if (*text == rsaSignatureOid(alg)) {
      // PKCS #1 v1.5 allows absent or empty NULL parameters; any other parameters fail the read.
      if (params && (params->tag != der::kNull || !params->content.empty())) return std::nullopt;
      out.hash = alg;
      out.padding.scheme = RsaPadding::Pkcs1v15;
      return out;
    }
  }
  // Anything unmatched above must be PSS with a SEQUENCE of parameters; PSS with no parameters
  // fails.
  if (*text != oid::kRsaPss || !params || params->tag != der::kSequence) return std::nullopt;
  // RSASSA-PSS-params: [0] hash (SHA-1), [1] MGF1 with a hash (SHA-1),
  // [2] salt length (20), [3] trailer field (1).
  HashAlgorithm hash = HashAlgorithm::Sha1;
  HashAlgorithm mgfHash = HashAlgorithm::Sha1;
  int64_t salt = 20;
  der::Reader pr(params->content);
  // Each field is optional, but they are read in order, so a field out of place stays unread and
  // fails the pr.empty() check below.
  if (auto h = pr.optional(der::contextConstructed(0))) {
    auto inner = single(h->content);
    if (!inner || inner->tag != der::kSequence) return std::nullopt;
    auto alg = hashAlgorithmId(inner->content);
    if (!alg) return std::nullopt;
    hash = *alg;
  }
  if (auto m = pr.optional(der::contextConstructed(1))) {
    auto inner = single(m->content);
    if (!inner || inner->tag != der::kSequence) return std::nullopt;
    der::Reader mr(inner->content);
    auto mOid = mr.optional(der::kObjectIdentifier);
    // The MGF1 parameters must be present, as a hash AlgorithmIdentifier.
    auto mParams = mr.optional(der::kSequence);
    if (!mOid || !mParams || !mr.empty() || der::oidText(mOid->content) != oid::kMgf1) {
      return std::nullopt;
    }
    auto alg = hashAlgorithmId(mParams->content);
    if (!alg) return std::nullopt;
    mgfHash = *alg;
  }
  if (auto s = pr.optional(der::contextConstructed(2))) {
    auto inner = single(s->content);
    if (!inner || inner->tag != der::kInteger) return std::nullopt;
    auto v = der::unsignedSmallInteger(inner->content);
    // The cap at 0x7FFFFFFF keeps the int32_t cast below non-negative.
    if (!v || *v > 0x7FFFFFFF) return std::nullopt;
    salt = *v;
  }
  if (auto t = pr.optional(der::contextConstructed(3))) {
    auto inner = single(t->content);
    if (!inner || inner->tag != der::kInteger || der::unsignedSmallInteger(inner->content) != 1) {
      return std::nullopt;
    }
  }
  // A digest hash that differs from the MGF1 hash is refused, for example SHA-256 with MGF1-SHA-1,
  // so one hash field describes both.
  if (!pr.empty() || mgfHash != hash) return std::nullopt;
  out.hash = hash;
  out.padding.scheme = RsaPadding::Pss;
  out.padding.pssSaltLength = static_cast<int32_t>(salt);
  return out;
}

std::vector<uint8_t> signatureAlgorithmIdentifier(HashAlgorithm hash, RsaPadding scheme,
                                                  uint32_t pssSalt) {
  // Any scheme other than Pss is written as PKCS #1 v1.5 with NULL parameters, and pssSalt is
  // ignored.
  if (scheme != RsaPadding::Pss) {
    auto id = der::encodeOid(rsaSignatureOid(hash));
    auto null = der::encodeNull();
    return der::encodeSequence({id, null});
  }
  std::vector<uint8_t> params;
  // SHA-1 is the default for both [0] and [1], so with SHA-1 both fields are left out.
  if (hash != HashAlgorithm::Sha1) {
    // The hash's identifier takes NULL parameters, inside [0] and inside
    // the MGF1 identifier of [1] alike.
    auto hOid = der::encodeOid(hashOid(hash));
    auto null = der::encodeNull();
    auto hashId = der::encodeSequence({hOid, null});
    auto h = der::encodeElement(der::contextConstructed(0), hashId);
    auto mOid = der::encodeOid(oid::kMgf1);
    auto mgf = der::encodeSequence({mOid, hashId});
    auto m = der::encodeElement(der::contextConstructed(1), mgf);
    params.insert(params.end(), h.begin(), h.end());
    params.insert(params.end(), m.begin(), m.end());
  }
  // Salt 20 is the default and is left out; SHA-1 with salt 20 leaves params empty, written as an
  // empty SEQUENCE.
  if (pssSalt != 20) {
    auto s = der::encodeElement(der::contextConstructed(2), der::encodeInteger(uint64_t{pssSalt}));
    params.insert(params.end(), s.begin(), s.end());
  }
  auto id = der::encodeOid(oid::kRsaPss);
  auto p = der::encodeElement(der::kSequence, params);
  return der::encodeSequence({id, p});
}

base::Error verifySignedData(const SystemCrypto& crypto, std::span<const uint8_t> spkiDer,
                             const SignatureAlgorithm& alg, std::span<const uint8_t> signedBytes,
                             std::span<const uint8_t> signature) {
  // Hashes the signed bytes with the algorithm's hash; verifyRsa then checks the signature over
  // that digest with the algorithm's padding and salt.
  auto d = crypto.digest(alg.hash, signedBytes);
  if (!d.ok()) return d.error();
  return crypto.verifyRsa(spkiDer, alg.hash, alg.padding, *d, signature);
}

std::optional<uint32_t> findPssSalt(uint32_t modulusBits, HashAlgorithm alg,
                                    const std::function<bool(uint32_t salt)>& verifies) {
  // Example, 2048-bit key with SHA-256: emLen = (2047+7)/8 = 256, maxSalt = 256-32-2 = 222, so the
  // order tried is 32, 222, then 0 to 221 except 32.
  const uint32_t hashLen = static_cast<uint32_t>(hashSize(alg));
  if (modulusBits == 0) return std::nullopt;
  const uint32_t emLen = (modulusBits - 1 + 7) / 8;
  // The encoded message needs room for the digest plus two bytes; a smaller key cannot hold any
  // salt.
  if (emLen < hashLen + 2) return std::nullopt;
  const uint32_t maxSalt = emLen - hashLen - 2;
  // hashLen is tried first only when it fits within maxSalt.
  if (hashLen <= maxSalt && verifies(hashLen)) return hashLen;
  if (verifies(maxSalt)) return maxSalt;
  // At most maxSalt+1 calls, each a full RSA check, which is why the likely lengths come first.
  for (uint32_t s = 0; s < maxSalt; s++) {
    if (s == hashLen) continue;
    if (verifies(s)) return s;
  }
  return std::nullopt;
}

}  // namespace x509
