// The simulated registry: the local machine hive is one JSON store in the
// machine root, replaced whole under the "registry" lock by every change, so
// all processes of a machine share it. A change reads the file afresh under
// the lock; reads use this process's parsed copy, parsed again whenever the
// file was replaced since (see HiveCache).
//
//   <root>/registry-hklm.json  {"subkeys": [node...], "values": []}
//   node: {"name": "Case Kept", "subkeys": [node...],
//          "values": [{"name": ..., "type": N, "text" | "texts" | "number" | "bytes"}]}
//
// Subkeys are kept in the order RegEnumKeyExW gives them (names compared in
// upper case); values in the order they were first set. A handle holds the
// key's path, so a key deleted behind it answers 1018.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/encoding.h"
#include "base/winpath.h"
#include "platform/registry.h"
#include "platform/sim/internal.h"
#include "platform/sim/registry_testing.h"
#include "platform/sim/testing.h"
#include "platform/system_error.h"

namespace platform {

namespace {

using Json = nlohmann::json;

constexpr const char* kRegistryLock = "registry";
// Rights that change the hive; an unelevated token is refused them on the
// local machine hive when it opens a key.
constexpr uint32_t kChangeRights = kKeySetValue | kKeyCreateSubKey | kKeyDelete | 0x00040000 |
                                   0x00080000 | 0x0020 /* KEY_CREATE_LINK */;

base::Error damaged() { return base::Error::New("simulated machine: damaged registry"); }

std::string upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

Json node(const std::string& name) {
  return {{"name", name}, {"subkeys", Json::array()}, {"values", Json::array()}};
}

Json stringValue(const std::string& name, RegistryType type, const std::string& text) {
  return {{"name", name}, {"type", static_cast<uint32_t>(type)}, {"text", text}};
}

Json dwordValue(const std::string& name, uint32_t number) {
  return {{"name", name}, {"type", static_cast<uint32_t>(RegistryType::Dword)}, {"number", number}};
}

// A fresh machine's hive: the keys that every Windows 10 installation has and
// that the agent reads.
Json defaultHive() {
  Json hive = node("");
  auto path = [&](std::initializer_list<const char*> names) -> Json& {
    Json* at = &hive;
    for (const char* n : names) {
      Json& subs = (*at)["subkeys"];
      auto it = std::find_if(subs.begin(), subs.end(), [&](const Json& s) {
        return upper(s["name"].get<std::string>()) == upper(n);
      });
      if (it == subs.end()) {
        subs.push_back(node(n));
        std::sort(subs.begin(), subs.end(), [](const Json& a, const Json& b) {
          return upper(a["name"].get<std::string>()) < upper(b["name"].get<std::string>());
        });
        it = std::find_if(subs.begin(), subs.end(), [&](const Json& s) {
          return upper(s["name"].get<std::string>()) == upper(n);
        });
      }
      at = &*it;
    }
    return *at;
  };
  path({"HARDWARE", "DESCRIPTION", "System"});
  path({"SYSTEM", "CurrentControlSet", "Control"});
  path({"SOFTWARE", "Microsoft", "Windows", "CurrentVersion", "Uninstall"});
  path({"SOFTWARE", "WOW6432Node", "Microsoft", "Windows", "CurrentVersion", "Uninstall"});
  Json& nt = path({"SOFTWARE", "Microsoft", "Windows NT", "CurrentVersion"});
  nt["values"] = Json::array({stringValue("ProductName", RegistryType::String, "Windows 10 Pro"),
                              stringValue("DisplayVersion", RegistryType::String, "22H2"),
                              stringValue("CurrentBuild", RegistryType::String, "19045"),
                              dwordValue("UBR", 3803)});
  path({"HARDWARE", "DESCRIPTION", "System", "BIOS"})["values"] =
      Json::array({stringValue("SystemManufacturer", RegistryType::String, "Simulated Systems"),
                   stringValue("SystemProductName", RegistryType::String, "Sim Machine 1")});
  path({"HARDWARE", "DESCRIPTION", "System", "CentralProcessor", "0"})["values"] = Json::array(
      {stringValue("ProcessorNameString", RegistryType::String, "Simulated CPU @ 3.00GHz")});
  path({"SYSTEM", "CurrentControlSet", "Control", "Session Manager"});
  // The firewall's own settings; no policy overrides them on a fresh machine.
  for (const char* profile : {"DomainProfile", "StandardProfile", "PublicProfile"})
    path({"SYSTEM", "CurrentControlSet", "Services", "SharedAccess", "Parameters", "FirewallPolicy",
          profile})["values"] = Json::array({dwordValue("EnableFirewall", 1)});
  // The profiles of LocalSystem, LocalService, NetworkService and the
  // machine's user (the description's default token user), spelled as
  // Windows keeps them: the service profiles through an environment
  // reference, a user's profile as a plain path.
  const struct {
    const char* sid;
    const char* image;
  } profiles[] = {
      {"S-1-5-18", "%systemroot%\\system32\\config\\systemprofile"},
      {"S-1-5-19", "%systemroot%\\ServiceProfiles\\LocalService"},
      {"S-1-5-20", "%systemroot%\\ServiceProfiles\\NetworkService"},
      {"S-1-5-21-1000-1000-1000-1001", "C:\\Users\\sim-user"},
  };
  for (const auto& p : profiles) {
    Json& profile =
        path({"SOFTWARE", "Microsoft", "Windows NT", "CurrentVersion", "ProfileList", p.sid});
    profile["values"] =
        Json::array({stringValue("ProfileImagePath", RegistryType::ExpandString, p.image)});
  }
  return hive;
}

base::Result<std::string> hivePath() {
  auto root = sim::machineRoot();
  if (!root.ok()) return root.error();
  return *root + "/" + sim::kRegistryHiveFile;
}

// The hive in the file at `path` holding `bytes`, or the fresh machine's
// hive when there is no file.
base::Result<Json> parseHive(const std::string& path, const std::optional<std::string>& bytes) {
  if (!bytes) return defaultHive();
  auto hive = Json::parse(*bytes, nullptr, /*allow_exceptions=*/false);
  if (hive.is_discarded()) return base::Error::New("simulated machine: damaged store " + path);
  if (hive.is_null()) return defaultHive();
  if (!hive.is_object() || !hive.contains("subkeys") || !hive["subkeys"].is_array())
    return damaged();
  return hive;
}

base::Result<Json> readHive() {
  auto path = hivePath();
  if (!path.ok()) return path.error();
  auto bytes = sim::readHostFile(*path);
  if (!bytes.ok()) return bytes.error();
  return parseHive(*path, *bytes);
}

// Lookups of subkeys by name in a parsed hive that no longer changes. For a
// subkeys array whose entries are all keys with ASCII names it keeps the
// first position of each name in upper case, which is where a scan comparing
// names as Windows does (case ignored) stops; any other array, or a name
// that is not ASCII, is left to the scan.
class NameIndex {
 public:
  enum class Answer { Found, Missing, AskTheScan };

  Answer find(const Json& subs, std::string_view name, std::size_t& at) {
    if (!subs.is_array() || !ascii(name)) return Answer::AskTheScan;
    auto [entry, added] = entries_.try_emplace(&subs);
    if (added) entry->second = build(subs);
    const auto& first = entry->second;
    if (!first) return Answer::AskTheScan;
    auto it = first->find(upper(name));
    if (it == first->end()) return Answer::Missing;
    at = it->second;
    return Answer::Found;
  }

  void clear() { entries_.clear(); }

 private:
  using Positions = std::unordered_map<std::string, std::size_t>;

  static bool ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  }

  static std::optional<Positions> build(const Json& subs) {
    Positions first;
    for (std::size_t i = 0; i < subs.size(); ++i) {
      const Json& s = subs[i];
      if (!s.is_object()) return std::nullopt;
      auto name = s.find("name");
      if (name == s.end() || !name->is_string()) return std::nullopt;
      const auto& text = name->get_ref<const std::string&>();
      if (!ascii(text)) return std::nullopt;
      first.try_emplace(upper(text), i);
    }
    return first;
  }

  std::unordered_map<const Json*, std::optional<Positions>> entries_;
};

base::Error hostError(const char* what, const std::string& path, int err) {
  return base::Error::New(std::string("simulated machine: cannot ") + what + " " + path + ": " +
                          std::strerror(err));
}

// This process's parsed copy of the hive. Every writer replaces the file
// whole (a new file renamed over the old one), so a file whose device,
// inode, size and change times all match the copy's is the one that was
// parsed. The copy keeps its file open: an inode in use is never given to
// another file, so a replacement always shows a new inode, however quickly
// it follows and whatever its size.
class HiveCache {
 public:
  HiveCache() = default;
  HiveCache(const HiveCache&) = delete;
  HiveCache& operator=(const HiveCache&) = delete;
  ~HiveCache() { forget(); }

  // Runs `fn` on the current hive and its name index with this cache
  // locked; `fn` must not call back into the registry.
  template <class T>
  base::Result<T> with(const std::function<base::Result<T>(Json& hive, NameIndex& index)>& fn) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto path = hivePath();
    if (!path.ok()) return path.error();
    if (!current(*path)) {
      forget();
      if (auto err = load(*path)) return err;
    }
    // Lookups through operator[] may add null members to damaged nodes;
    // they answer every later lookup as the missing member did.
    return fn(hive_, index_);
  }

 private:
  static bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
  }

  // True when the copy is still what `path` holds (a missing file that is
  // still missing included).
  bool current(const std::string& path) const {
    if (!loaded_ || path != path_) return false;
    struct stat now {};
    if (::stat(path.c_str(), &now) != 0) return fd_ < 0 && errno == ENOENT;
    return fd_ >= 0 && sameFile(now, stat_);
  }

  base::Error load(const std::string& path) {
    std::optional<std::string> bytes;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 && errno != ENOENT) return hostError("open", path, errno);
    struct stat st {};
    if (fd >= 0) {
      if (::fstat(fd, &st) != 0) {
        int err = errno;
        ::close(fd);
        return hostError("read", path, err);
      }
      std::string out;
      char buf[65536];
      for (;;) {
        ssize_t n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(out.size()));
        if (n < 0) {
          if (errno == EINTR) continue;
          int err = errno;
          ::close(fd);
          return hostError("read", path, err);
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
      }
      bytes = std::move(out);
    }
    auto hive = parseHive(path, bytes);
    if (!hive.ok()) {
      if (fd >= 0) ::close(fd);
      return hive.error();
    }
    hive_ = std::move(*hive);
    index_.clear();
    fd_ = fd;
    stat_ = st;
    path_ = path;
    loaded_ = true;
    return {};
  }

  void forget() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    loaded_ = false;
    index_.clear();
    hive_ = Json();
  }

  std::mutex mutex_;
  bool loaded_ = false;
  std::string path_;
  int fd_ = -1;  // the parsed file, kept open; -1 when there was none
  struct stat stat_ {};
  Json hive_;
  NameIndex index_;  // of hive_
};

HiveCache& hiveCache() {
  static HiveCache* cache = new HiveCache();  // never destroyed: used until exit
  return *cache;
}

// Reads, changes and writes the hive under its lock.
base::Error changeHive(const std::function<base::Error(Json& hive)>& change) {
  auto root = sim::machineRoot();
  if (!root.ok()) return root.error();
  auto lock = sim::StoreLock::acquire(*root, kRegistryLock);
  if (!lock.ok()) return lock.error();
  auto hive = readHive();
  if (!hive.ok()) return hive.error();
  try {
    if (auto err = change(*hive)) return err;
  } catch (const Json::exception&) {
    return damaged();
  }
  return sim::writeJsonStore(*root + "/" + sim::kRegistryHiveFile, *hive);
}

// Splits "A\B\C" into its names; an empty name (a leading, doubled or
// trailing backslash other than one at the very end) is refused with 161.
base::Result<std::vector<std::string>> splitKeyPath(const std::string& path) {
  std::vector<std::string> out;
  if (path.empty()) return out;
  std::string p = path;
  if (p.back() == '\\') p.pop_back();
  std::size_t start = 0;
  for (;;) {
    std::size_t end = p.find('\\', start);
    std::string name = p.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (name.empty()) return systemError(161);
    if (name.size() > 255) return systemError(kErrorInvalidParameter);
    out.push_back(std::move(name));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

bool sameName(std::string_view a, std::string_view b) { return base::winpath::equalFold(a, b); }

// What a view sees: the 32-bit view of SOFTWARE is SOFTWARE\WOW6432Node.
std::vector<std::string> redirect(std::vector<std::string> names, RegistryView view) {
  if (view == RegistryView::Bits32 && !names.empty() && sameName(names[0], "SOFTWARE") &&
      !(names.size() > 1 && sameName(names[1], "WOW6432Node")))
    names.insert(names.begin() + 1, "WOW6432Node");
  return names;
}

base::Result<RegistryView> effectiveView(RegistryView view) {
  if (view != RegistryView::Default) return view;
  auto m = sim::readMachine();
  if (!m.ok()) return m.error();
  return m->wow64 ? RegistryView::Bits32 : RegistryView::Bits64;
}

std::string objectName(const std::vector<std::string>& names) {
  std::string out = "HKLM";
  for (const auto& n : names) out += "\\" + n;
  return out;
}

// The first subkey of `parent` named `name` (case ignored); `index`, when
// given, is the hive's name index.
Json* findChild(Json& parent, const std::string& name, NameIndex* index = nullptr) {
  Json& subs = parent["subkeys"];
  if (index != nullptr) {
    std::size_t at = 0;
    switch (index->find(subs, name, at)) {
      case NameIndex::Answer::Found:
        return &subs[at];
      case NameIndex::Answer::Missing:
        return nullptr;
      case NameIndex::Answer::AskTheScan:
        break;
    }
  }
  for (auto& s : subs)
    if (sameName(s["name"].get_ref<const std::string&>(), name)) return &s;
  return nullptr;
}

Json* findKey(Json& hive, const std::vector<std::string>& names, NameIndex* index = nullptr) {
  Json* at = &hive;
  for (const auto& n : names) {
    at = findChild(*at, n, index);
    if (at == nullptr) return nullptr;
  }
  return at;
}

Json* findValue(Json& key, const std::string& name) {
  for (auto& v : key["values"])
    if (sameName(v["name"].get_ref<const std::string&>(), name)) return &v;
  return nullptr;
}

Json* addChild(Json& parent, const std::string& name) {
  Json& subs = parent["subkeys"];
  std::string key = upper(name);
  auto it = std::find_if(subs.begin(), subs.end(),
                         [&](const Json& s) { return upper(s["name"].get<std::string>()) > key; });
  it = subs.insert(it, node(name));
  return &*it;
}

Json valueToJson(const std::string& name, const RegistryValue& v) {
  Json j = {{"name", name}, {"type", static_cast<uint32_t>(v.type)}};
  switch (v.type) {
    case RegistryType::String:
    case RegistryType::ExpandString:
      j["text"] = v.text;
      break;
    case RegistryType::MultiString:
      j["texts"] = v.texts;
      break;
    case RegistryType::Dword:
      j["number"] = static_cast<uint32_t>(v.number);
      break;
    case RegistryType::Qword:
      j["number"] = v.number;
      break;
    default: {
      std::vector<uint8_t> bytes(v.bytes.begin(), v.bytes.end());
      j["bytes"] = base::hexEncode(bytes);
      break;
    }
  }
  return j;
}

base::Result<RegistryValue> valueFromJson(const Json& j) {
  if (!j.is_object() || !j.contains("type") || !j["type"].is_number_unsigned()) return damaged();
  auto type = static_cast<RegistryType>(j["type"].get<uint32_t>());
  switch (type) {
    case RegistryType::String:
      return RegistryValue::String(j.at("text").get<std::string>());
    case RegistryType::ExpandString:
      return RegistryValue::ExpandString(j.at("text").get<std::string>());
    case RegistryType::MultiString:
      return RegistryValue::MultiString(j.at("texts").get<std::vector<std::string>>());
    case RegistryType::Dword:
      return RegistryValue::Dword(j.at("number").get<uint32_t>());
    case RegistryType::Qword:
      return RegistryValue::Qword(j.at("number").get<uint64_t>());
    default: {
      auto bytes = base::hexDecode(j.at("bytes").get<std::string>());
      if (!bytes.ok()) return damaged();
      RegistryValue v = RegistryValue::Binary(std::string(bytes->begin(), bytes->end()));
      v.type = type;
      return v;
    }
  }
}

base::Error checkChangeRights(uint32_t access) {
  if ((access & kChangeRights) == 0) return {};
  auto m = sim::readMachine();
  if (!m.ok()) return m.error();
  if (!m->elevated) return systemError(kErrorAccessDenied);
  return {};
}

base::Result<RegistryKey> makeKey(std::vector<std::string> names, RegistryView view,
                                  uint32_t access);

base::Result<RegistryKey> openKey(const std::vector<std::string>& base, const std::string& subKey,
                                  uint32_t access, RegistryView view) {
  auto sub = splitKeyPath(subKey);
  if (!sub.ok()) return sub.error();
  auto names = base;
  names.insert(names.end(), sub->begin(), sub->end());
  names = redirect(std::move(names), view);
  if (auto err = sim::checkFault(sim::kOpRegistryOpen, objectName(names))) return err;
  if (auto err = checkChangeRights(access)) return err;
  // The handle keeps the names as stored.
  auto stored = hiveCache().with<std::vector<std::string>>(
      [&](Json& hive, NameIndex& index) -> base::Result<std::vector<std::string>> {
        try {
          Json* key = findKey(hive, names, &index);
          if (key == nullptr) return systemError(kErrorFileNotFound);
          std::vector<std::string> out;
          Json* at = &hive;
          for (const auto& n : names) {
            at = findChild(*at, n, &index);
            out.push_back((*at)["name"].get<std::string>());
          }
          return out;
        } catch (const Json::exception&) {
          return damaged();
        }
      });
  if (!stored.ok()) return stored.error();
  return makeKey(std::move(*stored), view, access);
}

base::Result<RegistryKey> createKey(const std::vector<std::string>& base, const std::string& subKey,
                                    uint32_t access, RegistryView view) {
  auto sub = splitKeyPath(subKey);
  if (!sub.ok()) return sub.error();
  if (sub->empty() && base.empty()) return systemError(kErrorInvalidParameter);
  auto names = base;
  names.insert(names.end(), sub->begin(), sub->end());
  names = redirect(std::move(names), view);
  if (auto err = sim::checkFault(sim::kOpRegistryCreate, objectName(names))) return err;
  if (auto err = checkChangeRights(access | kKeyCreateSubKey)) return err;
  std::vector<std::string> stored;
  auto err = changeHive([&](Json& hive) -> base::Error {
    Json* at = &hive;
    for (const auto& n : names) {
      Json* next = findChild(*at, n);
      if (next == nullptr) next = addChild(*at, n);
      at = next;
      stored.push_back((*at)["name"].get<std::string>());
    }
    return {};
  });
  if (err) return err;
  return makeKey(std::move(stored), view, access);
}

base::Error deleteKey(const std::vector<std::string>& base, const std::string& subKey,
                      RegistryView view) {
  auto sub = splitKeyPath(subKey);
  if (!sub.ok()) return sub.error();
  auto names = base;
  names.insert(names.end(), sub->begin(), sub->end());
  names = redirect(std::move(names), view);
  if (names.empty()) return systemError(kErrorAccessDenied);
  if (auto err = sim::checkFault(sim::kOpRegistryDelete, objectName(names))) return err;
  if (auto err = checkChangeRights(kKeyDelete)) return err;
  return changeHive([&](Json& hive) -> base::Error {
    std::vector<std::string> parentNames(names.begin(), names.end() - 1);
    Json* parent = findKey(hive, parentNames);
    Json* key = parent == nullptr ? nullptr : findChild(*parent, names.back());
    if (key == nullptr) return systemError(kErrorFileNotFound);
    if (!(*key)["subkeys"].empty()) return systemError(kErrorAccessDenied);
    auto& subs = (*parent)["subkeys"];
    for (auto it = subs.begin(); it != subs.end(); ++it) {
      if (&*it == key) {
        subs.erase(it);
        break;
      }
    }
    return {};
  });
}

}  // namespace

struct RegistryKey::Impl {
  std::vector<std::string> names;  // as stored, after redirection
  RegistryView view = RegistryView::Bits64;
  uint32_t access = 0;

  std::string object() const { return objectName(names); }
  std::string valueObject(const std::string& value) const { return object() + "\\" + value; }

  base::Error need(uint32_t right) const {
    return (access & right) == right ? base::Error() : systemError(kErrorAccessDenied);
  }

  // Runs `fn` on this key's node in the hive as the file now holds it; 1018
  // when the key is gone.
  template <class T>
  base::Result<T> read(const std::function<base::Result<T>(Json& key)>& fn) const {
    return hiveCache().with<T>([&](Json& hive, NameIndex& index) -> base::Result<T> {
      try {
        Json* key = findKey(hive, names, &index);
        if (key == nullptr) return systemError(kErrorKeyDeleted);
        return fn(*key);
      } catch (const Json::exception&) {
        return damaged();
      }
    });
  }

  base::Error change(const std::function<base::Error(Json& key)>& fn) const {
    return changeHive([&](Json& hive) -> base::Error {
      Json* key = findKey(hive, names);
      if (key == nullptr) return systemError(kErrorKeyDeleted);
      return fn(*key);
    });
  }
};

namespace {
base::Result<RegistryKey> makeKey(std::vector<std::string> names, RegistryView view,
                                  uint32_t access) {
  auto impl = std::make_unique<RegistryKey::Impl>();
  impl->names = std::move(names);
  impl->view = view;
  impl->access = access;
  return RegistryKey(std::move(impl));
}
}  // namespace

RegistryKey::RegistryKey() = default;
RegistryKey::~RegistryKey() = default;
RegistryKey::RegistryKey(RegistryKey&&) noexcept = default;
RegistryKey& RegistryKey::operator=(RegistryKey&&) noexcept = default;
RegistryKey::RegistryKey(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

base::Result<RegistryKey> RegistryKey::openSubKey(const std::string& subKey,
                                                  uint32_t access) const {
  if (!impl_) return systemError(kErrorInvalidHandle);
  return openKey(impl_->names, subKey, access, impl_->view);
}

base::Result<RegistryKey> RegistryKey::createSubKey(const std::string& subKey,
                                                    uint32_t access) const {
  if (!impl_) return systemError(kErrorInvalidHandle);
  if (auto err = impl_->need(kKeyCreateSubKey)) return err;
  return createKey(impl_->names, subKey, access, impl_->view);
}

base::Error RegistryKey::deleteSubKey(const std::string& subKey) const {
  if (!impl_) return systemError(kErrorInvalidHandle);
  return deleteKey(impl_->names, subKey, impl_->view);
}

base::Result<RegistryKeyInfo> RegistryKey::queryInfo() const {
  if (!impl_) return systemError(kErrorInvalidHandle);
  if (auto err = sim::checkFault(sim::kOpRegistryInfo, impl_->object())) return err;
  if (auto err = impl_->need(kKeyQueryValue)) return err;
  return impl_->read<RegistryKeyInfo>([](Json& key) -> base::Result<RegistryKeyInfo> {
    return RegistryKeyInfo{static_cast<uint32_t>(key["subkeys"].size()),
                           static_cast<uint32_t>(key["values"].size())};
  });
}

base::Result<std::string> RegistryKey::enumSubKey(uint32_t index) const {
  if (!impl_) return systemError(kErrorInvalidHandle);
  if (auto err = sim::checkFault(sim::kOpRegistryEnum, impl_->object())) return err;
  if (auto err = impl_->need(kKeyEnumerateSubKeys)) return err;
  return impl_->read<std::string>([&](Json& key) -> base::Result<std::string> {
    const Json& subs = key["subkeys"];
    if (index >= subs.size()) return systemError(kErrorNoMoreItems);
    return subs[index]["name"].get<std::string>();
  });
}

base::Result<RegistryValue> RegistryKey::queryValue(const std::string& name) const {
  if (!impl_) return systemError(kErrorInvalidHandle);
  if (auto err = sim::checkFault(sim::kOpRegistryQuery, impl_->valueObject(name))) return err;
  if (auto err = impl_->need(kKeyQueryValue)) return err;
  return impl_->read<RegistryValue>([&](Json& key) -> base::Result<RegistryValue> {
    Json* v = findValue(key, name);
    if (v == nullptr) return systemError(kErrorFileNotFound);
    return valueFromJson(*v);
  });
}

base::Error RegistryKey::setValue(const std::string& name, const RegistryValue& value) const {
  if (!impl_) return systemError(kErrorInvalidHandle);
  if (auto err = sim::checkFault(sim::kOpRegistrySet, impl_->valueObject(name))) return err;
  if (auto err = impl_->need(kKeySetValue)) return err;
  return impl_->change([&](Json& key) -> base::Error {
    if (Json* v = findValue(key, name)) {
      // The stored name keeps its first spelling.
      *v = valueToJson((*v)["name"].get<std::string>(), value);
    } else {
      key["values"].push_back(valueToJson(name, value));
    }
    return {};
  });
}

base::Error RegistryKey::deleteValue(const std::string& name) const {
  if (!impl_) return systemError(kErrorInvalidHandle);
  if (auto err = sim::checkFault(sim::kOpRegistryDeleteValue, impl_->valueObject(name))) return err;
  if (auto err = impl_->need(kKeySetValue)) return err;
  return impl_->change([&](Json& key) -> base::Error {
    auto& values = key["values"];
    for (auto it = values.begin(); it != values.end(); ++it) {
      if (sameName((*it)["name"].get<std::string>(), name)) {
        values.erase(it);
        return {};
      }
    }
    return systemError(kErrorFileNotFound);
  });
}

base::Result<RegistryKey> openLocalMachineKey(const std::string& path, uint32_t access,
                                              RegistryView view) {
  auto v = effectiveView(view);
  if (!v.ok()) return v.error();
  return openKey({}, path, access, *v);
}

base::Result<RegistryKey> createLocalMachineKey(const std::string& path, uint32_t access,
                                                RegistryView view) {
  auto v = effectiveView(view);
  if (!v.ok()) return v.error();
  return createKey({}, path, access, *v);
}

base::Error deleteLocalMachineKey(const std::string& path, RegistryView view) {
  auto v = effectiveView(view);
  if (!v.ok()) return v.error();
  return deleteKey({}, path, *v);
}

}  // namespace platform
