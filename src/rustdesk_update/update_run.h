// One RustDesk update, end to end: prove that the machine is in the one
// supported shape, take the update lock, download and prove the official
// package, back up the installation and its configuration, run the
// vendor's own updater with "--update" in a job, and confirm the result
// from the outside. It never rolls back by itself: a result it cannot
// confirm stops the updater and keeps the lock and the backup for a person
// to inspect.
//
// On disk, in the running flavour's state directory:
//   native-update.lock  empty; its presence holds every later attempt at
//                       lock recovery (update_recovery.h)
//   update-status.json  the report of the latest attempt that made a
//                       backup directory, rewritten while the updater runs
// and, under <BackupsDir>\rustdesk, one "rustdesk-update-<random>"
// directory per attempt past the lock: the backup (update_backup.h) and,
// during the attempt, the package "rustdesk-update.exe".
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "packages/release.h"
#include "product/build_info.h"

namespace rustdesk_update {

inline constexpr const char* kPilotTool = "dRAVix native RustDesk update pilot";
inline constexpr const char* kUpdatePolicy = "vendor-update-v1";

// Outcomes of an update attempt (kOutcomeBlocked, kOutcomeAlreadyCurrent
// and kOutcomeDeferred are the readiness report's words, update_readiness.h).
inline constexpr const char* kOutcomeUpdating = "updating";
inline constexpr const char* kOutcomeUpdated = "updated";
inline constexpr const char* kOutcomeRequiresInspection = "requires_inspection";
// Written by no code of the agent: a repair outside it leaves this status
// for lock recovery to accept.
inline constexpr const char* kOutcomeRolledBackRequiresInspection =
    "rolled_back_requires_inspection";

// Files and directories.
inline constexpr const char* kUpdateLockFile = "native-update.lock";
inline constexpr const char* kUpdateStatusFile = "update-status.json";
inline constexpr const char* kUpdateBackupFolder = "rustdesk";  // under BackupsDir
inline constexpr const char* kUpdateBackupPrefix = "rustdesk-update-";
inline constexpr const char* kUpdatePackageName = "rustdesk-update.exe";
inline constexpr const char* kUpdateSwitch = "--update";

// The stage lines, on standard error.
inline constexpr const char* kStageDownload = "ETAP: pobieranie i weryfikacja pakietu";
inline constexpr const char* kStageBackup = "ETAP: kopia instalacji i konfiguracji";
inline constexpr const char* kStageUpdater =
    "ETAP: uruchomienie oficjalnej aktualizacji i kontrola wyniku";

// Texts of the update run.
inline constexpr const char* kPilotIdentityMismatch = "update pilot identity mismatch";
inline constexpr const char* kLocalSystemRustDeskRequired = "running LocalSystem RustDesk required";
inline constexpr const char* kUnexpectedServicePath = "unexpected RustDesk service path";
inline constexpr const char* kOnlyStandardX64 = "only the standard x64 installation is supported";
inline constexpr const char* kUnsupportedStartupMode = "unsupported RustDesk startup mode";
inline constexpr const char* kUnsupportedSourceVersion = "unsupported source version or downgrade";
inline constexpr const char* kInstalledSignatureNotTrusted = "installed signature not trusted";
inline constexpr const char* kUpdateLockUnavailable =
    "update lock unavailable; inspect previous attempt";
inline constexpr const char* kResultNotConfirmed =
    "vendor update result not confirmed; backup retained for repair; no automatic rollback";

// The updater is watched for at most this many polls, one pause apart;
// this many consecutive good polls confirm the update.
inline constexpr int kUpdatePolls = 120;
inline constexpr std::chrono::seconds kUpdatePollPause{1};
inline constexpr int kConfirmingPolls = 3;
// The time budget of the "update-pilot" tool.
inline constexpr std::chrono::seconds kPilotTimeLimit{300};
// Trust retrieval from the cache only, for the downloaded package.
inline constexpr uint32_t kCacheOnlyTrust = 0x1000;

// One observation while the updater runs.
struct UpdateCheck {
  std::string InstalledVersion;  // empty when unreadable
  bool VersionMatches = false;
  bool ServiceRunning = false;
  bool ServiceSettingsMatch = false;
  bool ConfigurationMatches = false;
  bool UpdaterFinished = false;

  bool operator==(const UpdateCheck&) const = default;
  static constexpr auto jsonFields() {
    using base::json::field;
    return std::make_tuple(field("installed_version", &UpdateCheck::InstalledVersion),
                           field("version_matches", &UpdateCheck::VersionMatches),
                           field("service_running", &UpdateCheck::ServiceRunning),
                           field("service_settings_match", &UpdateCheck::ServiceSettingsMatch),
                           field("configuration_matches", &UpdateCheck::ConfigurationMatches),
                           field("updater_finished", &UpdateCheck::UpdaterFinished));
  }
};

// The report of one update attempt; also the content of
// "update-status.json" and the stored result of an update command.
struct UpdatePilotReport {
  std::string UpdatePolicy;
  std::vector<std::string> ConfigurationDifferences;  // at most 32 labels
  std::optional<UpdateCheck> Checks;
  std::string Tool;
  std::string AgentVersion;
  std::string Outcome;
  std::string PreviousVersion;
  std::string InstalledVersion;
  std::string Backup;
  bool ConfigurationPreserved = false;
  std::string Error;

  bool operator==(const UpdatePilotReport&) const = default;
  static constexpr auto jsonFields() {
    using base::json::field;
    using base::json::omitEmpty;
    return std::make_tuple(
        field("update_policy", &UpdatePilotReport::UpdatePolicy, omitEmpty),
        field("configuration_differences", &UpdatePilotReport::ConfigurationDifferences,
              omitEmpty),
        field("checks", &UpdatePilotReport::Checks, omitEmpty),
        field("tool", &UpdatePilotReport::Tool),
        field("agent_version", &UpdatePilotReport::AgentVersion),
        field("outcome", &UpdatePilotReport::Outcome),
        field("previous_version", &UpdatePilotReport::PreviousVersion, omitEmpty),
        field("installed_version", &UpdatePilotReport::InstalledVersion, omitEmpty),
        field("backup", &UpdatePilotReport::Backup, omitEmpty),
        field("configuration_preserved", &UpdatePilotReport::ConfigurationPreserved),
        field("error", &UpdatePilotReport::Error, omitEmpty));
  }
};

// Updates the installed RustDesk to `release` and reports how it went; it
// never fails otherwise. `flavor` names the product layout whose state and
// backup directories the attempt uses. `ctx` carries the caller's budget:
// its end is checked before the updater starts and before every poll. The
// three stage lines go to standard error.
UpdatePilotReport runUpdateRelease(const base::Context& ctx, product::Flavor flavor,
                                   const packages::RustDeskRelease& release);

namespace detail {
// runUpdateRelease with the stage lines written to `stages`.
UpdatePilotReport runUpdateRelease(const base::Context& ctx, product::Flavor flavor,
                                   const packages::RustDeskRelease& release,
                                   std::ostream& stages);

// Points inside an attempt where tests act on the machine.
struct UpdateRunHooks {
  // Called once the backup is taken and verified, before RustDesk's
  // processes are looked at again.
  std::function<void()> backupTaken;
};
UpdatePilotReport runUpdateRelease(const base::Context& ctx, product::Flavor flavor,
                                   const packages::RustDeskRelease& release,
                                   std::ostream& stages, const UpdateRunHooks& hooks);

// A good poll: the release's version installed, the service running and
// only RustDesk's background processes left in the updater's job. Service
// settings and configuration are reported but do not count.
bool goodPoll(const UpdateCheck& check);

// The confirmation rule: kConfirmingPolls consecutive good polls; any other
// poll starts the count again.
class ConfirmationTally {
 public:
  // Counts one poll; true once the update is confirmed.
  bool observe(const UpdateCheck& check);
  int consecutive() const { return consecutive_; }

 private:
  int consecutive_ = 0;
};
}  // namespace detail

}  // namespace rustdesk_update
