// The development management server: a real HTTPS peer for the agent.
//
// Listeners, all on 127.0.0.1 (port 0 = any free port):
//   enrollment       TLS (server authentication only). Every POST must carry
//                    "Authorization: Bearer <token>" with a configured token
//                    (else 401) and "X-Enrollment-Protocol: 3" (else 400).
//   executor         mutual TLS: a client certificate issued by the test
//                    authority is required; the device is the certificate
//                    (subject CN, SHA-256 of its DER).
//   redirect-target  TLS; where the redirect fault points. It answers 200 to
//                    anything and only exists to show whether it was contacted.
//   admin            plain HTTP on loopback, optional: fault knobs and the
//                    request log for shell use (admin_api.h, README.md).
// Endpoints: "/api/executor/enrollment/request" (enrollment); on the executor
// "/v1/device/ping", "/v1/device/renew", the four report bodies
// (device_desk.h), the signed command queues "/v1/native/jobs/poll" and
// "/v1/native/jobs/report", "/v1/native/software-msi/poll",
// "/v1/native/software-exe/poll-guid" and their shared
// "/v1/native/software-msi/report", "/v1/native/updates/poll" and
// "/v1/native/updates/report" (command_desk.h), and the packages
// "GET /v1/native/software-msi/package" and
// "GET /v1/native/software-exe/package" (package_shelf.h), and the agent's
// own updates "/v1/native/agent-update/poll", "/v1/native/agent-update/report"
// and "GET /v1/native/agent-update/package" (agent_update_desk.h). Every other
// path answers 404, which the access MSI poll takes as "not offered".
// Endpoints come from a handler table keyed by listener, method and path, so
// later endpoints are added with handle(); an unknown path answers 404.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent_update_desk.h"
#include "base/result.h"
#include "command_desk.h"
#include "command_envelope.h"
#include "device_desk.h"
#include "enrollment_desk.h"
#include "package_shelf.h"
#include "request_log.h"
#include "test_authority.h"

namespace devserver {

// Restrictions of one TLS listener, to exercise the agent's handshake paths.
struct TlsLimits {
  // Highest protocol TLS 1.2 (the lowest is always TLS 1.2).
  bool tls12Only = false;
  // Client certificate signatures limited to RSA PKCS #1 v1.5 with SHA-256,
  // -384 or -512. TLS 1.3 has no such signature, so without tls12Only a
  // client-certificate handshake can only fail.
  bool pkcs1ClientSignaturesOnly = false;
};

struct Options {
  std::string dataDir;
  uint16_t enrollmentPort = 0;
  uint16_t executorPort = 0;
  uint16_t redirectTargetPort = 0;
  bool adminListener = false;
  uint16_t adminPort = 0;
  // Bearer tokens the enrollment listener accepts.
  std::vector<std::string> tokens;
  TlsLimits enrollmentTls;
  TlsLimits executorTls;
  // Enrollment requests are approved at once instead of answering "pending"
  // until approve() (the demo).
  bool autoApprove = false;
  // PEM private key of the command signer; empty: the fixed test key whose
  // pin the simulated build compiles in.
  std::string commandSignerKey;
  // "/v1/device/software-inventory" and "/v1/device/software-exe-inventory"
  // accept bodies instead of answering 404.
  bool acceptSoftwareInventories = false;
};

inline constexpr const char* kJobsPollPath = "/v1/native/jobs/poll";
inline constexpr const char* kJobsReportPath = "/v1/native/jobs/report";
inline constexpr const char* kSoftwareMSIPollPath = "/v1/native/software-msi/poll";
inline constexpr const char* kSoftwareMSIReportPath = "/v1/native/software-msi/report";
inline constexpr const char* kSoftwareMSIOperation = "software-msi-v1";
inline constexpr const char* kSoftwareEXEPollPath = "/v1/native/software-exe/poll-guid";
inline constexpr const char* kSoftwareEXEOperation = "software-exe-v1";
inline constexpr const char* kUpdatesPollPath = "/v1/native/updates/poll";
inline constexpr const char* kUpdatesReportPath = "/v1/native/updates/report";
// The RustDesk update commands: with a signed release, and the legacy form
// pinned to 1.5.1 (which carries none).
inline constexpr const char* kRustDeskUpdateOperation = "rustdesk-update";
inline constexpr const char* kRustDeskUpdatePinnedOperation = "rustdesk-update-1.5.1";

// What to do instead of (or before) the normal answer of one path.
enum class FaultAction {
  None,           // the normal answer (after delayMs)
  Status,         // `status` with a small JSON error body
  Redirect,       // 302, Location = the redirect-target listener, same path
  MalformedBody,  // 200 with the normal answer cut short (not JSON)
  SizedBody,      // 200 with the normal answer padded to exactly bodySize bytes
  ExtraKey,       // 200 with the normal answer plus an unknown key
};

struct Fault {
  FaultAction action = FaultAction::None;
  int status = 0;            // for Status
  std::size_t bodySize = 0;  // for SizedBody: the exact size of the body sent
  int delayMs = 0;           // wait before answering, with any action
  bool chunked = false;      // send a 200 body chunked, without Content-Length
  int count = 0;             // answers it applies to before it is dropped; 0 = until cleared
};

// The padding key SizedBody adds and the key ExtraKey adds.
inline constexpr const char* kPadKey = "pad";
inline constexpr const char* kExtraKey = "unexpected_extra_key";

struct Reply {
  int status = 200;
  nlohmann::json body = nlohmann::json::object();
};
using Handler = std::function<Reply(const RequestRecord&)>;

class DevServer {
 public:
  // Host names the server certificate covers: both origin hosts, "localhost"
  // and "127.0.0.1".
  static std::vector<std::string> serverNames();

  // Opens (or creates) the authority in options.dataDir and starts every
  // listener; returns once all accept connections.
  static base::Result<std::unique_ptr<DevServer>> start(Options options);
  ~DevServer();
  DevServer(const DevServer&) = delete;
  DevServer& operator=(const DevServer&) = delete;

  // Stops every listener and joins their threads; pending delays end at once.
  // Safe to call more than once.
  void stop();

  uint16_t port(Listener listener) const;
  const Options& options() const { return options_; }
  const TestAuthority& authority() const { return *authority_; }
  const std::string& caPem() const { return authority_->caPem(); }
  std::string caFile() const { return authority_->caFile(); }
  const std::string& pin() const { return authority_->pin(); }
  RequestLog& requests() { return *log_; }
  const RequestLog& requests() const { return *log_; }

  // "host:port" of each origin (from the build settings) with the loopback
  // port that serves it, for a simulated machine's host map.
  std::vector<std::pair<std::string, uint16_t>> hostMap() const;

  base::Result<IssuedCertificate> issueClientCertificate(
      const std::vector<uint8_t>& spkiDer, const std::string& commonName,
      std::chrono::system_clock::time_point notBefore,
      std::chrono::system_clock::time_point notAfter, bool withClientAuthEku = true) const {
    return authority_->issueClientCertificate(spkiDer, commonName, notBefore, notAfter,
                                              withClientAuthEku);
  }

  void addToken(const std::string& token);

  // Enrollment and renewal: approval, auto-approve, the certificate faults
  // and the renewal answer (enrollment_desk.h).
  EnrollmentDesk& enrollment() { return *desk_; }

  // Fault knobs, keyed by exact request path on any listener.
  void setFault(const std::string& path, Fault fault);
  void clearFault(const std::string& path);
  void clearFaults();

  // ---- Executor work and reports ----
  // Queues a signed "diagnostics"-stage command for the device behind
  // "/v1/native/jobs/poll" and returns its ID (command_desk.h).
  base::Result<std::string> queueCommand(const std::string& deviceID, CommandSpec spec) {
    return jobs_->queue(deviceID, std::move(spec));
  }
  // The results the device reported on "/v1/native/jobs/report", oldest first.
  std::vector<CommandReport> reports(const std::string& deviceID) const {
    return jobs_->reports(deviceID);
  }
  // How the next `count` job reports are answered (0: until changed).
  void setReportAck(ReportAck ack, int count = 0) { jobs_->setAck(ack, count); }
  // The last inventory / diagnostics body the device sent, and how many.
  std::optional<nlohmann::json> lastInventory(const std::string& deviceID) const;
  std::optional<nlohmann::json> lastDiagnostics(const std::string& deviceID) const;
  std::size_t inventoryCount(const std::string& deviceID) const;
  std::size_t diagnosticsCount(const std::string& deviceID) const;
  void setPingAnswer(PingAnswer answer, std::size_t normalFirst = 0) {
    devices_->setPingAnswer(answer, normalFirst);
  }

  // Queues a "software-msi-v1" command (the operation is set when empty)
  // behind "/v1/native/software-msi/poll". Its issued_at is at least one
  // second after the last one issued to the device. Reports
  // ({"id","result"}) and their knobs: softwareMSI().
  base::Result<std::string> queueSoftwareMSI(const std::string& deviceID, CommandSpec spec) {
    if (spec.operation.empty()) spec.operation = kSoftwareMSIOperation;
    return softwareMSI_->queue(deviceID, std::move(spec));
  }
  // Queues a "software-exe-v1" command (the operation is set when empty)
  // behind "/v1/native/software-exe/poll-guid", issued strictly later as
  // MSI commands are. Its reports arrive on the MSI report path and go to
  // this desk when it queued their ID: softwareEXE().
  base::Result<std::string> queueSoftwareEXE(const std::string& deviceID, CommandSpec spec) {
    if (spec.operation.empty()) spec.operation = kSoftwareEXEOperation;
    return softwareEXE_->queue(deviceID, std::move(spec));
  }
  // Queues a RustDesk update command (operation "rustdesk-update" when
  // empty; CommandSpec.release carries its release) behind
  // "/v1/native/updates/poll". Reports ({"id","outcome","update"}) and their
  // knobs: updates().
  base::Result<std::string> queueRustDeskUpdate(const std::string& deviceID, CommandSpec spec) {
    if (spec.operation.empty()) spec.operation = kRustDeskUpdateOperation;
    return updates_->queue(deviceID, std::move(spec));
  }
  // "GET /v1/native/software-msi/package": bytes per device ("" = any) and
  // the download knobs (package_shelf.h).
  PackageShelf& packages() { return *packages_; }
  // "GET /v1/native/software-exe/package", with the same knobs.
  PackageShelf& exePackages() { return *exePackages_; }

  // Agent updates: offers, recorded polls and reports, and the package
  // knobs (agent_update_desk.h).
  AgentUpdateDesk& agentUpdates() { return *agentUpdates_; }

  // The desks themselves, for the finer knobs (replay, ack delay, answers
  // per report path) and views.
  CommandDesk& jobs() { return *jobs_; }
  CommandDesk& softwareMSI() { return *softwareMSI_; }
  CommandDesk& softwareEXE() { return *softwareEXE_; }
  CommandDesk& updates() { return *updates_; }
  DeviceDesk& devices() { return *devices_; }
  // Builds and signs envelopes with the server's command signer.
  const EnvelopeBuilder& envelopes() const { return *builder_; }

  // Adds or replaces the endpoint for `method` ("POST", "GET") and `path`.
  void handle(Listener listener, const std::string& method, const std::string& path,
              Handler handler);

  // Whether anything reached the redirect-target listener.
  bool redirectTargetContacted() const;

  // The JSON line printed by the executable and served by the admin listener.
  nlohmann::json describe() const;

  struct Impl;  // listeners, knobs and the handler table

 private:
  DevServer() = default;

  Options options_;
  std::unique_ptr<TestAuthority> authority_;
  std::unique_ptr<RequestLog> log_;
  std::unique_ptr<EnrollmentDesk> desk_;
  std::unique_ptr<EnvelopeBuilder> builder_;
  std::unique_ptr<DeviceDesk> devices_;
  std::unique_ptr<CommandDesk> jobs_;
  std::unique_ptr<CommandDesk> softwareMSI_;
  std::unique_ptr<CommandDesk> softwareEXE_;
  std::unique_ptr<CommandDesk> updates_;
  std::unique_ptr<PackageShelf> packages_;
  std::unique_ptr<PackageShelf> exePackages_;
  std::unique_ptr<AgentUpdateDesk> agentUpdates_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace devserver
