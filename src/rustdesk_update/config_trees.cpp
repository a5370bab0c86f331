/*
 * Finds RustDesk's configuration directories under every profile in the registry's profile list
 * and three fixed service profiles, then reduces each ".toml" file in them to digests so an update
 * can be checked without keeping values. criticalConfigurations builds a map from path to digest,
 * and configurationsMatch later recomputes it file by file. captureConfigFields records per-field
 * digests, and configFieldDifferences compares them with the files as they are then, giving only
 * field names. Every file is read through readConfiguration, which refuses links, directories,
 * devices and oversized content. currentUpdateSettings separately reads the service settings the
 * update must keep.
 */
#include "rustdesk_update/config_trees.h"

#include <algorithm>
#include <set>
#include <string_view>

#include "base/winpath.h"
#include "inventory/rustdesk.h"
#include "platform/files.h"
#include "platform/registry.h"
#include "platform/services.h"
#include "platform/sysinfo.h"
#include "platform/system_error.h"
#include "product/layout.h"
#include "rustdesk_update/toml_value.h"
#include "rustdesk_update/tree_file.h"

namespace rustdesk_update {

namespace {

// Each subkey of this machine key is one profile, whose ProfileImagePath value names its
// directory, possibly with environment variables still to expand.
constexpr const char* kProfileList = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList";
constexpr const char* kProfileImagePath = "ProfileImagePath";
constexpr const char* kUnexpectedProfileType = "profile image path is not a string value";

// The field names a difference may carry; every other one is reported as
// "options.other".
constexpr std::string_view kReportedFields[] = {
    "id",
    "key",
    "salt",
    "enc_id",
    "key_pair",
    "password",
    "api-server",
    "relay-server",
    "rendezvous_server",
    "encrypted_password",
    "force-always-relay",
    "custom-rendezvous-server",
    "allow-remote-config-modification",
    "options.key",
    "options.api-server",
    "options.relay-server",
    "options.local-ip-addr",
    "options.rendezvous_server",
    "options.force-always-relay",
    "options.custom-rendezvous-server",
    "options.allow-remote-config-modification",
};
// Every field outside kReportedFields is reported under this one name, so an unknown option is
// never named as it stands; the set in configFieldDifferences merges several of them into one
// label per file.
constexpr const char* kOtherField = "options.other";
// Used for a file whose fields could not be read again, in place of any field names for that file.
constexpr const char* kUnreadable = "unreadable";

// The whole file, read through a handle on the file itself: a link is not
// followed but refused, and so is anything that is not a regular file.
// Readers and writers of RustDesk keep their access.
base::Result<std::string> readConfiguration(const std::string& path) {
  // The checks below look at the opened handle rather than the path, so the object inspected is
  // the one that is then read.
  auto file = openTreeFile(path);
  if (!file.ok()) return file.error();
  auto info = file->info();
  if (!info.ok()) return info.error();
  if (info->attributes & platform::kAttrReparsePoint)
    return base::Error::New(product::kReparsePathRejected);
  if (info->attributes & (platform::kAttrDirectory | kAttrDevice))
    return base::Error::New(kConfigurationNotRegular);
  // The size from the handle refuses an oversized file before any read; the loop still caps its
  // reading, since the file may grow after this check.
  if (info->size > kMaxConfigurationBytes) return base::Error::New(kConfigurationTooLarge);

  std::string data;
  data.reserve(static_cast<std::size_t>(info->size));
  std::vector<char> buf(65536);
  // One byte past the limit is enough to tell a file that grew too large.
  while (data.size() <= kMaxConfigurationBytes) {
    // The request shrinks near the limit: with 4,194,300 bytes already read, at most 5 more are
    // asked for, so data never passes the limit by more than one byte.
    auto n = file->read(buf.data(), std::min(buf.size(), kMaxConfigurationBytes + 1 - data.size()));
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    data.append(buf.data(), *n);
  }
  // Exactly limit + 1 bytes here means the file grew past the limit after the size check.
  if (data.size() > kMaxConfigurationBytes) return base::Error::New(kConfigurationTooLarge);
  return data;
}

// A default TomlValue stands in for an absent key wherever a value is digested.
TomlValue nullValue() { return TomlValue{}; }

TomlValue tableOf(std::vector<TomlEntry> entries) {
  TomlValue v;
  v.kind = TomlValue::Kind::Table;
  v.entries = std::move(entries);
  return v;
}

// Null both when "options" is missing and when it is present but not a table, so a scalar
// "options" is treated as a missing one.
const TomlValue* optionsTable(const TomlValue& root) {
  const TomlValue* options = root.find(kOptionsTable);
  return options != nullptr && options->kind == TomlValue::Kind::Table ? options : nullptr;
}

// The thirteen fingerprinted keys in their order.
std::vector<const char*> fingerprintedKeys() {
  // The six identity keys come first, then the seven server keys: 13 entries, and this order fixes
  // the order of entries in the critical document.
  std::vector<const char*> keys(std::begin(kIdentityKeys), std::end(kIdentityKeys));
  keys.insert(keys.end(), std::begin(kServerKeys), std::end(kServerKeys));
  return keys;
}

// What the critical digest covers: the fingerprinted keys with their values
// (null when absent) and "options".
TomlValue criticalDocument(const TomlValue& root) {
  std::vector<TomlEntry> entries;
  for (const char* key : fingerprintedKeys()) {
    const TomlValue* value = root.find(key);
    entries.push_back({key, value != nullptr ? *value : nullValue()});
  }
  std::vector<TomlEntry> options;
  if (const TomlValue* table = optionsTable(root)) {
    // "local-ip-addr" is left out because it changes while RustDesk runs; every other option keeps
    // its place and value.
    for (const auto& e : table->entries)
      if (e.key != kLocalIpAddr) options.push_back(e);
  } else {
    // Without an options table the document still gets an "options" entry, holding the seven
    // server keys, each set to null.
    for (const char* key : kServerKeys) options.push_back({key, nullValue()});
  }
  entries.push_back({kOptionsTable, tableOf(std::move(options))});
  return tableOf(std::move(entries));
}

bool holdsIdentity(const TomlValue& root) {
  // Only "id" and "enc_id" count, and only as non-empty strings; a number or an empty string under
  // either key gives no identity.
  for (const char* key : {"id", "enc_id"}) {
    const TomlValue* value = root.find(key);
    if (value != nullptr && value->kind == TomlValue::Kind::String && !value->text.empty())
      return true;
  }
  return false;
}

std::string reportedName(const std::string& field) {
  // The match is exact and case-sensitive; a known name is returned unchanged.
  for (auto name : kReportedFields)
    if (field == name) return field;
  return kOtherField;
}

}  // namespace

bool hasTomlExtension(std::string_view name) {
  // The last dot decides, so "a.toml.bak" fails while ".TOML" alone passes; a name without a dot
  // never matches.
  auto dot = name.rfind('.');
  return dot != std::string_view::npos && base::winpath::equalFold(name.substr(dot), ".toml");
}

base::Result<UpdateSettings> currentUpdateSettings() {
  // The handles close when they go out of scope, on every path.
  auto manager = platform::connectServiceManager(platform::ServiceAccess::Query);
  if (!manager.ok()) return manager.error();
  // Each step's error is returned unchanged, so a missing service surfaces as the open error.
  auto service = manager->open(inventory::kRustDeskServiceName, platform::ServiceAccess::Query);
  if (!service.ok()) return service.error();
  auto config = service->queryConfig();
  if (!config.ok()) return config.error();
  auto delayed = service->queryDelayedAutoStart();
  if (!delayed.ok()) return delayed.error();
  UpdateSettings settings;
  settings.commandLine = config->binaryPathName;
  settings.account = config->account;
  settings.startType = static_cast<uint32_t>(config->startType);
  settings.delayedAutoStart = *delayed;
  return settings;
}

base::Result<std::vector<std::string>> updateConfigTrees() {
  // Any failure while walking the profile list ends the whole search rather than skipping that
  // profile.
  auto list = platform::openLocalMachineKey(kProfileList, platform::kKeyRead,
                                            platform::RegistryView::Default);
  if (!list.ok()) return list.error();
  auto names = platform::registrySubKeyNames(*list);
  if (!names.ok()) return names.error();

  std::vector<std::string> profiles;
  for (const auto& name : *names) {
    auto profile = list->openSubKey(name, platform::kKeyRead);
    if (!profile.ok()) return profile.error();
    auto image = profile->queryValue(kProfileImagePath);
    if (!image.ok()) return image.error();
    // String and expandable string values are both accepted, and both go through the expansion
    // below.
    if (image->type != platform::RegistryType::String &&
        image->type != platform::RegistryType::ExpandString)
      return base::Error::New(kUnexpectedProfileType);
    auto expanded = platform::expandEnvironmentStrings(image->text);
    if (!expanded.ok()) return expanded.error();
    profiles.push_back(std::move(*expanded));
  }
  auto windows = platform::windowsDirectory();
  if (!windows.ok()) return windows.error();
  using base::winpath::join;
  // These three are added after the registry's profiles, so their trees come last in discovery
  // order.
  profiles.push_back(join(*windows, "ServiceProfiles", "LocalService"));
  profiles.push_back(join(*windows, "ServiceProfiles", "NetworkService"));
  profiles.push_back(join(*windows, "System32", "config", "systemprofile"));

  std::vector<std::string> seen;
  std::vector<std::string> trees;
  for (const auto& profile : profiles) {
    std::string tree = join(profile, "AppData", "Roaming", "RustDesk", "config");
    // The comparison ignores letter case, so two profiles naming the same directory in different
    // case yield one tree, spelled as it was first seen.
    if (std::any_of(seen.begin(), seen.end(),
                    [&](const std::string& s) { return base::winpath::equalFold(s, tree); }))
      continue;
    seen.push_back(tree);
    auto attributes = platform::fileAttributes(tree);
    // A tree that is missing, or whose parent is missing, is skipped; any other attribute error
    // ends the search.
    if (!attributes.ok()) {
      if (attributes.error().hasCode(platform::kErrorFileNotFound) ||
          attributes.error().hasCode(platform::kErrorPathNotFound))
        continue;
      return attributes.error();
    }
    // An existing path that is not a directory fails the whole search instead of being skipped.
    if (!(*attributes & platform::kAttrDirectory)) return base::Error::New(kConfigNotDirectory);
    if (auto err = product::safeLocalPath(tree)) return err;
    trees.push_back(std::move(tree));
  }
  return trees;
}

base::Result<CriticalDigests> criticalConfigurations(const std::vector<std::string>& trees) {
  CriticalDigests digests;
  // The identity flag gathers over all files of all trees; when no file holds one, the filled map
  // is dropped and the error returned.
  bool identity = false;
  for (const auto& tree : trees) {
    auto entries = platform::listDirectory(tree);
    if (!entries.ok()) return entries.error();
    // Sorting by name, compared byte by byte, gives a stable processing order, so the first
    // failing file is the same on every run.
    std::sort(entries->begin(), entries->end(),
              [](const platform::DirectoryEntry& a, const platform::DirectoryEntry& b) {
                return a.name < b.name;
              });
    for (const auto& entry : *entries) {
      // Subdirectories are not entered; only ".toml" files directly in the tree count.
      if ((entry.attributes & platform::kAttrDirectory) || !hasTomlExtension(entry.name)) continue;
      const std::string path = base::winpath::join(tree, entry.name);
      if (auto err = product::safeLocalPath(path)) return err;
      auto config = criticalConfig(path);
      if (!config.ok()) return config.error();
      // Keys are full paths, so the same file name in two trees gives two entries.
      digests[path] = config->digest;
      identity = identity || config->identity;
    }
  }
  if (!identity) return base::Error::New(kIdentityNotFound);
  return digests;
}

base::Result<CriticalConfig> criticalConfig(const std::string& path) {
  auto bytes = readConfiguration(path);
  if (!bytes.ok()) return bytes.error();
  auto root = parseToml(*bytes);
  // Any parse failure becomes this one fixed text, without the parser's detail.
  if (!root.ok()) return base::Error::New(kConfigurationUnparsable);
  auto digest = valueDigest(criticalDocument(*root));
  if (!digest.ok()) return digest.error();
  return CriticalConfig{std::move(*digest), holdsIdentity(*root)};
}

bool configurationsMatch(const CriticalDigests& digests) {
  for (const auto& [path, digest] : digests) {
    auto now = criticalConfig(path);
    // A read or parse failure counts as a mismatch, never as an error.
    if (!now.ok() || now->digest != digest) return false;
  }
  return true;
}

ConfigFieldSnapshot captureConfigFields(const CriticalDigests& digests) {
  ConfigFieldSnapshot snapshot;
  for (const auto& entry : digests) {
    auto fields = configFieldHashes(entry.first);
    // A file that fails here is left out of the snapshot, so configFieldDifferences never reports
    // it, not even as unreadable.
    if (fields.ok()) snapshot[entry.first] = std::move(*fields);
  }
  return snapshot;
}

base::Result<FieldDigests> configFieldHashes(const std::string& path) {
  auto bytes = readConfiguration(path);
  if (!bytes.ok()) return bytes.error();
  auto root = parseToml(*bytes);
  // Unlike criticalConfig, this returns the parser's own error.
  if (!root.ok()) return root.error();
  FieldDigests fields;
  for (const char* key : fingerprintedKeys()) {
    const TomlValue* value = root->find(key);
    // An absent key still gets an entry, the digest of null, so a key that appears later is
    // compared against that recorded digest.
    auto digest = valueDigest(value != nullptr ? *value : nullValue());
    if (!digest.ok()) return digest.error();
    fields[key] = std::move(*digest);
  }
  // Unlike the critical document, the options here include "local-ip-addr", and nothing is added
  // for them when the table is missing.
  if (const TomlValue* options = optionsTable(*root)) {
    for (const auto& e : options->entries) {
      auto digest = valueDigest(e.value);
      if (!digest.ok()) return digest.error();
      // The "options." prefix keeps a top-level "key" and the "key" in options apart as two
      // fields.
      fields[std::string(kOptionsTable) + "." + e.key] = std::move(*digest);
    }
  }
  return fields;
}

std::vector<std::string> configFieldDifferences(const ConfigFieldSnapshot& snapshot) {
  std::vector<std::string> labels;
  std::size_t position = 0;
  // The map's order is the sorted order of the paths.
  for (const auto& [path, before] : snapshot) {
    // Positions count every snapshot entry, unreadable ones included: for paths A, B and C with B
    // unreadable, B's label is config-2:unreadable and C's labels start with config-3.
    const std::string prefix = "config-" + std::to_string(++position) + ":";
    auto now = configFieldHashes(path);
    if (!now.ok()) {
      labels.push_back(prefix + kUnreadable);
      continue;
    }
    std::set<std::string> changed;
    // A field that is gone since the snapshot, or whose digest differs, counts as changed.
    for (const auto& [field, digest] : before) {
      auto it = now->find(field);
      if (it == now->end() || it->second != digest) changed.insert(reportedName(field));
    }
    // Fields that were added since the snapshot count as changed too.
    for (const auto& entry : *now)
      if (!before.count(entry.first)) changed.insert(reportedName(entry.first));
    // The set sorts and merges the names, so several unknown fields yield a single options.other
    // label per file.
    for (const auto& name : changed)
      if (labels.size() < kMaxDifferenceLabels) labels.push_back(prefix + name);
  }
  // Unreadable labels are pushed without the size check, so the list can pass 32 and is cut here,
  // keeping the first 32 in file order.
  if (labels.size() > kMaxDifferenceLabels) labels.resize(kMaxDifferenceLabels);
  return labels;
}

}  // namespace rustdesk_update
