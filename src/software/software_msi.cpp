/*
 * Runs signed MSI install and remove commands and keeps one receipt file per stage so that each
 * command runs at most once and its result reaches the server. softwareMSICycle first calls
 * pollSoftwareStage, which reports any stored receipt that is not yet reported and holds back new
 * work while the last job is unfinished or unconfirmed. Only then does it poll for a job.
 * executeSoftwareMSICommand verifies the job and hands it to recordSoftwareOperation, which writes
 * the receipt before the machine changes and again with the result. obtainAndApplySoftwareMSI
 * downloads the package, and applySoftwareMSI stages it, runs msiexec and compares registry
 * observations before and after. Every read or write of the receipt file happens under
 * softwareReceiptsLock.
 */
#include "software/software_msi.h"

#include <span>

#include "base/encoding.h"
#include "base/validators.h"
#include "base/winpath.h"
#include "dravix/command_signer_pin.h"
#include "packages/download.h"
#include "packages/msi_staging.h"
#include "packages/release.h"
#include "platform/clock.h"
#include "platform/command_line.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/sysinfo.h"
#include "platform/system_error.h"
#include "product/build_info.h"
#include "product/layout.h"
#include "product/local_state.h"
#include "product/temporary_file.h"
#include "transport/transport.h"

namespace software {

namespace {

// A remove is met when the product is absent. An install is met only when the product is present
// and its version string is exactly equal to the policy's, so an observed "1.2" does not meet a
// policy of "1.2.0".
bool compliant(const commands::softwareMSIPolicy& policy, const softwareMSIObservation& o) {
  if (policy.Action == "remove") return !o.Present;
  return o.Present && o.Version == policy.Version;
}

// A new staging or download file for an MSI, open for reading and writing.
base::Result<product::TemporaryFile> createTemporaryFile(const std::string& dir,
                                                         std::string_view prefix) {
  // The handle can read and write, and its share mode admits only other readers while it is open.
  return product::createTemporaryFile(dir, prefix, kMSISuffix,
                                      platform::kAccessRead | platform::kAccessWrite,
                                      platform::kShareRead);
}

void discard(product::TemporaryFile& t) { product::discardTemporaryFile(t); }

// SHA-256 of the raw payload bytes. The receipt keeps it so that a command ID that comes back with
// different content can be told apart from a plain resend.
base::Result<base::json::Bytes> payloadDigest(std::string_view payload) {
  auto sum = platform::digest(
      platform::HashAlgorithm::Sha256,
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
  if (!sum.ok()) return sum.error();
  return base::json::Bytes(sum->begin(), sum->end());
}

base::Error writeReceipt(const std::string& path, const softwareMSIReceipt& receipt) {
  return product::writeLocalJSON(path, receipt);
}

// The stored receipt, or nullopt when there is none.
base::Result<std::optional<softwareMSIReceipt>> readReceipt(const std::string& path) {
  softwareMSIReceipt receipt;
  // A missing file means no receipt yet. Any other read or parse error is passed up, so the caller
  // never mistakes a damaged receipt for an empty stage.
  if (auto err = product::readLocalJSON(path, receipt)) {
    if (err.hasCode(platform::kErrorFileNotFound)) return std::optional<softwareMSIReceipt>();
    return err;
  }
  return std::optional<softwareMSIReceipt>(std::move(receipt));
}

}  // namespace

base::Result<std::optional<softwareMSIReceipt>> readSoftwareReceipt(const std::string& path) {
  return readReceipt(path);
}

// Before and After stay unset here, because no observation was made or it failed.
softwareMSIResult failedSoftwareResult(const base::Error& err) {
  softwareMSIResult r;
  r.Outcome = kOutcomeFailed;
  r.Error = err.text();
  return r;
}

// A function-local static, so it is created once, on first use, even when first reached from
// several threads.
std::mutex& softwareReceiptsLock() {
  static std::mutex lock;
  return lock;
}

// ---- Observation -------------------------------------------------------------

base::Result<softwareMSIObservation> readSoftwareMSIRegistration(const std::string& keyPath,
                                                                 platform::RegistryView view) {
  auto key = platform::openLocalMachineKey(keyPath, platform::kKeyQueryValue, view);
  if (!key.ok()) {
    // A key that does not exist in this view is reported as a plain absence, not as an error.
    if (key.error().hasCode(platform::kErrorFileNotFound)) return softwareMSIObservation{};
    return key.error();
  }
  auto msi = key->queryValue("WindowsInstaller");
  if (!msi.ok() && !msi.error().hasCode(platform::kErrorFileNotFound)) return msi.error();
  // Unlike the inventory read, which skips such keys, a key that exists but is not marked as a
  // Windows Installer product with the DWORD 1 is an error here.
  if (!msi.ok() || msi->type != platform::RegistryType::Dword || msi->number != 1)
    return base::Error::New(kNotAnMSIProduct);
  softwareMSIObservation o;
  o.Present = true;
  auto version = key->queryValue("DisplayVersion");
  if (!version.ok()) {
    // A product with no "DisplayVersion" counts as present with an empty version, so it cannot
    // meet an install policy.
    if (version.error().hasCode(platform::kErrorFileNotFound)) return o;
    return version.error();
  }
  if (version->type != platform::RegistryType::String &&
      version->type != platform::RegistryType::ExpandString)
    return platform::systemError(platform::kErrorUnsupportedType);
  o.Version = version->text;
  return o;
}

base::Result<softwareMSIObservation> observeSoftwareMSI(const std::string& productCode) {
  const std::string path = std::string(kUninstallKeyPath) + "\\" + productCode;
  // The 64-bit view wins. The 32-bit view is read only when the key is absent from the 64-bit
  // view, and any error stops the search at once.
  for (auto view : {platform::RegistryView::Bits64, platform::RegistryView::Bits32}) {
    auto o = readSoftwareMSIRegistration(path, view);
    if (!o.ok() || o->Present) return o;
  }
  return softwareMSIObservation{};
}

// ---- Applying ----------------------------------------------------------------

std::string softwareMSIOutcome(const commands::softwareMSIPolicy& policy, uint32_t exitCode,
                               const std::optional<softwareMSIObservation>& after) {
  const bool remove = policy.Action == "remove";
  switch (exitCode) {
    case 0:
      // Exit code 0 alone is not success. The observation taken afterwards must confirm the
      // policy, or the outcome is incomplete.
      if (after && compliant(policy, *after)) return remove ? kOutcomeRemoved : kOutcomeInstalled;
      return kOutcomeIncomplete;
    case kMSIUnknownProduct:
      // A remove of a product the installer does not know counts as already met only if the
      // product is confirmed absent afterwards.
      return remove && after && !after->Present ? kOutcomeAlreadyCompliant : kOutcomeIncomplete;
    case kMSIInstallerBusy:
      return kOutcomeInstallerBusy;
    case kMSIRestartInitiated:
    case kMSIRestartRequired:
      return kOutcomeRestartRequired;
    default:
      return kOutcomeFailed;
  }
}

softwareMSIResult applySoftwareMSI(const base::Context& ctx,
                                   const std::optional<std::string>& package,
                                   const commands::softwareMSIPolicy& policy) {
  // The policy is validated here too, so it is checked in this function whichever path leads to
  // it.
  if (auto err = commands::validateSoftwareMSIPolicy(policy)) return failedSoftwareResult(err);
  auto before = observeSoftwareMSI(policy.ProductCode);
  if (!before.ok()) return failedSoftwareResult(before.error());
  softwareMSIResult result;
  result.Outcome = kOutcomeFailed;
  // After starts equal to Before, so every early failure below reports an unchanged machine.
  result.Before = *before;
  result.After = *before;
  if (compliant(policy, *before)) {
    result.Outcome = kOutcomeAlreadyCompliant;
    return result;
  }
  // Returns a copy of the result with its Outcome still failed.
  auto fail = [&](const base::Error& err) {
    result.Error = err.text();
    return result;
  };
  if (auto err = product::managementPreflight()) return fail(err);

  const bool install = policy.Action == "install";
  std::optional<product::TemporaryFile> staging;
  if (install) {
    if (!package) return fail(base::Error::New(kMSIPackageMissing));
    auto layout = product::installedProductLayout(product::buildFlavor());
    if (!layout.ok()) return fail(layout.error());
    if (auto err = product::ensureProductParentAccess(layout->StateDir, false)) return fail(err);
    auto t = createTemporaryFile(layout->StateDir, kSoftwareStagingPrefix);
    if (!t.ok()) return fail(t.error());
    staging = std::move(*t);
    // The package is copied into the staging file and checked against the policy's size and
    // SHA-256. A failure at that step, or at the close, discards the staging file.
    base::Error err = packages::stagePinnedMSI(staging->file, *package, policy.Size, policy.SHA256);
    if (!err) err = staging->file.close();
    if (err) {
      discard(*staging);
      return fail(err);
    }
  }

  auto system = platform::systemDirectory();
  if (!system.ok()) {
    if (staging) discard(*staging);
    return fail(system.error());
  }
  platform::ProcessOptions options;
  // msiexec is taken by full path from the system directory, not looked up on the search path.
  options.imagePath = base::winpath::join(*system, "msiexec.exe");
  options.commandLine = platform::quoteCommandLineArgument(options.imagePath);
  // This gives "/i <staging path>" for an install or "/x <product code>" for a remove, each
  // argument quoted.
  for (const std::string& arg :
       std::vector<std::string>{install ? "/i" : "/x", install ? staging->path : policy.ProductCode,
                                "/quiet", "/norestart"})
    options.commandLine += " " + platform::quoteCommandLineArgument(arg);
  // A stage that ended before the installer starts ends here with a plain
  // failure: nothing ran, so nothing is unconfirmed. Starting the installer
  // only to stop it at once would leave an "unknown" outcome that blocks
  // every later job for a change that never happened.
  if (ctx.done()) {
    if (staging) discard(*staging);
    return fail(ctx.err());
  }
  auto process = platform::createProcess(options);
  if (!process.ok()) {
    if (staging) discard(*staging);
    return fail(process.error());
  }
  auto exit = process->wait(ctx);
  // The installer is bound to the stage: it does not outlive the context.
  if (!exit.ok() && ctx.done()) (void)process->terminate(1);

  // The result is observed even after a failed wait. A failed observation clears After and keeps
  // its error text, which a later branch may overwrite.
  auto after = observeSoftwareMSI(policy.ProductCode);
  if (after.ok()) {
    result.After = *after;
  } else {
    result.After.reset();
    result.Error = after.error().text();
  }
  if (ctx.done()) {
    // Whatever the installer did is unconfirmed; it may still hold the
    // staged package, which therefore stays.
    result.Outcome = kOutcomeUnknown;
    result.Error = kMSICompletionUnconfirmed;
    return result;
  }
  // The wait failed while the context is still live, so the result cannot be known. As in the
  // branch above, the staging file is kept.
  if (!exit.ok()) {
    result.Outcome = kOutcomeUnknown;
    result.Error = exit.error().text();
    return result;
  }
  // The exit code is recorded only when the wait gave one.
  result.InstallerExitCode = static_cast<int64_t>(*exit);
  result.Outcome =
      softwareMSIOutcome(policy, *exit, after.ok() ? std::optional(*after) : std::nullopt);
  if (staging) discard(*staging);
  return result;
}

softwareMSIResult obtainAndApplySoftwareMSI(const base::Context& ctx, const std::string& origin,
                                            const std::string& stateDir,
                                            const commands::softwareMSIPolicy& policy,
                                            const platform::ClientIdentity& packageIdentity) {
  // A remove needs no package, so it goes straight to applySoftwareMSI.
  if (policy.Action == "remove") return applySoftwareMSI(ctx, std::nullopt, policy);

  auto before = observeSoftwareMSI(policy.ProductCode);
  if (!before.ok()) return failedSoftwareResult(before.error());
  // The same check applySoftwareMSI makes, done before any download, so that a product already at
  // the target version costs no transfer.
  if (before->Present && before->Version == policy.Version) {
    softwareMSIResult r;
    r.Outcome = kOutcomeAlreadyCompliant;
    r.Before = *before;
    r.After = *before;
    return r;
  }
  if (auto err = product::ensureProductParentAccess(stateDir, false))
    return failedSoftwareResult(err);
  auto download = createTemporaryFile(stateDir, kSoftwareDownloadPrefix);
  if (!download.ok()) return failedSoftwareResult(download.error());

  base::Error err;
  // With a source URL the package comes from that URL through the general package client. Without
  // one it comes from the origin's package path, through a client bound to packageIdentity that is
  // given kMSIRedirectRejected.
  if (!policy.SourceURL.empty()) {
    auto packageClient = packages::packageHTTPClient();
    err = packageClient.ok() ? packages::downloadPackage(ctx, **packageClient, policy.SourceURL,
                                                         download->file, policy.Size, policy.SHA256)
                             : packageClient.error();
  } else {
    auto url = transport::originURL(origin);
    if (!url.ok()) {
      err = url.error();
    } else {
      auto packageClient =
          packages::executorPackageHTTPClient(packageIdentity, kMSIRedirectRejected);
      err = packageClient.ok() ? packages::downloadPackage(
                                     ctx, **packageClient, url->withPath(kSoftwareMSIPackagePath),
                                     download->file, policy.Size, policy.SHA256)
                               : packageClient.error();
    }
  }
  if (!err) err = download->file.close();
  if (err) {
    discard(*download);
    return failedSoftwareResult(err);
  }
  softwareMSIResult result = applySoftwareMSI(ctx, download->path, policy);
  // applySoftwareMSI worked from its own staged copy, so the download is discarded whatever the
  // outcome.
  discard(*download);
  return result;
}

// ---- Receipts ----------------------------------------------------------------

base::Result<softwareMSIReceipt> recordSoftwareOperation(
    const std::string& stateDir, const std::string& receiptFile, std::string_view payload,
    const commands::NativeCommand& command, const std::function<softwareMSIResult()>& run) {
  // The lock is held for the whole run, msiexec included, so reports and polls wait until the
  // receipt holds the result.
  std::lock_guard<std::mutex> hold(softwareReceiptsLock());
  softwareMSIReceipt next;
  next.ID = command.ID;
  next.IssuedAt = command.IssuedAt;
  auto digest = payloadDigest(payload);
  if (!digest.ok()) return digest.error();
  next.Digest = std::move(*digest);

  const std::string path = base::winpath::join(stateDir, receiptFile);
  auto stored = readReceipt(path);
  if (!stored.ok()) return stored.error();
  if (*stored) {
    const softwareMSIReceipt& old = **stored;
    if (old.ID == next.ID) {
      // The same command with the same content returns the stored receipt and is not run again.
      if (old.Digest == next.Digest) return old;
      return base::Error::New(kSoftwareJobReused);
    }
    // A new job is refused unless the previous job was reported, has a result that is not unknown,
    // and was issued strictly earlier. An equal IssuedAt is refused too.
    if (!old.Reported || !old.Result || old.Result->Outcome == kOutcomeUnknown ||
        old.IssuedAt >= next.IssuedAt)
      return base::Error::New(kOlderOrUnresolvedJob);
  }
  // Recorded before the machine changes: a crash from here on leaves a
  // receipt without a result, which blocks the stage.
  if (auto err = writeReceipt(path, next)) return err;
  next.Result = run();
  // If this write fails, the receipt on disk keeps no result and blocks the stage.
  if (auto err = writeReceipt(path, next)) return err;
  return next;
}

base::Result<softwareMSIReceipt> executeSoftwareMSICommand(
    const std::string& stateDir, const std::string& deviceID, std::string_view payload,
    std::string_view signature, const commands::CommandSignerKey& signerKey, int64_t now,
    const softwareMSIRun& run) {
  // Checks the signature, the target device, the operation kind and the time `now` before anything
  // else.
  auto command = commands::verifyNativeCommandFor(payload, signature, deviceID, signerKey,
                                                  commands::kOperationSoftwareMSI, now);
  if (!command.ok()) return command.error();
  if (!command->Software) return base::Error::New(kMSICommandLacksPolicy);
  const commands::softwareMSIPolicy policy = *command->Software;
  if (auto err = commands::validateSoftwareMSIPolicy(policy)) return err;
  return recordSoftwareOperation(stateDir, kSoftwareMSIReceiptFile, payload, *command,
                                 [&] { return run(policy); });
}

base::Error reportSoftwareMSI(const base::Context& ctx, platform::HttpClient& client,
                              const std::string& origin, const std::string& receiptPath,
                              softwareMSIReceipt& receipt) {
  // A receipt already reported is not sent again.
  if (receipt.Reported) return {};
  if (!base::validDeviceID(receipt.ID) || receipt.IssuedAt <= 0)
    return base::Error::New(kInvalidMSIReceipt);
  softwareMSIReport report{receipt.ID, receipt.Result};
  softwareMSIReportReply reply;
  if (auto err =
          transport::postJSON(ctx, client, origin, kSoftwareMSIReportPath, "", report, reply))
    return err;
  // The server must accept the report and echo the same ID, or the receipt stays unreported and is
  // sent again on the next poll.
  if (!reply.Accepted || reply.ID != receipt.ID) return base::Error::New(kMSIResultNotAcknowledged);
  // The lock is taken only for the write, not during the network call. The caller's receipt
  // changes only after the write succeeds.
  std::lock_guard<std::mutex> hold(softwareReceiptsLock());
  softwareMSIReceipt marked = receipt;
  marked.Reported = true;
  if (auto err = writeReceipt(receiptPath, marked)) return err;
  receipt = std::move(marked);
  return {};
}

base::Result<std::optional<softwarePolledJob>> pollSoftwareStage(const base::Context& ctx,
                                                                 platform::HttpClient& client,
                                                                 const std::string& origin,
                                                                 const std::string& receiptPath,
                                                                 const char* pollPath) {
  using Polled = std::optional<softwarePolledJob>;
  // The receipt is read under the lock and the lock is released before reporting, since
  // reportSoftwareMSI takes it again.
  std::optional<softwareMSIReceipt> stored;
  {
    std::lock_guard<std::mutex> hold(softwareReceiptsLock());
    auto read = readReceipt(receiptPath);
    if (!read.ok()) return read.error();
    stored = std::move(*read);
  }
  if (stored) {
    if (auto err = reportSoftwareMSI(ctx, client, origin, receiptPath, *stored)) return err;
    // An unfinished or unconfirmed job blocks every later one.
    if (!stored->Result || stored->Result->Outcome == kOutcomeUnknown) return Polled();
  }

  commands::CommandPollReply poll;
  if (auto err =
          transport::postJSON(ctx, client, origin, pollPath, "", commands::EmptyRequest{}, poll)) {
    // A not-found reply means there is no job, not an error.
    if (err.is(transport::kNotFound)) return Polled();
    return err;
  }
  if (!poll.Job) return Polled();
  // The signer in the reply must match the pinned signer, or no job is returned.
  auto key = commands::nativeCommandKey(poll.Signer, dravix::kCommandSignerPin);
  if (!key.ok()) return key.error();
  return Polled(softwarePolledJob{std::move(*poll.Job), std::move(*key)});
}

// ---- The stage ---------------------------------------------------------------

base::Error softwareMSICycle(const base::Context& ctx, platform::HttpClient& client,
                             const std::string& origin, const std::string& stateDir,
                             const std::string& deviceID, int64_t now,
                             const platform::ClientIdentity& packageIdentity) {
  const base::MonoTime started = platform::monotonicNow();
  const std::string receiptPath = base::winpath::join(stateDir, kSoftwareMSIReceiptFile);

  auto polled = pollSoftwareStage(ctx, client, origin, receiptPath, kSoftwareMSIPollPath);
  if (!polled.ok()) return polled.error();
  // An empty poll, or a stage held back by an unfinished job, leaves nothing to do.
  if (!*polled) return {};
  const softwarePolledJob& next = **polled;

  // The verification time is `now` plus the seconds that polling took, measured on the monotonic
  // clock.
  const int64_t elapsed =
      std::chrono::duration_cast<std::chrono::seconds>(platform::monotonicNow() - started).count();
  auto receipt = executeSoftwareMSICommand(
      stateDir, deviceID, next.job.Payload, next.job.Signature, next.key, now + elapsed,
      [&](const commands::softwareMSIPolicy& policy) {
        return obtainAndApplySoftwareMSI(ctx, origin, stateDir, policy, packageIdentity);
      });
  if (!receipt.ok()) return receipt.error();
  return reportSoftwareMSI(ctx, client, origin, receiptPath, *receipt);
}

}  // namespace software
