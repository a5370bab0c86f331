// Building blocks shared by the simulated host's seams: path resolution on
// the selected machine, errno to Win32 translation, and the small locked
// stores that live in the machine root. Only code under platform/sim (and
// tests that look inside it) include this; tools use admin.h.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "platform/sim/admin.h"
#include "platform/sim/machine.h"

namespace platform::sim {

// ---- Paths ----------------------------------------------------------------

struct ResolvedPath {
  std::string root;     // the machine root
  std::string windows;  // absolute Windows path, in the caller's spelling
  std::string host;     // the Linux path under the machine root
  char drive = 'C';     // upper-case drive letter
};

// Makes `path` absolute against the machine's current directory (without
// mapping it). Errors: 3 for an empty path or one outside any drive (UNC,
// device paths), 123 for a name Windows refuses.
base::Result<std::string> absoluteWindowsPath(const std::string& path);

// Maps an absolute Windows path (from absoluteWindowsPath) to its host path:
// each existing component is looked up ignoring letter case (an exact match
// first, then the first match in directory order); components that do not
// exist keep the caller's spelling. Unknown drives fail with 3.
base::Result<ResolvedPath> mapWindowsPath(const std::string& absolutePath);

// absoluteWindowsPath followed by mapWindowsPath.
base::Result<ResolvedPath> resolvePath(const std::string& path);

// The directory holding a host path ("/r/drive_c/a/b" -> "/r/drive_c/a").
std::string hostParent(const std::string& hostPath);

// ---- Errors ---------------------------------------------------------------

// What an errno means depends on the call that produced it.
enum class ErrnoUse {
  General,     // EEXIST -> 183
  CreateFile,  // EEXIST -> 80 (CreateFileW with CREATE_NEW)
};

// The Win32 code Windows would answer for `err` on `hostPath`: ENOENT is 2
// when the parent directory exists and 3 when it does not, ENOTDIR is 3,
// EACCES/EPERM and EISDIR are 5, ENOTEMPTY is 145, ENOSPC is 112, ...
uint32_t win32FromErrno(int err, const std::string& hostPath, ErrnoUse use = ErrnoUse::General);
base::Error errnoError(int err, const std::string& hostPath, ErrnoUse use = ErrnoUse::General);

// ---- Locked stores in the machine root ------------------------------------

// An exclusive lock (flock) on "<root>/locks/<name>.lock", held until the
// object goes away. Serialises read-modify-write cycles of one store between
// threads and processes; readers need no lock because writers replace files
// whole (temporary file + rename).
class StoreLock {
 public:
  static base::Result<StoreLock> acquire(const std::string& root, std::string_view name);
  StoreLock(StoreLock&& other) noexcept;
  StoreLock& operator=(StoreLock&& other) noexcept;
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;
  ~StoreLock();

 private:
  explicit StoreLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The content of a host file, or nullopt when it does not exist.
base::Result<std::optional<std::string>> readHostFile(const std::string& path);
// Replaces a host file as a whole: a temporary file in the same directory,
// then rename.
base::Error replaceHostFile(const std::string& path, std::string_view bytes);

// A JSON store file; `fallback` when the file does not exist.
base::Result<nlohmann::json> readJsonStore(const std::string& path, nlohmann::json fallback);
base::Error writeJsonStore(const std::string& path, const nlohmann::json& value);

// ---- Machine description --------------------------------------------------
// (machineToJson, updateMachine, the host map and the trust store: admin.h)

// Keys missing from `j` keep their defaults, unknown keys are ignored (older
// and newer machines stay readable); a key of the wrong type is an error.
base::Result<MachineDescription> machineFromJson(const nlohmann::json& j);

}  // namespace platform::sim
