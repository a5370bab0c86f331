/*
 * Checks the agent's fixed text formats with hand-written scanners over string_view. Small ASCII
 * predicates feed two cursor helpers, consume and takeWhile, which advance a view the caller
 * holds; each validator chains them left to right and returns false at the first mismatch. Only
 * the sensitive-word search decodes UTF-8, and only where a pattern letter or wildcard needs it.
 */
#include "base/validators.h"

#include <initializer_list>

namespace base {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isAlnum(char c) { return isDigit(c) || isLetter(c); }
bool isLowerHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f'); }
bool isHex(char c) { return isLowerHex(c) || (c >= 'A' && c <= 'F'); }
bool isFileNameChar(char c) { return isAlnum(c) || c == '_' || c == '.' || c == '-'; }

// 8-4-4-4-12 digits, each accepted by `digit`.
template <class Pred>
bool isGuidText(std::string_view s, Pred digit) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Hyphens sit at 8, 13, 18 and 23; the other 32 characters go to `digit`, so the caller
    // chooses which hex case is accepted.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return false;
    } else if (!digit(s[i])) {
      return false;
    }
  }
  return true;
}

bool consume(std::string_view& s, std::string_view prefix) {
  // substr clamps to the view's length, so a view shorter than `prefix` just fails; `s` moves only
  // on success.
  if (s.substr(0, prefix.size()) != prefix) return false;
  s.remove_prefix(prefix.size());
  return true;
}

// Takes the longest prefix of characters accepted by `pred`.
template <class Pred>
std::string_view takeWhile(std::string_view& s, Pred pred) {
  std::size_t n = 0;
  while (n < s.size() && pred(s[n])) ++n;
  std::string_view taken = s.substr(0, n);
  s.remove_prefix(n);
  return taken;
}

bool isTokenChar(char c) {
  return isAlnum(c) || c == '+' || c == '/' || c == '=' || c == '_' || c == '-';
}

// Length of the UTF-8 character at s[i], as a regular-expression "."
// consumes it: a whole valid sequence, or a single byte otherwise.
std::size_t charLength(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t n = b0 < 0x80             ? 1
                  : (b0 & 0xE0) == 0xC0 ? 2
                  : (b0 & 0xF0) == 0xE0 ? 3
                  : (b0 & 0xF8) == 0xF0 ? 4
                                        : 1;
  // A sequence cut off by the end of the text counts as one byte.
  if (n == 1 || i + n > s.size()) return 1;
  // 0x7F >> n keeps the lead byte's payload bits: 0x1F, 0x0F or 0x07 for two, three or four bytes.
  char32_t cp = b0 & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 1;
    cp = (cp << 6) | (b & 0x3F);
  }
  constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // Overlong forms, surrogates and values past U+10FFFF also count as one byte.
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 1;
  return n;
}

// Matches one lower-case pattern letter at s[i] ignoring case; returns the
// bytes consumed or 0. Besides the ASCII pair, Unicode case folding puts
// the Kelvin sign (U+212A) with "k" and the long s (U+017F) with "s".
std::size_t matchFolded(std::string_view s, std::size_t i, char want) {
  const char c = s[i];
  // An ASCII capital is lowered before comparing; any other byte must equal `want` exactly.
  if (c == want || (c >= 'A' && c <= 'Z' && c - 'A' + 'a' == want)) return 1;
  const std::string_view rest = s.substr(i);
  if (want == 'k' && rest.substr(0, 3) == "\xE2\x84\xAA") return 3;
  if (want == 's' && rest.substr(0, 2) == "\xC5\xBF") return 2;
  return 0;
}

// Matches `word` at s[i]; "?" in `word` stands for any one character except
// a line feed.
bool matchWordAt(std::string_view s, std::size_t i, std::string_view word) {
  for (char w : word) {
    // Text that ends before the word does is a mismatch.
    if (i >= s.size()) return false;
    std::size_t n;
    if (w == '?') {
      if (s[i] == '\n') return false;
      // The wildcard takes a whole UTF-8 character, not one byte.
      n = charLength(s, i);
    } else {
      n = matchFolded(s, i, w);
      if (n == 0) return false;
    }
    i += n;
  }
  return true;
}

constexpr std::string_view kSensitiveWords[] = {
    "password",           "passwd", "token",     "secret",
    "authorization",      "cookie", "key_pair",  "private?key",
    "encrypted_password", "salt",   "signature",
};

}  // namespace

bool validDeviceID(std::string_view s) {
  return isGuidText(s, isLowerHex) && s != "00000000-0000-0000-0000-000000000000";
}

bool validExePathComponent(std::string_view s) {
  // The first-character test refuses a leading space, dot, underscore or hyphen.
  if (s.empty() || s.size() > 80 || !isAlnum(s[0])) return false;
  for (char c : s.substr(1))
    if (!isAlnum(c) && c != ' ' && c != '.' && c != '_' && c != '-') return false;
  return true;
}

bool validExeSwitch(std::string_view s) {
  if (s.size() < 2 || s.size() > 33) return false;
  if ((s[0] != '-' && s[0] != '/') || !isLetter(s[1])) return false;
  for (char c : s.substr(2))
    if (!isAlnum(c) && c != '_' && c != '-') return false;
  return true;
}

bool onlyWhiteSpace(std::string_view s) {
  return s.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos;
}

bool validDottedVersion(std::string_view s) {
  int numbers = 0;
  while (true) {
    // An empty number fails, so "1.", ".1" and "1..2" are refused.
    if (takeWhile(s, isDigit).empty()) return false;
    ++numbers;
    if (s.empty()) break;
    if (!consume(s, ".")) return false;
  }
  return numbers >= 2 && numbers <= 4;
}

bool isReservedDeviceComponent(std::string_view s) {
  std::size_t len;
  const std::string_view stem = s.substr(0, 3);
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") {
    len = 3;
  } else if ((stem == "COM" || stem == "LPT") && s.size() >= 4 && isDigit(s[3])) {
    len = 4;
  } else {
    return false;
  }
  // s[len] is read only when the view is longer than len: "COM1.txt" passes on its dot, while
  // "CONSOLE" fails.
  return s.size() == len || s[len] == '.';
}

bool validMsiProductCode(std::string_view s) {
  if (s.size() != 38 || s.front() != '{' || s.back() != '}') return false;
  // The 36 characters between the braces take hex digits of either case.
  return isGuidText(s.substr(1, 36), isHex);
}

bool validMsiDownloadURL(std::string_view url, std::string_view host) {
  if (url.size() > 512) return false;
  std::string_view s = url;
  // The host must be followed directly by "/", so a longer host that merely begins with `host`
  // fails.
  if (!consume(s, "https://") || !consume(s, host) || !consume(s, "/")) return false;
  if (takeWhile(s, [](char c) { return isAlnum(c) || c == '_' || c == '-'; }).empty()) return false;
  if (!consume(s, "/")) return false;
  if (s.empty() || !(isAlnum(s[0]) || s[0] == '_')) return false;
  // The repository ends at the first character outside the name set, where "/releases/download/"
  // must begin.
  takeWhile(s, isFileNameChar);
  if (!consume(s, "/releases/download/")) return false;
  // The "v" is optional, so this result is ignored.
  consume(s, "v");
  const std::size_t slash = s.find('/');
  if (slash == std::string_view::npos || !validDottedVersion(s.substr(0, slash))) return false;
  s.remove_prefix(slash + 1);
  // The file name: at least one name character, then ".msi" at the very end.
  if (s.size() < 5 || s.substr(s.size() - 4) != ".msi") return false;
  // The loop covers ".msi" too; a further slash fails, so the file sits directly under the
  // version.
  for (char c : s)
    if (!isFileNameChar(c)) return false;
  return true;
}

bool containsSensitiveWord(std::string_view text) {
  // Matches are substrings, not whole words: "mytokens" is found at its third byte.
  for (std::size_t i = 0; i < text.size(); ++i)
    for (std::string_view word : kSensitiveWords)
      if (matchWordAt(text, i, word)) return true;
  return false;
}

std::string maskLongTokens(std::string_view text, std::string_view mask) {
  constexpr std::size_t kMinRun = 48;
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t end = i;
    while (end < text.size() && isTokenChar(text[end])) ++end;
    // A non-token byte is copied alone; a token run always extends to the next non-token byte, so
    // runs are maximal.
    if (end == i) {
      out += text[i++];
      continue;
    }
    // A 48-character run becomes `mask`; one of 47 is copied as is.
    if (end - i >= kMinRun)
      out += mask;
    else
      out.append(text, i, end - i);
    i = end;
  }
  return out;
}

}  // namespace base
