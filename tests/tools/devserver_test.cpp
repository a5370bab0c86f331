// The development server, tested from the outside with libcurl as the client:
// real TLS handshakes, real certificates from its authority, and its files.
#include "devserver.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "devserver_fixture.h"
#include "dravix/origins.h"

namespace devserver {
namespace {

using testing::DevServerFixture;
using testing::TempDir;
using Clock = std::chrono::system_clock;
using nlohmann::json;

// The executor ping path. It answers with the device ID taken from the client certificate.
constexpr const char* kPing = "/v1/device/ping";
constexpr auto kDay = std::chrono::hours(24);

// ---- A small libcurl client ------------------------------------------------

struct ClientCert {
  std::string certPem;
  std::string keyPem;
};

struct Request {
  // The request carries this name in the URL, while send pins the name and port to 127.0.0.1.
  std::string host;  // the name in the URL; resolved to 127.0.0.1
  uint16_t port = 0;
  std::string path;
  std::string method = "POST";
  std::string body = "{}";
  std::vector<std::string> headers = {"Content-Type: application/json"};
  // A non-empty CA switches the request to HTTPS and is the only CA trusted for the server.
  std::string caPem;  // trusted for the server; empty = plain HTTP
  const ClientCert* client = nullptr;
  bool followRedirects = false;
  long timeoutMs = 30000;
  // Used with the endless-body fault so that a transfer without an end still stops.
  std::size_t maxBody = 0;  // abort the transfer past this many body bytes; 0 = no limit
};

struct Exchange {
  CURLcode rc = CURLE_OK;
  long status = 0;
  std::string body;
  // A header seen more than once keeps its last value, including across a followed redirect.
  std::map<std::string, std::string> headers;  // lower-case names
};

struct BodySink {
  std::string* body;
  std::size_t max;
};

// Returning fewer bytes than were handed over makes libcurl abort with CURLE_WRITE_ERROR. The
// chunk is appended first, so the body ends just past `max`.
std::size_t collectBody(char* data, std::size_t size, std::size_t n, void* out) {
  auto* sink = static_cast<BodySink*>(out);
  sink->body->append(data, size * n);
  if (sink->max != 0 && sink->body->size() > sink->max) return 0;  // aborts the transfer
  return size * n;
}

// The status line and the blank final line have no colon and are skipped. Names are lower-cased,
// and the value loses leading spaces and the trailing CR/LF.
std::size_t collectHeader(char* data, std::size_t size, std::size_t n, void* out) {
  std::string line(data, size * n);
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    value.erase(value.find_last_not_of("\r\n") + 1);
    (*static_cast<std::map<std::string, std::string>*>(out))[name] = value;
  }
  return size * n;
}

// Runs one request and returns curl's result, the HTTP status and the collected body and headers.
// The status stays 0 when no response arrives, e.g. after a refused TLS handshake.
Exchange send(const Request& r) {
  Exchange ex;
  CURL* curl = curl_easy_init();
  if (!curl) {
    ex.rc = CURLE_FAILED_INIT;
    return ex;
  }
  bool tls = !r.caPem.empty();
  std::string url =
      std::string(tls ? "https://" : "http://") + r.host + ":" + std::to_string(r.port) + r.path;
  // CURLOPT_RESOLVE maps host:port to loopback without DNS. The origin name therefore still
  // reaches the TLS layer for the server certificate's name check.
  curl_slist* resolve =
      curl_slist_append(nullptr, (r.host + ":" + std::to_string(r.port) + ":127.0.0.1").c_str());
  curl_slist* headers = nullptr;
  for (const auto& h : r.headers) headers = curl_slist_append(headers, h.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_RESOLVE, resolve);
  // An empty proxy keeps any proxy set in the environment from taking the loopback traffic.
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  if (r.method == "POST" || r.method == "PUT") {
    // A body (empty or not) gives the request its Content-Length; the
    // server's HTTP library refuses a PUT without one before any route.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, r.body.c_str());
    if (r.method == "PUT") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "PUT");
  } else if (r.method != "GET") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  }
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, r.followRedirects ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, r.timeoutMs);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collectBody);
  BodySink sink{&ex.body, r.maxBody};
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collectHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &ex.headers);
  // CURL_BLOB_COPY makes libcurl copy the PEM bytes during setopt. The blobs are declared outside
  // the branches so they still exist at that call.
  curl_blob ca{const_cast<char*>(r.caPem.data()), r.caPem.size(), CURL_BLOB_COPY};
  curl_blob cert{}, key{};
  if (tls) {
    curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &ca);
    // Sets TLS 1.2 as the lowest version, so the server decides between 1.2 and 1.3.
    curl_easy_setopt(curl, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
  }
  if (r.client) {
    cert = {const_cast<char*>(r.client->certPem.data()), r.client->certPem.size(), CURL_BLOB_COPY};
    key = {const_cast<char*>(r.client->keyPem.data()), r.client->keyPem.size(), CURL_BLOB_COPY};
    curl_easy_setopt(curl, CURLOPT_SSLCERT_BLOB, &cert);
    curl_easy_setopt(curl, CURLOPT_SSLCERTTYPE, "PEM");
    curl_easy_setopt(curl, CURLOPT_SSLKEY_BLOB, &key);
    curl_easy_setopt(curl, CURLOPT_SSLKEYTYPE, "PEM");
  }
  // The status is read even after a failure, so a refused handshake reports status 0.
  ex.rc = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &ex.status);
  curl_slist_free_all(headers);
  curl_slist_free_all(resolve);
  curl_easy_cleanup(curl);
  return ex;
}

// ---- Keys and certificates -------------------------------------------------

// One RSA key for every device certificate of this process.
EVP_PKEY* deviceKey() {
  // The RSA-2048 key is made once per process on first use and shared by every device certificate
  // and CSR, which spares a key generation per test.
  static PKeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048)));
  return key.get();
}

ClientCert deviceCertificate(const TestAuthority& ca, const std::string& cn,
                             Clock::time_point notBefore, Clock::time_point notAfter,
                             bool clientAuthEku = true) {
  // With `clientAuthEku` false the certificate carries no extended key usage at all. A failed
  // issue yields an empty PEM, so the handshake fails later as well.
  auto issued = ca.issueClientCertificate(deviceKey(), cn, notBefore, notAfter, clientAuthEku);
  EXPECT_TRUE(issued.ok()) << issued.error().text();
  return {issued.ok() ? issued->pem : "", privateKeyPem(deviceKey())};
}

// Valid from a day ago to a day ahead, so small clock differences do not matter.
ClientCert validDevice(const TestAuthority& ca, const std::string& cn) {
  auto now = Clock::now();
  return deviceCertificate(ca, cn, now - kDay, now + kDay);
}

// A missing file yields an empty string.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// ---- Tests -----------------------------------------------------------------

class DevServerTest : public DevServerFixture {
 protected:
  // Uses the agent's executor host name, the fixture's executor port and the fixture's authority
  // as the trusted CA.
  Request executor(const std::string& path, const ClientCert* client) {
    Request r;
    r.host = std::string(dravix::origins::kExecutorHost);
    r.port = executorPort();
    r.path = path;
    r.caPem = caPem();
    r.client = client;
    return r;
  }
  Request enrollment(const std::string& path, std::vector<std::string> headers) {
    Request r;
    r.host = std::string(dravix::origins::kEnrollmentHost);
    r.port = enrollmentPort();
    r.path = path;
    r.caPem = caPem();
    r.headers = std::move(headers);
    return r;
  }
  // Plain HTTP to 127.0.0.1. The body defaults to empty so that a GET or DELETE sends none.
  Request admin(const std::string& method, const std::string& path, std::string body = "") {
    Request r;
    r.host = "127.0.0.1";
    r.port = server().port(Listener::Admin);
    r.method = method;
    r.path = path;
    r.body = std::move(body);
    return r;
  }
};

// The issued certificate's common name must come back as the device ID. The log must record the
// client certificate's digest and a TLS 1.3 session with no Authorization.
TEST_F(DevServerTest, PingIdentifiesTheDeviceByItsCertificate) {
  auto issued = server().issueClientCertificate(std::vector<uint8_t>{}, "device-0001",
                                                Clock::now() - kDay, Clock::now() + kDay);
  EXPECT_FALSE(issued.ok()) << "an empty SubjectPublicKeyInfo must be refused";

  // Issue from the DER public key, as the enrollment path will.
  std::vector<uint8_t> spki(static_cast<std::size_t>(i2d_PUBKEY(deviceKey(), nullptr)));
  unsigned char* p = spki.data();
  i2d_PUBKEY(deviceKey(), &p);
  issued = server().issueClientCertificate(spki, "device-0001", Clock::now() - kDay,
                                           Clock::now() + kDay);
  ASSERT_TRUE(issued.ok()) << issued.error().text();
  ClientCert device{issued->pem, privateKeyPem(deviceKey())};

  Exchange ex = send(executor(kPing, &device));
  ASSERT_EQ(ex.rc, CURLE_OK) << curl_easy_strerror(ex.rc);
  EXPECT_EQ(ex.status, 200);
  EXPECT_EQ(json::parse(ex.body), json({{"device_id", "device-0001"}, {"authenticated", true}}));

  auto log = requests().entriesFor(Listener::Executor, kPing);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].peerCommonName, "device-0001");
  EXPECT_EQ(log[0].peerCertificateSha256, sha256Hex(issued->der));
  EXPECT_EQ(log[0].method, "POST");
  EXPECT_EQ(log[0].contentType, "application/json");
  EXPECT_EQ(log[0].body, "{}");
  EXPECT_EQ(log[0].authorization, "");
  EXPECT_EQ(log[0].status, 200);
  EXPECT_EQ(log[0].tlsVersion, "TLSv1.3");
}

TEST_F(DevServerTest, ExecutorAcceptsOnlyValidCertificatesOfItsOwnAuthority) {
  TempDir otherDir;
  // A second authority in its own directory, whose certificates the executor must refuse.
  auto other = TestAuthority::open(otherDir.path(), {"localhost"});
  ASSERT_TRUE(other.ok()) << other.error().text();
  auto now = Clock::now();
  const TestAuthority& ours = server().authority();

  struct Case {
    const char* name;
    std::optional<ClientCert> client;
    bool accepted;
  };
  // A certificate without any EKU extension is accepted, since a missing extension places no
  // restriction. Expired, not-yet-valid, foreign and absent certificates are refused.
  const Case cases[] = {
      {"client-auth EKU", validDevice(ours, "with-eku"), true},
      {"no EKU extension is unrestricted",
       deviceCertificate(ours, "no-eku", now - kDay, now + kDay, false), true},
      {"no client certificate", std::nullopt, false},
      {"another authority", validDevice(**other, "impostor"), false},
      {"expired", deviceCertificate(ours, "expired", now - 3 * kDay, now - 2 * kDay), false},
      {"not yet valid", deviceCertificate(ours, "early", now + kDay, now + 2 * kDay), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The log size is taken before each send. A refused handshake must add no entry, which shows
    // it never reached a handler.
    std::size_t before = requests().size();
    Exchange ex = send(executor(kPing, c.client ? &*c.client : nullptr));
    if (c.accepted) {
      EXPECT_EQ(ex.rc, CURLE_OK) << curl_easy_strerror(ex.rc);
      EXPECT_EQ(ex.status, 200);
      EXPECT_EQ(requests().size(), before + 1);
    } else {
      EXPECT_NE(ex.rc, CURLE_OK);
      EXPECT_EQ(ex.status, 0) << ex.body;
      EXPECT_EQ(requests().size(), before) << "a refused handshake reached a handler";
    }
  }
}

TEST_F(DevServerTest, TlsLimitsDecideProtocolAndClientSignaturePadding) {
  struct Case {
    const char* name;
    TlsLimits limits;
    bool accepted;
    const char* version;
    int signatureNid;
  };
  // The limits are positional. As the case names read, the first flag allows only TLS 1.2 and the
  // second only PKCS #1 v1.5 client signatures, instead of RSA-PSS.
  const Case cases[] = {
      {"no limits", {}, true, "TLSv1.3", NID_rsassaPss},
      {"TLS 1.2 only", {true, false}, true, "TLSv1.2", NID_rsassaPss},
      {"TLS 1.2 and PKCS #1 only", {true, true}, true, "TLSv1.2", NID_rsaEncryption},
      // TLS 1.3 has no PKCS #1 v1.5 handshake signature.
      {"PKCS #1 only", {false, true}, false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case restarts the server with its limits and issues a new certificate from the
    // restarted server's authority. The log holds only this case's request, which the size check
    // relies on.
    restart([&](Options& o) { o.executorTls = c.limits; });
    ClientCert device = validDevice(server().authority(), "device-tls");
    Exchange ex = send(executor(kPing, &device));
    auto log = requests().entriesFor(Listener::Executor, kPing);
    if (!c.accepted) {
      EXPECT_NE(ex.rc, CURLE_OK);
      EXPECT_TRUE(log.empty());
      continue;
    }
    ASSERT_EQ(ex.rc, CURLE_OK) << curl_easy_strerror(ex.rc);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].tlsVersion, c.version);
    EXPECT_EQ(log[0].peerSignatureNid, c.signatureNid);
  }
}

TEST_F(DevServerTest, RedirectFaultPointsAtASeparateListenerThatRecordsContact) {
  ClientCert device = validDevice(server().authority(), "device-redirect");
  // The fault sends a 302 to the separate redirect-target listener.
  setFault(kPing, {.action = FaultAction::Redirect});

  Exchange ex = send(executor(kPing, &device));
  ASSERT_EQ(ex.rc, CURLE_OK) << curl_easy_strerror(ex.rc);
  EXPECT_EQ(ex.status, 302);
  // The Location keeps the requested path but points at the redirect target's port on 127.0.0.1.
  EXPECT_EQ(ex.headers["location"],
            "https://127.0.0.1:" + std::to_string(redirectTargetPort()) + kPing);
  EXPECT_NE(redirectTargetPort(), executorPort());
  EXPECT_FALSE(server().redirectTargetContacted());

  // The target does notice a client that follows, so the check above can fail.
  Request follow = executor(kPing, &device);
  follow.followRedirects = true;
  ex = send(follow);
  ASSERT_EQ(ex.rc, CURLE_OK) << curl_easy_strerror(ex.rc);
  EXPECT_EQ(ex.status, 200);
  EXPECT_TRUE(server().redirectTargetContacted());
  EXPECT_EQ(requests().entriesFor(Listener::RedirectTarget, kPing).size(), 1u);
}

TEST_F(DevServerTest, BodyFaultsShapeTheAnswer) {
  ClientCert device = validDevice(server().authority(), "device-body");
  struct Case {
    const char* name;
    Fault fault;
    long status;
    std::size_t size;  // 0 = any
    bool validJson;
    bool extraKey;
  };
  // 1,048,576 bytes is exactly the limit and 1,048,577 is one past it, sent once with
  // Content-Length and once chunked. The status fault still answers with JSON.
  const Case cases[] = {
      {"limit-sized body",
       {.action = FaultAction::SizedBody, .bodySize = 1048576},
       200,
       1048576,
       true,
       false},
      {"one byte over the limit",
       {.action = FaultAction::SizedBody, .bodySize = 1048577},
       200,
       1048577,
       true,
       false},
      {"one byte over the limit, chunked",
       {.action = FaultAction::SizedBody, .bodySize = 1048577, .chunked = true},
       200,
       1048577,
       true,
       false},
      {"malformed", {.action = FaultAction::MalformedBody}, 200, 0, false, false},
      {"extra key", {.action = FaultAction::ExtraKey}, 200, 0, true, true},
      {"status 503", {.action = FaultAction::Status, .status = 503}, 503, 0, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setFault(kPing, c.fault);
    Exchange ex = send(executor(kPing, &device));
    ASSERT_EQ(ex.rc, CURLE_OK) << curl_easy_strerror(ex.rc);
    EXPECT_EQ(ex.status, c.status);
    if (c.size) {
      EXPECT_EQ(ex.body.size(), c.size);
    }
    // A chunked answer carries no Content-Length, and every other answer does.
    EXPECT_EQ(ex.headers.count("content-length") == 0, c.fault.chunked);
    json j = json::parse(ex.body, nullptr, false);
    EXPECT_EQ(!j.is_discarded(), c.validJson) << ex.body.substr(0, 200);
    // A normal 200 body must still identify this device, so the body faults change only the
    // asked-for part.
    if (c.status == 200 && c.validJson) {
      EXPECT_EQ(j.value("device_id", ""), "device-body");
      EXPECT_EQ(j.value("authenticated", false), true);
      EXPECT_EQ(j.contains(kExtraKey), c.extraKey);
    }
  }
}

TEST_F(DevServerTest, CountedFaultsExpireAndDelaysHoldTheAnswer) {
  ClientCert device = validDevice(server().authority(), "device-count");
  // A count of 2 covers two requests, and the third gets the normal answer.
  setFault(kPing, {.action = FaultAction::Status, .status = 403, .count = 2});
  EXPECT_EQ(send(executor(kPing, &device)).status, 403);
  EXPECT_EQ(send(executor(kPing, &device)).status, 403);
  EXPECT_EQ(send(executor(kPing, &device)).status, 200);

  // A delay far beyond the client's limit; stopping the server ends it.
  setFault(kPing, {.delayMs = 600000, .count = 1});
  Request impatient = executor(kPing, &device);
  // The client gives up after 300 ms while the server waits 600,000 ms. With a count of 1, the
  // next request is answered at once.
  impatient.timeoutMs = 300;
  EXPECT_EQ(send(impatient).rc, CURLE_OPERATION_TIMEDOUT);
  EXPECT_EQ(send(executor(kPing, &device)).status, 200);
}

TEST_F(DevServerTest, EnrollmentChecksTheBearerTokenAndNeverWritesIt) {
  // An echo route that returns the request body unchanged, so the token sent in the body could
  // reach the log through the body too.
  server().handle(Listener::Enrollment, "POST", "/test/echo", [](const RequestRecord& r) {
    return Reply{200, {{"echo", r.body}}};
  });
  const std::string bearer = std::string("Authorization: Bearer ") + kToken;
  const std::string contentType = "Content-Type: application/json";
  struct Case {
    const char* name;
    std::vector<std::string> headers;
    long status;
  };
  // A wrong or missing token answers 401. A missing or old protocol header answers 400.
  const Case cases[] = {
      {"token and protocol 3", {contentType, bearer, "X-Enrollment-Protocol: 3"}, 200},
      {"unknown token",
       {contentType, "Authorization: Bearer not-the-token", "X-Enrollment-Protocol: 3"},
       401},
      {"no Authorization", {contentType, "X-Enrollment-Protocol: 3"}, 401},
      {"protocol 2", {contentType, bearer, "X-Enrollment-Protocol: 2"}, 400},
      {"no protocol header", {contentType, bearer}, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request r = enrollment("/test/echo", c.headers);
    // The token also appears inside the body. It must not reach the disk that way either.
    r.body = std::string("{\"echo\":\"") + kToken + "\"}";  // a careless client
    Exchange ex = send(r);
    ASSERT_EQ(ex.rc, CURLE_OK) << curl_easy_strerror(ex.rc);
    EXPECT_EQ(ex.status, c.status) << ex.body;
  }
  // The endpoint table answers 404 for paths it does not hold.
  EXPECT_EQ(
      send(enrollment("/no/such/path", {contentType, bearer, "X-Enrollment-Protocol: 3"})).status,
      404);

  auto log = requests().entries();
  // Five cases plus the 404 request gives six entries. The in-memory entry keeps the real
  // Authorization value.
  ASSERT_EQ(log.size(), 6u);
  EXPECT_EQ(log[0].authorization, std::string("Bearer ") + kToken);
  EXPECT_EQ(log[0].enrollmentProtocol, "3");
  EXPECT_EQ(log[0].peerCommonName, "");

  std::string onDisk = readFile(requests().filePath());
  EXPECT_EQ(onDisk.find(kToken), std::string::npos) << onDisk;
  std::istringstream lines(onDisk);
  std::string line;
  int count = 0;
  // Entry 2 is the "no Authorization" case, which has nothing to mask. Every other entry must show
  // the masked value.
  for (; std::getline(lines, line); ++count) {
    json entry = json::parse(line);
    EXPECT_EQ(entry["listener"], "enrollment");
    if (count != 2) {
      EXPECT_EQ(entry["authorization"], "Bearer ***") << line;
    }
  }
  EXPECT_EQ(count, 6);
}

TEST_F(DevServerTest, AdminListenerSetsFaultsFromTheShell) {
  restart([](Options& o) { o.adminListener = true; });
  ClientCert device = validDevice(server().authority(), "device-admin");

  Exchange status = send(admin("GET", "/admin/status"));
  ASSERT_EQ(status.rc, CURLE_OK) << curl_easy_strerror(status.rc);
  json described = json::parse(status.body);
  EXPECT_EQ(described["authority_pin"], pin());
  EXPECT_EQ(described["executor_port"], executorPort());
  // host_map maps the agent's fixed executor origin (host:port) to the port the server actually
  // listens on.
  EXPECT_EQ(described["host_map"][std::string(dravix::origins::kExecutorHost) + ":" +
                                  std::to_string(dravix::origins::kExecutorPort)],
            executorPort());

  // An unknown action and a status given as a string are both refused. Only the well-formed fault
  // answers 200.
  EXPECT_EQ(send(admin("POST", "/admin/faults", R"({"path":"/v1/device/ping","action":"explode"})"))
                .status,
            400);
  EXPECT_EQ(
      send(admin("POST", "/admin/faults", R"({"path":"/v1/device/ping","status":"503"})")).status,
      400);
  EXPECT_EQ(send(admin("POST", "/admin/faults",
                       R"({"path":"/v1/device/ping","action":"status","status":503})"))
                .status,
            200);
  EXPECT_EQ(send(executor(kPing, &device)).status, 503);
  // DELETE without a path clears every fault, so the ping answers normally again.
  EXPECT_EQ(send(admin("DELETE", "/admin/faults")).status, 200);
  EXPECT_EQ(send(executor(kPing, &device)).status, 200);
}

TEST_F(DevServerTest, AdminRoutesAreExactMethodAndPath) {
  restart([](Options& o) { o.adminListener = true; });
  // Unknown paths and known paths with another method reach no route.
  const std::pair<const char*, const char*> strays[] = {
      {"GET", "/admin/nothing"},   {"GET", "/admin"},           {"GET", "/admin/status/"},
      {"POST", "/admin/status"},   {"GET", "/admin/faults"},    {"PUT", "/admin/faults"},
      {"DELETE", "/admin/tokens"}, {"POST", "/admin/requests"}, {"POST", kPing},
  };
  for (const auto& [method, path] : strays) {
    Exchange ex = send(admin(method, path));
    ASSERT_EQ(ex.rc, CURLE_OK) << curl_easy_strerror(ex.rc);
    EXPECT_EQ(ex.status, 404) << method << " " << path;
    EXPECT_EQ(ex.body, R"({"error":"not found"})") << method << " " << path;
  }

  // DELETE with ?path= clears that path's fault and leaves the others.
  ClientCert device = validDevice(server().authority(), "device-admin");
  // The same fault is set on two paths so the targeted DELETE can be shown to clear only one of
  // them.
  for (const char* path : {kPing, "/v1/device/native-diagnostics"})
    ASSERT_EQ(send(admin("POST", "/admin/faults",
                         json{{"path", path}, {"action", "status"}, {"status", 418}}.dump()))
                  .status,
              200);
  ASSERT_EQ(send(admin("DELETE", std::string("/admin/faults?path=") + kPing)).status, 200);
  EXPECT_EQ(send(executor(kPing, &device)).status, 200);
  EXPECT_EQ(send(executor("/v1/device/native-diagnostics", &device)).status, 418);

  // The request log is served as JSON lines, masked exactly as on disk.
  const std::string bearer = std::string("Authorization: Bearer ") + kToken;
  // Adds a logged enrollment request whose Authorization header must come back masked.
  EXPECT_EQ(send(enrollment("/no/such/path", {"X-Enrollment-Protocol: 3", bearer})).status, 404);
  Exchange log = send(admin("GET", "/admin/requests"));
  EXPECT_EQ(log.status, 200);
  EXPECT_EQ(log.headers["content-type"], "application/jsonl");
  // The served log must be byte-identical to the file.
  EXPECT_EQ(log.body, readFile(requests().filePath()));
  EXPECT_EQ(log.body.find(kToken), std::string::npos) << log.body;
  EXPECT_NE(log.body.find("Bearer ***"), std::string::npos) << log.body;
}

// A PEM certificate request for the process's device key, subject CN=`cn`.
std::string deviceCSR(const std::string& cn) {
  // The subject is CN=`cn`, and the request is signed with the shared device key using SHA-256.
  std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> req(X509_REQ_new(), X509_REQ_free);
  X509_NAME* name = X509_REQ_get_subject_name(req.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_REQ_set_pubkey(req.get(), deviceKey());
  X509_REQ_sign(req.get(), deviceKey(), EVP_sha256());
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509_REQ(bio.get(), req.get());
  char* data = nullptr;
  // The returned pointer points into the BIO's buffer, so the bytes are copied into a string
  // before the BIO is freed.
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

Clock::time_point notAfterOf(X509* cert) {
  std::tm tm{};
  // ASN1_TIME_to_tm yields UTC fields, and timegm reads them as UTC, whereas mktime would apply
  // the local zone.
  ASN1_TIME_to_tm(X509_get0_notAfter(cert), &tm);
  return Clock::from_time_t(timegm(&tm));
}

TEST_F(DevServerTest, EnrollmentSignsTheCSROnceApprovedFromTheShell) {
  restart([](Options& o) { o.adminListener = true; });
  const std::string id = "4e3d2c1b-0a9f-4e8d-9c7b-6a5f4e3d2c1b";
  const std::vector<std::string> headers = {"Content-Type: application/json",
                                            std::string("Authorization: Bearer ") + kToken,
                                            "X-Enrollment-Protocol: 3"};
  // The CSR's common name, device_id and initial_server_id are the fields the malformed cases
  // vary.
  auto request = [&](const std::string& deviceID, const std::string& csr, int serverID) {
    Request r = enrollment("/api/executor/enrollment/request", headers);
    r.body = json{{"device_id", deviceID},
                  {"csr_text", csr},
                  {"hostname", "pc-01"},
                  {"rustdesk_id", "123456789"},
                  {"initial_server_id", serverID}}
                 .dump();
    return send(r);
  };
  // Malformed requests: a CSR for another name, no server number.
  EXPECT_EQ(request(id, deviceCSR("someone-else"), 7).status, 400);
  EXPECT_EQ(request(id, deviceCSR(id), 0).status, 400);

  // An enrollment request for an unapproved device is answered "pending" and puts the device on
  // the admin list.
  Exchange pending = request(id, deviceCSR(id), 7);
  ASSERT_EQ(pending.status, 200) << pending.body;
  EXPECT_EQ(json::parse(pending.body), json({{"state", "pending"}}));
  json described = json::parse(send(admin("GET", "/admin/status")).body);
  EXPECT_EQ(described["pending_devices"], json::array({id}));
  EXPECT_EQ(described["auto_approve"], false);

  // Approval needs the "device_id" member. Any other key is refused with 400.
  EXPECT_EQ(send(admin("POST", "/admin/approve", R"({"device":"x"})")).status, 400);
  EXPECT_EQ(send(admin("POST", "/admin/approve", json{{"device_id", id}}.dump())).status, 200);
  // Once approved, the same request is answered with a certificate for the CSR's key. It is issued
  // by the server's CA and usable for TLS client authentication.
  Exchange approved = request(id, deviceCSR(id), 7);
  ASSERT_EQ(approved.status, 200) << approved.body;
  json answer = json::parse(approved.body);
  EXPECT_EQ(answer["state"], "approved");
  EXPECT_EQ(answer["authority"], caPem());
  auto cert = parseCertificatePem(answer["certificate"].get<std::string>());
  ASSERT_TRUE(cert.ok());
  EXPECT_EQ(subjectCommonName(cert->get()), id);
  EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(cert->get()), deviceKey()), 1);
  EXPECT_EQ(X509_check_issued(server().authority().caCertificate(), cert->get()), X509_V_OK);
  EXPECT_EQ(X509_check_purpose(cert->get(), X509_PURPOSE_SSL_CLIENT, 0), 1);
  EXPECT_EQ(json::parse(send(admin("GET", "/admin/status")).body)["pending_devices"],
            json::array());
}

TEST_F(DevServerTest, RenewalAnswersAsConfiguredAndAlwaysExtends) {
  restart([](Options& o) { o.adminListener = true; });
  // A certificate that outlives the server's usual lifetime: the renewal
  // must still expire after it.
  auto now = Clock::now();
  // The certificate runs 400 days, past the server's usual lifetime, so a renewal that only used
  // that lifetime would expire earlier.
  ClientCert device =
      deviceCertificate(server().authority(), "device-renew", now - kDay, now + 400 * kDay);
  auto current = parseCertificatePem(device.certPem);
  ASSERT_TRUE(current.ok());
  auto renew = [&] {
    Exchange ex = send(executor("/v1/device/renew", &device));
    EXPECT_EQ(ex.status, 200) << ex.body;
    return json::parse(ex.body, nullptr, false);
  };
  // With the default setting a valid certificate is "not_due" and gets no certificate.
  EXPECT_EQ(renew(), json({{"state", "not_due"}}));

  // Invalid renewal values and a non-boolean auto_approve are refused with 400.
  EXPECT_EQ(send(admin("POST", "/admin/enrollment", R"({"renewal":"soon"})")).status, 400);
  EXPECT_EQ(send(admin("POST", "/admin/enrollment", R"({"auto_approve":"yes"})")).status, 400);
  ASSERT_EQ(send(admin("POST", "/admin/enrollment", R"({"renewal":"issued"})")).status, 200);
  json issued = renew();
  ASSERT_EQ(issued["state"], "issued");
  auto renewed = parseCertificatePem(issued["certificate"].get<std::string>());
  ASSERT_TRUE(renewed.ok());
  // An "issued" renewal must outlast the current certificate while keeping its name and key.
  EXPECT_GT(notAfterOf(renewed->get()), notAfterOf(current->get()));
  EXPECT_EQ(subjectCommonName(renewed->get()), "device-renew");
  EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(renewed->get()), deviceKey()), 1);

  // This knob must produce an expiry earlier than the current certificate's, which the agent has
  // to refuse.
  server().enrollment().setRenewalAnswer(RenewalAnswer::EarlierExpiry);
  auto earlier = parseCertificatePem(renew()["certificate"].get<std::string>());
  ASSERT_TRUE(earlier.ok());
  EXPECT_LT(notAfterOf(earlier->get()), notAfterOf(current->get()));

  server().enrollment().setRenewalAnswer(RenewalAnswer::SameCertificate);
  // This answer returns the presented certificate's PEM unchanged.
  EXPECT_EQ(renew()["certificate"], device.certPem);

  ASSERT_EQ(
      send(admin("POST", "/admin/enrollment", R"({"renewal":"not_due-with-certificate"})")).status,
      200);
  json notDue = renew();
  EXPECT_EQ(notDue["state"], "not_due");
  EXPECT_TRUE(notDue["certificate"].is_string());
}

// ---- Executor work: the jobs queue, reports and device bodies ---------------

constexpr const char* kDeviceA = "0c9e8d7f-6a5b-4c3d-8e2f-1a0b9c8d7e6f";
constexpr const char* kDeviceB = "7d6c5b4a-3f2e-4d1c-9b0a-f9e8d7c6b5a4";

// Decodes a job's Base64 payload. Each trailing '=' is taken off the decoded count because
// EVP_DecodeBlock counts padding as zero bytes.
std::string payloadOf(const json& job) {
  std::string text = job["payload"].get<std::string>();
  std::vector<unsigned char> out(text.size());
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return {};
  while (!text.empty() && text.back() == '=') {
    text.pop_back();
    --n;
  }
  return std::string(out.begin(), out.begin() + n);
}

class ExecutorWorkTest : public DevServerTest {
 protected:
  void SetUp() override {
    DevServerTest::SetUp();
    // Each device's certificate has its UUID as common name, and the server takes the device ID
    // from that name.
    a_ = validDevice(server().authority(), kDeviceA);
    b_ = validDevice(server().authority(), kDeviceB);
  }
  // Every call is a POST with a client certificate. The body defaults to an empty JSON object.
  Exchange post(const std::string& path, const ClientCert& device, std::string body = "{}") {
    Request r = executor(path, &device);
    r.body = std::move(body);
    return send(r);
  }
  json poll(const ClientCert& device) {
    Exchange ex = post(kJobsPollPath, device);
    EXPECT_EQ(ex.status, 200) << ex.body;
    return json::parse(ex.body, nullptr, false);
  }
  // A well-formed report body for a completed diagnostics job.
  Exchange report(const ClientCert& device, const std::string& id) {
    return post(kJobsReportPath, device,
                R"({"id":")" + id + R"(","outcome":"completed","diagnostic":{"tool":"x"}})");
  }
  ClientCert a_, b_;
};

TEST_F(ExecutorWorkTest, JobIsRedeliveredByteIdenticallyUntilItsReportIsAcknowledged) {
  const std::string signerSpki = server().envelopes().signer().spkiBase64();
  // An empty queue still answers, with a null job and the signer's SPKI.
  EXPECT_EQ(poll(a_), json({{"job", nullptr}, {"signer_spki", signerSpki}}));

  auto id = server().queueCommand(kDeviceA, {.operation = "diagnostics"});
  ASSERT_TRUE(id.ok()) << id.error().text();
  Exchange first = post(kJobsPollPath, a_);
  Exchange again = post(kJobsPollPath, a_);
  ASSERT_EQ(first.status, 200);
  // Until the job is acknowledged, every poll returns the same bytes, including the same
  // signature.
  EXPECT_EQ(again.body, first.body);
  json reply = json::parse(first.body);
  EXPECT_EQ(reply["signer_spki"], signerSpki);
  json command = json::parse(payloadOf(reply["job"]));
  EXPECT_EQ(command["id"], *id);
  EXPECT_EQ(command["device_id"], kDeviceA);
  EXPECT_EQ(command["operation"], "diagnostics");
  // The queue is per device.
  EXPECT_TRUE(poll(b_)["job"].is_null());

  // A report the server does not acknowledge keeps the job in the queue; a
  // report for another ID does not remove it either.
  server().setReportAck(ReportAck::NotAccepted, 1);
  Exchange refused = report(a_, *id);
  EXPECT_EQ(json::parse(refused.body), json({{"accepted", false}, {"id", *id}}));
  EXPECT_EQ(post(kJobsPollPath, a_).body, first.body);
  // A report for an ID not in the queue is accepted but leaves the queued job alone.
  EXPECT_EQ(json::parse(report(a_, "11111111-2222-4333-8444-555555555555").body)["accepted"], true);
  EXPECT_EQ(post(kJobsPollPath, a_).body, first.body);

  Exchange acked = report(a_, *id);
  EXPECT_EQ(json::parse(acked.body), json({{"accepted", true}, {"id", *id}}));
  EXPECT_TRUE(poll(a_)["job"].is_null());
  EXPECT_EQ(server().jobs().pending(kDeviceA), 0u);

  auto reports = server().reports(kDeviceA);
  // Three reports were stored: the refused one, the one for the other ID and the acknowledged one.
  // Refused reports are stored too.
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[0].id, *id);
  EXPECT_FALSE(reports[0].acknowledged);
  EXPECT_TRUE(reports[2].acknowledged);
  EXPECT_EQ(reports[2].outcome, "completed");
  EXPECT_EQ(reports[2].result, json({{"tool", "x"}}));

  // Replay: the acknowledged envelope comes back, byte for byte.
  server().jobs().setReplay(true);
  EXPECT_EQ(post(kJobsPollPath, a_).body, first.body);
  server().jobs().setReplay(false);
  EXPECT_TRUE(poll(a_)["job"].is_null());

  // Same ID, other bytes, through the queue.
  auto reused = server().queueCommand(
      kDeviceA, {.operation = "diagnostics", .fault = EnvelopeFault::ReusedId});
  ASSERT_TRUE(reused.ok()) << reused.error().text();
  EXPECT_EQ(*reused, *id);
  json second = poll(a_);
  EXPECT_EQ(json::parse(payloadOf(second["job"]))["id"], *id);
  EXPECT_NE(second["job"]["payload"], reply["job"]["payload"]);
  EXPECT_FALSE(
      server()
          .queueCommand(kDeviceB, {.operation = "diagnostics", .fault = EnvelopeFault::ReusedId})
          .ok());
}

TEST_F(ExecutorWorkTest, AcknowledgementKnobsAnswerAndKeepTheJob) {
  // The 50 ms delay applies to the Delay case, which answers 503.
  server().jobs().setAckDelay(50);
  struct Case {
    ReportAck ack;
    long status;
    bool sameId;  // for 200 answers: whether "id" is the reported one
    bool accepted;
  };
  // Only 200 answers carry a body with "accepted" and "id". OtherId answers with an ID other than
  // the reported one.
  const Case cases[] = {
      {ReportAck::NotAccepted, 200, true, false},  {ReportAck::OtherId, 200, false, true},
      {ReportAck::ServerError, 500, false, false}, {ReportAck::Delay, 503, false, false},
      {ReportAck::NotFound, 404, false, false},
  };
  auto id = server().queueCommand(kDeviceA, {.operation = "diagnostics"});
  ASSERT_TRUE(id.ok());
  const std::string delivered = post(kJobsPollPath, a_).body;
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.ack));
    // Without a count the knob stays until the next case replaces it.
    server().setReportAck(c.ack);
    Exchange ex = report(a_, *id);
    EXPECT_EQ(ex.status, c.status) << ex.body;
    if (c.status == 200) {
      json answer = json::parse(ex.body);
      EXPECT_EQ(answer["accepted"], c.accepted);
      EXPECT_EQ(answer["id"] == *id, c.sameId);
    }
    // After every knob the same job is still delivered and the last stored report is
    // unacknowledged.
    EXPECT_EQ(post(kJobsPollPath, a_).body, delivered);
    EXPECT_FALSE(server().reports(kDeviceA).back().acknowledged);
  }
  // A counted knob falls back to acknowledging.
  server().setReportAck(ReportAck::ServerError, 1);
  EXPECT_EQ(report(a_, *id).status, 500);
  EXPECT_EQ(report(a_, *id).status, 200);
  EXPECT_TRUE(poll(a_)["job"].is_null());
}

TEST_F(ExecutorWorkTest, MalformedReportsAreRefusedAndNotStored) {
  auto id = server().queueCommand(kDeviceA, {.operation = "diagnostics"});
  ASSERT_TRUE(id.ok());
  // The job is delivered first, so the refusals below concern a job the device has actually seen.
  post(kJobsPollPath, a_);
  const std::string i = *id;
  // Refused bodies include those with members out of the order id, outcome, diagnostic, a missing
  // or null diagnostic on "completed", an object diagnostic on "unknown", an unknown outcome, an
  // extra member and a numeric ID.
  const std::string bodies[] = {
      "not json",
      R"([])",
      R"({"outcome":"completed","id":")" + i + R"(","diagnostic":{}})",
      R"({"id":")" + i + R"(","outcome":"completed"})",
      R"({"id":")" + i + R"(","outcome":"completed","diagnostic":null})",
      R"({"id":")" + i + R"(","outcome":"unknown","diagnostic":{}})",
      R"({"id":")" + i + R"(","outcome":"done","diagnostic":{}})",
      R"({"id":")" + i + R"(","outcome":"completed","diagnostic":{},"note":1})",
      R"({"id":7,"outcome":"unknown","diagnostic":null})",
  };
  for (const auto& body : bodies) {
    SCOPED_TRACE(body);
    Exchange ex = post(kJobsReportPath, a_, body);
    EXPECT_EQ(ex.status, 400);
    EXPECT_TRUE(json::parse(ex.body, nullptr, false).contains("error"));
  }
  // Refused reports leave no record, and the job stays pending.
  EXPECT_TRUE(server().reports(kDeviceA).empty());
  EXPECT_EQ(server().jobs().pending(kDeviceA), 1u);
  // The unknown outcome with a null diagnostic is well-formed.
  Exchange unknown =
      post(kJobsReportPath, a_, R"({"id":")" + i + R"(","outcome":"unknown","diagnostic":null})");
  EXPECT_EQ(unknown.status, 200);
  EXPECT_EQ(server().reports(kDeviceA).at(0).outcome, "unknown");
  EXPECT_TRUE(server().reports(kDeviceA).at(0).result.is_null());
}

TEST_F(ExecutorWorkTest, DeviceBodiesAreRememberedAndAnsweredPerKnob) {
  EXPECT_EQ(json::parse(post(kInventoryPath, a_, R"({"n":1})").body), json({{"accepted", true}}));
  EXPECT_EQ(json::parse(post(kInventoryPath, a_, R"({"n":2})").body), json({{"accepted", true}}));
  EXPECT_EQ(post(kDiagnosticsPath, b_, R"({"d":1})").status, 200);
  // Only the last body per device and path is kept, while the count covers every accepted body.
  EXPECT_EQ(server().lastInventory(kDeviceA), json({{"n", 2}}));
  EXPECT_EQ(server().inventoryCount(kDeviceA), 2u);
  EXPECT_EQ(server().lastDiagnostics(kDeviceB), json({{"d", 1}}));
  EXPECT_EQ(server().diagnosticsCount(kDeviceA), 0u);
  EXPECT_FALSE(server().lastDiagnostics(kDeviceA).has_value());

  // Not an object: refused and not remembered.
  EXPECT_EQ(post(kInventoryPath, a_, "[1]").status, 400);
  EXPECT_EQ(server().inventoryCount(kDeviceA), 2u);

  struct Case {
    const char* path;
    std::optional<BodyAnswer> knob;
    long status;
    std::optional<bool> accepted;
  };
  // Both software inventory paths answer 404 until a knob or a start option accepts them. The knob
  // also overrides an existing route's answer.
  const Case cases[] = {
      {kSoftwareInventoryPath, std::nullopt, 404, std::nullopt},
      {kExeInventoryPath, std::nullopt, 404, std::nullopt},
      {kSoftwareInventoryPath, BodyAnswer::Accept, 200, true},
      {kExeInventoryPath, BodyAnswer::Accept, 200, true},
      {kInventoryPath, BodyAnswer::NotAccepted, 200, false},
      {kDiagnosticsPath, BodyAnswer::NotFound, 404, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + (c.knob ? " with knob" : ""));
    if (c.knob) {
      ASSERT_TRUE(server().devices().setAnswer(c.path, *c.knob));
    }
    Exchange ex = post(c.path, a_, R"({"k":true})");
    EXPECT_EQ(ex.status, c.status);
    if (c.accepted) {
      EXPECT_EQ(json::parse(ex.body), json({{"accepted", *c.accepted}}));
    }
  }
  // Answers can be set only for device-body paths. The ping path is refused.
  EXPECT_FALSE(server().devices().setAnswer("/v1/device/ping", BodyAnswer::Accept));

  // The start option accepts both software inventories.
  restart([](Options& o) { o.acceptSoftwareInventories = true; });
  EXPECT_EQ(post(kSoftwareInventoryPath, a_, "{}").status, 200);
  EXPECT_EQ(post(kExeInventoryPath, a_, "{}").status, 200);
}

TEST_F(ExecutorWorkTest, PingKnobsAnswerForAnotherDeviceOrUnauthenticated) {
  struct Case {
    PingAnswer answer;
    bool sameDevice;
    bool authenticated;
  };
  for (const Case& c :
       {Case{PingAnswer::Normal, true, true}, Case{PingAnswer::OtherDevice, false, true},
        Case{PingAnswer::Unauthenticated, true, false}}) {
    SCOPED_TRACE(static_cast<int>(c.answer));
    server().setPingAnswer(c.answer);
    json answer = json::parse(post(kPingPath, a_).body);
    EXPECT_EQ(answer["device_id"] == kDeviceA, c.sameDevice);
    // Even for another device, the answer keeps a 36-character UUID, so only the identity is
    // wrong, not its format.
    EXPECT_EQ(answer["device_id"].get<std::string>().size(), 36u);
    EXPECT_EQ(answer["authenticated"], c.authenticated);
  }
}

TEST_F(ExecutorWorkTest, AdminQueuesCommandsAndShowsReportsAndDevices) {
  restart([](Options& o) { o.adminListener = true; });
  // Refused command bodies: a missing device_id, an unknown knob name, an extra member, and a
  // release member on a diagnostics command.
  const std::string bad[] = {
      R"({"operation":"diagnostics"})",
      R"({"device_id":")" + std::string(kDeviceA) + R"(","operation":"diagnostics","knob":"x"})",
      R"({"device_id":")" + std::string(kDeviceA) + R"(","operation":"diagnostics","extra":1})",
      R"({"device_id":")" + std::string(kDeviceA) + R"(","operation":"diagnostics","release":"x"})",
  };
  for (const auto& body : bad) EXPECT_EQ(send(admin("POST", "/admin/commands", body)).status, 400);
  EXPECT_EQ(server().jobs().pending(kDeviceA), 0u);

  Exchange queued = send(admin("POST", "/admin/commands",
                               R"({"device_id":")" + std::string(kDeviceA) +
                                   R"(","operation":"diagnostics","knob":"other-protocol"})"));
  ASSERT_EQ(queued.status, 200) << queued.body;
  std::string id = json::parse(queued.body)["id"];
  json command = json::parse(payloadOf(poll(a_)["job"]));
  EXPECT_EQ(command["id"], id);
  EXPECT_EQ(command["protocol"], "dravix-native-command-v2");

  ASSERT_EQ(report(a_, id).status, 200);
  ASSERT_EQ(post(kInventoryPath, a_, R"({"n":1})").status, 200);
  json reports =
      json::parse(send(admin("GET", std::string("/admin/reports?device_id=") + kDeviceA)).body);
  ASSERT_EQ(reports["jobs"].size(), 1u);
  EXPECT_EQ(reports["jobs"][0]["id"], id);
  EXPECT_EQ(reports["jobs"][0]["acknowledged"], true);
  EXPECT_EQ(reports["jobs_pending"], 0);
  // The reports view needs a device_id query and answers 400 without one.
  EXPECT_EQ(send(admin("GET", "/admin/reports")).status, 400);

  json devices = json::parse(send(admin("GET", "/admin/devices")).body);
  EXPECT_EQ(devices[kDeviceA]["sent"][kInventoryPath]["count"], 1);
  EXPECT_EQ(devices[kDeviceA]["sent"][kInventoryPath]["last"], json({{"n", 1}}));
  EXPECT_EQ(devices[kDeviceA]["jobs"]["reports"], 1);

  // Software MSI commands go to their own queue; packages come from files.
  Exchange msi = send(admin("POST", "/admin/commands",
                            R"({"device_id":")" + std::string(kDeviceA) +
                                R"(","operation":"software-msi-v1","software":{"action":"remove",)"
                                R"("product_code":"{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}"}})"));
  ASSERT_EQ(msi.status, 200) << msi.body;
  EXPECT_EQ(server().softwareMSI().pending(kDeviceA), 1u);
  EXPECT_EQ(server().jobs().pending(kDeviceA), 0u);
  EXPECT_EQ(
      json::parse(send(admin("GET", "/admin/devices")).body)[kDeviceA]["software_msi"]["pending"],
      1);
  TempDir dir;
  std::ofstream(dir.path() + "/p.msi", std::ios::binary) << "package-bytes";
  // A package path that does not exist, or an extra member in the body, is refused.
  EXPECT_EQ(
      send(admin("POST", "/admin/packages", R"({"path":")" + dir.path() + R"(/none"})")).status,
      400);
  EXPECT_EQ(
      send(admin("POST", "/admin/packages", R"({"path":")" + dir.path() + R"(/p.msi","x":1})"))
          .status,
      400);
  ASSERT_EQ(
      send(admin("POST", "/admin/packages", R"({"path":")" + dir.path() + R"(/p.msi"})")).status,
      200);
  Request package = executor(kSoftwareMSIPackagePath, &a_);
  package.method = "GET";
  EXPECT_EQ(send(package).body, "package-bytes");

  // Software EXE commands, their reports and their package likewise.
  Exchange exe =
      send(admin("POST", "/admin/commands",
                 R"({"device_id":")" + std::string(kDeviceA) +
                     R"(","operation":"software-exe-v1","executable":{"action":"remove"}})"));
  ASSERT_EQ(exe.status, 200) << exe.body;
  const std::string exeID = json::parse(exe.body)["id"];
  EXPECT_EQ(server().softwareEXE().pending(kDeviceA), 1u);
  EXPECT_EQ(server().softwareMSI().pending(kDeviceA), 1u);
  EXPECT_EQ(json::parse(payloadOf(json::parse(post(kSoftwareEXEPollPath, a_).body)["job"]))["id"],
            exeID);
  // The EXE job's report travels on the MSI report path, yet it is stored with the EXE desk.
  ASSERT_EQ(post(kSoftwareMSIReportPath, a_, R"({"id":")" + exeID + R"(","result":null})").status,
            200);
  json exeReports =
      json::parse(send(admin("GET", std::string("/admin/reports?device_id=") + kDeviceA)).body);
  EXPECT_EQ(exeReports["software_exe"],
            json::array({{{"id", exeID}, {"result", nullptr}, {"acknowledged", true}}}));
  EXPECT_EQ(exeReports["software_exe_pending"], 0);
  EXPECT_EQ(exeReports["software_msi"], json::array());
  EXPECT_EQ(
      json::parse(send(admin("GET", "/admin/devices")).body)[kDeviceA]["software_exe"]["reports"],
      1);
  std::ofstream(dir.path() + "/setup.exe", std::ios::binary) << "installer-bytes";
  ASSERT_EQ(
      send(admin("POST", "/admin/exe-packages", R"({"path":")" + dir.path() + R"(/setup.exe"})"))
          .status,
      200);
  Request exePackage = executor(kSoftwareEXEPackagePath, &a_);
  exePackage.method = "GET";
  EXPECT_EQ(send(exePackage).body, "installer-bytes");
  EXPECT_EQ(send(package).body, "package-bytes");
  // The redirect affects only the EXE package. The MSI package is still served with 200.
  ASSERT_EQ(send(admin("POST", "/admin/executor", R"({"exe_package":"redirect"})")).status, 200);
  EXPECT_EQ(send(exePackage).status, 302);
  EXPECT_EQ(send(package).status, 200);
  EXPECT_EQ(send(admin("POST", "/admin/executor", R"({"exe_package":"no"})")).status, 400);
  // "none" clears the EXE package fault. The EXE acknowledgement knob is set in the same request
  // and refuses the next EXE report.
  ASSERT_EQ(send(admin("POST", "/admin/executor",
                       R"({"exe_package":"none","software_exe_ack":"not-accepted"})"))
                .status,
            200);
  EXPECT_EQ(send(exePackage).status, 200);
  EXPECT_EQ(
      json::parse(post(kSoftwareMSIReportPath, a_, R"({"id":")" + exeID + R"(","result":null})")
                      .body)["accepted"],
      false);

  // Executor knobs: all-or-nothing.
  EXPECT_EQ(
      send(admin("POST", "/admin/executor", R"({"ping":"other-device","jobs_ack":"no"})")).status,
      400);
  EXPECT_EQ(json::parse(post(kPingPath, a_).body)["device_id"], kDeviceA);
  ASSERT_EQ(send(admin("POST", "/admin/executor",
                       R"({"ping":"unauthenticated","jobs_ack":"not-accepted",)"
                       R"("answers":{"/v1/device/software-inventory":"accept"}})"))
                .status,
            200);
  EXPECT_EQ(json::parse(post(kPingPath, a_).body)["authenticated"], false);
  EXPECT_EQ(json::parse(report(a_, id).body)["accepted"], false);
  EXPECT_EQ(post(kSoftwareInventoryPath, a_, "{}").status, 200);

  // An inventory of the refused agent version answers 500, others as before.
  ASSERT_EQ(
      send(admin("POST", "/admin/executor", R"({"refuse_inventory_version":"0.3.26"})")).status,
      200);
  // Only an inventory whose agent_version exactly matches the refused version answers 500. Other
  // versions, and inventories without one, are accepted.
  EXPECT_EQ(post(kInventoryPath, a_, R"({"agent_version":"0.3.26"})").status, 500);
  EXPECT_EQ(post(kInventoryPath, a_, R"({"agent_version":"0.3.25"})").status, 200);
  EXPECT_EQ(post(kInventoryPath, a_, "{}").status, 200);
  // An empty string clears the refusal.
  ASSERT_EQ(send(admin("POST", "/admin/executor", R"({"refuse_inventory_version":""})")).status,
            200);
  EXPECT_EQ(post(kInventoryPath, a_, R"({"agent_version":"0.3.26"})").status, 200);
  EXPECT_EQ(json::parse(send(admin("GET", "/admin/status")).body)["command_signer_pin"],
            server().envelopes().signer().pin());
}

TEST_F(ExecutorWorkTest, SoftwareJobsIssueStrictlyLaterAndTakeTheirOwnReports) {
  const std::string policy =
      R"({"action":"install","product_code":"{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}",)"
      R"("version":"2.1.0","size":4,"sha256":")" +
      std::string(64, 'a') + R"("})";
  // Two MSI jobs with the same policy, delivered one after the other.
  auto first = server().queueSoftwareMSI(kDeviceA, {.software = policy});
  auto second = server().queueSoftwareMSI(kDeviceA, {.software = policy});
  ASSERT_TRUE(first.ok() && second.ok());
  // Nothing for the diagnostics queue.
  EXPECT_TRUE(poll(a_)["job"].is_null());

  Exchange delivered = post(kSoftwareMSIPollPath, a_);
  ASSERT_EQ(delivered.status, 200);
  EXPECT_EQ(post(kSoftwareMSIPollPath, a_).body, delivered.body);
  json one = json::parse(payloadOf(json::parse(delivered.body)["job"]));
  EXPECT_EQ(one["id"], *first);
  EXPECT_EQ(one["operation"], "software-msi-v1");
  EXPECT_EQ(one["software"], json::parse(policy));

  // The report record of this stage: {"id","result"}.
  EXPECT_EQ(post(kSoftwareMSIReportPath, a_,
                 R"({"id":")" + *first + R"(","outcome":"completed","result":null})")
                .status,
            400);
  // One refusal, after which the same job is redelivered unchanged.
  server().softwareMSI().setAck(ReportAck::NotAccepted, 1);
  const std::string result = R"({"id":")" + *first + R"(","result":{"outcome":"installed"}})";
  EXPECT_EQ(json::parse(post(kSoftwareMSIReportPath, a_, result).body)["accepted"], false);
  EXPECT_EQ(post(kSoftwareMSIPollPath, a_).body, delivered.body);
  EXPECT_EQ(json::parse(post(kSoftwareMSIReportPath, a_, result).body),
            json({{"accepted", true}, {"id", *first}}));

  // The next job, built within the same second, is still issued later.
  json two = json::parse(payloadOf(json::parse(post(kSoftwareMSIPollPath, a_).body)["job"]));
  EXPECT_EQ(two["id"], *second);
  // Even when built in the same second, the second job's issued_at is at least one second after
  // the first's.
  EXPECT_GE(two["issued_at"].get<int64_t>(), one["issued_at"].get<int64_t>() + 1);
  // Each job's window is 240 seconds, inside the agent's 300-second limit.
  EXPECT_EQ(two["expires_at"].get<int64_t>() - two["issued_at"].get<int64_t>(), 240);
  auto reports = server().softwareMSI().reports(kDeviceA);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1].result, json({{"outcome", "installed"}}));
  // MSI reports do not appear among the diagnostics reports.
  EXPECT_TRUE(server().reports(kDeviceA).empty());

  // Polls of stages the server does not offer answer 404.
  EXPECT_EQ(post("/v1/native/access-msi/poll", a_).status, 404);
}

// EXE jobs: a queue of their own behind "poll-guid", reports on the MSI
// report path that reach the desk which queued their ID for that device.
TEST_F(ExecutorWorkTest, SoftwareEXEJobsTakeTheirOwnQueueAndShareTheMSIReportPath) {
  const std::string msiPolicy =
      R"({"action":"remove","product_code":"{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}"})";
  const std::string exePolicy = R"({"action":"install","version":"2.1","size":4,"sha256":")" +
                                std::string(64, 'a') + R"(","profile":{"schema":1}})";
  // The EXE queue is empty before anything is queued.
  EXPECT_TRUE(json::parse(post(kSoftwareEXEPollPath, a_).body)["job"].is_null());
  auto msi = server().queueSoftwareMSI(kDeviceA, {.software = msiPolicy});
  auto exe = server().queueSoftwareEXE(kDeviceA, {.executable = exePolicy});
  auto exe2 = server().queueSoftwareEXE(kDeviceA, {.executable = exePolicy});
  ASSERT_TRUE(msi.ok() && exe.ok() && exe2.ok());

  Exchange delivered = post(kSoftwareEXEPollPath, a_);
  ASSERT_EQ(delivered.status, 200);
  json one = json::parse(payloadOf(json::parse(delivered.body)["job"]));
  EXPECT_EQ(one["id"], *exe);
  EXPECT_EQ(one["operation"], "software-exe-v1");
  EXPECT_EQ(one["executable"], json::parse(exePolicy));
  EXPECT_FALSE(one.contains("software"));
  // The MSI job stays in its own queue, alongside the EXE jobs.
  EXPECT_EQ(json::parse(payloadOf(json::parse(post(kSoftwareMSIPollPath, a_).body)["job"]))["id"],
            *msi);

  auto reportOn = [&](const ClientCert& device, const std::string& id) {
    return post(kSoftwareMSIReportPath, device,
                R"({"id":")" + id + R"(","result":{"outcome":"installed"}})");
  };
  // Another device's report of the same ID is not this desk's.
  EXPECT_EQ(reportOn(b_, *exe).status, 200);
  EXPECT_TRUE(server().softwareEXE().reports(kDeviceB).empty());
  EXPECT_EQ(server().softwareMSI().reports(kDeviceB).size(), 1u);

  EXPECT_EQ(json::parse(reportOn(a_, *exe).body), json({{"accepted", true}, {"id", *exe}}));
  auto exeReports = server().softwareEXE().reports(kDeviceA);
  ASSERT_EQ(exeReports.size(), 1u);
  EXPECT_EQ(exeReports[0].result, json({{"outcome", "installed"}}));
  // The accepted EXE report neither touches the MSI desk's reports nor its pending job.
  EXPECT_TRUE(server().softwareMSI().reports(kDeviceA).empty());
  EXPECT_EQ(server().softwareMSI().pending(kDeviceA), 1u);
  // Acknowledged: the next EXE job, issued strictly later.
  json two = json::parse(payloadOf(json::parse(post(kSoftwareEXEPollPath, a_).body)["job"]));
  EXPECT_EQ(two["id"], *exe2);
  EXPECT_GE(two["issued_at"].get<int64_t>(), one["issued_at"].get<int64_t>() + 1);

  // The MSI job's report on the same path reaches the MSI desk and clears its job.
  ASSERT_EQ(reportOn(a_, *msi).status, 200);
  EXPECT_EQ(server().softwareMSI().reports(kDeviceA).size(), 1u);
  EXPECT_EQ(server().softwareMSI().pending(kDeviceA), 0u);
  EXPECT_EQ(server().softwareEXE().reports(kDeviceA).size(), 1u);
  // A malformed report is the MSI desk's to refuse.
  Exchange malformed =
      post(kSoftwareMSIReportPath, a_, R"({"id":")" + *exe2 + R"(","outcome":"x","result":null})");
  // The malformed report is refused before any routing, and no EXE report is added.
  EXPECT_EQ(malformed.status, 400);
  EXPECT_EQ(server().softwareEXE().reports(kDeviceA).size(), 1u);

  // The EXE acknowledgement knob leaves the MSI desk alone.
  server().softwareEXE().setAck(ReportAck::NotAccepted, 1);
  // The EXE job stays pending after the refusal.
  EXPECT_EQ(json::parse(reportOn(a_, *exe2).body)["accepted"], false);
  EXPECT_EQ(server().softwareEXE().pending(kDeviceA), 1u);

  // "Not offered" is a fault of the poll path.
  server().setFault(kSoftwareEXEPollPath, {.action = FaultAction::Status, .status = 404});
  EXPECT_EQ(post(kSoftwareEXEPollPath, a_).status, 404);
}

// RustDesk updates: their own queue behind "/v1/native/updates/...", the
// release carried verbatim, reports with an outcome and an "update" member,
// routed and knobbed from the shell like the jobs queue.
TEST_F(ExecutorWorkTest, RustDeskUpdatesTakeTheirOwnDeskAndKnobs) {
  restart([](Options& o) { o.adminListener = true; });
  auto pollUpdates = [&] { return post(kUpdatesPollPath, a_); };
  const std::string signerSpki = server().envelopes().signer().spkiBase64();
  // An empty update queue answers like the jobs queue: a null job plus the signer SPKI.
  EXPECT_EQ(json::parse(pollUpdates().body), json({{"job", nullptr}, {"signer_spki", signerSpki}}));

  const std::string release =
      R"({"version":"1.5.2","installed_version":"1.5.2.0","product_version":"1.5.2.0",)"
      R"("url":"https://example.test/r.exe","size":1,"sha256":")" +
      std::string(64, 'a') + R"(","publisher":")" + std::string(40, 'b') + R"("})";
  auto id = server().queueRustDeskUpdate(kDeviceA, {.release = release});
  ASSERT_TRUE(id.ok()) << id.error().text();
  Exchange first = pollUpdates();
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(pollUpdates().body, first.body);
  const std::string payload = payloadOf(json::parse(first.body)["job"]);
  // The release JSON appears unchanged as the last member of the signed payload.
  EXPECT_NE(payload.find(R"(,"release":)" + release + "}"), std::string::npos) << payload;
  EXPECT_EQ(json::parse(payload)["operation"], "rustdesk-update");
  EXPECT_TRUE(poll(a_)["job"].is_null());

  // The legacy operation is routed here too.
  Exchange legacy = send(admin(
      "POST", "/admin/commands",
      R"({"device_id":")" + std::string(kDeviceA) + R"(","operation":"rustdesk-update-1.5.1"})"));
  ASSERT_EQ(legacy.status, 200) << legacy.body;
  // The legacy operation name also lands in the update queue, which now holds 2 jobs, while the
  // jobs queue stays empty.
  EXPECT_EQ(server().updates().pending(kDeviceA), 2u);
  EXPECT_EQ(server().jobs().pending(kDeviceA), 0u);

  const std::string i = *id;
  // Refused reports: a null update on "completed", an update object on "unknown", a diagnostic
  // instead of an update, a missing outcome, and an array update.
  for (const std::string& body : {
           R"({"id":")" + i + R"(","outcome":"completed","update":null})",
           R"({"id":")" + i + R"(","outcome":"unknown","update":{}})",
           R"({"id":")" + i + R"(","outcome":"completed","diagnostic":{}})",
           R"({"id":")" + i + R"(","update":{}})",
           R"({"id":")" + i + R"(","outcome":"completed","update":[]})",
       }) {
    SCOPED_TRACE(body);
    EXPECT_EQ(post(kUpdatesReportPath, a_, body).status, 400);
  }
  EXPECT_TRUE(server().updates().reports(kDeviceA).empty());

  // Knobs: all-or-nothing, then one refusal, then the acknowledgement.
  EXPECT_EQ(
      send(admin("POST", "/admin/executor", R"({"updates_ack":"no","jobs_replay":true})")).status,
      400);
  // A count of 1 refuses only the next update report. Replay is switched on for the end of the
  // test.
  ASSERT_EQ(send(admin("POST", "/admin/executor",
                       R"({"updates_ack":"not-accepted","updates_ack_count":1,)"
                       R"("updates_replay":true})"))
                .status,
            200);
  const json update = {{"outcome", "updated"}};
  const std::string done =
      R"({"id":")" + i + R"(","outcome":"completed","update":)" + update.dump() + "}";
  EXPECT_EQ(json::parse(post(kUpdatesReportPath, a_, done).body)["accepted"], false);
  // After the refusal the same update job is redelivered byte for byte.
  EXPECT_EQ(pollUpdates().body, first.body);
  EXPECT_EQ(json::parse(post(kUpdatesReportPath, a_, done).body),
            json({{"accepted", true}, {"id", i}}));
  // The legacy command comes next; its replay comes only once the queue is empty.
  Exchange legacyFirst = pollUpdates();
  EXPECT_EQ(json::parse(payloadOf(json::parse(legacyFirst.body)["job"]))["operation"],
            "rustdesk-update-1.5.1");

  json reports =
      json::parse(send(admin("GET", std::string("/admin/reports?device_id=") + kDeviceA)).body);
  // Both reports are kept, the refused one first, each with its acknowledgement flag.
  const json refused = {
      {"id", i}, {"outcome", "completed"}, {"update", update}, {"acknowledged", false}};
  json acknowledged = refused;
  acknowledged["acknowledged"] = true;
  EXPECT_EQ(reports["updates"], json::array({refused, acknowledged}));
  EXPECT_EQ(reports["updates_pending"], 1);
  EXPECT_TRUE(reports["jobs"].empty());
  json devices = json::parse(send(admin("GET", "/admin/devices")).body);
  EXPECT_EQ(devices[kDeviceA]["updates"], json({{"pending", 1}, {"delivered", 2}, {"reports", 2}}));

  // Acknowledged and replayed, byte for byte.
  const std::string legacyId = json::parse(legacy.body)["id"];
  // Acknowledging the legacy job empties the queue. With replay on, the poll then returns the last
  // acknowledged envelope.
  ASSERT_EQ(post(kUpdatesReportPath, a_,
                 R"({"id":")" + legacyId + R"(","outcome":"unknown","update":null})")
                .status,
            200);
  EXPECT_EQ(server().updates().pending(kDeviceA), 0u);
  EXPECT_EQ(pollUpdates().body, legacyFirst.body);
}

TEST_F(ExecutorWorkTest, PackageDownloadsServeTheRegisteredBytesOrOneFault) {
  // The MSI and the EXE package each from a shelf of its own: the second
  // round starts with the first one's bytes and fault still in place.
  const std::pair<const char*, PackageShelf*> shelves[] = {
      {kSoftwareMSIPackagePath, &server().packages()},
      {kSoftwareEXEPackagePath, &server().exePackages()}};
  for (const auto& [path, shelfPointer] : shelves) {
    SCOPED_TRACE(path);
    PackageShelf& shelf = *shelfPointer;
    auto get = [&](const ClientCert& device, std::size_t maxBody = 0) {
      Request r = executor(path, &device);
      r.method = "GET";
      r.maxBody = maxBody;
      return send(r);
    };
    EXPECT_EQ(get(a_).status, 404);

    // 70,000 varying bytes, so a cut, a changed byte or a shifted body shows up in comparisons.
    std::string bytes(70000, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + 3);
    TempDir dir;
    const std::string file = dir.path() + "/package.msi";
    std::ofstream(file, std::ios::binary) << bytes;
    // The empty key registers the file for any device without its own package. A missing file is
    // an error, and putFile returns it.
    ASSERT_FALSE(shelf.putFile("", file));
    EXPECT_TRUE(shelf.putFile("", dir.path() + "/missing.msi"));
    // Device B gets its own package, which takes precedence over the shared one.
    shelf.put(kDeviceB, "bee");

    Exchange whole = get(a_);
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.body, bytes);
    EXPECT_EQ(whole.headers["content-length"], std::to_string(bytes.size()));
    // The normal answer is sent without compression and with an exact Content-Length.
    EXPECT_EQ(whole.headers.count("content-encoding"), 0u);
    EXPECT_EQ(get(b_).body, "bee");

    struct Case {
      PackageFault fault;
      long status;
      std::function<void(const Exchange&)> check;
    };
    const Case cases[] = {
        {PackageFault::WrongSize, 200,
         [&](const Exchange& ex) {
           // WrongSize drops the last byte and sends a Content-Length that matches the shorter
           // body.
           EXPECT_EQ(ex.body, bytes.substr(0, bytes.size() - 1));
           EXPECT_EQ(ex.headers.at("content-length"), std::to_string(bytes.size() - 1));
         }},
        {PackageFault::WrongDigest, 200,
         [&](const Exchange& ex) {
           EXPECT_EQ(ex.body.size(), bytes.size());
           EXPECT_NE(ex.body, bytes);
           // WrongDigest keeps the size and every byte except the last.
           EXPECT_EQ(ex.body.substr(0, bytes.size() - 1), bytes.substr(0, bytes.size() - 1));
         }},
        {PackageFault::GzipEncoding, 200,
         [&](const Exchange& ex) {
           EXPECT_EQ(ex.headers.at("content-encoding"), "gzip");
           // The body is sent unchanged but labelled gzip. libcurl does not decode it because no
           // Accept-Encoding was set.
           EXPECT_EQ(ex.body, bytes);
         }},
        {PackageFault::Redirect, 302,
         [&](const Exchange& ex) {
           EXPECT_EQ(ex.headers.at("location"),
                     "https://127.0.0.1:" + std::to_string(redirectTargetPort()) + path);
         }},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(static_cast<int>(c.fault));
      shelf.setFault(c.fault);
      Exchange ex = get(a_);
      EXPECT_EQ(ex.rc, CURLE_OK) << curl_easy_strerror(ex.rc);
      EXPECT_EQ(ex.status, c.status);
      c.check(ex);
    }

    // The endless body starts with the package and goes on past any size.
    shelf.setFault(PackageFault::EndlessBody);
    // The limit is 4 × 70,000 = 280,000 bytes. collectBody aborts just past it, so curl reports a
    // write error.
    Exchange endless = get(a_, 4 * bytes.size());
    EXPECT_EQ(endless.rc, CURLE_WRITE_ERROR);
    EXPECT_GT(endless.body.size(), 4 * bytes.size());
    EXPECT_EQ(endless.body.substr(0, bytes.size()), bytes);
    EXPECT_EQ(endless.headers.count("content-length"), 0u);
    // Seven downloads by device A on this shelf: the 404, the whole package, four faults and the
    // endless body. Device B's download is counted separately.
    EXPECT_EQ(shelf.requests(kDeviceA), 7u);
  }
}

// Agent updates: strict poll and report bodies, the payload of the
// agent-update protocol, and offers and knobs from the shell.
TEST_F(ExecutorWorkTest, AgentUpdatesAreOfferedAndSetFromTheShell) {
  restart([](Options& o) { o.adminListener = true; });
  // The only poll body accepted: version, architecture and flavor, in that order.
  const std::string poll = R"({"version":"0.3.25","architecture":"amd64","flavor":"product"})";
  // Refused poll bodies: the same members in another order, a missing flavor, and a numeric
  // version.
  for (const std::string bad : {R"({"architecture":"amd64","version":"0.3.25","flavor":"product"})",
                                R"({"version":"0.3.25","architecture":"amd64"})",
                                R"({"version":1,"architecture":"amd64","flavor":"product"})"})
    EXPECT_EQ(post(kAgentUpdatePollPath, a_, bad).status, 400) << bad;
  EXPECT_EQ(post(kAgentUpdateReportPath, a_, R"({"id":"x","outcome":"updated"})").status, 400);
  // Refused polls and reports are not recorded.
  EXPECT_TRUE(server().agentUpdates().polls().empty());
  json none = json::parse(post(kAgentUpdatePollPath, a_, poll).body);
  EXPECT_TRUE(none["job"].is_null());
  EXPECT_EQ(none["signer_spki"], server().envelopes().signer().spkiBase64());

  TempDir dir;
  const std::string bytes(2048, 'n');
  std::ofstream(dir.path() + "/agent.exe", std::ios::binary) << bytes;
  const std::string offer = R"({"device_id":")" + std::string(kDeviceA) +
                            R"(","version":"0.3.26","package_path":")" + dir.path() +
                            "/agent.exe\"";
  // An unknown knob name, and an offer without a package path, are refused.
  EXPECT_EQ(send(admin("POST", "/admin/agent-updates", offer + R"(,"knob":"nope"})")).status, 400);
  EXPECT_EQ(
      send(admin("POST", "/admin/agent-updates", R"({"device_id":"x","version":"1.0.0"})")).status,
      400);
  ASSERT_EQ(
      send(admin("POST", "/admin/agent-updates", offer + R"(,"knob":"digest-capitals"})")).status,
      200);
  // The knob "digest-capitals" makes the offered digest upper-case, which the check below compares
  // against.
  json job = json::parse(post(kAgentUpdatePollPath, a_, poll).body)["job"];
  const nlohmann::ordered_json command = nlohmann::ordered_json::parse(payloadOf(job));
  std::vector<std::string> keys;
  for (const auto& [key, value] : command.items()) keys.push_back(key);
  // An ordered parse keeps the payload's member order, which must be exactly this one.
  EXPECT_EQ(keys, (std::vector<std::string>{"protocol", "id", "device_id", "operation", "issued_at",
                                            "expires_at", "version", "architecture", "flavor",
                                            "sha256", "size"}));
  EXPECT_EQ(command["protocol"], "dravix-native-self-update-v1");
  EXPECT_EQ(command["operation"], "agent-update");
  EXPECT_EQ(command["device_id"], kDeviceA);
  EXPECT_EQ(command["size"], 2048);
  std::string digest = sha256Hex(bytes.data(), bytes.size());
  for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(command["sha256"], digest);
  EXPECT_EQ(command["expires_at"].get<int64_t>() - command["issued_at"].get<int64_t>(), 240);
  // Another device has no offer.
  EXPECT_TRUE(json::parse(post(kAgentUpdatePollPath, b_, poll).body)["job"].is_null());

  Request package = executor(kAgentUpdatePackagePath, &a_);
  package.method = "GET";
  EXPECT_EQ(send(package).body, bytes);
  // Both settings are given in one request: the package answers 500 and the next update report is
  // refused.
  ASSERT_EQ(send(admin("POST", "/admin/executor",
                       R"({"agent_package":"server-error","agent_update_accepted":false})"))
                .status,
            200);
  EXPECT_EQ(send(package).status, 500);
  EXPECT_EQ(send(admin("POST", "/admin/executor", R"({"agent_package":"nope"})")).status, 400);
  Exchange refused = post(kAgentUpdateReportPath, a_,
                          R"({"id":")" + command["id"].get<std::string>() +
                              R"(","outcome":"updated","version":"0.3.26"})");
  EXPECT_EQ(json::parse(refused.body), json({{"accepted", false}}));

  json seen = json::parse(send(admin("GET", "/admin/agent-updates")).body);
  // Three polls were recorded: two by device A and one by device B, which is the last.
  ASSERT_EQ(seen["polls"].size(), 3u);
  EXPECT_EQ(seen["polls"][2]["device_id"], kDeviceB);
  EXPECT_EQ(seen["polls"][0], json({{"device_id", kDeviceA},
                                    {"version", "0.3.25"},
                                    {"architecture", "amd64"},
                                    {"flavor", "product"}}));
  EXPECT_EQ(seen["reports"][0]["accepted"], false);
  EXPECT_EQ(seen["devices"][kDeviceA]["offered"], "0.3.26");
  // Two package requests: the one served and the one answered 500.
  EXPECT_EQ(seen["devices"][kDeviceA]["package_requests"], 2);
  // Withdrawing device A's offer leaves its poll with a null job.
  ASSERT_EQ(send(admin("DELETE", std::string("/admin/agent-updates?device_id=") + kDeviceA)).status,
            200);
  EXPECT_TRUE(json::parse(post(kAgentUpdatePollPath, a_, poll).body)["job"].is_null());
}

TEST(DevServerPersistence, AuthorityAndPinSurviveRestarts) {
  TempDir dir;
  std::string pin, caPem, serverPem;
  ClientCert device;
  {
    Options o;
    o.dataDir = dir.path() + "/data";
    auto s = DevServer::start(o);
    ASSERT_TRUE(s.ok()) << s.error().text();
    pin = (*s)->pin();
    caPem = (*s)->caPem();
    serverPem = readFile(o.dataDir + "/" + TestAuthority::kServerCertFile);
    device = validDevice((*s)->authority(), "device-persist");
  }

  // The pin is the SHA-256 of the authority certificate's DER, and the
  // authority is an RSA-3072 CA.
  auto ca = parseCertificatePem(readFile(dir.path() + "/data/" + TestAuthority::kCaCertFile));
  ASSERT_TRUE(ca.ok()) << ca.error().text();
  // The pin is the 64-hex-character SHA-256 of the CA certificate's DER, and the CA is an RSA-3072
  // authority.
  EXPECT_EQ(pin, sha256Hex(certificateDer(ca->get())));
  EXPECT_EQ(pin.size(), 64u);
  EXPECT_EQ(X509_check_ca(ca->get()), 1);
  EXPECT_EQ(EVP_PKEY_get_bits(X509_get0_pubkey(ca->get())), 3072);

  Options o;
  o.dataDir = dir.path() + "/data";
  auto s = DevServer::start(o);
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_EQ((*s)->pin(), pin);
  EXPECT_EQ((*s)->caPem(), caPem);
  // A restart reuses the stored authority and server certificate instead of making new ones.
  EXPECT_EQ(readFile(o.dataDir + "/" + TestAuthority::kServerCertFile), serverPem);

  // A device certificate from the first run is still accepted.
  Request r;
  r.host = std::string(dravix::origins::kExecutorHost);
  r.port = (*s)->port(Listener::Executor);
  r.path = kPing;
  r.caPem = caPem;
  // A certificate issued by the first run must still pass the handshake after the restart.
  r.client = &device;
  Exchange ex = send(r);
  EXPECT_EQ(ex.rc, CURLE_OK) << curl_easy_strerror(ex.rc);
  EXPECT_EQ(ex.status, 200);
}

}  // namespace
}  // namespace devserver
