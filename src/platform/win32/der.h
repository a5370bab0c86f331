// DER for the X.509, PKCS #10 and key structures of the crypto seam: the
// shared strict reader (pe/der.h) with the few things it lacks here (object
// identifiers as dotted text, strict unsigned integers, optional elements),
// and a small writer for requests and public keys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pe/der.h"

namespace platform::der {

inline constexpr uint8_t kBoolean = 0x01;
inline constexpr uint8_t kInteger = 0x02;
inline constexpr uint8_t kBitString = 0x03;
inline constexpr uint8_t kOctetString = 0x04;
inline constexpr uint8_t kNull = 0x05;
inline constexpr uint8_t kOid = 0x06;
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
// Context-specific tags: constructed [n] and primitive [n].
constexpr uint8_t contextConstructed(int n) { return static_cast<uint8_t>(0xA0 | n); }
constexpr uint8_t contextPrimitive(int n) { return static_cast<uint8_t>(0x80 | n); }

using pe::der::Element;
using pe::der::Reader;

// Reading on top of the shared reader, with absence as nullopt: the next
// element (nullopt when malformed or at the end), the next one only when it
// carries `tag` (nothing consumed otherwise), and exactly one element
// spanning all of `data`.
std::optional<Element> next(Reader& r);
std::optional<Element> nextIf(Reader& r, uint8_t tag);
std::optional<Element> single(std::span<const uint8_t> data);

// The dotted text of an OBJECT IDENTIFIER content; nullopt when malformed.
std::optional<std::string> oidText(std::span<const uint8_t> content);

// A non-negative INTEGER content as big-endian bytes without leading zeros
// (empty for zero); nullopt when negative or not minimally encoded.
std::optional<std::vector<uint8_t>> unsignedInteger(std::span<const uint8_t> content);
// A small non-negative INTEGER; nullopt when out of range or malformed.
std::optional<int64_t> smallInteger(std::span<const uint8_t> content);

// Writer: each function returns one whole element.
std::vector<uint8_t> element(uint8_t tag, std::span<const uint8_t> content);
std::vector<uint8_t> sequence(std::initializer_list<std::span<const uint8_t>> parts);
std::vector<uint8_t> oid(std::string_view dotted);
// A non-negative INTEGER from big-endian magnitude bytes (leading zeros are
// dropped, a zero byte is added when the top bit is set).
std::vector<uint8_t> integer(std::span<const uint8_t> magnitude);
std::vector<uint8_t> smallInteger(int64_t value);
std::vector<uint8_t> null();
// A BIT STRING with no unused bits.
std::vector<uint8_t> bitString(std::span<const uint8_t> bytes);

}  // namespace platform::der
