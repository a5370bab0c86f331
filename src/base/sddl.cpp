/*
 * Reads and writes a subset of SDDL text as SecurityDescriptor values in two dialects, chosen by
 * one `windows` flag: a plain form with a short list of SID and right aliases, and Windows' form,
 * which adds its further SID aliases and single-right names. Parsing splits the text into O: and
 * D: sections, the DACL body into parenthesised entries, and each entry into six
 * semicolon-separated fields checked one by one. Every refusal is built by refuse and quotes the
 * offending text. Formatting runs back through appendAces: the plain form writes SIDs and masks as
 * numbers, and Windows' form writes aliases where one fits.
 */
#include "base/sddl.h"

#include <array>
#include <cstdio>
#include <utility>

namespace base {
namespace {

// Two-letter SID aliases the agent and its tests use.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kSidAliases = {{
    {"SY", kSidLocalSystem},
    {"BA", kSidAdministrators},
    {"BU", kSidUsers},
    {"AU", kSidAuthenticatedUsers},
    {"WD", kSidEveryone},
    {"CO", kSidCreatorOwner},
}};

// The further aliases of Windows' own grammar, which its converter writes
// for these SIDs.
constexpr std::array<std::pair<std::string_view, std::string_view>, 20> kWindowsSidAliases = {{
    {"AC", "S-1-15-2-1"},   {"AN", "S-1-5-7"},      {"AO", "S-1-5-32-548"},
    {"BG", "S-1-5-32-546"}, {"BO", "S-1-5-32-551"}, {"CG", "S-1-3-1"},
    {"ED", "S-1-5-9"},      {"IU", "S-1-5-4"},      {"LS", "S-1-5-19"},
    {"NO", "S-1-5-32-556"}, {"NS", "S-1-5-20"},     {"NU", "S-1-5-2"},
    {"OW", "S-1-3-4"},      {"PS", "S-1-5-10"},     {"PU", "S-1-5-32-547"},
    {"RC", "S-1-5-12"},     {"RD", "S-1-5-32-555"}, {"SO", "S-1-5-32-549"},
    {"SU", "S-1-5-6"},      {"WR", "S-1-5-33"},
}};

// Windows' names of single rights, in the order of their bits, which is
// the order its converter writes them in.
constexpr std::array<std::pair<std::string_view, uint32_t>, 17> kWindowsRightBits = {{
    {"CC", 0x1},         {"DC", 0x2},        {"LC", 0x4},        {"SW", 0x8},
    {"RP", 0x10},        {"WP", 0x20},       {"DT", 0x40},       {"LO", 0x80},
    {"CR", 0x100},       {"SD", 0x10000},    {"RC", 0x20000},    {"WD", 0x40000},
    {"WO", 0x80000},     {"GA", kGenericAll}, {"GX", kGenericExecute}, {"GW", kGenericWrite},
    {"GR", kGenericRead},
}};

// Names accepted in both dialects, each standing for a whole mask. GA, GR, GW and GX repeat
// entries of kWindowsRightBits, so windowsRights picks out the file names by their leading F.
constexpr std::array<std::pair<std::string_view, uint32_t>, 8> kRightAliases = {{
    {"FA", kFileAllAccess},
    {"FR", kFileGenericRead},
    {"FW", kFileGenericWrite},
    {"FX", kFileGenericExecute},
    {"GA", kGenericAll},
    {"GR", kGenericRead},
    {"GW", kGenericWrite},
    {"GX", kGenericExecute},
}};

// In the order Windows writes them.
constexpr std::array<std::pair<std::string_view, uint8_t>, 7> kFlagAliases = {{
    {"OI", kAceObjectInherit},
    {"CI", kAceContainerInherit},
    {"NP", kAceNoPropagateInherit},
    {"IO", kAceInheritOnly},
    {"ID", kAceInherited},
    {"SA", 0x40},  // audit flags: written, never parsed
    {"FA", 0x80},
}};
// Only these five bits are accepted on parse. SA and FA fall outside this mask, so parseAceFlags
// refuses them even though appendAces writes them.
constexpr uint8_t kParsedFlags = kAceObjectInherit | kAceContainerInherit | kAceNoPropagateInherit |
                                 kAceInheritOnly | kAceInherited;

// A DACL body meaning a NULL DACL. parseDacl accepts it only at the end of the body, after any P
// or AI flags.
constexpr std::string_view kNoAccessControl = "NO_ACCESS_CONTROL";

// Builds "invalid SDDL: <why> "<what>"" and leaves out the quoted part when `what` is empty, as
// for a missing rights field.
Error refuse(std::string_view why, std::string_view what) {
  std::string text = "invalid SDDL: ";
  text += why;
  if (!what.empty()) {
    text += " \"";
    text += what;
    text += "\"";
  }
  return Error::New(std::move(text));
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A decimal number of at most `max`; false on anything else.
bool parseDecimal(std::string_view s, uint64_t max, uint64_t& out) {
  // A uint64_t holds at most twenty decimal digits. The test v > (max - d) / 10 refuses the digit
  // that would carry past max without overflowing: with max 255, "255" passes, but "256" fails at
  // its last digit because 25 > (255 - 6) / 10 = 24. Leading zeros are accepted.
  if (s.empty() || s.size() > 20) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (!isDigit(c)) return false;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (max - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

bool parseHex(std::string_view s, uint64_t max, uint64_t& out) {
  // Needs a 0x or 0X prefix and at least one hex digit. The same carry test as parseDecimal keeps
  // the result within max.
  if (s.size() < 3 || s[0] != '0' || (s[1] != 'x' && s[1] != 'X')) return false;
  uint64_t v = 0;
  for (char c : s.substr(2)) {
    int d = hexValue(c);
    if (d < 0) return false;
    if (v > (max - static_cast<uint64_t>(d)) / 16) return false;
    v = v * 16 + static_cast<uint64_t>(d);
  }
  out = v;
  return true;
}

// "S-1-<authority>(-<subauthority>){0,15}" in canonical form (decimal, no
// leading zeros). The authority may be written in hex, as Windows allows for
// values of 2^32 and above.
Result<std::string> parseSidString(std::string_view s) {
  // Either case of the leading S is accepted. The output always starts with upper-case "S-1-".
  if (s.size() < 2 || (s[0] != 'S' && s[0] != 's') || s[1] != '-')
    return refuse("unsupported SID", s);
  // Splits at every dash and keeps empty pieces, so "S-1--5" yields an empty part that
  // parseDecimal refuses.
  std::vector<std::string_view> parts;
  size_t start = 2;
  while (true) {
    size_t dash = s.find('-', start);
    parts.push_back(
        s.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  // revision, authority, up to 15 subauthorities
  if (parts.size() < 2 || parts.size() > 17 || parts[0] != "1") return refuse("malformed SID", s);
  uint64_t authority = 0;
  // The authority is 48 bits wide. Decimal is tried first, then hex, and both are written back in
  // decimal, so "S-1-0x5-18" becomes "S-1-5-18".
  constexpr uint64_t kMaxAuthority = (uint64_t{1} << 48) - 1;
  if (!parseDecimal(parts[1], kMaxAuthority, authority) &&
      !parseHex(parts[1], kMaxAuthority, authority))
    return refuse("malformed SID", s);
  std::string out = "S-1-" + std::to_string(authority);
  for (size_t i = 2; i < parts.size(); ++i) {
    uint64_t sub = 0;
    // Subauthorities are decimal only, up to 32 bits; hex is refused here.
    if (!parseDecimal(parts[i], 0xFFFFFFFFu, sub)) return refuse("malformed SID", s);
    out += '-';
    out += std::to_string(sub);
  }
  return out;
}

// Aliases match exactly and by case, and the plain list is searched first in both dialects. Any
// other two-character text is refused as an alias instead of being read as a SID string.
Result<std::string> parseSid(std::string_view s, bool windows) {
  for (const auto& [alias, sid] : kSidAliases)
    if (s == alias) return std::string(sid);
  if (windows)
    for (const auto& [alias, sid] : kWindowsSidAliases)
      if (s == alias) return std::string(sid);
  if (s.size() == 2) return refuse("unsupported SID alias", s);
  return parseSidString(s);
}

Result<uint8_t> parseAceType(std::string_view s) {
  if (s == "A") return kAceAccessAllowed;
  if (s == "D") return kAceAccessDenied;
  return refuse("unsupported ACE type", s);
}

Result<uint8_t> parseAceFlags(std::string_view s) {
  uint8_t flags = 0;
  // An empty field gives flags 0. Otherwise the field is read as two-letter codes, so "OICI" gives
  // 0x01 | 0x02 = 0x03; a repeated code just sets its bit again.
  if (s.size() % 2 != 0) return refuse("unsupported ACE flags", s);
  for (size_t i = 0; i < s.size(); i += 2) {
    std::string_view code = s.substr(i, 2);
    bool found = false;
    for (const auto& [alias, bit] : kFlagAliases) {
      if (code == alias && (bit & kParsedFlags)) {
        flags |= bit;
        found = true;
        break;
      }
    }
    if (!found) return refuse("unsupported ACE flag", code);
  }
  return flags;
}

Result<uint32_t> parseRights(std::string_view s, bool windows) {
  if (s.empty()) return refuse("missing access rights", "");
  uint64_t hex = 0;
  // A hex mask is taken whole and must fit in 32 bits. "0x" alone fails inside parseHex.
  if (s.size() > 1 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    if (!parseHex(s, 0xFFFFFFFFu, hex)) return refuse("malformed access mask", s);
    return static_cast<uint32_t>(hex);
  }
  // Two-letter names are ORed together: "FRFW" gives 0x00120089 | 0x00120116 = 0x0012019F.
  if (s.size() % 2 != 0) return refuse("unsupported access rights", s);
  uint32_t mask = 0;
  for (size_t i = 0; i < s.size(); i += 2) {
    std::string_view code = s.substr(i, 2);
    bool found = false;
    for (const auto& [alias, bits] : kRightAliases) {
      if (code == alias) {
        mask |= bits;
        found = true;
        break;
      }
    }
    // Windows' single-right names are tried only after the shared list misses, so in the plain
    // dialect "RC" is refused.
    if (windows && !found) {
      for (const auto& [alias, bits] : kWindowsRightBits) {
        if (code == alias) {
          mask |= bits;
          found = true;
          break;
        }
      }
    }
    if (!found) return refuse("unsupported access right", code);
  }
  return mask;
}

// "(type;flags;rights;object guid;inherited object guid;sid)", without the
// parentheses.
Result<Ace> parseAce(std::string_view body, bool windows) {
  // Empty fields are kept, so "A;;FA;;;SY" splits into exactly the six fields required.
  std::vector<std::string_view> fields;
  size_t start = 0;
  while (true) {
    size_t semi = body.find(';', start);
    fields.push_back(
        body.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start));
    if (semi == std::string_view::npos) break;
    start = semi + 1;
  }
  if (fields.size() != 6) return refuse("malformed ACE", body);
  // The two object GUID fields must be empty.
  if (!fields[3].empty() || !fields[4].empty())
    return refuse("object ACEs are not supported", body);
  // Type, flags, rights and SID are parsed in that order, and the first failure is returned. The
  // Ace is filled only after all four succeed.
  Ace ace;
  auto type = parseAceType(fields[0]);
  if (!type.ok()) return type.error();
  auto flags = parseAceFlags(fields[1]);
  if (!flags.ok()) return flags.error();
  auto mask = parseRights(fields[2], windows);
  if (!mask.ok()) return mask.error();
  auto sid = parseSid(fields[5], windows);
  if (!sid.ok()) return sid.error();
  ace.type = *type;
  ace.flags = *flags;
  ace.mask = *mask;
  ace.sid = std::move(*sid);
  return ace;
}

// The section tag at `i` ("O:", "G:", "D:", "S:"), or 0.
char sectionAt(std::string_view s, size_t i) {
  // Checks bounds before reading the colon. S: is recognised as a tag so that parse can refuse it
  // by name instead of reading it as DACL text.
  if (i + 1 >= s.size() || s[i + 1] != ':') return 0;
  char c = s[i];
  return (c == 'O' || c == 'G' || c == 'D' || c == 'S') ? c : 0;
}

Error parseDacl(std::string_view s, SecurityDescriptor& sd, bool windows) {
  // Set before the body is read, so "D:" with nothing after it yields a present DACL with no
  // entries, which differs from no DACL at all.
  sd.daclPresent = true;
  size_t i = 0;
  // Control flags come before the first entry, in any order.
  while (i < s.size() && s[i] != '(') {
    // Flags read earlier still count, so "PNO_ACCESS_CONTROL" gives a protected NULL DACL.
    if (s.substr(i).starts_with(kNoAccessControl)) {
      sd.daclNull = true;
      i += kNoAccessControl.size();
      if (i != s.size()) return refuse("text after NO_ACCESS_CONTROL", s.substr(i));
      return {};
    }
    // P and AI may appear in any order and may repeat. AI is not stored, so formatWindowsDacl
    // derives it again from the entries' inherited bits.
    if (s[i] == 'P') {
      sd.daclProtected = true;
      i += 1;
    } else if (s.substr(i).starts_with("AI")) {
      // Auto-inherited: a bookkeeping bit with no meaning for access.
      i += 2;
    } else {
      return refuse("unsupported DACL flags", s.substr(0, s.find('(')));
    }
  }
  while (i < s.size()) {
    if (s[i] != '(') return refuse("expected \"(\" at", s.substr(i));
    // Each entry runs to the first ')' after its '('. Any text between entries other than '(' is
    // refused above.
    size_t close = s.find(')', i);
    if (close == std::string_view::npos) return refuse("unterminated ACE", s.substr(i));
    auto ace = parseAce(s.substr(i + 1, close - i - 1), windows);
    if (!ace.ok()) return ace.error();
    sd.dacl.push_back(std::move(*ace));
    i = close + 1;
  }
  return {};
}

void appendHex(std::string& out, uint32_t v) {
  char buf[16];
  // Lower-case hex with a 0x prefix, the form parseHex reads back. Sixteen bytes hold "0x", eight
  // digits and the terminator.
  std::snprintf(buf, sizeof buf, "0x%x", v);
  out += buf;
}

// Windows' text of one SID: its alias, or the SID string.
std::string windowsSid(const std::string& sid) {
  for (const auto& [alias, value] : kSidAliases)
    if (sid == value) return std::string(alias);
  for (const auto& [alias, value] : kWindowsSidAliases)
    if (sid == value) return std::string(alias);
  return sid;
}

// Windows' text of an access mask: a file right's name for its exact mask,
// else the names of its bits when every bit has one, else hex.
std::string windowsRights(uint32_t mask) {
  // A file name is used only for an exact match; otherwise bits are named in table order. For
  // example, 0x20010 gives "RPRC", while a mask with an unnamed bit such as 0x100000 falls back to
  // hex.
  for (const auto& [alias, bits] : kRightAliases)
    if (mask == bits && alias.starts_with("F")) return std::string(alias);
  std::string names;
  uint32_t named = 0;
  for (const auto& [alias, bit] : kWindowsRightBits) {
    if (mask & bit) {
      names += alias;
      named |= bit;
    }
  }
  // A zero mask would name no bits and give empty text, so it is written as "0x0" instead.
  if (mask != 0 && named == mask) return names;
  std::string out;
  appendHex(out, mask);
  return out;
}

Result<SecurityDescriptor> parse(std::string_view sddl, bool windows) {
  SecurityDescriptor sd;
  bool seenOwner = false;
  size_t i = 0;
  // Each pass consumes one section and sets i to where the next tag starts.
  while (i < sddl.size()) {
    char tag = sectionAt(sddl, i);
    if (tag == 0) return refuse("expected a section (O: or D:) at", sddl.substr(i));
    // The section runs to the next tag; entries may not hide one, since a
    // tag is only recognised outside parentheses.
    size_t end = i + 2;
    // Depth counts parentheses, so a tag is looked for only between entries. In
    // "O:SYD:(A;;FA;;;BA)" the owner body is "SY", and the DACL body runs to the end.
    int depth = 0;
    while (end < sddl.size()) {
      char c = sddl[end];
      if (c == '(') ++depth;
      if (c == ')') --depth;
      if (depth == 0 && sectionAt(sddl, end) != 0) break;
      ++end;
    }
    std::string_view body = sddl.substr(i + 2, end - i - 2);
    switch (tag) {
      case 'O': {
        // The owner may appear at most once and only before the DACL.
        if (seenOwner || sd.daclPresent) return refuse("owner out of place", sddl.substr(i));
        seenOwner = true;
        auto sid = parseSid(body, windows);
        if (!sid.ok()) return sid.error();
        sd.owner = std::move(*sid);
        break;
      }
      case 'D': {
        if (sd.daclPresent) return refuse("repeated DACL", sddl.substr(i));
        if (auto err = parseDacl(body, sd, windows)) return err;
        break;
      }
      // G: and S: are found as tags but are refused here.
      default:
        return refuse("unsupported section", sddl.substr(i, 2));
    }
    i = end;
  }
  return sd;
}

// The entries of a DACL, each "(TYPE;FLAGS;RIGHTS;;;SID)". Windows' form
// writes rights and SIDs with its aliases, the plain form as hex and SID
// strings. Entry types other than allowed and denied can be stored but have
// no SDDL letter here: they are written as numbers.
void appendAces(std::string& out, const std::vector<Ace>& dacl, bool windows) {
  for (const Ace& ace : dacl) {
    out += "(";
    if (ace.type == kAceAccessAllowed) {
      out += "A";
    } else if (ace.type == kAceAccessDenied) {
      out += "D";
    } else {
      appendHex(out, ace.type);
    }
    out += ";";
    // Flags are written in table order, whatever order they were parsed in. Bits without an entry,
    // such as 0x20, are not written.
    for (const auto& [alias, bit] : kFlagAliases)
      if (ace.flags & bit) out += alias;
    out += ';';
    // The plain form always writes hex, for example "0x1f01ff", which parseRights reads back to
    // the same mask.
    if (windows)
      out += windowsRights(ace.mask);
    else
      appendHex(out, ace.mask);
    out += ";;;";
    // Windows' form uses an alias when the SID has one, for example "SY" for S-1-5-18.
    out += windows ? windowsSid(ace.sid) : ace.sid;
    out += ')';
  }
}

}  // namespace

Result<SecurityDescriptor> parseSddl(std::string_view sddl) { return parse(sddl, false); }

Result<SecurityDescriptor> parseWindowsSddl(std::string_view sddl) { return parse(sddl, true); }

std::string formatWindowsDacl(const SecurityDescriptor& sd) {
  // The owner is never written in this form; only the DACL is.
  if (!sd.daclPresent) return "";
  std::string out = "D:";
  if (sd.daclProtected) out += "P";
  bool inherited = false;
  // AI is written when any entry carries the inherited bit, and not otherwise.
  for (const Ace& ace : sd.dacl) inherited = inherited || (ace.flags & kAceInherited) != 0;
  if (inherited) out += "AI";
  // A NULL DACL ends the text here, and any stored entries are not written.
  if (sd.daclNull) return out + std::string(kNoAccessControl);
  appendAces(out, sd.dacl, /*windows=*/true);
  return out;
}

std::string formatSddl(const SecurityDescriptor& sd) {
  std::string out;
  // The owner is written as stored. parse has already put it in canonical "S-1-..." form.
  if (!sd.owner.empty()) out += "O:" + sd.owner;
  if (!sd.daclPresent) return out;
  out += "D:";
  if (sd.daclProtected) out += "P";
  if (sd.daclNull) return out + std::string(kNoAccessControl);
  appendAces(out, sd.dacl, /*windows=*/false);
  return out;
}

}  // namespace base
