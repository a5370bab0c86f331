// The agent's transport against the running development server: real TLS,
// a real client certificate whose key is a machine key of the simulated
// host, and the server's own view of what arrived.
#include "transport/transport.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <optional>

#include "devserver_fixture.h"
#include "dravix/origins.h"
#include "identity/signer.h"
#include "platform/sim/internal.h"
#include "platform/sim/machine.h"
#include "support/ping_records.h"

namespace {

using namespace std::chrono_literals;
using devserver::Fault;
using devserver::FaultAction;
using devserver::Listener;

// The device ID is both the common name of every issued client certificate and the namespace of
// the machine signer, so the tests compare the server's peer common name and the reply's DeviceID
// against it.
constexpr const char* kDeviceID = "3f2b8c1e-4d5a-4b6c-8d7e-9f0a1b2c3d4e";
const std::string kExecutor(dravix::origins::kExecutorOrigin);
const std::string kEnrollment(dravix::origins::kEnrollmentOrigin);

using dravix::testing::Ping;
using dravix::testing::PingReply;

// Each test gets its own simulated machine root inside a temporary directory, a trust anchor for
// the development server's CA, and host mappings that route the origin hosts to the server's
// listeners.
class TransportTest : public devserver::testing::DevServerFixture {
 protected:
  void SetUp() override {
    DevServerFixture::SetUp();
    // If the base fixture failed fatally, the server cannot be used, so nothing is built on top of
    // it.
    if (HasFatalFailure()) return;
    root_ = machineDir_.path() + "/machine";
    ASSERT_FALSE(platform::sim::initMachine(root_));
    // The simulated platform finds its machine through this variable, so it must point at this
    // test's root before any signer or client is made.
    setenv(platform::sim::kRootVariable, root_.c_str(), 1);
    trustServer(true);
    mapHosts();
  }
  void TearDown() override {
    // The cached signer is released before the base fixture tears down the server and the
    // directories.
    signer_.reset();
    DevServerFixture::TearDown();
  }

  // Removing the anchor file leaves the machine without the server's CA; writing it restores
  // trust. Only NoResponseIsRequestFailed turns trust off.
  void trustServer(bool trusted) {
    std::string path = root_ + "/trust/devserver.pem";
    if (!trusted) {
      std::remove(path.c_str());
      return;
    }
    std::filesystem::create_directories(root_ + "/trust");
    std::ofstream(path) << caPem();
  }
  void mapHosts() {
    // Each listener's host:port is mapped into the machine root; any failure stops the test,
    // because an unmapped origin could not be reached.
    for (const auto& [hostPort, port] : server().hostMap())
      ASSERT_FALSE(platform::sim::mapHost(root_, hostPort, port));
  }

  // A client with the device certificate whose key is the machine key.
  std::unique_ptr<platform::HttpClient> deviceClient() {
    // The signer is opened once per test and cached, so every certificate issued in one test
    // carries the same public key.
    if (!signer_) {
      auto s = identity::openNamespacedMachineSigner(kDeviceID, true, false, false);
      EXPECT_TRUE(s.ok()) << s.error().text();
      if (!s.ok()) return nullptr;
      signer_ = std::move(*s);
    }
    auto spki = identity::publicKeySPKI(signer_->Public());
    EXPECT_TRUE(spki.ok());
    auto now = std::chrono::system_clock::now();
    // The certificate binds the signer's public key to the device ID and is valid from an hour
    // before to an hour after now.
    auto cert = server().issueClientCertificate(*spki, kDeviceID, now - 1h, now + 1h);
    EXPECT_TRUE(cert.ok()) << cert.error().text();
    transport::TLSSettings tls;
    tls.clientCertificate =
        platform::ClientIdentity{cert->der, signer_->digestSigner(), signer_->KeyName()};
    auto client = transport::newAgentHTTPClient(tls);
    EXPECT_TRUE(client.ok()) << client.error().text();
    // On failure the non-fatal EXPECT has already recorded why, and the null result lets the
    // caller's ASSERT_TRUE stop the test.
    return client.ok() ? std::move(*client) : nullptr;
  }

  base::Error ping(platform::HttpClient& client, PingReply& reply,
                   base::Context ctx = base::Context::Background()) {
    // A device ping posts an empty Ping object to the executor origin with an empty token.
    return transport::postJSON(ctx, client, kExecutor, "/v1/device/ping", "", Ping{}, reply);
  }

  devserver::testing::TempDir machineDir_;
  std::string root_;
  std::unique_ptr<identity::cngSigner> signer_;
};

// Each case restarts the server with different executor TLS limits, then checks the negotiated
// version and the signature scheme the server saw from the machine key: RSA-PSS for TLS 1.3 and
// the first TLS 1.2 case, PKCS#1 v1.5 for the last.
TEST_F(TransportTest, PingOverMutualTLSSignsWithTheMachineKey) {
  struct Case {
    const char* name;
    devserver::TlsLimits limits;
    const char* tlsVersion;
    int signatureNid;
  };
  for (const auto& c :
       std::vector<Case>{{"TLS 1.3", {}, "TLSv1.3", NID_rsassaPss},
                         {"TLS 1.2", {true, false}, "TLSv1.2", NID_rsassaPss},
                         {"TLS 1.2 PKCS#1", {true, true}, "TLSv1.2", NID_rsaEncryption}}) {
    SCOPED_TRACE(c.name);
    restart([&](devserver::Options& o) { o.executorTls = c.limits; });
    // The restarted server's hosts are mapped again before a client is made.
    mapHosts();
    auto client = deviceClient();
    ASSERT_TRUE(client);
    PingReply reply;
    auto err = ping(*client, reply);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(reply.DeviceID, kDeviceID);
    EXPECT_TRUE(reply.Authenticated);
    // Exactly one request must arrive. Empty authorization and enrollment-protocol headers show
    // that a device ping carries neither.
    auto seen = requests().entriesFor(Listener::Executor, "/v1/device/ping");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].peerCommonName, kDeviceID);
    EXPECT_EQ(seen[0].tlsVersion, c.tlsVersion);
    EXPECT_EQ(seen[0].peerSignatureNid, c.signatureNid);
    EXPECT_EQ(seen[0].contentType, "application/json");
    EXPECT_EQ(seen[0].body, "{}");
    EXPECT_EQ(seen[0].authorization, "");
    EXPECT_EQ(seen[0].enrollmentProtocol, "");
  }
}

// The client's key is the machine key named for its certificate, opened by
// that name; what keeps a client from being made is said in the client's
// own words, with the provider's status as the code.
TEST_F(TransportTest, ClientKeyIsTheMachineKeyNamedForTheCertificate) {
  // This first client opens and caches signer_, which the lines below reuse to issue a certificate
  // for its key.
  ASSERT_TRUE(deviceClient());  // the signer's own name
  auto spki = identity::publicKeySPKI(signer_->Public());
  ASSERT_TRUE(spki.ok());
  auto now = std::chrono::system_clock::now();
  auto cert = server().issueClientCertificate(*spki, kDeviceID, now - 1h, now + 1h);
  ASSERT_TRUE(cert.ok()) << cert.error().text();
  // A second machine key for the same device, opened with a different last flag. Its key is not
  // the one in the certificate, which gives the mismatch case.
  auto pilot = identity::openNamespacedMachineSigner(kDeviceID, true, false, true);
  ASSERT_TRUE(pilot.ok()) << pilot.error().text();
  struct Case {
    const char* name;
    std::string keyName;
    const char* text;
    std::optional<uint32_t> code;
  };
  // Only the key name changes between cases. A missing key reports the provider's bad-keyset
  // status as its code, while a mismatch has no code at all.
  const Case cases[] = {
      {"no key of that name", std::string(identity::kAgentKeyPrefix) + "missing",
       "https: client certificate key not found", platform::kNteBadKeyset},
      {"another machine key", (*pilot)->KeyName(),
       "https: client certificate key does not match the certificate", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    transport::TLSSettings tls;
    tls.clientCertificate = platform::ClientIdentity{cert->der, signer_->digestSigner(), c.keyName};
    auto client = transport::newAgentHTTPClient(tls);
    ASSERT_FALSE(client.ok());
    EXPECT_EQ(client.error().text(), c.text);
    EXPECT_EQ(client.error().code(), c.code);
  }
}

// Only 404 is also marked as not found. The response limit is exactly 1 MiB (1048576 bytes): that
// size is accepted, and one byte more is refused whether the length is declared or the body is
// chunked. An extra JSON key is tolerated.
TEST_F(TransportTest, AnswersMapToTheirErrors) {
  auto client = deviceClient();
  ASSERT_TRUE(client);
  struct Case {
    const char* name;
    Fault fault;
    const char* want;  // nullptr: accepted
    bool notFound;
  };
  std::vector<Case> cases = {
      {"404", {FaultAction::Status, 404}, transport::kServerRejected, true},
      {"403", {FaultAction::Status, 403}, transport::kServerRejected, false},
      {"500", {FaultAction::Status, 500}, transport::kServerRejected, false},
      {"exactly 1 MiB", {FaultAction::SizedBody, 0, 1048576}, nullptr, false},
      {"1 MiB + 1", {FaultAction::SizedBody, 0, 1048577}, transport::kInvalidResponseSize, false},
      {"1 MiB + 1 chunked",
       {FaultAction::SizedBody, 0, 1048577, 0, true},
       transport::kInvalidResponseSize,
       false},
      {"unknown key", {FaultAction::ExtraKey}, nullptr, false},
      {"malformed", {FaultAction::MalformedBody}, transport::kInvalidJSONResponse, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setFault("/v1/device/ping", c.fault);
    PingReply reply;
    auto err = ping(*client, reply);
    // A null want means the answer must decode into a reply for this device.
    if (!c.want) {
      EXPECT_FALSE(err) << err.text();
      EXPECT_EQ(reply.DeviceID, kDeviceID);
    } else {
      EXPECT_EQ(err.text(), c.want);
      EXPECT_EQ(err.is(transport::kNotFound), c.notFound);
    }
  }
}

// The redirect answer itself is the failure, and the server confirms that its redirect target was
// never contacted.
TEST_F(TransportTest, RedirectIsRefusedAndNeverFollowed) {
  auto client = deviceClient();
  ASSERT_TRUE(client);
  setFault("/v1/device/ping", {FaultAction::Redirect});
  PingReply reply;
  EXPECT_EQ(ping(*client, reply).text(), transport::kRequestFailed);
  EXPECT_FALSE(server().redirectTargetContacted());
}

TEST_F(TransportTest, NoResponseIsRequestFailed) {
  auto client = deviceClient();
  ASSERT_TRUE(client);
  PingReply reply;
  // The caller's deadline ends a slow answer.
  setFault("/v1/device/ping", {FaultAction::None, 0, 0, 5000});
  EXPECT_EQ(ping(*client, reply, base::Context::Background().withTimeout(300ms)).text(),
            transport::kRequestFailed);
  // Faults are cleared so the later cases are not slowed.
  server().clearFaults();
  // A server the machine does not trust.
  trustServer(false);
  // This client is made after the anchor file is removed, so the server's certificate cannot be
  // verified.
  auto untrusting = deviceClient();
  ASSERT_TRUE(untrusting);
  EXPECT_EQ(ping(*untrusting, reply).text(), transport::kRequestFailed);
  // No client certificate at the executor.
  trustServer(true);
  // Empty settings give no client certificate, and the executor does not accept the request.
  auto anonymous = transport::newAgentHTTPClient({});
  ASSERT_TRUE(anonymous.ok());
  EXPECT_EQ(ping(**anonymous, reply).text(), transport::kRequestFailed);
}

TEST_F(TransportTest, BearerTokenSendsTheEnrollmentHeaders) {
  auto client = transport::newAgentHTTPClient({});
  ASSERT_TRUE(client.ok());
  PingReply reply;
  // Only the headers the server saw matter here, not its answer.
  (void)transport::postJSON(base::Context::Background(), **client, kEnrollment + "/",
                     "/api/executor/enrollment/request", kToken, Ping{}, reply);
  auto seen = requests().entriesFor(Listener::Enrollment, "/api/executor/enrollment/request");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].authorization, std::string("Bearer ") + kToken);
  // A bearer token is sent as an Authorization header, along with enrollment protocol 3.
  EXPECT_EQ(seen[0].enrollmentProtocol, "3");
}

TEST(OriginURL, AcceptsOnlyBareHTTPSOrigins) {
  struct Case {
    const char* text;
    bool ok;
  };
  // Accepted: a case-insensitive https scheme, at most one trailing slash, a port from 1 to 65535,
  // and a bracketed IPv6 host. Refused: any path, userinfo, query (even an empty one), fragment,
  // empty host or port, port 0 or 65536, a space, or a missing scheme.
  for (const auto& c : std::vector<Case>{
           {"https://enroll.example.test", true},
           {"https://enroll.example.test/", true},
           {"https://executor.example.test:24445", true},
           {"HTTPS://enroll.example.test", true},
           {"https://[::1]:8443/", true},
           {"https://enroll.example.test/api", false},
           {"https://enroll.example.test//", false},
           {"http://enroll.example.test", false},
           {"https://user@enroll.example.test", false},
           {"https://enroll.example.test?x=1", false},
           {"https://enroll.example.test?", false},
           {"https://enroll.example.test#top", false},
           {"https://", false},
           {"https://:443", false},
           {"https://host:", false},
           {"https://host:0", false},
           {"https://host:65536", false},
           {"https://ho st", false},
           {"enroll.example.test", false},
       }) {
    auto url = transport::originURL(c.text);
    EXPECT_EQ(url.ok(), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_EQ(url.error().text(), transport::kInvalidOrigin) << c.text;
    }
  }
}

// Every refusal here must happen before anything is sent, which the final count checks.
TEST_F(TransportTest, RefusesBadOriginsAndPayloadsBeforeSending) {
  struct Big {
    std::string Pad;
    static constexpr auto jsonFields() {
      return std::make_tuple(base::json::field("pad", &Big::Pad));
    }
  };
  auto client = transport::newAgentHTTPClient({});
  ASSERT_TRUE(client.ok());
  auto ctx = base::Context::Background();
  PingReply reply;
  EXPECT_EQ(transport::postJSON(ctx, **client, "http://x.test", "/v1/device/ping", "", Ping{}, reply)
                .text(),
            transport::kInvalidOrigin);
  // Serialized as {"pad":"…"}, the body is 1048570 + 10 = 1048580 bytes, which is over the
  // 1048576-byte limit.
  EXPECT_EQ(transport::postJSON(ctx, **client, kExecutor, "/v1/device/ping", "",
                               Big{std::string(1048570, 'x')}, reply)
                .text(),
            transport::kInvalidRequestPayload);
  // A path without a leading slash cannot form a request.
  EXPECT_EQ(transport::postJSON(ctx, **client, kExecutor, "no slash", "", Ping{}, reply).text(),
            transport::kCouldNotCreateRequest);
  // A token that would split the header block is refused by the client.
  EXPECT_EQ(transport::postJSON(ctx, **client, kExecutor, "/v1/device/ping", "tok\r\nX-Evil: 1",
                               Ping{}, reply)
                .text(),
            transport::kCouldNotCreateRequest);
  // None of the refused calls reached the server's request record.
  EXPECT_EQ(requests().size(), 0u);
}

}  // namespace
