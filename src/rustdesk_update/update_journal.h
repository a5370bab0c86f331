// The update journal: signed "rustdesk-update" commands (and the legacy
// "rustdesk-update-1.5.1"), each run at most once through the update run,
// with its report kept until the server acknowledges it.
//
// "native-update-journal.json" in the state directory follows the journal
// discipline of commands/journal_discipline.h, beside and independent of
// the command journal: its own file and process-wide lock (the two never
// wait for each other), the update report as each command's result, sent
// under "update", and the endpoints "/v1/native/updates/poll" and
// "/v1/native/updates/report".
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "commands/command_envelope.h"
#include "commands/journal_discipline.h"
#include "packages/release.h"
#include "platform/clock.h"
#include "platform/http.h"
#include "rustdesk_update/update_run.h"

namespace rustdesk_update {

inline constexpr const char* kUpdateJournalFile = "native-update-journal.json";
inline constexpr const char* kUpdatePollPath = "/v1/native/updates/poll";
inline constexpr const char* kUpdateReportPath = "/v1/native/updates/report";

inline constexpr const char* kSignedReleaseRequired = "signed release required";
inline constexpr const char* kLegacyCannotCarryRelease = "legacy update cannot carry a release";

using nativeUpdateRecord = commands::JournalRecord<UpdatePilotReport>;
using nativeUpdateJournal = commands::JournalFile<UpdatePilotReport>;

// The result reported for one record: "completed" with the report, or
// "unknown" with null for an update whose end was never recorded.
struct nativeUpdateResult {
  std::string ID;
  std::string Outcome;
  std::optional<UpdatePilotReport> Diagnostic;

  static constexpr auto jsonFields() {
    using base::json::field;
    return std::make_tuple(
        field("id", &nativeUpdateResult::ID), field("outcome", &nativeUpdateResult::Outcome),
        field("update", &nativeUpdateResult::Diagnostic, base::json::nullWhenAbsent));
  }
};

// The traits of this journal for the shared discipline.
struct UpdateJournal {
  using Report = UpdatePilotReport;
  using Result = nativeUpdateResult;
  static constexpr const char* kFileName = kUpdateJournalFile;
  static constexpr const char* kPollPath = kUpdatePollPath;
  static constexpr const char* kReportPath = kUpdateReportPath;
  static std::mutex& lock();
};

// Runs one release; the agent cycle passes one that calls runUpdateRelease
// under the stage's 300 s limit.
using UpdateExecutor = std::function<UpdatePilotReport(const packages::RustDeskRelease&)>;

// Verifies one envelope as "rustdesk-update" (a valid signed release
// required) or, failing that, as the legacy "rustdesk-update-1.5.1" (no
// release; the built-in one is run), and runs it at most once under the
// journal's lock, held while the update runs. A command already completed
// returns its stored report without running again. `now` is Unix seconds.
base::Result<UpdatePilotReport> executeNativeReleaseUpdate(
    const std::string& stateDir, const std::string& deviceID, std::string_view payload,
    std::string_view signature, const commands::CommandSignerKey& key, std::int64_t now,
    const UpdateExecutor& executor);

// Reports every unacknowledged result to the executor origin and drops the
// acknowledged records whose command has expired.
base::Error flushNativeUpdateResults(const base::Context& ctx, platform::HttpClient& client,
                                     const std::string& executorOrigin,
                                     const std::string& stateDir, std::int64_t now);

// The RustDesk update stage of the agent cycle: at most one command per
// call. `now` is the Unix time read when the stage began.
base::Error nativeReleaseUpdateCycle(const base::Context& ctx, platform::HttpClient& client,
                                     const std::string& executorOrigin,
                                     const std::string& stateDir, const std::string& deviceID,
                                     const std::string& signerPin, std::int64_t now,
                                     const UpdateExecutor& executor);

namespace detail {
// nativeReleaseUpdateCycle with the clock that measures the stage's elapsed
// time.
base::Error nativeReleaseUpdateCycleWithClock(
    const base::Context& ctx, platform::HttpClient& client, const std::string& executorOrigin,
    const std::string& stateDir, const std::string& deviceID, const std::string& signerPin,
    std::int64_t now, const UpdateExecutor& executor,
    const std::function<base::MonoTime()>& monotonic);
}  // namespace detail

}  // namespace rustdesk_update
