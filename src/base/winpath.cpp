#include "base/winpath.h"

#include <vector>

namespace base::winpath {
namespace {

bool isAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

char asciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool asciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (asciiUpper(a[i]) != asciiUpper(b[i])) return false;
  return true;
}

enum class Kind {
  Relative,       // "a\b"
  Rooted,         // "\a": the current drive's root
  DriveRelative,  // "C:a": the current directory of drive C:
  Drive,          // "C:\a"
  Unc,            // "\\server\share\a"
  UncIncomplete,  // "\\server" or "\\server\": no share
  Device,         // "\\.\X\a", "//?/X/a"
  Verbatim,       // "\\?\X\a": passed to the system as written
};

struct Root {
  Kind kind;
  std::size_t length;  // bytes of the root in the input, its trailing separator included
};

// Skips one component starting at `i`; returns the index of the separator
// after it or the end.
std::size_t componentEnd(std::string_view p, std::size_t i) {
  while (i < p.size() && !isSeparator(p[i])) ++i;
  return i;
}

Root parseRoot(std::string_view p) {
  if (p.size() >= 2 && isAsciiLetter(p[0]) && p[1] == ':') {
    if (p.size() >= 3 && isSeparator(p[2])) return {Kind::Drive, 3};
    return {Kind::DriveRelative, 2};
  }
  if (p.size() >= 2 && isSeparator(p[0]) && isSeparator(p[1])) {
    if (p.size() >= 4 && (p[2] == '?' || p[2] == '.') && isSeparator(p[3])) {
      const Kind kind = p.substr(0, 4) == "\\\\?\\" ? Kind::Verbatim : Kind::Device;
      std::size_t i = 4;
      std::size_t end = componentEnd(p, i);
      if (asciiEqualFold(p.substr(i, end - i), "UNC") && end < p.size()) {
        // "\\?\UNC\server\share\"
        i = componentEnd(p, end + 1);
        if (i < p.size()) i = componentEnd(p, i + 1);
        end = i;
      }
      if (end < p.size()) ++end;
      return {kind, end};
    }
    const std::size_t serverEnd = componentEnd(p, 2);
    if (serverEnd == 2 || serverEnd == p.size()) return {Kind::UncIncomplete, p.size()};
    const std::size_t shareEnd = componentEnd(p, serverEnd + 1);
    if (shareEnd == serverEnd + 1) return {Kind::UncIncomplete, p.size()};
    return {Kind::Unc, shareEnd < p.size() ? shareEnd + 1 : shareEnd};
  }
  if (!p.empty() && isSeparator(p[0])) return {Kind::Rooted, 1};
  return {Kind::Relative, 0};
}

bool absoluteKind(Kind k) {
  return k == Kind::Drive || k == Kind::Unc || k == Kind::Device || k == Kind::Verbatim;
}

// The root of an absolute path in canonical form: "\" separators, ending in "\".
std::string canonicalRoot(std::string_view p, const Root& r) {
  std::string root(p.substr(0, r.length));
  if (r.kind != Kind::Verbatim)
    for (char& c : root)
      if (c == '/') c = '\\';
  if (root.empty() || root.back() != '\\') root += '\\';
  return root;
}

// Length of `rest` once trailing separators are removed.
std::size_t trimmedLength(std::string_view rest) {
  std::size_t n = rest.size();
  while (n > 0 && isSeparator(rest[n - 1])) --n;
  return n;
}

// Applies the components of `rest` to `comps` the way Windows resolves them.
void applyComponents(std::string_view rest, std::vector<std::string>& comps) {
  const bool endsInSeparator = !rest.empty() && isSeparator(rest.back());
  std::size_t i = 0;
  while (i < rest.size()) {
    const std::size_t end = componentEnd(rest, i);
    std::string seg(rest.substr(i, end - i));
    const bool last = end == rest.size();
    i = end < rest.size() ? end + 1 : end;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!comps.empty()) comps.pop_back();
      continue;
    }
    if (last && !endsInSeparator) {
      // The last component loses its trailing dots and spaces.
      while (!seg.empty() && (seg.back() == '.' || seg.back() == ' ')) seg.pop_back();
      if (seg.empty()) continue;
    } else if (seg.size() >= 2 && seg.back() == '.' && seg[seg.size() - 2] != '.') {
      // Any other component loses a single trailing dot ("a." but not "a..").
      seg.pop_back();
    }
    comps.push_back(std::move(seg));
  }
}

struct Split {
  std::string root;
  std::vector<std::string> comps;
};

std::string render(const Split& s) {
  std::string out = s.root;
  for (std::size_t i = 0; i < s.comps.size(); ++i) {
    if (i > 0) out += '\\';
    out += s.comps[i];
  }
  return out;
}

// Splits an absolute, non-verbatim path into its canonical root and its
// resolved components.
Split splitAbsolute(std::string_view p, const Root& r) {
  Split s{canonicalRoot(p, r), {}};
  applyComponents(p.substr(r.length), s.comps);
  return s;
}

// UTF-8 decoding for case folding. Returns the code point and advances `i`;
// a byte that does not start a valid sequence comes back as 0x110000 + byte,
// which no letter folds to.
char32_t nextCodePoint(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  auto invalid = [&] {
    ++i;
    return static_cast<char32_t>(0x110000 + b0);
  };
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  std::size_t n;
  char32_t cp;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4;
    cp = b0 & 0x07;
  } else {
    return invalid();
  }
  if (i + n > s.size()) return invalid();
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return invalid();
    cp = (cp << 6) | (b & 0x3F);
  }
  constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return invalid();
  i += n;
  return cp;
}

// Simple upper case for the scripts that file names commonly use.
char32_t upper(char32_t c) {
  if (c >= 'a' && c <= 'z') return c - 0x20;
  if (c < 0xB5) return c;
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return c - 0x20;
  if (c == 0xFF) return 0x178;
  // Latin Extended-A pairs upper/lower case letters on neighbouring code
  // points; dotless i (U+0131), kra (U+0138) and U+0149 have no such partner.
  if (c >= 0x100 && c <= 0x137 && c != 0x131) return (c & 1) ? c - 1 : c;
  if (c >= 0x139 && c <= 0x148) return (c & 1) ? c : c - 1;
  if (c >= 0x14A && c <= 0x177) return (c & 1) ? c - 1 : c;
  if (c >= 0x179 && c <= 0x17E) return (c & 1) ? c : c - 1;
  if (c == 0x3C2) return 0x3A3;  // final sigma
  if (c >= 0x3B1 && c <= 0x3C9) return c - 0x20;
  if (c >= 0x430 && c <= 0x44F) return c - 0x20;
  if (c >= 0x450 && c <= 0x45F) return c - 0x50;
  return c;
}

}  // namespace

std::string join(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  std::size_t skip = 0;
  while (skip < b.size() && isSeparator(b[skip])) ++skip;
  b.remove_prefix(skip);
  if (b.empty()) return std::string(a);
  std::string out(a);
  const bool bareDrive = a.size() == 2 && isAsciiLetter(a[0]) && a[1] == ':';
  if (!isSeparator(a.back()) && !bareDrive) out += kSeparator;
  out += b;
  return out;
}

bool isAbsolute(std::string_view path) { return absoluteKind(parseRoot(path).kind); }

Result<std::string> absolute(std::string_view path, std::string_view currentDirectory) {
  if (path.empty()) return Error::New("empty path");
  if (path.find('\0') != std::string_view::npos ||
      currentDirectory.find('\0') != std::string_view::npos)
    return Error::New("path contains a NUL character");
  const Root r = parseRoot(path);
  if (r.kind == Kind::Verbatim) return std::string(path);
  if (r.kind == Kind::UncIncomplete) return Error::New("UNC path needs a server and a share");
  if (absoluteKind(r.kind)) return render(splitAbsolute(path, r));

  const Root cr = parseRoot(currentDirectory);
  if (!absoluteKind(cr.kind)) return Error::New("current directory is not absolute");
  Split base;
  if (cr.kind == Kind::Verbatim) {
    // Taken as written; only its root and components are told apart.
    base.root = std::string(currentDirectory.substr(0, cr.length));
    if (base.root.back() != '\\') base.root += '\\';
    std::string_view rest = currentDirectory.substr(cr.length);
    while (!rest.empty()) {
      const std::size_t end = rest.find('\\');
      if (end != 0) base.comps.emplace_back(rest.substr(0, end));
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }
  } else {
    base = splitAbsolute(currentDirectory, cr);
  }

  std::string_view rest = path.substr(r.length);
  switch (r.kind) {
    case Kind::Relative:
      break;
    case Kind::Rooted:
      base.comps.clear();
      break;
    case Kind::DriveRelative:
      if (cr.kind != Kind::Drive || asciiUpper(currentDirectory[0]) != asciiUpper(path[0])) {
        // Another drive: its own current directory is unknown here, so its root.
        base.root = std::string{path[0], ':', '\\'};
        base.comps.clear();
      }
      break;
    default:
      break;
  }
  applyComponents(rest, base.comps);
  return render(base);
}

std::string parent(std::string_view path) {
  const Root r = parseRoot(path);
  std::string_view rest = path.substr(r.length);
  rest = rest.substr(0, trimmedLength(rest));
  std::size_t cut = rest.size();
  while (cut > 0 && !isSeparator(rest[cut - 1])) --cut;  // drop the last component
  while (cut > 0 && isSeparator(rest[cut - 1])) --cut;   // and the separators before it
  return std::string(path.substr(0, r.length + cut));
}

std::string baseName(std::string_view path) {
  const Root r = parseRoot(path);
  std::string_view rest = path.substr(r.length);
  rest = rest.substr(0, trimmedLength(rest));
  std::size_t start = rest.size();
  while (start > 0 && !isSeparator(rest[start - 1])) --start;
  return std::string(rest.substr(start));
}

std::string volumeRoot(std::string_view path) {
  const Root r = parseRoot(path);
  if (!absoluteKind(r.kind)) return {};
  return canonicalRoot(path, r);
}

bool equalFold(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const char32_t ca = nextCodePoint(a, i);
    const char32_t cb = nextCodePoint(b, j);
    if (ca != cb && upper(ca) != upper(cb)) return false;
  }
  return i == a.size() && j == b.size();
}

bool isReservedDeviceName(std::string_view component) {
  if (component.size() < 3) return false;
  const std::string_view stem = component.substr(0, 3);
  std::size_t pos;
  if (asciiEqualFold(stem, "CON") || asciiEqualFold(stem, "PRN") || asciiEqualFold(stem, "AUX") ||
      asciiEqualFold(stem, "NUL")) {
    pos = 3;
  } else if (asciiEqualFold(stem, "COM") || asciiEqualFold(stem, "LPT")) {
    const std::string_view tail = component.substr(3);
    if (!tail.empty() && tail[0] >= '0' && tail[0] <= '9') {
      pos = 4;
    } else if (tail.substr(0, 2) == "\xC2\xB9" || tail.substr(0, 2) == "\xC2\xB2" ||
               tail.substr(0, 2) == "\xC2\xB3") {
      pos = 5;  // superscript one, two, three
    } else {
      return false;
    }
  } else {
    return false;
  }
  while (pos < component.size() && component[pos] == ' ') ++pos;
  return pos == component.size() || component[pos] == '.';
}

}  // namespace base::winpath
