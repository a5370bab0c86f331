/*
 * Checks that uuidV4FromBytes turns 16 bytes into lower-case 8-4-4-4-12 text. It sets only the
 * version nibble of byte 6 to 4 and the top two bits of byte 8 to binary 10. Its output must
 * always pass validDeviceID.
 */
#include "base/uuid.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "base/validators.h"

namespace {

TEST(UuidV4, SetsVersionAndVariantAndKeepsEveryOtherBit) {
  struct Case {
    std::array<uint8_t, 16> bytes;
    const char* want;
  };
  // In the last case byte 6, 0xa6, keeps its low nibble and becomes 0x46, and byte 8, 0x4f,
  // becomes 0x8f. All-zero input still gives a non-nil value.
  const Case cases[] = {
      {{}, "00000000-0000-4000-8000-000000000000"},
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
        0xff},
       "ffffffff-ffff-4fff-bfff-ffffffffffff"},
      {{0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e,
        0x0f},
       "00010203-0405-4607-8809-0a0b0c0d0e0f"},
      {{0xde, 0xad, 0xbe, 0xef, 0x12, 0x34, 0xa6, 0x78, 0x4f, 0xed, 0xc0, 0xff, 0xee, 0x00, 0x11,
        0x22},
       "deadbeef-1234-4678-8fed-c0ffee001122"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::uuidV4FromBytes(c.bytes), c.want);
  }
}

TEST(UuidV4, EveryOutputIsAValidDeviceID) {
  // A simple byte generator walks through many bit patterns of bytes 6 and 8.
  uint32_t x = 0x12345678;
  for (int round = 0; round < 512; ++round) {
    std::array<uint8_t, 16> b;
    for (auto& v : b) {
      // A linear congruential step modulo 2^32; the top byte is taken because the low bits of such
      // a generator repeat quickly.
      x = x * 1664525u + 1013904223u;
      v = static_cast<uint8_t>(x >> 24);
    }
    const std::string id = base::uuidV4FromBytes(b);
    ASSERT_TRUE(base::validDeviceID(id)) << id;
    // Index 14 is the version digit; index 19 holds the variant digit, which can only be 8, 9, a
    // or b.
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
  }
}

TEST(UuidV4, AcceptsAPlainByteArray) {
  uint8_t raw[16] = {};
  raw[15] = 0x5a;
  EXPECT_EQ(base::uuidV4FromBytes(raw), "00000000-0000-4000-8000-00000000005a");
}

}  // namespace
