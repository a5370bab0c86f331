/*
 * Reads and writes DER. Reader::next splits one identifier-length-value element off the unread
 * bytes, and expect, optional and parseWhole build on it. The integer and object identifier
 * helpers decode contents that the reader returns as views into the caller's buffer, so those
 * spans live only as long as that buffer. Encoders build elements bottom up: inner parts are
 * encoded first, then wrapped through encodeElement's length writer.
 */
#include "x509/der.h"

#include <algorithm>

namespace x509::der {

namespace {

const char* const kTruncated = "der: truncated element";
const char* const kBadLength = "der: invalid length";
const char* const kBadTag = "der: unsupported identifier";

// The content octets of the OBJECT IDENTIFIER `dotted`; nullopt unless it
// is at least two arcs of decimal digits separated by single dots.
std::optional<std::vector<uint8_t>> oidContent(std::string_view dotted) {
  std::vector<uint64_t> arcs;
  uint64_t cur = 0;
  bool digit = false;
  // Collects the arcs before encoding; an empty string, a leading, trailing or doubled dot, or any
  // non-digit returns nullopt.
  for (char c : dotted) {
    if (c == '.') {
      if (!digit) return std::nullopt;
      arcs.push_back(cur);
      cur = 0;
      digit = false;
    } else if (c >= '0' && c <= '9') {
      cur = cur * 10 + static_cast<uint64_t>(c - '0');
      digit = true;
    } else {
      return std::nullopt;
    }
  }
  if (!digit) return std::nullopt;
  arcs.push_back(cur);
  if (arcs.size() < 2) return std::nullopt;
  std::vector<uint8_t> enc;
  // Base-128, big-endian, with the continuation bit on every octet but the last, so 840 becomes
  // 0x86 0x48; septets are gathered low first in buf and emitted in reverse.
  auto put = [&](uint64_t v) {
    uint8_t buf[10];
    int n = 0;
    do {
      buf[n++] = static_cast<uint8_t>(v & 0x7F);
      v >>= 7;
    } while (v);
    while (n > 1) enc.push_back(static_cast<uint8_t>(buf[--n] | 0x80));
    enc.push_back(buf[0]);
  };
  // The first two arcs share one value, 40 times the first plus the second, so 1.2 becomes 42,
  // octet 0x2A.
  put(arcs[0] * 40 + arcs[1]);
  for (std::size_t i = 2; i < arcs.size(); ++i) put(arcs[i]);
  return enc;
}

}  // namespace

base::Result<Element> Reader::next() {
  Bytes in = data_.subspan(pos_);
  if (in.size() < 2) return base::Error::New(kTruncated);
  uint8_t tag = in[0];
  if ((tag & 0x1F) == 0x1F) return base::Error::New(kBadTag);
  std::size_t header = 2;
  uint64_t length = in[1];
  if (length & 0x80) {
    std::size_t octets = length & 0x7F;
    // 0x80 is the indefinite form (BER only); more than four length
    // octets cannot describe anything this reader is given.
    if (octets == 0 || octets > 4) return base::Error::New(kBadLength);
    if (in.size() < 2 + octets) return base::Error::New(kTruncated);
    length = 0;
    // Big-endian length octets, so 0x82 0x01 0x2C gives 300 with a four-byte header.
    for (std::size_t i = 0; i < octets; ++i) length = (length << 8) | in[2 + i];
    // Minimal form: no leading zero octet, and the long form only for 128+.
    if (in[2] == 0 || length < 0x80) return base::Error::New(kBadLength);
    header += octets;
  }
  // The earlier checks keep header within in.size(), so this subtraction cannot wrap, and no sum
  // can overflow.
  if (length > in.size() - header) return base::Error::New(kTruncated);
  Element e;
  e.tag = tag;
  e.content = in.subspan(header, static_cast<std::size_t>(length));
  e.whole = in.subspan(0, header + static_cast<std::size_t>(length));
  pos_ += e.whole.size();
  return e;
}

base::Result<Element> Reader::expect(uint8_t tag) {
  if (empty()) return base::Error::New(kTruncated);
  if (peekTag() != tag) return base::Error::New("der: unexpected tag");
  return next();
}

std::optional<Element> Reader::optional(uint8_t tag) {
  if (empty() || peekTag() != tag) return std::nullopt;
  auto e = next();
  if (!e.ok()) return std::nullopt;
  return *e;
}

base::Result<Element> parseWhole(Bytes data) {
  Reader r(data);
  auto e = r.next();
  if (!e.ok()) return e.error();
  if (!r.empty()) return base::Error::New("der: trailing data");
  return e;
}

base::Result<int64_t> smallInteger(const Element& e) {
  if (e.tag != kInteger || e.content.empty()) return base::Error::New("der: not an integer");
  Bytes m = integerMagnitude(e.content);
  // integerMagnitude keeps at least one byte and content is non-empty, so m[0] exists; a top bit
  // still set after stripping means a negative value.
  if (m[0] & 0x80) return base::Error::New("der: negative integer");
  if (m.size() > 8 || (m.size() == 8 && (m[0] & 0x80)))
    return base::Error::New("der: integer too large");
  int64_t v = 0;
  for (uint8_t b : m) v = (v << 8) | b;
  return v;
}

Bytes integerMagnitude(Bytes content) {
  // Drops a 00 only before a byte whose top bit is clear, and an FF only before one whose top bit
  // is set, so the sign survives: 00 00 7F becomes 7F, while 00 80 stays.
  while (content.size() > 1 && ((content[0] == 0x00 && !(content[1] & 0x80)) ||
                                (content[0] == 0xFF && (content[1] & 0x80))))
    content = content.subspan(1);
  return content;
}

std::optional<std::vector<uint8_t>> unsignedInteger(Bytes content) {
  if (content.empty() || (content[0] & 0x80) != 0) return std::nullopt;
  // A leading zero is allowed only as a needed sign octet, as in 00 80; 00 7F is refused.
  if (content.size() > 1 && content[0] == 0 && (content[1] & 0x80) == 0) return std::nullopt;
  std::size_t skip = 0;
  while (skip < content.size() && content[skip] == 0) skip++;
  return std::vector<uint8_t>(content.begin() + static_cast<std::ptrdiff_t>(skip), content.end());
}

std::optional<int64_t> unsignedSmallInteger(Bytes content) {
  auto bytes = unsignedInteger(content);
  if (!bytes || bytes->size() > 7) return std::nullopt;
  int64_t v = 0;
  for (uint8_t b : *bytes) v = (v << 8) | b;
  return v;
}

bool oidEquals(Bytes content, std::string_view dotted) {
  // Compares encodings without decoding, so content with non-minimal arcs never matches, and
  // dotted text that does not parse matches nothing.
  auto enc = oidContent(dotted);
  return enc && content.size() == enc->size() &&
         std::equal(enc->begin(), enc->end(), content.begin());
}

std::optional<std::string> oidText(Bytes content) {
  if (content.empty() || (content.back() & 0x80) != 0) return std::nullopt;
  std::string out;
  uint64_t value = 0;
  bool firstArc = true;
  bool atStart = true;
  // Traced on 2A 86 48: 0x2A is 42, giving 1.2; then 0x86 and 0x48 accumulate (6 << 7) | 0x48 =
  // 840, giving 1.2.840.
  for (uint8_t b : content) {
    if (atStart && b == 0x80) return std::nullopt;  // not minimal
    atStart = false;
    if (value > (UINT64_MAX >> 7)) return std::nullopt;
    value = (value << 7) | (b & 0x7F);
    if ((b & 0x80) != 0) continue;
    if (firstArc) {
      // Every first value of 80 or more belongs to top arc 2, whose second arc is unbounded, so
      // 1079 reads as 2.999.
      uint64_t top = value < 40 ? 0 : value < 80 ? 1 : 2;
      out += std::to_string(top);
      out += '.';
      out += std::to_string(value - 40 * top);
      firstArc = false;
    } else {
      out += '.';
      out += std::to_string(value);
    }
    value = 0;
    atStart = true;
  }
  return out;
}

std::vector<uint8_t> encodeElement(uint8_t tag, Bytes content) {
  std::vector<uint8_t> out;
  out.reserve(content.size() + 6);
  out.push_back(tag);
  std::size_t n = content.size();
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
  } else {
    uint8_t bytes[sizeof(std::size_t)];
    int count = 0;
    // Long form: the length's bytes are gathered low first, then written high first after 0x80 |
    // count, so 300 gives 0x82 0x01 0x2C.
    for (std::size_t v = n; v != 0; v >>= 8) bytes[count++] = static_cast<uint8_t>(v);
    out.push_back(static_cast<uint8_t>(0x80 | count));
    for (int i = count - 1; i >= 0; i--) out.push_back(bytes[i]);
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

std::vector<uint8_t> encodeSequence(std::initializer_list<Bytes> parts) {
  std::vector<uint8_t> content;
  for (auto p : parts) content.insert(content.end(), p.begin(), p.end());
  return encodeElement(kSequence, content);
}

std::vector<uint8_t> encodeOid(std::string_view dotted) {
  return encodeElement(kObjectIdentifier, oidContent(dotted).value_or(std::vector<uint8_t>()));
}

std::vector<uint8_t> encodeInteger(Bytes magnitude) {
  std::size_t skip = 0;
  while (skip < magnitude.size() && magnitude[skip] == 0) skip++;
  std::vector<uint8_t> content;
  // An empty or all-zero magnitude becomes the single byte 00, and a leading byte of 0x80 or more
  // gets a 00 sign octet, so 80 encodes as 02 02 00 80.
  if (skip == magnitude.size() || (magnitude[skip] & 0x80) != 0) content.push_back(0);
  content.insert(content.end(), magnitude.begin() + static_cast<std::ptrdiff_t>(skip),
                 magnitude.end());
  return encodeElement(kInteger, content);
}

std::vector<uint8_t> encodeInteger(uint64_t value) {
  uint8_t bytes[8];
  // Spells the value as eight big-endian bytes and lets the span overload strip the leading zeros,
  // so 5 becomes 02 01 05.
  for (int i = 0; i < 8; i++) bytes[7 - i] = static_cast<uint8_t>(value >> (8 * i));
  return encodeInteger(Bytes(bytes));
}

std::vector<uint8_t> encodeNull() { return {kNull, 0}; }

std::vector<uint8_t> encodeBitString(Bytes bytes) {
  std::vector<uint8_t> content;
  content.reserve(bytes.size() + 1);
  // The first content octet of a BIT STRING counts the unused bits in the last byte, and it is
  // always 0 here.
  content.push_back(0);
  content.insert(content.end(), bytes.begin(), bytes.end());
  return encodeElement(kBitString, content);
}

}  // namespace x509::der
