// System information: version, WOW64, known folders and the like.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/result.h"

namespace platform {

struct OsVersion {
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t build = 0;
};

// The kernel's own version query (RtlGetVersion), which ignores
// compatibility shims.
base::Result<OsVersion> realOsVersion();

// True when this process is a 32-bit process on 64-bit Windows.
base::Result<bool> isWow64Process();

enum class KnownFolder {
  ProgramFiles,
  ProgramFilesX86,
  ProgramFilesX64,
  ProgramData,
  CommonPrograms,
  PublicDesktop,
};

// SHGetKnownFolderPath with default flags.
base::Result<std::string> knownFolderPath(KnownFolder folder);

base::Result<std::string> systemDirectory();
base::Result<std::string> windowsDirectory();

// ExpandEnvironmentStringsW with this process's environment: each
// "%NAME%" whose NAME is a set variable (names compare ignoring letter case)
// becomes its value. A reference to a variable that is not set stays as
// written, both percent signs included; a "%" without a closing one stays
// with the rest of the text.
base::Result<std::string> expandEnvironmentStrings(const std::string& text);

// The DNS host name (GetComputerNameExW).
base::Result<std::string> hostName();

struct MemoryStatus {
  uint64_t totalPhysical = 0;
  uint64_t availablePhysical = 0;
};
base::Result<MemoryStatus> memoryStatus();

// Milliseconds since the system started (GetTickCount64).
uint64_t tickCount64();

// Logical processors available to this process, as counted when the process
// started; never 0.
uint32_t processorCount();

// The volume that holds `rootPath` (GetDiskFreeSpaceExW): its size and all of
// its free space, not only the part that quotas leave to the caller.
struct DiskSpace {
  uint64_t totalBytes = 0;
  uint64_t totalFreeBytes = 0;
};
base::Result<DiskSpace> diskFreeSpace(const std::string& rootPath);

}  // namespace platform
