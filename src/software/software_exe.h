// Signed software EXE jobs: install a setup program of a given version, or
// remove the product with its own uninstaller.
//
// An EXE installer is opaque, so the command carries a detection profile:
// where the product registers itself under the uninstall key, which
// switches to pass, and where its uninstaller lives below Program Files.
// One job per agent cycle: the job is proved (envelope, policy) and
// recorded in its own one-slot receipt with the MSI receipt rules, then the
// installer is downloaded from the server (or a protected uninstaller
// located), run in a job object until it and every process it started have
// ended, and the registration before and after decides the outcome. The
// receipt is reported through the MSI report exchange until acknowledged.
// An installed product of another version is never overwritten or removed,
// and an uninstaller runs only from a path nobody but LocalSystem,
// Administrators and TrustedInstaller can write to.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "commands/software_policy.h"
#include "platform/http.h"
#include "platform/registry.h"
#include "rustdesk_update/vendor_job.h"
#include "software/software_msi.h"

namespace software {

inline constexpr const char* kSoftwareEXEReceiptFile = "software-exe-receipt.json";
inline constexpr const char* kSoftwareEXEPollPath = "/v1/native/software-exe/poll-guid";
inline constexpr const char* kSoftwareEXEPackagePath = "/v1/native/software-exe/package";
// Downloads are "software-download-*.exe" in the state directory.
inline constexpr const char* kEXESuffix = ".exe";

// The stage's own limit (the cycle applies it and releases it when the
// stage returns), the download's, and the job's poll period.
inline constexpr std::chrono::seconds kSoftwareEXEStageLimit{240};
inline constexpr std::chrono::seconds kSoftwareEXEDownloadLimit{120};
inline constexpr std::chrono::milliseconds kSoftwareEXEPollPeriod{250};

// Longest "DisplayVersion" an EXE registration may show, in UTF-8 bytes.
inline constexpr size_t kMaxEXEDisplayVersion = 80;

// Access-mask bits that let a principal change a file or directory: any
// right other than read data, read extended attributes, execute, read
// attributes, read control, synchronize, generic read and generic execute.
inline constexpr uint32_t kUninstallerPathWriteRights = 0x5FEDFF56;
inline constexpr const char* kTrustedInstallerSID =
    "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

// Texts of this module.
inline constexpr const char* kEXERedirectRejected = "EXE redirect rejected";
inline constexpr const char* kEXERegistrationVersionUnavailable =
    "EXE registration version unavailable";
inline constexpr const char* kEXEVersionDiffers =
    "installed EXE version differs from the selected release";
inline constexpr const char* kProgramFilesUnavailable = "Program Files path unavailable";
inline constexpr const char* kProfiledUninstallerUnavailable = "profiled uninstaller unavailable";
inline constexpr const char* kUntrustedUninstallerOwner = "untrusted uninstaller path owner";
inline constexpr const char* kUninstallerACLUnavailable = "uninstaller path ACL unavailable";
inline constexpr const char* kUnsupportedUninstallerACL = "unsupported uninstaller path ACL";
inline constexpr const char* kUninstallerPathWritable =
    "uninstaller path writable outside trusted administrators";
inline constexpr const char* kEXECompletionUnconfirmed =
    "EXE process completion could not be confirmed";
inline constexpr const char* kEXEFailureCode = "EXE process returned a failure code";

// The software EXE stage of the agent cycle, bounded by the caller's
// context (kSoftwareEXEStageLimit). A command is verified at the wall time
// of the moment it is verified. `packageIdentity` is the agent client's
// device certificate and signer: the installer is fetched with a copy of
// the agent's client made from it.
base::Error softwareEXECycle(const base::Context& ctx, platform::HttpClient& client,
                             const std::string& origin, const std::string& stateDir,
                             const std::string& deviceID,
                             const platform::ClientIdentity& packageIdentity);

// Applies a verified policy; every failure is an outcome ("failed" unless
// the run could not be confirmed: "unknown"). The installer runs with
// `stateDir` as its working directory; a download is deleted when this
// returns.
softwareMSIResult applySoftwareEXE(const base::Context& ctx, const std::string& origin,
                                   const std::string& stateDir,
                                   const commands::softwareEXEPolicy& policy,
                                   const platform::ClientIdentity& packageIdentity);

// The product's registration as the profile names it: the uninstall key's
// subkey `UninstallKey` in the profile's registry view.
base::Result<softwareMSIObservation> observeSoftwareEXE(
    const commands::softwareEXEProfile& profile);

// One registration: `keyPath` relative to `parent` (its view), or to the
// local machine hive in `view` when `parent` is null. A missing key, or an
// entry that belongs to an MSI product ("WindowsInstaller" = 1), is not
// present; a missing "DisplayVersion" is present with an empty version; a
// version that cannot be read as text or is longer than 80 UTF-8 bytes is
// kEXERegistrationVersionUnavailable.
base::Result<softwareMSIObservation> readSoftwareEXERegistration(
    const platform::RegistryKey* parent, const std::string& keyPath, platform::RegistryView view);

// Downloads the policy's installer from the executor origin into a new
// "software-download-*.exe" in `stateDir` (size and SHA-256 checked) and
// returns its path. On failure the file is deleted and the download's and
// the close's errors are returned joined.
base::Result<std::string> downloadSoftwareEXE(const base::Context& ctx, const std::string& origin,
                                              const std::string& stateDir,
                                              const commands::softwareEXEPolicy& policy,
                                              const platform::ClientIdentity& packageIdentity);

// The main process's exit code once the job is empty (the program and all
// its descendants ended), polling the job at once and then every
// kSoftwareEXEPollPeriod; kEXECompletionUnconfirmed when `ctx` ends first.
base::Result<uint32_t> waitSoftwareEXE(const base::Context& ctx,
                                       const rustdesk_update::vendorJob& job);

// The uninstaller's full path below the known folder of `root`
// ("program_files" or "program_files_x86"), after checking the file and
// every directory up to and including that folder with
// verifySoftwarePathACL. `args` are the switches it will be given.
base::Result<std::string> protectedSoftwareUninstaller(const std::string& root,
                                                       const std::vector<std::string>& path,
                                                       const std::vector<std::string>& args);

// Empty when the object's owner is LocalSystem, Administrators or
// TrustedInstaller and its access list lets nobody else change it.
base::Error verifySoftwarePathACL(const std::string& path);

namespace detail {

// waitSoftwareEXE with another poll period (tests).
base::Result<uint32_t> waitSoftwareEXE(const base::Context& ctx,
                                       const rustdesk_update::vendorJob& job,
                                       std::chrono::milliseconds period);

}  // namespace detail

}  // namespace software
