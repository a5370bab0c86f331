// What the agent service and its update worker share on disk: the
// ".self-update" directory beside the installed executable, its state file
// and the file names in it, and the two checks both sides make before they
// touch the installation (the LocalSystem identity, a bounded self copy).
//
// The state file is written before the worker starts and re-read by both
// sides, so a crash at any point leaves a state the next cycle can finish
// and report. It is never deleted: it keeps the last command so that a
// replayed one is refused.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "commands/command_envelope.h"
#include "lifecycle/self_update_command.h"
#include "product/layout.h"

namespace lifecycle {

inline constexpr std::string_view kSelfUpdateDirName = ".self-update";
inline constexpr std::string_view kSelfUpdateStateName = "state.json";
inline constexpr std::string_view kSelfUpdatePackageName = "package.exe";
inline constexpr std::string_view kSelfUpdateWorkerName = "worker.exe";
inline constexpr std::string_view kSelfUpdatePreviousName = "previous.exe";
inline constexpr std::string_view kSelfUpdateLockName = "worker.lock";
inline constexpr std::string_view kSelfUpdateWorkerVerb = "self-update-worker";

inline constexpr std::int64_t kSelfUpdateStateSchema = 1;
inline constexpr std::string_view kPhaseStaged = "staged";
inline constexpr std::string_view kPhaseCompleted = "completed";
inline constexpr std::string_view kOutcomeUpdated = "updated";
inline constexpr std::string_view kOutcomeRolledBack = "rolled_back";
inline constexpr std::string_view kOutcomeUnknown = "unknown";
inline constexpr std::string_view kOutcomeFailed = "failed";

// A staged update older than this is presumed abandoned: the cycle reports
// it as "unknown" and the worker refuses it.
inline constexpr std::int64_t kStagedUpdateLifetimeSeconds = 300;

inline constexpr const char* kSelfUpdateRequiresLocalSystem = "agent update requires LocalSystem";
inline constexpr const char* kAgentExecutableTooLarge = "agent executable too large";

struct SelfUpdateState {
  std::int64_t Schema = kSelfUpdateStateSchema;
  commands::NativeCommandEnvelope Envelope;  // as received
  std::string Signer;                        // the signer key text received with it
  SelfUpdateCommand Command;                 // as verified
  std::string FromVersion;                   // the version that staged it
  std::string WorkerSHA256;                  // lower-case hex of "worker.exe"
  std::string Phase;                         // kPhaseStaged or kPhaseCompleted
  std::string Outcome;                       // empty while staged
  bool Acknowledged = false;
  std::int64_t UpdatedAt = 0;  // Unix seconds of the last phase change

  static constexpr auto jsonFields() {
    using base::json::field;
    using S = SelfUpdateState;
    return std::make_tuple(field("schema", &S::Schema), field("envelope", &S::Envelope),
                           field("signer", &S::Signer), field("command", &S::Command),
                           field("from_version", &S::FromVersion),
                           field("worker_sha256", &S::WorkerSHA256), field("phase", &S::Phase),
                           field("outcome", &S::Outcome), field("acknowledged", &S::Acknowledged),
                           field("updated_at", &S::UpdatedAt));
  }
  friend bool operator==(const SelfUpdateState&, const SelfUpdateState&) = default;
};

// `InstallDir` joined with ".self-update", and a file in it.
std::string selfUpdateDirectory(const product::ProductLayout& layout);
std::string selfUpdatePath(const product::ProductLayout& layout, std::string_view name);

// "state.json" through the local-state reader and writer (strict, at most
// 65,536 bytes, replaced as a whole). A missing file is the open error
// unchanged, so callers can tell it apart.
base::Error readSelfUpdateState(const product::ProductLayout& layout, SelfUpdateState& state);
base::Error writeSelfUpdateState(const product::ProductLayout& layout,
                                 const SelfUpdateState& state);

// No error when this process's token user is LocalSystem (S-1-5-18); else
// "agent update requires LocalSystem" (a failed query is returned).
base::Error systemUpdateIdentity();

// Copies at most 67,108,864 bytes of `source` to `destination`, which must
// not exist yet (created exclusively). Both paths pass safeLocalPath first.
// A longer source gives "agent executable too large". When the copy or the
// flush fails the destination is deleted; otherwise the close's result is
// returned.
base::Error copySelfFile(const std::string& source, const std::string& destination);

}  // namespace lifecycle
