// The DER reader's strictness and the writer, on hand-made bytes.
#include "x509/der.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

namespace der = x509::der;
using Bytes = std::vector<uint8_t>;

// Copies der::Bytes into a std::vector so it can be compared with Bytes literals.
Bytes copy(der::Bytes b) { return Bytes(b.begin(), b.end()); }

TEST(DerReader, AcceptsOnlyDefiniteMinimalLowTagEncodings) {
  // Each input must read as exactly one element; ok says whether parseWhole accepts it.
  struct Case {
    const char* what;
    Bytes bytes;
    bool ok;
  } cases[] = {
      {"short form", {0x30, 0x03, 0x02, 0x01, 0x05}, true},
      {"long form for 128 bytes",
       [] {
         // 128 is the smallest length needing the long form, one octet 0x81 then 0x80; b grows to
         // 3 + 128 bytes.
         Bytes b{0x04, 0x81, 0x80};
         b.resize(3 + 128, 0xAA);
         return b;
       }(),
       true},
      {"indefinite length", {0x30, 0x80, 0x02, 0x01, 0x05, 0x00, 0x00}, false},
      {"long form for a short length", {0x30, 0x81, 0x03, 0x02, 0x01, 0x05}, false},
      {"leading zero length octet", {0x30, 0x82, 0x00, 0x03, 0x02, 0x01, 0x05}, false},
      {"five length octets", {0x30, 0x85, 0x00, 0x00, 0x00, 0x00, 0x03}, false},
      {"high tag number", {0x1F, 0x81, 0x01, 0x00}, false},
      {"content past the end", {0x30, 0x05, 0x02, 0x01}, false},
      {"lone identifier", {0x30}, false},
      {"trailing byte", {0x05, 0x00, 0x00}, false},
  };
  // Refused here: an indefinite length, a long form where the short form fits, a leading zero
  // length octet, five length octets, the 0x1F high-tag-number form, content running past the
  // input, and anything after the element.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto e = der::parseWhole(c.bytes);
    EXPECT_EQ(e.ok(), c.ok);
    if (e.ok()) {
      // whole covers identifier, length and content, so its size equals the input's.
      EXPECT_EQ(e->whole.size(), c.bytes.size());
    }
  }
}

TEST(DerReader, OptionalFieldsConsumeOnlyAWellFormedMatch) {
  // [0] { INTEGER 1 }, then an INTEGER whose length runs past the end.
  const Bytes bytes{0xA0, 0x03, 0x02, 0x01, 0x01, 0x02, 0x05, 0x00};
  der::Reader r(bytes);
  // A tag mismatch returns nothing and leaves the position unchanged.
  EXPECT_FALSE(r.optional(der::kInteger));  // another tag: nothing consumed
  // contextConstructed(0) matches the first byte, 0xA0, and content is the inner INTEGER element.
  auto v = r.optional(der::contextConstructed(0));
  ASSERT_TRUE(v);
  EXPECT_EQ(copy(v->content), (Bytes{0x02, 0x01, 0x01}));
  // The INTEGER claims five content bytes where only one remains; optional does not consume it, so
  // peekTag still sees it and next() reports the error.
  EXPECT_FALSE(r.optional(der::kInteger));  // malformed: nothing consumed
  EXPECT_FALSE(r.empty());
  EXPECT_EQ(r.peekTag(), der::kInteger);
  EXPECT_FALSE(r.next().ok());
}

TEST(DerReader, IntegersAndObjectIdentifiers) {
  // Builds an INTEGER with a one-octet short-form length, which holds for content up to 127 bytes.
  auto integer = [](Bytes content) {
    Bytes b{der::kInteger, static_cast<uint8_t>(content.size())};
    b.insert(b.end(), content.begin(), content.end());
    // parseWhole's result is dereferenced unchecked; every content passed here is short and
    // well-formed.
    return der::smallInteger(*der::parseWhole(b));
  };
  EXPECT_EQ(*integer({0x01}), 1);
  // The leading zero keeps 0x80 positive, giving 128.
  EXPECT_EQ(*integer({0x00, 0x80}), 128);
  EXPECT_FALSE(integer({0xFF}).ok());                          // negative
  // 0x01 followed by eight zero octets is 2^64, more than smallInteger returns.
  EXPECT_FALSE(integer({0x01, 0, 0, 0, 0, 0, 0, 0, 0}).ok());  // too large
  EXPECT_FALSE(integer({}).ok());

  // Redundant sign octets do not make another number; 128 and -128 differ.
  const Bytes a{0x00, 0x00, 0x80}, b{0x00, 0x80}, n{0xFF, 0xFF, 0x80}, m{0x80};
  // integerMagnitude drops sign octets that repeat the next bit: 00 00 80 becomes 00 80 and FF FF
  // 80 becomes 80, so 128 and -128 stay apart.
  auto mag = [](const Bytes& x) { return copy(der::integerMagnitude(x)); };
  EXPECT_EQ(mag(a), b);
  EXPECT_EQ(mag(n), m);
  EXPECT_NE(mag(b), mag(m));

  // OID content bytes only, without tag and length.
  const Bytes signedData{0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x02};
  EXPECT_TRUE(der::oidEquals(signedData, "1.2.840.113549.1.7.2"));
  EXPECT_FALSE(der::oidEquals(signedData, "1.2.840.113549.1.7.1"));
  // A prefix of the identifier does not match.
  EXPECT_FALSE(der::oidEquals(signedData, "1.2.840.113549.1.7"));
  // Malformed dotted text is no match rather than an error.
  for (const char* bad : {"", "1", "1..2", "1.2.", "a.b"})
    EXPECT_FALSE(der::oidEquals(signedData, bad)) << bad;
}

// unsignedInteger accepts only the minimal non-negative spelling and returns the magnitude without
// its sign octet, so zero becomes an empty vector.
TEST(DerReader, UnsignedIntegersHaveOneSpelling) {
  struct Case {
    Bytes content;
    std::optional<Bytes> magnitude;
  } cases[] = {
      {{0x00}, Bytes{}},
      {{0x7F}, Bytes{0x7F}},
      {{0x00, 0x80}, Bytes{0x80}},
      {{0x01, 0x00, 0x01}, Bytes{0x01, 0x00, 0x01}},
      {{}, std::nullopt},            // no content
      {{0x80}, std::nullopt},        // negative
      {{0x00, 0x7F}, std::nullopt},  // a redundant leading zero
      {{0x00, 0x00, 0x80}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.content));
    EXPECT_EQ(der::unsignedInteger(c.content), c.magnitude);
  }
  // These inputs are magnitudes: seven bytes are accepted, the eight-byte 2^56 is not, and a
  // leading zero is refused as non-minimal.
  EXPECT_EQ(der::unsignedSmallInteger(Bytes{0x01, 0x00}), 256);
  EXPECT_EQ(der::unsignedSmallInteger(Bytes{0x7F, 0, 0, 0, 0, 0, 0}), 0x7F000000000000);
  EXPECT_FALSE(der::unsignedSmallInteger(Bytes{0x01, 0, 0, 0, 0, 0, 0, 0}));  // 2^56
  EXPECT_FALSE(der::unsignedSmallInteger(Bytes{0x00, 0x01}));
}

TEST(DerReader, ObjectIdentifierText) {
  // For 2.999.3, 0x88 0x37 is base-128 8·128 + 55 = 1079, and 1079 − 80 leaves 999 under first arc
  // 2. The last case's arc is 2·128^9 = 2^64, past the 64-bit range, and is refused.
  struct Case {
    Bytes content;
    std::optional<std::string> text;
  } cases[] = {
      {{0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x0b}, "1.2.840.113549.1.1.11"},
      {{0x55, 0x1d, 0x25, 0x00}, "2.5.29.37.0"},
      {{0x88, 0x37, 0x03}, "2.999.3"},  // a first arc pair beyond 80
      {{0x00}, "0.0"},
      {{}, std::nullopt},
      {{0x2a, 0x86}, std::nullopt},        // an unfinished arc
      {{0x2a, 0x80, 0x01}, std::nullopt},  // a non-minimal arc
      {{0x2a, 0x82, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.content));
    EXPECT_EQ(der::oidText(c.content), c.text);
    if (c.text) {
      // Writing the text back must give the same content bytes, inside an OBJECT IDENTIFIER
      // element.
      auto written = der::encodeOid(*c.text);
      auto e = der::parseWhole(written);
      ASSERT_TRUE(e.ok());
      EXPECT_EQ(e->tag, der::kObjectIdentifier);
      EXPECT_EQ(copy(e->content), c.content);
    }
  }
}

TEST(DerWriter, ElementsReadBackAsWritten) {
  // Lengths on both sides of each length form.
  for (std::size_t n : {0u, 1u, 127u, 128u, 255u, 256u, 65535u, 65536u}) {
    // The sizes straddle 127/128 for short against long form, and 255/256 and 65535/65536 for one,
    // two and three length octets.
    SCOPED_TRACE(n);
    const Bytes content(n, 0x5A);
    auto written = der::encodeElement(der::kOctetString, content);
    auto e = der::parseWhole(written);
    ASSERT_TRUE(e.ok()) << e.error().text();
    EXPECT_EQ(e->tag, der::kOctetString);
    EXPECT_EQ(copy(e->content), content);
  }
  // 128 content bytes need the header 04 81 80, three bytes.
  EXPECT_EQ(der::encodeElement(der::kOctetString, Bytes(128, 0)).size(), 3u + 128);

  // From a uint64 encodeInteger adds a zero octet before a set top bit (128 becomes 00 80); from
  // bytes it drops redundant leading zeros but keeps one a set top bit needs, and empty input
  // writes zero. encodeBitString prefixes an unused-bits count of 0.
  struct Case {
    Bytes written;
    Bytes want;
  } cases[] = {
      {der::encodeInteger(uint64_t{0}), {0x02, 0x01, 0x00}},
      {der::encodeInteger(uint64_t{127}), {0x02, 0x01, 0x7F}},
      {der::encodeInteger(uint64_t{128}), {0x02, 0x02, 0x00, 0x80}},
      {der::encodeInteger(uint64_t{65537}), {0x02, 0x03, 0x01, 0x00, 0x01}},
      {der::encodeInteger(Bytes{0x00, 0x00, 0x01}), {0x02, 0x01, 0x01}},
      {der::encodeInteger(Bytes{0x00, 0xFF}), {0x02, 0x02, 0x00, 0xFF}},
      {der::encodeInteger(Bytes{}), {0x02, 0x01, 0x00}},
      {der::encodeNull(), {0x05, 0x00}},
      {der::encodeBitString(Bytes{0xAB}), {0x03, 0x02, 0x00, 0xAB}},
      {der::encodeSequence({Bytes{0x05, 0x00}, Bytes{0x02, 0x01, 0x01}}),
       {0x30, 0x05, 0x05, 0x00, 0x02, 0x01, 0x01}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.written, c.want);

  // A written integer is the strict reader's one spelling of its value.
  auto big = der::encodeInteger(UINT64_MAX);
  auto e = der::parseWhole(big);
  ASSERT_TRUE(e.ok());
  // UINT64_MAX is written with a leading zero octet, nine content bytes, and unsignedInteger gives
  // back eight 0xFF.
  EXPECT_EQ(der::unsignedInteger(e->content), Bytes(8, 0xFF));
}

}  // namespace
