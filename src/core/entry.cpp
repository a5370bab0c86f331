#include "core/entry.h"

#include <cstdio>

#include "core/agent_info.h"
#include "core/reports.h"
#include "core/service_host.h"
#include "core/service_management.h"
#include "cycle/agent_cycle.h"
#include "inventory/inventory.h"
#include "diagnostics/diagnostic.h"
#include "lifecycle/self_update_worker.h"
#include "platform/host.h"
#include "packages/package_trust.h"
#include "rustdesk_update/update_readiness.h"
#include "rustdesk_update/update_run.h"

namespace core {

namespace {

int usage(Console& console) {
  console.err(std::string(kUsageLine) + "\n");
  return 2;
}

// A verb whose action this build does not carry yet ends in the usage line,
// after the host check every action runs first.
int pendingAction(Console& console) {
  if (auto err = platform::hostReady()) {
    console.err(err.text() + "\n");
    return 1;
  }
  return usage(console);
}

// The inventory verb: the Inventory on standard output; success only when
// the RustDesk version was read and the record was written.
int runInventory(Console& console) {
  if (auto err = platform::hostReady()) {
    console.err(err.text() + "\n");
    return 1;
  }
  const inventory::Inventory inventory = inventory::collectInventory();
  auto text = inventory::inventoryJson(inventory);
  if (!text.ok()) {
    console.err(text.error().text() + "\n");
    return 1;
  }
  if (!console.out(*text + "\n")) return 1;
  return inventory.Error.empty() ? 0 : 1;
}

// The diagnostics verb: the report on standard output. Whatever the report
// says, the run succeeds; only a report that cannot be written fails it.
int runDiagnostics(Console& console) {
  if (auto err = platform::hostReady()) {
    console.err(err.text() + "\n");
    return 1;
  }
  auto text = diagnostics::diagnosticsJson(diagnostics::collectDiagnostics());
  if (!text.ok()) {
    console.err(text.error().text() + "\n");
    return 1;
  }
  return console.out(*text + "\n") ? 0 : 1;
}

// The update-preflight verb: the readiness report on standard output. It
// changes nothing, and whatever the report says the run succeeds; only a
// report that cannot be written fails it.
int runUpdatePreflight(Console& console) {
  if (auto err = platform::hostReady()) {
    console.err(err.text() + "\n");
    return 1;
  }
  auto text = rustdesk_update::updateReadinessJson(rustdesk_update::collectUpdateReadiness());
  if (!text.ok()) {
    console.err(text.error().text() + "\n");
    return 1;
  }
  return console.out(*text + "\n") ? 0 : 1;
}

// The update-pilot verb: RustDesk updated to the built-in release within the
// tool's time budget, the report on standard output; success when RustDesk
// was updated or already was current.
int runUpdatePilot(product::Flavor flavor, Console& console) {
  if (auto err = platform::hostReady()) {
    console.err(err.text() + "\n");
    return 1;
  }
  const base::Context ctx = base::Context::Background().withTimeout(rustdesk_update::kPilotTimeLimit);
  const rustdesk_update::UpdatePilotReport report =
      rustdesk_update::runUpdateRelease(ctx, flavor, packages::builtinRustDeskRelease());
  ctx.cancel();
  auto text = base::json::encode(report);
  if (!text.ok()) {
    console.err(text.error().text() + "\n");
    return 1;
  }
  if (!console.out(*text + "\n")) return 1;
  return report.Outcome == rustdesk_update::kOutcomeUpdated ||
                 report.Outcome == rustdesk_update::kOutcomeAlreadyCurrent
             ? 0
             : 1;
}

// The agent-update worker: any error ends the run with code 1, also when
// the swap was rolled back.
int runSelfUpdateWorker(product::Flavor flavor, Console& console) {
  if (auto err = platform::hostReady()) {
    console.err(err.text() + "\n");
    return 1;
  }
  if (auto err = lifecycle::runSelfUpdateWorker(flavor)) {
    console.err(err.text() + "\n");
    return 1;
  }
  return 0;
}

// Pilot aliases, replaced before the service-management verbs are matched.
std::string replaceAlias(const std::string& verb) {
  if (verb == "install-pilot") return "install";
  if (verb == "configure-pilot") return "configure";
  if (verb == "start-pilot") return "start";
  if (verb == "stop-pilot") return "stop";
  if (verb == "remove-pilot") return "uninstall-service";
  return verb;
}

// Standard input, read in bounded amounts by "configure".
class StdinReader : public base::Reader {
 public:
  base::Result<std::size_t> read(char* buf, std::size_t n) override {
    std::size_t got = std::fread(buf, 1, n, stdin);
    if (got == 0 && std::ferror(stdin)) return base::Error::New("read standard input");
    return got;
  }
};

// The service-management verbs: the console line of the operation on
// success, the failure report on error.
int runServiceManagement(const std::string& verb, product::Flavor flavor, Console& console) {
  if (auto err = platform::hostReady()) {
    console.err(err.text() + "\n");
    return 1;
  }
  StdinReader input;
  bool written = true;
  ManagementIO io;
  io.input = &input;
  io.out = [&](const std::string& line) { written = console.out(line + "\n") && written; };
  if (auto err = manageService(verb, flavor, io)) {
    console.out(serviceFailureReport(verb, err) + "\n");
    return 1;
  }
  return written ? 0 : 1;
}

// What the service's worker runs in this build.
ServiceWorker serviceWorker(product::Flavor flavor) {
  ServiceWorker worker;
  worker.flavor = flavor;
  worker.collectInventory = [](const base::Context&) {
    return inventory::collectInventory();
  };
  worker.cycle = [](const base::Context& ctx) { return cycle::nativeCycle(ctx); };
  return worker;
}

int runService(product::Flavor flavor, Console& console) {
  if (auto err = runSystemService(serviceWorker(flavor))) {
    console.err(err.text() + "\n");
    return 1;
  }
  return 0;
}

bool isServiceManagementVerb(const std::string& verb) {
  return verb == "install" || verb == "start" || verb == "stop" || verb == "configure" ||
         verb == "uninstall-service";
}

}  // namespace

int runEntry(const std::vector<std::string>& args, product::Flavor flavor, Console& console) {
  const std::size_t n = args.size();

  if (n == 2 && args[0] == "access-msi-install") return pendingAction(console);
  if (n == 1 && args[0] == "access-msi-status") return pendingAction(console);
  if (n == 1 && args[0] == "agent-info") {
    // The exit code does not depend on the write.
    console.out(agentInfoReport(flavor) + "\n");
    return 0;
  }
  if (n == 1 && args[0] == "update-local") return pendingAction(console);
  if (n == 1 && args[0] == "self-update-worker") return runSelfUpdateWorker(flavor, console);

  // A bare run, or "--package-install", is the packaged installer when the
  // executable carries an installer profile; this build reads none, so the
  // run falls through to the usage line.

  if (n != 1) return usage(console);
  const std::string verb = replaceAlias(args[0]);

  if (verb == "setup") return pendingAction(console);
  if (verb == "retire-installed" || verb == "retire-pilot") return pendingAction(console);
  if (verb == "update-pilot") return runUpdatePilot(flavor, console);
  if (verb == "verify-update-package") return pendingAction(console);
  if (verb == "migration-check") return pendingAction(console);
  if (verb == "update-preflight") return runUpdatePreflight(console);
  if (verb == "diagnostics") return runDiagnostics(console);
  if (isServiceManagementVerb(verb)) return runServiceManagement(verb, flavor, console);
  if (verb == "service") return runService(flavor, console);
  if (verb == "inventory") return runInventory(console);
  return usage(console);
}

}  // namespace core
