// Windows path rules on UTF-8 strings. Agent paths are Windows paths on every
// build; only the simulated host maps them to files of its own, so nothing
// here touches a file system or asks for a current directory.
//
// Both "\" and "/" separate components on input; everything this file builds
// uses "\". A path's root is one of:
//   "C:\"               drive root (any ASCII letter, case kept as given)
//   "\\server\share\"   UNC share root
//   "\\?\X\", "\\.\X\"  device and verbatim roots ("\\?\UNC\server\share\" too)
// and, for paths that depend on the current directory, "C:" (drive-relative),
// "\" (relative to the current drive) or nothing (relative).
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace base::winpath {

inline constexpr char kSeparator = '\\';

inline bool isSeparator(char c) { return c == '\\' || c == '/'; }

// `a` and `b` joined by one "\": no separator is doubled at the seam, an empty
// side gives the other unchanged, and a bare drive "C:" stays drive-relative
// ("C:" + "x" is "C:x"). Components are not resolved: "." and ".." stay as
// written until `absolute`.
std::string join(std::string_view a, std::string_view b);

template <class... More>
std::string join(std::string_view a, std::string_view b, std::string_view c, More... more) {
  return join(join(a, b), c, more...);
}

// True when the path names the same thing whatever the current directory:
// a drive root path ("C:\x", "C:/x") or anything that starts with two
// separators (UNC and device paths). "\x" and "C:x" are not absolute.
bool isAbsolute(std::string_view path);

// The full path as Windows computes it (GetFullPathNameW) from `path` and the
// absolute `currentDirectory`:
//   - relative paths are resolved against the current directory, "\x" against
//     the current directory's root, "C:x" against the current directory when
//     it is on drive C: and against "C:\" otherwise;
//   - "/" becomes "\", repeated separators collapse, "." components vanish and
//     ".." removes the component before it but never the root;
//   - a component that ends in a single "." loses it, and the last component
//     loses all trailing dots and spaces, as Windows strips them;
//   - a trailing separator is dropped except on a root, so equal locations
//     have equal text up to letter case;
//   - "\\?\" paths are returned unchanged (Windows does not parse them).
// Refused: an empty path, a NUL character, a current directory that is not
// absolute, a UNC path without server and share.
Result<std::string> absolute(std::string_view path, std::string_view currentDirectory);

// The directory that holds `path`, by text: "C:\a\b" -> "C:\a", "C:\a" -> "C:\",
// "\\srv\share\a" -> "\\srv\share\". A root is its own parent, so a walk up
// ends when parent(p) == p. Trailing separators are ignored; "." and ".." are
// not resolved (call `absolute` first). A single relative component has the
// parent "", which is its own parent.
std::string parent(std::string_view path);

// The last component, without trailing separators: "C:\a\b.txt" -> "b.txt",
// "C:\a\" -> "a". A root alone has the base name "".
std::string baseName(std::string_view path);

// The root of an absolute path with "\" separators and a trailing "\"
// ("C:\", "\\server\share\", "\\?\C:\"); "" when the path is not absolute.
std::string volumeRoot(std::string_view path);

// Case-insensitive equality as the file system compares names: ASCII letters
// and the letters of Latin-1, Latin Extended-A, Greek and Cyrillic compare
// equal to their other case. Bytes that are not valid UTF-8 compare exactly.
bool equalFold(std::string_view a, std::string_view b);

// True when a path component names a reserved device: CON, PRN, AUX, NUL,
// COM0-COM9 or LPT0-LPT9 (also with the superscript digits 1-3 that Windows
// reserves), in any letter case, alone or followed by an extension ("NUL.txt")
// or by trailing spaces ("CON ").
bool isReservedDeviceName(std::string_view component);

}  // namespace base::winpath
