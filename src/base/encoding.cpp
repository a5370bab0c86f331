/*
 * Implements the strict Base64 and hex codecs and the UTF-16 to UTF-8 conversion. The Base64
 * decoder works one four-character quantum at a time through a 256-entry reverse table, refuses
 * anything base64Encode would not have written, and reports the offset of the first bad character.
 * utf16ToUtf8 reads code units in the chosen byte order and hands each character to appendUtf8.
 */
#include "base/encoding.h"

#include <array>

namespace base {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kHexDigits[] = "0123456789abcdef";

// Alphabet value of each byte, or -1.
constexpr std::array<int8_t, 256> makeDecodeTable() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  // Only alphabet characters get a value; '=' stays -1, which the decoder uses to tell misplaced
  // padding from other bad characters.
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kDecode = makeDecodeTable();

Error base64Error(std::string what, std::size_t offset) {
  return Error::New("base64: " + what + " at offset " + std::to_string(offset));
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::string base64Encode(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    // One leftover byte gives two characters and two pads: byte 0x4D sets v to 0x4D0000, whose
    // indices 19 and 16 give TQ==.
    uint32_t v = uint32_t{bytes[i]} << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    uint32_t v = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

Result<std::vector<uint8_t>> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return Error::New("base64: length is not a multiple of 4");
  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t q = 0; q < text.size(); q += 4) {
    const bool last = q + 4 == text.size();
    // Padding may only end the last quantum, as "x=" or "xx" + "==".
    std::size_t pad = 0;
    if (last) {
      // Padding is recognized only here: in any earlier quantum, or at a position this test does
      // not cover such as the third character of xx=x, '=' reaches the table as -1 and is refused.
      if (text[q + 3] == '=') pad = text[q + 2] == '=' ? 2 : 1;
    }
    uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const std::size_t at = q + k;
      if (k >= 4 - pad) continue;  // a padding position checked above
      const int d = kDecode[static_cast<uint8_t>(text[at])];
      if (d < 0) {
        if (text[at] == '=') return base64Error("misplaced padding", at);
        return base64Error("invalid character", at);
      }
      // Character k fills the 6 bits below bit 24 - 6k, so four characters make one 24-bit group
      // with the first byte in bits 23..16.
      v |= static_cast<uint32_t>(d) << (18 - 6 * k);
    }
    out.push_back(static_cast<uint8_t>(v >> 16));
    if (pad < 2) out.push_back(static_cast<uint8_t>(v >> 8));
    if (pad < 1) out.push_back(static_cast<uint8_t>(v));
    // The bits after the last encoded byte must be zero, or two texts would
    // decode to the same bytes.
    const uint32_t unused = pad == 2 ? (v & 0xFFFF) : pad == 1 ? (v & 0xFF) : 0;
    // Example: TR== keeps 12 bits, of which only the top 8 make the byte; R is 17, leaving 0001 in
    // the masked bits, so it is refused while TQ== passes. The offset names the last data
    // character.
    if (unused != 0) return base64Error("non-zero trailing bits", q + 3 - pad);
  }
  return out;
}

std::string hexEncode(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out += kHexDigits[b >> 4];
    out += kHexDigits[b & 15];
  }
  return out;
}

Result<std::vector<uint8_t>> hexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return Error::New("hex: odd length");
  std::vector<uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = hexValue(text[i]);
    if (hi < 0) return Error::New("hex: invalid character at offset " + std::to_string(i));
    const int lo = hexValue(text[i + 1]);
    if (lo < 0) return Error::New("hex: invalid character at offset " + std::to_string(i + 1));
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

void appendUtf8(std::string& out, uint32_t codePoint) {
  const uint32_t cp = codePoint;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    // Example: U+00E9 gives 0xC3 then 0xA9, the lead byte carrying the top 5 bits and the trailer
    // the low 6.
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

std::optional<std::string> utf16ToUtf8(std::span<const uint8_t> bytes, Utf16Order order,
                                       Utf16Faults faults) {
  constexpr uint32_t kReplacement = 0xFFFD;
  const bool refuse = faults == Utf16Faults::RefuseSurrogates;
  if (refuse && bytes.size() % 2 != 0) return std::nullopt;
  const std::size_t units = bytes.size() / 2;
  auto unit = [&](std::size_t i) {
    const uint32_t first = bytes[2 * i], second = bytes[2 * i + 1];
    return order == Utf16Order::LittleEndian ? first | (second << 8) : (first << 8) | second;
  };
  auto isHigh = [](uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; };
  auto isLow = [](uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; };
  std::string out;
  for (std::size_t i = 0; i < units; ++i) {
    uint32_t u = unit(i);
    if (!isHigh(u) && !isLow(u)) {
      appendUtf8(out, u);
      continue;
    }
    if (refuse) return std::nullopt;
    if (isHigh(u) && i + 1 < units && isLow(unit(i + 1))) {
      // A high surrogate followed by a low one makes one character: D83D DE00 gives 0x10000 +
      // 0xF400 + 0x200 = U+1F600, and both units are consumed.
      appendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (unit(i + 1) - 0xDC00));
      ++i;
      continue;
    }
    // A lone low surrogate, or a high one not followed by a low one, becomes U+FFFD; only that
    // unit is consumed, so the next is read afresh.
    appendUtf8(out, kReplacement);
  }
  // Only Replace mode reaches here with an odd count, since refusing mode returned earlier; the
  // odd byte adds one U+FFFD.
  if (bytes.size() % 2 != 0) appendUtf8(out, kReplacement);
  return out;
}

}  // namespace base
