// A small, bounds-checked reader of DER (the distinguished encoding of
// ASN.1) for the structures of embedded signatures. It never recurses on
// its own: the caller walks each level explicitly, so hostile nesting costs
// nothing. Only definite, minimal lengths and single-byte identifiers
// (tag numbers below 31) are accepted; anything else is an error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace pe::der {

using Bytes = std::span<const uint8_t>;

// Identifier octets used by the signature structures.
inline constexpr uint8_t kInteger = 0x02;
inline constexpr uint8_t kBitString = 0x03;
inline constexpr uint8_t kOctetString = 0x04;
inline constexpr uint8_t kNull = 0x05;
inline constexpr uint8_t kObjectIdentifier = 0x06;
inline constexpr uint8_t kSequence = 0x30;
inline constexpr uint8_t kSet = 0x31;
// Context-specific tags: [n] constructed (EXPLICIT, or IMPLICIT over a
// constructed type) and [n] primitive.
constexpr uint8_t contextConstructed(uint8_t n) { return static_cast<uint8_t>(0xA0 | n); }
constexpr uint8_t contextPrimitive(uint8_t n) { return static_cast<uint8_t>(0x80 | n); }

// One encoded element.
struct Element {
  uint8_t tag = 0;
  Bytes content;  // the value octets
  Bytes whole;    // identifier, length and value octets
};

// Reads consecutive elements from a run of bytes.
class Reader {
 public:
  explicit Reader(Bytes data) : data_(data) {}

  bool empty() const { return pos_ == data_.size(); }
  // The bytes not read yet.
  Bytes rest() const { return data_.subspan(pos_); }
  // The identifier of the next element, or 0 when none is left.
  uint8_t peekTag() const { return empty() ? 0 : data_[pos_]; }

  // The next element, whatever its tag.
  base::Result<Element> next();
  // The next element, which must carry `tag`.
  base::Result<Element> expect(uint8_t tag);

 private:
  Bytes data_;
  std::size_t pos_ = 0;
};

// Exactly one element spanning all of `data`.
base::Result<Element> parseWhole(Bytes data);

// The value of a non-negative INTEGER that fits in 63 bits.
base::Result<int64_t> smallInteger(const Element& e);

// The magnitude of an INTEGER's content without redundant sign octets, so
// two encodings of one number compare equal byte for byte. Empty content
// stays empty.
Bytes integerMagnitude(Bytes content);

// Whether an OBJECT IDENTIFIER element's content encodes `dotted`
// ("1.2.840.113549.1.7.2").
bool oidEquals(Bytes content, std::string_view dotted);

}  // namespace pe::der
