/*
 * Carries out one signed software EXE job: it installs a downloaded setup program or runs a
 * product's own uninstaller, and judges the result by the product's uninstall registration before
 * and after. softwareEXECycle polls for the job, verifies it, hands applySoftwareEXE to
 * recordSoftwareOperation and reports the receipt. applySoftwareEXE either downloads the package
 * or locates an uninstaller whose every directory up to Program Files passes
 * verifySoftwarePathACL. It runs the program through startVendorProcess, waits until the job is
 * empty, and turns the exit code and the new registration into an outcome.
 */
#include "software/software_exe.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "base/time_format.h"
#include "base/winpath.h"
#include "packages/download.h"
#include "packages/release.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/security.h"
#include "platform/sysinfo.h"
#include "platform/system_error.h"
#include "product/layout.h"
#include "product/temporary_file.h"
#include "transport/transport.h"

namespace software {

namespace {

// Only the exact version text matches: a policy of "2.1" is not met by a registration showing
// "2.1.0".
bool compliant(const commands::softwareEXEPolicy& policy, const softwareMSIObservation& o) {
  if (policy.Action == "remove") return !o.Present;
  return o.Present && o.Version == policy.Version;
}

bool trustedPrincipal(std::string_view sid) {
  return sid == base::kSidLocalSystem || sid == base::kSidAdministrators ||
         sid == kTrustedInstallerSID;
}

bool notFound(const base::Error& err) {
  return err.hasCode(platform::kErrorFileNotFound) || err.hasCode(platform::kErrorPathNotFound);
}

}  // namespace

// ---- Observation -------------------------------------------------------------

base::Result<softwareMSIObservation> readSoftwareEXERegistration(
    const platform::RegistryKey* parent, const std::string& keyPath, platform::RegistryView view) {
  // With a parent the key opens in the parent's view and `view` goes unused.
  auto key = parent ? parent->openSubKey(keyPath, platform::kKeyQueryValue)
                    : platform::openLocalMachineKey(keyPath, platform::kKeyQueryValue, view);
  if (!key.ok()) {
    if (key.error().hasCode(platform::kErrorFileNotFound)) return softwareMSIObservation{};
    return key.error();
  }
  auto msi = key->queryValue("WindowsInstaller");
  // A missing "WindowsInstaller" value means an EXE registration; only the DWORD 1 marks an MSI
  // entry, and any other DWORD falls through as an EXE one.
  if (!msi.ok()) {
    if (!msi.error().hasCode(platform::kErrorFileNotFound)) return msi.error();
  } else if (msi->type != platform::RegistryType::Dword) {
    return platform::systemError(platform::kErrorUnsupportedType);
  } else if (msi->number == 1) {
    // The entry of an MSI product: not an EXE registration.
    return softwareMSIObservation{};
  }

  softwareMSIObservation o;
  o.Present = true;
  auto version = key->queryValue("DisplayVersion");
  if (!version.ok()) {
    if (version.error().hasCode(platform::kErrorFileNotFound)) return o;
    // Any other read failure is reported as the version being unavailable, not as the raw system
    // error.
    return base::Error::New(kEXERegistrationVersionUnavailable);
  }
  // The limit counts the text's UTF-8 bytes, not the stored UTF-16 size.
  if ((version->type != platform::RegistryType::String &&
       version->type != platform::RegistryType::ExpandString) ||
      version->text.size() > kMaxEXEDisplayVersion)
    return base::Error::New(kEXERegistrationVersionUnavailable);
  o.Version = version->text;
  return o;
}

base::Result<softwareMSIObservation> observeSoftwareEXE(
    const commands::softwareEXEProfile& profile) {
  // Any value other than "32" selects the 64-bit view.
  const auto view = profile.RegistryView == "32" ? platform::RegistryView::Bits32
                                                 : platform::RegistryView::Bits64;
  return readSoftwareEXERegistration(
      nullptr, std::string(kUninstallKeyPath) + "\\" + profile.UninstallKey, view);
}

// ---- Uninstaller location ------------------------------------------------------

base::Error verifySoftwarePathACL(const std::string& path) {
  auto sd = platform::readSecurity(path);
  if (!sd.ok()) return sd.error();
  if (sd->owner.empty() || !trustedPrincipal(sd->owner))
    return base::Error::New(kUntrustedUninstallerOwner);
  // On Windows a null DACL grants everyone full access, and without a DACL no entries can be
  // checked, so neither case can show the path protected.
  if (!sd->daclPresent || sd->daclNull) return base::Error::New(kUninstallerACLUnavailable);
  for (const base::Ace& ace : sd->dacl) {
    // Inherit-only entries apply only to objects created below, not to this object.
    if (ace.flags & base::kAceInheritOnly) continue;
    // Deny entries only take rights away, so they never make a path writable.
    if (ace.type == base::kAceAccessDenied) continue;
    if (ace.type != base::kAceAccessAllowed) return base::Error::New(kUnsupportedUninstallerACL);
    if (trustedPrincipal(ace.sid)) continue;
    if (ace.mask & kUninstallerPathWriteRights) return base::Error::New(kUninstallerPathWritable);
  }
  return {};
}

base::Result<std::string> protectedSoftwareUninstaller(const std::string& root,
                                                       const std::vector<std::string>& path,
                                                       const std::vector<std::string>& args) {
  (void)args;  // checked with the policy; the job is given them
  // Any root other than "program_files_x86" resolves to the 64-bit Program Files folder.
  auto folder = platform::knownFolderPath(root == "program_files_x86"
                                              ? platform::KnownFolder::ProgramFilesX86
                                              : platform::KnownFolder::ProgramFilesX64);
  if (!folder.ok() || folder->empty()) return base::Error::New(kProgramFilesUnavailable);
  std::string file = *folder;
  for (const std::string& segment : path) file = base::winpath::join(file, segment);
  // The folder as the walk up from the file meets it (a trailing separator
  // of the answer is not part of it).
  while (folder->size() > 3 && (folder->back() == '\\' || folder->back() == '/'))
    folder->pop_back();
  if (auto err = product::safeLocalPath(file)) return err;

  // The file and every directory above it up to the known folder, checked
  // from the folder down, so a directory anyone may change is refused
  // before anything below it is trusted.
  std::vector<std::string> chain{file};
  // Example: root "program_files" with path {"Vendor", "uninst.exe"} gives the chain of the file,
  // Program Files\Vendor and Program Files, which is checked in reverse, from the folder down. The
  // walk compares against the trimmed folder. If it reaches a root without meeting that folder,
  // the file is not below it and is refused.
  for (std::string p = file; !base::winpath::equalFold(p, *folder);) {
    std::string up = base::winpath::parent(p);
    if (up == p) return base::Error::New(kProgramFilesUnavailable);
    chain.push_back(up);
    p = std::move(up);
  }
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if (auto err = verifySoftwarePathACL(*it)) {
      // A missing file or directory anywhere on the chain reads as the uninstaller being
      // unavailable rather than as a system error.
      if (notFound(err)) return base::Error::New(kProfiledUninstallerUnavailable);
      return err;
    }
  }
  auto attributes = platform::fileAttributes(file);
  // The ACL checks accept directories too, so this rejects a path that names a directory or whose
  // attributes cannot be read.
  if (!attributes.ok() || (*attributes & platform::kAttrDirectory))
    return base::Error::New(kProfiledUninstallerUnavailable);
  return file;
}

// ---- Running -----------------------------------------------------------------

namespace detail {

base::Result<uint32_t> waitSoftwareEXE(const base::Context& ctx,
                                       const rustdesk_update::vendorJob& job,
                                       std::chrono::milliseconds period) {
  // The job is listed at once, before any pause; a listing error, an incomplete listing included,
  // ends the wait as an error.
  for (;;) {
    auto ids = job.pids();
    if (!ids.ok()) return ids.error();
    // The exit code is taken only when the whole job is empty, so an installer whose launcher
    // exits early is still waited on through its children.
    if (ids->empty()) return job.process.exitCode();
    // A pause that returns true counts like the context ending: completion is unconfirmed rather
    // than failed.
    if (ctx.done() || platform::pause(ctx, period))
      return base::Error::New(kEXECompletionUnconfirmed);
  }
}

}  // namespace detail

base::Result<uint32_t> waitSoftwareEXE(const base::Context& ctx,
                                       const rustdesk_update::vendorJob& job) {
  return detail::waitSoftwareEXE(ctx, job, kSoftwareEXEPollPeriod);
}

base::Result<std::string> downloadSoftwareEXE(const base::Context& ctx, const std::string& origin,
                                              const std::string& stateDir,
                                              const commands::softwareEXEPolicy& policy,
                                              const platform::ClientIdentity& packageIdentity) {
  auto url = transport::originURL(origin);
  if (!url.ok()) return url.error();
  auto client = packages::executorPackageHTTPClient(packageIdentity, kEXERedirectRejected);
  if (!client.ok()) return client.error();
  auto download = product::createTemporaryFile(stateDir, kSoftwareDownloadPrefix, kEXESuffix,
                                               platform::kAccessRead | platform::kAccessWrite,
                                               platform::kShareRead);
  if (!download.ok()) return download.error();
  base::Error fetched =
      packages::downloadPackage(ctx, **client, url->withPath(kSoftwareEXEPackagePath),
                                download->file, policy.Size, policy.SHA256);
  // The file is closed on every path; a close failure alone also discards the download, and both
  // errors are joined.
  base::Error closed = download->file.close();
  if (fetched || closed) {
    product::discardTemporaryFile(*download);
    return base::join({std::move(fetched), std::move(closed)});
  }
  return download->path;
}

// ---- Applying ----------------------------------------------------------------

softwareMSIResult applySoftwareEXE(const base::Context& ctx, const std::string& origin,
                                   const std::string& stateDir,
                                   const commands::softwareEXEPolicy& policy,
                                   const platform::ClientIdentity& packageIdentity) {
  auto before = observeSoftwareEXE(policy.Profile);
  if (!before.ok()) return failedSoftwareResult(before.error());
  softwareMSIResult result;
  // The outcome starts as failed and fail keeps any outcome already set, so only run's wait
  // failure turns into unknown; After starts as Before, so an early failure reports the
  // registration unchanged.
  result.Outcome = kOutcomeFailed;
  result.Before = *before;
  result.After = *before;
  if (compliant(policy, *before)) {
    result.Outcome = kOutcomeAlreadyCompliant;
    return result;
  }
  auto fail = [&](const base::Error& err) {
    result.Error = err.text();
    return result;
  };
  // Another version is never overwritten or removed.
  if (before->Present && before->Version != policy.Version)
    return fail(base::Error::New(kEXEVersionDiffers));
  if (auto err = product::managementPreflight()) return fail(err);
  if (auto err = product::ensureProductParentAccess(stateDir, false)) return fail(err);

  const bool install = policy.Action == "install";
  std::string program;
  // The download path is kept apart from `program` so that only a download, never an uninstaller,
  // is deleted afterwards.
  std::optional<std::string> download;
  if (install) {
    auto path = downloadSoftwareEXE(ctx, origin, stateDir, policy, packageIdentity);
    if (!path.ok()) return fail(path.error());
    program = *path;
    download = std::move(*path);
  } else {
    const auto& uninstaller = policy.Profile.Uninstaller;
    auto path = protectedSoftwareUninstaller(uninstaller.Root, uninstaller.Path, uninstaller.Args);
    if (!path.ok()) return fail(path.error());
    program = std::move(*path);
  }
  const std::vector<std::string>& args =
      install ? policy.Profile.InstallArgs : policy.Profile.Uninstaller.Args;

  // Runs the program to its end (or until the stage ends), then closes the
  // job, which kills whatever is still in it, and deletes the download.
  auto run = [&]() -> base::Result<uint32_t> {
    // Nothing has started yet: a stage that ended is a plain failure.
    if (ctx.done()) return ctx.err();
    auto job = rustdesk_update::startVendorProcess(program, stateDir, args);
    if (!job.ok()) return job.error();
    auto exit = waitSoftwareEXE(ctx, *job);
    if (!exit.ok()) {
      // Whatever is left is ended before the download is deleted (closing
      // the job alone ends it too, but without waiting for it).
      (void)job->killAndClose();
      // Unknown, not failed: the program may already have made its changes when the wait gave up.
      result.Outcome = kOutcomeUnknown;
      return exit.error();
    }
    (void)job->close();
    return *exit;
  };
  auto exit = run();
  // Deleted once run has returned and the job holding the installer is closed; a failed delete is
  // ignored.
  if (download) (void)platform::deleteFile(*download);
  if (!exit.ok()) return fail(exit.error());

  result.InstallerExitCode = static_cast<int64_t>(*exit);
  auto after = observeSoftwareEXE(policy.Profile);
  if (after.ok()) {
    result.After = *after;
  } else {
    // An unreadable registration after the run leaves After empty rather than showing the Before
    // copy.
    result.After.reset();
  }
  switch (*exit) {
    case 0:
      // Exit code 0 alone is not success: the registration must be readable and now match the
      // policy, or the outcome is incomplete.
      if (!after.ok()) {
        result.Outcome = kOutcomeIncomplete;
        result.Error = after.error().text();
      } else {
        result.Outcome = compliant(policy, *after) ? (install ? kOutcomeInstalled : kOutcomeRemoved)
                                                   : kOutcomeIncomplete;
      }
      break;
    // A restart code is reported as restart required without consulting the registration.
    case kMSIRestartInitiated:
    case kMSIRestartRequired:
      result.Outcome = kOutcomeRestartRequired;
      break;
    default:
      // The code itself stays in InstallerExitCode; Error holds only the fixed text.
      result.Outcome = kOutcomeFailed;
      result.Error = kEXEFailureCode;
      break;
  }
  return result;
}

// ---- The stage ---------------------------------------------------------------

base::Error softwareEXECycle(const base::Context& ctx, platform::HttpClient& client,
                             const std::string& origin, const std::string& stateDir,
                             const std::string& deviceID,
                             const platform::ClientIdentity& packageIdentity) {
  const std::string receiptPath = base::winpath::join(stateDir, kSoftwareEXEReceiptFile);
  auto polled = pollSoftwareStage(ctx, client, origin, receiptPath, kSoftwareEXEPollPath);
  if (!polled.ok()) return polled.error();
  // No job this cycle is not an error.
  if (!*polled) return {};
  const softwarePolledJob& next = **polled;
  // Verification requires the EXE policy and validates it.
  auto command = commands::verifyNativeCommandFor(next.job.Payload, next.job.Signature, deviceID,
                                                  next.key, commands::kOperationSoftwareEXE,
                                                  base::toUnixSeconds(platform::wallNow()));
  if (!command.ok()) return command.error();
  if (!command->Executable) return base::Error::New(commands::kEXEPolicyMissing);
  const commands::softwareEXEPolicy policy = *command->Executable;
  // applySoftwareEXE is handed to recordSoftwareOperation as a callback, so whether it runs
  // follows that receipt's rules.
  auto receipt = recordSoftwareOperation(
      stateDir, kSoftwareEXEReceiptFile, next.job.Payload, *command,
      [&] { return applySoftwareEXE(ctx, origin, stateDir, policy, packageIdentity); });
  if (!receipt.ok()) return receipt.error();
  return reportSoftwareMSI(ctx, client, origin, receiptPath, *receipt);
}

}  // namespace software
