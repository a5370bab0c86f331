// The detailed system survey carried under "details" of the diagnostic
// report: Windows edition and build, uptime, hardware, volumes, adapters,
// services, processes, firewall profiles, pending-reboot signs, security
// products and recent events. Each probe is independent: one that fails
// leaves its field empty and adds its code to `Errors`.
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "diagnostics/event_probe.h"
#include "diagnostics/probes.h"
#include "diagnostics/system_probes.h"

namespace diagnostics {

// Error codes of the details, in the order they can appear.
inline constexpr const char* kOSNameUnavailable = "os_name_unavailable";
inline constexpr const char* kHardwareUnavailable = "hardware_unavailable";
inline constexpr const char* kDisksUnavailable = "disks_unavailable";
inline constexpr const char* kNetworkUnavailable = "network_unavailable";
inline constexpr const char* kProcessesUnavailable = "processes_unavailable";
inline constexpr const char* kRebootStatusUnavailable = "reboot_status_unavailable";
inline constexpr const char* kSecurityProductsUnavailable = "security_products_unavailable";

// The services probed, in this order, whatever the agent's flavour.
inline constexpr const char* kDiagnosticServiceNames[] = {
    "RustDesk", "dRAVixAgent", "dRAVixNativePilot", "MpsSvc", "WinDefend", "WdNisSvc", "wuauserv"};
inline constexpr const char* kFirewallProfiles[] = {"DomainProfile", "StandardProfile",
                                                    "PublicProfile"};
inline constexpr const char* kEventChannels[] = {"System", "Application"};

// A firewall profile's switch and where it was read.
struct DiagnosticFirewall {
  std::string Profile;
  std::string Configured = "unknown";  // enabled, disabled, unknown
  std::string Source = "unavailable";  // policy, local, unavailable

  static constexpr auto jsonFields() {
    using base::json::field;
    return std::make_tuple(field("profile", &DiagnosticFirewall::Profile),
                           field("configured", &DiagnosticFirewall::Configured),
                           field("source", &DiagnosticFirewall::Source));
  }
  bool operator==(const DiagnosticFirewall&) const = default;
};

struct DiagnosticDetails {
  std::vector<DiagnosticProduct> SecurityProducts;
  std::string CollectedAt;  // RFC 3339, UTC, whole seconds
  std::string OSName;
  std::string DisplayVersion;
  uint64_t Revision = 0;
  uint64_t UptimeSeconds = 0;
  std::string Manufacturer;
  std::string Model;
  std::string CPU;
  std::vector<DiagnosticVolume> Disks;
  std::vector<DiagnosticAdapter> Network;
  std::vector<DiagnosticService> Services;
  std::vector<DiagnosticProcess> Processes;
  std::vector<DiagnosticFirewall> Firewall;
  std::vector<std::string> RebootReasons;
  std::vector<DiagnosticEvent> Events;
  std::vector<std::string> Errors;

  static constexpr auto jsonFields() {
    using base::json::field;
    using D = DiagnosticDetails;
    return std::make_tuple(
        field("security_products", &D::SecurityProducts), field("collected_at", &D::CollectedAt),
        field("os_name", &D::OSName), field("display_version", &D::DisplayVersion),
        field("revision", &D::Revision), field("uptime_seconds", &D::UptimeSeconds),
        field("manufacturer", &D::Manufacturer), field("model", &D::Model), field("cpu", &D::CPU),
        field("disks", &D::Disks), field("network", &D::Network), field("services", &D::Services),
        field("processes", &D::Processes), field("firewall", &D::Firewall),
        field("reboot_reasons", &D::RebootReasons), field("events", &D::Events),
        field("errors", &D::Errors));
  }
  bool operator==(const DiagnosticDetails&) const = default;
};

// The sanitised text value `name` under `path` in the local machine hive
// (64-bit view), or "" when the key or the value is missing or the value is
// not a string or an expandable string (not expanded).
std::string diagnosticRegistry(const std::string& path, const std::string& name);

// Runs every probe in order; never fails as a whole.
DiagnosticDetails collectDiagnosticDetails();

}  // namespace diagnostics
