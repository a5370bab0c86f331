/*
 * Reads, checks and writes the enrollment configuration. readEnrollmentConfig reads at most 64
 * KiB, decodes the JSON in local-state mode into an EnrollmentConfig, then checks the origin
 * against the approved one and each field through the valid* predicates. The token, pin and ID
 * predicates test byte ranges through allOf, while the registration name is decoded as UTF-8 one
 * code point at a time. writeEnrollmentConfig runs the local path guard, encodes the struct and
 * creates the file once, reporting a create or move failure as an existing configuration.
 */
#include "identity/enrollment_config.h"

#include <cstdint>

#include "product/layout.h"
#include "product/local_state.h"

namespace identity {

namespace {

// Cap handed to readAtMost; a result larger than it is still treated as over the limit.
constexpr std::size_t kMaxConfigBytes = 65536;
// Counted in code points, not bytes: 200 four-byte characters make 800 bytes and still pass.
constexpr std::size_t kMaxRegistrationNameCodePoints = 200;

// Decodes one UTF-8 sequence at `i`; false on malformed input (overlong
// forms, surrogates and values past U+10FFFF included).
bool nextCodePoint(std::string_view s, std::size_t& i, uint32_t& cp) {
  auto byte = [&](std::size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t b0 = byte(i);
  std::size_t len;
  uint32_t min;
  if (b0 < 0x80) {
    cp = b0;
    i += 1;
    return true;
  } else if ((b0 & 0xE0) == 0xC0) {
    // Lead byte 110xxxxx keeps 5 payload bits; `min` rejects overlong forms, e.g. C0 80 decodes to
    // 0, which is below 0x80 and fails.
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return false;
  }
  // A sequence cut off by the end of the string fails here, before any continuation byte is read
  // past the end.
  if (i + len > s.size()) return false;
  for (std::size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return false;
    // Each continuation byte adds 6 bits: E2 82 AC gives ((0x2 << 6 | 0x02) << 6) | 0x2C = 0x20AC.
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  i += len;
  return true;
}

// Unicode White_Space.
bool isUnicodeSpace(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

bool isControl(uint32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

template <class Pred>
bool allOf(std::string_view s, std::size_t minLen, std::size_t maxLen, Pred ok) {
  // Bounds are in bytes, which equal characters here because every predicate passed in accepts
  // only ASCII.
  if (s.size() < minLen || s.size() > maxLen) return false;
  for (char c : s)
    if (!ok(c)) return false;
  return true;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlnum(char c) { return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

bool validRegistrationName(std::string_view name) {
  std::size_t count = 0;
  uint32_t first = 0, last = 0;
  for (std::size_t i = 0; i < name.size();) {
    uint32_t cp;
    // Stops at the first malformed sequence or control character; nothing after it is examined.
    if (!nextCodePoint(name, i, cp) || isControl(cp)) return false;
    if (count == 0) first = cp;
    last = cp;
    // Fails as soon as the 201st code point is decoded, so an overlong name is not scanned to its
    // end.
    if (++count > kMaxRegistrationNameCodePoints) return false;
  }
  // An empty name leaves count at 0 and fails; only the first and last code points are tested for
  // white space, so inner spaces are allowed.
  return count >= 1 && !isUnicodeSpace(first) && !isUnicodeSpace(last);
}

bool validEnrollmentToken(std::string_view token) {
  return allOf(token, 32, 256, [](char c) { return isAlnum(c) || c == '_' || c == '-'; });
}

bool validAuthorityPin(std::string_view pin) {
  return allOf(pin, 64, 64, [](char c) { return isDigit(c) || (c >= 'a' && c <= 'f'); });
}

bool validRustDeskID(std::string_view id) { return allOf(id, 6, 12, isDigit); }

base::Error readEnrollmentConfig(base::Reader& input, EnrollmentConfig& config,
                                 std::string_view approvedOrigin) {
  auto bytes = base::readAtMost(input, kMaxConfigBytes);
  if (!bytes.ok() || bytes->size() > kMaxConfigBytes) {
    // Only this failure clears `config`; a decode or validation failure leaves whatever was
    // decoded in place.
    config = EnrollmentConfig{};
    return base::Error::New(kConfigReadLimit);
  }
  if (auto err = base::json::decode(*bytes, config, base::json::DecodeMode::LocalState)) {
    if (err.is(base::json::kTrailingData)) return base::Error::New(kConfigTrailing);
    return base::Error::New(kConfigInvalid);
  }
  // Accepts the approved origin exactly or with one added slash: for approved "X", both "X" and
  // "X/" pass but "X//" does not.
  if (config.Origin != approvedOrigin && config.Origin != std::string(approvedOrigin) + "/")
    return base::Error::New(kConfigUnapprovedOrigin);
  // A server ID of zero or below is refused along with any malformed string field.
  if (!validAuthorityPin(config.AuthorityPin) || !validEnrollmentToken(config.Token) ||
      !validRegistrationName(config.Hostname) || !validRustDeskID(config.RustDeskID) ||
      config.ServerID <= 0)
    return base::Error::New(kConfigInvalidSettings);
  return base::Error();
}

base::Error writeEnrollmentConfig(const std::string& path, const EnrollmentConfig& config) {
  if (auto err = product::safeLocalPath(path)) return err;
  auto encoded = base::json::encode(config);
  if (!encoded.ok()) return encoded.error();
  // The encoded JSON gets a trailing newline before it is written.
  auto result = product::createLocalFileOnce(path, *encoded + "\n");
  using Step = product::CreateOnceResult::Step;
  // Create and Move failures both become kConfigExists whatever their cause; Guard and Write
  // failures return the step's own error.
  switch (result.failedStep) {
    case Step::None:
      return base::Error();
    case Step::Create:
    case Step::Move:
      return base::Error::New(kConfigExists);
    case Step::Guard:
    case Step::Write:
      break;
  }
  return result.error;
}

}  // namespace identity
