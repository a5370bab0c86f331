// The selected machine, its description, and the mapping of Windows paths
// onto the machine's directory tree.
#include "platform/sim/machine.h"

#include <dirent.h>
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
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
  // Succeeds when the directory is made or a directory of that name already exists. An existing
  // non-directory of that name fails with the mkdir error text.
  if (::mkdir(path.c_str(), 0755) == 0 || (errno == EEXIST && isDirectory(path))) return {};
  return base::Error::New("simulated machine: cannot create " + path + ": " + std::strerror(errno));
}

// mkdir -p for the machine's own directories (not for agent paths).
base::Error makeHostDirectories(const std::string& path) {
  // Creates each '/'-ended prefix in turn and then the whole path; the loop runs while pos <= size
  // so the last component gets made too. For "/a/b": "" is skipped, then "/a", then "/a/b". A
  // trailing slash only repeats a directory that already exists.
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
  // Rejects control bytes below 0x20 and the listed characters. The colon is among them, so a
  // component such as "a:b" fails; callers pass components with the "X:\" prefix already removed.
  for (unsigned char ch : c) {
    if (ch < 0x20) return false;
    if (std::strchr("<>:\"|?*", ch) != nullptr) return false;
  }
  return true;
}

std::vector<std::string> splitComponents(std::string_view rest) {
  // Splits on backslash only and drops empty pieces, so "a\\\\b\\" gives {"a", "b"}. A forward
  // slash stays inside a component.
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
  // An absent key leaves `out` unchanged and succeeds. A present value must be a non-negative
  // integer that fits T; for example, 4294967296 fails for a uint32_t, and so do negatives and
  // fractions.
  if (!j.contains(key)) return true;
  const auto& v = j.at(key);
  if (!v.is_number_unsigned() || v.get<uint64_t>() > std::numeric_limits<T>::max()) return false;
  out = static_cast<T>(v.get<uint64_t>());
  return true;
}

bool readString(const nlohmann::json& j, const char* key, std::string& out) {
  // Absent keeps the default; a present value of another type fails.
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


// ---- the case mapping cache ----
//
// Mapping a path reads every directory on its way, which made the mapping
// the sim's largest cost. A process keeps what it found, keyed by the
// Windows path as asked, and forgets an answer as soon as anything changes
// a directory the answer was read from. The kernel tells: before reading a
// directory the mapping puts a change watch on it (names created, deleted
// or moved in it; the directory itself deleted or moved), so any process or
// program changing the tree, through the sim or not, queues a notice. Every
// lookup first drains the queue (one non-blocking read) and drops the
// answers below each changed directory. An answer found while a notice
// arrived is not kept. Without watches (the per-user limit reached) every
// lookup reads the tree as before.
class MappingCache {
 public:
  // The cache is made once and never destroyed. The fork handlers hold the mutex across fork so
  // the child never copies it mid-update. The child then drops the inherited queue and every
  // answer, and clears failed_ so it may open its own queue.
  static MappingCache& instance() {
    static MappingCache* cache = [] {
      auto* c = new MappingCache();
      ::pthread_atfork([] { instance().mutex_.lock(); }, [] { instance().mutex_.unlock(); },
                       [] {
                         // The child shares the parent's queue; it starts afresh.
                         MappingCache& me = instance();
                         if (me.fd_ >= 0) ::close(me.fd_);
                         me.fd_ = -1;
                         me.failed_ = false;
                         me.entries_.clear();
                         me.watched_.clear();
                         me.mutex_.unlock();
                       });
      return c;
    }();
    return *cache;
  }

  // The cached host path for `key`, and the epoch a new answer is found in.
  std::optional<std::string> find(const std::string& key, uint64_t& epoch) {
    // Drains first so notices already queued drop stale answers before the lookup. The epoch
    // returned lets store() tell whether any notice arrived before the answer was found. With no
    // queue open, which includes the first lookup, nothing counts as cached.
    std::lock_guard lock(mutex_);
    drain();
    epoch = epoch_;
    if (fd_ < 0) return std::nullopt;
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }

  // Watches `dir` before the mapping reads it; false when it cannot, and
  // then the answer is not kept.
  bool watch(const std::string& dir) {
    // Opens the queue on first use. IN_ONLYDIR makes the call fail on a non-directory. One watch
    // descriptor can serve a directory reached under several paths, so each descriptor keeps a set
    // of paths.
    std::lock_guard lock(mutex_);
    if (!open()) return false;
    int wd = ::inotify_add_watch(fd_, dir.c_str(),
                                 IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                     IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
    if (wd < 0) return false;
    watched_[wd].insert(dir);
    return true;
  }

  // Drops the answer when any notice was read after find() handed out `epoch`. At kMaxEntries the
  // whole map is cleared rather than evicting one entry.
  void store(const std::string& key, const std::string& host, uint64_t epoch) {
    std::lock_guard lock(mutex_);
    drain();
    if (fd_ < 0 || epoch != epoch_) return;
    if (entries_.size() >= kMaxEntries) entries_.clear();
    entries_[key] = host;
  }

 private:
  static constexpr std::size_t kMaxEntries = 4096;

  // failed_ makes a failed init permanent for this process, apart from a fork child, so a failed
  // init is not retried on every lookup.
  bool open() {
    if (fd_ >= 0) return true;
    if (failed_) return false;
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    failed_ = fd_ < 0;
    return !failed_;
  }

  // Reads until EAGAIN. Every non-empty read bumps the epoch, even for unrelated directories, so
  // any answer found during it is not stored. Any other read error turns caching off for good and
  // drops all state.
  void drain() {
    if (fd_ < 0) return;
    alignas(inotify_event) char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) {  // the queue is unusable: stop caching
          ::close(fd_);
          fd_ = -1;
          failed_ = true;
          entries_.clear();
          watched_.clear();
          ++epoch_;
        }
        return;
      }
      ++epoch_;
      for (char* p = buf; p < buf + n;) {
        auto* e = reinterpret_cast<inotify_event*>(p);
        // Each record is the fixed header followed by a name of e->len bytes.
        p += sizeof(inotify_event) + e->len;
        // Notices were lost, so no answer can be trusted.
        if (e->mask & IN_Q_OVERFLOW) {
          entries_.clear();
          continue;
        }
        auto w = watched_.find(e->wd);
        if (w == watched_.end()) continue;
        for (const auto& dir : w->second) forgetBelow(dir);
        // The kernel has removed this watch, for example because the directory was deleted. Its
        // descriptor may be reused for another directory, so the entry is erased.
        if (e->mask & IN_IGNORED) watched_.erase(w);
      }
    }
  }

  // Removes answers whose host path lies strictly below `dir`. The '/' check keeps "/r/drive_c/ab"
  // when "/r/drive_c/a" changes. An answer equal to `dir` itself stays.
  void forgetBelow(const std::string& dir) {
    for (auto it = entries_.begin(); it != entries_.end();) {
      const std::string& host = it->second;
      if (host.size() > dir.size() && host.compare(0, dir.size(), dir) == 0 &&
          host[dir.size()] == '/')
        it = entries_.erase(it);
      else
        ++it;
    }
  }

  std::mutex mutex_;
  int fd_ = -1;
  bool failed_ = false;
  uint64_t epoch_ = 0;
  // The root is part of the key, so a process that switches machines keeps their answers apart. A
  // newline cannot occur in a validated Windows path.
  std::unordered_map<std::string, std::string> entries_;  // root + '\n' + path -> host
  std::unordered_map<int, std::set<std::string>> watched_;  // watch -> directories
};

}  // namespace

namespace {

struct DriveTypeName {
  platform::DriveType type;
  const char* name;
};
// Pairs each drive type with the name written to the description. driveTypeName falls back to
// "unknown" for a type not listed.
constexpr DriveTypeName kDriveTypeNames[] = {
    {platform::DriveType::Fixed, "fixed"},
    {platform::DriveType::CdRom, "cdrom"},
    {platform::DriveType::Remote, "network"},
    {platform::DriveType::Removable, "removable"},
    {platform::DriveType::RamDisk, "ramdisk"},
    {platform::DriveType::Unknown, "unknown"},
    {platform::DriveType::NoRootDirectory, "no_root"},
};

const char* driveTypeName(platform::DriveType type) {
  for (const auto& n : kDriveTypeNames)
    if (n.type == type) return n.name;
  return "unknown";
}

bool readDriveType(const nlohmann::json& j, platform::DriveType& out) {
  // A missing "type" keeps the volume's default. An unlisted name fails.
  if (!j.contains("type")) return true;
  if (!j.at("type").is_string()) return false;
  for (const auto& n : kDriveTypeNames)
    if (j.at("type").get<std::string>() == n.name) {
      out = n.type;
      return true;
    }
  return false;
}

// Unlike the other readers, a missing value cannot be passed here, so callers check contains()
// first. Each element must be 0..255, so [1, 256] fails.
bool readBytes(const nlohmann::json& j, std::vector<uint8_t>& out) {
  if (!j.is_array()) return false;
  out.clear();
  for (const auto& b : j) {
    if (!b.is_number_unsigned() || b.get<uint64_t>() > 255) return false;
    out.push_back(static_cast<uint8_t>(b.get<uint64_t>()));
  }
  return true;
}

bool readAddressList(const nlohmann::json& j, const char* key,
                     std::vector<platform::SocketAddressBytes>& out) {
  // Appends to `out` without clearing it.
  if (!j.contains(key)) return true;
  if (!j.at(key).is_array()) return false;
  for (const auto& a : j.at(key)) {
    platform::SocketAddressBytes bytes;
    if (!readBytes(a, bytes)) return false;
    out.push_back(std::move(bytes));
  }
  return true;
}

nlohmann::json adapterToJson(const platform::NetworkAdapter& a) {
  nlohmann::json unicast = nlohmann::json::array();
  for (const auto& u : a.unicast)
    unicast.push_back({{"address", u.address}, {"prefixLength", u.prefixLength}});
  return {{"interfaceType", a.interfaceType},
          {"operStatus", a.operStatus},
          {"friendlyName", a.friendlyName},
          {"description", a.description},
          {"physicalAddress", a.physicalAddress},
          {"transmitLinkSpeed", a.transmitLinkSpeed},
          {"unicast", unicast},
          {"dnsServers", a.dnsServers},
          {"gateways", a.gateways}};
}

bool adapterFromJson(const nlohmann::json& j, platform::NetworkAdapter& a) {
  // Fields that are absent keep the adapter's current values. The first malformed field fails the
  // whole adapter.
  if (!j.is_object() || !readUnsigned(j, "interfaceType", a.interfaceType) ||
      !readUnsigned(j, "operStatus", a.operStatus) ||
      !readString(j, "friendlyName", a.friendlyName) ||
      !readString(j, "description", a.description) ||
      !readUnsigned(j, "transmitLinkSpeed", a.transmitLinkSpeed) ||
      !readAddressList(j, "dnsServers", a.dnsServers) ||
      !readAddressList(j, "gateways", a.gateways))
    return false;
  if (j.contains("physicalAddress") && !readBytes(j.at("physicalAddress"), a.physicalAddress))
    return false;
  if (j.contains("unicast")) {
    if (!j.at("unicast").is_array()) return false;
    for (const auto& u : j.at("unicast")) {
      platform::UnicastAddress address;
      // Each unicast entry needs "address"; "prefixLength" may be absent.
      if (!u.is_object() || !u.contains("address") ||
          !readBytes(u.at("address"), address.address) ||
          !readUnsigned(u, "prefixLength", address.prefixLength))
        return false;
      a.unicast.push_back(std::move(address));
    }
  }
  return true;
}

}  // namespace

nlohmann::json machineToJson(const MachineDescription& m) {
  // Writes every field, with the volume type as its name from kDriveTypeNames.
  nlohmann::json volumes = nlohmann::json::array();
  for (const auto& v : m.volumes)
    volumes.push_back({{"letter", v.letter},
                       {"label", v.label},
                       {"fileSystem", v.fileSystem},
                       {"totalBytes", v.totalBytes},
                       {"freeBytes", v.freeBytes},
                       {"type", driveTypeName(v.type)}});
  nlohmann::json adapters = nlohmann::json::array();
  for (const auto& a : m.adapters) adapters.push_back(adapterToJson(a));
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
      {"tickCount", m.tickCount},
      {"volumes", volumes},
      {"adapters", adapters},
      {"adapterExtraBytes", m.adapterExtraBytes},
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

// Starts from a default MachineDescription, so absent keys keep defaults. The error names the
// first bad field. Any bad volume or adapter reports "volumes" or "adapters", and a non-object
// gives an empty name.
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
  // One loop checks every uint32_t field through pointers into `m`.
  for (const auto& f :
       {U32{"versionMajor", &m.versionMajor}, U32{"versionMinor", &m.versionMinor},
        U32{"versionBuild", &m.versionBuild}, U32{"processorCount", &m.processorCount},
        U32{"pauseDivisor", &m.pauseDivisor}})
    if (!readUnsigned(j, f.key, *f.field)) return bad(f.key);
  if (!readUnsigned(j, "processAffinity", m.processAffinity)) return bad("processAffinity");
  if (!readUnsigned(j, "totalMemory", m.totalMemory)) return bad("totalMemory");
  if (!readUnsigned(j, "availableMemory", m.availableMemory)) return bad("availableMemory");
  if (!readUnsigned(j, "tickCount", m.tickCount)) return bad("tickCount");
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
          !readUnsigned(v, "freeBytes", vol.freeBytes) || !readDriveType(v, vol.type))
        return bad("volumes");
      m.volumes.push_back(std::move(vol));
    }
  }
  if (j.contains("adapters")) {
    if (!j.at("adapters").is_array()) return bad("adapters");
    for (const auto& a : j.at("adapters")) {
      platform::NetworkAdapter adapter;
      if (!adapterFromJson(a, adapter)) return bad("adapters");
      m.adapters.push_back(std::move(adapter));
    }
  }
  if (!readUnsigned(j, "adapterExtraBytes", m.adapterExtraBytes)) return bad("adapterExtraBytes");
  return m;
}

base::Result<std::string> machineRoot() {
  // The machine is chosen by the environment on every call, so changing the variable selects
  // another machine. A relative value is joined to the process's working directory, and trailing
  // slashes are trimmed, keeping a lone "/"; "m/" in "/tmp" becomes "/tmp/m". Every failure
  // reports kMachineNotSet.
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
  // A directory counts as a machine only once its description file exists as a regular file.
  if (::stat((root + "/" + kMachineFile).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return base::Error::New(kMachineNotSet);
  return root;
}

base::Result<MachineDescription> readMachine() {
  auto root = machineRoot();
  if (!root.ok()) return root.error();
  // Reads without the store lock. A null result is treated as no machine.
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
  // Read, change and write happen under one lock, so concurrent updates cannot lose each other's
  // edits. An error from `change` leaves the file unwritten.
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
  // Any existing entry named like the description, of whatever kind, refuses the root.
  if (::stat((root + "/" + kMachineFile).c_str(), &st) == 0)
    return base::Error::New("simulated machine: " + root + " already holds a machine");
  if (auto err = makeHostDirectories(root)) return err;
  for (const char* dir : {"locks", "pids", kTrustDirectory, "drive_c"})
    if (auto err = makeHostDirectory(root + "/" + dir)) return err;
  // makeHostDirectory is not recursive, so this relies on kDefaultTree listing parents before
  // children.
  for (const char* dir : kDefaultTree)
    if (auto err = makeHostDirectory(root + "/drive_c/" + dir)) return err;
  if (auto err = applyDefaultTreeSecurity(root)) return err;

  MachineDescription m;
  // 256ull << 30 is 274877906944 bytes total and 128ull << 30 is half that free.
  m.volumes.push_back(Volume{"C", "", "NTFS", 256ull << 30, 128ull << 30});
  // A loopback adapter first and one wired adapter, as a fresh installation
  // lists them.
  auto inet = [](uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    // A 16-byte address with the four octets at offsets 4 through 7.
    return platform::SocketAddressBytes{2, 0, 0, 0, a, b, c, d, 0, 0, 0, 0, 0, 0, 0, 0};
  };
  platform::NetworkAdapter loopback;
  loopback.interfaceType = platform::kInterfaceTypeSoftwareLoopback;
  loopback.operStatus = platform::kOperStatusUp;
  loopback.friendlyName = "Loopback Pseudo-Interface 1";
  loopback.description = "Software Loopback Interface 1";
  loopback.transmitLinkSpeed = 1073741824;
  loopback.unicast = {{inet(127, 0, 0, 1), 8}};
  platform::NetworkAdapter ethernet;
  ethernet.interfaceType = 6;
  ethernet.operStatus = platform::kOperStatusUp;
  ethernet.friendlyName = "Ethernet";
  ethernet.description = "Virtual Ethernet Adapter";
  ethernet.physicalAddress = {0x00, 0x15, 0x5d, 0x3a, 0x7c, 0x01};
  ethernet.transmitLinkSpeed = 1000000000;
  ethernet.unicast = {{inet(192, 168, 1, 20), 24}};
  ethernet.dnsServers = {inet(192, 168, 1, 1)};
  ethernet.gateways = {inet(192, 168, 1, 1)};
  m.adapters = {loopback, ethernet};
  // The description comes last: until it exists the directory is not a
  // machine, so a half-made machine is never selected.
  return writeMachine(root, m);
}

// "/a/b" gives "/a", "/a" gives "/", and "a" gives ".".
std::string hostParent(const std::string& hostPath) {
  auto slash = hostPath.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return hostPath.substr(0, slash);
}

base::Result<std::string> absoluteWindowsPath(const std::string& path) {
  // An empty path is "not found". Only a relative path reads the description, for its current
  // directory; an absolute one never touches the machine.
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
  // The drive is uppercased so cache keys and ResolvedPath::drive match however the caller typed
  // it. The host directory uses the lowercase letter.
  full[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(full[0])));
  for (const auto& c : splitComponents(std::string_view(full).substr(3)))
    if (!validComponent(c)) return systemError(kErrorInvalidName);
  return full;
}

// Expects output of absoluteWindowsPath, at least "X:\", because it indexes [0] and takes
// substr(3). Existing components take their on-disk spelling; the first missing one and all after
// it are appended as given, so a file not yet created maps to where it would be made.
base::Result<ResolvedPath> mapWindowsPath(const std::string& absolutePath) {
  auto root = machineRoot();
  if (!root.ok()) return root.error();
  ResolvedPath r;
  r.root = *root;
  r.windows = absolutePath;
  r.drive = static_cast<char>(std::toupper(static_cast<unsigned char>(absolutePath[0])));
  MappingCache& cache = MappingCache::instance();
  const std::string key = *root + "\n" + absolutePath;
  uint64_t epoch = 0;
  if (auto host = cache.find(key, epoch)) {
    r.host = std::move(*host);
    return r;
  }
  // For root "/m" and "C:\Users\x" the walk starts at "/m/drive_c".
  r.host = *root + "/drive_" +
           static_cast<char>(std::tolower(static_cast<unsigned char>(absolutePath[0])));
  // Each directory is watched before it is read; the answer is kept only
  // when all of them are.
  bool keep = cache.watch(r.host);
  // A drive with no host directory is "path not found".
  if (!isDirectory(r.host)) return systemError(kErrorPathNotFound);

  // Each directory is watched before it is read, so a change made after the read is still queued.
  // Reading first could miss a change made between the read and the watch. The drive directory is
  // already watched when the loop starts.
  bool existing = true;  // every component so far exists
  bool watched = true;   // r.host is watched
  for (const auto& comp : splitComponents(std::string_view(absolutePath).substr(3))) {
    if (existing) {
      if (!watched) keep = cache.watch(r.host) && keep;
      watched = false;
      std::string exact = r.host + "/" + comp;
      struct stat st;
      // An exact name avoids listing the directory. lstat does not follow a symlink for this
      // check.
      if (::lstat(exact.c_str(), &st) == 0) {
        r.host = std::move(exact);
        continue;
      }
      std::string match;
      if (DIR* dir = ::opendir(r.host.c_str())) {
        while (dirent* e = ::readdir(dir)) {
          std::string_view name = e->d_name;
          if (name == "." || name == "..") continue;
          // The first case-insensitive match in readdir order wins.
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
      // Later components are neither looked up nor watched. A name created here later is reported
      // by the last watched directory, whose notice drops this answer because its host path lies
      // below that directory.
      existing = false;
    }
    r.host += "/" + comp;
  }
  // Kept only if every watch succeeded; store() also discards it when a notice came in meanwhile.
  if (keep) cache.store(key, r.host, epoch);
  return r;
}

base::Result<ResolvedPath> resolvePath(const std::string& path) {
  auto abs = absoluteWindowsPath(path);
  if (!abs.ok()) return abs.error();
  return mapWindowsPath(*abs);
}

// Only the host path; the root, drive and Windows path are dropped.
base::Result<std::string> hostPath(const std::string& windowsPath) {
  auto r = resolvePath(windowsPath);
  if (!r.ok()) return r.error();
  return std::move(r->host);
}

}  // namespace platform::sim

namespace platform {

base::Result<std::string> currentDirectory() {
  // The description is read on each call, so an updateMachine change shows up at once. With no
  // machine selected this fails with the not-set error.
  auto m = sim::readMachine();
  if (!m.ok()) return m.error();
  return m->currentDirectory;
}

}  // namespace platform
