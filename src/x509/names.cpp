/*
 * Decodes X.509 names into UTF-8 text. firstCommonName walks the RDN sets and their attribute
 * pairs, directoryString converts one value according to its string tag, and validUtf8 checks
 * UTF8String bytes before they are copied.
 */
#include "x509/names.h"

#include "base/encoding.h"
#include "x509/oids.h"

namespace x509 {

bool validUtf8(std::span<const uint8_t> s) {
  std::size_t i = 0;
  while (i < s.size()) {
    uint8_t c = s[i];
    std::size_t n;
    uint32_t cp;
    if (c < 0x80) {
      n = 0;
      cp = c;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // Written as a subtraction so that i + n cannot overflow; i < size keeps the left side from
    // wrapping.
    if (s.size() - i - 1 < n) return false;
    for (std::size_t k = 1; k <= n; k++) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    // kMin rejects overlong forms (C0 80 decodes to 0, which is below 0x80), and the range checks
    // reject surrogates and values past U+10FFFF, such as F4 90 80 80.
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

std::optional<std::string> directoryString(const der::Element& e) {
  auto c = e.content;
  switch (e.tag) {
    case der::kUtf8String:
      if (!validUtf8(c)) return std::nullopt;
      return std::string(c.begin(), c.end());
    case der::kPrintableString:
    case der::kIa5String: {
      for (uint8_t b : c)
        if (b >= 0x80) return std::nullopt;
      return std::string(c.begin(), c.end());
    }
    case der::kTeletexString: {  // read as Latin-1
      std::string out;
      // Each byte is taken as the code point of the same value.
      for (uint8_t b : c) base::appendUtf8(out, b);
      return out;
    }
    case der::kBmpString:  // two big-endian bytes per character, no surrogates
      return base::utf16ToUtf8(c, base::Utf16Order::BigEndian, base::Utf16Faults::RefuseSurrogates);
    case der::kUniversalString: {
      if (c.size() % 4 != 0) return std::nullopt;
      std::string out;
      for (std::size_t i = 0; i < c.size(); i += 4) {
        // Four big-endian bytes make one character, so 00 00 00 41 is U+0041.
        uint32_t cp = (static_cast<uint32_t>(c[i]) << 24) |
                      (static_cast<uint32_t>(c[i + 1]) << 16) |
                      (static_cast<uint32_t>(c[i + 2]) << 8) | c[i + 3];
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
        base::appendUtf8(out, cp);
      }
      return out;
    }
    default:
      return std::nullopt;
  }
}

base::Result<std::string> firstCommonName(const der::Element& name, std::string_view what) {
  auto invalid = [&] { return base::Error::New(std::string(what) + ": malformed name"); };
  if (name.tag != der::kSequence) return invalid();
  std::optional<std::string> cn;
  der::Reader rdns(name.content);
  while (!rdns.empty()) {
    auto rdn = rdns.optional(der::kSet);
    // An RDN SET must hold at least one attribute; an empty one is malformed.
    if (!rdn || rdn->content.empty()) return invalid();
    der::Reader atvs(rdn->content);
    while (!atvs.empty()) {
      auto atv = atvs.optional(der::kSequence);
      if (!atv) return invalid();
      der::Reader f(atv->content);
      auto type = f.optional(der::kObjectIdentifier);
      if (!type) return invalid();
      auto value = f.next();
      if (!value.ok() || !f.empty()) return invalid();
      auto id = der::oidText(type->content);
      if (!id) return invalid();
      // Only the first common name is decoded; later ones are skipped, but each must still be a
      // well-formed attribute pair.
      if (*id == oid::kCommonName && !cn) {
        cn = directoryString(*value);
        if (!cn) return base::Error::New(std::string(what) + ": invalid common name");
      }
    }
  }
  // A name with no common name attribute, including one with no RDNs at all, yields an empty
  // string rather than an error.
  return cn ? *cn : std::string();
}

}  // namespace x509
