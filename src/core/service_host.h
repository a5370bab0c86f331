// The agent as a Windows service: the control handler, the worker that
// collects the inventory and runs one agent cycle per pass, and the status
// files the passes leave in the state directory.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time_format.h"
#include "inventory/inventory.h"
#include "product/build_info.h"
#include "product/status_files.h"
#include "platform/clock.h"
#include "platform/services.h"

namespace core {

using product::kConnectionStatusFileName;
using product::kInventoryFileName;
inline constexpr const char* kServiceModeRequiresScm =
    "service mode requires Windows Service Control Manager";
inline constexpr std::chrono::seconds kPassInterval{60};
inline constexpr std::chrono::seconds kWorkerStopLimit{10};

using product::ConnectionStatus;

// What the worker runs. The inventory and the cycle come from their own
// subsystems; the host only orders, stores and records them.
struct ServiceWorker {
  product::Flavor flavor = product::Flavor::Product;
  // Collects the inventory stored as "inventory.json".
  std::function<inventory::Inventory(const base::Context&)> collectInventory;
  // One agent cycle. Empty when this build carries none: a pass then stores
  // the inventory only, and writes no connection status and no cycle event
  // (a pass that ran no cycle must not claim a connection).
  std::function<base::Error(const base::Context&)> cycle;
  std::chrono::nanoseconds interval = kPassInterval;
  // How long a stop waits for the worker before abandoning it.
  std::chrono::nanoseconds stopLimit = kWorkerStopLimit;
};

// Runs `collect` and then `handle` with its result, first at once and then
// `interval` after each `handle` returned (a pause the simulated host may
// shorten), until the context ends. An interval below one nanosecond returns
// at once without a pass. Errors of `handle` are ignored here.
template <class T>
void inventoryLoop(const base::Context& ctx, std::chrono::nanoseconds interval,
                   const std::function<T(const base::Context&)>& collect,
                   const std::function<base::Error(const base::Context&, const T&)>& handle);

// One pass of the worker with the collected inventory: store it, run the
// cycle, store its outcome and log it. An inventory that cannot be stored
// (its encoding fails or exceeds the local state limit, or the write fails)
// ends the pass with that error; the stored one stays and no cycle runs.
base::Error servicePass(const base::Context& ctx, const ServiceWorker& worker,
                        const inventory::Inventory& inventory);

// The service control handler: reports start-pending then running, logs
// "service"/"started" (when the layout resolves), runs the worker and serves
// controls until Stop or Shutdown. Returns code 0, or the service-specific
// code 1 when the worker did not finish within the stop limit (it is then
// abandoned).
platform::ServiceExit executeService(platform::ServiceControlChannel& channel,
                                     const ServiceWorker& worker);

// The "service" verb: runs the handler under the flavour's service name when
// the Service Control Manager started this process.
base::Error runSystemService(const ServiceWorker& worker);

// ---- implementation ---------------------------------------------------------

template <class T>
void inventoryLoop(const base::Context& ctx, std::chrono::nanoseconds interval,
                   const std::function<T(const base::Context&)>& collect,
                   const std::function<base::Error(const base::Context&, const T&)>& handle) {
  if (interval < std::chrono::nanoseconds(1)) return;
  while (!ctx.done()) {
    T value = collect(ctx);
    (void)handle(ctx, value);
    if (platform::pause(ctx, interval)) return;
  }
}

}  // namespace core
