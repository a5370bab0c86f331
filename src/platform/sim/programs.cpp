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

constexpr const char* kProgramFile = "programs.json";
constexpr const char* kProgramLock = "programs";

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
  for (const auto& [key, entry] : j->at("programs").items())
    if (!entry.is_object() || !entry.value("path", nlohmann::json()).is_string() ||
        !entry.value("exe", nlohmann::json()).is_string())
      return damaged();
  return j;
}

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

base::Error addProgram(const std::string& windowsPath, const std::string& linuxExe) {
  auto full = absoluteWindowsPath(windowsPath);
  if (!full.ok()) return full.error();
  char resolved[PATH_MAX];
  if (::realpath(linuxExe.c_str(), resolved) == nullptr)
    return base::Error::New("simulated machine: no executable " + linuxExe);
  std::string exe = resolved;
  return changeMap([&](nlohmann::json& j) {
    j["programs"][lower(*full)] = {{"path", *full}, {"exe", exe}};
    return base::Error();
  });
}

base::Error removeProgram(const std::string& windowsPath) {
  auto full = absoluteWindowsPath(windowsPath);
  if (!full.ok()) return full.error();
  return changeMap([&](nlohmann::json& j) {
    j["programs"].erase(lower(*full));
    return base::Error();
  });
}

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

base::Result<std::string> programExecutable(const std::string& windowsPath) {
  auto root = machineRoot();
  if (!root.ok()) return root.error();
  auto resolved = resolvePath(windowsPath);
  if (!resolved.ok()) return resolved.error();
  auto j = readMap(*root);
  if (!j.ok()) return j.error();
  const auto& programs = j->at("programs");
  if (auto it = programs.find(lower(resolved->windows)); it != programs.end())
    return it->at("exe").get<std::string>();

  struct stat st;
  if (::stat(resolved->host.c_str(), &st) != 0) return errnoError(errno, resolved->host);
  if (!S_ISREG(st.st_mode)) return systemError(kErrorAccessDenied);
  FILE* f = ::fopen(resolved->host.c_str(), "rb");
  if (f == nullptr) return errnoError(errno, resolved->host);
  char magic[4] = {};
  std::size_t got = ::fread(magic, 1, sizeof magic, f);
  ::fclose(f);
  if (got != 4 || magic[0] != 0x7f || magic[1] != 'E' || magic[2] != 'L' || magic[3] != 'F')
    return badExeFormat();
  // A copied image may have lost its execute bits; the sim's loader does not
  // care for them, Linux does.
  if ((st.st_mode & S_IXUSR) == 0) ::chmod(resolved->host.c_str(), st.st_mode | 0111);
  return resolved->host;
}

}  // namespace platform::sim
