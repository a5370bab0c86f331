/*
 * Runs the agent as a Windows service. runSystemService checks that the process was started as a
 * service and hands executeService to the dispatcher. executeService reports Running and runs
 * runWorker on its own thread, which loops inventoryLoop over collection and servicePass. A shared
 * Finished signal and a cancellable context let the control loop stop the worker on stop, shutdown
 * or channel closure.
 */
#include "core/service_host.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "base/winpath.h"
#include "core/event_log.h"
#include "product/layout.h"
#include "product/local_state.h"
#include "platform/clock.h"

namespace core {

namespace {

// These are the controls advertised while running; the pending states advertise none.
constexpr uint32_t kRunningControls = platform::kAcceptStop | platform::kAcceptShutdown;
constexpr uint32_t kStopWaitHintMs = 10000;

// The worker-finished signal. Shared with the worker thread, which may
// outlive the handler when it is abandoned.
struct Finished {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;

  void signal() {
    std::lock_guard<std::mutex> hold(m);
    done = true;
    cv.notify_all();
  }
  // Returns true when the worker signalled within limit; the predicate also covers a signal sent
  // before the wait began.
  bool waitFor(std::chrono::nanoseconds limit) {
    std::unique_lock<std::mutex> hold(m);
    return cv.wait_for(hold, limit, [this] { return done; });
  }
  void wait() {
    std::unique_lock<std::mutex> hold(m);
    cv.wait(hold, [this] { return done; });
  }
};

void report(platform::ServiceControlChannel& channel, platform::ServiceState state,
            uint32_t accepted, uint32_t waitHintMs = 0) {
  platform::ServiceStatus s;
  s.state = state;
  s.controlsAccepted = accepted;
  s.waitHintMs = waitHintMs;
  (void)channel.report(s);
}

void runWorker(const base::Context& ctx, const ServiceWorker& worker) {
  // The local uninstaller step runs only when the executable carries an
  // embedded uninstaller image; this executable carries none, so the step
  // and its event are skipped.
  std::function<inventory::Inventory(const base::Context&)> collect = worker.collectInventory;
  // Without a collector, the loop gets empty inventories.
  if (!collect) collect = [](const base::Context&) { return inventory::Inventory(); };
  std::function<base::Error(const base::Context&, const inventory::Inventory&)> handle =
      [&worker](const base::Context& c, const inventory::Inventory& inventory) {
        return servicePass(c, worker, inventory);
      };
  inventoryLoop<inventory::Inventory>(ctx, worker.interval, collect, handle);
}

}  // namespace

base::Error servicePass(const base::Context& ctx, const ServiceWorker& worker,
                        const inventory::Inventory& inventory) {
  auto layout = product::installedProductLayout(worker.flavor);
  if (!layout.ok()) return layout.error();
  if (auto err =
          product::writeLocalJSON(base::winpath::join(layout->StateDir, kInventoryFileName), inventory))
    return err;
  // Without a cycle, a pass ends after saving the inventory, and no status or event is written.
  if (!worker.cycle) return base::Error();

  // A cycle error does not fail the pass; it becomes a retry-required status. Failed status writes
  // and event appends are ignored too.
  base::Error cycleErr = worker.cycle(ctx);
  ConnectionStatus status;
  status.State = cycleErr ? "retry-required" : "connected";
  status.CheckedAt = platform::wallNow();
  status.Error = cycleErr ? cycleErr.text() : std::string();
  (void)product::writeLocalJSON(base::winpath::join(layout->StateDir, kConnectionStatusFileName), status);
  (void)appendAgentEvent(layout->LogsDir, platform::wallNow(), "cycle", status.State);
  return base::Error();
}

platform::ServiceExit executeService(platform::ServiceControlChannel& channel,
                                     const ServiceWorker& worker) {
  report(channel, platform::ServiceState::StartPending, 0);
  base::Context workerCtx = base::Context::Background().withCancel();
  auto finished = std::make_shared<Finished>();
  // Running is reported before the layout lookup, so a failed lookup still runs the service, only
  // without event logging.
  report(channel, platform::ServiceState::Running, kRunningControls);

  auto layout = product::installedProductLayout(worker.flavor);
  std::string logsDir = layout.ok() ? layout->LogsDir : std::string();
  if (layout.ok()) (void)appendAgentEvent(logsDir, platform::wallNow(), "service", "started");
  // finish logs the stop event when the layout was found, and it cancels the worker context on
  // every return.
  auto finish = [&](platform::ServiceExit exit) {
    if (!logsDir.empty())
      (void)appendAgentEvent(logsDir, platform::wallNow(), "service", "stopped");
    workerCtx.cancel();
    return exit;
  };

  // The worker owns copies of what it uses: it may be abandoned.
  std::thread thread([workerCtx, finished, worker] {
    runWorker(workerCtx, worker);
    finished->signal();
  });

  for (;;) {
    std::optional<uint32_t> control = channel.next();
    if (!control) {
      // The control channel closed: no one waits for a stop report any more.
      workerCtx.cancel();
      finished->wait();
      thread.join();
      return finish({false, 0});
    }
    if (*control == platform::kControlStop || *control == platform::kControlShutdown) {
      // StopPending carries a 10-second hint, while the wait itself uses worker.stopLimit.
      report(channel, platform::ServiceState::StopPending, 0, kStopWaitHintMs);
      workerCtx.cancel();
      if (finished->waitFor(worker.stopLimit)) {
        thread.join();
        return finish({false, 0});
      }
      // A worker that misses stopLimit is detached and keeps its own copies and the shared
      // Finished; the exit carries true and 1 instead of false and 0.
      thread.detach();
      return finish({true, 1});
    }
    // Interrogate repeats the Running status, and other controls are ignored.
    if (*control == platform::kControlInterrogate)
      report(channel, platform::ServiceState::Running, kRunningControls);
  }
}

base::Error runSystemService(const ServiceWorker& worker) {
  auto isService = platform::isWindowsService();
  if (!isService.ok()) return isService.error();
  // When started outside the service manager, the run fails with kServiceModeRequiresScm.
  if (!*isService) return base::Error::New(kServiceModeRequiresScm);
  return platform::runServiceDispatcher(std::string(product::serviceName(worker.flavor)),
                                        [&worker](platform::ServiceControlChannel& channel) {
                                          return executeService(channel, worker);
                                        });
}

}  // namespace core
