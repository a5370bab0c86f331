// RustDesk's configuration as the update sees it: where the configuration
// directories are, digests of what must survive an update, per-field
// digests of every configuration file and the names of the fields that
// changed, and the service settings the update must keep.
//
// Values are never kept or reported: only SHA-256 digests of them
// (toml_value.h) are held in memory, and differences are named by field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace rustdesk_update {

inline constexpr const char* kConfigNotDirectory = "RustDesk config is not a directory";
inline constexpr const char* kIdentityNotFound = "RustDesk identity not found in configuration";
inline constexpr const char* kConfigurationTooLarge = "configuration too large";
inline constexpr const char* kConfigurationUnparsable = "configuration cannot be parsed";
// A configuration file whose handle shows a directory or a device.
inline constexpr const char* kConfigurationNotRegular = "configuration is not a regular file";

inline constexpr std::size_t kMaxConfigurationBytes = 4194304;
inline constexpr std::size_t kMaxDifferenceLabels = 32;

// The fingerprinted top-level keys, in this order: the identity keys, then
// the server keys (also the seven keys of the "options" table that stands in
// for a missing one).
inline constexpr const char* kIdentityKeys[] = {"id",   "enc_id",   "password",
                                                "salt", "key_pair", "encrypted_password"};
inline constexpr const char* kServerKeys[] = {
    "custom-rendezvous-server",         "relay-server",       "api-server",       "key",
    "allow-remote-config-modification", "force-always-relay", "rendezvous_server"};
inline constexpr const char* kOptionsTable = "options";
// Changes by itself while RustDesk runs: outside the critical digest, yet
// a field of its own.
inline constexpr const char* kLocalIpAddr = "local-ip-addr";

// The settings of the "RustDesk" service that an update must keep.
struct UpdateSettings {
  std::string commandLine;  // the configured command line
  std::string account;      // the service start name
  uint32_t startType = 0;
  bool delayedAutoStart = false;
  bool operator==(const UpdateSettings&) const = default;
};

// Configuration file path -> 64 lower-case hex digits of its critical
// content.
using CriticalDigests = std::map<std::string, std::string>;
// Field name -> digest of the field's value.
using FieldDigests = std::map<std::string, std::string>;
// Configuration file path -> its field digests.
using ConfigFieldSnapshot = std::map<std::string, FieldDigests>;

struct CriticalConfig {
  std::string digest;
  bool identity = false;  // a non-empty string "id" or "enc_id"
};

// The "RustDesk" service's command line, account, start type and delayed
// automatic start; or the error of connecting to the manager, opening the
// service or reading its configuration.
base::Result<UpdateSettings> currentUpdateSettings();

// Every existing AppData\Roaming\RustDesk\config directory: under each
// profile the registry's profile list names (in its order), then under the
// LocalService, NetworkService and LocalSystem profiles of the Windows
// directory. No duplicates (ignoring letter case), in discovery order.
base::Result<std::vector<std::string>> updateConfigTrees();

// True when the name ends in ".toml", in any letter case.
bool hasTomlExtension(std::string_view name);

// The critical digest of every ".toml" file (any letter case) directly in
// the trees; fails when no file holds an identity.
base::Result<CriticalDigests> criticalConfigurations(const std::vector<std::string>& trees);

// The critical digest of one file: the value digest of a document of the
// thirteen fingerprinted keys and "options" (the file's table without
// "local-ip-addr", or the seven server keys as null when it has none).
base::Result<CriticalConfig> criticalConfig(const std::string& path);

// True when every file still has its critical digest (an empty map too);
// an unreadable file or another digest gives false.
bool configurationsMatch(const CriticalDigests& digests);

// The field digests of every file of the map; files whose fields cannot be
// read are left out.
ConfigFieldSnapshot captureConfigFields(const CriticalDigests& digests);

// The digests of the thirteen fingerprinted keys (null for an absent one)
// and, when the file has a table "options", of each of its entries as
// "options.<key>".
base::Result<FieldDigests> configFieldHashes(const std::string& path);

// "config-<n>:<field>" for every field that differs between the snapshot
// and the files now, n the file's position (from 1) among the snapshot's
// sorted paths; "config-<n>:unreadable" for a file that cannot be read.
// Fields outside the known names are reported once per file as
// "options.other". At most 32 labels.
std::vector<std::string> configFieldDifferences(const ConfigFieldSnapshot& snapshot);

}  // namespace rustdesk_update
