#include "rustdesk_update/update_recovery.h"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <utility>

#include "base/winpath.h"
#include "platform/files.h"
#include "product/layout.h"
#include "product/local_state.h"
#include "rustdesk_update/config_trees.h"
#include "rustdesk_update/update_backup.h"

namespace rustdesk_update {

namespace {

// The manifest of a backup directory, read as a local state file, when it
// describes between 1 and 4,096 files in the one known schema. The read
// error is returned as it is; a manifest of another shape is `shape`.
base::Result<updateBackup> readRecoveryManifest(const std::string& backupDir, const char* shape) {
  std::string path = base::winpath::join(backupDir, kBackupManifestName);
  if (auto err = product::safeLocalPath(path)) return err;
  updateBackup manifest;
  manifest.Schema = 0;
  if (auto err = product::readLocalJSON(path, manifest)) return err;
  if (manifest.Schema != 1 || manifest.Files.empty() || manifest.Files.size() > kMaxRecoveryFiles)
    return base::Error::New(shape);
  return manifest;
}

// True when the copy lies in the backup's folder of copies. A copy given
// relative to anything, or reaching out of the folder with "..", does not.
bool copyWithinBackup(const std::string& backupDir, const std::string& copy) {
  return withinUpdateTree(base::winpath::join(backupDir, kBackupFilesFolder), copy);
}

bool withinAnyTree(const std::vector<std::string>& trees, const std::string& path) {
  return std::any_of(trees.begin(), trees.end(),
                     [&](const std::string& tree) { return withinUpdateTree(tree, path); });
}

bool hashMatches(const std::string& path, const updateBackupFile& recorded) {
  auto hashed = hashUpdateFile(path);
  return !hashed.error && hashed.hashed.hash == recorded.Hash && recorded.Size >= 0 &&
         hashed.hashed.size == static_cast<uint64_t>(recorded.Size);
}

// The newest "rustdesk-update-" directory of the backup parent, or "" when
// there is none or the parent is doubtful.
std::string newestBackup(const std::string& parent) {
  if (product::safeLocalPath(parent)) return {};
  // The parent holds one directory per attempt: more entries than the
  // labels look at means something else fills it.
  auto entries = platform::listDirectory(parent);
  if (!entries.ok() || entries->size() > kMaxRecoveryEntries) return {};

  struct Candidate {
    uint64_t written;
    std::string path;
  };
  std::vector<Candidate> candidates;
  for (const auto& e : *entries) {
    if ((e.attributes & platform::kAttrDirectory) == 0 ||
        (e.attributes & platform::kAttrReparsePoint) != 0 ||
        !std::string_view(e.name).starts_with(kUpdateBackupPrefix))
      continue;
    std::string path = base::winpath::join(parent, e.name);
    if (product::safeLocalPath(path)) continue;
    candidates.push_back({e.lastWriteTime, std::move(path)});
  }
  if (candidates.empty()) return {};
  auto newest = std::min_element(candidates.begin(), candidates.end(),
                                 [](const Candidate& a, const Candidate& b) {
                                   if (a.written != b.written) return a.written > b.written;
                                   return a.path < b.path;
                                 });
  return newest->path;
}

}  // namespace

bool rollbackReportRecoverable(const std::string& currentVersion, const std::string& expectedParent,
                               const UpdatePilotReport& report) {
  if (report.Outcome != kOutcomeRolledBackRequiresInspection || !report.ConfigurationPreserved ||
      report.PreviousVersion != currentVersion || report.InstalledVersion != currentVersion)
    return false;
  // The backup must sit directly in the expected parent, spelled exactly as
  // the agent spells it: a report is only as good as the path it names.
  const std::string backup = detail::cleanPath(report.Backup);
  return base::winpath::parent(backup) == detail::cleanPath(expectedParent) &&
         std::string_view(base::winpath::baseName(backup)).starts_with(kUpdateBackupPrefix);
}

base::Error recoverVerifiedUpdateLock(const std::string& stateDir, const std::string& backupsDir,
                                      const std::string& installedExecutable,
                                      const std::string& currentVersion) {
  UpdatePilotReport report;
  if (product::readLocalJSON(base::winpath::join(stateDir, kUpdateStatusFile), report))
    return base::Error::New(kPreviousReportUnavailable);
  if (!rollbackReportRecoverable(currentVersion,
                                 base::winpath::join(backupsDir, kUpdateBackupFolder), report))
    return base::Error::New(kRollbackNotConfirmed);

  const std::string backupDir = detail::cleanPath(report.Backup);
  if (auto err = product::safeLocalPath(backupDir)) return err;
  auto manifest = readRecoveryManifest(backupDir, kInvalidRollbackSnapshot);
  if (!manifest.ok()) return manifest.error();
  auto trees = updateConfigTrees();
  if (!trees.ok()) return trees.error();

  const std::string installDir = base::winpath::parent(installedExecutable);
  bool executableSeen = false;
  for (const auto& f : manifest->Files) {
    if (!copyWithinBackup(backupDir, f.Copy)) return base::Error::New(kRollbackCopyOutside);
    if (auto err = product::safeLocalPath(f.Copy)) return err;
    if (auto err = product::safeLocalPath(f.Source)) return err;
    const bool installed = withinUpdateTree(installDir, f.Source);
    if (!installed && !withinAnyTree(*trees, f.Source))
      return base::Error::New(kRollbackSourceOutside);
    if (!hashMatches(f.Copy, f)) return base::Error::New(kRollbackIntegrityMismatch);
    // The configuration may have moved on since; the program files must be
    // exactly the ones backed up.
    if (installed && !hashMatches(f.Source, f)) return base::Error::New(kRestoredFilesChanged);
    if (sameUpdatePath(f.Source, installedExecutable)) executableSeen = true;
  }
  if (!executableSeen) return base::Error::New(kInstalledExecutableAbsent);

  // A lock already in the backup is replaced: its presence is the whole
  // record, and refusing would keep this lock, and every later update, for
  // good.
  return platform::moveFile(base::winpath::join(stateDir, kUpdateLockFile),
                            base::winpath::join(backupDir, kVerifiedRollbackLock),
                            platform::kMoveReplaceExisting | platform::kMoveWriteThrough);
}

std::vector<std::string> recoveryConfigDifferences(const std::string& backupsDir,
                                                   const std::vector<std::string>& trees) {
  const std::string backupDir = newestBackup(base::winpath::join(backupsDir, kUpdateBackupFolder));
  if (backupDir.empty()) return {};
  auto manifest = readRecoveryManifest(backupDir, kInvalidRollbackSnapshot);
  if (!manifest.ok()) return {};

  ConfigFieldSnapshot snapshot;
  for (const auto& f : manifest->Files) {
    if (!hasTomlExtension(f.Source) || !withinAnyTree(trees, f.Source)) continue;
    if (snapshot.size() >= kMaxRecoveryConfigFiles) return {};
    if (!copyWithinBackup(backupDir, f.Copy) || product::safeLocalPath(f.Copy) ||
        product::safeLocalPath(f.Source) || f.Size < 0 ||
        static_cast<uint64_t>(f.Size) > kMaxConfigurationBytes || !hashMatches(f.Copy, f))
      return {};
    auto fields = configFieldHashes(f.Copy);
    if (!fields.ok()) return {};
    // Two records of one file (in any spelling) cannot both be right.
    for (const auto& recorded : snapshot)
      if (sameUpdatePath(recorded.first, f.Source)) return {};
    snapshot.emplace(f.Source, std::move(*fields));
  }
  return configFieldDifferences(snapshot);
}

}  // namespace rustdesk_update
