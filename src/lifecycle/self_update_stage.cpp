/*
 * Runs the agent update stage of each cycle and stages at most one update. selfUpdateCycle first
 * settles the record of an earlier update: it reads the state file, turns a stale staged phase
 * into an unknown outcome, and reports the outcome until the executor origin accepts it. It then
 * polls, verifies the returned envelope against the signer pin and rejects any command issued no
 * later than the stored one. stageSelfUpdate downloads and test-runs the new executable, copies
 * the running one as the worker, writes the staged state and only then starts the worker.
 */
#include "lifecycle/self_update_stage.h"

#include <algorithm>
#include <functional>
#include <utility>

#include "base/winpath.h"
#include "dravix/command_signer_pin.h"
#include "platform/clock.h"
#include "platform/command_line.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/system_error.h"
#include "product/build_info.h"

namespace lifecycle {
namespace {

// A state file that is absent, or whose directory is absent, means no update has been recorded yet
// rather than a failure.
bool notFound(const base::Error& err) {
  return err.hasCode(platform::kErrorFileNotFound) || err.hasCode(platform::kErrorPathNotFound);
}

// `now` advanced by the monotonic time elapsed since this object was made,
// so a slow exchange cannot make later steps judge by a stale clock.
class StageClock {
 public:
  explicit StageClock(std::int64_t now) : now_(now), start_(platform::monotonicNow()) {}
  std::int64_t now() const {
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::seconds>(platform::monotonicNow() - start_);
    // Whole seconds are truncated and a negative difference is clamped to zero, so the result
    // never goes below the starting time: started at 1000 with 7.9 s elapsed, this returns 1007.
    return now_ + std::max<std::int64_t>(0, elapsed.count());
  }

 private:
  std::int64_t now_;
  base::MonoTime start_;
};

// The running executable's path, cleaned, when it is the installed one.
base::Result<std::string> installedImage(const product::ProductLayout& layout) {
  auto image = platform::currentImagePath();
  if (!image.ok() || !base::winpath::isAbsolute(*image))
    return base::Error::New(kSelfUpdateRequiresInstalledAgent);
  // The path is made absolute against its own volume root and compared case-insensitively with the
  // layout's executable.
  auto cleaned = base::winpath::absolute(*image, base::winpath::volumeRoot(*image));
  if (!cleaned.ok() || !base::winpath::equalFold(*cleaned, layout.Executable))
    return base::Error::New(kSelfUpdateRequiresInstalledAgent);
  return std::move(*cleaned);
}

// The new executable names itself: "package.exe agent-info" in the update
// directory, without a window, within `limit`.
base::Error preflightNewAgent(const base::Context& ctx, const std::string& package,
                              const std::string& directory, const SelfUpdateCommand& command,
                              std::chrono::milliseconds limit) {
  platform::ProcessOptions options;
  options.imagePath = package;
  // The package is run by its own path with only the agent-info verb, in the update directory,
  // under a context cut to `limit`.
  options.commandLine =
      platform::quoteCommandLineArgument(package) + " " + std::string(kAgentInfoVerb);
  options.currentDirectory = directory;
  const base::Context limited = ctx.withTimeout(limit);
  auto run = platform::runAndCapture(limited, options, kAgentInfoOutputLimit);
  // A failure to run, a kill or a nonzero exit means the check never finished; output cut at
  // kAgentInfoOutputLimit is refused before any parsing.
  if (!run.ok() || run->killed || run->exitCode != 0) return base::Error::New(kPreflightIncomplete);
  if (run->truncated) return base::Error::New(kAgentIdentityMismatch);
  return validateAgentInformation(run->output, command);
}

base::Error startWorker(const std::string& worker, const std::string& directory) {
  platform::ProcessOptions options;
  options.imagePath = worker;
  options.commandLine =
      platform::quoteCommandLineArgument(worker) + " " + std::string(kSelfUpdateWorkerVerb);
  options.currentDirectory = directory;
  // The worker is started in a new process group and not waited for; only a start error is
  // returned.
  options.newProcessGroup = true;
  auto started = platform::createProcess(options);
  // The handle goes with `started`; the worker runs on by itself.
  return started.error();
}

}  // namespace

namespace detail {

base::Error stageSelfUpdate(const base::Context& ctx, const transport::TLSSettings& tls,
                            std::string_view executorOrigin, std::string_view payload,
                            std::string_view signature, const product::ProductLayout& layout,
                            const SelfUpdateCommand& command, std::string_view signer,
                            std::string_view runningVersion, std::int64_t now,
                            std::chrono::milliseconds agentInfoLimit) {
  const StageClock clock(now);
  // The stage must run as LocalSystem and from the installed executable before it touches any
  // file.
  if (auto err = systemUpdateIdentity()) return err;
  auto image = installedImage(layout);
  if (!image.ok()) return image.error();

  const std::string directory = selfUpdateDirectory(layout);
  // Both the install directory and the update directory must pass
  // product::ensureProductParentAccess before files inside them are deleted or created.
  if (auto err = product::ensureProductParentAccess(layout.InstallDir, false)) return err;
  if (auto err = product::ensureProductParentAccess(directory, false)) return err;
  const std::string package = selfUpdatePath(layout, kSelfUpdatePackageName);
  const std::string worker = selfUpdatePath(layout, kSelfUpdateWorkerName);
  // Leftover package and worker files are removed first because both are later created
  // exclusively; a file already absent is fine, and any other delete error stops the stage.
  for (const std::string* path : {&package, &worker}) {
    if (auto err = product::safeLocalPath(*path)) return err;
    if (auto err = platform::deleteFile(*path); err && !err.hasCode(platform::kErrorFileNotFound))
      return err;
  }

  // The package is downloaded and digest-checked, then made to name itself, and only then is the
  // running executable copied as the worker and hashed; any failure here returns before the state
  // file changes.
  if (auto err = downloadSelfUpdate(ctx, tls, executorOrigin, package, command)) return err;
  if (auto err = preflightNewAgent(ctx, package, directory, command, agentInfoLimit)) return err;
  if (auto err = copySelfFile(*image, worker)) return err;
  auto workerDigest = hashSelfFile(worker);
  if (!workerDigest.ok()) return workerDigest.error();

  SelfUpdateState state;
  state.Schema = kSelfUpdateStateSchema;
  state.Envelope = {std::string(payload), std::string(signature)};
  state.Signer = std::string(signer);
  state.Command = command;
  state.FromVersion = std::string(runningVersion);
  state.WorkerSHA256 = std::move(*workerDigest);
  state.Phase = std::string(kPhaseStaged);
  // Outcome is cleared and Acknowledged reset so the next cycle reports this update rather than
  // the previous one.
  state.Outcome.clear();
  state.Acknowledged = false;
  state.UpdatedAt = clock.now();
  // Written before the worker starts: whatever happens to either process
  // from here on, the next cycle finds this state.
  if (auto err = writeSelfUpdateState(layout, state)) return err;

  // If the worker cannot start, the state becomes completed and failed so the next cycle reports
  // the failure at once; a failed write here is ignored, leaving the staged state to age into an
  // unknown outcome.
  if (auto err = startWorker(worker, directory)) {
    state.Phase = std::string(kPhaseCompleted);
    state.Outcome = std::string(kOutcomeFailed);
    state.UpdatedAt = clock.now();
    (void)writeSelfUpdateState(layout, state);
    return err;
  }
  return base::Error();
}

base::Error selfUpdateCycle(const base::Context& ctx, platform::HttpClient& client,
                            const transport::TLSSettings& tls, std::string_view executorOrigin,
                            const std::string& deviceID, const RunningAgent& running,
                            std::string_view signerPin, const product::ProductLayout& layout,
                            std::int64_t now, std::chrono::milliseconds agentInfoLimit) {
  const StageClock clock(now);
  SelfUpdateState state;
  bool hasState = true;
  // Only a missing file counts as no earlier update; any other read error ends the cycle.
  if (auto err = readSelfUpdateState(layout, state)) {
    if (!notFound(err)) return err;
    hasState = false;
  }

  if (hasState) {
    // A state with another schema, another device, or a command issued more than
    // kIssuedAheadSeconds ahead of `now` is refused rather than reported.
    if (state.Schema != kSelfUpdateStateSchema || state.Command.DeviceID != deviceID ||
        state.Command.IssuedAt > now + kIssuedAheadSeconds)
      return base::Error::New(kInvalidLocalUpdateState);
    if (state.Phase != kPhaseCompleted && state.Phase != kPhaseStaged)
      return base::Error::New(kInvalidLocalUpdatePhase);
    // A staged update younger than kStagedUpdateLifetimeSeconds ends the cycle with no poll; an
    // older one is written as completed with an unknown outcome and reported below.
    if (state.Phase == kPhaseStaged) {
      // The worker may still be at work: nothing more this cycle.
      if (now - state.UpdatedAt < kStagedUpdateLifetimeSeconds) return base::Error();
      state.Phase = std::string(kPhaseCompleted);
      state.Outcome = std::string(kOutcomeUnknown);
      state.UpdatedAt = now;
      if (auto err = writeSelfUpdateState(layout, state)) return err;
    }
    // A refusal or transport error ends the cycle before the poll, so no new command is fetched
    // while an outcome is unacknowledged.
    if (!state.Acknowledged) {
      SelfUpdateReportReply reply;
      if (auto err = transport::postJSON(
              ctx, client, executorOrigin, kSelfUpdateReportPath, "",
              SelfUpdateReport{state.Command.ID, state.Outcome, std::string(running.version)},
              reply))
        return err;
      if (!reply.Accepted) return base::Error::New(kUpdateResultNotAcknowledged);
      state.Acknowledged = true;
      if (auto err = writeSelfUpdateState(layout, state)) return err;
    }
  }

  commands::CommandPollReply poll;
  if (auto err = transport::postJSON(
          ctx, client, executorOrigin, kSelfUpdatePollPath, "",
          SelfUpdatePollRequest{std::string(running.version), std::string(running.architecture),
                                std::string(running.flavor)},
          poll))
    return err;
  if (!poll.Job) return base::Error();
  // The signer key that came with the poll must match the pin before the envelope is looked at.
  auto key = commands::nativeCommandKey(poll.Signer, signerPin);
  if (!key.ok()) return key.error();
  // Verification uses the advanced clock and does not accept an expired command.
  auto command = verifySelfUpdate(poll.Job->Payload, poll.Job->Signature, *key,
                                  {deviceID, running.architecture, running.flavor, running.version},
                                  clock.now(), false);
  if (!command.ok()) return command.error();
  // The state keeps the last command so that it, or any command issued no
  // later, is never staged again.
  if (hasState && state.Command.IssuedAt >= command->IssuedAt)
    return base::Error::New(kUpdateReplayRejected);
  // The envelope texts and signer go in as received so the state records them exactly.
  return stageSelfUpdate(ctx, tls, executorOrigin, poll.Job->Payload, poll.Job->Signature, layout,
                         *command, poll.Signer, running.version, clock.now(), agentInfoLimit);
}

}  // namespace detail

// Fixes the agent-info limit at kAgentInfoLimit.
base::Error stageSelfUpdate(const base::Context& ctx, const transport::TLSSettings& tls,
                            std::string_view executorOrigin, std::string_view payload,
                            std::string_view signature, const product::ProductLayout& layout,
                            const SelfUpdateCommand& command, std::string_view signer,
                            std::string_view runningVersion, std::int64_t now) {
  return detail::stageSelfUpdate(ctx, tls, executorOrigin, payload, signature, layout, command,
                                 signer, runningVersion, now, kAgentInfoLimit);
}

// Fixes the running version to this build's and the signer pin to dravix::kCommandSignerPin.
base::Error selfUpdateCycle(const base::Context& ctx, platform::HttpClient& client,
                            const transport::TLSSettings& tls, std::string_view executorOrigin,
                            const std::string& deviceID, std::string_view architecture,
                            std::string_view flavor, const product::ProductLayout& layout,
                            std::int64_t now) {
  return detail::selfUpdateCycle(ctx, client, tls, executorOrigin, deviceID,
                                 {product::agentVersion(), architecture, flavor},
                                 dravix::kCommandSignerPin, layout, now, kAgentInfoLimit);
}

}  // namespace lifecycle
