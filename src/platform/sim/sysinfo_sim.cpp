// System information of the simulated machine, from its description. Each
// query passes the fault check "system.probe" with its own object name, so
// tests can make any one of them fail; the free-space query passes
// "volume.freespace" with the path it was given; the drive and adapter
// queries pass their own checks (testing.h).
#include <errno.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <string_view>
#include <utility>
#include <vector>

#include "base/winpath.h"
#include "platform/sim/internal.h"
#include "platform/sim/machine.h"
#include "platform/sim/testing.h"
#include "platform/sysinfo.h"
#include "platform/system_error.h"

namespace platform {

namespace {

base::Result<sim::MachineDescription> probe(std::string_view object) {
  if (auto err = sim::checkFault(sim::kOpSystemProbe, object)) return err;
  return sim::readMachine();
}

}  // namespace

base::Result<OsVersion> realOsVersion() {
  auto m = probe("version");
  if (!m.ok()) return m.error();
  return OsVersion{m->versionMajor, m->versionMinor, m->versionBuild};
}

base::Result<bool> isWow64Process() {
  auto m = probe("wow64");
  if (!m.ok()) return m.error();
  return m->wow64;
}

base::Result<std::string> knownFolderPath(KnownFolder folder) {
  std::string_view object;
  switch (folder) {
    case KnownFolder::ProgramFiles:
      object = "knownfolder.programfiles";
      break;
    case KnownFolder::ProgramFilesX86:
      object = "knownfolder.programfilesx86";
      break;
    case KnownFolder::ProgramFilesX64:
      object = "knownfolder.programfilesx64";
      break;
    case KnownFolder::ProgramData:
      object = "knownfolder.programdata";
      break;
    case KnownFolder::CommonPrograms:
      object = "knownfolder.commonprograms";
      break;
    case KnownFolder::PublicDesktop:
      object = "knownfolder.publicdesktop";
      break;
  }
  auto m = probe(object);
  if (!m.ok()) return m.error();
  switch (folder) {
    case KnownFolder::ProgramFiles:
      return m->programFiles;
    case KnownFolder::ProgramFilesX86:
      return m->programFilesX86;
    case KnownFolder::ProgramFilesX64:
      return m->programFilesX64;
    case KnownFolder::ProgramData:
      return m->programData;
    case KnownFolder::CommonPrograms:
      return m->commonPrograms;
    case KnownFolder::PublicDesktop:
      return m->publicDesktop;
  }
  return m->programFiles;
}

base::Result<std::string> systemDirectory() {
  auto m = probe("systemdirectory");
  if (!m.ok()) return m.error();
  return m->systemDirectory;
}

base::Result<std::string> windowsDirectory() {
  auto m = probe("windowsdirectory");
  if (!m.ok()) return m.error();
  return m->windowsDirectory;
}

namespace {

// The variables every process of the machine has, taken from the places the
// description names (the user's own variables are not described).
std::vector<std::pair<std::string, std::string>> describedEnvironment(
    const sim::MachineDescription& m) {
  std::vector<std::pair<std::string, std::string>> vars = {
      {"SystemRoot", m.windowsDirectory},  {"windir", m.windowsDirectory},
      {"ProgramFiles", m.programFiles},    {"ProgramFiles(x86)", m.programFilesX86},
      {"ProgramW6432", m.programFilesX64}, {"ProgramData", m.programData},
      {"ALLUSERSPROFILE", m.programData},  {"PUBLIC", base::winpath::parent(m.publicDesktop)},
  };
  const std::string root = base::winpath::volumeRoot(m.windowsDirectory);
  if (root.size() == 3 && root[1] == ':') vars.emplace_back("SystemDrive", root.substr(0, 2));
  return vars;
}

}  // namespace

// ExpandEnvironmentStringsW's scan: text up to the next "%" is copied; at a
// "%", the name up to the next "%" is looked up, and a name that is not set
// (the empty one included) is copied with both its percent signs.
base::Result<std::string> expandEnvironmentStrings(const std::string& text) {
  auto m = probe("environment");
  if (!m.ok()) return m.error();
  const auto vars = describedEnvironment(*m);
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (text[pos] != '%') {
      std::size_t next = text.find('%', pos);
      if (next == std::string::npos) next = text.size();
      out.append(text, pos, next - pos);
      pos = next;
      continue;
    }
    std::size_t close = text.find('%', pos + 1);
    if (close == std::string::npos) {
      out.append(text, pos, std::string::npos);
      break;
    }
    std::string_view name(text.data() + pos + 1, close - pos - 1);
    const std::string* value = nullptr;
    if (!name.empty())
      for (const auto& [n, v] : vars)
        if (base::winpath::equalFold(n, name)) {
          value = &v;
          break;
        }
    if (value != nullptr)
      out += *value;
    else
      out.append(text, pos, close - pos + 1);
    pos = close + 1;
  }
  return out;
}

base::Result<std::string> hostName() {
  auto m = probe("hostname");
  if (!m.ok()) return m.error();
  return m->hostName;
}

base::Result<MemoryStatus> memoryStatus() {
  auto m = probe("memory");
  if (!m.ok()) return m.error();
  return MemoryStatus{m->totalMemory, m->availableMemory};
}

namespace {

// The processors in the affinity the description gives a process; 0 when no
// machine is readable.
uint32_t describedProcessorCount() {
  auto m = sim::readMachine();
  if (!m.ok()) return 0;
  if (m->processAffinity == 0) return m->processorCount;
  uint64_t mask = m->processAffinity;
  if (m->processorCount < 64) mask &= (uint64_t{1} << m->processorCount) - 1;
  uint32_t n = 0;
  for (; mask != 0; mask &= mask - 1) ++n;
  return n;
}

// Counted once while the process starts, as the agent counts its affinity;
// a later change of the description does not reach a running process.
const uint32_t processorsAtStart = describedProcessorCount();

}  // namespace

// GetSystemInfo cannot fail. A process that selected its machine only after
// it started (a test that makes machines itself) counts when it asks; without
// a readable machine the sim answers 1.
uint32_t processorCount() {
  uint32_t n = processorsAtStart != 0 ? processorsAtStart : describedProcessorCount();
  return n == 0 ? 1 : n;
}

// The described tick count; 0 without a readable machine.
uint64_t tickCount64() {
  auto m = sim::readMachine();
  return m.ok() ? m->tickCount : 0;
}

base::Result<DiskSpace> diskFreeSpace(const std::string& rootPath) {
  if (auto err = sim::checkFault(sim::kOpDiskFreeSpace, rootPath)) return err;
  auto resolved = sim::resolvePath(rootPath);
  if (!resolved.ok()) return resolved.error();
  struct stat st;
  // The query names a directory: one that is not there, at any depth, is a
  // path not found.
  if (::stat(resolved->host.c_str(), &st) != 0)
    return errno == ENOENT ? systemError(kErrorPathNotFound)
                           : sim::errnoError(errno, resolved->host);
  if (!S_ISDIR(st.st_mode)) return systemError(kErrorDirectory);
  auto m = sim::readMachine();
  if (!m.ok()) return m.error();
  for (const auto& v : m->volumes)
    if (v.letter.size() == 1 && std::toupper(static_cast<unsigned char>(v.letter[0])) ==
                                    static_cast<unsigned char>(resolved->drive))
      return DiskSpace{v.totalBytes, v.freeBytes};
  // A drive folder without a volume entry: Windows knows no such volume.
  return systemError(kErrorPathNotFound);
}

namespace {

// The described volume of a drive root ("C:\\"), or null.
const sim::Volume* volumeOfRoot(const sim::MachineDescription& m, std::string_view root) {
  if (root.size() != 3 || root[1] != ':' || root[2] != '\\') return nullptr;
  const int letter = std::toupper(static_cast<unsigned char>(root[0]));
  for (const auto& v : m.volumes)
    if (v.letter.size() == 1 && std::toupper(static_cast<unsigned char>(v.letter[0])) == letter)
      return &v;
  return nullptr;
}

// UTF-16 units of UTF-8 text: one per character, two for those above U+FFFF.
std::size_t utf16Units(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++n;
    if (c >= 0xF0) ++n;
  }
  return n;
}

}  // namespace

base::Result<LogicalDriveStrings> logicalDriveStrings(uint32_t bufferUnits) {
  if (auto err = sim::checkFault(sim::kOpDriveStrings, "drives")) return err;
  auto m = sim::readMachine();
  if (!m.ok()) return m.error();
  std::vector<char> letters;
  for (const auto& v : m->volumes)
    if (v.letter.size() == 1 && std::isalpha(static_cast<unsigned char>(v.letter[0])))
      letters.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(v.letter[0]))));
  std::sort(letters.begin(), letters.end());
  letters.erase(std::unique(letters.begin(), letters.end()), letters.end());
  std::string text;
  for (char letter : letters) {
    text += letter;
    text += ":\\";
    text += '\0';
  }
  LogicalDriveStrings out;
  if (auto length = sim::checkFault(sim::kOpDriveStringsLength, "drives")) {
    out.length = length.code().value_or(0);
    if (out.length < bufferUnits) out.text = text;
    return out;
  }
  // Too small a buffer: the units needed with the final NUL, nothing written.
  if (text.size() + 1 > bufferUnits) {
    out.length = static_cast<uint32_t>(text.size() + 1);
    return out;
  }
  out.length = static_cast<uint32_t>(text.size());
  out.text = std::move(text);
  return out;
}

DriveType driveType(const std::string& rootPath) {
  if (auto answer = sim::checkFault(sim::kOpDriveType, rootPath))
    return static_cast<DriveType>(answer.code().value_or(0));
  auto m = sim::readMachine();
  if (!m.ok()) return DriveType::Unknown;
  const sim::Volume* v = volumeOfRoot(*m, rootPath);
  return v == nullptr ? DriveType::NoRootDirectory : v->type;
}

base::Result<std::string> volumeFileSystem(const std::string& rootPath, uint32_t nameBufferUnits) {
  if (auto err = sim::checkFault(sim::kOpVolumeInformation, rootPath)) return err;
  auto m = sim::readMachine();
  if (!m.ok()) return m.error();
  const sim::Volume* v = volumeOfRoot(*m, rootPath);
  if (v == nullptr) return systemError(kErrorPathNotFound);
  // A removable or CD-ROM drive without a file system has no medium.
  if (v->fileSystem.empty()) return systemError(kErrorNotReady);
  if (utf16Units(v->fileSystem) + 1 > nameBufferUnits) return systemError(kErrorBadLength);
  return v->fileSystem;
}

namespace {

// The buffer GetAdaptersAddresses fills: each record, string and address in
// 8-byte units, close to the sizes of the 64-bit layout.
uint64_t adapterBufferBytes(const std::vector<NetworkAdapter>& adapters) {
  auto units = [](uint64_t bytes) { return (bytes + 7) / 8 * 8; };
  auto text = [&](const std::string& s) { return units(2 * (utf16Units(s) + 1)); };
  uint64_t total = 0;
  for (const auto& a : adapters) {
    total += units(448) + units(39) + text(a.friendlyName) + text(a.description) + units(2);
    for (const auto& u : a.unicast) total += units(64) + units(u.address.size());
    for (const auto& d : a.dnsServers) total += units(24) + units(d.size());
    for (const auto& g : a.gateways) total += units(24) + units(g.size());
  }
  return total;
}

}  // namespace

base::Result<std::vector<NetworkAdapter>> adapterAddresses(uint32_t family, uint32_t flags,
                                                           uint32_t& bufferBytes) {
  if (auto err = sim::checkFault(sim::kOpAdapterAddresses, "adapters")) return err;
  if (family != 0 && family != kAddressFamilyInet && family != kAddressFamilyInet6)
    return systemError(kErrorInvalidParameter);
  if (auto grow = sim::checkFault(sim::kOpAdapterGrow, "adapters")) {
    auto root = sim::machineRoot();
    if (!root.ok()) return root.error();
    const uint32_t bytes = grow.code().value_or(0);
    if (auto err = sim::updateMachine(*root, [bytes](sim::MachineDescription& m) {
          m.adapterExtraBytes += bytes;
          return base::Error();
        }))
      return err;
  }
  auto m = sim::readMachine();
  if (!m.ok()) return m.error();
  if (m->adapters.empty()) return systemError(kErrorNoData);
  std::vector<NetworkAdapter> adapters = m->adapters;
  if ((flags & kAdapterIncludeGateways) == 0)
    for (auto& a : adapters) a.gateways.clear();
  const uint64_t needed = adapterBufferBytes(adapters) + m->adapterExtraBytes;
  if (needed > bufferBytes) {
    bufferBytes = static_cast<uint32_t>(std::min<uint64_t>(needed, UINT32_MAX));
    return systemError(kErrorBufferOverflow);
  }
  return adapters;
}

}  // namespace platform
