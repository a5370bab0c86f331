/*
 * Runs the worker side of an agent self-update: runSelfUpdateWorker checks the caller's identity,
 * takes the worker lock, re-reads and re-verifies the staged state, its own image and the package,
 * and checks the service's configuration. It then copies the installed executable to
 * "previous.exe" and passes the actions from selfUpdateActions to performSelfUpdate. The anonymous
 * helpers provide the bounded waits: expired and sleepPoll drive every polling loop, and confirmed
 * reads the status files the new agent writes. The order matters: "previous.exe" must exist before
 * the swap starts, because restore moves it back over the executable.
 */
#include "lifecycle/self_update_worker.h"

#include <utility>

#include "base/context.h"
#include "base/time_format.h"
#include "base/winpath.h"
#include "commands/command_envelope.h"
#include "dravix/command_signer_pin.h"
#include "identity/device_state.h"
#include "inventory/inventory.h"
#include "lifecycle/self_update_command.h"
#include "lifecycle/self_update_state.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/system_error.h"
#include "product/local_state.h"
#include "product/status_files.h"

namespace lifecycle {

namespace {

base::Error fail(const char* text) { return base::Error::New(text); }

// True once `limit` has passed since `started`.
bool expired(base::MonoTime started, std::chrono::nanoseconds limit) {
  // Reaching the limit exactly counts as expired: with a 10 s limit, a check at exactly 10 s ends
  // the wait.
  return platform::monotonicNow() - started >= limit;
}

// Waits one poll period of a bounded wait, in real time.
void sleepPoll(std::chrono::nanoseconds poll) { (void)base::Context::Background().wait(poll); }

// The new agent has finished an authenticated cycle after the swap.
bool confirmed(std::string_view version, std::int64_t installedAt,
               const product::ProductLayout& layout) {
  inventory::Inventory inventory;
  // Any read or decode failure, such as a file the new agent has not written yet, counts as "not
  // confirmed yet", so the caller keeps polling instead of failing.
  if (product::readLocalJSON(base::winpath::join(layout.StateDir, product::kInventoryFileName),
                             inventory))
    return false;
  product::ConnectionStatus status;
  if (product::readLocalJSON(
          base::winpath::join(layout.StateDir, product::kConnectionStatusFileName), status))
    return false;
  // All three must hold, and the comparison is strict: with installedAt 1000, a status checked
  // during second 1000 is refused and one checked in second 1001 is accepted.
  return inventory.Version == version && status.State == product::kConnectionConnected &&
         base::toUnixSeconds(status.CheckedAt) > installedAt;
}

// Moves `from` over `to`, again every `retry` while it fails, until `limit`
// has passed; then the last error.
base::Error replaceWithRetries(const std::string& from, const std::string& to,
                               std::chrono::nanoseconds limit, std::chrono::nanoseconds retry) {
  // The limit is counted from the first attempt; with the default 10 s limit and 250 ms retry,
  // that gives roughly forty attempts.
  const base::MonoTime started = platform::monotonicNow();
  for (;;) {
    base::Error err = product::replaceLocalFile(from, to);
    // At least one move is always tried, even with a zero limit, and the error returned is that of
    // the last attempt.
    if (!err || expired(started, limit)) return err;
    sleepPoll(retry);
  }
}

// The size comes from the information of an opened handle, so a path that cannot be opened gives
// the open error.
base::Result<std::uint64_t> fileSize(const std::string& path) {
  auto file = platform::openFile(
      path, {platform::kAccessRead, platform::kShareRead, platform::Disposition::OpenExisting});
  if (!file.ok()) return file.error();
  auto info = file->info();
  if (!info.ok()) return info.error();
  return info->size;
}

bool missing(const base::Error& err) {
  // Both codes mean the file is absent, so deleting a "previous.exe" that does not exist is not
  // treated as an error.
  return err.hasCode(platform::kErrorFileNotFound) || err.hasCode(platform::kErrorPathNotFound);
}

}  // namespace

SelfUpdateResult performSelfUpdate(const SelfUpdateActions& actions) {
  // A failed first stop returns before install, so the executable is neither replaced nor
  // restored.
  if (auto err = actions.stop()) return {std::string(kOutcomeUnknown), err};

  base::Error first = actions.install();
  if (!first) {
    // The old service has stopped and its image was replaced: any status
    // written from now on in this very second may still be the old agent's.
    const std::int64_t installedAt = base::toUnixSeconds(platform::wallNow());
    first = actions.start();
    if (!first) first = actions.health(installedAt);
    if (!first) return {std::string(kOutcomeUpdated), base::Error()};
  }

  // These calls short-circuit, so a failed stop skips restore and start. Errors from the rollback
  // steps themselves are dropped and only `first` is reported. After a failed install the service
  // is already stopped, so stop only queries and waits.
  if (actions.stop() || actions.restore() || actions.start())
    return {std::string(kOutcomeUnknown), first};
  return {std::string(kOutcomeRolledBack), first};
}

base::Error waitSelfService(const platform::Service& service, platform::ServiceState wanted,
                            std::chrono::nanoseconds limit) {
  // Uses the default 250 ms service poll.
  return waitSelfService(service, wanted, limit, SelfUpdateTiming{}.servicePoll);
}

base::Error waitSelfService(const platform::Service& service, platform::ServiceState wanted,
                            std::chrono::nanoseconds limit, std::chrono::nanoseconds poll) {
  const base::MonoTime started = platform::monotonicNow();
  for (;;) {
    auto status = service.queryStatus();
    // A failed query ends the wait at once, without retrying.
    if (!status.ok()) return status.error();
    if (status->state == wanted) return base::Error();
    // The state is checked before the limit, so a service already in `wanted` succeeds even with a
    // zero limit.
    if (expired(started, limit)) return fail(kServiceStateTimeout);
    sleepPoll(poll);
  }
}

base::Error waitSelfUpdateHealth(std::string_view version, std::int64_t installedAt,
                                 const product::ProductLayout& layout) {
  const SelfUpdateTiming timing;
  return waitSelfUpdateHealth(version, installedAt, layout, timing.healthLimit, timing.healthPoll);
}

base::Error waitSelfUpdateHealth(std::string_view version, std::int64_t installedAt,
                                 const product::ProductLayout& layout,
                                 std::chrono::nanoseconds limit, std::chrono::nanoseconds poll) {
  const base::MonoTime started = platform::monotonicNow();
  for (;;) {
    // Confirmation is checked before expiry, so a check made at the limit can still succeed.
    if (confirmed(version, installedAt, layout)) return base::Error();
    if (expired(started, limit)) return fail(kNewAgentNotConfirmed);
    sleepPoll(poll);
  }
}

SelfUpdateActions selfUpdateActions(platform::Service& service,
                                    const product::ProductLayout& layout,
                                    const std::string& package, const std::string& version,
                                    const SelfUpdateTiming& timing) {
  // The actions keep this pointer, so `service` must outlive them; runSelfUpdateWorker keeps it
  // alive until performSelfUpdate has returned.
  platform::Service* svc = &service;
  SelfUpdateActions a;
  a.stop = [svc, timing]() -> base::Error {
    auto status = svc->queryStatus();
    if (!status.ok()) return status.error();
    // A stop control is sent only while the service is not stopped. During rollback after a failed
    // install, stop therefore just confirms the "stopped" state.
    if (status->state != platform::ServiceState::Stopped) {
      auto sent = svc->control(platform::kControlStop);
      if (!sent.ok()) return sent.error();
    }
    return waitSelfService(*svc, platform::ServiceState::Stopped, timing.stopLimit,
                           timing.servicePoll);
  };
  a.install = [layout, package, timing]() {
    return replaceWithRetries(package, layout.Executable, timing.installLimit, timing.installRetry);
  };
  a.start = [svc, timing]() -> base::Error {
    if (auto err = svc->start()) return err;
    return waitSelfService(*svc, platform::ServiceState::Running, timing.startLimit,
                           timing.servicePoll);
  };
  a.health = [layout, version, timing](std::int64_t installedAt) {
    return waitSelfUpdateHealth(version, installedAt, layout, timing.healthLimit,
                                timing.healthPoll);
  };
  // The service reports stopped before its process has ended and released
  // the image: the old file goes back with the install's retries.
  a.restore = [layout, timing]() {
    // A successful restore moves "previous.exe" away, so it no longer exists afterwards.
    return replaceWithRetries(selfUpdatePath(layout, kSelfUpdatePreviousName), layout.Executable,
                              timing.installLimit, timing.installRetry);
  };
  return a;
}

base::Error runSelfUpdateWorker(product::Flavor flavor) {
  return runSelfUpdateWorker(flavor, SelfUpdateTiming{});
}

base::Error runSelfUpdateWorker(product::Flavor flavor, const SelfUpdateTiming& timing) {
  // The identity is checked first, before any file of the installation is touched.
  if (auto err = systemUpdateIdentity()) return err;

  auto installed = product::installedProductLayout(flavor);
  if (!installed.ok()) return installed.error();
  const product::ProductLayout layout = std::move(*installed);
  if (auto err = product::ensureProductParentAccess(layout.InstallDir, false)) return err;
  if (auto err = product::ensureProductParentAccess(selfUpdateDirectory(layout), false)) return err;

  // Held, unshared, until the worker ends: a second worker cannot open it.
  auto lock = platform::openFile(
      selfUpdatePath(layout, kSelfUpdateLockName),
      {platform::kAccessRead | platform::kAccessWrite, 0, platform::Disposition::OpenAlways});
  // Any failure to open the lock, including one held by another worker, ends this run before the
  // state is read.
  if (!lock.ok()) return lock.error();

  SelfUpdateState state;
  if (auto err = readSelfUpdateState(layout, state)) return err;
  const std::int64_t now = base::toUnixSeconds(platform::wallNow());
  // A "completed" state is refused, so a command that has already been carried out cannot run
  // again. FromVersion must be this build's version. The age check allows staged at 1000 and now
  // 1300 (exactly 300 seconds) but refuses 1301.
  if (state.Schema != kSelfUpdateStateSchema || state.Phase != kPhaseStaged ||
      state.FromVersion != product::agentVersion() ||
      now - state.UpdatedAt > kStagedUpdateLifetimeSeconds)
    return fail(kInvalidStagedUpdate);

  auto identity = identity::loadCycleIdentity(layout.StateDir, false);
  if (!identity.ok()) return identity.error();
  auto key = commands::nativeCommandKey(state.Signer, dravix::kCommandSignerPin);
  if (!key.ok()) return key.error();
  const SelfUpdateTarget target{identity->DeviceID, product::kArchitecture,
                                product::flavorName(flavor), product::agentVersion()};
  // The stored envelope is verified again against the pinned signer key, this device, this build
  // and the current time.
  auto command =
      verifySelfUpdate(state.Envelope.Payload, state.Envelope.Signature, *key, target, now, true);
  // The freshly verified command must also equal the stored one, so changing Command in the state
  // file alone is rejected.
  if (!command.ok() || !(*command == state.Command)) return fail(kStagedCommandRejected);

  const std::string worker = selfUpdatePath(layout, kSelfUpdateWorkerName);
  auto image = platform::currentImagePath();
  // The worker must be running from ".self-update\worker.exe" (compared without regard to case),
  // and its image hash must equal the one recorded when the update was staged.
  if (!image.ok() || !base::winpath::equalFold(*image, worker)) return fail(kInvalidWorkerPath);
  auto workerDigest = hashSelfFile(*image);
  if (!workerDigest.ok()) return workerDigest.error();
  if (*workerDigest != state.WorkerSHA256) return fail(kWorkerIntegrityMismatch);

  const std::string package = selfUpdatePath(layout, kSelfUpdatePackageName);
  if (auto err = product::safeLocalPath(package)) return err;
  auto size = fileSize(package);
  if (!size.ok()) return size.error();
  // The cheap size check runs before hashing. A negative Command.Size becomes a huge unsigned
  // value here and can never match.
  if (*size != static_cast<std::uint64_t>(state.Command.Size))
    return fail(kStagedPackageSizeMismatch);
  auto packageDigest = hashSelfFile(package);
  if (!packageDigest.ok()) return packageDigest.error();
  if (*packageDigest != state.Command.SHA256) return fail(kStagedPackageHashMismatch);

  auto manager = platform::connectServiceManager(platform::ServiceAccess::All);
  if (!manager.ok()) return manager.error();
  auto service =
      manager->open(std::string(product::serviceName(flavor)), platform::ServiceAccess::All);
  if (!service.ok()) return service.error();
  auto config = service->queryConfig();
  if (!config.ok()) return config.error();
  // The service must launch exactly the quoted installed executable followed by " service", as
  // LocalSystem. For an executable at C:\A\agent.exe that is "\"C:\A\agent.exe\" service".
  if (!base::winpath::equalFold(config->binaryPathName, "\"" + layout.Executable + "\" service") ||
      !base::winpath::equalFold(config->account, platform::kLocalSystemAccount))
    return fail(kUnexpectedServiceConfiguration);

  const std::string previous = selfUpdatePath(layout, kSelfUpdatePreviousName);
  if (auto err = product::safeLocalPath(previous)) return err;
  // A leftover "previous.exe" is removed first, because copySelfFile creates its destination
  // exclusively and fails if the file already exists.
  if (auto err = platform::deleteFile(previous); err && !missing(err)) return err;
  if (auto err = copySelfFile(layout.Executable, previous)) return err;

  const SelfUpdateResult result = performSelfUpdate(
      selfUpdateActions(*service, layout, package, state.Command.Version, timing));

  state.Phase = std::string(kPhaseCompleted);
  state.Outcome = result.Outcome;
  state.UpdatedAt = base::toUnixSeconds(platform::wallNow());
  // If this write fails, its error is returned instead of the swap's. The file then still says
  // "staged" and is treated as abandoned once it is older than the staged lifetime.
  if (auto err = writeSelfUpdateState(layout, state)) return err;
  return result.Error;
}

}  // namespace lifecycle
