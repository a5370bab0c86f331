/*
 * Finds the installed remote-access executable's version and its service's state for the inventory
 * report. versionFromCandidates walks the paths from rustDeskCandidates, skipping case-insensitive
 * duplicates and missing files, and reads the version of the first path that exists, which must be
 * a regular file as fileStatus judges it. The status and version readers are passed in as
 * functions, and readInstalledRustDeskVersion supplies the real ones. collectInventory turns that
 * result into either a version or an error text, and readRustDeskServiceStatus maps the service
 * query to the fixed state words.
 */
#include "inventory/inventory.h"

#include "base/winpath.h"
#include "product/build_info.h"
#include "product/layout.h"
#include "inventory/rustdesk.h"
#include "packages/version_resource.h"
#include "platform/files.h"
#include "platform/services.h"
#include "platform/sysinfo.h"
#include "platform/system_error.h"

namespace inventory {

namespace {

// FILE_ATTRIBUTE_DEVICE: a device, pipe or other object that is no file.
constexpr uint32_t kAttrDevice = 0x40;

// "File not found" and "path not found" both count as absent, so a missing folder is skipped just
// like a missing file.
bool notFound(const base::Error& err) {
  return err.hasCode(platform::kErrorFileNotFound) || err.hasCode(platform::kErrorPathNotFound);
}

std::string underFolder(const std::string& folder) {
  return base::winpath::join(folder, kRustDeskFolder, kRustDeskExecutable);
}

}  // namespace

base::Result<std::string> versionFromCandidates(const std::vector<std::string>& paths,
                                                const FileStatusFunction& stat,
                                                const VersionFunction& readVersion) {
  std::vector<std::string> seen;
  for (const std::string& path : paths) {
    bool duplicate = false;
    // Case-folding comparison against every earlier path, e.g. "C:\A\x.exe" and "c:\a\X.EXE" count
    // as one.
    for (const std::string& s : seen) duplicate = duplicate || base::winpath::equalFold(s, path);
    if (duplicate) continue;
    seen.push_back(path);

    auto kind = stat(path);
    if (!kind.ok()) {
      // Only an absent candidate moves the search on; any other status failure stops it.
      if (notFound(kind.error())) continue;
      return base::Error::New(kInstallationInaccessible);
    }
    // The first existing candidate decides the result, whether or not its version can be read.
    if (*kind != FileKind::Regular) return base::Error::New(kNotARegularFile);
    return readVersion(path);
  }
  return base::Error::New(kInstallationNotFound);
}

base::Result<FileKind> fileStatus(const std::string& path) {
  auto attributes = platform::fileAttributes(path);
  if (!attributes.ok()) return attributes.error();
  uint32_t attrs = *attributes;
  // Only reparse points are reopened; other objects are judged from their own attributes.
  if (attrs & platform::kAttrReparsePoint) {
    // Follow the link: a handle opened on it (with backup semantics, so a
    // directory opens too) describes its target.
    platform::OpenOptions options;
    options.access = platform::kAccessRead;
    options.share = platform::kShareRead | platform::kShareWrite | platform::kShareDelete;
    options.directory = true;
    auto file = platform::openFile(path, options);
    if (!file.ok()) return file.error();
    auto info = file->info();
    if (!info.ok()) return info.error();
    attrs = info->attributes;
  }
  const bool irregular =
      (attrs & (platform::kAttrDirectory | platform::kAttrReparsePoint | kAttrDevice)) != 0;
  return irregular ? FileKind::NotRegular : FileKind::Regular;
}

std::vector<std::string> rustDeskCandidates() {
  std::vector<std::string> paths;
  for (auto folder : {platform::KnownFolder::ProgramFilesX64, platform::KnownFolder::ProgramFiles,
                      platform::KnownFolder::ProgramFilesX86}) {
    auto path = platform::knownFolderPath(folder);
    // Failed or empty folders are dropped; when two folders resolve to the same path,
    // versionFromCandidates examines it once.
    if (path.ok() && !path->empty()) paths.push_back(underFolder(*path));
  }
  return paths;
}

base::Result<std::string> readInstalledRustDeskVersion() {
  return versionFromCandidates(rustDeskCandidates(), fileStatus, packages::readVersion);
}

base::Result<std::string> installedRustDeskPath() {
  // Only the native Program Files folder is used here, while rustDeskCandidates also tries the x64
  // and x86 folders.
  auto folder = platform::knownFolderPath(platform::KnownFolder::ProgramFiles);
  if (!folder.ok()) return folder.error();
  const std::string path = underFolder(*folder);
  if (auto err = product::safeLocalPath(path)) return err;
  return path;
}

std::string readRustDeskServiceStatus() {
  // Query rights only; the handles close when they go out of scope, on
  // every path.
  auto manager = platform::connectServiceManager(platform::ServiceAccess::Query);
  if (!manager.ok()) return kServiceQueryFailed;
  auto service = manager->open(kRustDeskServiceName, platform::ServiceAccess::Query);
  if (!service.ok()) {
    // A service that does not exist is reported as missing; any other open failure as unavailable.
    return service.error().hasCode(platform::kErrorServiceDoesNotExist) ? kServiceMissing
                                                                        : kServiceQueryFailed;
  }
  auto status = service->queryStatus();
  if (!status.ok()) return kServiceQueryFailed;
  switch (status->state) {
    case platform::ServiceState::Stopped:
      return kServiceStopped;
    case platform::ServiceState::Running:
      return kServiceRunning;
    // Any state other than stopped or running, such as pending or paused, maps to transitioning.
    default:
      return kServiceTransitioning;
  }
}

Inventory collectInventory() {
  // The version and error fields start empty; exactly one of them is filled below.
  Inventory inventory{kInventoryTool, std::string(product::agentVersion()), {}, {}};
  auto version = readInstalledRustDeskVersion();
  if (version.ok()) {
    inventory.RustDeskVersion = *version;
  } else {
    // The error's text, not its code, goes into the JSON error field.
    inventory.Error = version.error().text();
  }
  return inventory;
}

base::Result<std::string> inventoryJson(const Inventory& inventory) {
  return base::json::encode(inventory);
}

}  // namespace inventory
