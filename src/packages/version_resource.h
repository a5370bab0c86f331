// Product versions of Windows executables, as four decimal numbers joined
// by dots ("1.5.1.0"): from an untrusted package's bytes (the strict walk of
// its resource directory) and from an installed executable (the system's
// version calls).
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"
#include "pe/pe_image.h"

namespace packages {

inline constexpr const char* kInvalidExecutablePath = "invalid executable path";
inline constexpr const char* kVersionResourceUnavailable = "RustDesk version resource unavailable";
inline constexpr const char* kCouldNotReadVersionResource =
    "could not read RustDesk version resource";
inline constexpr const char* kInvalidVersionResource = "invalid RustDesk version resource";

// The version buffer of an installed file is capped at 16 MiB.
inline constexpr uint32_t kMaxVersionInfoSize = 16u << 20;

// The product version of the package read through `file` of `fileSize`
// bytes; exactly one version resource, name and language are accepted.
using pe::fixedVersion;
using pe::fixedVersionFromResource;
using pe::packageProductVersion;

// The product version of the executable at `path` (a Windows path), read
// through the system's version calls.
base::Result<std::string> readVersion(const std::string& path);

}  // namespace packages
