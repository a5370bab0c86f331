// The agent-update worker: a copy of the old agent executable, started
// detached from the service, that proves again everything the service
// staged, swaps the installed executable while the service is stopped,
// starts it again and waits for the new agent's own cycle to confirm it.
// When any of that fails it restores the previous executable and restarts
// the service. The outcome goes to "state.json", where the agent's cycle
// reports it; the worker itself never uses the network.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/services.h"
#include "product/build_info.h"
#include "product/layout.h"

namespace lifecycle {

// The texts of the worker.
inline constexpr const char* kInvalidStagedUpdate = "invalid staged agent update";
inline constexpr const char* kStagedCommandRejected = "staged command rejected";
inline constexpr const char* kInvalidWorkerPath = "invalid worker path";
inline constexpr const char* kWorkerIntegrityMismatch = "worker integrity mismatch";
inline constexpr const char* kStagedPackageSizeMismatch = "staged package size mismatch";
inline constexpr const char* kStagedPackageHashMismatch = "staged package hash mismatch";
inline constexpr const char* kUnexpectedServiceConfiguration =
    "unexpected agent service configuration";
inline constexpr const char* kServiceStateTimeout = "agent service state timeout";
inline constexpr const char* kNewAgentNotConfirmed =
    "new agent did not confirm authenticated cycle";

// The waits of an update. The defaults are the product's; tests pass short
// ones. The polls belong to their bounded waits and keep real time.
struct SelfUpdateTiming {
  std::chrono::nanoseconds stopLimit = std::chrono::seconds(45);
  std::chrono::nanoseconds startLimit = std::chrono::seconds(30);
  std::chrono::nanoseconds installLimit = std::chrono::seconds(10);
  std::chrono::nanoseconds healthLimit = std::chrono::seconds(120);
  std::chrono::nanoseconds servicePoll = std::chrono::milliseconds(250);
  std::chrono::nanoseconds installRetry = std::chrono::milliseconds(250);
  std::chrono::nanoseconds healthPoll = std::chrono::seconds(1);
};

// The five steps of a swap. `health` is handed the Unix second in which
// `install` succeeded: only a cycle the new agent finished in a later second
// can confirm it (the old agent's last cycle, or a status written in the
// very second of the swap, cannot).
struct SelfUpdateActions {
  std::function<base::Error()> stop;
  std::function<base::Error()> install;
  std::function<base::Error()> start;
  std::function<base::Error(std::int64_t installedAt)> health;
  std::function<base::Error()> restore;
};

// What a swap ended in: "updated", "rolled_back" or "unknown", and the first
// error (none for "updated").
struct SelfUpdateResult {
  std::string Outcome;
  base::Error Error;
};

// Stop; a failure there is "unknown" and nothing else happens. Then install,
// start and health, each only after the one before succeeded: all three
// give "updated". Otherwise the first failure is kept and the old
// executable rolled back with stop, restore and start (each only after the
// one before succeeded): "rolled_back" when all three succeed, else
// "unknown", both with the kept error.
SelfUpdateResult performSelfUpdate(const SelfUpdateActions& actions);

// Polls the service until it is in `wanted`: no error then, the query's
// error when a query fails, "agent service state timeout" once `limit` has
// passed.
base::Error waitSelfService(const platform::Service& service, platform::ServiceState wanted,
                            std::chrono::nanoseconds limit);
base::Error waitSelfService(const platform::Service& service, platform::ServiceState wanted,
                            std::chrono::nanoseconds limit, std::chrono::nanoseconds poll);

// Reads "inventory.json" and "connection-status.json" of the layout's state
// directory until the inventory names `version` and the status is
// "connected" with a "checked_at" in a later whole second than
// `installedAt` (Unix seconds); else "new agent did not confirm
// authenticated cycle" after 120 seconds.
base::Error waitSelfUpdateHealth(std::string_view version, std::int64_t installedAt,
                                 const product::ProductLayout& layout);
base::Error waitSelfUpdateHealth(std::string_view version, std::int64_t installedAt,
                                 const product::ProductLayout& layout,
                                 std::chrono::nanoseconds limit, std::chrono::nanoseconds poll);

// The worker's actions on the agent's service and installed executable:
// stop (and wait for "stopped"), move `package` over the executable
// (retried while it fails, for the install limit), start (and wait for
// "running"), wait for the new agent of `version`, and move "previous.exe"
// back over the executable with the install's retries: a service reports
// "stopped" before its process has ended and released the image, and a
// single refused move would leave the failed build installed.
SelfUpdateActions selfUpdateActions(platform::Service& service,
                                    const product::ProductLayout& layout,
                                    const std::string& package, const std::string& version,
                                    const SelfUpdateTiming& timing);

// The "self-update-worker" verb for the agent of `flavor`: re-proves the
// staged update (LocalSystem, the layout, the worker lock, the staged state
// and its signed command, this worker's own file, the package, the service's
// configuration), copies the installed executable to "previous.exe", swaps
// and records the outcome in "state.json". Any failure before the swap
// leaves everything as it was. The error is the swap's when it did not end
// in "updated" (also after a successful rollback).
base::Error runSelfUpdateWorker(product::Flavor flavor);
base::Error runSelfUpdateWorker(product::Flavor flavor, const SelfUpdateTiming& timing);

}  // namespace lifecycle
