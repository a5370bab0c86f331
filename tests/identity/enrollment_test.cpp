// Enrollment and renewal against the running development server on a
// simulated machine: a real machine key, real CSRs signed through it, real
// certificates from the server's authority, mutual TLS for renewal.
#include "identity/enrollment.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/time_format.h"
#include "dravix/origins.h"
#include "identity/device_state.h"
#include "identity/signer.h"
#include "transport/transport.h"
#include "platform/files.h"
#include "platform/sim/internal.h"
#include "support/ping_records.h"
#include "support/sim_devserver.h"
#include "x509/pem.h"

namespace {

using namespace std::chrono_literals;
using devserver::IssueFault;
using devserver::Listener;
using devserver::RenewalAnswer;

// Enrollment requests go to the enrollment origin; ping and renewal, which use mutual TLS, go to
// the executor origin.
const std::string kEnrollmentOrigin(dravix::origins::kEnrollmentOrigin);
const std::string kExecutorOrigin(dravix::origins::kExecutorOrigin);
constexpr const char* kHostname = "pc-01";
constexpr const char* kRustDeskID = "123456789";

using dravix::testing::Ping;
using dravix::testing::PingReply;

// Reads from the host file system, not the simulated one; used to scan the request log and the
// simulated root for the token.
std::string readHostFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Each test has a running development server and a simulated machine. The state directory is only
// created when the base SetUp did not fail fatally.
class EnrollmentTest : public dravix::testing::SimDevServerTest {
 protected:
  const std::string dir = "C:\\ProgramData\\dRAVix\\Agent\\state";
  const std::string identityPath = dir + "\\identity.json";
  const std::string statusPath = dir + "\\renewal-status.json";

  void SetUp() override {
    SimDevServerTest::SetUp();
    if (HasFatalFailure()) return;
    sim.makeDirectories(dir);
  }
  void TearDown() override {
    // The signer is released before the base fixture tears down.
    signer.reset();
    SimDevServerTest::TearDown();
  }

  // The first steps of a cycle: the identity (new allowed), its key (created
  // while there is no CSR) and, when missing, the CSR, stored.
  identity::DeviceState prepareIdentity() {
    auto state = identity::loadCycleIdentity(dir, true);
    EXPECT_TRUE(state.ok()) << state.error().text();
    // On failure an empty state is returned, and the caller's own assertions then fail.
    if (!state.ok()) return {};
    // Passing CSR.empty() creates a key only while no CSR exists, so a later cycle reopens the key
    // that signed the stored CSR instead of replacing it.
    auto s = identity::openDeviceSigner(state->CSR.empty(), *state, product::Flavor::Product);
    EXPECT_TRUE(s.ok()) << s.error().text();
    if (!s.ok()) return {};
    signer = std::move(*s);
    if (state->CSR.empty()) {
      auto csr = identity::createDeviceCSR(state->DeviceID, signer.get());
      EXPECT_TRUE(csr.ok()) << csr.error().text();
      state->CSR = csr.ok() ? *csr : "";
      EXPECT_FALSE(identity::storeIdentity(dir, *state));
    }
    return *state;
  }

  // Enrolls without a client certificate, using the bearer token, the fixed hostname and RustDesk
  // id, and initial server id 7, which the first test finds in the request body.
  base::Error enroll(const identity::DeviceState& state, identity::EnrollmentResponse& response,
                     const std::string& token = kToken) {
    auto client = transport::newAgentHTTPClient({});
    if (!client.ok()) return client.error();
    return identity::requestEnrollment(base::Context::Background(), **client, kEnrollmentOrigin,
                                       token, state.DeviceID, state.CSR, kHostname, kRustDeskID, 7,
                                       response);
  }

  // Validates at now unless a time is given, against pin() and the fixture's signer, so tests can
  // move the clock for validity checks.
  base::Result<x509::Certificate> validate(const identity::DeviceState& state,
                                           const identity::EnrollmentResponse& r,
                                           platform::WallTime now = platform::wallNow()) {
    return identity::validateEnrollment(r.State, r.Certificate, r.Authority, state.DeviceID, pin(),
                                        signer.get(), now);
  }

  // A device enrolled through the server, with certificate and authority
  // stored.
  identity::DeviceState enrolled() {
    // Auto-approval makes the first request come back approved, so one call yields a certificate.
    server().enrollment().setAutoApprove(true);
    auto state = prepareIdentity();
    identity::EnrollmentResponse r;
    auto err = enroll(state, r);
    EXPECT_FALSE(err) << err.text();
    auto cert = validate(state, r);
    EXPECT_TRUE(cert.ok()) << cert.error().text();
    state.Certificate = r.Certificate;
    state.Authority = r.Authority;
    EXPECT_FALSE(identity::storeIdentity(dir, state));
    return state;
  }

  // Builds a mutual-TLS client: the first PEM block of the certificate supplies the DER bytes, and
  // the signer's digestSigner supplies the key operations. Returns nullptr, after recording a
  // failure, when the PEM or the client cannot be made.
  std::unique_ptr<platform::HttpClient> deviceClient(const std::string& certificatePem) {
    auto block = x509::pemDecodeFirst(certificatePem);
    EXPECT_TRUE(block.ok());
    if (!block.ok()) return nullptr;
    transport::TLSSettings tls;
    tls.clientCertificate = platform::ClientIdentity{block->bytes, signer->digestSigner()};
    auto client = transport::newAgentHTTPClient(tls);
    EXPECT_TRUE(client.ok());
    return client.ok() ? std::move(*client) : nullptr;
  }

  // Posts an empty Ping to /v1/device/ping on the executor origin; without a client, the
  // default-constructed reply is returned.
  PingReply ping(const std::string& certificatePem) {
    PingReply reply;
    auto client = deviceClient(certificatePem);
    if (!client) return reply;
    auto err = transport::postJSON(base::Context::Background(), *client, kExecutorOrigin,
                                  "/v1/device/ping", "", Ping{}, reply);
    EXPECT_FALSE(err) << err.text();
    return reply;
  }

  // Renews over mutual TLS with the state's certificate. renewIdentity gets the state directory
  // and writes the identity and status files there, as RenewalAnswers checks.
  base::Result<identity::RenewalOutcome> renew(const identity::DeviceState& state,
                                               platform::WallTime now) {
    auto client = deviceClient(state.Certificate);
    if (!client) return base::Error::New("no client");
    return identity::renewIdentity(base::Context::Background(), *client, kExecutorOrigin, dir,
                                   signer.get(), state, pin(), now);
  }

  // Returns the certificate's notAfter, or a default WallTime when the PEM or the certificate
  // cannot be parsed.
  static platform::WallTime notAfterOf(const std::string& pem) {
    auto block = x509::pemDecodeFirst(pem);
    if (!block.ok()) return {};
    auto cert = x509::parseCertificate(block->bytes);
    return cert.ok() ? cert->notAfter : platform::WallTime{};
  }

  // Holds the device key between prepareIdentity and later calls; resetting it before
  // prepareIdentity makes that call reopen the key.
  std::unique_ptr<identity::cngSigner> signer;
};

// Runs two enrollment cycles, then mutual-TLS proof and renewal. It also checks the request body
// and headers, the stored files, and that the token appears in no log or file.
TEST_F(EnrollmentTest, PendingThenApprovedThenRenewedInCycleOrder) {
  // First cycle: identifier, key and CSR are made; the server holds the
  // device as pending.
  auto state = prepareIdentity();
  ASSERT_FALSE(state.CSR.empty());
  identity::EnrollmentResponse first;
  ASSERT_FALSE(enroll(state, first));
  EXPECT_EQ(first.State, "pending");
  // A pending answer fails validation with kEnrollmentNotApproved, the same text a missing signer
  // gives.
  EXPECT_EQ(validate(state, first).error().text(), identity::kEnrollmentNotApproved);
  EXPECT_EQ(server().enrollment().pendingDevices(), std::vector<std::string>{state.DeviceID});

  // Second cycle after approval: the stored CSR is sent again, unchanged.
  server().enrollment().approve(state.DeviceID);
  signer.reset();
  auto again = prepareIdentity();
  // Reloading yields the same state, so device id, key and CSR carry over between cycles.
  EXPECT_EQ(again, state);
  identity::EnrollmentResponse second;
  ASSERT_FALSE(enroll(again, second));
  ASSERT_EQ(second.State, "approved");
  auto cert = validate(again, second);
  ASSERT_TRUE(cert.ok()) << cert.error().text();
  EXPECT_EQ(cert->subjectCommonName, state.DeviceID);

  auto seen = requests().entriesFor(Listener::Enrollment, identity::kEnrollmentPath);
  ASSERT_EQ(seen.size(), 2u);
  // Byte-equal bodies show that the pending and the approved requests carried the same CSR.
  EXPECT_EQ(seen[0].body, seen[1].body);
  auto body = nlohmann::ordered_json::parse(seen[0].body);
  std::vector<std::string> keys;
  for (const auto& [k, v] : body.items()) keys.push_back(k);
  // ordered_json keeps the order in which the keys arrived, so this checks the order as sent, not
  // just the set of keys.
  EXPECT_EQ(keys, (std::vector<std::string>{"device_id", "csr_text", "hostname", "rustdesk_id",
                                            "initial_server_id"}));
  EXPECT_EQ(body["csr_text"], state.CSR);
  EXPECT_EQ(body["initial_server_id"], 7);
  // The token travels in the Authorization header, and the enrollment protocol header carries 3.
  EXPECT_EQ(seen[0].authorization, std::string("Bearer ") + kToken);
  EXPECT_EQ(seen[0].enrollmentProtocol, "3");

  // Stored, proven with mutual TLS, then renewed.
  again.Certificate = second.Certificate;
  again.Authority = second.Authority;
  ASSERT_FALSE(identity::storeIdentity(dir, again));
  EXPECT_TRUE(ping(again.Certificate).Authenticated);

  server().enrollment().setRenewalAnswer(RenewalAnswer::Issued);
  const auto now = platform::wallNow();
  auto renewed = renew(again, now);
  ASSERT_TRUE(renewed.ok()) << renewed.error().text();
  ASSERT_TRUE(renewed->renewed.has_value());
  // The renewed certificate must outlive the one from enrollment.
  EXPECT_GT(renewed->renewed->notAfter, cert->notAfter);
  auto stored = identity::loadCycleIdentity(dir, false);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(*stored, renewed->identity);
  EXPECT_NE(stored->Certificate, again.Certificate);
  EXPECT_EQ(stored->CSR, again.CSR);
  EXPECT_EQ(stored->Authority, again.Authority);
  // The status file has no trailing newline. checked_at is the time passed to renewIdentity, not
  // the clock at writing, and valid_until is the new certificate's notAfter.
  EXPECT_EQ(sim.readFile(statusPath),
            "{\"state\":\"saved-awaiting-confirmation\",\"checked_at\":\"" +
                base::formatRFC3339(now) + "\",\"valid_until\":\"" +
                base::formatRFC3339(renewed->renewed->notAfter) + "\"}");
  PingReply proof = ping(stored->Certificate);
  EXPECT_TRUE(proof.Authenticated);
  EXPECT_EQ(proof.DeviceID, state.DeviceID);

  // The token reaches no log and no file of the agent.
  EXPECT_EQ(readHostFile(requests().filePath()).find(kToken), std::string::npos);
  // Scans every regular file under the simulated machine's host root, so any copy of the token
  // written by the agent would be found.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(sim.root())) {
    if (!entry.is_regular_file()) continue;
    EXPECT_EQ(readHostFile(entry.path().string()).find(kToken), std::string::npos) << entry.path();
  }
}

// Each issuing fault is refused at validation, not at the request: the server still answers
// approved. Expired, intermediate-signed and server-auth-only certificates all give
// kUntrustedDeviceCertificate.
TEST_F(EnrollmentTest, RefusedCertificatesCarryTheirTexts) {
  server().enrollment().setAutoApprove(true);
  auto state = prepareIdentity();
  struct Case {
    IssueFault fault;
    const char* want;  // nullptr: accepted
  };
  for (const auto& c : std::vector<Case>{
           {IssueFault::None, nullptr},
           {IssueFault::OtherAuthority, identity::kAuthorityPinMismatch},
           {IssueFault::Expired, identity::kUntrustedDeviceCertificate},
           {IssueFault::OtherKey, identity::kCertificateKeyMismatch},
           {IssueFault::OtherCommonName, identity::kWrongDeviceCertificate},
           {IssueFault::ThroughIntermediate, identity::kUntrustedDeviceCertificate},
           {IssueFault::ServerAuthOnly, identity::kUntrustedDeviceCertificate},
       }) {
    SCOPED_TRACE(static_cast<int>(c.fault));
    server().enrollment().setIssueFault(c.fault);
    identity::EnrollmentResponse r;
    auto err = enroll(state, r);
    ASSERT_FALSE(err) << err.text();
    ASSERT_EQ(r.State, "approved");
    auto cert = validate(state, r);
    if (!c.want)
      EXPECT_TRUE(cert.ok()) << cert.error().text();
    else
      EXPECT_EQ(cert.ok() ? "" : cert.error().text(), c.want);
  }
}

// Certificates are issued for the device's own public key and are valid from one hour before now
// to one hour after, so now minus or plus two hours falls outside.
TEST_F(EnrollmentTest, ValidationChecksInOrderAtTheGivenTime) {
  auto state = prepareIdentity();
  auto spki = identity::publicKeySPKI(signer->Public());
  ASSERT_TRUE(spki.ok());
  const auto now = platform::wallNow();
  auto good = server().issueClientCertificate(*spki, state.DeviceID, now - 1h, now + 1h);
  auto noEku = server().issueClientCertificate(*spki, state.DeviceID, now - 1h, now + 1h, false);
  ASSERT_TRUE(good.ok() && noEku.ok());
  // A device certificate posing as the authority, with its own pin.
  const std::string leafPin = devserver::sha256Hex(good->der);
  std::string upperPin = pin();
  // The pin comparison does not fold case: the upper-cased pin fails with kAuthorityPinMismatch.
  for (char& ch : upperPin) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));

  // Fields after pin have defaults, so a short row means approved, with a signer, expected to
  // pass.
  struct Case {
    const char* name;
    std::string state = "approved";
    std::string certificate;
    std::string authority;
    std::string pin;
    platform::WallTime at;
    bool withSigner = true;
    const char* want = nullptr;  // nullptr: accepted
  };
  const std::string ca = caPem();
  // Text before a PEM block and whitespace after the authority are tolerated; a second block or
  // other trailing text is not. A certificate without the EKU extension is accepted, unlike a
  // server-auth-only one.
  std::vector<Case> cases = {
      {"valid", "approved", good->pem, ca, pin(), now},
      {"text before the blocks", "approved", "note\n" + good->pem, "x\n" + ca + "\n\t ", pin(),
       now},
      {"no EKU extension", "approved", noEku->pem, ca, pin(), now},
      {"pending", "pending", good->pem, ca, pin(), now, true, identity::kEnrollmentNotApproved},
      {"no signer", "approved", good->pem, ca, pin(), now, false, identity::kEnrollmentNotApproved},
      {"authority then a second block", "approved", good->pem, ca + ca, pin(), now, true,
       identity::kInvalidAuthorityPEM},
      {"authority then text", "approved", good->pem, ca + "x", pin(), now, true,
       identity::kInvalidAuthorityPEM},
      {"authority not PEM", "approved", good->pem, "junk", pin(), now, true,
       identity::kInvalidAuthorityPEM},
      {"upper-case pin", "approved", good->pem, ca, upperPin, now, true,
       identity::kAuthorityPinMismatch},
      {"authority not a CA", "approved", good->pem, good->pem, leafPin, now, true,
       identity::kInvalidAuthority},
      {"certificate then a second block", "approved", good->pem + ca, ca, pin(), now, true,
       identity::kInvalidCertificatePEM},
      {"certificate not PEM", "approved", "", ca, pin(), now, true,
       identity::kInvalidCertificatePEM},
      {"not yet valid at the given time", "approved", good->pem, ca, pin(), now - 2h, true,
       identity::kUntrustedDeviceCertificate},
      {"expired at the given time", "approved", good->pem, ca, pin(), now + 2h, true,
       identity::kUntrustedDeviceCertificate},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = identity::validateEnrollment(c.state, c.certificate, c.authority, state.DeviceID,
                                            c.pin, c.withSigner ? signer.get() : nullptr, c.at);
    if (!c.want)
      EXPECT_TRUE(got.ok()) << got.error().text();
    else
      EXPECT_EQ(got.ok() ? "" : got.error().text(), c.want);
  }
}

// Any empty field or a zero server id is refused locally with kIncompleteEnrollment. The server
// refuses a wrong token, and an unknown state is refused after r.State has been filled in.
TEST_F(EnrollmentTest, RequestRefusals) {
  auto state = prepareIdentity();
  auto client = transport::newAgentHTTPClient({});
  ASSERT_TRUE(client.ok());
  struct Case {
    std::string token, id, csr, host, rustdesk;
    int64_t server;
  };
  const std::string t = kToken;
  for (const auto& c : std::vector<Case>{
           {"", state.DeviceID, state.CSR, kHostname, kRustDeskID, 7},
           {t, "", state.CSR, kHostname, kRustDeskID, 7},
           {t, state.DeviceID, "", kHostname, kRustDeskID, 7},
           {t, state.DeviceID, state.CSR, "", kRustDeskID, 7},
           {t, state.DeviceID, state.CSR, kHostname, "", 7},
           {t, state.DeviceID, state.CSR, kHostname, kRustDeskID, 0},
       }) {
    identity::EnrollmentResponse r;
    auto err = identity::requestEnrollment(base::Context::Background(), **client, kEnrollmentOrigin,
                                           c.token, c.id, c.csr, c.host, c.rustdesk, c.server, r);
    EXPECT_EQ(err.text(), identity::kIncompleteEnrollment);
  }
  // None of the six local refusals reached the server.
  EXPECT_EQ(requests().size(), 0u);

  identity::EnrollmentResponse r;
  EXPECT_EQ(enroll(state, r, std::string(40, 'w')).text(), transport::kServerRejected);
  // Replaces the enrollment handler so the server answers 200 with state rejected.
  server().handle(Listener::Enrollment, "POST", identity::kEnrollmentPath,
                  [](const devserver::RequestRecord&) {
                    return devserver::Reply{200, {{"state", "rejected"}}};
                  });
  EXPECT_EQ(enroll(state, r).text(), identity::kUnexpectedEnrollmentState);
  EXPECT_EQ(r.State, "rejected");
}

// Accepted answers that carry no certificate write a status file holding the state text and the
// stored expiry. Refused answers write no status file, and the identity file keeps its bytes in
// every row.
TEST_F(EnrollmentTest, RenewalAnswers) {
  auto state = enrolled();
  const std::string storedBytes = sim.readFile(identityPath);
  const auto storedExpiry = notAfterOf(state.Certificate);
  const auto now = platform::wallNow();
  const std::string checked = base::formatRFC3339(now);

  struct Case {
    RenewalAnswer answer;
    IssueFault fault;
    const char* want;  // nullptr: no certificate, status written
    const char* status;
  };
  for (const auto& c : std::vector<Case>{
           {RenewalAnswer::NotDue, IssueFault::None, nullptr, "not_due"},
           {RenewalAnswer::Pending, IssueFault::None, nullptr, "pending"},
           {RenewalAnswer::SameCertificate, IssueFault::None, identity::kRenewalNotExtended},
           {RenewalAnswer::EarlierExpiry, IssueFault::None, identity::kRenewalNotExtended},
           {RenewalAnswer::NotDueWithCertificate, IssueFault::None,
            identity::kUnexpectedRenewalCertificate},
           {RenewalAnswer::UnknownState, IssueFault::None, identity::kUnexpectedRenewalState},
           {RenewalAnswer::Issued, IssueFault::OtherKey, identity::kCertificateKeyMismatch},
           {RenewalAnswer::Issued, IssueFault::OtherAuthority,
            identity::kUntrustedDeviceCertificate},
       }) {
    // Labels each row as answer times ten plus fault.
    SCOPED_TRACE(static_cast<int>(c.answer) * 10 + static_cast<int>(c.fault));
    (void)platform::deleteFile(statusPath);  // absent in the first case
    server().enrollment().setRenewalAnswer(c.answer);
    server().enrollment().setIssueFault(c.fault);
    auto got = renew(state, now);
    // A refused renewal must leave no status file behind.
    if (c.want) {
      EXPECT_EQ(got.ok() ? "" : got.error().text(), c.want);
      EXPECT_FALSE(sim.exists(statusPath));
    } else {
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_FALSE(got->renewed.has_value());
      // When nothing was issued, the returned identity equals the stored one.
      EXPECT_EQ(got->identity, state);
      EXPECT_EQ(sim.readFile(statusPath),
                std::string("{\"state\":\"") + c.status + "\",\"checked_at\":\"" + checked +
                    "\",\"valid_until\":\"" + base::formatRFC3339(storedExpiry) + "\"}");
    }
    // Compared against the copy taken before the loop, so no row, refused or not, may rewrite the
    // identity file.
    EXPECT_EQ(sim.readFile(identityPath), storedBytes);
  }

  // A stored certificate that has expired at the given time fails before
  // anything is sent.
  const auto asked = requests().entriesFor(Listener::Executor, identity::kRenewPath).size();
  // One hour past the stored expiry, the certificate is refused with kUntrustedDeviceCertificate.
  // The renewal request count stays the same, so this check runs before anything is sent.
  auto late = renew(state, storedExpiry + 1h);
  EXPECT_EQ(late.ok() ? "" : late.error().text(), identity::kUntrustedDeviceCertificate);
  EXPECT_EQ(requests().entriesFor(Listener::Executor, identity::kRenewPath).size(), asked);
  // Every renewal request had body {} and no Authorization header; the device is identified
  // through its client certificate.
  for (const auto& r : requests().entriesFor(Listener::Executor, identity::kRenewPath)) {
    EXPECT_EQ(r.body, "{}");
    EXPECT_EQ(r.authorization, "");
  }
}

}  // namespace
