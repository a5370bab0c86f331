// The DER reader's strictness and the Authenticode digest ranges, on
// hand-made bytes (the signed images are covered by the package tests).
#include <gtest/gtest.h>

#include <vector>

#include "pe/certificate_table.h"
#include "pe/der.h"

namespace {

using Bytes = std::vector<uint8_t>;

TEST(DerReader, AcceptsOnlyDefiniteMinimalLowTagEncodings) {
  struct Case {
    const char* what;
    Bytes bytes;
    bool ok;
  } cases[] = {
      {"short form", {0x30, 0x03, 0x02, 0x01, 0x05}, true},
      {"long form for 128 bytes",
       [] {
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto e = pe::der::parseWhole(c.bytes);
    EXPECT_EQ(e.ok(), c.ok);
    if (e.ok()) EXPECT_EQ(e->whole.size(), c.bytes.size());
  }
}

TEST(DerReader, IntegersAndObjectIdentifiers) {
  auto integer = [](Bytes content) {
    Bytes b{pe::der::kInteger, static_cast<uint8_t>(content.size())};
    b.insert(b.end(), content.begin(), content.end());
    return pe::der::smallInteger(*pe::der::parseWhole(b));
  };
  EXPECT_EQ(*integer({0x01}), 1);
  EXPECT_EQ(*integer({0x00, 0x80}), 128);
  EXPECT_FALSE(integer({0xFF}).ok());                          // negative
  EXPECT_FALSE(integer({0x01, 0, 0, 0, 0, 0, 0, 0, 0}).ok());  // too large
  EXPECT_FALSE(integer({}).ok());

  // Redundant sign octets do not make another number; 128 and -128 differ.
  const Bytes a{0x00, 0x00, 0x80}, b{0x00, 0x80}, n{0xFF, 0xFF, 0x80}, m{0x80};
  auto mag = [](const Bytes& x) {
    auto s = pe::der::integerMagnitude(x);
    return Bytes(s.begin(), s.end());
  };
  EXPECT_EQ(mag(a), b);
  EXPECT_EQ(mag(n), m);
  EXPECT_NE(mag(b), mag(m));

  const Bytes signedData{0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x02};
  EXPECT_TRUE(pe::der::oidEquals(signedData, "1.2.840.113549.1.7.2"));
  EXPECT_FALSE(pe::der::oidEquals(signedData, "1.2.840.113549.1.7.1"));
  EXPECT_FALSE(pe::der::oidEquals(signedData, "1.2.840.113549.1.7"));
  for (const char* bad : {"", "1", "1..2", "1.2.", "a.b"})
    EXPECT_FALSE(pe::der::oidEquals(signedData, bad)) << bad;
}

TEST(AuthenticodeRanges, LeaveOutChecksumEntryAndTable) {
  pe::ImageLayout layout;
  layout.checksumOffset = 100;
  layout.certificateEntryOffset = 200;
  auto ranges = [&](uint32_t table, uint32_t size, uint64_t fileSize) {
    layout.certificates = {table, size};
    auto d = pe::authenticodeRanges(layout, fileSize);
    std::vector<std::pair<uint64_t, uint64_t>> out;
    for (auto r : d.ranges) out.push_back({r.offset, r.length});
    return std::make_pair(out, d.zeroPadding);
  };
  using V = std::vector<std::pair<uint64_t, uint64_t>>;
  // A signed image: the table at the end is left out.
  EXPECT_EQ(ranges(1000, 48, 1048),
            std::make_pair(V{{0, 100}, {104, 96}, {208, 792}}, uint64_t{0}));
  // Bytes appended after the table count.
  EXPECT_EQ(ranges(1000, 48, 1060),
            std::make_pair(V{{0, 100}, {104, 96}, {208, 792}, {1048, 12}}, uint64_t{0}));
  // Unsigned and not a multiple of 8: zero padding as the signer adds it.
  EXPECT_EQ(ranges(0, 0, 1003), std::make_pair(V{{0, 100}, {104, 96}, {208, 795}}, uint64_t{5}));
  // A table that does not lie inside the file, or overlaps the headers, is
  // hashed like any other bytes.
  EXPECT_EQ(ranges(1000, 48, 1040),
            std::make_pair(V{{0, 100}, {104, 96}, {208, 832}}, uint64_t{0}));
  EXPECT_EQ(ranges(150, 8, 1040), std::make_pair(V{{0, 100}, {104, 96}, {208, 832}}, uint64_t{0}));
}

}  // namespace
