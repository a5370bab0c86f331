// The program map of the simulated machine and the choice of what runs for a
// Windows image path.
#include "platform/sim/programs.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <functional>

#include "platform/process.h"
#include "platform/sim/internal.h"
#include "platform/sim/process_internal.h"
#include "platform/system_error.h"

namespace platform::sim {

namespace {

// Keeps the program map (Windows image path to Linux executable) and the fixture table in one JSON
// store under the machine root, and decides which Linux executable runs for a Windows path. Every
// change goes through changeMap, which holds the "programs" store lock across read, change and
// write. Readers call readMap without the lock. readMap checks the store's shape and adds an empty
// fixture table when there is none. programExecutable tries the map, then an ELF file at the path,
// then a PE image's fixture tag.
constexpr const char* kProgramFile = "programs.json";
constexpr const char* kProgramLock = "programs";

// Lower-cases byte by byte, so only ASCII letters fold. The program map is keyed by this form.
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

base::Error damaged() { return base::Error::New("simulated machine: damaged program map"); }

base::Result<nlohmann::json> readMap(const std::string& root) {
  auto j = readJsonStore(root + "/" + kProgramFile, {{"programs", nlohmann::json::object()}});
  if (!j.ok()) return j.error();
  if (!j->is_object() || !j->contains("programs") || !j->at("programs").is_object())
    return damaged();
  // value() yields null for a missing member, and null is not a string, so an entry lacking "path"
  // or "exe" counts as damaged.
  for (const auto& [key, entry] : j->at("programs").items())
    if (!entry.is_object() || !entry.value("path", nlohmann::json()).is_string() ||
        !entry.value("exe", nlohmann::json()).is_string())
      return damaged();
  // Maps written before fixture programs existed have no table.
  auto& fixtures = (*j)["fixtures"];
  // operator[] just inserted null when the member was absent. An empty table replaces it, and that
  // table is saved with the next change.
  if (fixtures.is_null()) fixtures = nlohmann::json::object();
  if (!fixtures.is_object()) return damaged();
  for (const auto& [name, exe] : fixtures.items())
    if (!exe.is_string()) return damaged();
  return j;
}

// 1 to 64 characters, each an ASCII letter or digit, '.', '_' or '-'.
bool validFixtureName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-')
      return false;
  return true;
}

// realpath resolves symbolic links and fails for a file that does not exist.
base::Result<std::string> absoluteExecutable(const std::string& linuxExe) {
  char resolved[PATH_MAX];
  if (::realpath(linuxExe.c_str(), resolved) == nullptr)
    return base::Error::New("simulated machine: no executable " + linuxExe);
  return std::string(resolved);
}

// Reads four bytes little-endian; the caller checks that at + 3 lies inside b.
uint32_t le32(std::string_view b, std::size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

// The DOS header's size, where the stub begins.
constexpr std::size_t kDosHeaderSize = 64;
// How much of a file is read for its PE header and stub.
constexpr std::size_t kHeadLimit = 64 * 1024;

// An error from change returns before anything is written; the lock is released on return, after
// the write.
base::Error changeMap(const std::function<base::Error(nlohmann::json&)>& change) {
  auto root = machineRoot();
  if (!root.ok()) return root.error();
  auto lock = StoreLock::acquire(*root, kProgramLock);
  if (!lock.ok()) return lock.error();
  auto j = readMap(*root);
  if (!j.ok()) return j.error();
  if (auto err = change(*j)) return err;
  return writeJsonStore(*root + "/" + kProgramFile, *j);
}

}  // namespace

// The key is the lower-cased absolute path, while "path" keeps its spelling. Adding the same path
// again in any case replaces the entry.
base::Error addProgram(const std::string& windowsPath, const std::string& linuxExe) {
  auto full = absoluteWindowsPath(windowsPath);
  if (!full.ok()) return full.error();
  auto exe = absoluteExecutable(linuxExe);
  if (!exe.ok()) return exe.error();
  return changeMap([&](nlohmann::json& j) {
    j["programs"][lower(*full)] = {{"path", *full}, {"exe", *exe}};
    return base::Error();
  });
}

// Removing a path that is not mapped changes nothing, but the store is still rewritten.
base::Error removeProgram(const std::string& windowsPath) {
  auto full = absoluteWindowsPath(windowsPath);
  if (!full.ok()) return full.error();
  return changeMap([&](nlohmann::json& j) {
    j["programs"].erase(lower(*full));
    return base::Error();
  });
}

// Keyed by the stored spelling, not by the lower-cased key.
base::Result<std::map<std::string, std::string>> listPrograms() {
  auto root = machineRoot();
  if (!root.ok()) return root.error();
  auto j = readMap(*root);
  if (!j.ok()) return j.error();
  std::map<std::string, std::string> out;
  for (const auto& [key, entry] : j->at("programs").items())
    out[entry.at("path").get<std::string>()] = entry.at("exe").get<std::string>();
  return out;
}

base::Error addFixtureProgram(const std::string& name, const std::string& linuxExe) {
  if (!validFixtureName(name))
    return base::Error::New("simulated machine: invalid fixture name \"" + name + "\"");
  auto exe = absoluteExecutable(linuxExe);
  if (!exe.ok()) return exe.error();
  return changeMap([&](nlohmann::json& j) {
    j["fixtures"][name] = *exe;
    return base::Error();
  });
}

base::Result<std::map<std::string, std::string>> listFixturePrograms() {
  auto root = machineRoot();
  if (!root.ok()) return root.error();
  auto j = readMap(*root);
  if (!j.ok()) return j.error();
  return j->at("fixtures").get<std::map<std::string, std::string>>();
}

// Offset 0x3c of the DOS header holds the PE header's offset. It must lie at or past the DOS
// header, with four bytes "PE\0\0" there; head is at least 64 bytes, so size() - 4 cannot wrap.
std::optional<std::string> fixtureTag(std::string_view head) {
  if (head.size() < kDosHeaderSize || head[0] != 'M' || head[1] != 'Z') return std::nullopt;
  const uint32_t peAt = le32(head, 0x3c);
  if (peAt < kDosHeaderSize || peAt > head.size() - 4 || head.substr(peAt, 4) != std::string_view("PE\0\0", 4))
    return std::nullopt;
  const std::string_view stub = head.substr(kDosHeaderSize, peAt - kDosHeaderSize);
  // Only the first prefix in the stub is tried. The name must end with a NUL inside the stub, so
  // "...program:tool\0" gives "tool".
  const std::size_t at = stub.find(kFixtureTagPrefix);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = stub.substr(at + kFixtureTagPrefix.size());
  const std::size_t end = rest.find('\0');
  if (end == std::string_view::npos || !validFixtureName(rest.substr(0, end))) return std::nullopt;
  return std::string(rest.substr(0, end));
}

base::Result<std::string> programExecutable(const std::string& windowsPath) {
  auto root = machineRoot();
  if (!root.ok()) return root.error();
  auto resolved = resolvePath(windowsPath);
  if (!resolved.ok()) return resolved.error();
  auto j = readMap(*root);
  if (!j.ok()) return j.error();
  const auto& programs = j->at("programs");
  // The map is looked up by the resolved Windows path, lower-cased.
  if (auto it = programs.find(lower(resolved->windows)); it != programs.end())
    return it->at("exe").get<std::string>();

  struct stat st;
  if (::stat(resolved->host.c_str(), &st) != 0) return errnoError(errno, resolved->host);
  // A directory or any other non-regular file is refused as access denied.
  if (!S_ISREG(st.st_mode)) return systemError(kErrorAccessDenied);
  FILE* f = ::fopen(resolved->host.c_str(), "rb");
  if (f == nullptr) return errnoError(errno, resolved->host);
  // At most 64 KiB is read, so a PE header placed beyond that yields no tag.
  std::string head(kHeadLimit, '\0');
  head.resize(::fread(head.data(), 1, head.size(), f));
  ::fclose(f);
  // A PE image runs only through its tag, and only when the fixture table names that tag;
  // otherwise it is a bad executable format.
  if (head.rfind("MZ", 0) == 0) {
    auto name = fixtureTag(head);
    if (!name) return badExeFormat();
    auto fixture = j->at("fixtures").find(*name);
    if (fixture == j->at("fixtures").end()) return badExeFormat();
    return fixture->get<std::string>();
  }
  // Anything that is neither PE nor ELF is a bad executable format.
  if (head.rfind("\x7f" "ELF", 0) != 0) return badExeFormat();
  // A copied image may have lost its execute bits; the sim's loader does not
  // care for them, Linux does.
  if ((st.st_mode & S_IXUSR) == 0) ::chmod(resolved->host.c_str(), st.st_mode | 0111);
  return resolved->host;
}

}  // namespace platform::sim
