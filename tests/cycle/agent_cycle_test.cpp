// The agent cycle against the development server on a simulated machine:
// enrollment from a fresh machine, the proof of identity, renewal, reports
// and the stages that end a cycle early.
#include "cycle/agent_cycle.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/winpath.h"
#include "product/build_info.h"
#include "product/layout.h"
#include "product/local_state.h"
#include "dravix/origins.h"
#include "identity/device_state.h"
#include "identity/enrollment.h"
#include "identity/enrollment_config.h"
#include "identity/signer.h"
#include "migration/migration_probe.h"
#include "platform/crypto.h"
#include "platform/sim/internal.h"
#include "platform/sim/keys_testing.h"
#include "platform/sim/testing.h"
#include "platform/system_error.h"
#include "support/sim_devserver.h"
#include "x509/pem.h"
#include "x509/request.h"

namespace {

using devserver::Listener;
using std::chrono::hours;

// Each test starts from the installed product layout with empty state and configuration
// directories. SetUp returns early when the server fixture's own setup failed fatally.
class AgentCycleTest : public dravix::testing::SimDevServerTest {
 protected:
  void SetUp() override {
    SimDevServerTest::SetUp();
    if (HasFatalFailure()) return;
    auto l = product::installedProductLayout(product::Flavor::Product);
    ASSERT_TRUE(l.ok()) << l.error().text();
    layout = *l;
    sim.makeDirectories(layout.StateDir);
    sim.makeDirectories(layout.ConfigDir);
  }

  // Writes the enrollment configuration through the same local-state writer the agent uses. An
  // empty token means the cycle has nothing to enroll with.
  void writeConfig(const std::string& token) {
    identity::EnrollmentConfig config;
    config.Origin = std::string(dravix::origins::kEnrollmentOrigin);
    config.Token = token;
    config.AuthorityPin = pin();
    config.Hostname = "desk-17";
    config.RustDeskID = "123456789";
    config.ServerID = 7;
    ASSERT_FALSE(product::writeLocalJSON(layout.EnrollmentConfigPath, config));
  }
  identity::EnrollmentConfig readConfig() {
    identity::EnrollmentConfig config;
    EXPECT_FALSE(product::readLocalJSON(layout.EnrollmentConfigPath, config));
    return config;
  }
  // On a failed load the default state is returned, so later comparisons fail visibly.
  identity::DeviceState readIdentity() {
    auto state = identity::loadIdentity(layout.StateDir);
    EXPECT_TRUE(state.ok()) << state.error().text();
    return state.ok() ? *state : identity::DeviceState{};
  }

  base::Error runCycle() { return cycle::nativeCycle(base::Context::Background()); }

  std::vector<std::string> paths() {
    std::vector<std::string> out;
    for (const auto& r : server().requests().entries()) out.push_back(r.path);
    return out;
  }
  // Counts requests to a path on every listener, in the order the server recorded them.
  std::size_t count(const std::string& path) {
    std::size_t n = 0;
    for (const auto& r : server().requests().entries()) n += r.path == path;
    return n;
  }

  // A device enrolled through the cycle itself.
  identity::DeviceState enrolledDevice() {
    server().enrollment().setAutoApprove(true);
    writeConfig(kToken);
    auto err = runCycle();
    EXPECT_FALSE(err) << err.text();
    return readIdentity();
  }

  std::string pemOf(const std::vector<uint8_t>& der) {
    return x509::pemEncode(x509::kPemCertificate, der);
  }
  // The public key from the stored request, so certificates issued here carry the device's own
  // key.
  std::vector<uint8_t> csrSpki(const identity::DeviceState& state) {
    auto block = x509::pemDecodeFirst(state.CSR);
    EXPECT_TRUE(block.ok());
    if (!block.ok()) return {};
    auto request = x509::parseCertificateRequest(block->bytes);
    EXPECT_TRUE(request.ok());
    return request.ok() ? request->spkiDer : std::vector<uint8_t>{};
  }

  product::ProductLayout layout;
};

TEST_F(AgentCycleTest, FreshMachineEnrollsThenCyclesAndTheTokenIsGoneBeforeThePing) {
  writeConfig(kToken);

  // Pending: identifier, key and request are made and stored; the token stays.
  auto err = runCycle();
  // The first cycle creates and stores the identity and request and stops as pending. The token is
  // kept for the next try.
  EXPECT_EQ(err.text(), cycle::kEnrollmentPendingApproval);
  const identity::DeviceState pending = readIdentity();
  ASSERT_FALSE(pending.CSR.empty());
  EXPECT_TRUE(pending.Certificate.empty());
  EXPECT_EQ(readConfig().Token, kToken);

  // Still pending: the same request goes out again.
  EXPECT_EQ(runCycle().text(), cycle::kEnrollmentPendingApproval);
  auto enrollments =
      server().requests().entriesFor(Listener::Enrollment, identity::kEnrollmentPath);
  ASSERT_EQ(enrollments.size(), 2u);
  // The bodies are identical, so the stored request is sent again rather than made anew.
  EXPECT_EQ(enrollments[0].body, enrollments[1].body);
  EXPECT_EQ(readIdentity(), pending);

  // Approved, but the executor refuses the ping: the certificate is stored
  // and the token already removed, so it is never sent again.
  server().enrollment().approve(pending.DeviceID);
  // The ping fails with 503 and is reported by the cycle as a generic rejection.
  server().setFault(cycle::kPingPath, {devserver::FaultAction::Status, 503});
  err = runCycle();
  EXPECT_EQ(err.text(), "server rejected request");
  const identity::DeviceState approved = readIdentity();
  EXPECT_EQ(approved.CSR, pending.CSR);
  EXPECT_FALSE(approved.Certificate.empty());
  EXPECT_FALSE(approved.Authority.empty());
  EXPECT_EQ(readConfig().Token, "");
  const std::string config = sim.readFile(layout.EnrollmentConfigPath);
  // The token must be absent from the raw file, not just empty after parsing.
  EXPECT_EQ(config.find(kToken), std::string::npos);

  // A full cycle: ping, renewal, both reports, the agent update poll, the
  // command polls; no enrollment request without a token.
  server().clearFaults();
  // Only this cycle's requests remain, so the list below gives the order of the cycle's stages.
  server().requests().clearMemory();
  err = runCycle();
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(paths(), (std::vector<std::string>{
                         cycle::kPingPath, identity::kRenewPath, cycle::kInventoryPath,
                         cycle::kDiagnosticsPath, "/v1/native/agent-update/poll",
                         "/v1/native/jobs/poll", "/v1/native/updates/poll",
                         "/v1/native/software-msi/poll", "/v1/native/software-exe/poll-guid"}));
  // Every request, including the renewal, is sent with a client certificate whose common name is
  // the device ID.
  for (const auto& r : server().requests().entries())
    EXPECT_EQ(r.peerCommonName, pending.DeviceID) << r.path;
  auto diagnostics = nlohmann::json::parse(
      server().requests().entriesFor(Listener::Executor, cycle::kDiagnosticsPath)[0].body);
  EXPECT_EQ(diagnostics["tool"], "dRAVix native diagnostics");
}

TEST_F(AgentCycleTest, TokenRemovalThatCannotBeStoredEndsTheCycleAndIsDoneNextTime) {
  server().enrollment().setAutoApprove(true);
  writeConfig(kToken);
  // The directory of the configuration file. The fault only hits moves there, so the identity in
  // the state directory is still stored.
  const std::string configDir =
      layout.EnrollmentConfigPath.substr(0, layout.EnrollmentConfigPath.rfind('\\'));
  sim.addFault("file.move", configDir + "\\.agent-state-*", platform::sim::FaultAction::Fail,
               platform::kErrorAccessDenied);
  auto err = runCycle();
  EXPECT_TRUE(err.hasCode(platform::kErrorAccessDenied)) << err.text();
  // The certificate is stored; the configuration keeps its token; nothing
  // went to the executor.
  const identity::DeviceState enrolled = readIdentity();
  EXPECT_FALSE(enrolled.Certificate.empty());
  EXPECT_EQ(readConfig().Token, kToken);
  // The configuration could not be rewritten, so the cycle stops before any ping with the token
  // still stored.
  EXPECT_EQ(count(cycle::kPingPath), 0u);
  EXPECT_EQ(count(identity::kEnrollmentPath), 1u);

  // The next cycle validates the stored certificate, sends no second
  // enrollment request and removes the token before the ping.
  server().requests().clearMemory();
  err = runCycle();
  EXPECT_FALSE(err) << err.text();
  // The stored certificate is used again, with no second enrollment, and the token is removed this
  // time.
  EXPECT_EQ(count(identity::kEnrollmentPath), 0u);
  EXPECT_EQ(readConfig().Token, "");
  EXPECT_EQ(readIdentity(), enrolled);
}

TEST_F(AgentCycleTest, NoTokenAndNoIdentityCreatesNothing) {
  writeConfig("");
  auto err = runCycle();
  // With an empty token and no identity, the cycle fails with code 2 and stores and sends nothing.
  EXPECT_TRUE(err.hasCode(2)) << err.text();
  EXPECT_FALSE(sim.exists(base::winpath::join(layout.StateDir, identity::kIdentityFile)));
  EXPECT_EQ(server().requests().size(), 0u);
}

TEST_F(AgentCycleTest, MissingOrBrokenConfigurationIsUnavailable) {
  EXPECT_EQ(runCycle().text(), cycle::kConfigurationUnavailable);
  // A truncated configuration gets the same error as a missing one.
  sim.writeFile(layout.EnrollmentConfigPath, "{\"origin\":");
  EXPECT_EQ(runCycle().text(), cycle::kConfigurationUnavailable);
}

TEST_F(AgentCycleTest, StoredCertificateIsValidatedEveryCycleBeforeAnyRequest) {
  identity::DeviceState state = enrolledDevice();
  ASSERT_FALSE(state.Certificate.empty());

  // Issued for the device's own key but valid only from 48 h to 24 h ago, so it has already
  // expired.
  auto expired = server().issueClientCertificate(csrSpki(state), state.DeviceID,
                                                 std::chrono::system_clock::now() - hours(48),
                                                 std::chrono::system_clock::now() - hours(24));
  ASSERT_TRUE(expired.ok()) << expired.error().text();
  state.Certificate = pemOf(expired->der);
  ASSERT_FALSE(identity::storeIdentity(layout.StateDir, state));
  server().requests().clearMemory();

  EXPECT_EQ(runCycle().text(), identity::kUntrustedDeviceCertificate);
  // The certificate is refused locally, before any request goes out.
  EXPECT_EQ(server().requests().size(), 0u);
}

TEST_F(AgentCycleTest, StoredRequestMustMatchTheMachineKey) {
  identity::DeviceState state = enrolledDevice();
  const std::string good = state.CSR;

  struct Case {
    std::string csr;
    const char* text;
  };
  // A request for another key: the one of a second device's machine.
  auto other = identity::openNamespacedMachineSigner("0b7e5a4c-29f1-4d2e-9c3b-6a8d1f0e2b47", true,
                                                     false, false);
  ASSERT_TRUE(other.ok()) << other.error().text();
  auto otherCSR = identity::createDeviceCSR(state.DeviceID, other->get());
  ASSERT_TRUE(otherCSR.ok());
  // Extra text, a second block or no PEM at all make the request invalid. A request for another
  // machine key, or the certificate in the request's place, give "key differs".
  const Case cases[] = {
      {good + "trailing", cycle::kInvalidStoredCSR},    {good + good, cycle::kInvalidStoredCSR},
      {"not a PEM block", cycle::kInvalidStoredCSR},    {*otherCSR, cycle::kStoredCSRKeyDiffers},
      {state.Certificate, cycle::kStoredCSRKeyDiffers},
  };
  for (const Case& c : cases) {
    state.CSR = c.csr;
    ASSERT_FALSE(identity::storeIdentity(layout.StateDir, state));
    EXPECT_EQ(runCycle().text(), c.text) << c.csr.substr(0, 40);
  }
  // The white space enrollment allows after a certificate is allowed here too.
  state.CSR = good + "\r\n \v\f\t\n";
  ASSERT_FALSE(identity::storeIdentity(layout.StateDir, state));
  auto err = runCycle();
  EXPECT_FALSE(err) << err.text();
}

TEST_F(AgentCycleTest, PingMustConfirmThisDevice) {
  enrolledDevice();
  // Whether the ping names another device or is unauthenticated, the cycle ends before the
  // inventory report.
  for (auto answer : {devserver::PingAnswer::OtherDevice, devserver::PingAnswer::Unauthenticated}) {
    server().setPingAnswer(answer);
    server().requests().clearMemory();
    EXPECT_EQ(runCycle().text(), cycle::kUnexpectedAuthenticatedResponse);
    EXPECT_EQ(count(cycle::kInventoryPath), 0u);
  }
}

TEST_F(AgentCycleTest, RenewedCertificateIsConfirmedByASecondPing) {
  const identity::DeviceState before = enrolledDevice();
  // With a renewal issued, one cycle pings with the old certificate, renews, and pings again with
  // the new one.
  server().enrollment().setRenewalAnswer(devserver::RenewalAnswer::Issued);
  server().requests().clearMemory();

  auto err = runCycle();
  ASSERT_FALSE(err) << err.text();
  const identity::DeviceState after = readIdentity();
  EXPECT_NE(after.Certificate, before.Certificate);
  auto pings = server().requests().entriesFor(Listener::Executor, cycle::kPingPath);
  ASSERT_EQ(pings.size(), 2u);
  EXPECT_NE(pings[0].peerCertificateSha256, pings[1].peerCertificateSha256);
  // The reports go out with the new certificate.
  auto inventory = server().requests().entriesFor(Listener::Executor, cycle::kInventoryPath);
  ASSERT_EQ(inventory.size(), 1u);
  // The inventory goes out with the certificate that the second ping confirmed.
  EXPECT_EQ(inventory[0].peerCertificateSha256, pings[1].peerCertificateSha256);

  identity::renewalStatus status;
  ASSERT_FALSE(product::readLocalJSON(
      base::winpath::join(layout.StateDir, identity::kRenewalStatusFile), status));
  EXPECT_EQ(status.State, identity::kRenewalConfirmed);
}

TEST_F(AgentCycleTest, UnconfirmedRenewalKeepsTheNewCertificateForTheNextCycle) {
  identity::DeviceState before = enrolledDevice();
  for (auto answer : {devserver::PingAnswer::OtherDevice, devserver::PingAnswer::Unauthenticated}) {
    SCOPED_TRACE(static_cast<int>(answer));
    server().enrollment().setRenewalAnswer(devserver::RenewalAnswer::Issued);
    // The proving ping is answered normally, the confirming one is not.
    server().setPingAnswer(answer, 1);
    server().requests().clearMemory();
    EXPECT_EQ(runCycle().text(), cycle::kRenewedIdentityNotConfirmed);
    const identity::DeviceState renewed = readIdentity();
    EXPECT_NE(renewed.Certificate, before.Certificate);
    identity::renewalStatus status;
    ASSERT_FALSE(product::readLocalJSON(
        base::winpath::join(layout.StateDir, identity::kRenewalStatusFile), status));
    // The renewal stays saved but not confirmed, and the new certificate is kept.
    EXPECT_EQ(status.State, identity::kRenewalSaved);
    auto pings = server().requests().entriesFor(Listener::Executor, cycle::kPingPath);
    ASSERT_EQ(pings.size(), 2u);
    const std::string confirming = pings[1].peerCertificateSha256;
    EXPECT_NE(pings[0].peerCertificateSha256, confirming);
    // Without confirmation no report goes out.
    EXPECT_EQ(count(cycle::kInventoryPath), 0u);

    // The next cycle proves itself with the stored new certificate.
    server().enrollment().setRenewalAnswer(devserver::RenewalAnswer::NotDue);
    server().setPingAnswer(devserver::PingAnswer::Normal);
    server().requests().clearMemory();
    auto err = runCycle();
    EXPECT_FALSE(err) << err.text();
    pings = server().requests().entriesFor(Listener::Executor, cycle::kPingPath);
    ASSERT_FALSE(pings.empty());
    // The next cycle's first ping uses exactly the certificate that failed to be confirmed.
    EXPECT_EQ(pings[0].peerCertificateSha256, confirming);
    // The next answer compares against the certificate that is now stored.
    before = renewed;
  }
}

TEST_F(AgentCycleTest, ReportRefusalsEndTheCycle) {
  enrolledDevice();
  struct Case {
    const char* path;
    devserver::Fault fault;
    std::string text;
  };
  const Case cases[] = {
      {cycle::kInventoryPath, {devserver::FaultAction::Status, 404}, "server rejected request"},
      {cycle::kDiagnosticsPath, {devserver::FaultAction::Status, 404}, "server rejected request"},
  };
  // A 404 on either report ends the cycle before the command poll, with the generic rejection
  // text.
  for (const Case& c : cases) {
    server().clearFaults();
    server().setFault(c.path, c.fault);
    server().requests().clearMemory();
    EXPECT_EQ(runCycle().text(), c.text) << c.path;
    EXPECT_EQ(count("/v1/native/jobs/poll"), 0u) << c.path;
  }
  server().clearFaults();
  for (const char* path : {cycle::kInventoryPath, cycle::kDiagnosticsPath}) {
    // A report that is received but not accepted gives its own error. Accept is restored so the
    // next path starts clean.
    ASSERT_TRUE(server().devices().setAnswer(path, devserver::BodyAnswer::NotAccepted));
    EXPECT_EQ(runCycle().text(), path == std::string(cycle::kInventoryPath)
                                     ? cycle::kInventoryNotAccepted
                                     : cycle::kDiagnosticsNotAccepted);
    ASSERT_TRUE(server().devices().setAnswer(path, devserver::BodyAnswer::Accept));
  }
}

TEST_F(AgentCycleTest, FailingCommandStageEndsTheCycle) {
  enrolledDevice();
  server().setFault("/v1/native/jobs/poll", {devserver::FaultAction::Status, 404});
  EXPECT_EQ(runCycle().text(), "server rejected request");
}

// The RustDesk update stage runs between the command and the software
// stages: its failure ends the cycle before any software poll.
TEST_F(AgentCycleTest, FailingRustDeskUpdateStageEndsTheCycleBeforeTheSoftwarePoll) {
  enrolledDevice();
  server().setFault("/v1/native/updates/poll", {devserver::FaultAction::Status, 500});
  server().requests().clearMemory();
  EXPECT_EQ(runCycle().text(), "server rejected request");
  // The command poll ran once and the updates poll failed, so no software poll followed.
  EXPECT_EQ(count("/v1/native/jobs/poll"), 1u);
  EXPECT_EQ(count("/v1/native/updates/poll"), 1u);
  EXPECT_EQ(count("/v1/native/software-msi/poll"), 0u);
}

// The agent update stage is the first work stage: its failure ends the
// cycle before any command poll, and so does a state it cannot own.
TEST_F(AgentCycleTest, FailingAgentUpdateStageEndsTheCycleBeforeTheCommandPoll) {
  enrolledDevice();
  server().setFault("/v1/native/agent-update/poll", {devserver::FaultAction::Status, 500});
  server().requests().clearMemory();
  EXPECT_EQ(runCycle().text(), "server rejected request");
  EXPECT_EQ(count("/v1/native/agent-update/poll"), 1u);
  EXPECT_EQ(count("/v1/native/jobs/poll"), 0u);

  server().clearFaults();
  // A state file holding only a schema field is refused as invalid before the update poll, so the
  // command poll does not run either.
  sim.writeFile(layout.InstallDir + "\\.self-update\\state.json", "{\"schema\":1}");
  server().requests().clearMemory();
  EXPECT_EQ(runCycle().text(), "invalid local agent update state");
  EXPECT_EQ(count("/v1/native/agent-update/poll"), 0u);
  EXPECT_EQ(count("/v1/native/jobs/poll"), 0u);
}

TEST_F(AgentCycleTest, ImportedIdentityStopsAfterThePing) {
  const std::string deviceID = "3c9e1f27-8a4b-4d6c-9e2f-1a7b5c3d8e90";
  const std::string keyName = std::string(identity::kLegacyKeyPrefix) + deviceID;
  // A key planted under the legacy prefix and the device ID, so that the legacy signer can open
  // it.
  ASSERT_FALSE(platform::sim::plantKey(keyName, {}));
  auto legacy = identity::openLegacyMachineSigner(deviceID);
  ASSERT_TRUE(legacy.ok()) << legacy.error().text();
  auto csr = identity::createDeviceCSR(deviceID, legacy->get());
  ASSERT_TRUE(csr.ok());

  identity::DeviceState state;
  state.Schema = 1;
  state.LegacyKey = true;
  state.DeviceID = deviceID;
  state.CSR = *csr;
  writeConfig("");
  const std::string probePath =
      base::winpath::join(layout.StateDir, migration::kMigrationProbeFile);
  // The probe marker for this device, which imported identities need.
  migration::MigrationProbe probe{1, migration::kPhaseProbe, deviceID,
                                  "9d8c7b6a-5f4e-4d3c-8b2a-1f0e9d8c7b6a"};
  ASSERT_FALSE(product::writeLocalJSON(probePath, probe));

  // Without certificate and authority an imported identity never enrolls.
  ASSERT_FALSE(identity::storeIdentity(layout.StateDir, state));
  // Without a certificate and an authority the imported identity stops here with no enrollment.
  EXPECT_EQ(runCycle().text(), cycle::kImportedIncomplete);

  auto spki = identity::publicKeySPKI((*legacy)->Public());
  ASSERT_TRUE(spki.ok());
  legacy->reset();
  // Issued for the legacy key, valid from an hour ago until 240 h ahead.
  auto cert =
      server().issueClientCertificate(*spki, deviceID, std::chrono::system_clock::now() - hours(1),
                                      std::chrono::system_clock::now() + hours(240));
  ASSERT_TRUE(cert.ok());
  state.Certificate = pemOf(cert->der);
  state.Authority = caPem();
  ASSERT_FALSE(identity::storeIdentity(layout.StateDir, state));

  // Proven, then held at the gate: no renewal, reports or work.
  EXPECT_EQ(runCycle().text(), cycle::kMigrationGateClosed);
  // Only the ping went out: renewal, reports and work are held back.
  EXPECT_EQ(paths(), std::vector<std::string>{cycle::kPingPath});

  // Without its probe marker the identity is refused before any request.
  std::filesystem::remove(sim.hostPath(probePath));
  server().requests().clearMemory();
  EXPECT_EQ(runCycle().text(), migration::kProbeUnavailable);
  // The identity is refused before any request.
  EXPECT_EQ(server().requests().size(), 0u);
}

}  // namespace
