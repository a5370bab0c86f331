#include "core/entry.h"

#include "core/agent_info.h"
#include "platform/host.h"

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

// Pilot aliases, replaced before the service-management verbs are matched.
std::string replaceAlias(const std::string& verb) {
  if (verb == "install-pilot") return "install";
  if (verb == "configure-pilot") return "configure";
  if (verb == "start-pilot") return "start";
  if (verb == "stop-pilot") return "stop";
  if (verb == "remove-pilot") return "uninstall-service";
  return verb;
}

bool isServiceManagementVerb(const std::string& verb) {
  return verb == "install" || verb == "start" || verb == "stop" || verb == "configure" ||
         verb == "uninstall-service";
}

}  // namespace

int runEntry(const std::vector<std::string>& args, Flavor flavor, Console& console) {
  const std::size_t n = args.size();

  if (n == 2 && args[0] == "access-msi-install") return pendingAction(console);
  if (n == 1 && args[0] == "access-msi-status") return pendingAction(console);
  if (n == 1 && args[0] == "agent-info") {
    // The exit code does not depend on the write.
    console.out(agentInfoReport(flavor) + "\n");
    return 0;
  }
  if (n == 1 && args[0] == "update-local") return pendingAction(console);
  if (n == 1 && args[0] == "self-update-worker") return pendingAction(console);

  // A bare run, or "--package-install", is the packaged installer when the
  // executable carries an installer profile; this build reads none, so the
  // run falls through to the usage line.

  if (n != 1) return usage(console);
  const std::string verb = replaceAlias(args[0]);

  if (verb == "setup") return pendingAction(console);
  if (verb == "retire-installed" || verb == "retire-pilot") return pendingAction(console);
  if (verb == "update-pilot") return pendingAction(console);
  if (verb == "verify-update-package") return pendingAction(console);
  if (verb == "migration-check") return pendingAction(console);
  if (verb == "update-preflight") return pendingAction(console);
  if (verb == "diagnostics") return pendingAction(console);
  if (isServiceManagementVerb(verb)) return pendingAction(console);
  if (verb == "service") return pendingAction(console);
  if (verb == "inventory") return pendingAction(console);
  return usage(console);
}

}  // namespace core
