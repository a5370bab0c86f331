/*
 * Adds to the shared strict DER reader some wrappers that return nullopt, decoders for object
 * identifiers and minimal unsigned integers, and a writer that builds whole elements. Readers
 * report no details: any malformed or absent input is nullopt. Each writer function ends in
 * element(), which chooses the short or long length form. sequence(), oid(), integer() and
 * bitString() build their content first, then wrap it with their tag.
 */
#include "platform/win32/der.h"

#include <initializer_list>

namespace platform::der {

std::optional<Element> next(Reader& r) {
  auto e = r.next();
  if (!e.ok()) return std::nullopt;
  return *e;
}

// Peeks at the tag first, so a missing optional element leaves the reader where it was.
std::optional<Element> nextIf(Reader& r, uint8_t tag) {
  if (r.empty() || r.peekTag() != tag) return std::nullopt;
  return next(r);
}

std::optional<Element> single(std::span<const uint8_t> data) {
  auto e = pe::der::parseWhole(data);
  if (!e.ok()) return std::nullopt;
  return *e;
}

std::optional<std::string> oidText(std::span<const uint8_t> content) {
  // A last byte with the continuation bit set means the final arc is unfinished.
  if (content.empty() || (content.back() & 0x80) != 0) return std::nullopt;
  std::string out;
  uint64_t value = 0;
  bool firstArc = true;
  bool atStart = true;
  for (uint8_t b : content) {
    // A leading 0x80 pads an arc with zero bits, which DER forbids.
    if (atStart && b == 0x80) return std::nullopt;  // not minimal
    atStart = false;
    // Rejects an arc that would overflow 64 bits on the next shift.
    if (value > (UINT64_MAX >> 7)) return std::nullopt;
    value = (value << 7) | (b & 0x7F);
    if ((b & 0x80) != 0) continue;
    if (firstArc) {
      // The first value packs two arcs: 42 gives "1.2", 85 gives "2.5". Every value from 80 up
      // belongs to top arc 2.
      uint64_t top = value < 40 ? 0 : value < 80 ? 1 : 2;
      out += std::to_string(top) + "." + std::to_string(value - 40 * top);
      firstArc = false;
    } else {
      out += "." + std::to_string(value);
    }
    value = 0;
    atStart = true;
  }
  return out;
}

std::optional<std::vector<uint8_t>> unsignedInteger(std::span<const uint8_t> content) {
  if (content.empty() || (content[0] & 0x80) != 0) return std::nullopt;
  // Rejects a redundant leading zero: 00 7F is not minimal, but 00 80 is, since its zero keeps the
  // value positive.
  if (content.size() > 1 && content[0] == 0 && (content[1] & 0x80) == 0) return std::nullopt;
  std::size_t skip = 0;
  while (skip < content.size() && content[skip] == 0) skip++;
  return std::vector<uint8_t>(content.begin() + static_cast<std::ptrdiff_t>(skip), content.end());
}

std::optional<int64_t> smallInteger(std::span<const uint8_t> content) {
  auto bytes = unsignedInteger(content);
  // At most 7 bytes, so the value stays below int64's sign bit.
  if (!bytes || bytes->size() > 7) return std::nullopt;
  int64_t v = 0;
  for (uint8_t b : *bytes) v = (v << 8) | b;
  return v;
}

std::vector<uint8_t> element(uint8_t tag, std::span<const uint8_t> content) {
  std::vector<uint8_t> out;
  out.reserve(content.size() + 6);
  out.push_back(tag);
  std::size_t n = content.size();
  // Lengths below 128 take one byte. Longer ones take 0x80|count followed by count big-endian
  // bytes, e.g. 300 gives 82 01 2C.
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
  } else {
    uint8_t bytes[8];
    int count = 0;
    for (std::size_t v = n; v != 0; v >>= 8) bytes[count++] = static_cast<uint8_t>(v);
    out.push_back(static_cast<uint8_t>(0x80 | count));
    for (int i = count - 1; i >= 0; i--) out.push_back(bytes[i]);
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

std::vector<uint8_t> sequence(std::initializer_list<std::span<const uint8_t>> parts) {
  std::vector<uint8_t> content;
  for (auto p : parts) content.insert(content.end(), p.begin(), p.end());
  return element(kSequence, content);
}

std::vector<uint8_t> oid(std::string_view dotted) {
  std::vector<uint64_t> arcs;
  uint64_t v = 0;
  for (char c : dotted) {
    if (c == '.') {
      arcs.push_back(v);
      v = 0;
    } else {
      v = v * 10 + static_cast<uint64_t>(c - '0');
    }
  }
  arcs.push_back(v);
  std::vector<uint8_t> content;
  auto put = [&](uint64_t arc) {
    uint8_t tmp[10];
    int n = 0;
    do {
      tmp[n++] = static_cast<uint8_t>(arc & 0x7F);
      arc >>= 7;
    } while (arc != 0);
    // Base 128, most significant group first, with the high bit set on every byte but the last:
    // 840 becomes 86 48.
    for (int i = n - 1; i >= 0; i--)
      content.push_back(static_cast<uint8_t>(tmp[i] | (i ? 0x80 : 0)));
  };
  // The first two arcs are joined as 40*first+second, so "1.2.840" encodes as 2A 86 48.
  put(arcs[0] * 40 + (arcs.size() > 1 ? arcs[1] : 0));
  for (std::size_t i = 2; i < arcs.size(); i++) put(arcs[i]);
  return element(kOid, content);
}

std::vector<uint8_t> integer(std::span<const uint8_t> magnitude) {
  std::size_t skip = 0;
  while (skip < magnitude.size() && magnitude[skip] == 0) skip++;
  std::vector<uint8_t> content;
  // A zero magnitude becomes the single byte 00, and a set top bit gets a 00 prefix: magnitude 80
  // gives 02 02 00 80.
  if (skip == magnitude.size() || (magnitude[skip] & 0x80) != 0) content.push_back(0);
  content.insert(content.end(), magnitude.begin() + static_cast<std::ptrdiff_t>(skip),
                 magnitude.end());
  return element(kInteger, content);
}

std::vector<uint8_t> smallInteger(int64_t value) {
  uint8_t bytes[8];
  // Writes eight big-endian bytes and lets integer() drop the leading zeros: 65537 gives 02 03 01
  // 00 01.
  for (int i = 0; i < 8; i++) bytes[7 - i] = static_cast<uint8_t>(value >> (8 * i));
  return integer(bytes);
}

std::vector<uint8_t> null() { return {kNull, 0}; }

std::vector<uint8_t> bitString(std::span<const uint8_t> bytes) {
  std::vector<uint8_t> content;
  content.reserve(bytes.size() + 1);
  // The leading 0 is the count of unused bits.
  content.push_back(0);
  content.insert(content.end(), bytes.begin(), bytes.end());
  return element(kBitString, content);
}

}  // namespace platform::der
