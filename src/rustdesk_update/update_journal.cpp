#include "rustdesk_update/update_journal.h"

#include "packages/package_trust.h"

namespace rustdesk_update {

std::mutex& UpdateJournal::lock() {
  static std::mutex m;
  return m;
}

namespace {

// The release a verified envelope orders: a "rustdesk-update" command's own
// signed release, or the built-in one for the legacy operation. A failed
// first verification decides nothing by itself: the envelope may be a
// legacy command. The legacy verification refuses any release, but its
// decoded command tells that case apart, so a command that carries one
// (also a refused modern one, say an expired one) reads as such.
base::Result<commands::NativeCommand> verifyUpdateCommand(std::string_view payload,
                                                          std::string_view signature,
                                                          const std::string& deviceID,
                                                          const commands::CommandSignerKey& key,
                                                          std::int64_t now) {
  auto modern = commands::verifyNativeCommandFor(payload, signature, deviceID, key,
                                                 commands::kOperationRustDeskUpdate, now);
  if (modern.ok()) {
    if (!modern->Release) return base::Error::New(kSignedReleaseRequired);
    if (auto err = packages::validate(*modern->Release)) return err;
    return modern;
  }
  auto legacy = commands::verifyNativeCommandDecoded(payload, signature, deviceID, key,
                                                     commands::kOperationRustDeskUpdatePinned, now);
  if (legacy.decoded && legacy.decoded->Release)
    return base::Error::New(kLegacyCannotCarryRelease);
  if (legacy.error) return legacy.error;
  commands::NativeCommand cmd = std::move(*legacy.decoded);
  cmd.Release = packages::builtinRustDeskRelease();
  return cmd;
}

}  // namespace

base::Result<UpdatePilotReport> executeNativeReleaseUpdate(
    const std::string& stateDir, const std::string& deviceID, std::string_view payload,
    std::string_view signature, const commands::CommandSignerKey& key, std::int64_t now,
    const UpdateExecutor& executor) {
  return commands::executeJournaled<UpdateJournal>(
      stateDir, payload, now,
      [&] { return verifyUpdateCommand(payload, signature, deviceID, key, now); },
      [&](const commands::NativeCommand& cmd) { return executor(*cmd.Release); });
}

base::Error flushNativeUpdateResults(const base::Context& ctx, platform::HttpClient& client,
                                     const std::string& executorOrigin,
                                     const std::string& stateDir, std::int64_t now) {
  return commands::flushJournal<UpdateJournal>(ctx, client, executorOrigin, stateDir, now);
}

namespace detail {

base::Error nativeReleaseUpdateCycleWithClock(
    const base::Context& ctx, platform::HttpClient& client, const std::string& executorOrigin,
    const std::string& stateDir, const std::string& deviceID, const std::string& signerPin,
    std::int64_t now, const UpdateExecutor& executor,
    const std::function<base::MonoTime()>& monotonic) {
  return commands::journalCycle<UpdateJournal>(
      ctx, client, executorOrigin, stateDir, signerPin, now,
      [&](const commands::NativeCommandEnvelope& envelope, const commands::CommandSignerKey& key,
          std::int64_t at) {
        // The report is the journal's to deliver; the stage only needs to
        // know that the command ran.
        return executeNativeReleaseUpdate(stateDir, deviceID, envelope.Payload,
                                          envelope.Signature, key, at, executor)
            .error();
      },
      monotonic);
}

}  // namespace detail

base::Error nativeReleaseUpdateCycle(const base::Context& ctx, platform::HttpClient& client,
                                     const std::string& executorOrigin,
                                     const std::string& stateDir, const std::string& deviceID,
                                     const std::string& signerPin, std::int64_t now,
                                     const UpdateExecutor& executor) {
  return detail::nativeReleaseUpdateCycleWithClock(ctx, client, executorOrigin, stateDir,
                                                   deviceID, signerPin, now, executor,
                                                   platform::monotonicNow);
}

}  // namespace rustdesk_update
