// The inventory: which agent version runs and which RustDesk version is
// installed, or why that cannot be told. Also the two RustDesk probes other
// steps share: the installed executable and its service's state.
#pragma once

#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace inventory {

inline constexpr const char* kInventoryTool = "dRAVix native agent inventory pilot";

inline constexpr const char* kInstallationInaccessible = "RustDesk installation inaccessible";
inline constexpr const char* kNotARegularFile = "RustDesk executable is not a regular file";
inline constexpr const char* kInstallationNotFound = "RustDesk installation not found";

// Exactly one of RustDeskVersion and Error is filled.
struct Inventory {
  std::string Tool;
  std::string Version;
  std::string RustDeskVersion;
  std::string Error;

  static constexpr auto jsonFields() {
    using base::json::field;
    using base::json::omitEmpty;
    return std::make_tuple(field("tool", &Inventory::Tool),
                           field("agent_version", &Inventory::Version),
                           field("rustdesk_version", &Inventory::RustDeskVersion, omitEmpty),
                           field("error", &Inventory::Error, omitEmpty));
  }
  bool operator==(const Inventory&) const = default;
};

// What a file-status query (following links) tells about a path.
enum class FileKind { Regular, NotRegular };
// Fails with the system's error; 2 and 3 mean the path does not exist.
using FileStatusFunction = std::function<base::Result<FileKind>(const std::string& path)>;
using VersionFunction = std::function<base::Result<std::string>(const std::string& path)>;

// The version of the first candidate that exists. Paths are compared
// ignoring letter case, as Windows does, and each is examined once. A
// candidate that exists but cannot be examined, is not a regular file or
// has no readable version ends the search: a later candidate is never a
// fallback for a broken earlier one.
base::Result<std::string> versionFromCandidates(const std::vector<std::string>& paths,
                                                const FileStatusFunction& stat,
                                                const VersionFunction& readVersion);

// The file status following links, through the file seams: the object's own
// attributes, and for a reparse point the attributes of what it points to.
base::Result<FileKind> fileStatus(const std::string& path);

// "RustDesk\RustDesk.exe" under the x64, the native and the x86 Program
// Files folders, in that order; a folder that does not resolve, or resolves
// to an empty path, is left out.
std::vector<std::string> rustDeskCandidates();

// The installed RustDesk's product version.
base::Result<std::string> readInstalledRustDeskVersion();

// "RustDesk\RustDesk.exe" under the Program Files folder, after the local
// path guard; the error of either otherwise.
base::Result<std::string> installedRustDeskPath();

// The state word of the "RustDesk" service (rustdesk.h).
std::string readRustDeskServiceStatus();

// Never fails: a failure goes into Error.
Inventory collectInventory();

// The compact JSON of `inventory`, or the encoder's error (a text that is
// not UTF-8).
base::Result<std::string> inventoryJson(const Inventory& inventory);

}  // namespace inventory
