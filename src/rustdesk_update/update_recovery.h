// When an update lock left by an earlier attempt may be lifted: only when
// the last status report describes a rolled-back installation with its
// configuration preserved, and that attempt's backup proves, file by file,
// that the installed RustDesk is exactly the one that was backed up. A
// lifted lock is not deleted but moved into the backup that cleared it, as
// "verified-rollback.lock". While the lock stays, the fields that differ
// from the newest backup's configuration guide the person who inspects.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "rustdesk_update/update_run.h"

namespace rustdesk_update {

inline constexpr const char* kVerifiedRollbackLock = "verified-rollback.lock";

// Texts of the lock recovery.
inline constexpr const char* kPreviousReportUnavailable =
    "previous update report unavailable; lock preserved";
inline constexpr const char* kRollbackNotConfirmed =
    "previous rollback baseline not confirmed; lock preserved";
inline constexpr const char* kInvalidRollbackSnapshot = "invalid rollback snapshot; lock preserved";
inline constexpr const char* kRollbackCopyOutside = "rollback copy outside snapshot";
inline constexpr const char* kRollbackSourceOutside = "rollback source outside product paths";
inline constexpr const char* kRollbackIntegrityMismatch = "rollback backup integrity mismatch";
inline constexpr const char* kRestoredFilesChanged =
    "restored product files changed; lock preserved";
inline constexpr const char* kInstalledExecutableAbsent =
    "installed executable absent from snapshot";

// A recovery manifest holds 1 to this many files; the difference labels
// look at most at this many entries of the backup parent, and at most this
// many configuration files of a backup.
inline constexpr std::size_t kMaxRecoveryFiles = 4096;
inline constexpr std::size_t kMaxRecoveryEntries = 64;
inline constexpr std::size_t kMaxRecoveryConfigFiles = 32;

// True when `report` describes a recoverable rollback of the installation
// now at `currentVersion`, with its backup directly in `expectedParent`
// (<BackupsDir>\rustdesk) under a "rustdesk-update-" name.
bool rollbackReportRecoverable(const std::string& currentVersion,
                               const std::string& expectedParent,
                               const UpdatePilotReport& report);

// Lifts "native-update.lock" of `stateDir` by moving it into the verified
// backup as "verified-rollback.lock" (replacing one that is there: the
// lock's presence is the whole record); an error that says why it stays.
// `installedExecutable` and `currentVersion` describe the installed RustDesk.
base::Error recoverVerifiedUpdateLock(const std::string& stateDir, const std::string& backupsDir,
                                      const std::string& installedExecutable,
                                      const std::string& currentVersion);

// The labels (config_trees.h) of the configuration fields that differ
// between the newest backup under <backupsDir>\rustdesk and the files now,
// or an empty list whenever anything is doubtful.
std::vector<std::string> recoveryConfigDifferences(const std::string& backupsDir,
                                                   const std::vector<std::string>& trees);

}  // namespace rustdesk_update
