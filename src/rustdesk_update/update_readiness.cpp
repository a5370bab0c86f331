/*
 * Builds the read-only preflight report and the process and service checks the update run shares.
 * collectUpdateReadiness reads the "RustDesk" service's configuration and status, checks its
 * command line, path, file, version and signature, then counts other RustDesk.exe processes. Each
 * step sets status words or appends error codes into one UpdateReadiness. evaluateUpdateReadiness
 * then turns those into an outcome. rustDeskProcessesPassive walks a process snapshot separately,
 * opening each RustDesk.exe and classifying it by image path and arguments with
 * rustDeskBackgroundProcess.
 */
#include "rustdesk_update/update_readiness.h"

#include "base/winpath.h"
#include "inventory/inventory.h"
#include "inventory/rustdesk.h"
#include "packages/package_trust.h"
#include "packages/release.h"
#include "packages/version_resource.h"
#include "platform/command_line.h"
#include "platform/services.h"
#include "platform/sysinfo.h"
#include "product/build_info.h"
#include "product/layout.h"
#include "rustdesk_update/update_backup.h"

namespace rustdesk_update {

namespace {

// The switches a background RustDesk process may carry.
constexpr const char* kBackgroundSwitches[] = {"--service", "--server", "--tray"};
// The service's configured command line must be exactly the executable followed by this one
// switch.
constexpr const char* kServiceSwitch = "--service";

// Both sides are cleaned before a case-insensitive compare, so "C:/Program
// Files/RustDesk/./RustDesk.exe" equals "c:\program files\rustdesk\RustDesk.exe".
bool samePath(const std::string& a, const std::string& b) {
  return base::winpath::equalFold(detail::cleanPath(a), detail::cleanPath(b));
}

// Only the bare image name is compared, in any letter case; the folder plays no part here.
bool isRustDeskImage(const std::string& name) {
  return base::winpath::equalFold(name, inventory::kRustDeskExecutable);
}

// "RustDesk\RustDesk.exe" under the x64, the native and the x86 Program
// Files folders; a folder that cannot be told is left out.
std::vector<std::string> expectedExecutables() {
  std::vector<std::string> out;
  for (auto folder : {platform::KnownFolder::ProgramFilesX64, platform::KnownFolder::ProgramFiles,
                      platform::KnownFolder::ProgramFilesX86}) {
    // A folder whose lookup fails or returns an empty path adds no candidate, so the list may hold
    // fewer than three entries.
    auto path = platform::knownFolderPath(folder);
    if (path.ok() && !path->empty())
      out.push_back(
          base::winpath::join(*path, inventory::kRustDeskFolder, inventory::kRustDeskExecutable));
  }
  return out;
}

}  // namespace

UpdateReadiness newUpdateReadiness() {
  UpdateReadiness r;
  r.AgentVersion = std::string(product::agentVersion());
  return r;
}

ServiceReadiness serviceReadiness() {
  ServiceReadiness out;
  // Stops at the first failure and keeps what is already set: the command line and account are
  // filled before the status query, so "service not running" still carries them.
  auto manager = platform::connectServiceManager(platform::ServiceAccess::Query);
  if (!manager.ok()) {
    out.error = manager.error();
    return out;
  }
  auto service = manager->open(inventory::kRustDeskServiceName, platform::ServiceAccess::Query);
  if (!service.ok()) {
    out.error = service.error();
    return out;
  }
  auto size = service->queryConfigSize();
  // A failed size query, or a size outside 64..65536 bytes, gives the same "service configuration
  // unavailable" before the configuration is fetched.
  if (!size.ok() || *size < kMinServiceConfigBytes || *size > kMaxServiceConfigBytes) {
    out.error = base::Error::New(kServiceConfigurationUnavailable);
    return out;
  }
  auto config = service->queryConfig();
  if (!config.ok()) {
    out.error = config.error();
    return out;
  }
  out.commandLine = config->binaryPathName;
  out.account = config->account;
  auto status = service->queryStatus();
  if (!status.ok()) {
    out.error = status.error();
    return out;
  }
  // A service in any other state, or reported running with process ID 0, is refused and processId
  // stays 0.
  if (status->state != platform::ServiceState::Running || status->processId == 0) {
    out.error = base::Error::New(kServiceNotRunning);
    return out;
  }
  out.processId = status->processId;
  return out;
}

ProcessCount additionalRustDeskProcesses(uint32_t serviceProcessId) {
  ProcessCount out;
  auto snapshot = platform::ProcessSnapshot::take();
  if (!snapshot.ok()) {
    out.error = base::Error::New(kIncompleteProcessObservation);
    return out;
  }
  // The walk ends normally only on "no more files"; if the service's own PID was never met, the
  // count is still returned but flagged incomplete. With service PID 812 and two other
  // RustDesk.exe processes, the result is count 2 and no error.
  bool serviceSeen = false;
  for (;;) {
    auto entry = snapshot->next();
    if (!entry.ok()) {
      if (!entry.error().hasCode(platform::kErrorNoMoreFiles) || !serviceSeen)
        out.error = base::Error::New(kIncompleteProcessObservation);
      return out;
    }
    if (!isRustDeskImage(entry->imageName)) continue;
    if (entry->id == serviceProcessId)
      serviceSeen = true;
    else
      ++out.count;
  }
}

bool rustDeskBackgroundProcess(const std::string& installedExecutable, const std::string& image,
                               const std::vector<std::string>& arguments) {
  // For installed "C:\Program Files\RustDesk\RustDesk.exe": arguments {that path, "--tray"} give
  // true; {that path} alone gives true; {that path, "--tray", "x"} or {that path, "--connect"}
  // give false.
  if (!samePath(image, installedExecutable)) return false;
  if (arguments.empty() || !samePath(arguments[0], installedExecutable)) return false;
  if (arguments.size() == 1) return true;
  if (arguments.size() != 2) return false;
  // The switch is compared exactly, letter case included.
  for (const char* s : kBackgroundSwitches)
    if (arguments[1] == s) return true;
  return false;
}

// The first RustDesk.exe that cannot be opened, whose image or arguments cannot be read, or that
// is not a background process ends the walk with an error; success needs the walk to reach "no
// more files".
base::Error rustDeskProcessesPassive(const std::string& installedExecutable) {
  auto snapshot = platform::ProcessSnapshot::take();
  if (!snapshot.ok()) return base::Error::New(kRustDeskProcessListIncomplete);
  for (;;) {
    auto entry = snapshot->next();
    if (!entry.ok()) {
      if (!entry.error().hasCode(platform::kErrorNoMoreFiles))
        return base::Error::New(kRustDeskProcessListIncomplete);
      return {};
    }
    if (!isRustDeskImage(entry->imageName)) continue;
    auto process = platform::openProcess(entry->id);
    if (!process.ok()) return base::Error::New(kRustDeskProcessUninspectable);
    auto image = processImage(*process);
    auto arguments = processArguments(*process);
    if (!image.ok() || !arguments.ok() ||
        !rustDeskBackgroundProcess(installedExecutable, *image, *arguments))
      return base::Error::New(kRustDeskProcessPresent);
  }
}

base::Result<std::string> processImage(const platform::Process& process) {
  auto name = process.fullImageName();
  if (!name.ok()) return name.error();
  return detail::cleanPath(*name);
}

base::Result<std::vector<std::string>> processArguments(const platform::Process& process) {
  // The first call with an empty buffer learns the needed size, which is bounded before the buffer
  // is allocated and filled by the second call; the buffer's address goes along with the bytes
  // returned to commandLineArguments.
  auto size = process.queryCommandLineInformation({});
  if (!size.ok() || *size < kMinCommandLineInformationBytes ||
      *size > kMaxCommandLineInformationBytes)
    return base::Error::New(kProcessArgumentsUnavailable);
  std::vector<uint8_t> buffer(*size);
  auto returned = process.queryCommandLineInformation(buffer);
  if (!returned.ok()) return returned.error();
  return commandLineArguments(buffer, *returned,
                              static_cast<uint64_t>(reinterpret_cast<uintptr_t>(buffer.data())));
}

bool sourceCanUpdate(std::string_view installed, std::string_view target) {
  auto source = packages::parseProductVersion(installed);
  auto goal = packages::parseProductVersion(target);
  if (!source || !goal) return false;
  const auto& s = *source;
  if (s[0] != 1) return false;
  if (!(s[1] > 4 || (s[1] == 4 && s[2] == 9))) return false;
  return s < *goal;
}

void evaluateUpdateReadiness(UpdateReadiness& report) {
  // Starts as blocked with no changes; an earlier error or any status word other than the expected
  // one leaves it blocked without adding a code.
  report.Outcome = kOutcomeBlocked;
  report.Changes = kNoChanges;
  if (!report.Errors.empty() || report.Service != kServiceStatusRunning ||
      report.ServiceIdentity != kIdentityLocalSystem || report.ServicePath != kPathExpected ||
      report.Signature != kSignatureTrustedCached)
    return;
  auto installed = packages::parseProductVersion(report.InstalledVersion);
  if (!installed) {
    report.Errors.push_back(kCodeInvalidVersion);
    return;
  }
  // The target constant is dereferenced without a check, so it must always parse.
  const auto target = *packages::parseProductVersion(kUpdateTargetVersion);
  if (*installed == target) {
    report.Outcome = kOutcomeAlreadyCurrent;
    return;
  }
  if (*installed > target) {
    report.Outcome = kOutcomeNewerInstalled;
    return;
  }
  const auto& v = *installed;
  const bool supported = v[0] == 1 && ((v[1] == 4 && v[2] == 9) || (v[1] == 5 && v[2] == 0));
  if (!supported) {
    report.Errors.push_back(kCodeUnsupportedSourceVersion);
    return;
  }
  // A ConnectionCheck still "unknown" means the process walk was incomplete, which becomes an
  // error rather than an outcome.
  if (report.ConnectionCheck == kConnectionAdditional)
    report.Outcome = kOutcomeDeferred;
  else if (report.ConnectionCheck == kConnectionServiceOnly)
    report.Outcome = kOutcomeCandidate;
  else
    report.Errors.push_back(kCodeConnectionStateUnknown);
}

UpdateReadiness collectUpdateReadiness() {
  UpdateReadiness report = newUpdateReadiness();
  // Each step that fails goes straight to the evaluation.
  [&] {
    const ServiceReadiness service = serviceReadiness();
    if (service.error) {
      report.Errors.push_back(kCodeServiceConfigurationUnavailable);
      return;
    }
    report.Service = kServiceStatusRunning;
    // Any account other than LocalSystem, in any letter case, is recorded as "other" and
    // collection continues; evaluation blocks it later.
    report.ServiceIdentity = base::winpath::equalFold(service.account, kIdentityLocalSystem)
                                 ? kIdentityLocalSystem
                                 : kIdentityOther;

    const std::vector<std::string> command = platform::splitCommandLine(service.commandLine);
    if (command.size() != 2 || command[1] != kServiceSwitch) {
      report.Errors.push_back(kCodeUnexpectedServiceCommand);
      return;
    }
    const std::string executable = detail::cleanPath(command[0]);
    bool expected = false;
    // An executable outside every Program Files candidate sets only the status word, adding no
    // error code.
    for (const auto& candidate : expectedExecutables())
      expected = expected || samePath(executable, candidate);
    if (!expected) {
      report.ServicePath = kPathUnexpected;
      return;
    }
    if (product::safeLocalPath(executable)) {
      report.Errors.push_back(kCodeUnsafeInstallationPath);
      return;
    }
    // Anything other than a regular file, or a failed status read, counts as an unavailable
    // installation.
    auto kind = inventory::fileStatus(executable);
    if (!kind.ok() || *kind != inventory::FileKind::Regular) {
      report.Errors.push_back(kCodeInstallationUnavailable);
      return;
    }
    report.ServicePath = kPathExpected;

    // A version that cannot be read records its code but collection goes on to the signature and
    // process checks.
    auto version = packages::readVersion(executable);
    if (version.ok())
      report.InstalledVersion = *version;
    else
      report.Errors.push_back(kCodeVersionUnavailable);

    if (packages::trustedInstalledFile(executable)) {
      report.Signature = kSignatureTrustedCached;
    } else {
      report.Signature = kSignatureUntrusted;
      report.Errors.push_back(kCodeSignatureNotTrusted);
    }

    // The count is stored even when the walk was incomplete; ConnectionCheck then stays "unknown".
    const ProcessCount others = additionalRustDeskProcesses(service.processId);
    report.AdditionalProcesses = others.count;
    if (others.error)
      report.Errors.push_back(kCodeProcessObservationIncomplete);
    else
      report.ConnectionCheck = others.count == 0 ? kConnectionServiceOnly : kConnectionAdditional;
  }();
  evaluateUpdateReadiness(report);
  return report;
}

base::Result<std::string> updateReadinessJson(const UpdateReadiness& report) {
  return base::json::encode(report);
}

}  // namespace rustdesk_update
