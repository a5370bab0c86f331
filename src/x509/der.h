// DER, the distinguished encoding of ASN.1: one small, bounds-checked
// reader and one writer for every structure the agent reads or makes
// (certificates, requests, keys, embedded signatures).
//
// The reader never recurses on its own: the caller walks each level
// explicitly, so hostile nesting costs nothing. Only definite, minimal
// lengths and single-byte identifiers (tag numbers below 31) are accepted;
// anything else is an error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace x509::der {

using Bytes = std::span<const uint8_t>;

// Identifier octets.
inline constexpr uint8_t kBoolean = 0x01;
inline constexpr uint8_t kInteger = 0x02;
inline constexpr uint8_t kBitString = 0x03;
inline constexpr uint8_t kOctetString = 0x04;
inline constexpr uint8_t kNull = 0x05;
inline constexpr uint8_t kObjectIdentifier = 0x06;
inline constexpr uint8_t kUtf8String = 0x0C;
inline constexpr uint8_t kPrintableString = 0x13;
inline constexpr uint8_t kTeletexString = 0x14;
inline constexpr uint8_t kIa5String = 0x16;
inline constexpr uint8_t kUtcTime = 0x17;
inline constexpr uint8_t kGeneralizedTime = 0x18;
inline constexpr uint8_t kUniversalString = 0x1C;
inline constexpr uint8_t kBmpString = 0x1E;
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
  // An OPTIONAL field: the next element when it carries `tag`; otherwise
  // nothing is consumed. nullopt also when that element is malformed, which
  // leaves the reader where it was (so a caller that then requires the
  // reader to be empty refuses it).
  std::optional<Element> optional(uint8_t tag);

 private:
  Bytes data_;
  std::size_t pos_ = 0;
};

// Exactly one element spanning all of `data`.
base::Result<Element> parseWhole(Bytes data);

// The value of a non-negative INTEGER element that fits in 63 bits;
// redundant sign octets are tolerated.
base::Result<int64_t> smallInteger(const Element& e);

// The magnitude of an INTEGER's content without redundant sign octets, so
// two encodings of one number compare equal byte for byte. Empty content
// stays empty.
Bytes integerMagnitude(Bytes content);

// A non-negative INTEGER content in its one DER spelling, as big-endian
// bytes without leading zeros (empty for zero); nullopt when negative, empty
// or not minimally encoded.
std::optional<std::vector<uint8_t>> unsignedInteger(Bytes content);
// The same for a value below 2^56.
std::optional<int64_t> unsignedSmallInteger(Bytes content);

// Whether an OBJECT IDENTIFIER content encodes `dotted`
// ("1.2.840.113549.1.7.2").
bool oidEquals(Bytes content, std::string_view dotted);
// The dotted text of an OBJECT IDENTIFIER content; nullopt when malformed
// (empty, an unfinished or non-minimal arc, an arc beyond 64 bits).
std::optional<std::string> oidText(Bytes content);

// Writing: each function returns one whole element.
std::vector<uint8_t> encodeElement(uint8_t tag, Bytes content);
// A SEQUENCE of already encoded elements, in order.
std::vector<uint8_t> encodeSequence(std::initializer_list<Bytes> parts);
// An OBJECT IDENTIFIER from dotted text, which must be well formed (at
// least two arcs, digits only); this encodes the program's own constants.
std::vector<uint8_t> encodeOid(std::string_view dotted);
// A non-negative INTEGER from big-endian magnitude bytes (leading zeros are
// dropped, a zero byte is added when the top bit is set).
std::vector<uint8_t> encodeInteger(Bytes magnitude);
std::vector<uint8_t> encodeInteger(uint64_t value);
std::vector<uint8_t> encodeNull();
// A BIT STRING with no unused bits.
std::vector<uint8_t> encodeBitString(Bytes bytes);

}  // namespace x509::der
