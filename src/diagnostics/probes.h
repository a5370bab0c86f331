// Bounded probes of the diagnostic details: each reads one kind of system
// state, caps how much it takes, and sanitises the free text it reports.
// They keep no state and close every handle they open before returning.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace diagnostics {

// Limits of the security-product probe.
inline constexpr std::size_t kSecurityProductSubKeys = 1024;
inline constexpr std::size_t kSecurityProducts = 24;

// Fragments of a security product's display name, matched as substrings of
// the lower-cased name, in this order.
inline constexpr const char* kSecurityProductFragments[] = {
    "avast",     "avg antivirus", "eset",        "bitdefender", "comodo",
    "kaspersky", "sophos",        "trend micro", "defender",    "malwarebytes",
    "f-secure",  "norton",        "symantec",    "crowdstrike", "sentinelone"};

// The service probe: states, start types and errors it reports.
inline constexpr uint32_t kConfigBufferMin = 64;
inline constexpr uint32_t kConfigBufferMax = 8192;
inline constexpr const char* kServiceAccessUnavailable = "access_unavailable";
inline constexpr const char* kServiceConfigUnavailable = "config_unavailable";

// A Windows service as the manager reports it.
struct DiagnosticService {
  std::string Name;                  // as probed
  std::string State = "unavailable";  // running, stopped, transitioning, missing, unavailable
  std::string Start = "unknown";      // automatic, automatic_delayed, manual, disabled, other, unknown
  std::string Account;               // sanitised; empty when unknown
  uint32_t PID = 0;
  std::string Error;  // empty, "access_unavailable" or "config_unavailable"

  static constexpr auto jsonFields() {
    using base::json::field;
    return std::make_tuple(field("name", &DiagnosticService::Name),
                           field("state", &DiagnosticService::State),
                           field("start", &DiagnosticService::Start),
                           field("account", &DiagnosticService::Account),
                           field("pid", &DiagnosticService::PID),
                           field("error", &DiagnosticService::Error));
  }
  bool operator==(const DiagnosticService&) const = default;
};

// The state, start type and account of the named service. Its failures are
// in its fields: it never fails as a whole.
DiagnosticService diagnosticService(const std::string& name);

// A zeroed buffer of exactly `size` bytes for the configuration query.
std::vector<uint8_t> diagnosticConfigBuffer(uint32_t size);

// Limits and names of the process probe: the lower-cased executable name
// must be one of these exactly.
inline constexpr std::size_t kDiagnosticProcesses = 64;
inline constexpr const char* kDiagnosticProcessNames[] = {"rustdesk.exe", "dravix-agent.exe",
                                                          "dravix-agent-native.exe"};

// A running agent or RustDesk process.
struct DiagnosticProcess {
  std::string Name;  // the executable's name in lower case
  uint32_t PID = 0;
  int32_t Session = -1;  // -1 when it cannot be determined

  static constexpr auto jsonFields() {
    using base::json::field;
    return std::make_tuple(field("name", &DiagnosticProcess::Name),
                           field("pid", &DiagnosticProcess::PID),
                           field("session", &DiagnosticProcess::Session));
  }
  bool operator==(const DiagnosticProcess&) const = default;
};

// The agent's and RustDesk's processes in the order of a process snapshot,
// at most 64. A failed snapshot or walk is the probe's error.
base::Result<std::vector<DiagnosticProcess>> diagnosticProcesses();

// An installed security product as its uninstall registration names it.
struct DiagnosticProduct {
  std::string Name;
  std::string Version;
  std::string Publisher;

  static constexpr auto jsonFields() {
    using base::json::field;
    return std::make_tuple(field("name", &DiagnosticProduct::Name),
                           field("version", &DiagnosticProduct::Version),
                           field("publisher", &DiagnosticProduct::Publisher));
  }
  bool operator==(const DiagnosticProduct&) const = default;
};

// The security products registered as installed software, the 64-bit view
// first, then the 32-bit one: at most 1,024 subkeys read per view and 24
// products, one per name and version. An uninstall key that cannot be read
// for another reason than its absence is the probe's error.
base::Result<std::vector<DiagnosticProduct>> diagnosticSecurityProducts();

}  // namespace diagnostics
