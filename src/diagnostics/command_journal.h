// The command journal: signed "diagnostics" commands, run at most once, with
// the diagnostic report as each command's result.
//
// "native-command-journal.json" in the state directory follows the journal
// discipline of journal_discipline.h; what is its own is the file name, its
// process-wide lock, the operation "diagnostics", the report record
// (diagnostics::NativeDiagnostic, sent under "diagnostic") and the two
// endpoints "/v1/native/jobs/poll" and "/v1/native/jobs/report".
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
#include "diagnostics/diagnostic.h"
#include "platform/http.h"

namespace diagnostics {

inline constexpr const char* kCommandJournalFile = "native-command-journal.json";
inline constexpr const char* kCommandPollPath = "/v1/native/jobs/poll";
inline constexpr const char* kCommandReportPath = "/v1/native/jobs/report";

using nativeCommandRecord = commands::JournalRecord<diagnostics::NativeDiagnostic>;
using nativeCommandJournal = commands::JournalFile<diagnostics::NativeDiagnostic>;

// The result reported for one record: "completed" with the report, or
// "unknown" with null for a command whose end was never recorded.
struct nativeCommandResult {
  std::string ID;
  std::string Outcome;
  std::optional<diagnostics::NativeDiagnostic> Diagnostic;

  static constexpr auto jsonFields() {
    using base::json::field;
    return std::make_tuple(
        field("id", &nativeCommandResult::ID), field("outcome", &nativeCommandResult::Outcome),
        field("diagnostic", &nativeCommandResult::Diagnostic, base::json::nullWhenAbsent));
  }
};

// The traits of this journal for the shared discipline.
struct DiagnosticsJournal {
  using Report = diagnostics::NativeDiagnostic;
  using Result = nativeCommandResult;
  static constexpr const char* kFileName = kCommandJournalFile;
  static constexpr const char* kPollPath = kCommandPollPath;
  static constexpr const char* kReportPath = kCommandReportPath;
  static std::mutex& lock();
};

using DiagnosticsCollector = std::function<diagnostics::NativeDiagnostic()>;

// Verifies one envelope for the operation "diagnostics" and runs it at most
// once: a new command is recorded, `collectDiagnostics` runs, and the report
// is stored and returned; a command already completed returns its stored
// report without collecting again. `now` is Unix seconds.
base::Result<diagnostics::NativeDiagnostic> executeNativeCommand(
    const std::string& stateDir, const std::string& deviceID, std::string_view payload,
    std::string_view signature, const commands::CommandSignerKey& key, std::int64_t now,
    const DiagnosticsCollector& collectDiagnostics);

// Reports every unacknowledged result to the executor origin and drops
// acknowledged records whose command expired at least 30 seconds ago.
base::Error flushNativeCommandResults(const base::Context& ctx, platform::HttpClient& client,
                                      const std::string& executorOrigin,
                                      const std::string& stateDir, std::int64_t now);

// The command stage of the agent cycle: at most one command per call. `now`
// is the Unix time read when the stage began.
base::Error nativeCommandCycle(const base::Context& ctx, platform::HttpClient& client,
                               const std::string& executorOrigin, const std::string& stateDir,
                               const std::string& deviceID, const std::string& signerPin,
                               std::int64_t now, const DiagnosticsCollector& collectDiagnostics);

namespace detail {
// nativeCommandCycle with the clock that measures the stage's elapsed time.
base::Error nativeCommandCycleWithClock(const base::Context& ctx, platform::HttpClient& client,
                                        const std::string& executorOrigin,
                                        const std::string& stateDir, const std::string& deviceID,
                                        const std::string& signerPin, std::int64_t now,
                                        const DiagnosticsCollector& collectDiagnostics,
                                        const std::function<base::MonoTime()>& monotonic);
}  // namespace detail

}  // namespace diagnostics
