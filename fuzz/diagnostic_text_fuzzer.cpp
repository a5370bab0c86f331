// libFuzzer target: arbitrary bytes as a line of a RustDesk log and as free
// text of the system. The sanitiser gives at most 256 bytes of valid UTF-8
// without control characters and leaves its own output unchanged; masking
// leaves no run of 48 token characters and only adds "[redacted]"; the
// scanners answer without a fault, whatever the bytes. As the tail of a log,
// the bytes give at most 20 kept lines, each non-empty and sanitised.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "diagnostics/diagnostic_text.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "diagnostic_text_fuzzer: %s\n", what);
  std::abort();
}

// RFC 3629's table of well-formed sequences; the code point, or -1.
long nextCodePoint(std::string_view s, std::size_t& i) {
  const auto b = [&](std::size_t k) -> unsigned {
    return k < s.size() ? static_cast<unsigned char>(s[k]) : 0x100u;
  };
  const unsigned c = b(i);
  auto cont = [&](std::size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) {
    return b(k) >= lo && b(k) <= hi;
  };
  long cp = -1;
  if (c <= 0x7F) {
    cp = c, i += 1;
  } else if (c >= 0xC2 && c <= 0xDF && cont(i + 1)) {
    cp = ((c & 0x1F) << 6) | (b(i + 1) & 0x3F), i += 2;
  } else if (c >= 0xE0 && c <= 0xEF &&
             cont(i + 1, c == 0xE0 ? 0xA0 : 0x80, c == 0xED ? 0x9F : 0xBF) && cont(i + 2)) {
    cp = ((c & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F), i += 3;
  } else if (c >= 0xF0 && c <= 0xF4 &&
             cont(i + 1, c == 0xF0 ? 0x90 : 0x80, c == 0xF4 ? 0x8F : 0xBF) && cont(i + 2) &&
             cont(i + 3)) {
    cp = ((c & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) |
         (b(i + 3) & 0x3F);
    i += 4;
  }
  return cp;
}

bool tokenCharacter(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/' || c == '=' || c == '_' || c == '-';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  const std::string clean = diagnostics::diagnosticText(in);
  if (clean.size() > diagnostics::kDiagnosticTextLimit) fail("longer than the limit");
  for (std::size_t i = 0; i < clean.size();) {
    const long cp = nextCodePoint(clean, i);
    if (cp < 0) fail("not valid UTF-8");
    if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) fail("a control character stayed");
  }
  if (diagnostics::diagnosticText(clean) != clean) fail("sanitising its own output changed it");
  // A short, clean, valid input comes back unchanged.
  bool plain = in.size() <= diagnostics::kDiagnosticTextLimit;
  for (std::size_t i = 0; plain && i < in.size();) {
    const long cp = nextCodePoint(in, i);
    plain = cp >= 0 && !(cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F));
  }
  if (plain && clean != in) fail("clean text was changed");

  const std::string masked = diagnostics::maskTokenRuns(in);
  std::size_t run = 0;
  for (unsigned char c : masked) {
    run = tokenCharacter(c) ? run + 1 : 0;
    if (run >= diagnostics::kTokenRunLength) fail("a long token run stayed");
  }
  if (masked.size() > in.size() + std::string_view(diagnostics::kRedacted).size())
    fail("masking grew the line");

  (void)diagnostics::relevantLogLine(in);
  (void)diagnostics::sensitiveLogLine(in);

  // The bytes as the tail of a log, read from its start and from within.
  for (bool cutFirst : {false, true}) {
    const auto lines = diagnostics::updateLogTailLines(in, cutFirst);
    if (lines.size() > diagnostics::kLogLinesPerFile) fail("more lines than a log keeps");
    for (const auto& line : lines) {
      if (line.empty()) fail("an empty line was kept");
      if (diagnostics::diagnosticText(line) != line) fail("a kept line is not sanitised");
      if (line.find('\n') != std::string::npos) fail("a kept line holds a line feed");
    }
  }
  return 0;
}
