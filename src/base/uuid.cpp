/*
 * Copies the input, sets the version and variant bits, and writes each byte as two hex digits
 * between four hyphens.
 */
#include "base/uuid.h"

namespace base {

std::string uuidV4FromBytes(std::span<const uint8_t, 16> random) {
  constexpr char kDigits[] = "0123456789abcdef";
  uint8_t b[16];
  for (std::size_t i = 0; i < 16; ++i) b[i] = random[i];
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // variant 10xx (RFC 4122)
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 groups.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kDigits[b[i] >> 4];
    out += kDigits[b[i] & 15];
  }
  return out;
}

}  // namespace base
