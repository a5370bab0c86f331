// The selected machine, its description, and the mapping of Windows paths
// onto the machine's directory tree.
#include "platform/sim/machine.h"

#include <dirent.h>
#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "base/winpath.h"
#include "platform/files.h"
#include "platform/sim/internal.h"
#include "platform/sim/security_store.h"
#include "platform/system_error.h"

namespace platform::sim {

namespace {

constexpr const char* kMachineFile = "machine.json";

// The folders of a new machine's drive C:, parents before children.
constexpr const char* kDefaultTree[] = {
    "Program Files",
    "Program Files (x86)",
    "ProgramData",
    "ProgramData/Microsoft",
    "ProgramData/Microsoft/Windows",
    "ProgramData/Microsoft/Windows/Start Menu",
    "ProgramData/Microsoft/Windows/Start Menu/Programs",
    "Users",
    "Users/Public",
    "Users/Public/Desktop",
    "Windows",
    "Windows/System32",
};

bool isDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

base::Error makeHostDirectory(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) == 0 || (errno == EEXIST && isDirectory(path))) return {};
  return base::Error::New("simulated machine: cannot create " + path + ": " + std::strerror(errno));
}

// mkdir -p for the machine's own directories (not for agent paths).
base::Error makeHostDirectories(const std::string& path) {
  std::string partial;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    partial = path.substr(0, next);
    if (!partial.empty())
      if (auto err = makeHostDirectory(partial)) return err;
    pos = next + 1;
  }
  return {};
}

// Characters Windows refuses in a file name (besides the drive's colon).
bool validComponent(std::string_view c) {
  for (unsigned char ch : c) {
    if (ch < 0x20) return false;
    if (std::strchr("<>:\"|?*", ch) != nullptr) return false;
  }
  return true;
}

std::vector<std::string> splitComponents(std::string_view rest) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < rest.size()) {
    std::size_t next = rest.find('\\', pos);
    if (next == std::string_view::npos) next = rest.size();
    if (next > pos) out.emplace_back(rest.substr(pos, next - pos));
    pos = next + 1;
  }
  return out;
}

// ---- description <-> JSON ----

template <class T>
bool readUnsigned(const nlohmann::json& j, const char* key, T& out) {
  if (!j.contains(key)) return true;
  const auto& v = j.at(key);
  if (!v.is_number_unsigned() || v.get<uint64_t>() > std::numeric_limits<T>::max()) return false;
  out = static_cast<T>(v.get<uint64_t>());
  return true;
}

bool readString(const nlohmann::json& j, const char* key, std::string& out) {
  if (!j.contains(key)) return true;
  if (!j.at(key).is_string()) return false;
  out = j.at(key).get<std::string>();
  return true;
}

bool readBool(const nlohmann::json& j, const char* key, bool& out) {
  if (!j.contains(key)) return true;
  if (!j.at(key).is_boolean()) return false;
  out = j.at(key).get<bool>();
  return true;
}

}  // namespace

nlohmann::json machineToJson(const MachineDescription& m) {
  nlohmann::json volumes = nlohmann::json::array();
  for (const auto& v : m.volumes)
    volumes.push_back({{"letter", v.letter},
                       {"label", v.label},
                       {"fileSystem", v.fileSystem},
                       {"totalBytes", v.totalBytes},
                       {"freeBytes", v.freeBytes}});
  return {
      {"versionMajor", m.versionMajor},
      {"versionMinor", m.versionMinor},
      {"versionBuild", m.versionBuild},
      {"wow64", m.wow64},
      {"elevated", m.elevated},
      {"tokenUser", m.tokenUser},
      {"hostName", m.hostName},
      {"processorCount", m.processorCount},
      {"processAffinity", m.processAffinity},
      {"totalMemory", m.totalMemory},
      {"availableMemory", m.availableMemory},
      {"volumes", volumes},
      {"currentDirectory", m.currentDirectory},
      {"programFiles", m.programFiles},
      {"programFilesX86", m.programFilesX86},
      {"programFilesX64", m.programFilesX64},
      {"programData", m.programData},
      {"commonPrograms", m.commonPrograms},
      {"publicDesktop", m.publicDesktop},
      {"systemDirectory", m.systemDirectory},
      {"windowsDirectory", m.windowsDirectory},
      {"pauseDivisor", m.pauseDivisor},
  };
}

base::Result<MachineDescription> machineFromJson(const nlohmann::json& j) {
  auto bad = [](const std::string& key) {
    return base::Error::New("simulated machine: invalid machine description field \"" + key + "\"");
  };
  if (!j.is_object()) return bad("");
  MachineDescription m;
  struct U32 {
    const char* key;
    uint32_t* field;
  };
  for (const auto& f :
       {U32{"versionMajor", &m.versionMajor}, U32{"versionMinor", &m.versionMinor},
        U32{"versionBuild", &m.versionBuild}, U32{"processorCount", &m.processorCount},
        U32{"pauseDivisor", &m.pauseDivisor}})
    if (!readUnsigned(j, f.key, *f.field)) return bad(f.key);
  if (!readUnsigned(j, "processAffinity", m.processAffinity)) return bad("processAffinity");
  if (!readUnsigned(j, "totalMemory", m.totalMemory)) return bad("totalMemory");
  if (!readUnsigned(j, "availableMemory", m.availableMemory)) return bad("availableMemory");
  if (!readBool(j, "wow64", m.wow64)) return bad("wow64");
  if (!readBool(j, "elevated", m.elevated)) return bad("elevated");
  struct Str {
    const char* key;
    std::string* field;
  };
  for (const auto& f :
       {Str{"tokenUser", &m.tokenUser}, Str{"hostName", &m.hostName},
        Str{"currentDirectory", &m.currentDirectory}, Str{"programFiles", &m.programFiles},
        Str{"programFilesX86", &m.programFilesX86}, Str{"programFilesX64", &m.programFilesX64},
        Str{"programData", &m.programData}, Str{"commonPrograms", &m.commonPrograms},
        Str{"publicDesktop", &m.publicDesktop}, Str{"systemDirectory", &m.systemDirectory},
        Str{"windowsDirectory", &m.windowsDirectory}})
    if (!readString(j, f.key, *f.field)) return bad(f.key);
  if (j.contains("volumes")) {
    if (!j.at("volumes").is_array()) return bad("volumes");
    for (const auto& v : j.at("volumes")) {
      Volume vol;
      if (!v.is_object() || !readString(v, "letter", vol.letter) ||
          !readString(v, "label", vol.label) || !readString(v, "fileSystem", vol.fileSystem) ||
          !readUnsigned(v, "totalBytes", vol.totalBytes) ||
          !readUnsigned(v, "freeBytes", vol.freeBytes))
        return bad("volumes");
      m.volumes.push_back(std::move(vol));
    }
  }
  return m;
}

base::Result<std::string> machineRoot() {
  const char* value = ::getenv(kRootVariable);
  if (value == nullptr || *value == '\0') return base::Error::New(kMachineNotSet);
  std::string root = value;
  if (root[0] != '/') {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return base::Error::New(kMachineNotSet);
    root = std::string(cwd) + "/" + root;
  }
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  struct stat st;
  if (::stat((root + "/" + kMachineFile).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return base::Error::New(kMachineNotSet);
  return root;
}

base::Result<MachineDescription> readMachine() {
  auto root = machineRoot();
  if (!root.ok()) return root.error();
  auto j = readJsonStore(*root + "/" + kMachineFile, nullptr);
  if (!j.ok()) return j.error();
  if (j->is_null()) return base::Error::New(kMachineNotSet);
  return machineFromJson(*j);
}

base::Error writeMachine(const std::string& root, const MachineDescription& m) {
  auto lock = StoreLock::acquire(root, "machine");
  if (!lock.ok()) return lock.error();
  return writeJsonStore(root + "/" + kMachineFile, machineToJson(m));
}

base::Error updateMachine(const std::string& root,
                          const std::function<base::Error(MachineDescription&)>& change) {
  auto lock = StoreLock::acquire(root, "machine");
  if (!lock.ok()) return lock.error();
  auto j = readJsonStore(root + "/" + kMachineFile, nullptr);
  if (!j.ok()) return j.error();
  if (j->is_null()) return base::Error::New(kMachineNotSet);
  auto m = machineFromJson(*j);
  if (!m.ok()) return m.error();
  if (auto err = change(*m)) return err;
  return writeJsonStore(root + "/" + kMachineFile, machineToJson(*m));
}

base::Error initMachine(const std::string& root) {
  if (root.empty()) return base::Error::New("simulated machine: no directory given");
  struct stat st;
  if (::stat((root + "/" + kMachineFile).c_str(), &st) == 0)
    return base::Error::New("simulated machine: " + root + " already holds a machine");
  if (auto err = makeHostDirectories(root)) return err;
  for (const char* dir : {"locks", "pids", kTrustDirectory, "drive_c"})
    if (auto err = makeHostDirectory(root + "/" + dir)) return err;
  for (const char* dir : kDefaultTree)
    if (auto err = makeHostDirectory(root + "/drive_c/" + dir)) return err;
  if (auto err = applyDefaultTreeSecurity(root)) return err;

  MachineDescription m;
  m.volumes.push_back(Volume{"C", "", "NTFS", 256ull << 30, 128ull << 30});
  // The description comes last: until it exists the directory is not a
  // machine, so a half-made machine is never selected.
  return writeMachine(root, m);
}

std::string hostParent(const std::string& hostPath) {
  auto slash = hostPath.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return hostPath.substr(0, slash);
}

base::Result<std::string> absoluteWindowsPath(const std::string& path) {
  if (path.empty()) return systemError(kErrorPathNotFound);
  std::string cwd = "C:\\";
  if (!base::winpath::isAbsolute(path)) {
    auto m = readMachine();
    if (!m.ok()) return m.error();
    cwd = m->currentDirectory;
  }
  auto abs = base::winpath::absolute(path, cwd);
  if (!abs.ok()) return systemError(kErrorInvalidName);
  std::string full = *abs;
  // "\\?\C:\x" names C:\x without Windows' parsing; the sim only needs the
  // drive and components, so it parses it like any other drive path.
  if (full.rfind("\\\\?\\", 0) == 0) {
    std::string rest = full.substr(4);
    if (rest.size() < 3 || !std::isalpha(static_cast<unsigned char>(rest[0])) || rest[1] != ':' ||
        rest[2] != '\\')
      return systemError(kErrorPathNotFound);
    auto again = base::winpath::absolute(rest, "C:\\");
    if (!again.ok()) return systemError(kErrorInvalidName);
    full = *again;
  }
  // UNC shares and device paths are not part of the simulated machine.
  if (full.size() < 3 || !std::isalpha(static_cast<unsigned char>(full[0])) || full[1] != ':' ||
      full[2] != '\\')
    return systemError(kErrorPathNotFound);
  full[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(full[0])));
  for (const auto& c : splitComponents(std::string_view(full).substr(3)))
    if (!validComponent(c)) return systemError(kErrorInvalidName);
  return full;
}

base::Result<ResolvedPath> mapWindowsPath(const std::string& absolutePath) {
  auto root = machineRoot();
  if (!root.ok()) return root.error();
  ResolvedPath r;
  r.root = *root;
  r.windows = absolutePath;
  r.drive = static_cast<char>(std::toupper(static_cast<unsigned char>(absolutePath[0])));
  r.host = *root + "/drive_" +
           static_cast<char>(std::tolower(static_cast<unsigned char>(absolutePath[0])));
  if (!isDirectory(r.host)) return systemError(kErrorPathNotFound);

  bool existing = true;  // every component so far exists
  for (const auto& comp : splitComponents(std::string_view(absolutePath).substr(3))) {
    if (existing) {
      std::string exact = r.host + "/" + comp;
      struct stat st;
      if (::lstat(exact.c_str(), &st) == 0) {
        r.host = std::move(exact);
        continue;
      }
      std::string match;
      if (DIR* dir = ::opendir(r.host.c_str())) {
        while (dirent* e = ::readdir(dir)) {
          std::string_view name = e->d_name;
          if (name == "." || name == "..") continue;
          if (base::winpath::equalFold(name, comp)) {
            match = name;
            break;
          }
        }
        ::closedir(dir);
      }
      if (!match.empty()) {
        r.host += "/" + match;
        continue;
      }
      existing = false;
    }
    r.host += "/" + comp;
  }
  return r;
}

base::Result<ResolvedPath> resolvePath(const std::string& path) {
  auto abs = absoluteWindowsPath(path);
  if (!abs.ok()) return abs.error();
  return mapWindowsPath(*abs);
}

base::Result<std::string> hostPath(const std::string& windowsPath) {
  auto r = resolvePath(windowsPath);
  if (!r.ok()) return r.error();
  return std::move(r->host);
}

}  // namespace platform::sim

namespace platform {

base::Result<std::string> currentDirectory() {
  auto m = sim::readMachine();
  if (!m.ok()) return m.error();
  return m->currentDirectory;
}

}  // namespace platform
