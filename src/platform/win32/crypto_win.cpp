// Cryptographic primitives on Windows. Digests and RSA signature checks run
// in CNG (BCrypt). Certificates, requests and keys are read with our own
// strict DER reader (der.h) instead of crypt32's decoders: the fields come
// back byte-exact (the SubjectPublicKeyInfo as it was signed, trailing bytes
// detectable), and a request can be encoded at all (the request encoder is
// not available everywhere). The chain check is done here too, with BCrypt
// verifying the signature, rather than by CertGetCertificateChain: the
// agent's chains are exactly one leaf under one pinned root at a given time,
// and our own check behaves the same on every Windows build, in the test
// prefix and on the simulated host, with the same statuses
// (CERT_E_EXPIRED, CERT_E_CHAINING, ...).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>

#include "base/encoding.h"
#include "platform/crypto.h"
#include "platform/system_error.h"
#include "platform/win32/cng_util.h"
#include "platform/win32/der.h"

namespace platform {

namespace {

// ---------------------------------------------------------------------------
// Texts and errors.

// The chain check's failures carry Windows' text for each trust status.
base::Error trustError(uint32_t status) { return systemError(status); }

base::Error badSignature() { return base::Error::System(kNteBadSignature, "Invalid Signature."); }

base::Error cngError(std::string_view what, NTSTATUS status) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08lx", static_cast<unsigned long>(status));
  return base::Error::System(static_cast<uint32_t>(status),
                             std::string(what) + ": CNG status " + buf);
}

// ---------------------------------------------------------------------------
// Object identifiers.

constexpr std::string_view kOidRsaEncryption = "1.2.840.113549.1.1.1";
constexpr std::string_view kOidRsaPss = "1.2.840.113549.1.1.10";
constexpr std::string_view kOidMgf1 = "1.2.840.113549.1.1.8";
constexpr std::string_view kOidSha1WithRsa = "1.2.840.113549.1.1.5";
constexpr std::string_view kOidSha256WithRsa = "1.2.840.113549.1.1.11";
constexpr std::string_view kOidSha384WithRsa = "1.2.840.113549.1.1.12";
constexpr std::string_view kOidSha512WithRsa = "1.2.840.113549.1.1.13";
constexpr std::string_view kOidSha1 = "1.3.14.3.2.26";
constexpr std::string_view kOidSha256 = "2.16.840.1.101.3.4.2.1";
constexpr std::string_view kOidSha384 = "2.16.840.1.101.3.4.2.2";
constexpr std::string_view kOidSha512 = "2.16.840.1.101.3.4.2.3";
constexpr std::string_view kOidCommonName = "2.5.4.3";
constexpr std::string_view kOidSubjectKeyId = "2.5.29.14";
constexpr std::string_view kOidKeyUsage = "2.5.29.15";
constexpr std::string_view kOidBasicConstraints = "2.5.29.19";
constexpr std::string_view kOidAuthorityKeyId = "2.5.29.35";
constexpr std::string_view kOidExtKeyUsage = "2.5.29.37";

// Extensions a verifier is expected to understand; any other one marked
// critical makes a certificate unusable.
constexpr std::string_view kKnownExtensions[] = {
    kOidSubjectKeyId, kOidKeyUsage,    "2.5.29.17", "2.5.29.18",        kOidBasicConstraints,
    "2.5.29.30",      "2.5.29.31",     "2.5.29.32", "2.5.29.33",        kOidAuthorityKeyId,
    "2.5.29.36",      kOidExtKeyUsage, "2.5.29.54", "1.3.6.1.5.5.7.1.1"};

std::string_view hashOid(HashAlgorithm alg) {
  switch (alg) {
    case HashAlgorithm::Sha1:
      return kOidSha1;
    case HashAlgorithm::Sha256:
      return kOidSha256;
    case HashAlgorithm::Sha384:
      return kOidSha384;
    case HashAlgorithm::Sha512:
      return kOidSha512;
  }
  return "";
}

std::optional<HashAlgorithm> hashFromOid(std::string_view oid) {
  for (auto alg :
       {HashAlgorithm::Sha1, HashAlgorithm::Sha256, HashAlgorithm::Sha384, HashAlgorithm::Sha512}) {
    if (hashOid(alg) == oid) return alg;
  }
  return std::nullopt;
}

std::string_view rsaSignatureOid(HashAlgorithm alg) {
  switch (alg) {
    case HashAlgorithm::Sha1:
      return kOidSha1WithRsa;
    case HashAlgorithm::Sha256:
      return kOidSha256WithRsa;
    case HashAlgorithm::Sha384:
      return kOidSha384WithRsa;
    case HashAlgorithm::Sha512:
      return kOidSha512WithRsa;
  }
  return "";
}

const wchar_t* cngHashName(HashAlgorithm alg) {
  switch (alg) {
    case HashAlgorithm::Sha1:
      return BCRYPT_SHA1_ALGORITHM;
    case HashAlgorithm::Sha256:
      return BCRYPT_SHA256_ALGORITHM;
    case HashAlgorithm::Sha384:
      return BCRYPT_SHA384_ALGORITHM;
    case HashAlgorithm::Sha512:
      return BCRYPT_SHA512_ALGORITHM;
  }
  return L"";
}

// ---------------------------------------------------------------------------
// CNG algorithm providers, opened once per process.

struct Providers {
  BCRYPT_ALG_HANDLE hash[4] = {};
  BCRYPT_ALG_HANDLE rsa = nullptr;
  NTSTATUS failure = 0;
};

const Providers& providers() {
  static Providers p;
  static std::once_flag once;
  std::call_once(once, [] {
    for (int i = 0; i < 4 && p.failure == 0; i++) {
      p.failure = BCryptOpenAlgorithmProvider(
          &p.hash[i], cngHashName(static_cast<HashAlgorithm>(i)), nullptr, 0);
    }
    if (p.failure == 0)
      p.failure = BCryptOpenAlgorithmProvider(&p.rsa, BCRYPT_RSA_ALGORITHM, nullptr, 0);
  });
  return p;
}

struct HashHandle {
  BCRYPT_HASH_HANDLE h = nullptr;
  HashHandle() = default;
  HashHandle(const HashHandle&) = delete;
  HashHandle& operator=(const HashHandle&) = delete;
  ~HashHandle() {
    if (h != nullptr) BCryptDestroyHash(h);
  }
};

struct KeyHandleCng {
  BCRYPT_KEY_HANDLE h = nullptr;
  KeyHandleCng() = default;
  KeyHandleCng(const KeyHandleCng&) = delete;
  KeyHandleCng& operator=(const KeyHandleCng&) = delete;
  ~KeyHandleCng() {
    if (h != nullptr) BCryptDestroyKey(h);
  }
};

base::Error hashUpdate(BCRYPT_HASH_HANDLE h, std::span<const uint8_t> data) {
  constexpr std::size_t kChunk = 1u << 30;
  while (!data.empty()) {
    std::size_t n = std::min(data.size(), kChunk);
    NTSTATUS st = BCryptHashData(h, const_cast<PUCHAR>(data.data()), static_cast<ULONG>(n), 0);
    if (st != 0) return cngError("digest", st);
    data = data.subspan(n);
  }
  return {};
}

// ---------------------------------------------------------------------------
// RSA keys.

struct RsaPublicKey {
  std::vector<uint8_t> modulus;   // big-endian, no leading zeros
  std::vector<uint8_t> exponent;  // big-endian, no leading zeros
  uint32_t bits() const {
    if (modulus.empty()) return 0;
    uint32_t top = 0;
    for (uint8_t b = modulus[0]; b != 0; b >>= 1) top++;
    return static_cast<uint32_t>(modulus.size() - 1) * 8 + top;
  }
};

struct SpkiParts {
  std::string algorithm;
  std::optional<der::Element> parameters;
  std::span<const uint8_t> key;  // the BIT STRING's bytes
};

base::Result<SpkiParts> parseSpki(std::span<const uint8_t> spki) {
  auto invalid = [] { return base::Error::New("invalid public key: malformed DER"); };
  auto top = der::single(spki);
  if (!top || top->tag != der::kSequence) return invalid();
  der::Reader r(top->content);
  auto alg = der::nextIf(r, der::kSequence);
  auto bits = der::nextIf(r, der::kBitString);
  if (!alg || !bits || !r.empty()) return invalid();
  der::Reader ar(alg->content);
  auto oid = der::nextIf(ar, der::kOid);
  if (!oid) return invalid();
  SpkiParts out;
  auto text = der::oidText(oid->content);
  if (!text) return invalid();
  out.algorithm = *text;
  if (!ar.empty()) {
    out.parameters = der::next(ar);
    if (!out.parameters || !ar.empty()) return invalid();
  }
  if (bits->content.empty() || bits->content[0] != 0) return invalid();
  out.key = bits->content.subspan(1);
  return out;
}

base::Result<RsaPublicKey> parseRsaKeyBits(std::span<const uint8_t> key) {
  auto invalid = [] { return base::Error::New("invalid public key: malformed RSA key"); };
  auto seq = der::single(key);
  if (!seq || seq->tag != der::kSequence) return invalid();
  der::Reader r(seq->content);
  auto n = der::nextIf(r, der::kInteger);
  auto e = der::nextIf(r, der::kInteger);
  if (!n || !e || !r.empty()) return invalid();
  auto nv = der::unsignedInteger(n->content);
  auto ev = der::unsignedInteger(e->content);
  if (!nv || !ev || nv->empty() || ev->empty()) return invalid();
  return RsaPublicKey{std::move(*nv), std::move(*ev)};
}

// The RSA key of an SPKI: rsaEncryption (NULL or no parameters), or a key
// restricted to RSA-PSS.
base::Result<RsaPublicKey> rsaKeyFromSpki(std::span<const uint8_t> spki) {
  auto parts = parseSpki(spki);
  if (!parts.ok()) return parts.error();
  if (parts->algorithm == kOidRsaEncryption) {
    if (parts->parameters &&
        (parts->parameters->tag != der::kNull || !parts->parameters->content.empty())) {
      return base::Error::New("invalid public key: malformed RSA parameters");
    }
  } else if (parts->algorithm != kOidRsaPss) {
    return base::Error::New("verify signature: not an RSA key");
  }
  return parseRsaKeyBits(parts->key);
}

base::Error importRsa(const RsaPublicKey& key, KeyHandleCng& out) {
  const Providers& p = providers();
  if (p.failure != 0) return cngError("RSA", p.failure);
  std::vector<uint8_t> blob(sizeof(BCRYPT_RSAKEY_BLOB) + key.exponent.size() + key.modulus.size());
  BCRYPT_RSAKEY_BLOB header{};
  header.Magic = BCRYPT_RSAPUBLIC_MAGIC;
  header.BitLength = key.bits();
  header.cbPublicExp = static_cast<ULONG>(key.exponent.size());
  header.cbModulus = static_cast<ULONG>(key.modulus.size());
  std::memcpy(blob.data(), &header, sizeof header);
  std::memcpy(blob.data() + sizeof header, key.exponent.data(), key.exponent.size());
  std::memcpy(blob.data() + sizeof header + key.exponent.size(), key.modulus.data(),
              key.modulus.size());
  NTSTATUS st = BCryptImportKeyPair(p.rsa, nullptr, BCRYPT_RSAPUBLIC_BLOB, &out.h, blob.data(),
                                    static_cast<ULONG>(blob.size()), 0);
  if (st != 0) return cngError("import RSA public key", st);
  return {};
}

bool verifyWith(const KeyHandleCng& key, HashAlgorithm alg, bool pss, uint32_t salt,
                std::span<const uint8_t> digest, std::span<const uint8_t> signature) {
  BCRYPT_PKCS1_PADDING_INFO pkcs1{cngHashName(alg)};
  BCRYPT_PSS_PADDING_INFO pssInfo{cngHashName(alg), salt};
  NTSTATUS st = BCryptVerifySignature(
      key.h, pss ? static_cast<void*>(&pssInfo) : static_cast<void*>(&pkcs1),
      const_cast<PUCHAR>(digest.data()), static_cast<ULONG>(digest.size()),
      const_cast<PUCHAR>(signature.data()), static_cast<ULONG>(signature.size()),
      pss ? BCRYPT_PAD_PSS : BCRYPT_PAD_PKCS1);
  return st == 0;
}

// The salt length a PSS signature was made with, found by verifying it:
// the usual choices first (the digest's length, then the largest the key
// allows), then every other length. nullopt when none verifies.
std::optional<uint32_t> pssSaltOfSignature(const KeyHandleCng& key, uint32_t modulusBits,
                                           HashAlgorithm alg, std::span<const uint8_t> digest,
                                           std::span<const uint8_t> signature) {
  const uint32_t hashLen = static_cast<uint32_t>(hashSize(alg));
  const uint32_t emLen = (modulusBits - 1 + 7) / 8;
  if (emLen < hashLen + 2) return std::nullopt;
  const uint32_t maxSalt = emLen - hashLen - 2;
  if (hashLen <= maxSalt && verifyWith(key, alg, true, hashLen, digest, signature)) return hashLen;
  if (verifyWith(key, alg, true, maxSalt, digest, signature)) return maxSalt;
  for (uint32_t s = 0; s < maxSalt; s++) {
    if (s == hashLen) continue;
    if (verifyWith(key, alg, true, s, digest, signature)) return s;
  }
  return std::nullopt;
}

// Verifies with an imported key; `padding` as in verifyRsaSignature.
base::Error verifyImported(const KeyHandleCng& key, uint32_t modulusBits, HashAlgorithm alg,
                           const SignaturePadding& padding, std::span<const uint8_t> digest,
                           std::span<const uint8_t> signature) {
  if (padding.scheme != RsaPadding::Pss) {
    return verifyWith(key, alg, false, 0, digest, signature) ? base::Error() : badSignature();
  }
  if (padding.pssSaltLength == kPssSaltAuto) {
    return pssSaltOfSignature(key, modulusBits, alg, digest, signature) ? base::Error()
                                                                        : badSignature();
  }
  uint32_t salt = padding.pssSaltLength == kPssSaltEqualsHash
                      ? static_cast<uint32_t>(hashSize(alg))
                      : static_cast<uint32_t>(padding.pssSaltLength);
  return verifyWith(key, alg, true, salt, digest, signature) ? base::Error() : badSignature();
}

// ---------------------------------------------------------------------------
// Names, times and strings.

void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool validUtf8(std::span<const uint8_t> s) {
  std::size_t i = 0;
  while (i < s.size()) {
    uint8_t c = s[i];
    std::size_t n;
    uint32_t cp;
    if (c < 0x80) {
      n = 0;
      cp = c;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (s.size() - i - 1 < n) return false;
    for (std::size_t k = 1; k <= n; k++) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

// A directory string as UTF-8; nullopt for types a name cannot hold or a
// malformed value.
std::optional<std::string> directoryString(const der::Element& e) {
  auto c = e.content;
  switch (e.tag) {
    case der::kUtf8String:
      if (!validUtf8(c)) return std::nullopt;
      return std::string(c.begin(), c.end());
    case der::kPrintableString:
    case der::kIa5String: {
      for (uint8_t b : c)
        if (b >= 0x80) return std::nullopt;
      return std::string(c.begin(), c.end());
    }
    case der::kTeletexString: {  // read as Latin-1
      std::string out;
      for (uint8_t b : c) appendUtf8(out, b);
      return out;
    }
    case der::kBmpString: {
      if (c.size() % 2 != 0) return std::nullopt;
      std::string out;
      for (std::size_t i = 0; i < c.size(); i += 2) {
        uint32_t cp = (static_cast<uint32_t>(c[i]) << 8) | c[i + 1];
        if (cp >= 0xD800 && cp <= 0xDFFF) return std::nullopt;
        appendUtf8(out, cp);
      }
      return out;
    }
    case der::kUniversalString: {
      if (c.size() % 4 != 0) return std::nullopt;
      std::string out;
      for (std::size_t i = 0; i < c.size(); i += 4) {
        uint32_t cp = (static_cast<uint32_t>(c[i]) << 24) |
                      (static_cast<uint32_t>(c[i + 1]) << 16) |
                      (static_cast<uint32_t>(c[i + 2]) << 8) | c[i + 3];
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
        appendUtf8(out, cp);
      }
      return out;
    }
    default:
      return std::nullopt;
  }
}

// The first common name of a Name (SEQUENCE OF SET OF AttributeTypeAndValue);
// empty when it has none. Every attribute is checked for shape.
base::Result<std::string> firstCommonName(const der::Element& name, std::string_view what) {
  auto invalid = [&] { return base::Error::New(std::string(what) + ": malformed name"); };
  if (name.tag != der::kSequence) return invalid();
  std::optional<std::string> cn;
  der::Reader rdns(name.content);
  while (!rdns.empty()) {
    auto rdn = der::nextIf(rdns, der::kSet);
    if (!rdn || rdn->content.empty()) return invalid();
    der::Reader atvs(rdn->content);
    while (!atvs.empty()) {
      auto atv = der::nextIf(atvs, der::kSequence);
      if (!atv) return invalid();
      der::Reader f(atv->content);
      auto type = der::nextIf(f, der::kOid);
      auto value = der::next(f);
      if (!type || !value || !f.empty()) return invalid();
      auto oid = der::oidText(type->content);
      if (!oid) return invalid();
      if (*oid == kOidCommonName && !cn) {
        cn = directoryString(*value);
        if (!cn) return base::Error::New(std::string(what) + ": invalid common name");
      }
    }
  }
  return cn ? *cn : std::string();
}

base::Result<WallTime> parseTime(const der::Element& e) {
  auto invalid = [] { return base::Error::New("invalid certificate: malformed time"); };
  std::string_view s(reinterpret_cast<const char*>(e.content.data()), e.content.size());
  std::size_t yearDigits;
  if (e.tag == der::kUtcTime) {
    yearDigits = 2;
  } else if (e.tag == der::kGeneralizedTime) {
    yearDigits = 4;
  } else {
    return invalid();
  }
  if (s.size() != yearDigits + 11 || s.back() != 'Z') return invalid();
  for (std::size_t i = 0; i + 1 < s.size(); i++)
    if (s[i] < '0' || s[i] > '9') return invalid();
  auto num = [&](std::size_t at, std::size_t n) {
    int v = 0;
    for (std::size_t i = 0; i < n; i++) v = v * 10 + (s[at + i] - '0');
    return v;
  };
  int year = num(0, yearDigits);
  if (yearDigits == 2) year += year < 50 ? 2000 : 1900;
  std::size_t p = yearDigits;
  int mon = num(p, 2), day = num(p + 2, 2), hour = num(p + 4, 2), min = num(p + 6, 2),
      sec = num(p + 8, 2);
  using namespace std::chrono;
  year_month_day ymd{std::chrono::year(year), month(static_cast<unsigned>(mon)),
                     std::chrono::day(static_cast<unsigned>(day))};
  if (!ymd.ok() || hour > 23 || min > 59 || sec > 59) return invalid();
  return WallTime(duration_cast<WallTime::duration>(sys_days(ymd).time_since_epoch() + hours(hour) +
                                                    minutes(min) + seconds(sec)));
}

// ---------------------------------------------------------------------------
// Signature algorithms.

struct SignatureAlgorithm {
  HashAlgorithm hash = HashAlgorithm::Sha256;
  SignaturePadding padding;
};

// An AlgorithmIdentifier of a hash inside PSS parameters (NULL or absent
// parameters).
std::optional<HashAlgorithm> hashAlgorithmId(std::span<const uint8_t> content) {
  der::Reader r(content);
  auto oid = der::nextIf(r, der::kOid);
  if (!oid) return std::nullopt;
  if (!r.empty()) {
    auto p = der::next(r);
    if (!p || p->tag != der::kNull || !p->content.empty() || !r.empty()) return std::nullopt;
  }
  auto text = der::oidText(oid->content);
  if (!text) return std::nullopt;
  return hashFromOid(*text);
}

// The signature algorithm of a certificate or request: PKCS #1 v1.5 with
// SHA-1/SHA-2, or RSASSA-PSS whose mask generation hash is the digest's.
std::optional<SignatureAlgorithm> signatureAlgorithm(const der::Element& algId) {
  if (algId.tag != der::kSequence) return std::nullopt;
  der::Reader r(algId.content);
  auto oid = der::nextIf(r, der::kOid);
  if (!oid) return std::nullopt;
  auto text = der::oidText(oid->content);
  if (!text) return std::nullopt;
  std::optional<der::Element> params;
  if (!r.empty()) {
    params = der::next(r);
    if (!params || !r.empty()) return std::nullopt;
  }
  SignatureAlgorithm out;
  for (auto alg :
       {HashAlgorithm::Sha1, HashAlgorithm::Sha256, HashAlgorithm::Sha384, HashAlgorithm::Sha512}) {
    if (*text == rsaSignatureOid(alg)) {
      if (params && (params->tag != der::kNull || !params->content.empty())) return std::nullopt;
      out.hash = alg;
      out.padding.scheme = RsaPadding::Pkcs1v15;
      return out;
    }
  }
  if (*text != kOidRsaPss || !params || params->tag != der::kSequence) return std::nullopt;
  // RSASSA-PSS-params: [0] hash (SHA-1), [1] MGF1 with a hash (SHA-1),
  // [2] salt length (20), [3] trailer field (1).
  HashAlgorithm hash = HashAlgorithm::Sha1;
  HashAlgorithm mgfHash = HashAlgorithm::Sha1;
  int64_t salt = 20;
  der::Reader pr(params->content);
  if (auto h = der::nextIf(pr, der::contextConstructed(0))) {
    auto inner = der::single(h->content);
    if (!inner || inner->tag != der::kSequence) return std::nullopt;
    auto alg = hashAlgorithmId(inner->content);
    if (!alg) return std::nullopt;
    hash = *alg;
  }
  if (auto m = der::nextIf(pr, der::contextConstructed(1))) {
    auto inner = der::single(m->content);
    if (!inner || inner->tag != der::kSequence) return std::nullopt;
    der::Reader mr(inner->content);
    auto mOid = der::nextIf(mr, der::kOid);
    auto mParams = der::nextIf(mr, der::kSequence);
    if (!mOid || !mParams || !mr.empty() || der::oidText(mOid->content) != kOidMgf1) {
      return std::nullopt;
    }
    auto alg = hashAlgorithmId(mParams->content);
    if (!alg) return std::nullopt;
    mgfHash = *alg;
  }
  if (auto s = der::nextIf(pr, der::contextConstructed(2))) {
    auto inner = der::single(s->content);
    if (!inner || inner->tag != der::kInteger) return std::nullopt;
    auto v = der::smallInteger(inner->content);
    if (!v || *v > 0x7FFFFFFF) return std::nullopt;
    salt = *v;
  }
  if (auto t = der::nextIf(pr, der::contextConstructed(3))) {
    auto inner = der::single(t->content);
    if (!inner || inner->tag != der::kInteger || der::smallInteger(inner->content) != 1) {
      return std::nullopt;
    }
  }
  if (!pr.empty() || mgfHash != hash) return std::nullopt;
  out.hash = hash;
  out.padding.scheme = RsaPadding::Pss;
  out.padding.pssSaltLength = static_cast<int32_t>(salt);
  return out;
}

std::vector<uint8_t> encodeSignatureAlgorithm(HashAlgorithm hash, const SignaturePadding& padding,
                                              uint32_t salt) {
  if (padding.scheme != RsaPadding::Pss) {
    auto o = der::oid(rsaSignatureOid(hash));
    auto n = der::null();
    return der::sequence({o, n});
  }
  // Defaults (SHA-1, salt 20) are left out, as DER requires.
  std::vector<uint8_t> params;
  if (hash != HashAlgorithm::Sha1) {
    auto hOid = der::oid(hashOid(hash));
    auto hashId = der::sequence({hOid});
    auto h = der::element(der::contextConstructed(0), hashId);
    auto mOid = der::oid(kOidMgf1);
    auto mgf = der::sequence({mOid, hashId});
    auto m = der::element(der::contextConstructed(1), mgf);
    params.insert(params.end(), h.begin(), h.end());
    params.insert(params.end(), m.begin(), m.end());
  }
  if (salt != 20) {
    auto s = der::element(der::contextConstructed(2), der::smallInteger(salt));
    params.insert(params.end(), s.begin(), s.end());
  }
  auto o = der::oid(kOidRsaPss);
  auto p = der::element(der::kSequence, params);
  return der::sequence({o, p});
}

// Checks `signature` over `signed` with the RSA key of `spki`.
base::Error verifySignedData(std::span<const uint8_t> spki, const SignatureAlgorithm& alg,
                             std::span<const uint8_t> signedBytes,
                             std::span<const uint8_t> signature) {
  auto d = digest(alg.hash, signedBytes);
  if (!d.ok()) return d.error();
  return verifyRsaSignature(spki, alg.hash, alg.padding, *d, signature);
}

// ---------------------------------------------------------------------------
// Certificates.

struct ParsedCertificate {
  Certificate fields;
  std::span<const uint8_t> tbs;        // the signed part
  std::span<const uint8_t> tbsSigAlg;  // the signature algorithm inside it
  der::Element outerSigAlg;
  std::span<const uint8_t> signature;
  std::span<const uint8_t> issuer;  // raw Name encodings
  std::span<const uint8_t> subject;
  int version = 1;
  bool hasBasicConstraints = false;
  std::optional<uint32_t> keyUsage;  // bits as numbered in the extension
  std::optional<std::vector<uint8_t>> authorityKeyId;
  std::optional<std::vector<uint8_t>> subjectKeyId;
  bool unknownCriticalExtension = false;
};

constexpr uint32_t kKeyUsageKeyCertSign = 5;

base::Result<ParsedCertificate> parseX509(std::span<const uint8_t> der) {
  if (der.empty()) return base::Error::New("invalid certificate: empty");
  auto invalid = [] { return base::Error::New("invalid certificate: malformed DER"); };
  der::Reader whole(der);
  auto cert = der::next(whole);
  if (!cert || cert->tag != der::kSequence) return invalid();
  if (!whole.empty()) return base::Error::New("invalid certificate: trailing data");

  ParsedCertificate out;
  out.fields.der.assign(der.begin(), der.end());
  der::Reader cr(cert->content);
  auto tbs = der::nextIf(cr, der::kSequence);
  auto sigAlg = der::nextIf(cr, der::kSequence);
  auto sig = der::nextIf(cr, der::kBitString);
  if (!tbs || !sigAlg || !sig || !cr.empty()) return invalid();
  if (sig->content.empty() || sig->content[0] != 0) return invalid();
  out.tbs = tbs->whole;
  out.outerSigAlg = *sigAlg;
  out.signature = sig->content.subspan(1);

  der::Reader t(tbs->content);
  if (auto v = der::nextIf(t, der::contextConstructed(0))) {
    auto inner = der::single(v->content);
    if (!inner || inner->tag != der::kInteger) return invalid();
    auto n = der::smallInteger(inner->content);
    if (!n || *n > 2) return invalid();
    out.version = static_cast<int>(*n) + 1;
  }
  auto serial = der::nextIf(t, der::kInteger);
  auto tbsSig = der::nextIf(t, der::kSequence);
  auto issuer = der::nextIf(t, der::kSequence);
  auto validity = der::nextIf(t, der::kSequence);
  auto subject = der::nextIf(t, der::kSequence);
  auto spki = der::nextIf(t, der::kSequence);
  if (!serial || serial->content.empty() || !tbsSig || !issuer || !validity || !subject || !spki) {
    return invalid();
  }
  out.tbsSigAlg = tbsSig->whole;
  out.issuer = issuer->whole;
  out.subject = subject->whole;
  if (auto err = firstCommonName(*issuer, "invalid certificate"); !err.ok()) return err.error();
  auto cn = firstCommonName(*subject, "invalid certificate");
  if (!cn.ok()) return cn.error();
  out.fields.subjectCommonName = std::move(*cn);
  if (auto parts = parseSpki(spki->whole); !parts.ok()) {
    return base::Error::New("invalid certificate: malformed public key");
  }
  out.fields.spkiDer.assign(spki->whole.begin(), spki->whole.end());

  der::Reader vr(validity->content);
  auto nb = der::next(vr);
  auto na = der::next(vr);
  if (!nb || !na || !vr.empty()) return invalid();
  auto notBefore = parseTime(*nb);
  if (!notBefore.ok()) return notBefore.error();
  auto notAfter = parseTime(*na);
  if (!notAfter.ok()) return notAfter.error();
  out.fields.notBefore = *notBefore;
  out.fields.notAfter = *notAfter;

  der::nextIf(t, der::contextPrimitive(1));  // issuerUniqueID
  der::nextIf(t, der::contextPrimitive(2));  // subjectUniqueID
  auto exts = der::nextIf(t, der::contextConstructed(3));
  if (!t.empty()) return invalid();
  if (!exts) return out;

  auto malformed = [] { return base::Error::New("invalid certificate: malformed extensions"); };
  auto list = der::single(exts->content);
  if (!list || list->tag != der::kSequence || list->content.empty()) return malformed();
  std::vector<std::string> seen;
  der::Reader er(list->content);
  while (!er.empty()) {
    auto ext = der::nextIf(er, der::kSequence);
    if (!ext) return malformed();
    der::Reader x(ext->content);
    auto oidE = der::nextIf(x, der::kOid);
    bool critical = false;
    if (auto c = der::nextIf(x, der::kBoolean)) {
      if (c->content.size() != 1 || (c->content[0] != 0 && c->content[0] != 0xFF)) {
        return malformed();
      }
      critical = c->content[0] == 0xFF;
    }
    auto value = der::nextIf(x, der::kOctetString);
    if (!oidE || !value || !x.empty()) return malformed();
    auto oid = der::oidText(oidE->content);
    if (!oid) return malformed();
    for (const auto& s : seen)
      if (s == *oid) return malformed();  // an extension may appear once
    seen.push_back(*oid);
    bool known = false;
    for (auto k : kKnownExtensions) known = known || k == *oid;
    if (critical && !known) out.unknownCriticalExtension = true;

    if (*oid == kOidBasicConstraints) {
      auto bc = der::single(value->content);
      if (!bc || bc->tag != der::kSequence) {
        return base::Error::New("invalid certificate: malformed basic constraints");
      }
      der::Reader br(bc->content);
      bool ca = false;
      if (auto b = der::nextIf(br, der::kBoolean)) {
        if (b->content.size() != 1 || b->content[0] != 0xFF) {
          return base::Error::New("invalid certificate: malformed basic constraints");
        }
        ca = true;
      }
      if (auto pl = der::nextIf(br, der::kInteger); pl && !der::unsignedInteger(pl->content)) {
        return base::Error::New("invalid certificate: malformed basic constraints");
      }
      if (!br.empty()) return base::Error::New("invalid certificate: malformed basic constraints");
      out.hasBasicConstraints = true;
      out.fields.isCA = ca;
    } else if (*oid == kOidExtKeyUsage) {
      auto eku = der::single(value->content);
      auto bad = [] {
        return base::Error::New("invalid certificate: malformed extended key usage");
      };
      if (!eku || eku->tag != der::kSequence) return bad();
      der::Reader kr(eku->content);
      while (!kr.empty()) {
        auto purpose = der::nextIf(kr, der::kOid);
        if (!purpose) return bad();
        auto text = der::oidText(purpose->content);
        if (!text) return bad();
        out.fields.extendedKeyUsage.push_back(*text);
      }
      out.fields.hasExtendedKeyUsage = true;
    } else if (*oid == kOidKeyUsage) {
      auto ku = der::single(value->content);
      if (!ku || ku->tag != der::kBitString || ku->content.empty() || ku->content[0] > 7) {
        return malformed();
      }
      uint32_t bits = 0;
      for (std::size_t i = 1; i < ku->content.size() && i <= 4; i++) {
        for (int b = 0; b < 8; b++) {
          if ((ku->content[i] & (0x80 >> b)) != 0) bits |= 1u << ((i - 1) * 8 + b);
        }
      }
      out.keyUsage = bits;
    } else if (*oid == kOidSubjectKeyId) {
      auto id = der::single(value->content);
      if (!id || id->tag != der::kOctetString) return malformed();
      out.subjectKeyId.emplace(id->content.begin(), id->content.end());
    } else if (*oid == kOidAuthorityKeyId) {
      auto akid = der::single(value->content);
      if (!akid || akid->tag != der::kSequence) return malformed();
      der::Reader ar(akid->content);
      if (auto id = der::nextIf(ar, der::contextPrimitive(0))) {
        out.authorityKeyId.emplace(id->content.begin(), id->content.end());
      }
    }
  }
  return out;
}

// Whether `issuer` may have issued `cert` by name, key identifier and key
// usage (the check a chain builder makes before trying the signature).
bool likelyIssued(const ParsedCertificate& cert, const ParsedCertificate& issuer) {
  if (!std::equal(cert.issuer.begin(), cert.issuer.end(), issuer.subject.begin(),
                  issuer.subject.end())) {
    return false;
  }
  if (cert.authorityKeyId && issuer.subjectKeyId && *cert.authorityKeyId != *issuer.subjectKeyId) {
    return false;
  }
  if (issuer.keyUsage && (*issuer.keyUsage & (1u << kKeyUsageKeyCertSign)) == 0) return false;
  return true;
}

bool selfIssued(const ParsedCertificate& c) {
  return std::equal(c.issuer.begin(), c.issuer.end(), c.subject.begin(), c.subject.end());
}

// Whether a certificate may act as a certification authority: basic
// constraints say so, or (without them) a self-issued version 1 root, or
// a key usage that allows certificate signing.
bool mayActAsCA(const ParsedCertificate& c) {
  if (c.hasBasicConstraints) return c.fields.isCA;
  if (c.version == 1 && selfIssued(c)) return true;
  return c.keyUsage && (*c.keyUsage & (1u << kKeyUsageKeyCertSign)) != 0;
}

bool timeValid(const ParsedCertificate& c, WallTime at) {
  return at >= c.fields.notBefore && at <= c.fields.notAfter;
}

base::Error checkUsage(const ParsedCertificate& c, std::string_view purpose) {
  if (purpose.empty() || !c.fields.hasExtendedKeyUsage) return {};
  for (const auto& oid : c.fields.extendedKeyUsage) {
    if (oid == purpose || oid == kEkuAny) return {};
  }
  return trustError(kCertEWrongUsage);
}

// ---------------------------------------------------------------------------
// Requests.

struct ParsedRequest {
  CertificateRequest fields;
  std::span<const uint8_t> info;
  der::Element sigAlg;
  std::span<const uint8_t> signature;
};

base::Result<ParsedRequest> parseRequest(std::span<const uint8_t> der) {
  if (der.empty()) return base::Error::New("invalid certificate request: empty");
  auto invalid = [] { return base::Error::New("invalid certificate request: malformed DER"); };
  der::Reader whole(der);
  auto req = der::next(whole);
  if (!req || req->tag != der::kSequence) return invalid();
  if (!whole.empty()) return base::Error::New("invalid certificate request: trailing data");
  der::Reader r(req->content);
  auto info = der::nextIf(r, der::kSequence);
  auto sigAlg = der::nextIf(r, der::kSequence);
  auto sig = der::nextIf(r, der::kBitString);
  if (!info || !sigAlg || !sig || !r.empty() || sig->content.empty() || sig->content[0] != 0) {
    return invalid();
  }
  der::Reader ir(info->content);
  auto version = der::nextIf(ir, der::kInteger);
  auto subject = der::nextIf(ir, der::kSequence);
  auto spki = der::nextIf(ir, der::kSequence);
  auto attributes = der::nextIf(ir, der::contextConstructed(0));
  if (!version || der::smallInteger(version->content) != 0 || !subject || !spki || !attributes ||
      !ir.empty()) {
    return invalid();
  }
  ParsedRequest out;
  out.fields.der.assign(der.begin(), der.end());
  auto cn = firstCommonName(*subject, "invalid certificate request");
  if (!cn.ok()) return cn.error();
  out.fields.subjectCommonName = std::move(*cn);
  if (auto parts = parseSpki(spki->whole); !parts.ok()) {
    return base::Error::New("invalid certificate request: malformed public key");
  }
  out.fields.spkiDer.assign(spki->whole.begin(), spki->whole.end());
  out.info = info->whole;
  out.sigAlg = *sigAlg;
  out.signature = sig->content.subspan(1);
  return out;
}

std::size_t utf8Length(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

}  // namespace

// ---------------------------------------------------------------------------
// Digests.

struct Hasher::State {
  HashHandle hash;
  HashAlgorithm alg = HashAlgorithm::Sha256;
  bool finished = false;
};

Hasher::Hasher(std::unique_ptr<State> state) : state_(std::move(state)) {}
Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;
Hasher::~Hasher() = default;

base::Result<Hasher> Hasher::create(HashAlgorithm alg) {
  const Providers& p = providers();
  if (p.failure != 0) return cngError("digest", p.failure);
  auto state = std::make_unique<State>();
  state->alg = alg;
  NTSTATUS st =
      BCryptCreateHash(p.hash[static_cast<int>(alg)], &state->hash.h, nullptr, 0, nullptr, 0, 0);
  if (st != 0) return cngError("digest", st);
  return Hasher(std::move(state));
}

base::Error Hasher::update(std::span<const uint8_t> data) {
  if (!state_ || state_->finished) return base::Error::New("digest already finished");
  return hashUpdate(state_->hash.h, data);
}

base::Result<std::vector<uint8_t>> Hasher::finish() {
  if (!state_ || state_->finished) return base::Error::New("digest already finished");
  state_->finished = true;
  std::vector<uint8_t> out(hashSize(state_->alg));
  NTSTATUS st = BCryptFinishHash(state_->hash.h, out.data(), static_cast<ULONG>(out.size()), 0);
  if (st != 0) return cngError("digest", st);
  return out;
}

base::Result<std::vector<uint8_t>> digest(HashAlgorithm alg, std::span<const uint8_t> data) {
  auto h = Hasher::create(alg);
  if (!h.ok()) return h.error();
  if (auto err = h->update(data)) return err;
  return h->finish();
}

// ---------------------------------------------------------------------------
// RSA.

base::Error verifyRsaSignature(std::span<const uint8_t> spkiDer, HashAlgorithm alg,
                               const SignaturePadding& padding, std::span<const uint8_t> digest,
                               std::span<const uint8_t> signature) {
  auto key = rsaKeyFromSpki(spkiDer);
  if (!key.ok()) return key.error();
  if (digest.size() != hashSize(alg)) {
    return base::Error::New("verify signature: digest length does not match its algorithm");
  }
  if (padding.scheme == RsaPadding::Pss && padding.pssSaltLength < kPssSaltAuto) {
    return base::Error::New("verify signature: invalid PSS salt length");
  }
  KeyHandleCng handle;
  if (auto err = importRsa(*key, handle)) return err;
  return verifyImported(handle, key->bits(), alg, padding, digest, signature);
}

base::Result<std::vector<uint8_t>> spkiFromRsaPublicBlob(std::span<const uint8_t> blob) {
  auto invalid = [] { return base::Error::New("invalid RSA public key blob"); };
  if (blob.size() < 24) return invalid();
  auto word = [&](std::size_t i) {
    const uint8_t* p = blob.data() + 4 * i;
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
  };
  uint32_t magic = word(0), expBytes = word(2), modBytes = word(3);
  if (magic != 0x31415352 || word(4) != 0 || word(5) != 0) return invalid();
  if (expBytes == 0 || modBytes == 0 || expBytes > 8 || modBytes > 2048) return invalid();
  if (blob.size() != 24u + expBytes + modBytes) return invalid();
  auto e = blob.subspan(24, expBytes);
  auto n = blob.subspan(24 + expBytes, modBytes);
  auto zero = [](std::span<const uint8_t> v) {
    return std::all_of(v.begin(), v.end(), [](uint8_t b) { return b == 0; });
  };
  if (zero(e) || zero(n)) return invalid();
  auto ni = der::integer(n);
  auto ei = der::integer(e);
  auto rsaKey = der::sequence({ni, ei});
  auto algOid = der::oid(kOidRsaEncryption);
  auto nul = der::null();
  auto alg = der::sequence({algOid, nul});
  auto bits = der::bitString(rsaKey);
  return der::sequence({alg, bits});
}

base::Result<PublicKeyInfo> publicKeyInfo(std::span<const uint8_t> spkiDer) {
  auto parts = parseSpki(spkiDer);
  if (!parts.ok()) return parts.error();
  PublicKeyInfo info;
  if (parts->algorithm != kOidRsaEncryption) return info;
  auto key = rsaKeyFromSpki(spkiDer);
  if (!key.ok()) return key.error();
  info.rsa = true;
  info.modulusBits = key->bits();
  info.exponent = std::move(key->exponent);
  return info;
}

// ---------------------------------------------------------------------------
// Certificates.

base::Result<Certificate> parseCertificate(std::span<const uint8_t> der) {
  auto cert = parseX509(der);
  if (!cert.ok()) return cert.error();
  return std::move(cert->fields);
}

base::Error verifyCertificateChain(std::span<const uint8_t> leafDer,
                                   std::span<const uint8_t> rootDer, WallTime at,
                                   std::string_view ekuPurpose) {
  auto leaf = parseX509(leafDer);
  if (!leaf.ok()) return leaf.error();
  auto root = parseX509(rootDer);
  if (!root.ok()) return root.error();

  // The root itself presented as the leaf: a chain of one trusted element.
  bool sameAsRoot = std::equal(leafDer.begin(), leafDer.end(), rootDer.begin(), rootDer.end());
  if (!sameAsRoot) {
    if (!likelyIssued(*leaf, *root)) {
      return trustError(selfIssued(*leaf) ? kCertEUntrustedRoot : kCertEChaining);
    }
    if (root->unknownCriticalExtension || leaf->unknownCriticalExtension) {
      return trustError(kTrustEFail);
    }
    if (!mayActAsCA(*root)) return trustError(kCertERole);
    if (!timeValid(*root, at)) return trustError(kCertEExpired);
    // The outer and inner signature algorithms must agree.
    if (!std::equal(leaf->tbsSigAlg.begin(), leaf->tbsSigAlg.end(), leaf->outerSigAlg.whole.begin(),
                    leaf->outerSigAlg.whole.end())) {
      return trustError(kTrustECertSignature);
    }
    auto alg = signatureAlgorithm(leaf->outerSigAlg);
    if (!alg) return trustError(kTrustECertSignature);
    if (verifySignedData(root->fields.spkiDer, *alg, leaf->tbs, leaf->signature)) {
      return trustError(kTrustECertSignature);
    }
  } else if (leaf->unknownCriticalExtension) {
    return trustError(kTrustEFail);
  }
  if (!timeValid(*leaf, at)) return trustError(kCertEExpired);

  if (auto err = checkUsage(*leaf, ekuPurpose)) return err;
  if (!sameAsRoot) return checkUsage(*root, ekuPurpose);
  return {};
}

// ---------------------------------------------------------------------------
// Certificate requests.

base::Result<CertificateRequest> parseCertificateRequest(std::span<const uint8_t> der) {
  auto req = parseRequest(der);
  if (!req.ok()) return req.error();
  return std::move(req->fields);
}

base::Error verifyCertificateRequest(std::span<const uint8_t> der) {
  auto req = parseRequest(der);
  if (!req.ok()) return req.error();
  auto alg = signatureAlgorithm(req->sigAlg);
  if (!alg) return badSignature();
  auto key = rsaKeyFromSpki(req->fields.spkiDer);
  if (!key.ok()) return base::wrap("invalid certificate request: public key", key.error());
  if (auto err = verifySignedData(req->fields.spkiDer, *alg, req->info, req->signature)) {
    return err.hasCode(kNteBadSignature) ? badSignature() : err;
  }
  return {};
}

base::Result<std::vector<uint8_t>> createCertificateRequest(std::string_view commonName,
                                                            std::span<const uint8_t> spkiDer,
                                                            const DigestSigner& signer,
                                                            HashAlgorithm hash,
                                                            SignaturePadding padding) {
  if (commonName.empty()) return base::Error::New("certificate request: empty common name");
  if (!signer) return base::Error::New("certificate request: no signer");
  if (!validUtf8({reinterpret_cast<const uint8_t*>(commonName.data()), commonName.size()}) ||
      utf8Length(commonName) > 64) {
    return base::Error::New("certificate request: invalid common name");
  }
  auto key = rsaKeyFromSpki(spkiDer);
  if (!key.ok()) return key.error();
  if (padding.scheme == RsaPadding::Pss && padding.pssSaltLength < kPssSaltAuto) {
    return base::Error::New("certificate request: padding");
  }

  // CertificationRequestInfo: version 0, subject CN=<name>, the key, and an
  // empty attribute set.
  auto version = der::smallInteger(0);
  auto cnOid = der::oid(kOidCommonName);
  auto cnValue = der::element(
      der::kUtf8String, {reinterpret_cast<const uint8_t*>(commonName.data()), commonName.size()});
  auto atv = der::sequence({cnOid, cnValue});
  auto rdn = der::element(der::kSet, atv);
  auto name = der::sequence({rdn});
  auto attributes = der::element(der::contextConstructed(0), {});
  auto info = der::sequence({version, name, spkiDer, attributes});

  auto d = digest(hash, info);
  if (!d.ok()) return d.error();
  auto signature = signer(hash, *d, padding);
  if (!signature.ok()) return base::wrap("sign certificate request", signature.error());

  uint32_t salt = 0;
  if (padding.scheme == RsaPadding::Pss) {
    // The salt the signer chose goes into the algorithm parameters; it is
    // read back from the signature itself.
    KeyHandleCng handle;
    if (auto err = importRsa(*key, handle)) return err;
    auto found = pssSaltOfSignature(handle, key->bits(), hash, *d, *signature);
    if (!found) {
      return base::wrap("certificate request does not verify", badSignature());
    }
    salt = *found;
  }
  auto sigAlg = encodeSignatureAlgorithm(hash, padding, salt);
  auto sigBits = der::bitString(*signature);
  auto request = der::sequence({info, sigAlg, sigBits});
  if (auto err = verifyCertificateRequest(request)) {
    return base::wrap("certificate request does not verify", err);
  }
  return request;
}

// ---------------------------------------------------------------------------
// PEM.

}  // namespace platform
