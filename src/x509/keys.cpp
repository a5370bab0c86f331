/*
 * Moves RSA public keys between the BCRYPT blob, the DER SubjectPublicKeyInfo and the bare modulus
 * and exponent of RsaPublicKey. spkiFromRsaPublicBlob reads a blob and writes the DER form through
 * rsaPublicKeyInfo. rsaPublicKey and publicKeyInfo split the DER form with
 * readSubjectPublicKeyInfo, then read the RSAPublicKey sequence inside its BIT STRING.
 */
#include "x509/keys.h"

#include <algorithm>

#include "x509/oids.h"

namespace x509 {

const base::ErrorKind kNotRsaPublicBlob{"not an RSA public key blob"};

uint32_t RsaPublicKey::bits() const {
  if (modulus.empty()) return 0;
  uint32_t top = 0;
  // Counts the significant bits of the first byte, which the parsers here leave non-zero: a
  // 256-byte modulus starting 0xC3 gives 255 * 8 + 8 = 2048, while one starting 0x01 gives 2041.
  for (uint8_t b = modulus[0]; b != 0; b >>= 1) top++;
  return static_cast<uint32_t>(modulus.size() - 1) * 8 + top;
}

std::vector<uint8_t> rsaPublicKeyInfo(std::span<const uint8_t> modulus,
                                      std::span<const uint8_t> exponent) {
  auto n = der::encodeInteger(modulus);
  auto e = der::encodeInteger(exponent);
  auto key = der::encodeSequence({n, e});
  auto algOid = der::encodeOid(oid::kRsaEncryption);
  auto null = der::encodeNull();
  auto alg = der::encodeSequence({algOid, null});
  auto bits = der::encodeBitString(key);
  return der::encodeSequence({alg, bits});
}

base::Result<SubjectPublicKeyInfo> readSubjectPublicKeyInfo(std::span<const uint8_t> spkiDer) {
  auto invalid = [] { return base::Error::New("invalid public key: malformed DER"); };
  auto top = der::parseWhole(spkiDer);
  if (!top.ok() || top->tag != der::kSequence) return invalid();
  der::Reader r(top->content);
  auto alg = r.optional(der::kSequence);
  auto bits = r.optional(der::kBitString);
  // optional consumes nothing on a wrong tag, so a missing or misordered field, or any extra
  // element, fails here.
  if (!alg || !bits || !r.empty()) return invalid();
  der::Reader ar(alg->content);
  auto id = ar.optional(der::kObjectIdentifier);
  if (!id) return invalid();
  SubjectPublicKeyInfo out;
  auto text = der::oidText(id->content);
  if (!text) return invalid();
  out.algorithm = *text;
  if (!ar.empty()) {
    auto p = ar.next();
    if (!p.ok() || !ar.empty()) return invalid();
    // At most one parameters element is kept; like key below, it is a view into spkiDer and lives
    // only as long as that buffer.
    out.parameters = *p;
  }
  // The leading BIT STRING octet counts unused bits; only 0 is accepted, and the key bytes start
  // after it.
  if (bits->content.empty() || bits->content[0] != 0) return invalid();
  out.key = bits->content.subspan(1);
  return out;
}

namespace {

base::Result<RsaPublicKey> readRsaKeyBits(std::span<const uint8_t> key) {
  auto invalid = [] { return base::Error::New("invalid public key: malformed RSA key"); };
  auto seq = der::parseWhole(key);
  if (!seq.ok() || seq->tag != der::kSequence) return invalid();
  der::Reader r(seq->content);
  auto n = r.optional(der::kInteger);
  auto e = r.optional(der::kInteger);
  if (!n || !e || !r.empty()) return invalid();
  auto nv = der::unsignedInteger(n->content);
  auto ev = der::unsignedInteger(e->content);
  // unsignedInteger yields empty for zero, so a zero modulus or exponent is refused along with
  // negative and non-minimal ones.
  if (!nv || !ev || nv->empty() || ev->empty()) return invalid();
  return RsaPublicKey{std::move(*nv), std::move(*ev)};
}

}  // namespace

base::Result<RsaPublicKey> rsaPublicKey(std::span<const uint8_t> spkiDer) {
  auto parts = readSubjectPublicKeyInfo(spkiDer);
  if (!parts.ok()) return parts.error();
  if (parts->algorithm == oid::kRsaEncryption) {
    // rsaEncryption parameters must be absent or an empty NULL (05 00); RSA-PSS parameters are not
    // examined.
    if (parts->parameters &&
        (parts->parameters->tag != der::kNull || !parts->parameters->content.empty())) {
      return base::Error::New("invalid public key: malformed RSA parameters");
    }
  } else if (parts->algorithm != oid::kRsaPss) {
    return base::Error::New("verify signature: not an RSA key");
  }
  return readRsaKeyBits(parts->key);
}

base::Result<PublicKeyInfo> publicKeyInfo(std::span<const uint8_t> spkiDer) {
  auto parts = readSubjectPublicKeyInfo(spkiDer);
  if (!parts.ok()) return parts.error();
  PublicKeyInfo info;
  if (parts->algorithm != oid::kRsaEncryption) return info;
  auto key = rsaPublicKey(spkiDer);
  if (!key.ok()) return key.error();
  info.rsa = true;
  info.modulusBits = key->bits();
  info.exponent = std::move(key->exponent);
  return info;
}

base::Result<RsaPublicBlob> readRsaPublicBlob(std::span<const uint8_t> blob) {
  auto word = [&](std::size_t i) {
    const uint8_t* p = blob.data() + 4 * i;
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
  };
  // The size is tested first, so word(0) never reads past a short blob.
  if (blob.size() < kRsaBlobHeaderSize || word(0) != kRsaPublicBlobMagic) {
    return base::Error::Kind(kNotRsaPublicBlob, kNotRsaPublicBlob.name);
  }
  const uint32_t expBytes = word(2), modBytes = word(3);
  // Capping both lengths before the sum keeps it from overflowing, and the total must match
  // exactly: a 3-byte exponent and a 256-byte modulus need 24 + 3 + 256 = 283 bytes.
  if (word(4) != 0 || word(5) != 0 || expBytes == 0 || modBytes == 0 || expBytes > 8 ||
      modBytes > 2048 || blob.size() != kRsaBlobHeaderSize + expBytes + modBytes) {
    return base::Error::New("RSA public key blob: lengths do not match");
  }
  RsaPublicBlob out;
  out.bitLength = word(1);
  auto e = blob.subspan(kRsaBlobHeaderSize, expBytes);
  auto n = blob.subspan(kRsaBlobHeaderSize + expBytes, modBytes);
  out.exponent.assign(e.begin(), e.end());
  out.modulus.assign(n.begin(), n.end());
  return out;
}

base::Result<std::vector<uint8_t>> spkiFromRsaPublicBlob(std::span<const uint8_t> blob) {
  auto invalid = [] { return base::Error::New("invalid RSA public key blob"); };
  auto key = readRsaPublicBlob(blob);
  if (!key.ok()) return invalid();
  auto zero = [](const std::vector<uint8_t>& v) {
    return std::all_of(v.begin(), v.end(), [](uint8_t b) { return b == 0; });
  };
  // A value made only of zero bytes, such as the exponent 00 00 00, is refused; otherwise
  // rsaPublicKeyInfo drops the leading zeros.
  if (zero(key->exponent) || zero(key->modulus)) return invalid();
  return rsaPublicKeyInfo(key->modulus, key->exponent);
}

}  // namespace x509
