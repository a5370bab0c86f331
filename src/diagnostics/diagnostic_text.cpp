#include "diagnostics/diagnostic_text.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <vector>

namespace diagnostics {

namespace {

// One decoded character: its code point (U+FFFD for a byte that starts no
// valid sequence) and its length in bytes (1 for such a byte).
struct Decoded {
  char32_t cp;
  std::size_t len;
};

constexpr char32_t kInvalid = 0xFFFD;

Decoded decode(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return {c, 1};
  std::size_t len;
  char32_t cp;
  char32_t min;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return {kInvalid, 1};
  }
  if (i + len > s.size()) return {kInvalid, 1};
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return {kInvalid, 1};
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {kInvalid, 1};
  return {cp, len};
}

// False for a byte that starts no valid sequence (U+FFFD spelled out in
// three bytes is valid).
bool valid(Decoded d) { return !(d.cp == kInvalid && d.len == 1); }

bool control(char32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

// The lower-case ASCII letter a character stands for when case is ignored,
// or 0. Simple case folding joins only the Kelvin sign to "k" and the long
// s to "s" among the non-ASCII characters.
char foldedLetter(char32_t cp) {
  if (cp >= 'A' && cp <= 'Z') return static_cast<char>(cp - 'A' + 'a');
  if (cp < 0x80) return static_cast<char>(cp);
  if (cp == 0x212A) return 'k';  // KELVIN SIGN
  if (cp == 0x017F) return 's';  // LATIN SMALL LETTER LONG S
  return 0;
}

// Lower case of a character as far as the relevance words need it: the
// Kelvin sign lowers to "k" and the capital I with dot above to "i".
char loweredLetter(char32_t cp) {
  if (cp >= 'A' && cp <= 'Z') return static_cast<char>(cp - 'A' + 'a');
  if (cp < 0x80) return static_cast<char>(cp);
  if (cp == 0x212A) return 'k';
  if (cp == 0x0130) return 'i';
  return 0;
}

// True when `word` occurs in `line` with characters compared through
// `letter`; "." in the word stands for any one character.
template <class Letter>
bool containsWord(std::string_view line, std::string_view word, Letter letter) {
  for (std::size_t start = 0; start < line.size();) {
    const Decoded first = decode(line, start);
    std::size_t at = start;
    std::size_t k = 0;
    for (; k < word.size() && at < line.size(); ++k) {
      const Decoded d = decode(line, at);
      if (word[k] != '.' && letter(d.cp) != word[k]) break;
      at += d.len;
    }
    if (k == word.size()) return true;
    start += first.len;
  }
  return false;
}

bool tokenCharacter(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/' || c == '=' || c == '_' || c == '-';
}

}  // namespace

std::string diagnosticText(std::string_view text) {
  // 1. Control characters go; every other byte, valid or not, stays.
  std::string kept;
  kept.reserve(std::min(text.size(), kDiagnosticTextLimit + 4));
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = decode(text, i);
    if (!(valid(d) && control(d.cp))) kept.append(text.substr(i, d.len));
    i += d.len;
    if (kept.size() > kDiagnosticTextLimit) break;
  }
  // 2. The first 256 bytes.
  if (kept.size() > kDiagnosticTextLimit) kept.resize(kDiagnosticTextLimit);
  // 3. Only complete, valid sequences. Invalid bytes that stood on both
  // sides of a removed control character can join into a valid one, and
  // that may be a C1 control ("\xC2" "\n" "\x85"): those go too, so that
  // no control character ever leaves here.
  std::string out;
  out.reserve(kept.size());
  for (std::size_t i = 0; i < kept.size();) {
    const Decoded d = decode(kept, i);
    if (valid(d) && !control(d.cp)) out.append(kept, i, d.len);
    i += d.len;
  }
  return out;
}

std::string lowerForMatching(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = decode(text, i);
    const char letter = loweredLetter(d.cp);
    if (letter != 0) {
      out += letter;
    } else {
      out.append(text.substr(i, d.len));
    }
    i += d.len;
  }
  return out;
}

bool relevantLogLine(std::string_view line) {
  for (std::string_view word : {"update", "install", "error", "failed", "denied"})
    if (containsWord(line, word, loweredLetter)) return true;
  return false;
}

bool sensitiveLogLine(std::string_view line) {
  static constexpr std::array<std::string_view, 11> kWords = {
      "password",           "passwd", "token",    "secret",
      "authorization",      "cookie", "key_pair", "private.key",
      "encrypted_password", "salt",   "signature"};
  for (std::string_view word : kWords)
    if (containsWord(line, word, foldedLetter)) return true;
  return false;
}

std::string maskTokenRuns(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  for (std::size_t i = 0; i < line.size();) {
    std::size_t end = i;
    while (end < line.size() && tokenCharacter(static_cast<unsigned char>(line[end]))) ++end;
    if (end - i >= kTokenRunLength) {
      out += kRedacted;
    } else {
      out.append(line, i, end - i);
    }
    if (end == line.size()) break;
    if (end == i) {
      out += line[i];
      ++i;
    } else {
      i = end;
    }
  }
  return out;
}

std::vector<std::string> updateLogTailLines(std::string_view tail, bool cutFirst) {
  std::deque<std::string> kept;
  std::string_view rest = tail;
  bool first = true;
  // Only lines ended by a line feed count: the last piece may still be
  // being written. No line can pass kLogLineBytes within one tail.
  for (auto lf = rest.find('\n'); lf != std::string_view::npos; lf = rest.find('\n')) {
    std::string_view line = rest.substr(0, lf);
    rest.remove_prefix(lf + 1);
    const bool cut = first && cutFirst;
    first = false;
    if (cut) continue;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!relevantLogLine(line) || sensitiveLogLine(line)) continue;
    std::string clean = diagnosticText(maskTokenRuns(line));
    if (clean.empty()) continue;
    kept.push_back(std::move(clean));
    if (kept.size() > kLogLinesPerFile) kept.pop_front();
  }
  return {kept.begin(), kept.end()};
}

}  // namespace diagnostics
