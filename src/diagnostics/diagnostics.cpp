#include <string>
#include <utility>

#include "base/winpath.h"
#include "diagnostics/diagnostic.h"
#include "diagnostics/update_evidence.h"
#include "inventory/inventory.h"
#include "inventory/rustdesk.h"
#include "platform/sysinfo.h"
#include "product/build_info.h"

namespace diagnostics {

namespace {

// The root directory of the volume that holds the Windows system directory
// ("C:\"), and its size and free space.
base::Result<DiskDiagnostic> systemDisk() {
  auto directory = platform::systemDirectory();
  if (!directory.ok()) return directory.error();
  std::string root = base::winpath::volumeRoot(*directory);
  if (root.empty()) root.push_back('\\');
  // A wide-string path ends at its first NUL, so such a root names another
  // directory than the one asked for.
  if (root.find('\0') != std::string::npos)
    return base::Error::New("system volume root is not a valid path");
  auto space = platform::diskFreeSpace(root);
  if (!space.ok()) return space.error();
  return DiskDiagnostic{space->totalBytes, space->totalFreeBytes};
}

}  // namespace

NativeDiagnostic collectDiagnostics() {
  // The probes run in a fixed order, which is also the order of the codes.
  auto host = platform::hostName();
  inventory::Inventory inventory = inventory::collectInventory();

  NativeDiagnostic report;
  report.Tool = kDiagnosticsTool;
  report.AgentVersion = std::string(product::agentVersion());
  report.RustDeskService = inventory::kServiceQueryFailed;
  report.RustDesk = std::move(inventory);

  if (!host.ok()) report.Errors.emplace_back(kHostnameUnavailable);

  // The kernel's own version query answers the true version whatever the
  // compatibility manifest says; it has no failure worth a code.
  auto version = platform::realOsVersion();
  report.System.Hostname = host.ok() ? *host : std::string();
  report.System.Architecture = std::string(product::kArchitecture);
  report.System.Processors = static_cast<int>(platform::processorCount());
  if (version.ok()) {
    report.System.WindowsMajor = version->major;
    report.System.WindowsMinor = version->minor;
    report.System.WindowsBuild = version->build;
  }

  if (auto memory = platform::memoryStatus(); memory.ok())
    report.Memory = MemoryDiagnostic{memory->totalPhysical, memory->availablePhysical};
  else
    report.Errors.emplace_back(kMemoryUnavailable);

  if (auto disk = systemDisk(); disk.ok())
    report.SystemDisk = *disk;
  else
    report.Errors.emplace_back(kSystemDiskUnavailable);

  report.RustDeskService = inventory::readRustDeskServiceStatus();
  if (report.RustDeskService == inventory::kServiceQueryFailed)
    report.Errors.emplace_back(kServiceUnavailableCode);

  report.Schema = kDiagnosticsSchema;
  report.Details = collectDiagnosticDetails();
  report.UpdateEvidence = collectUpdateEvidence();
  return report;
}

base::Result<std::string> diagnosticsJson(const NativeDiagnostic& report) {
  return base::json::encode(report);
}

}  // namespace diagnostics
