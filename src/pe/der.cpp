/*
 * Decodes DER elements one at a time from a byte span. Reader::next splits off the identifier, the
 * length and the value, and advances its position only when the whole element fits, so a failed
 * read leaves the reader where it was. expect and parseWhole build on next. smallInteger and
 * oidEquals interpret a decoded element's content, and smallInteger uses integerMagnitude to strip
 * redundant sign octets first.
 */
#include "pe/der.h"

#include <algorithm>
#include <string>
#include <vector>

namespace pe::der {

namespace {

const char* const kTruncated = "der: truncated element";
const char* const kBadLength = "der: invalid length";
const char* const kBadTag = "der: unsupported identifier";

}  // namespace

base::Result<Element> Reader::next() {
  Bytes in = data_.subspan(pos_);
  if (in.size() < 2) return base::Error::New(kTruncated);
  uint8_t tag = in[0];
  // Low five bits of 0x1F announce a multi-octet tag number, which is refused.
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
    // Big-endian: 0x82 0x01 0x00 gives 256, while 0x81 0x7F (127) fails the minimal-form test
    // below.
    for (std::size_t i = 0; i < octets; ++i) length = (length << 8) | in[2 + i];
    // Minimal form: no leading zero octet, and the long form only for 128+.
    if (in[2] == 0 || length < 0x80) return base::Error::New(kBadLength);
    header += octets;
  }
  // Compared by subtraction, which cannot wrap because header is at most in.size() by now, so a
  // huge declared length cannot overflow a sum.
  if (length > in.size() - header) return base::Error::New(kTruncated);
  Element e;
  e.tag = tag;
  e.content = in.subspan(header, static_cast<std::size_t>(length));
  e.whole = in.subspan(0, header + static_cast<std::size_t>(length));
  pos_ += e.whole.size();
  return e;
}

base::Result<Element> Reader::expect(uint8_t tag) {
  // Checked before peekTag, whose 0 for an empty reader would otherwise be reported as a tag
  // mismatch.
  if (empty()) return base::Error::New(kTruncated);
  if (peekTag() != tag) return base::Error::New("der: unexpected tag");
  return next();
}

base::Result<Element> parseWhole(Bytes data) {
  Reader r(data);
  auto e = r.next();
  if (!e.ok()) return e.error();
  // One element followed by anything, even a second valid element, is refused.
  if (!r.empty()) return base::Error::New("der: trailing data");
  return e;
}

base::Result<int64_t> smallInteger(const Element& e) {
  if (e.tag != kInteger || e.content.empty()) return base::Error::New("der: not an integer");
  Bytes m = integerMagnitude(e.content);
  // After stripping, a set top bit means a negative number: content 0xFF 0x80 reduces to 0x80,
  // which is -128.
  if (m[0] & 0x80) return base::Error::New("der: negative integer");
  if (m.size() > 8 || (m.size() == 8 && (m[0] & 0x80)))
    return base::Error::New("der: integer too large");
  int64_t v = 0;
  // At most eight octets with a clear top bit, so the shifts stay within int64_t: content 0x00
  // 0x80 keeps both octets and yields 128.
  for (uint8_t b : m) v = (v << 8) | b;
  return v;
}

Bytes integerMagnitude(Bytes content) {
  // A leading 0x00 is redundant only before an octet with a clear top bit, and a leading 0xFF only
  // before one with a set top bit: 0x00 0x00 0x7F becomes 0x7F, but 0x00 0x80 stays.
  while (content.size() > 1 && ((content[0] == 0x00 && !(content[1] & 0x80)) ||
                                (content[0] == 0xFF && (content[1] & 0x80))))
    content = content.subspan(1);
  return content;
}

bool oidEquals(Bytes content, std::string_view dotted) {
  std::vector<uint64_t> arcs;
  uint64_t cur = 0;
  bool digit = false;
  for (char c : dotted) {
    if (c == '.') {
      // Empty arcs, as in "1..2" or with a leading or trailing dot, fail.
      if (!digit) return false;
      arcs.push_back(cur);
      cur = 0;
      digit = false;
    } else if (c >= '0' && c <= '9') {
      cur = cur * 10 + static_cast<uint64_t>(c - '0');
      digit = true;
    } else {
      return false;
    }
  }
  if (!digit) return false;
  arcs.push_back(cur);
  // The first two arcs share one encoded subidentifier, so at least two are needed.
  if (arcs.size() < 2) return false;
  std::vector<uint8_t> enc;
  // Writes one value in base 128, most significant group first, with the top bit set on every
  // octet but the last: 840 becomes 0x86 0x48.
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
  // For "1.2.840" this first subidentifier is 1*40+2 = 42 (0x2A).
  put(arcs[0] * 40 + arcs[1]);
  for (std::size_t i = 2; i < arcs.size(); ++i) put(arcs[i]);
  // The whole content must match, so a prefix or a longer identifier compares unequal.
  return content.size() == enc.size() && std::equal(enc.begin(), enc.end(), content.begin());
}

}  // namespace pe::der
