/*
 * Gathers the diagnostic details from the local-machine registry and the platform probes. Registry
 * reads go through openForQueries, which opens with query access in the 64-bit view unless told
 * otherwise. dwordValue and diagnosticRegistry turn a missing key, a missing value or a wrong type
 * into nothing or "". collectDiagnosticDetails fills one DiagnosticDetails from top to bottom, so
 * its Errors codes follow the call order.
 */
#include "diagnostics/details.h"

#include <chrono>
#include <optional>
#include <utility>

#include "base/time_format.h"
#include "diagnostics/diagnostic_text.h"
#include "platform/clock.h"
#include "platform/registry.h"
#include "platform/sysinfo.h"
#include "platform/system_error.h"

namespace diagnostics {

namespace {

constexpr const char* kCurrentVersionKey = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
constexpr const char* kBiosKey = "HARDWARE\\DESCRIPTION\\System\\BIOS";
constexpr const char* kProcessorKey = "HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0";
constexpr const char* kFirewallPolicyKey = "SOFTWARE\\Policies\\Microsoft\\WindowsFirewall\\";
constexpr const char* kFirewallLocalKey =
    "SYSTEM\\CurrentControlSet\\Services\\SharedAccess\\Parameters\\FirewallPolicy\\";
constexpr const char* kServicingRebootKey =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Component Based Servicing\\RebootPending";
constexpr const char* kWindowsUpdateRebootKey =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\WindowsUpdate\\Auto Update\\RebootRequired";
constexpr const char* kSessionManagerKey = "SYSTEM\\CurrentControlSet\\Control\\Session Manager";

// Windows 11 keeps a Windows 10 product name.
constexpr uint32_t kWindows11Build = 22000;

base::Result<platform::RegistryKey> openForQueries(
    const std::string& path, platform::RegistryView view = platform::RegistryView::Bits64) {
  return platform::openLocalMachineKey(path, platform::kKeyQueryValue, view);
}

// A DWORD value, or nothing when the key or the value cannot be read as one.
std::optional<uint32_t> dwordValue(const std::string& path, const char* name) {
  auto key = openForQueries(path);
  if (!key.ok()) return std::nullopt;
  auto value = key->queryValue(name);
  if (!value.ok() || value->type != platform::RegistryType::Dword) return std::nullopt;
  // The type check above guarantees a DWORD, so narrowing to 32 bits loses nothing.
  return static_cast<uint32_t>(value->number);
}

DiagnosticFirewall firewallProfile(const std::string& profile) {
  DiagnosticFirewall entry;
  entry.Profile = profile;
  // Policy is tried before local, so a policy value of 0 or 1 wins. For example, with no policy
  // value and a local value of 1, Source is "local" and Configured is "enabled". A value above 1
  // is skipped like a missing one, and if neither source qualifies, the defaults "unknown" and
  // "unavailable" stay.
  const std::pair<const char*, const char*> sources[] = {{"policy", kFirewallPolicyKey},
                                                         {"local", kFirewallLocalKey}};
  for (const auto& [source, prefix] : sources) {
    // Each prefix ends in a backslash, so appending the profile name forms the subkey path.
    auto enabled = dwordValue(prefix + profile, "EnableFirewall");
    if (!enabled || *enabled > 1) continue;
    entry.Source = source;
    entry.Configured = *enabled == 1 ? "enabled" : "disabled";
    break;
  }
  return entry;
}

// Appends the pending-reboot signs; each check that cannot be made adds one
// "reboot_status_unavailable".
void rebootReasons(DiagnosticDetails& details) {
  const std::pair<const char*, const char*> keys[] = {
      {kServicingRebootKey, "component_servicing"}, {kWindowsUpdateRebootKey, "windows_update"}};
  for (const auto& [path, reason] : keys) {
    auto key = openForQueries(path);
    // Only the existence of the key is the sign, and its values are never read. A file-not-found
    // error means no reboot is pending and adds nothing, while any other open error counts as an
    // unavailable check.
    if (key.ok())
      details.RebootReasons.emplace_back(reason);
    else if (!key.error().hasCode(platform::kErrorFileNotFound))
      details.Errors.emplace_back(kRebootStatusUnavailable);
  }
  // Unlike the other reads, this one uses the default registry view.
  auto sessionManager = openForQueries(kSessionManagerKey, platform::RegistryView::Default);
  if (!sessionManager.ok()) {
    details.Errors.emplace_back(kRebootStatusUnavailable);
    return;
  }
  auto renames = sessionManager->queryValue("PendingFileRenameOperations");
  // Only a non-empty multi-string counts. Any other type, an empty list or a failed read adds
  // neither a reason nor an error.
  if (renames.ok() && renames->type == platform::RegistryType::MultiString &&
      !renames->texts.empty())
    details.RebootReasons.emplace_back("pending_file_operations");
}

}  // namespace

std::string diagnosticRegistry(const std::string& path, const std::string& name) {
  auto key = openForQueries(path);
  if (!key.ok()) return {};
  auto value = key->queryValue(name);
  if (!value.ok() || (value->type != platform::RegistryType::String &&
                      value->type != platform::RegistryType::ExpandString))
    return {};
  // Passed through diagnosticText, which drops control characters, keeps at most
  // kDiagnosticTextLimit bytes and removes invalid UTF-8.
  return diagnosticText(value->text);
}

DiagnosticDetails collectDiagnosticDetails() {
  DiagnosticDetails details;
  // The time is cast to whole seconds before formatting, so no fraction appears.
  details.CollectedAt = base::formatRFC3339(
      std::chrono::time_point_cast<std::chrono::seconds>(platform::wallNow()));

  details.OSName = diagnosticRegistry(kCurrentVersionKey, "ProductName");
  details.DisplayVersion = diagnosticRegistry(kCurrentVersionKey, "DisplayVersion");
  // The build comes from realOsVersion, not from the registry. For example, build 22631 with
  // "Windows 10 Pro" gives "Windows 11 Pro"; 10 is the length of "Windows 10", and only the first
  // occurrence is replaced. If the version cannot be read, the name is kept.
  if (auto version = platform::realOsVersion(); version.ok() && version->build >= kWindows11Build) {
    if (auto at = details.OSName.find("Windows 10"); at != std::string::npos)
      details.OSName.replace(at, 10, "Windows 11");
  }
  // A missing or non-DWORD UBR gives 0 and adds no error code.
  details.Revision = dwordValue(kCurrentVersionKey, "UBR").value_or(0);
  // Integer division truncates the milliseconds, so 90500 gives 90.
  details.UptimeSeconds = platform::tickCount64() / 1000;
  details.Manufacturer = diagnosticRegistry(kBiosKey, "SystemManufacturer");
  details.Model = diagnosticRegistry(kBiosKey, "SystemProductName");
  details.CPU = diagnosticRegistry(kProcessorKey, "ProcessorNameString");
  // Only the OS name and the model are checked; an empty manufacturer, CPU or display version adds
  // no code.
  if (details.OSName.empty()) details.Errors.emplace_back(kOSNameUnavailable);
  if (details.Model.empty()) details.Errors.emplace_back(kHardwareUnavailable);

  if (auto disks = diagnosticVolumes(); disks.ok())
    details.Disks = std::move(*disks);
  else
    details.Errors.emplace_back(kDisksUnavailable);
  if (auto adapters = diagnosticAdapters(); adapters.ok())
    details.Network = std::move(*adapters);
  else
    details.Errors.emplace_back(kNetworkUnavailable);

  // Every listed service gets one entry, whatever diagnosticService reports, and none adds an
  // error code here.
  for (const char* name : kDiagnosticServiceNames)
    details.Services.push_back(diagnosticService(name));

  if (auto processes = diagnosticProcesses(); processes.ok())
    details.Processes = std::move(*processes);
  else
    details.Errors.emplace_back(kProcessesUnavailable);

  for (const char* profile : kFirewallProfiles) details.Firewall.push_back(firewallProfile(profile));
  rebootReasons(details);

  if (auto products = diagnosticSecurityProducts(); products.ok())
    details.SecurityProducts = std::move(*products);
  else
    details.Errors.emplace_back(kSecurityProductsUnavailable);

  // The channel is copied into a string so it can be lowered. For example, "System" gives
  // "events_system_unavailable". Events that a failing channel did return are still kept before
  // its code is added.
  for (const std::string channel : kEventChannels) {
    DiagnosticEvents events = diagnosticEvents(channel);
    for (auto& event : events.Events) details.Events.push_back(std::move(event));
    if (events.Err) details.Errors.push_back("events_" + lowerForMatching(channel) + "_unavailable");
  }
  return details;
}

}  // namespace diagnostics
