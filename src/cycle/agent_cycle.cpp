/*
 * Runs one agent cycle against the server. It loads the enrollment configuration and stored device
 * identity, makes sure a signing request exists and matches the machine key, enrolls or reuses the
 * stored certificate, proves identity with a ping, asks for renewal, posts inventory and
 * diagnostics, then runs the agent update, command, RustDesk update and software stages and the
 * software inventories in a fixed order. Each step returns its error at once, so the first failure
 * ends the cycle and later steps do not run. Identity changes are stored before a later step
 * relies on them, and the stages that do work each get their own timeout derived from ctx.
 */
#include "cycle/agent_cycle.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "base/time_format.h"
#include "base/winpath.h"
#include "diagnostics/command_journal.h"
#include "product/build_info.h"
#include "product/layout.h"
#include "product/local_state.h"
#include "inventory/inventory.h"
#include "diagnostics/diagnostic.h"
#include "dravix/command_signer_pin.h"
#include "dravix/origins.h"
#include "identity/device_state.h"
#include "identity/enrollment.h"
#include "identity/enrollment_config.h"
#include "identity/signer.h"
#include "lifecycle/self_update_stage.h"
#include "transport/transport.h"
#include "migration/migration_probe.h"
#include "base/validators.h"
#include "platform/clock.h"
#include "platform/crypto.h"
#include "rustdesk_update/update_journal.h"
#include "rustdesk_update/update_run.h"
#include "software/software_exe.h"
#include "software/software_inventory.h"
#include "software/software_msi.h"
#include "x509/pem.h"
#include "x509/request.h"

namespace cycle {
namespace {

// The stored request must be one PEM block (white space aside) that parses,
// verifies, names the device and holds exactly the machine key.
base::Error checkStoredCSR(const identity::DeviceState& state, identity::cngSigner& signer) {
  // Only the first PEM block counts; a decode failure or anything but white space after it gives
  // kInvalidStoredCSR, while every later mismatch gives kStoredCSRKeyDiffers.
  auto block = x509::pemDecodeFirst(state.CSR);
  if (!block.ok() || !base::onlyWhiteSpace(std::string_view(state.CSR).substr(block->end)))
    return base::Error::New(kInvalidStoredCSR);
  auto differ = [] { return base::Error::New(kStoredCSRKeyDiffers); };
  if (block->type != x509::kPemCertificateRequest) return differ();
  auto request = x509::parseCertificateRequest(block->bytes);
  // A parse failure and a non-empty verification error are both reported as a differing key.
  if (!request.ok() || x509::verifyCertificateRequest(platform::systemCrypto(), block->bytes))
    return differ();
  // The request must name this DeviceID and carry an SPKI byte-for-byte equal to the signer's
  // public key.
  if (request->subjectCommonName != state.DeviceID) return differ();
  auto spki = identity::publicKeySPKI(signer.Public());
  if (!spki.ok() || *spki != request->spkiDer) return differ();
  return base::Error();
}

// The client presents the given certificate with the signer's key; nativeCycle calls this again
// after renewal with the new certificate.
base::Result<std::unique_ptr<platform::HttpClient>> deviceClient(
    const std::vector<uint8_t>& certificateDer, identity::cngSigner& signer) {
  transport::TLSSettings tls;
  tls.clientCertificate =
      platform::ClientIdentity{certificateDer, signer.digestSigner(), signer.KeyName()};
  return transport::newAgentHTTPClient(tls);
}

// POSTs the ping and checks that the server saw this device.
base::Error ping(const base::Context& ctx, platform::HttpClient& client, std::string_view origin,
                 const std::string& deviceID, const char* mismatchText) {
  PingReply reply;
  if (auto err = transport::postJSON(ctx, client, origin, kPingPath, "", PingRequest{}, reply))
    return err;
  // Both Authenticated and a matching DeviceID are required; mismatchText lets the first ping and
  // the post-renewal check fail with different messages.
  if (!reply.Authenticated || reply.DeviceID != deviceID) return base::Error::New(mismatchText);
  return base::Error();
}

template <class Report>
base::Error postReport(const base::Context& ctx, platform::HttpClient& client,
                       std::string_view origin, const char* path, const Report& report,
                       const char* notAcceptedText) {
  AcceptedReply reply;
  if (auto err = transport::postJSON(ctx, client, origin, path, "", report, reply)) return err;
  // A transport success with Accepted false still fails, with the caller's text.
  if (!reply.Accepted) return base::Error::New(notAcceptedText);
  return base::Error();
}

}  // namespace

base::Error nativeCycle(const base::Context& ctx) {
  const std::string_view executorOrigin = dravix::origins::kExecutorOrigin;

  // Preparation.
  auto layout = product::installedProductLayout(product::buildFlavor());
  if (!layout.ok()) return layout.error();
  identity::EnrollmentConfig config;
  // Any read failure is reported only as kConfigurationUnavailable; the underlying error is
  // dropped.
  if (product::readLocalJSON(layout->EnrollmentConfigPath, config))
    return base::Error::New(kConfigurationUnavailable);
  // The origin is checked for form before any request; the parsed value is not kept.
  if (auto origin = transport::originURL(config.Origin); !origin.ok()) return origin.error();
  // The second argument is true only while an enrollment token is still present.
  auto loaded = identity::loadCycleIdentity(layout->StateDir, !config.Token.empty());
  if (!loaded.ok()) return loaded.error();
  identity::DeviceState state = std::move(*loaded);

  // Key and signing request.
  if (state.LegacyKey && state.CSR.empty()) return base::Error::New(kImportedWithoutCSR);
  auto opened = identity::openDeviceSigner(state.CSR.empty(), state, product::buildFlavor());
  if (!opened.ok()) return opened.error();
  std::unique_ptr<identity::cngSigner> signer = std::move(*opened);
  // A new request is stored before it is checked, so a later cycle reuses the same request instead
  // of making another.
  if (state.CSR.empty()) {
    auto csr = identity::createDeviceCSR(state.DeviceID, signer.get());
    if (!csr.ok()) return csr.error();
    state.CSR = *csr;
    if (auto err = identity::storeIdentity(layout->StateDir, state)) return err;
  }
  // The check also covers a request made just now.
  if (auto err = checkStoredCSR(state, *signer)) return err;

  // Enrollment.
  if (state.LegacyKey && (state.Certificate.empty() || state.Authority.empty()))
    return base::Error::New(kImportedIncomplete);
  identity::EnrollmentResponse enrollment;
  // Without a stored certificate the device enrolls over a client with no client certificate; with
  // one, the stored certificate is treated as approved and revalidated.
  const bool newCertificate = state.Certificate.empty();
  if (newCertificate) {
    auto client = transport::newAgentHTTPClient({});
    if (!client.ok()) return client.error();
    if (auto err = identity::requestEnrollment(ctx, **client, config.Origin, config.Token,
                                               state.DeviceID, state.CSR, config.Hostname,
                                               config.RustDeskID, config.ServerID, enrollment))
      return err;
    // A pending enrollment stores nothing, so the next cycle enrolls again with the same request.
    if (enrollment.State == identity::kEnrollmentPending)
      return base::Error::New(kEnrollmentPendingApproval);
  } else {
    enrollment.State = identity::kEnrollmentApproved;
    enrollment.Certificate = state.Certificate;
    enrollment.Authority = state.Authority;
  }
  // Both paths are checked against the authority pin, the signer and the current wall time on
  // every cycle.
  auto certificate = identity::validateEnrollment(
      enrollment.State, enrollment.Certificate, enrollment.Authority, state.DeviceID,
      config.AuthorityPin, signer.get(), platform::wallNow());
  if (!certificate.ok()) return certificate.error();
  // The certificate and authority are stored only after validation succeeded.
  if (newCertificate) {
    state.Certificate = enrollment.Certificate;
    state.Authority = enrollment.Authority;
    if (auto err = identity::storeIdentity(layout->StateDir, state)) return err;
  }
  // If rewriting the configuration fails, the cycle ends with that error and the token stays in
  // the file.
  if (!config.Token.empty()) {
    // The token has served its purpose once the certificate validated; it
    // is never sent again.
    config.Token.clear();
    if (auto err = product::writeLocalJSON(layout->EnrollmentConfigPath, config)) return err;
  }
  // A legacy-key device fails the cycle when its migration probe cannot be loaded.
  if (state.LegacyKey) {
    migration::MigrationProbe probe;
    if (auto err = migration::loadMigrationProbe(layout->StateDir, state.DeviceID, probe))
      return err;
  }

  // Proof of identity and renewal.
  platform::ClientIdentity identityForPackages{certificate->der, signer->digestSigner(),
                                               signer->KeyName()};
  // identityForPackages holds the certificate for stages that build their own clients; it is
  // switched to the renewed certificate below.
  auto client = deviceClient(certificate->der, *signer);
  if (!client.ok()) return client.error();
  if (auto err =
          ping(ctx, **client, executorOrigin, state.DeviceID, kUnexpectedAuthenticatedResponse))
    return err;
  // A legacy-key device stops right after a successful ping, before renewal, reports or any work
  // stage.
  if (state.LegacyKey) return base::Error::New(kMigrationGateClosed);

  auto renewal =
      identity::renewIdentity(ctx, **client, executorOrigin, layout->StateDir, signer.get(), state,
                              config.AuthorityPin, platform::wallNow());
  if (!renewal.ok()) return renewal.error();
  // The renewed certificate must first be accepted by a ping through a new client; only then is
  // the confirmed status written and the client replaced.
  if (renewal->renewed) {
    state = renewal->identity;
    auto renewedClient = deviceClient(renewal->renewed->der, *signer);
    if (!renewedClient.ok()) return renewedClient.error();
    if (auto err = ping(ctx, **renewedClient, executorOrigin, state.DeviceID,
                        kRenewedIdentityNotConfirmed))
      return err;
    identity::renewalStatus status{identity::kRenewalConfirmed,
                                   base::formatRFC3339(platform::wallNow()),
                                   base::formatRFC3339(renewal->renewed->notAfter)};
    if (auto err = identity::writeRenewalStatus(layout->StateDir, status)) return err;
    // From here every report and stage uses the client with the renewed certificate.
    client = std::move(renewedClient);
    identityForPackages.certificateDer = renewal->renewed->der;
  }

  // Reports.
  if (auto err = postReport(ctx, **client, executorOrigin, kInventoryPath, inventory::collectInventory(),
                            kInventoryNotAccepted))
    return err;
  // Inventory is posted before diagnostics; either one not accepted ends the cycle before any work
  // stage.
  if (auto err = postReport(ctx, **client, executorOrigin, kDiagnosticsPath,
                            diagnostics::collectDiagnostics(), kDiagnosticsNotAccepted))
    return err;

  // Work. Each stage reads the wall clock when it begins, so a slow earlier
  // stage cannot make it judge fresh commands by a stale time.
  {
    // The agent update stage's limit runs from its start; its download
    // makes a client of its own from the same device identity.
    const base::Context limited = ctx.withTimeout(kSelfUpdateStageLimit);
    transport::TLSSettings tls;
    tls.clientCertificate = identityForPackages;
    // The timeout starts when limited is made, so each stage's limit counts from its own start,
    // not from the cycle's.
    if (auto err = lifecycle::selfUpdateCycle(
            limited, **client, tls, executorOrigin, state.DeviceID, product::kArchitecture,
            product::flavorName(product::buildFlavor()), *layout,
            base::toUnixSeconds(platform::wallNow())))
      return err;
  }
  // The command stage runs under ctx with no limit of its own and gets a callback that collects
  // fresh diagnostics each time it is called.
  if (auto err = diagnostics::nativeCommandCycle(
          ctx, **client, std::string(executorOrigin), layout->StateDir, state.DeviceID,
          std::string(dravix::kCommandSignerPin), base::toUnixSeconds(platform::wallNow()),
          [] { return diagnostics::collectDiagnostics(); }))
    return err;
  {
    // The RustDesk update stage's limit runs from its start; the update a
    // command orders runs under it too, so a slow poll leaves it less time.
    const base::Context limited = ctx.withTimeout(kRustDeskUpdateStageLimit);
    const product::Flavor flavor = product::buildFlavor();
    if (auto err = rustdesk_update::nativeReleaseUpdateCycle(
            limited, **client, std::string(executorOrigin), layout->StateDir, state.DeviceID,
            std::string(dravix::kCommandSignerPin), base::toUnixSeconds(platform::wallNow()),
            [&](const packages::RustDeskRelease& release) {
              // The callback uses limited, so an ordered update shares the time left in this
              // stage's limit.
              return rustdesk_update::runUpdateRelease(limited, flavor, release);
            }))
      return err;
  }
  {
    // The software stage's limit runs from its start and is released when
    // the cycle ends.
    const base::Context limited = ctx.withTimeout(kSoftwareMSIStageLimit);
    // The MSI stage gets its own wall time taken at its start, plus the package identity, renewed
    // if renewal happened.
    if (auto err = software::softwareMSICycle(
            limited, **client, std::string(executorOrigin), layout->StateDir, state.DeviceID,
            base::toUnixSeconds(platform::wallNow()), identityForPackages))
      return err;
  }
  {
    // The software EXE stage has a limit of its own from its start; the
    // installer it runs is bound to it.
    const base::Context limited = ctx.withTimeout(software::kSoftwareEXEStageLimit);
    // Unlike the stages before it, this stage is passed no current time.
    if (auto err = software::softwareEXECycle(limited, **client, std::string(executorOrigin),
                                              layout->StateDir, state.DeviceID,
                                              identityForPackages))
      return err;
  }

  // Software inventories, each under a limit of its own that its collection
  // counts against. A server that does not take one (404) ends the cycle
  // there, successfully.
  {
    const base::Context limited = ctx.withTimeout(kSoftwareInventoryLimit);
    auto err = postReport(limited, **client, executorOrigin, software::kSoftwareInventoryPath,
                          software::collectSoftwareMSIInventory(), kSoftwareInventoryNotAccepted);
    // A 404 here returns success and also skips the EXE inventory below.
    if (err.is(transport::kNotFound)) return base::Error();
    if (err) return err;
  }
  {
    const base::Context limited = ctx.withTimeout(kSoftwareInventoryLimit);
    auto err = postReport(limited, **client, executorOrigin, software::kSoftwareEXEInventoryPath,
                          software::collectSoftwareEXEInventory(), kEXEInventoryNotAccepted);
    // Here a 404 ends the cycle successfully as well, since this is the last step.
    if (err.is(transport::kNotFound)) return base::Error();
    if (err) return err;
  }

  // Every stage and both software inventories have completed.
  return base::Error();
}

}  // namespace cycle
