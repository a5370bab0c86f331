// Names, times, signature algorithm identifiers and RSA key encodings:
// hand-made elements for the edges, and what the openssl tool wrote
// (make_crypto_fixtures.sh) for the bytes other software produces.
#include "base/encoding.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "x509/certificate.h"
#include "x509/der.h"
#include "x509/fixtures.h"
#include "x509/keys.h"
#include "x509/names.h"
#include "x509/signature.h"
#include "x509/times.h"

namespace {

namespace der = x509::der;
using dravix::testing::x509Fixture;
using x509::HashAlgorithm;
using x509::RsaPadding;
using Bytes = std::vector<uint8_t>;

// Copies each character of s as one byte.
Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

// One element that holds its own bytes.
struct OwnedElement {
  // Parses the owned bytes once; the const member keeps them unchanged while element is in use,
  // and deleted copying keeps each element paired with the bytes it was read from.
  explicit OwnedElement(Bytes encoded) : bytes(std::move(encoded)) {
    auto e = der::parseWhole(bytes);
    // EXPECT, not ASSERT, because a constructor cannot return from the test; on failure element
    // keeps its default value.
    EXPECT_TRUE(e.ok());
    if (e.ok()) element = *e;
  }
  OwnedElement(const OwnedElement&) = delete;
  OwnedElement& operator=(const OwnedElement&) = delete;
  const Bytes bytes;
  der::Element element;
};

// ---------------------------------------------------------------------------

TEST(DirectoryString, EachStringTypeAsUtf8) {
  // utf8 is the expected UTF-8 text, or nullopt where directoryString must refuse.
  struct Case {
    uint8_t tag;
    Bytes content;
    std::optional<std::string> utf8;
  } cases[] = {
      {der::kUtf8String, bytesOf("Ger\xC3\xA4t"), "Ger\xC3\xA4t"},
      {der::kUtf8String, {0xC3}, std::nullopt},                    // cut short
      {der::kUtf8String, {0xC0, 0x80}, std::nullopt},              // overlong NUL
      {der::kUtf8String, {0xED, 0xA0, 0x80}, std::nullopt},        // a surrogate
      {der::kUtf8String, {0xF4, 0x90, 0x80, 0x80}, std::nullopt},  // beyond U+10FFFF
      {der::kPrintableString, bytesOf("device-01"), "device-01"},
      {der::kIa5String, {0x61, 0xE4}, std::nullopt},     // not ASCII
      {der::kTeletexString, {0x47, 0xE4}, "G\xC3\xA4"},  // Latin-1
      {der::kBmpString, {0x00, 0x47, 0x00, 0xE4, 0x20, 0xAC}, "G\xC3\xA4\xE2\x82\xAC"},
      {der::kBmpString, {0x00, 0x47, 0x00}, std::nullopt},  // odd length
      {der::kBmpString, {0xD8, 0x3D}, std::nullopt},        // a lone surrogate
      {der::kUniversalString, {0x00, 0x01, 0xF6, 0x00}, "\xF0\x9F\x98\x80"},
      {der::kUniversalString, {0x00, 0x11, 0x00, 0x00}, std::nullopt},
      {der::kOctetString, bytesOf("x"), std::nullopt},  // no string type
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.content));
    // TeletexString reads as Latin-1 (0xE4 becomes C3 A4), BMPString as UTF-16 big-endian (20 AC
    // becomes E2 82 AC), and UniversalString as UTF-32 big-endian, where 0x00110000 lies past
    // U+10FFFF.
    const OwnedElement e(der::encodeElement(c.tag, c.content));
    // Refused: bad UTF-8, non-ASCII IA5String, odd or unpaired BMP units, and tags of no string
    // type.
    EXPECT_EQ(x509::directoryString(e.element), c.utf8);
  }
}

TEST(DirectoryName, FirstCommonNameAndShape) {
  // atv writes one attribute as a SEQUENCE of OID and string value; rdn wraps one in a SET.
  auto atv = [](std::string_view oid, uint8_t tag, std::string_view value) {
    auto id = der::encodeOid(oid);
    auto v = der::encodeElement(tag, bytesOf(value));
    return der::encodeSequence({id, v});
  };
  auto rdn = [](const Bytes& a) { return der::encodeElement(der::kSet, a); };
  const Bytes org = atv("2.5.4.10", der::kUtf8String, "Dravix Test");
  const Bytes cn1 = atv("2.5.4.3", der::kPrintableString, "first");
  const Bytes cn2 = atv("2.5.4.3", der::kUtf8String, "second");
  // badCn pairs the common-name OID with an OCTET STRING value, which directoryString refuses.
  const Bytes badCn = atv("2.5.4.3", der::kOctetString, "x");
  struct Case {
    const char* what;
    Bytes name;
    std::string want;  // the name or the error text
    bool ok;
  } cases[] = {
      {"first of two", der::encodeSequence({rdn(org), rdn(cn1), rdn(cn2)}), "first", true},
      {"none", der::encodeSequence({rdn(org)}), "", true},
      {"empty name", der::encodeSequence({}), "", true},
      {"an unreadable name after the first is ignored", der::encodeSequence({rdn(cn1), rdn(badCn)}),
       "first", true},
      {"an unreadable first", der::encodeSequence({rdn(badCn), rdn(cn1)}),
       "test: invalid common name", false},
      {"an empty set", der::encodeSequence({der::encodeElement(der::kSet, {})}),
       "test: malformed name", false},
      {"not a set", der::encodeSequence({org}), "test: malformed name", false},
      {"not a sequence", der::encodeElement(der::kSet, rdn(cn1)), "test: malformed name", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const OwnedElement name(c.name);
    // Only the first common name is read: a later unreadable one is ignored and an unreadable
    // first fails, while a name without one gives an empty string. The second argument prefixes
    // error texts, as in "test: malformed name" for an empty SET, a non-SET member or an outer
    // SET.
    auto cn = x509::firstCommonName(name.element, "test");
    // The failure message shows whichever of the name or the error text was produced.
    ASSERT_EQ(cn.ok(), c.ok) << (cn.ok() ? *cn : cn.error().text());
    EXPECT_EQ(cn.ok() ? *cn : cn.error().text(), c.want);
  }
}

// ---------------------------------------------------------------------------

x509::Time utc(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0) {
  using namespace std::chrono;
  // Adds a time of day to midnight of the date; utc(2049, 12, 31, 23, 59, 59) is the last second
  // of 2049.
  return sys_days(year(y) / month(m) / day(d)) + hours(hh) + minutes(mm) + seconds(ss);
}

// readTime accepts only UTCTime as YYMMDDHHMMSSZ and GeneralizedTime as YYYYMMDDHHMMSSZ, both with
// seconds, a Z and no fraction.
TEST(CertificateTime, UtcAndGeneralizedTimeInTheirDerForm) {
  // Two-digit years 50 to 99 read as 19xx and 00 to 49 as 20xx. Dates are checked against the
  // calendar: 2024-02-29 is accepted, 2023-02-29 is not. Year 9999 reads as Time::max().
  struct Case {
    uint8_t tag;
    const char* text;
    std::optional<x509::Time> want;
  } cases[] = {
      {der::kUtcTime, "300101000000Z", utc(2030, 1, 1)},
      {der::kUtcTime, "491231235959Z", utc(2049, 12, 31, 23, 59, 59)},
      {der::kUtcTime, "500101000000Z", utc(1950, 1, 1)},  // two-digit years from 1950
      {der::kUtcTime, "240229120000Z", utc(2024, 2, 29, 12)},
      {der::kGeneralizedTime, "20600101000000Z", utc(2060, 1, 1)},
      {der::kGeneralizedTime, "99991231235959Z", x509::Time::max()},  // beyond the clock
      {der::kUtcTime, "230229000000Z", std::nullopt},                 // no such day
      {der::kUtcTime, "301301000000Z", std::nullopt},                 // no such month
      {der::kUtcTime, "300101240000Z", std::nullopt},                 // hour 24
      {der::kUtcTime, "300101000060Z", std::nullopt},                 // second 60
      {der::kUtcTime, "3001010000Z", std::nullopt},                   // no seconds
      {der::kUtcTime, "300101000000+0100", std::nullopt},             // not UTC
      {der::kUtcTime, "30010100000 Z", std::nullopt},
      {der::kGeneralizedTime, "20300101000000.5Z", std::nullopt},  // fractions
      {der::kGeneralizedTime, "300101000000Z", std::nullopt},
      {der::kOctetString, "300101000000Z", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The OCTET STRING case carries valid time text and is refused for its tag alone.
    const OwnedElement e(der::encodeElement(c.tag, bytesOf(c.text)));
    auto t = x509::readTime(e.element);
    if (c.want) {
      ASSERT_TRUE(t.ok()) << t.error().text();
      EXPECT_EQ(*t, *c.want);
    } else {
      ASSERT_FALSE(t.ok());
      // Every refusal, whatever its cause, carries this one text.
      EXPECT_EQ(t.error().text(), "invalid certificate: malformed time");
    }
  }
}

// ---------------------------------------------------------------------------

// The signature AlgorithmIdentifier of a certificate or request.
Bytes signatureAlgorithmOf(const Bytes& signedDer) {
  auto outer = der::parseWhole(signedDer);
  EXPECT_TRUE(outer.ok());
  if (!outer.ok()) return {};
  // The signed structure is an outer SEQUENCE; its first inner element, skipped next, is the
  // signed body, and the second is the AlgorithmIdentifier.
  der::Reader r(outer->content);
  (void)r.next();
  auto alg = r.next();
  EXPECT_TRUE(alg.ok());
  // whole includes tag and length, so the result compares directly with
  // signatureAlgorithmIdentifier's output; on failure an empty vector is returned after the test
  // failure is recorded.
  return alg.ok() ? Bytes(alg->whole.begin(), alg->whole.end()) : Bytes();
}

// The writer must produce the openssl tool's identifier byte for byte, and reading it back must
// give the hash, the scheme and, for PSS, a salt of 32.
TEST(SignatureAlgorithm, WrittenAsTheOpensslToolWritesThem) {
  struct Case {
    const char* file;
    HashAlgorithm hash;
    RsaPadding scheme;
    uint32_t salt;
  } cases[] = {
      {"req.der", HashAlgorithm::Sha256, RsaPadding::Pkcs1v15, 0},
      {"client.der", HashAlgorithm::Sha256, RsaPadding::Pkcs1v15, 0},
      {"req-pss.der", HashAlgorithm::Sha256, RsaPadding::Pss, 32},
      {"pss-leaf.der", HashAlgorithm::Sha256, RsaPadding::Pss, 32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const Bytes theirs = signatureAlgorithmOf(x509Fixture(c.file));
    EXPECT_EQ(x509::signatureAlgorithmIdentifier(c.hash, c.scheme, c.salt), theirs);
    const OwnedElement id(theirs);
    auto read = x509::readSignatureAlgorithm(id.element);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->hash, c.hash);
    EXPECT_EQ(read->padding.scheme, c.scheme);
    if (c.scheme == RsaPadding::Pss) {
      EXPECT_EQ(read->padding.pssSaltLength, 32);
    }
  }
}

TEST(SignatureAlgorithm, PssDefaultsAreLeftOutAndReadBack) {
  // Expected identifiers in hex; the match is exact, so hexEncode must produce these same
  // lowercase digits.
  const std::string sha1Pss20 = "300d06092a864886f70d01010a3000";
  const std::string sha384Pss48 =
      "304106092a864886f70d01010a3034a00f300d06096086480165030402020500a11c301a06092a864886f70d0"
      "10108300d06096086480165030402020500a203020130";
  const std::string sha512Pkcs1 = "300d06092a864886f70d01010d0500";
  EXPECT_EQ(
      base::hexEncode(x509::signatureAlgorithmIdentifier(HashAlgorithm::Sha1, RsaPadding::Pss, 20)),
      sha1Pss20);
  EXPECT_EQ(base::hexEncode(
                x509::signatureAlgorithmIdentifier(HashAlgorithm::Sha384, RsaPadding::Pss, 48)),
            sha384Pss48);
  EXPECT_EQ(base::hexEncode(
                x509::signatureAlgorithmIdentifier(HashAlgorithm::Sha512, RsaPadding::Pkcs1v15)),
            sha512Pkcs1);

  // Four hashes with salts 0, 20, 32 and 222 make sixteen identifiers, each written and read back
  // to the same hash and salt, so a parameter left out as a default is restored on reading.
  for (auto hash :
       {HashAlgorithm::Sha1, HashAlgorithm::Sha256, HashAlgorithm::Sha384, HashAlgorithm::Sha512}) {
    for (uint32_t salt : {0u, 20u, 32u, 222u}) {
      SCOPED_TRACE(std::string(x509::hashAlgorithmName(hash)) + " salt " + std::to_string(salt));
      auto written = x509::signatureAlgorithmIdentifier(hash, RsaPadding::Pss, salt);
      const OwnedElement id(written);
      auto read = x509::readSignatureAlgorithm(id.element);
      ASSERT_TRUE(read);
      // The salt is held as int32_t, hence the cast.
      EXPECT_EQ(*read, (x509::SignatureAlgorithm{hash, {RsaPadding::Pss, int32_t(salt)}}));
    }
  }
}

TEST(SignatureAlgorithm, RefusesWhatIsNotUnderstood) {
  auto read = [](const char* hex) {
    // value() takes each literal as valid hex; OwnedElement then checks that it parses as one
    // element.
    const OwnedElement id(base::hexDecode(hex).value());
    return x509::readSignatureAlgorithm(id.element);
  };
  for (const char* bad : {
           "300d06092a864886f70d01010b0400",  // PKCS #1 with OCTET STRING parameters
           "300b06092a864886f70d010101",      // rsaEncryption is no signature
           "300b06092a864886f70d01010a",      // PSS without parameters
           // PSS whose MGF1 hash (SHA-1, the default) differs from the hash
           "301e06092a864886f70d01010a3011a00f300d06096086480165030402010500",
           // PSS with a trailer field other than 1
           "301206092a864886f70d01010a3005a303020102",
           // PSS with a negative salt length
           "301206092a864886f70d01010a3005a2030201ff",
       }) {
    SCOPED_TRACE(bad);
    // Each must read as no algorithm.
    EXPECT_FALSE(read(bad));
  }
  // Spelled-out defaults and absent hash parameters read like their DER form.
  auto spelled = read("301706092a864886f70d01010a300aa203020114a303020101");
  // The spelled-out identifier reads as SHA-1 with salt 20, the same value as the short PSS form
  // written above.
  ASSERT_TRUE(spelled);
  EXPECT_EQ(*spelled, (x509::SignatureAlgorithm{HashAlgorithm::Sha1, {RsaPadding::Pss, 20}}));
}

// ---------------------------------------------------------------------------

// The RSAPUBLICBLOB of rsa.key, from the modulus the openssl tool printed.
Bytes rsaPublicBlobOfFixture() {
  // rsa.modulus holds the modulus as hex text; line breaks are dropped and digits lowercased
  // before hexDecode.
  auto text = x509Fixture("rsa.modulus");
  std::string hex;
  for (char c : text)
    if (c != '\n' && c != '\r')
      hex += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto modulus = base::hexDecode(hex);
  EXPECT_TRUE(modulus.ok());
  if (!modulus.ok()) return {};
  Bytes blob;
  // Six little-endian 32-bit words, 24 bytes: the magic, the bit length 2048, the exponent length
  // 3, the modulus length 256 (2048 / 8), then two zero words; the damage cases below edit offsets
  // 3, 8 and 16 of this header.
  for (uint32_t v : {x509::kRsaPublicBlobMagic, 2048u, 3u, 256u, 0u, 0u})
    for (int i = 0; i < 4; ++i) blob.push_back(static_cast<uint8_t>(v >> (8 * i)));
  // The exponent 65537 big-endian, then the 256-byte modulus, for 24 + 3 + 256 = 283 bytes in all.
  blob.insert(blob.end(), {0x01, 0x00, 0x01});
  blob.insert(blob.end(), modulus->begin(), modulus->end());
  return blob;
}

TEST(RsaKeyEncodings, BlobAndSubjectPublicKeyInfoAgreeWithTheOpensslTool) {
  const Bytes spki = x509Fixture("rsa.spki.der");
  const Bytes blob = rsaPublicBlobOfFixture();
  ASSERT_EQ(blob.size(), 24u + 3 + 256);
  // Converting the blob must give the SubjectPublicKeyInfo the openssl tool wrote, byte for byte.
  EXPECT_EQ(x509::spkiFromRsaPublicBlob(blob).value(), spki);

  auto read = x509::readRsaPublicBlob(blob);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->bitLength, 2048u);
  // Leading zero bytes are no part of the encoding.
  Bytes padded(4, 0);
  padded.insert(padded.end(), read->modulus.begin(), read->modulus.end());
  // Four zero bytes before the modulus and one in the exponent 00 01 00 01 are dropped, giving the
  // same SPKI as the unpadded values.
  EXPECT_EQ(x509::rsaPublicKeyInfo(padded, Bytes{0, 1, 0, 1}), spki);

  auto key = x509::rsaPublicKey(spki);
  ASSERT_TRUE(key.ok());
  // Reading the SPKI back gives the blob's modulus; bits() and publicKeyInfo's modulusBits both
  // report 2048, and the exponent comes back minimal as 01 00 01.
  EXPECT_EQ(key->modulus, read->modulus);
  EXPECT_EQ(key->bits(), 2048u);
  auto facts = x509::publicKeyInfo(spki);
  ASSERT_TRUE(facts.ok());
  EXPECT_TRUE(facts->rsa);
  EXPECT_EQ(facts->modulusBits, 2048u);
  EXPECT_EQ(facts->exponent, (Bytes{0x01, 0x00, 0x01}));

  // Each damaged blob is a copy with one edit, leaving blob itself intact.
  auto damaged = [&](auto edit) {
    Bytes b = blob;
    edit(b);
    return b;
  };
  struct Case {
    const char* what;
    Bytes blob;
    bool notPublic;  // refused as no public blob at all
  } cases[] = {
      {"private blob magic", damaged([](Bytes& b) { b[3] = '2'; }), true},
      {"no full header", damaged([](Bytes& b) { b.resize(23); }), true},
      {"shorter than declared", damaged([](Bytes& b) { b.pop_back(); }), false},
      {"longer than declared", damaged([](Bytes& b) { b.push_back(0); }), false},
      {"a prime length", damaged([](Bytes& b) { b[16] = 1; }), false},
      {"no exponent", damaged([](Bytes& b) { b[8] = 0; }), false},
      {"an exponent of nine bytes", damaged([](Bytes& b) { b[8] = 9; }), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Only a changed magic and a short header carry kNotRsaPublicBlob; length mismatches, a
    // nonzero word at offset 16 and exponent lengths of 0 or 9 fail without it.
    auto r = x509::readRsaPublicBlob(c.blob);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().is(x509::kNotRsaPublicBlob), c.notPublic);
    auto s = x509::spkiFromRsaPublicBlob(c.blob);
    ASSERT_FALSE(s.ok());
    // spkiFromRsaPublicBlob reports every refusal with this one text.
    EXPECT_EQ(s.error().text(), "invalid RSA public key blob");
  }
  // Zero values read as a blob, but are no key.
  Bytes zeroExponent = damaged([](Bytes& b) { b[24] = b[25] = b[26] = 0; });
  // Offsets 24 to 26 are the three exponent bytes; zeroed, the layout still reads, but no SPKI is
  // written from a zero exponent.
  EXPECT_TRUE(x509::readRsaPublicBlob(zeroExponent).ok());
  EXPECT_FALSE(x509::spkiFromRsaPublicBlob(zeroExponent).ok());
}

TEST(RsaKeyEncodings, SubjectPublicKeyInfoRefusals) {
  const Bytes spki = x509Fixture("rsa.spki.der");
  Bytes trailing = spki;
  trailing.push_back(0);
  // rsaEncryption with parameters other than NULL.
  auto key = x509::rsaPublicKey(spki).value();
  auto n = der::encodeInteger(key.modulus);
  auto e = der::encodeInteger(key.exponent);
  auto bits = der::encodeBitString(der::encodeSequence({n, e}));
  auto rsaOid = der::encodeOid("1.2.840.113549.1.1.1");
  auto pssOid = der::encodeOid("1.2.840.113549.1.1.10");
  auto ecOid = der::encodeOid("1.2.840.10045.2.1");
  // An INTEGER 1 serves as parameters where rsaEncryption takes NULL.
  auto odd = der::encodeInteger(uint64_t{1});
  const Bytes withParams = der::encodeSequence({der::encodeSequence({rsaOid, odd}), bits});
  const Bytes pssKey = der::encodeSequence({der::encodeSequence({pssOid}), bits});
  const Bytes ecKey = der::encodeSequence({der::encodeSequence({ecOid}), bits});
  struct Case {
    const char* what;
    Bytes spki;
    const char* error;  // nullptr: an RSA key
    bool otherKey;      // publicKeyInfo reads it as a key that is no plain RSA key
  } cases[] = {
      {"restricted to PSS", pssKey, nullptr, true},
      {"another algorithm", ecKey, "verify signature: not an RSA key", true},
      {"trailing byte", trailing, "invalid public key: malformed DER", false},
      {"truncated", Bytes(spki.begin(), spki.end() - 1), "invalid public key: malformed DER",
       false},
      {"RSA with parameters", withParams, "invalid public key: malformed RSA parameters", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto k = x509::rsaPublicKey(c.spki);
    // The PSS-restricted key is still read as an RSA key; every other case is refused with its own
    // text.
    EXPECT_EQ(k.ok(), c.error == nullptr);
    if (c.error) {
      EXPECT_EQ(k.error().text(), c.error);
    }
    auto facts = x509::publicKeyInfo(c.spki);
    // publicKeyInfo succeeds only for the pssOid and ecOid keys, reporting each as no plain RSA
    // key; the malformed inputs fail there too.
    EXPECT_EQ(facts.ok(), c.otherKey);
    if (facts.ok()) {
      EXPECT_FALSE(facts->rsa);
    }
  }
}

}  // namespace
