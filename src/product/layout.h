// Where the agent keeps its files, and the guards every write goes through.
#pragma once

#include <string>

#include "base/error.h"
#include "base/result.h"
#include "product/build_info.h"

namespace product {

// The eight paths of the agent, in this order.
struct ProductLayout {
  std::string InstallDir;
  std::string Executable;
  std::string DataDir;
  std::string ConfigDir;
  std::string StateDir;
  std::string LogsDir;
  std::string BackupsDir;
  std::string EnrollmentConfigPath;
  bool operator==(const ProductLayout&) const = default;
};

// The product-flavour layout under the given Program Files and ProgramData
// roots, whatever flavour is running.
ProductLayout productLayout(const std::string& programFiles, const std::string& programData);
// The pilot-flavour layout: everything in one program directory.
ProductLayout pilotLayout(const std::string& programFiles);

// The layout of `flavor` from the machine's known folders. Program Files is
// asked first, then ProgramData; either failure is returned as it is.
base::Result<ProductLayout> installedProductLayout(Flavor flavor);

inline constexpr const char* kReparsePathRejected = "reparse path rejected";

// Refuses a path when it, or any of its existing ancestors, is a reparse
// point ("reparse path rejected"). Paths that do not exist yet pass.
base::Error safeLocalPath(const std::string& path);

// The access list of the agent's directories: protected, SYSTEM and
// Administrators full, inherited by files and subdirectories.
inline constexpr const char* kProtectedDirectorySddl = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

// Creates one directory (not its parents) with the protected access list.
// The system's error is returned unchanged, including already-exists (183).
base::Error protectedPilotDirectory(const std::string& path);

// Makes sure a directory the agent is about to write into is either freshly
// created with the protected access list or, when it exists, owned and
// guarded as if it were. An existing directory is never changed.
base::Error ensureProductParentAccess(const std::string& path, bool uninstallerDirectory);

// No error when this process may change the machine: Windows 10 or newer,
// a native 64-bit process, elevated.
base::Error managementPreflight();

}  // namespace product
