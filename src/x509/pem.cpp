/*
 * Finds and decodes the first PEM block in a text, and writes one back out. pemDecodeFirst reads
 * line by line and skips every line that is not a well-formed BEGIN line. It then gathers the body
 * until the matching END line, refusing other boundary lines and header lines, and hands the
 * joined Base64 to base64Decode. The end offset it returns lets a caller carry on after the block.
 * pemEncode does the reverse, folding the Base64 at 64 characters.
 */
#include "x509/pem.h"

#include "base/encoding.h"

namespace x509 {

namespace {

// Strips trailing carriage returns, spaces and tabs, so CRLF text and trailing blanks still match
// the boundary lines; leading whitespace is kept, so an indented BEGIN line is not recognized.
std::string_view trimLineEnd(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
    line.remove_suffix(1);
  }
  return line;
}

}  // namespace

base::Result<PemBlock> pemDecodeFirst(std::string_view text) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kDashes = "-----";
  std::size_t pos = 0;
  // Sets *line to the text from `from` up to the next newline or the end, and returns where the
  // following line starts; the last line without a newline returns text.size(), which ends both
  // loops.
  auto nextLine = [&](std::size_t from, std::string_view* line) {
    std::size_t nl = text.find('\n', from);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    *line = text.substr(from, end - from);
    return nl == std::string_view::npos ? text.size() : nl + 1;
  };
  while (pos < text.size()) {
    std::string_view line;
    std::size_t after = nextLine(pos, &line);
    line = trimLineEnd(line);
    // A BEGIN line needs "-----BEGIN ", at least one type character, then "-----"; "-----BEGIN
    // -----" is skipped as ordinary text.
    if (line.substr(0, kBegin.size()) != kBegin || line.size() <= kBegin.size() + kDashes.size() ||
        line.substr(line.size() - kDashes.size()) != kDashes) {
      pos = after;
      continue;
    }
    PemBlock block;
    block.type =
        std::string(line.substr(kBegin.size(), line.size() - kBegin.size() - kDashes.size()));
    // The END line must repeat the type exactly; a different END type is caught below as an
    // unexpected boundary line.
    const std::string endLine = "-----END " + block.type + "-----";
    std::string body;
    std::size_t cur = after;
    while (true) {
      if (cur >= text.size()) return base::Error::New("malformed PEM block: no END line");
      std::string_view bodyLine;
      std::size_t next = nextLine(cur, &bodyLine);
      bodyLine = trimLineEnd(bodyLine);
      if (bodyLine == endLine) {
        auto bytes = base::base64Decode(body);
        if (!bytes.ok()) return base::Error::New("malformed PEM block: invalid Base64");
        block.bytes = std::move(*bytes);
        block.end = next;
        return block;
      }
      if (bodyLine.substr(0, kDashes.size()) == kDashes) {
        return base::Error::New("malformed PEM block: unexpected boundary line");
      }
      if (bodyLine.find(':') != std::string_view::npos) {
        return base::Error::New("malformed PEM block: header lines are not accepted");
      }
      // Only spaces and tabs inside a line are dropped; any other stray character reaches
      // base64Decode, which refuses it.
      for (char c : bodyLine) {
        if (c != ' ' && c != '\t') body += c;
      }
      cur = next;
    }
  }
  return base::Error::New("no PEM block found");
}

std::string pemEncode(std::string_view type, std::span<const uint8_t> bytes) {
  std::string b64 = base::base64Encode(bytes);
  std::string out = "-----BEGIN " + std::string(type) + "-----\n";
  for (std::size_t i = 0; i < b64.size(); i += 64) {
    // append takes fewer than 64 characters when fewer remain, so the last line holds the 1 to 64
    // left over; empty input gives just the BEGIN and END lines.
    out.append(b64, i, 64);
    out += '\n';
  }
  out += "-----END " + std::string(type) + "-----\n";
  return out;
}

}  // namespace x509
