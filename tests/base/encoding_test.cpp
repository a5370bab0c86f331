#include "base/encoding.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<uint8_t> bytesOf(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64, EncodesStandardVectorsAndDecodesThemBack) {
  struct Case {
    std::string plain, encoded;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/"},  // the two characters beyond letters and digits
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoded);
    EXPECT_EQ(base::base64Encode(bytesOf(c.plain)), c.encoded);
    auto back = base::base64Decode(c.encoded);
    ASSERT_TRUE(back.ok()) << back.error().text();
    EXPECT_EQ(*back, bytesOf(c.plain));
  }
}

TEST(Base64, RoundTripsEveryByteValueAtEveryPaddingLength) {
  std::vector<uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[static_cast<std::size_t>(i)] = static_cast<uint8_t>(255 - i);
  for (std::size_t n : {256u, 255u, 254u}) {
    std::vector<uint8_t> in(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n));
    auto back = base::base64Decode(base::base64Encode(in));
    ASSERT_TRUE(back.ok()) << back.error().text();
    EXPECT_EQ(*back, in);
  }
}

TEST(Base64, RefusesEverythingButTheCanonicalSpelling) {
  struct Case {
    std::string text, why;
  };
  const std::vector<Case> cases = {
      {"Zg", "base64: length is not a multiple of 4"},
      {"Zg=", "base64: length is not a multiple of 4"},
      {"Zm9vY", "base64: length is not a multiple of 4"},
      {"Zh==", "base64: non-zero trailing bits at offset 1"},  // "f" with a stray low bit
      {"Zm9=", "base64: non-zero trailing bits at offset 2"},
      {"Zg==Zg==", "base64: misplaced padding at offset 2"},  // padding before the end
      {"Z===", "base64: misplaced padding at offset 1"},
      {"====", "base64: misplaced padding at offset 0"},
      {"Zg=a", "base64: misplaced padding at offset 2"},
      {"Zm-v", "base64: invalid character at offset 2"},  // URL alphabet
      {"Zm_v", "base64: invalid character at offset 2"},
      {"Zm9v\nYmFy", "base64: length is not a multiple of 4"},
      {"Zm9v\r\nYm", "base64: invalid character at offset 4"},
      {" Zg=", "base64: invalid character at offset 0"},
      {"Zm9v\xc3\xa9Zg", "base64: invalid character at offset 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = base::base64Decode(c.text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.why);
  }
}

TEST(Hex, EncodesLowerCaseAndDecodesOnlyLowerCase) {
  const std::vector<uint8_t> bytes = {0x00, 0x01, 0x7f, 0x80, 0xab, 0xcd, 0xef, 0xff};
  EXPECT_EQ(base::hexEncode(bytes), "00017f80abcdefff");
  auto back = base::hexDecode("00017f80abcdefff");
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, bytes);
  auto empty = base::hexDecode("");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());

  struct Case {
    std::string text, why;
  };
  const std::vector<Case> refused = {
      {"abc", "hex: odd length"},
      {"AB", "hex: invalid character at offset 0"},  // upper case is refused
      {"aB", "hex: invalid character at offset 1"},
      {"0g", "hex: invalid character at offset 1"},
      {"00 1", "hex: invalid character at offset 2"},
      {"0x00", "hex: invalid character at offset 1"},
      {"00\n0", "hex: invalid character at offset 2"},
      {"\xd9\xa0\xd9\xa1", "hex: invalid character at offset 0"},  // Arabic-Indic digits
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.text);
    auto r = base::hexDecode(c.text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.why);
  }
}

}  // namespace
