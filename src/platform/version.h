// Version information of executables on disk, with the meaning of the
// system's version library (GetFileVersionInfoSizeW, GetFileVersionInfoW,
// VerQueryValueW). Paths are Windows paths in UTF-8.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace platform {

// GetFileVersionInfoSizeW: the size of the buffer fileVersionInfo needs.
// Zero, or an error with the system's code (2, 193, 1812, 1813, ...), when
// the file carries no version information.
base::Result<uint32_t> fileVersionInfoSize(const std::string& path);

// GetFileVersionInfoW into a buffer of `size` bytes (the version resource,
// cut to `size` when it is longer).
base::Result<std::vector<uint8_t>> fileVersionInfo(const std::string& path, uint32_t size);

// VerQueryValueW(info, "\\"): where the root block's value (the
// VS_FIXEDFILEINFO) lies, as an offset from the start of `info` and a
// length. The offset is signed and unchecked, as the system's pointer is:
// callers check that the value lies inside `info`.
struct VersionValue {
  int64_t offset = 0;
  uint32_t length = 0;
};
base::Result<VersionValue> queryRootVersionValue(const std::vector<uint8_t>& info);

}  // namespace platform
