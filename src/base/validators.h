// The agent's fixed text patterns as small named functions. Each matches the
// whole string: nothing may come before or after, and a trailing line feed
// is refused like any other extra character. All character classes are
// ASCII; any other byte fails a match.
#pragma once

#include <string>
#include <string_view>

namespace base {

// Device identifier: lower-case UUID text, 8-4-4-4-12 digits of 0-9a-f, and
// not the all-zero identifier.
bool validDeviceID(std::string_view s);

// One component of an EXE software path: a letter or digit, then up to 79
// more of letters, digits, space, ".", "_" and "-" (1 to 80 characters).
bool validExePathComponent(std::string_view s);

// One EXE installer switch: "-" or "/", a letter, then up to 31 letters,
// digits, "_" or "-".
bool validExeSwitch(std::string_view s);

// Two to four decimal numbers separated by single dots ("1.5", "1.5.1.68").
// Numbers may have any number of digits, leading zeros included.
bool validDottedVersion(std::string_view s);

// A component that starts with a reserved device name in upper case (CON, PRN,
// AUX, NUL, COM0-9, LPT0-9) followed by the end or a dot. Case-sensitive, as
// the component rules of the EXE policy define it; winpath::isReservedDeviceName
// is the file system's wider, case-insensitive rule.
bool isReservedDeviceComponent(std::string_view s);

// MSI product code: a GUID in braces, hexadecimal digits of either case.
bool validMsiProductCode(std::string_view s);

// An MSI download address on the release host `host` (compared byte for
// byte), at most 512 characters:
//   "https://" host "/" owner "/" repository "/releases/download/" ["v"] version
//   "/" file ".msi"
// owner: one or more of letters, digits, "_", "-";
// repository: a letter, digit or "_", then letters, digits, "_", ".", "-";
// version: two to four dot-separated decimal numbers;
// file: one or more of letters, digits, "_", ".", "-" before the ".msi" suffix.
bool validMsiDownloadURL(std::string_view url, std::string_view host);

// Empty, or only ASCII white space: space, tab, line feed, vertical tab,
// form feed, carriage return. What may follow the single PEM block of a
// stored request or an issued certificate.
bool onlyWhiteSpace(std::string_view s);

// True when the text contains, ignoring case, one of the words that mark a
// line as possibly carrying a credential: password, passwd, token, secret,
// authorization, cookie, key_pair, private?key (any one character but a line
// feed in place of "?"), encrypted_password, salt, signature. Case is folded
// the Unicode way, so the Kelvin sign matches "k" and the long s matches "s".
// Linear in the length of the text.
bool containsSensitiveWord(std::string_view text);

// Replaces every maximal run of 48 or more characters from A-Z a-z 0-9 + / =
// _ - with `mask`; shorter runs and everything else stay as they are. Linear.
std::string maskLongTokens(std::string_view text, std::string_view mask);

}  // namespace base
