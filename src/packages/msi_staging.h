// Staging of an MSI package before the Windows Installer sees it: a fresh
// copy in the protected state directory, checked once more against the size
// and digest that the policy or the build pins. A package file changed after
// its download check therefore cannot reach the installer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/files.h"

namespace packages {

inline constexpr const char* kUnexpectedMSIInput = "unexpected MSI input";

// Copies the package at `source` into `destination` and checks the copy.
// `destination` is open, empty, readable and writable; the caller created it,
// closes it, and deletes it on failure. The source must be a regular file
// (not a directory, link or other special file) of exactly `size` bytes, as
// its open handle tells ("unexpected MSI input" otherwise, before any byte is
// copied); at most size + 1 bytes are copied, and the copy must hash to
// `sha256` ("package size mismatch", "package digest mismatch"). System
// errors of the open, the query, the copy and the final flush are returned
// unchanged. The source is closed on every way out.
base::Error stagePinnedMSI(platform::File& destination, const std::string& source,
                           std::int64_t size, std::string_view sha256);

}  // namespace packages
