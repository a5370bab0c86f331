/*
 * Binds the diagnostics command journal to the shared journal discipline. Each entry point
 * forwards to a commands:: template instantiated with DiagnosticsJournal, whose traits name the
 * journal file, its lock and its endpoints. executeNativeCommand runs one envelope, with
 * verification for the "diagnostics" operation and the collector as callbacks.
 * flushNativeCommandResults reports stored results. The cycle stage drives polling and execution
 * through the same traits.
 */
#include "diagnostics/command_journal.h"

namespace diagnostics {

// The function-local static is created on the first call and shared by every caller in the
// process; C++ makes that first initialisation thread-safe.
std::mutex& DiagnosticsJournal::lock() {
  static std::mutex m;
  return m;
}

base::Result<diagnostics::NativeDiagnostic> executeNativeCommand(
    const std::string& stateDir, const std::string& deviceID, std::string_view payload,
    std::string_view signature, const commands::CommandSignerKey& key, std::int64_t now,
    const DiagnosticsCollector& collectDiagnostics) {
  // Verification and collection are passed as two callbacks so that executeJournaled decides
  // whether collection runs; the collector ignores the verified command.
  return commands::executeJournaled<DiagnosticsJournal>(
      stateDir, payload, now,
      [&] {
        // Checks the payload and signature against this device ID, the signer key, the operation
        // kDiagnostics and the given time.
        return commands::verifyNativeCommandFor(payload, signature, deviceID, key,
                                                commands::kOperationDiagnostics, now);
      },
      [&](const commands::NativeCommand&) { return collectDiagnostics(); });
}

base::Error flushNativeCommandResults(const base::Context& ctx, platform::HttpClient& client,
                                      const std::string& executorOrigin,
                                      const std::string& stateDir, std::int64_t now) {
  return commands::flushJournal<DiagnosticsJournal>(ctx, client, executorOrigin, stateDir, now);
}

namespace detail {

base::Error nativeCommandCycleWithClock(const base::Context& ctx, platform::HttpClient& client,
                                        const std::string& executorOrigin,
                                        const std::string& stateDir, const std::string& deviceID,
                                        const std::string& signerPin, std::int64_t now,
                                        const DiagnosticsCollector& collectDiagnostics,
                                        const std::function<base::MonoTime()>& monotonic) {
  // The execute callback runs at the time `at` that journalCycle passes in, not at `now`.
  return commands::journalCycle<DiagnosticsJournal>(
      ctx, client, executorOrigin, stateDir, signerPin, now,
      [&](const commands::NativeCommandEnvelope& envelope, const commands::CommandSignerKey& key,
          std::int64_t at) {
        // The report is the journal's to deliver; the stage only needs to
        // know that the command ran.
        return executeNativeCommand(stateDir, deviceID, envelope.Payload, envelope.Signature, key,
                                    at, collectDiagnostics)
            .error();
      },
      monotonic);
}

}  // namespace detail

base::Error nativeCommandCycle(const base::Context& ctx, platform::HttpClient& client,
                               const std::string& executorOrigin, const std::string& stateDir,
                               const std::string& deviceID, const std::string& signerPin,
                               std::int64_t now, const DiagnosticsCollector& collectDiagnostics) {
  // platform::monotonicNow is the clock used in service; the detail variant exists so another
  // clock can be supplied.
  return detail::nativeCommandCycleWithClock(ctx, client, executorOrigin, stateDir, deviceID,
                                             signerPin, now, collectDiagnostics,
                                             platform::monotonicNow);
}

}  // namespace diagnostics
