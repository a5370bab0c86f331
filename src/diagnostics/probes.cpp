/*
 * Probes that read one kind of system state each. The first finds the agent's and RustDesk's
 * processes in a process snapshot. The second finds security products in the uninstall
 * registrations of both registry views. The third reads one service's state, start type and
 * account. Each probe caps how much it reads. Registry and service text goes through
 * diagnosticText before it is reported, and names are compared after lowerForMatching.
 */
#include "diagnostics/probes.h"

#include <algorithm>
#include <iterator>
#include <set>
#include <string_view>

#include "diagnostics/diagnostic_text.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/services.h"
#include "platform/system_error.h"

namespace diagnostics {

namespace {

constexpr const char* kUninstallKeyPath = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

// Expects an already lowered name and matches by substring, so "microsoft defender antivirus"
// matches "defender".
bool securityProductName(const std::string& lowered) {
  for (std::string_view fragment : kSecurityProductFragments)
    if (lowered.find(fragment) != std::string::npos) return true;
  return false;
}

// A text value, or empty when it is missing or not text.
std::string textValue(const platform::RegistryKey& key, const char* name) {
  // Only String and ExpandString values count; any other type reads as empty, just like a missing
  // value.
  auto value = key.queryValue(name);
  if (!value.ok() || (value->type != platform::RegistryType::String &&
                      value->type != platform::RegistryType::ExpandString))
    return {};
  return value->text;
}

}  // namespace

base::Result<std::vector<DiagnosticProcess>> diagnosticProcesses() {
  auto snapshot = platform::ProcessSnapshot::take();
  if (!snapshot.ok()) return snapshot.error();
  std::vector<DiagnosticProcess> processes;
  // The cap counts matching processes, not snapshot entries, so a long process list is walked
  // until 64 matches are found or the list ends.
  while (processes.size() < kDiagnosticProcesses) {
    auto entry = snapshot->next();
    if (!entry.ok()) {
      // The end of the snapshot ends the loop normally. Any other walk error returns only the
      // error, and the processes found so far are dropped.
      if (entry.error().hasCode(platform::kErrorNoMoreFiles)) break;
      return entry.error();
    }
    const std::string name = lowerForMatching(entry->imageName);
    if (std::find(std::begin(kDiagnosticProcessNames), std::end(kDiagnosticProcessNames), name) ==
        std::end(kDiagnosticProcessNames))
      continue;
    // A failed session lookup gives -1 for that process and does not fail the probe.
    auto session = platform::processSessionId(entry->id);
    processes.push_back(DiagnosticProcess{
        name, entry->id, session.ok() ? static_cast<int32_t>(*session) : int32_t{-1}});
  }
  return processes;
}

base::Result<std::vector<DiagnosticProduct>> diagnosticSecurityProducts() {
  std::vector<DiagnosticProduct> products;
  // The key is the sanitised name followed by the version, so the same product registered in both
  // views is reported once.
  std::set<std::string> seen;  // sanitised name immediately followed by version
  for (auto view : {platform::RegistryView::Bits64, platform::RegistryView::Bits32}) {
    auto uninstall =
        platform::openLocalMachineKey(kUninstallKeyPath, platform::kKeyEnumerateSubKeys, view);
    if (!uninstall.ok()) {
      // A view without the uninstall key is skipped; other open errors fail the whole probe.
      if (uninstall.error().hasCode(platform::kErrorFileNotFound)) continue;
      return uninstall.error();
    }
    std::vector<std::string> names;
    // All subkey names, at most 1,024, are read before any subkey is opened. The end of the
    // enumeration ends the loop, and any other enumeration error fails the probe.
    for (uint32_t i = 0; i < kSecurityProductSubKeys; ++i) {
      auto name = uninstall->enumSubKey(i);
      if (!name.ok()) {
        if (name.error().hasCode(platform::kErrorNoMoreItems)) break;
        return name.error();
      }
      names.push_back(std::move(*name));
    }
    for (const auto& name : names) {
      auto entry = platform::openLocalMachineKey(std::string(kUninstallKeyPath) + "\\" + name,
                                                 platform::kKeyQueryValue, view);
      if (!entry.ok()) continue;
      const std::string displayName = textValue(*entry, "DisplayName");
      // The match runs on the raw lowered name. Only the reported fields are sanitised.
      if (!securityProductName(lowerForMatching(displayName))) continue;
      DiagnosticProduct product{diagnosticText(displayName),
                                diagnosticText(textValue(*entry, "DisplayVersion")),
                                diagnosticText(textValue(*entry, "Publisher"))};
      if (!seen.insert(product.Name + product.Version).second) continue;
      products.push_back(std::move(product));
      // Returns as soon as 24 products are kept, so the rest of the current view and the 32-bit
      // view are not read.
      if (products.size() == kSecurityProducts) return products;
    }
  }
  return products;
}

DiagnosticService diagnosticService(const std::string& name) {
  DiagnosticService probe;
  probe.Name = name;
  auto manager = platform::connectServiceManager(platform::ServiceAccess::Connect);
  if (!manager.ok()) {
    probe.Error = kServiceAccessUnavailable;
    return probe;
  }
  auto service = manager->open(name, platform::ServiceAccess::Query);
  if (!service.ok()) {
    // A service that does not exist gets State "missing" with no error. Other open failures keep
    // State "unavailable" and set access_unavailable.
    if (service.error().hasCode(platform::kErrorServiceDoesNotExist))
      probe.State = "missing";
    else
      probe.Error = kServiceAccessUnavailable;
    return probe;
  }
  // A failed status query does not stop the probe. The configuration is still read, and a later
  // configuration failure replaces Error with config_unavailable.
  if (auto status = service->queryStatus(); status.ok()) {
    probe.PID = status->processId;
    probe.State = status->state == platform::ServiceState::Running   ? "running"
                  : status->state == platform::ServiceState::Stopped ? "stopped"
                                                                     : "transitioning";
  } else {
    probe.Error = kServiceAccessUnavailable;
  }
  // The size query's only good answer is "insufficient buffer" with a size
  // a configuration can plausibly have.
  auto size = service->queryConfigSize();
  // Sizes outside 64 to 8,192 bytes are refused before a buffer is made.
  if (!size.ok() || *size < kConfigBufferMin || *size > kConfigBufferMax) {
    probe.Error = kServiceConfigUnavailable;
    return probe;
  }
  auto buffer = diagnosticConfigBuffer(*size);
  auto config = service->queryConfigInto(buffer);
  if (!config.ok()) {
    probe.Error = kServiceConfigUnavailable;
    return probe;
  }
  probe.Account = diagnosticText(config->account);
  switch (config->startType) {
    case platform::ServiceStartType::Auto: {
      auto delayed = service->queryDelayedAutoStart();
      // A failed delayed-start query reads as plain "automatic".
      probe.Start = delayed.ok() && *delayed ? "automatic_delayed" : "automatic";
      break;
    }
    case platform::ServiceStartType::Demand:
      probe.Start = "manual";
      break;
    case platform::ServiceStartType::Disabled:
      probe.Start = "disabled";
      break;
    default:
      probe.Start = "other";
  }
  return probe;
}

std::vector<uint8_t> diagnosticConfigBuffer(uint32_t size) { return std::vector<uint8_t>(size); }

}  // namespace diagnostics
