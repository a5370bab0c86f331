// Whether RustDesk may be handed to its vendor updater: the standard,
// trusted service installation, a version that may be updated, and nobody
// connected through it. The read-only preflight report, and the building
// blocks the update run and the updater job use (the service reading, the
// process classification and inspection, the version gate).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "platform/process.h"
#include "rustdesk_update/process_command_line.h"

namespace rustdesk_update {

inline constexpr const char* kReadinessTool = "dRAVix native update readiness";
// The version the agent updates RustDesk to.
inline constexpr const char* kUpdateTargetVersion = "1.5.1.68";
inline constexpr const char* kNoChanges = "NONE";

// Outcomes.
inline constexpr const char* kOutcomeBlocked = "blocked";
inline constexpr const char* kOutcomeAlreadyCurrent = "already_current";
inline constexpr const char* kOutcomeNewerInstalled = "newer_installed";
inline constexpr const char* kOutcomeDeferred = "deferred";
inline constexpr const char* kOutcomeCandidate = "candidate";

// Status words.
inline constexpr const char* kStatusUnknown = "unknown";
inline constexpr const char* kServiceStatusRunning = "running";
inline constexpr const char* kIdentityLocalSystem = "LocalSystem";
inline constexpr const char* kIdentityOther = "other";
inline constexpr const char* kPathExpected = "expected";
inline constexpr const char* kPathUnexpected = "unexpected";
inline constexpr const char* kSignatureTrustedCached = "trusted_cached";
inline constexpr const char* kSignatureUntrusted = "untrusted";
inline constexpr const char* kConnectionServiceOnly = "service_process_only";
inline constexpr const char* kConnectionAdditional = "additional_processes";

// Error codes of the report.
inline constexpr const char* kCodeServiceConfigurationUnavailable =
    "service_configuration_unavailable";
inline constexpr const char* kCodeUnexpectedServiceCommand = "unexpected_service_command";
inline constexpr const char* kCodeUnsafeInstallationPath = "unsafe_installation_path";
inline constexpr const char* kCodeInstallationUnavailable = "installation_unavailable";
inline constexpr const char* kCodeVersionUnavailable = "version_unavailable";
inline constexpr const char* kCodeSignatureNotTrusted = "signature_not_trusted_cached_check";
inline constexpr const char* kCodeProcessObservationIncomplete = "process_observation_incomplete";
inline constexpr const char* kCodeInvalidVersion = "invalid_version";
inline constexpr const char* kCodeUnsupportedSourceVersion = "unsupported_source_version";
inline constexpr const char* kCodeConnectionStateUnknown = "connection_state_unknown";

// Texts of the building blocks.
inline constexpr const char* kServiceConfigurationUnavailable = "service configuration unavailable";
inline constexpr const char* kServiceNotRunning = "service not running";
inline constexpr const char* kIncompleteProcessObservation = "incomplete process observation";
inline constexpr const char* kRustDeskProcessUninspectable = "RustDesk process cannot be inspected";
inline constexpr const char* kRustDeskProcessPresent =
    "RustDesk connection or unknown process present";
inline constexpr const char* kRustDeskProcessListIncomplete = "RustDesk process list incomplete";
inline constexpr const char* kProcessArgumentsUnavailable = "process arguments unavailable";

// The bounds of the service configuration and of the process command-line
// answer, in bytes.
inline constexpr uint32_t kMinServiceConfigBytes = 64;
inline constexpr uint32_t kMaxServiceConfigBytes = 65536;
inline constexpr uint32_t kMaxCommandLineInformationBytes = 65536;

// The preflight report.
struct UpdateReadiness {
  std::string Tool = kReadinessTool;
  int Schema = 1;
  std::string AgentVersion;
  std::string TargetVersion = kUpdateTargetVersion;
  std::string InstalledVersion;
  std::string Outcome;
  std::string Service = kStatusUnknown;
  std::string ServiceIdentity = kStatusUnknown;
  std::string ServicePath = kStatusUnknown;
  std::string Signature = kStatusUnknown;
  std::string ConnectionCheck = kStatusUnknown;
  int64_t AdditionalProcesses = 0;
  std::vector<std::string> Errors;
  std::string Changes = kNoChanges;

  bool operator==(const UpdateReadiness&) const = default;
  static constexpr auto jsonFields() {
    using base::json::field;
    using base::json::omitEmpty;
    return std::make_tuple(
        field("tool", &UpdateReadiness::Tool), field("schema", &UpdateReadiness::Schema),
        field("agent_version", &UpdateReadiness::AgentVersion),
        field("target_version", &UpdateReadiness::TargetVersion),
        field("installed_version", &UpdateReadiness::InstalledVersion, omitEmpty),
        field("outcome", &UpdateReadiness::Outcome),
        field("service", &UpdateReadiness::Service),
        field("service_identity", &UpdateReadiness::ServiceIdentity),
        field("service_path", &UpdateReadiness::ServicePath),
        field("signature", &UpdateReadiness::Signature),
        field("connection_check", &UpdateReadiness::ConnectionCheck),
        field("additional_processes", &UpdateReadiness::AdditionalProcesses),
        field("errors", &UpdateReadiness::Errors), field("changes", &UpdateReadiness::Changes));
  }
};

// A fresh report: the fixed values, every status word "unknown", no
// installed version, no errors, no outcome.
UpdateReadiness newUpdateReadiness();

// Fills a report from the machine; never fails: each problem becomes an
// error code or a status word. Ends with evaluateUpdateReadiness.
UpdateReadiness collectUpdateReadiness();

// Sets Outcome and Changes of a collected report; may append error codes.
void evaluateUpdateReadiness(UpdateReadiness& report);

// The report as one compact JSON object.
base::Result<std::string> updateReadinessJson(const UpdateReadiness& report);

// The "RustDesk" service as the manager knows it: its configured command
// line, its account and the ID of its running process. With "service not
// running" the command line and account are still filled.
struct ServiceReadiness {
  std::string commandLine;
  std::string account;
  uint32_t processId = 0;
  base::Error error;
};
ServiceReadiness serviceReadiness();

// The number of "RustDesk.exe" processes other than the service's; with
// "incomplete process observation" when the walk did not end normally or
// never met the service process (the count so far is still given).
struct ProcessCount {
  int64_t count = 0;
  base::Error error;
};
ProcessCount additionalRustDeskProcesses(uint32_t serviceProcessId);

// No error when every running "RustDesk.exe" is a background process of
// `installedExecutable`; else the first reason it is not.
base::Error rustDeskProcessesPassive(const std::string& installedExecutable);

// True when a process with this image path and these arguments is a
// background process of `installedExecutable`: the image and the first
// argument are that executable (cleaned paths, any letter case), followed
// by nothing or by exactly one of "--service", "--server", "--tray".
bool rustDeskBackgroundProcess(const std::string& installedExecutable, const std::string& image,
                               const std::vector<std::string>& arguments);

// The cleaned full Win32 path of a process's image.
base::Result<std::string> processImage(const platform::Process& process);
// A process's command line, split into arguments by the Windows rules.
base::Result<std::vector<std::string>> processArguments(const platform::Process& process);

// True when RustDesk `installed` may be updated to `target`: both parse,
// the source is 1.x with x above 4 or 1.4.9.y, and it is lower than the
// target.
bool sourceCanUpdate(std::string_view installed, std::string_view target);

}  // namespace rustdesk_update
