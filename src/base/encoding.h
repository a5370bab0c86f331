// Byte encodings used on the wire and in state files: standard Base64 and
// lower-case hexadecimal. Decoders are strict: every input has exactly one
// accepted spelling, so a value cannot be smuggled past a comparison by
// re-encoding it. Also the UTF-8 writer and the UTF-16 reader shared by the
// texts that come from Windows and from certificates.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace base {

// Standard alphabet (A-Z a-z 0-9 + /) with "=" padding.
std::string base64Encode(std::span<const uint8_t> bytes);

// Accepts only the canonical output of base64Encode: length a multiple of 4,
// padding present where needed and only at the end, standard alphabet only,
// no whitespace or line breaks, and zero bits after the last encoded byte.
// The empty text decodes to no bytes.
Result<std::vector<uint8_t>> base64Decode(std::string_view text);

// Two lower-case digits per byte.
std::string hexEncode(std::span<const uint8_t> bytes);

// Accepts exactly the characters 0-9 and a-f, two per byte. Upper-case digits
// are refused, so the text of a digest compares byte for byte with what
// hexEncode writes.
Result<std::vector<uint8_t>> hexDecode(std::string_view text);

// Appends the UTF-8 form of `codePoint` (at most U+10FFFF; the caller keeps
// surrogates out if the text must be valid UTF-8).
void appendUtf8(std::string& out, uint32_t codePoint);

enum class Utf16Order { LittleEndian, BigEndian };

// What utf16ToUtf8 does with code units that do not make a character.
enum class Utf16Faults {
  // A surrogate pair is one character; an unpaired surrogate, and a lone last
  // byte, each become U+FFFD. Never refuses.
  Replace,
  // Two-byte characters only: any surrogate, paired or not, or an odd byte
  // count refuses the text.
  RefuseSurrogates,
};

// UTF-16 `bytes` in `order` as UTF-8, or nullopt where `faults` refuses them.
std::optional<std::string> utf16ToUtf8(std::span<const uint8_t> bytes, Utf16Order order,
                                       Utf16Faults faults);

}  // namespace base
