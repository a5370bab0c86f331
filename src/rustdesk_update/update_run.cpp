/*
 * Runs one update attempt of the installed RustDesk from a release description. Preconditions are
 * checked without writing anything. A lock file is then taken in the state directory, where a
 * leftover lock is lifted only through verified recovery. The package is downloaded and verified
 * into a fresh random backup directory, the program folder and configuration trees are backed up,
 * and the vendor updater is started and polled until enough consecutive good checks confirm it.
 * Attempt holds the state these steps share: run calls steps, steps calls update, update calls
 * watch, and finish then does the same cleanup whichever way steps returned.
 */
#include "rustdesk_update/update_run.h"

#include <iostream>
#include <memory>
#include <optional>

#include "base/encoding.h"
#include "base/validators.h"
#include "base/winpath.h"
#include "identity/device_state.h"
#include "inventory/inventory.h"
#include "inventory/rustdesk.h"
#include "packages/download.h"
#include "packages/package_trust.h"
#include "packages/version_resource.h"
#include "platform/clock.h"
#include "platform/command_line.h"
#include "platform/files.h"
#include "platform/http.h"
#include "platform/random.h"
#include "platform/services.h"
#include "platform/sysinfo.h"
#include "platform/system_error.h"
#include "product/layout.h"
#include "product/local_state.h"
#include "rustdesk_update/config_trees.h"
#include "rustdesk_update/update_backup.h"
#include "rustdesk_update/update_readiness.h"
#include "rustdesk_update/update_recovery.h"
#include "rustdesk_update/vendor_job.h"

namespace rustdesk_update {

namespace {

// The service command must split into exactly two parts, the executable and this switch; any other
// shape blocks the attempt.
constexpr const char* kServiceSwitch = "--service";
// How often a backup directory name is tried before the creation error is
// kept.
constexpr int kBackupNameAttempts = 8;
// Eight random bytes hex-encode to the 16 hex digits of the directory name's suffix.
constexpr std::size_t kBackupSuffixBytes = 8;

// Two product versions are the same when both parse and every part is equal
// ("1.5.1.068" is "1.5.1.68"); an unreadable one matches nothing.
bool sameVersion(const std::string& a, const std::string& b) {
  auto x = packages::parseProductVersion(a);
  auto y = packages::parseProductVersion(b);
  return x && y && *x == *y;
}

// A new "<parent>\rustdesk-update-<16 hex digits>" directory.
base::Result<std::string> createAttemptDirectory(const std::string& parent) {
  // Holds the latest creation error, so if every name collides the last AlreadyExists error is
  // returned.
  base::Error last;
  for (int i = 0; i < kBackupNameAttempts; ++i) {
    auto random = platform::randomBytes(kBackupSuffixBytes);
    // A failing random source ends the loop at once, without another try.
    if (!random.ok()) return random.error();
    std::string dir =
        base::winpath::join(parent, std::string(kUpdateBackupPrefix) + base::hexEncode(*random));
    last = platform::createDirectory(dir);
    if (!last) return dir;
    // Only a name collision is retried with fresh bytes; any other creation error returns
    // immediately.
    if (!last.hasCode(platform::kErrorAlreadyExists)) return last;
  }
  return last;
}

// Creates the lock file exclusively and closes it at once: its presence is
// the lock.
base::Error createLock(const std::string& path) {
  platform::OpenOptions o;
  o.access = platform::kAccessWrite;
  // No sharing and CreateNew make creation fail when the file already exists, which lockExists
  // then recognises as a held lock.
  o.share = 0;
  o.disposition = platform::Disposition::CreateNew;
  auto file = platform::openFile(path, o);
  if (!file.ok()) return file.error();
  // An empty file whose close fails is still there, and still the lock.
  (void)file->close();
  return {};
}

// Either code means the lock file is already there; any other error from createLock is reported as
// the lock being unavailable.
bool lockExists(const base::Error& err) {
  return err.hasCode(platform::kErrorFileExists) || err.hasCode(platform::kErrorAlreadyExists);
}

// One attempt's state, and its end: whatever path it takes, the same
// cleanup in the same order.
class Attempt {
 public:
  Attempt(const packages::RustDeskRelease& release, std::ostream& stages,
          const detail::UpdateRunHooks& hooks)
      : release_(release), stages_(stages), hooks_(hooks) {
    // The report starts as blocked, so a return from steps that sets no outcome leaves it blocked.
    report_.Tool = kPilotTool;
    report_.AgentVersion = std::string(product::agentVersion());
    report_.UpdatePolicy = kUpdatePolicy;
    report_.Outcome = kOutcomeBlocked;
  }

  UpdatePilotReport run(const base::Context& ctx, product::Flavor flavor) {
    steps(ctx, flavor);
    // Cleanup runs after steps whichever early return it took.
    finish();
    return report_;
  }

 private:
  // Ends the attempt with `outcome` and `error`.
  void fail(const char* outcome, const std::string& error) {
    report_.Outcome = outcome;
    report_.Error = error;
  }
  void blocked(const base::Error& err) { fail(kOutcomeBlocked, err.text()); }
  void blocked(const char* text) { fail(kOutcomeBlocked, text); }

  // Flushed so each stage line is visible before the possibly long step that follows it.
  void stage(const char* line) { stages_ << line << '\n' << std::flush; }

  // Overwrites the state directory's status file with the current report; a later attempt's lock
  // recovery reads this file.
  base::Error writeStatus() { return product::writeLocalJSON(statusPath_, report_); }

  void steps(const base::Context& ctx, product::Flavor flavor);
  // Steps 19 to 32, once the backup directory exists.
  void update(const base::Context& ctx);
  void watch(const base::Context& ctx, vendorJob& job);

  // The end of the attempt: idle download connections closed, the package
  // deleted, the final report written once there is a backup directory, the
  // lock removed unless it is to stay.
  void finish() {
    // The package is closed before it is deleted because it was opened without sharing, and the
    // status is written before the lock goes, so the report is on disk before another attempt can
    // take the lock.
    if (client_) client_->closeIdleConnections();
    if (package_.isOpen()) (void)package_.close();
    if (!packagePath_.empty()) (void)platform::deleteFile(packagePath_);
    if (!report_.Backup.empty()) (void)writeStatus();
    if (removeLock_) (void)platform::deleteFile(lockPath_);
  }

  const packages::RustDeskRelease& release_;
  std::ostream& stages_;
  const detail::UpdateRunHooks& hooks_;
  UpdatePilotReport report_;

  std::string stateDir_;
  std::string backupsDir_;
  std::string lockPath_;
  std::string statusPath_;
  // True only while this attempt owns the lock and may drop it; false while the updater may be
  // running, so an interrupted update leaves its lock for recovery.
  bool removeLock_ = false;

  std::string executable_;
  // Service settings before the update; each poll compares the current settings with these.
  UpdateSettings baseline_;

  std::unique_ptr<platform::HttpClient> client_;
  platform::File package_;
  std::string packagePath_;

  // Left empty when the critical configurations could not be digested; ConfigurationMatches is
  // then false on every poll.
  std::optional<CriticalDigests> digests_;
  ConfigFieldSnapshot fields_;
};

void Attempt::steps(const base::Context& ctx, product::Flavor flavor) {
  // Preconditions: nothing is written.
  if (auto err = packages::validate(release_)) return blocked(err);
  if (auto err = product::managementPreflight()) return blocked(err);
  auto layout = product::installedProductLayout(flavor);
  if (!layout.ok()) return blocked(layout.error());
  if (auto err = product::safeLocalPath(layout->StateDir)) return blocked(err);
  stateDir_ = layout->StateDir;
  backupsDir_ = layout->BackupsDir;
  lockPath_ = base::winpath::join(stateDir_, kUpdateLockFile);
  statusPath_ = base::winpath::join(stateDir_, kUpdateStatusFile);

  identity::DeviceState device;
  // A read error, a schema other than 1 or an invalid device ID each block with the same identity
  // mismatch.
  if (product::readLocalJSON(base::winpath::join(stateDir_, identity::kIdentityFile), device) ||
      device.Schema != 1 || !base::validDeviceID(device.DeviceID))
    return blocked(kPilotIdentityMismatch);

  const ServiceReadiness service = serviceReadiness();
  if (service.error || !base::winpath::equalFold(service.account, kIdentityLocalSystem))
    return blocked(kLocalSystemRustDeskRequired);

  const std::vector<std::string> command = platform::splitCommandLine(service.commandLine);
  // A quoted executable path followed by the switch gives two parts; an extra argument gives three
  // and blocks.
  if (command.size() != 2 || command[1] != kServiceSwitch) return blocked(kUnexpectedServicePath);

  executable_ = detail::cleanPath(command[0]);
  auto programFiles = platform::knownFolderPath(platform::KnownFolder::ProgramFilesX64);
  // The executable must be the standard RustDesk path under 64-bit Program Files; a failed or
  // empty known-folder lookup blocks too.
  if (!programFiles.ok() || programFiles->empty() ||
      !sameUpdatePath(executable_, base::winpath::join(*programFiles, inventory::kRustDeskFolder,
                                                       inventory::kRustDeskExecutable)))
    return blocked(kOnlyStandardX64);
  if (auto err = product::safeLocalPath(executable_)) return blocked(err);

  auto settings = currentUpdateSettings();
  if (!settings.ok()) return blocked(settings.error());
  baseline_ = *settings;
  // Only automatic and on-demand start types go ahead; any other start type blocks before anything
  // is written.
  if (baseline_.startType != static_cast<uint32_t>(platform::ServiceStartType::Auto) &&
      baseline_.startType != static_cast<uint32_t>(platform::ServiceStartType::Demand))
    return blocked(kUnsupportedStartupMode);

  auto version = packages::readVersion(executable_);
  if (!version.ok()) return blocked(version.error());
  report_.PreviousVersion = *version;
  // An already-current installation ends with no lock and no backup, so finish writes no status
  // file and deletes nothing.
  if (sameVersion(*version, release_.InstalledVersion)) {
    report_.Outcome = kOutcomeAlreadyCurrent;
    report_.InstalledVersion = *version;
    report_.ConfigurationPreserved = true;
    return;
  }
  if (!sourceCanUpdate(*version, release_.InstalledVersion))
    return blocked(kUnsupportedSourceVersion);
  if (!packages::trustedInstalledFile(executable_)) return blocked(kInstalledSignatureNotTrusted);
  // Running RustDesk processes defer the attempt rather than block it.
  if (auto err = rustDeskProcessesPassive(executable_)) return fail(kOutcomeDeferred, err.text());

  // The lock. One left by an earlier attempt is lifted only by recovery.
  base::Error locked = createLock(lockPath_);
  // An existing lock is either moved into a verified backup, after which creation is tried once
  // more, or stays; when it stays, the differing configuration fields of the newest backup go into
  // the report for inspection, and removeLock_ is still false.
  if (locked && lockExists(locked)) {
    if (auto err = recoverVerifiedUpdateLock(stateDir_, backupsDir_, executable_, *version)) {
      if (auto trees = updateConfigTrees(); trees.ok())
        report_.ConfigurationDifferences = recoveryConfigDifferences(backupsDir_, *trees);
      return blocked(err);
    }
    locked = createLock(lockPath_);
  }
  // Any remaining error, including a second collision after recovery, blocks as lock unavailable.
  if (locked) return blocked(kUpdateLockUnavailable);
  removeLock_ = true;

  // The backup directory; from here the end writes the status file.
  const std::string backupParent = base::winpath::join(backupsDir_, kUpdateBackupFolder);
  if (auto err = product::safeLocalPath(backupParent)) return blocked(err);
  if (auto err = createUpdateDirectories(backupParent)) return blocked(err);
  auto backup = createAttemptDirectory(backupParent);
  if (!backup.ok()) return blocked(backup.error());
  // From here the backup path is set, so finish writes the status file.
  report_.Backup = *backup;

  update(ctx);
}

void Attempt::update(const base::Context& ctx) {
  // The package.
  stage(kStageDownload);
  // Set before opening so finish deletes the package, and cleared on an open failure so an
  // existing file is left alone.
  packagePath_ = base::winpath::join(report_.Backup, kUpdatePackageName);
  platform::OpenOptions o;
  o.access = platform::kAccessRead | platform::kAccessWrite;
  o.share = 0;
  o.disposition = platform::Disposition::CreateNew;
  auto file = platform::openFile(packagePath_, o);
  if (!file.ok()) {
    packagePath_.clear();  // not ours: a file that was there stays
    return blocked(file.error());
  }
  package_ = std::move(*file);
  auto client = packages::packageHTTPClient();
  if (!client.ok()) return blocked(client.error());
  client_ = std::move(*client);
  if (auto err = packages::downloadPackage(ctx, *client_, release_.URL, package_, release_.Size,
                                           release_.SHA256))
    return blocked(err);
  // Closed before verification, which reads the package by its path.
  if (auto err = package_.close()) return blocked(err);
  auto proof = packages::verifyDownloadedReleasePackageWithTrustFlags(packagePath_, kCacheOnlyTrust,
                                                                      release_);
  if (!proof.ok()) return blocked(proof.error());

  // The baseline.
  stage(kStageBackup);
  auto trees = updateConfigTrees();
  if (!trees.ok()) return blocked(trees.error());
  // Without a configuration identity the update still runs; the
  // configuration then counts as not preserved.
  if (auto digests = criticalConfigurations(*trees); digests.ok()) digests_ = std::move(*digests);
  // Without digests the field snapshot is captured from an empty set.
  fields_ = captureConfigFields(digests_ ? *digests_ : CriticalDigests{});
  // The program folder comes first, then each configuration tree.
  std::vector<std::string> backupTrees = {base::winpath::parent(executable_)};
  backupTrees.insert(backupTrees.end(), trees->begin(), trees->end());
  BackupResult backup = backupUpdateTrees(report_.Backup, backupTrees);
  if (backup.error) return blocked(backup.error);
  if (auto err = verifyUpdateBackup(backup.backup.Files, true)) return blocked(err);
  if (hooks_.backupTaken) hooks_.backupTaken();
  // Processes are checked again, since one may have started during the download and backup.
  if (auto err = rustDeskProcessesPassive(executable_)) return fail(kOutcomeDeferred, err.text());
  if (auto err = ctx.err()) return blocked(err);

  // The updater. From here the lock stays unless the updater never starts.
  report_.Outcome = kOutcomeUpdating;
  if (auto err = writeStatus()) return blocked(err);
  // An interrupted run now leaves both the lock and an updating status behind for recovery.
  removeLock_ = false;
  stage(kStageUpdater);
  auto job = startVendorProcess(packagePath_, "", {kUpdateSwitch});
  if (!job.ok()) {
    // The updater never started, so the installation is unchanged and the lock can go.
    removeLock_ = true;
    return blocked(job.error());
  }
  watch(ctx, *job);
}

void Attempt::watch(const base::Context& ctx, vendorJob& job) {
  detail::ConfirmationTally tally;
  bool confirmed = false;
  std::string lastDifferences;
  // The loop ends after kUpdatePolls polls, on confirmation, on cancellation, or when the pause
  // reports an error.
  for (int poll = 0; poll < kUpdatePolls && !confirmed; ++poll) {
    if (ctx.done()) break;
    if (platform::pause(ctx, kUpdatePollPause)) break;

    UpdateCheck check;
    if (auto version = packages::readVersion(executable_); version.ok())
      check.InstalledVersion = *version;
    check.VersionMatches = sameVersion(check.InstalledVersion, release_.InstalledVersion);
    auto settings = currentUpdateSettings();
    check.ServiceSettingsMatch = settings.ok() && *settings == baseline_;
    check.ServiceRunning = inventory::readRustDeskServiceStatus() == kServiceStatusRunning;
    check.ConfigurationMatches = digests_ && configurationsMatch(*digests_);
    check.UpdaterFinished = job.onlyBackground(executable_);
    std::vector<std::string> differences = configFieldDifferences(fields_);

    std::string joined;
    // Differences "a" and "b" join to "a|b"; comparing joined texts detects any change in the list
    // between polls.
    for (std::size_t i = 0; i < differences.size(); ++i) joined += (i ? "|" : "") + differences[i];
    // The status file is rewritten on the first poll and whenever the checks or the differences
    // change.
    const bool changed = !report_.Checks || *report_.Checks != check || joined != lastDifferences;
    report_.Checks = check;
    report_.ConfigurationDifferences = std::move(differences);
    lastDifferences = std::move(joined);
    if (changed) (void)writeStatus();

    confirmed = tally.observe(check);
    if (hooks_.polled) hooks_.polled(poll + 1, check);
  }

  if (confirmed) {
    // If the job cannot be released it is killed and the attempt needs inspection, with the lock
    // kept.
    if (auto err = job.release()) {
      (void)job.killAndClose();
      return fail(kOutcomeRequiresInspection, err.text());
    }
    report_.Outcome = kOutcomeUpdated;
    report_.Error.clear();
    report_.InstalledVersion = release_.InstalledVersion;
    // Preservation is taken from the last poll, the one that completed the confirmation.
    report_.ConfigurationPreserved = report_.Checks->ConfigurationMatches;
    removeLock_ = true;
    return;
  }
  report_.Outcome = kOutcomeRequiresInspection;
  // When the kill fails only its error is recorded; the installed version and configuration are
  // not read.
  if (auto err = job.killAndClose()) {
    report_.Error = err.text();
    return;
  }
  auto version = packages::readVersion(executable_);
  report_.InstalledVersion = version.ok() ? *version : "";
  // Recomputed after the kill, since the updater may have changed files after the last poll.
  report_.ConfigurationPreserved = digests_ && configurationsMatch(*digests_);
  report_.Error = kResultNotConfirmed;
}

}  // namespace

namespace detail {

// Settings and configuration matches do not count towards confirmation, only version, running
// service and finished updater.
bool goodPoll(const UpdateCheck& check) {
  return check.VersionMatches && check.ServiceRunning && check.UpdaterFinished;
}

bool ConfirmationTally::observe(const UpdateCheck& check) {
  // Any bad poll resets the count, so good, good, bad, good leaves a count of 1; confirmation
  // needs kConfirmingPolls good polls in a row.
  consecutive_ = goodPoll(check) ? consecutive_ + 1 : 0;
  return consecutive_ >= kConfirmingPolls;
}

UpdatePilotReport runUpdateRelease(const base::Context& ctx, product::Flavor flavor,
                                   const packages::RustDeskRelease& release, std::ostream& stages,
                                   const UpdateRunHooks& hooks) {
  return Attempt(release, stages, hooks).run(ctx, flavor);
}

UpdatePilotReport runUpdateRelease(const base::Context& ctx, product::Flavor flavor,
                                   const packages::RustDeskRelease& release, std::ostream& stages) {
  // Runs with no hooks.
  return runUpdateRelease(ctx, flavor, release, stages, UpdateRunHooks{});
}

}  // namespace detail

UpdatePilotReport runUpdateRelease(const base::Context& ctx, product::Flavor flavor,
                                   const packages::RustDeskRelease& release) {
  // Stage lines go to standard error.
  return detail::runUpdateRelease(ctx, flavor, release, std::cerr);
}

}  // namespace rustdesk_update
