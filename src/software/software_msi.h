// Signed software MSI jobs: install a Windows Installer package of a given
// product code and version, or remove a product.
//
// One job per agent cycle. The job is proved (envelope, policy), recorded in
// a one-slot receipt before anything on the machine changes, the package is
// downloaded and staged as a second verified copy, msiexec runs without user
// interface, the product's uninstall registration is read before and after,
// and the installer's exit code becomes an outcome. The receipt is reported
// until the server acknowledges it. A receipt without a result (the agent
// stopped while the job ran) or with the outcome "unknown" blocks the stage
// for good: only an administrator may clear it. The receipt rules and the
// report are shared with EXE jobs ("software-exe-receipt.json").
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "commands/command_envelope.h"
#include "commands/software_policy.h"
#include "platform/http.h"
#include "platform/registry.h"

namespace software {

inline constexpr const char* kSoftwareMSIReceiptFile = "software-msi-receipt.json";
inline constexpr const char* kSoftwareMSIPollPath = "/v1/native/software-msi/poll";
inline constexpr const char* kSoftwareMSIReportPath = "/v1/native/software-msi/report";
inline constexpr const char* kSoftwareMSIPackagePath = "/v1/native/software-msi/package";
inline constexpr const char* kUninstallKeyPath =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
// Temporary files in the state directory: the download, and the staged copy
// the installer runs (in the installed layout's state directory).
inline constexpr const char* kSoftwareDownloadPrefix = "software-download-";
inline constexpr const char* kSoftwareStagingPrefix = "software-";
inline constexpr const char* kMSISuffix = ".msi";

// Texts of this module (the policy's own are in software_policy.h).
inline constexpr const char* kMSICommandLacksPolicy = "MSI command lacks release policy";
inline constexpr const char* kSoftwareJobReused = "software job reused with different policy";
inline constexpr const char* kOlderOrUnresolvedJob = "older or unresolved software job";
inline constexpr const char* kInvalidMSIReceipt = "invalid MSI receipt";
inline constexpr const char* kMSIResultNotAcknowledged = "MSI result not acknowledged";
inline constexpr const char* kMSICompletionUnconfirmed =
    "Windows Installer completion could not be confirmed";
inline constexpr const char* kNotAnMSIProduct = "uninstall registration is not an MSI product";
inline constexpr const char* kMSIRedirectRejected = "MSI redirect rejected";
inline constexpr const char* kMSIPackageMissing = "MSI package missing";

// Outcomes.
inline constexpr const char* kOutcomeInstalled = "installed";
inline constexpr const char* kOutcomeRemoved = "removed";
inline constexpr const char* kOutcomeAlreadyCompliant = "already_compliant";
inline constexpr const char* kOutcomeInstallerBusy = "installer_busy";
inline constexpr const char* kOutcomeRestartRequired = "restart_required";
inline constexpr const char* kOutcomeIncomplete = "incomplete";
inline constexpr const char* kOutcomeFailed = "failed";
inline constexpr const char* kOutcomeUnknown = "unknown";

// Windows Installer exit codes the outcome depends on.
inline constexpr uint32_t kMSIUnknownProduct = 1605;
inline constexpr uint32_t kMSIInstallerBusy = 1618;
inline constexpr uint32_t kMSIRestartInitiated = 1641;
inline constexpr uint32_t kMSIRestartRequired = 3010;

// What the product's uninstall registration showed.
struct softwareMSIObservation {
  bool Present = false;
  std::string Version;  // "DisplayVersion"

  static constexpr auto jsonFields() {
    using base::json::field;
    return std::make_tuple(
        field("present", &softwareMSIObservation::Present),
        field("version", &softwareMSIObservation::Version, base::json::omitEmpty));
  }
  friend bool operator==(const softwareMSIObservation&, const softwareMSIObservation&) = default;
};

// The result of one job.
struct softwareMSIResult {
  std::string Outcome;
  std::optional<softwareMSIObservation> Before;
  std::optional<softwareMSIObservation> After;
  // Present whenever the installer ran to an exit status, 0 included.
  std::optional<int64_t> InstallerExitCode;
  std::string Error;

  static constexpr auto jsonFields() {
    using base::json::field;
    using base::json::omitEmpty;
    return std::make_tuple(
        field("outcome", &softwareMSIResult::Outcome),
        field("before", &softwareMSIResult::Before, omitEmpty),
        field("after", &softwareMSIResult::After, omitEmpty),
        field("installer_exit_code", &softwareMSIResult::InstallerExitCode, omitEmpty),
        field("error", &softwareMSIResult::Error, omitEmpty));
  }
  friend bool operator==(const softwareMSIResult&, const softwareMSIResult&) = default;
};

// The one-slot receipt: absent, then written without a result (job accepted,
// machine not yet changed), then with its result, then reported.
struct softwareMSIReceipt {
  std::string ID;
  base::json::Bytes Digest;  // SHA-256 of the envelope's payload text as received
  int64_t IssuedAt = 0;
  std::optional<softwareMSIResult> Result;
  bool Reported = false;

  static constexpr auto jsonFields() {
    using base::json::field;
    using base::json::omitEmpty;
    return std::make_tuple(field("id", &softwareMSIReceipt::ID),
                           field("digest", &softwareMSIReceipt::Digest, base::json::bytesAsArray),
                           field("issued_at", &softwareMSIReceipt::IssuedAt),
                           field("result", &softwareMSIReceipt::Result, omitEmpty),
                           field("reported", &softwareMSIReceipt::Reported, omitEmpty));
  }
  friend bool operator==(const softwareMSIReceipt&, const softwareMSIReceipt&) = default;
};

// The report of a receipt and its acknowledgement.
struct softwareMSIReport {
  std::string ID;
  std::optional<softwareMSIResult> Result;

  static constexpr auto jsonFields() {
    using base::json::field;
    return std::make_tuple(field("id", &softwareMSIReport::ID),
                           field("result", &softwareMSIReport::Result, base::json::nullWhenAbsent));
  }
};
struct softwareMSIReportReply {
  bool Accepted = false;
  std::string ID;

  static constexpr auto jsonFields() {
    using base::json::field;
    return std::make_tuple(field("accepted", &softwareMSIReportReply::Accepted),
                           field("id", &softwareMSIReportReply::ID));
  }
};

// The result of a job that failed with `err` before its installer ran.
softwareMSIResult failedSoftwareResult(const base::Error& err);

// The process-wide lock of the MSI and EXE receipts. recordSoftwareOperation
// holds it from reading the receipt until its result is written.
std::mutex& softwareReceiptsLock();

// The software MSI stage of the agent cycle (bounded by the caller's
// context). `now` is the wall time (Unix seconds) when the stage began; a
// command is checked at `now` plus the monotonic time elapsed since.
// `packageIdentity` is the agent client's device certificate and signer:
// packages from the executor origin are fetched with a copy of the agent's
// client made from it (120-second limit, every redirect refused with
// kMSIRedirectRejected).
base::Error softwareMSICycle(const base::Context& ctx, platform::HttpClient& client,
                             const std::string& origin, const std::string& stateDir,
                             const std::string& deviceID, int64_t now,
                             const platform::ClientIdentity& packageIdentity);

// A job a software stage polled, and the key its signer answer named.
struct softwarePolledJob {
  commands::NativeCommandEnvelope job;
  commands::CommandSignerKey key;
};

// How a software stage begins: a stored receipt that is not yet reported is
// reported (an error ends the stage), and one without a result or with the
// outcome "unknown" ends the stage without polling; then `pollPath` is
// polled. Nothing to do (no job, or a 404) is nullopt.
base::Result<std::optional<softwarePolledJob>> pollSoftwareStage(const base::Context& ctx,
                                                                 platform::HttpClient& client,
                                                                 const std::string& origin,
                                                                 const std::string& receiptPath,
                                                                 const char* pollPath);

// Runs one job for a policy; the stage passes obtainAndApplySoftwareMSI.
using softwareMSIRun = std::function<softwareMSIResult(const commands::softwareMSIPolicy&)>;

// Verifies the envelope for this device, "software-msi-v1" and `now`,
// requires and validates the software policy, and records the job with
// `run` (recordSoftwareOperation). Errors before the receipt is written leave
// no trace.
base::Result<softwareMSIReceipt> executeSoftwareMSICommand(
    const std::string& stateDir, const std::string& deviceID, std::string_view payload,
    std::string_view signature, const commands::CommandSignerKey& signerKey, int64_t now,
    const softwareMSIRun& run);

// The receipt rules, under softwareReceiptsLock: the same job again (same ID
// and payload) returns the stored receipt and runs nothing; the same ID with
// another payload, or a new job while the stored one is unreported,
// unresolved or not older, is refused; otherwise the receipt is written
// without a result, `run` runs, and the receipt is written with its result.
// `payload` is the envelope's payload text; `receiptFile` a file name in
// `stateDir`.
base::Result<softwareMSIReceipt> recordSoftwareOperation(
    const std::string& stateDir, const std::string& receiptFile, std::string_view payload,
    const commands::NativeCommand& command, const std::function<softwareMSIResult()>& run);

// The receipt stored at `path`, or nullopt when there is none. The caller
// holds softwareReceiptsLock.
base::Result<std::optional<softwareMSIReceipt>> readSoftwareReceipt(const std::string& path);

// Reports a receipt that is not yet marked reported and marks it once the
// server answers {"accepted": true} with the same ID. The receipt at
// `receiptPath` is rewritten then, and `receipt` updated.
base::Error reportSoftwareMSI(const base::Context& ctx, platform::HttpClient& client,
                              const std::string& origin, const std::string& receiptPath,
                              softwareMSIReceipt& receipt);

// Downloads (for "install") and applies a policy; every failure is an
// outcome. The download goes to a temporary file in `stateDir` that is
// deleted when this returns.
softwareMSIResult obtainAndApplySoftwareMSI(const base::Context& ctx, const std::string& origin,
                                            const std::string& stateDir,
                                            const commands::softwareMSIPolicy& policy,
                                            const platform::ClientIdentity& packageIdentity);

// Stages the package (for "install"), runs msiexec bound to `ctx`, observes
// the product and maps the exit code. `package` is the downloaded file;
// "remove" needs none.
softwareMSIResult applySoftwareMSI(const base::Context& ctx,
                                   const std::optional<std::string>& package,
                                   const commands::softwareMSIPolicy& policy);

// The outcome of an installer exit code, given the product's state after
// the run (`after` absent: it could not be read).
std::string softwareMSIOutcome(const commands::softwareMSIPolicy& policy, uint32_t exitCode,
                               const std::optional<softwareMSIObservation>& after);

// The product's registration: the 64-bit view first, then the 32-bit view;
// the first view that shows it, or the first error, decides.
base::Result<softwareMSIObservation> observeSoftwareMSI(const std::string& productCode);
// One view: a missing key is "not present"; "WindowsInstaller" must be the
// DWORD 1; a missing "DisplayVersion" gives an empty version.
base::Result<softwareMSIObservation> readSoftwareMSIRegistration(const std::string& keyPath,
                                                                 platform::RegistryView view);

}  // namespace software
