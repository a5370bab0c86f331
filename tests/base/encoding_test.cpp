/*
 * Tests base's Base64, hex and UTF-16 conversions, mostly table-driven with SCOPED_TRACE naming
 * the failing case. Base64 must encode the standard padded alphabet and decode only the canonical
 * spelling, with exact error texts carrying offsets. Hex encodes in lower case and decodes only
 * lower case. utf16ToUtf8 decodes both byte orders and, as asked, either replaces each fault with
 * U+FFFD or refuses surrogates altogether.
 */
#include "base/encoding.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

// Copies bytes one for one; chars above 0x7F keep their value, as in the "\xfb\xff\xbf" case.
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

// Bytes run 255 down to 0. Lengths 256, 255 and 254 leave 1, 0 and 2 bytes in the last group,
// giving "==", no padding and "=" in turn.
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
  // The length check comes before the character scan: "Zm9v\nYmFy" has 9 characters and fails on
  // length, while "Zm9v\r\nYm" has 8 and fails on the CR at offset 4. "Zh==" fails because 'h'
  // sets bits beyond the one data byte.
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
  // Covers 0x00, 0xff, the 0x7f/0x80 edge and each letter a to f.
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
  // Odd length is checked before characters, so "abc" fails on length though all three are valid;
  // a multibyte character is reported at its first byte.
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

TEST(Utf16, DecodesBothByteOrdersAndHandlesFaultsAsAsked) {
  using base::Utf16Faults;
  using base::Utf16Order;
  constexpr auto LE = Utf16Order::LittleEndian;
  constexpr auto BE = Utf16Order::BigEndian;
  constexpr auto Replace = Utf16Faults::Replace;
  constexpr auto Refuse = Utf16Faults::RefuseSurrogates;
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    Utf16Order order;
    Utf16Faults faults;
    std::optional<std::string> want;
  };
  // In Replace mode, an unpaired high or low surrogate becomes one U+FFFD (EF BF BD) and the next
  // unit is decoded normally. So in "two highs then a low" only the first high is replaced, and a
  // leftover odd byte is replaced too. RefuseSurrogates fails on the same inputs.
  const std::vector<Case> cases = {
      {"empty", {}, LE, Replace, ""},
      {"empty, strict", {}, BE, Refuse, ""},
      // Each length of UTF-8 at its edges.
      {"one byte",
       {0x7F, 0x00, 0x41, 0x00},
       LE,
       Replace,
       "\x7f"
       "A"},
      {"two bytes", {0x80, 0x00, 0xFF, 0x07}, LE, Replace, "\xc2\x80\xdf\xbf"},
      {"three bytes", {0x00, 0x08, 0xFF, 0xFF}, LE, Replace, "\xe0\xa0\x80\xef\xbf\xbf"},
      {"lowest pair", {0x00, 0xD8, 0x00, 0xDC}, LE, Replace, "\xf0\x90\x80\x80"},
      {"highest pair", {0xFF, 0xDB, 0xFF, 0xDF}, LE, Replace, "\xf4\x8f\xbf\xbf"},
      {"big endian",
       {0x20, 0xAC, 0x00, 0x41},
       BE,
       Refuse,
       "\xe2\x82\xac"
       "A"},
      {"big endian pair", {0xD8, 0x3D, 0xDE, 0x00}, BE, Replace, "\xf0\x9f\x98\x80"},
      // Replace: every fault is one U+FFFD and decoding goes on.
      {"high at the end", {0x41, 0x00, 0x3D, 0xD8}, LE, Replace, "A\xef\xbf\xbd"},
      {"high before a letter",
       {0x3D, 0xD8, 0x41, 0x00},
       LE,
       Replace,
       "\xef\xbf\xbd"
       "A"},
      {"lone low",
       {0x00, 0xDE, 0x41, 0x00},
       LE,
       Replace,
       "\xef\xbf\xbd"
       "A"},
      {"pair reversed", {0x00, 0xDE, 0x3D, 0xD8}, LE, Replace, "\xef\xbf\xbd\xef\xbf\xbd"},
      {"two highs then a low",
       {0x3D, 0xD8, 0x3D, 0xD8, 0x00, 0xDE},
       LE,
       Replace,
       "\xef\xbf\xbd\xf0\x9f\x98\x80"},
      {"odd byte count", {0x41, 0x00, 0x42}, LE, Replace, "A\xef\xbf\xbd"},
      // RefuseSurrogates: two-byte characters only.
      {"pair refused", {0xD8, 0x3D, 0xDE, 0x00}, BE, Refuse, std::nullopt},
      {"lone low refused", {0x00, 0x41, 0xDC, 0x00}, BE, Refuse, std::nullopt},
      {"odd byte count refused", {0x00, 0x41, 0x00}, BE, Refuse, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A nullopt in want expects the input to be refused, with no string produced.
    EXPECT_EQ(base::utf16ToUtf8(c.bytes, c.order, c.faults), c.want);
  }
}

}  // namespace
