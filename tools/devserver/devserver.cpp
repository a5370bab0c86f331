#include "devserver.h"

#include <httplib.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>

#include "dravix/origins.h"

namespace devserver {
namespace {

using Clock = std::chrono::system_clock;

constexpr const char* kLoopback = "127.0.0.1";
constexpr const char* kJson = "application/json";
constexpr const char* kPkcs1SigAlgs = "RSA+SHA256:RSA+SHA384:RSA+SHA512";
constexpr auto kStartLimit = std::chrono::seconds(10);

std::string nowRfc3339() {
  auto now = Clock::now();
  std::time_t t = Clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  char out[48];
  std::snprintf(out, sizeof out, "%s.%03dZ", buf, static_cast<int>(ms));
  return out;
}

std::string dump(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::json errorBody(const std::string& text) { return {{"error", text}}; }

// What goes back on the wire.
struct Answer {
  Answer(int s, std::string b, std::string loc = {}, bool ch = false)
      : status(s), body(std::move(b)), location(std::move(loc)), chunked(ch) {}
  int status;
  std::string body;
  std::string location;
  bool chunked;
};

// Fills in the TLS facts of the connection that carried `req`.
void readTls(const httplib::Request& req, RequestRecord& rec) {
  const SSL* ssl = req.ssl;
  if (!ssl) return;
  rec.tlsVersion = SSL_get_version(ssl);
  X509Ptr peer(SSL_get1_peer_certificate(ssl));
  if (peer) {
    rec.peerCommonName = subjectCommonName(peer.get());
    rec.peerCertificateDer = certificateDer(peer.get());
    rec.peerCertificateSha256 = sha256Hex(rec.peerCertificateDer);
  }
  int nid = 0;
  // The macro wraps SSL_ctrl, which takes a non-const SSL; it only reads.
  if (SSL_get_peer_signature_type_nid(const_cast<SSL*>(ssl), &nid) == 1) rec.peerSignatureNid = nid;
}

base::Result<std::pair<std::string, Fault>> faultFromJson(const nlohmann::json& j) {
  static const std::map<std::string, FaultAction> kActions = {
      {"none", FaultAction::None},
      {"status", FaultAction::Status},
      {"redirect", FaultAction::Redirect},
      {"malformed-body", FaultAction::MalformedBody},
      {"sized-body", FaultAction::SizedBody},
      {"extra-key", FaultAction::ExtraKey},
  };
  if (!j.is_object()) return base::Error::New("fault: expected a JSON object");
  std::string path;
  Fault f;
  for (const auto& [key, value] : j.items()) {
    auto nonNegative = [&](auto& out) -> base::Error {
      if (!value.is_number_unsigned())
        return base::Error::New("fault: \"" + key + "\" must be a non-negative integer");
      out = value.get<std::remove_reference_t<decltype(out)>>();
      return {};
    };
    base::Error err;
    if (key == "path") {
      if (!value.is_string() || value.get<std::string>().empty() ||
          value.get<std::string>().front() != '/')
        return base::Error::New("fault: \"path\" must be a string starting with \"/\"");
      path = value.get<std::string>();
    } else if (key == "action") {
      auto it = value.is_string() ? kActions.find(value.get<std::string>()) : kActions.end();
      if (it == kActions.end()) return base::Error::New("fault: unknown \"action\"");
      f.action = it->second;
    } else if (key == "status") {
      err = nonNegative(f.status);
    } else if (key == "body_size") {
      err = nonNegative(f.bodySize);
    } else if (key == "delay_ms") {
      err = nonNegative(f.delayMs);
    } else if (key == "count") {
      err = nonNegative(f.count);
    } else if (key == "chunked") {
      if (!value.is_boolean()) return base::Error::New("fault: \"chunked\" must be true or false");
      f.chunked = value.get<bool>();
    } else {
      return base::Error::New("fault: unknown key \"" + key + "\"");
    }
    if (err) return err;
  }
  if (path.empty()) return base::Error::New("fault: \"path\" is required");
  if (f.action == FaultAction::Status && (f.status < 100 || f.status > 599))
    return base::Error::New("fault: \"status\" must be 100-599");
  return std::make_pair(path, f);
}

}  // namespace

struct DevServer::Impl {
  struct Running {
    Listener which;
    std::unique_ptr<httplib::Server> server;
    std::thread thread;
    uint16_t port = 0;
  };

  DevServer* owner = nullptr;
  std::vector<Running> listeners;

  std::mutex mutex;
  std::condition_variable stopping;
  bool stopped = false;
  std::vector<std::string> tokens;
  std::map<std::string, Fault> faults;
  std::map<std::tuple<Listener, std::string, std::string>, Handler> handlers;
  std::atomic<int> redirectContacts{0};

  // Configures a TLS listener's context; false fails the start.
  bool setupTls(SSL_CTX& ctx, Listener which) {
    const TestAuthority& ca = *owner->authority_;
    const TlsLimits& limits = which == Listener::Executor     ? owner->options_.executorTls
                              : which == Listener::Enrollment ? owner->options_.enrollmentTls
                                                              : TlsLimits{};
    if (SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION) != 1) return false;
    if (limits.tls12Only && SSL_CTX_set_max_proto_version(&ctx, TLS1_2_VERSION) != 1) return false;
    if (SSL_CTX_use_certificate(&ctx, ca.serverCertificate()) != 1 ||
        SSL_CTX_use_PrivateKey(&ctx, ca.serverKey()) != 1 || SSL_CTX_check_private_key(&ctx) != 1)
      return false;
    if (which != Listener::Executor) {
      SSL_CTX_set_verify(&ctx, SSL_VERIFY_NONE, nullptr);
      return true;
    }
    // Only the test authority vouches for devices. The purpose check follows
    // X.509: a certificate without EKU passes, one whose EKU lacks client
    // authentication fails.
    X509_STORE* store = X509_STORE_new();
    if (!store || X509_STORE_add_cert(store, ca.caCertificate()) != 1) {
      X509_STORE_free(store);
      return false;
    }
    SSL_CTX_set_cert_store(&ctx, store);
    if (SSL_CTX_add_client_CA(&ctx, ca.caCertificate()) != 1) return false;
    if (SSL_CTX_set_purpose(&ctx, X509_PURPOSE_SSL_CLIENT) != 1) return false;
    SSL_CTX_set_verify(&ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    // Every connection is a full handshake, so every request's log entry
    // shows the client's own signature, never a resumed session.
    SSL_CTX_set_session_cache_mode(&ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(&ctx, SSL_OP_NO_TICKET);
    SSL_CTX_set_num_tickets(&ctx, 0);
    if (limits.pkcs1ClientSignaturesOnly &&
        SSL_CTX_set1_client_sigalgs_list(&ctx, kPkcs1SigAlgs) != 1)
      return false;
    return true;
  }

  // Waits `ms` or until stop(); false when stopping.
  bool waitOrStop(int ms) {
    std::unique_lock lock(mutex);
    return !stopping.wait_for(lock, std::chrono::milliseconds(ms), [&] { return stopped; });
  }

  std::optional<Fault> takeFault(const std::string& path) {
    std::lock_guard lock(mutex);
    auto it = faults.find(path);
    if (it == faults.end()) return std::nullopt;
    Fault f = it->second;
    if (it->second.count > 0 && --it->second.count == 0) faults.erase(it);
    return f;
  }

  std::optional<std::string> authenticate(const RequestRecord& rec, int& status) {
    std::lock_guard lock(mutex);
    bool known = false;
    for (const auto& t : tokens) known = known || rec.authorization == "Bearer " + t;
    if (!known) {
      status = 401;
      return "invalid enrollment token";
    }
    if (rec.enrollmentProtocol != "3") {
      status = 400;
      return "unsupported enrollment protocol";
    }
    return std::nullopt;
  }

  Reply normalReply(const RequestRecord& rec) {
    Handler h;
    {
      std::lock_guard lock(mutex);
      auto it = handlers.find({rec.listener, rec.method, rec.path});
      if (it != handlers.end()) h = it->second;
    }
    if (!h) return {404, errorBody("not found")};
    try {
      return h(rec);
    } catch (const std::exception& e) {
      return {500, errorBody(std::string("handler failed: ") + e.what())};
    }
  }

  Answer answer(const RequestRecord& rec) {
    if (rec.listener == Listener::RedirectTarget) {
      ++redirectContacts;
      return {200, dump({{"redirected", true}})};
    }
    if (rec.listener == Listener::Enrollment && rec.method == "POST") {
      int status = 0;
      if (auto why = authenticate(rec, status)) return {status, dump(errorBody(*why))};
    }
    std::optional<Fault> fault = takeFault(rec.path);
    if (fault && fault->delayMs > 0 && !waitOrStop(fault->delayMs))
      return {503, dump(errorBody("server stopping"))};
    FaultAction action = fault ? fault->action : FaultAction::None;
    bool chunked = fault && fault->chunked;
    switch (action) {
      case FaultAction::Status:
        return {fault->status, dump(errorBody("injected status"))};
      case FaultAction::Redirect:
        return {302, "",
                "https://" + std::string(kLoopback) + ":" +
                    std::to_string(owner->port(Listener::RedirectTarget)) + rec.path};
      default:
        break;
    }
    Reply normal = normalReply(rec);
    if (action == FaultAction::None) return {normal.status, dump(normal.body), "", chunked};
    nlohmann::json body = normal.body.is_object() ? normal.body : nlohmann::json::object();
    switch (action) {
      case FaultAction::MalformedBody: {
        std::string text = dump(body);
        text.pop_back();  // the closing brace
        return {200, text, "", chunked};
      }
      case FaultAction::ExtraKey:
        body[kExtraKey] = {{"ignored", true}};
        return {200, dump(body), "", chunked};
      case FaultAction::SizedBody: {
        body[kPadKey] = "";
        std::size_t base = dump(body).size();
        if (fault->bodySize < base)
          return {500, dump(errorBody("sized body is smaller than the answer")), ""};
        body[kPadKey] = std::string(fault->bodySize - base, 'x');
        return {200, dump(body), "", chunked};
      }
      default:
        return {500, dump(errorBody("unhandled fault")), ""};
    }
  }

  void serve(Listener which, const httplib::Request& req, httplib::Response& res) {
    RequestRecord rec;
    rec.listener = which;
    rec.time = nowRfc3339();
    rec.method = req.method;
    rec.path = req.path;
    rec.authorization = req.get_header_value("Authorization");
    rec.enrollmentProtocol = req.get_header_value("X-Enrollment-Protocol");
    rec.contentType = req.get_header_value("Content-Type");
    rec.body = req.body;
    readTls(req, rec);
    if (which == Listener::Executor && rec.method == "GET" && rec.path == kSoftwareMSIPackagePath)
      return servePackage(rec, res);

    Answer a = answer(rec);
    rec.status = a.status;
    owner->log_->add(rec);

    res.status = a.status;
    if (!a.location.empty()) {
      res.set_header("Location", a.location);
      return;
    }
    if (!a.chunked) {
      res.set_content(a.body, kJson);
      return;
    }
    auto shared = std::make_shared<std::string>(std::move(a.body));
    res.set_chunked_content_provider(kJson, [shared](size_t offset, httplib::DataSink& sink) {
      constexpr std::size_t kPiece = 64 * 1024;
      if (offset < shared->size()) {
        std::size_t n = std::min(kPiece, shared->size() - offset);
        if (!sink.write(shared->data() + offset, n)) return false;
      }
      if (offset + kPiece >= shared->size()) sink.done();
      return true;
    });
  }

  // Package bytes are not JSON: their own answer, with the generic status
  // and delay faults still applying.
  void servePackage(RequestRecord& rec, httplib::Response& res) {
    std::optional<Fault> fault = takeFault(rec.path);
    PackageAnswer a;
    if (fault && fault->delayMs > 0 && !waitOrStop(fault->delayMs)) {
      a.status = 503;
    } else if (fault && fault->action == FaultAction::Status) {
      a.status = fault->status;
      a.body = dump(errorBody("injected status"));
    } else {
      a = owner->packages_->answer(rec.peerCommonName);
    }
    rec.status = a.status;
    owner->log_->add(rec);
    res.status = a.status;
    std::string type = "application/octet-stream";
    for (const auto& [name, value] : a.headers) {
      if (name == "Content-Type")
        type = value;
      else
        res.set_header(name, value);
    }
    if (a.redirect) {
      res.set_header("Location", "https://" + std::string(kLoopback) + ":" +
                                     std::to_string(owner->port(Listener::RedirectTarget)) +
                                     rec.path);
      return;
    }
    if (!a.endless) {
      res.set_content(a.body, type);
      return;
    }
    auto head = std::make_shared<std::string>(std::move(a.body));
    res.set_chunked_content_provider(type, [this, head](size_t offset, httplib::DataSink& sink) {
      {
        std::lock_guard lock(mutex);
        if (stopped) return false;
      }
      static const std::string more(64 * 1024, 'x');
      if (offset < head->size()) return sink.write(head->data() + offset, head->size() - offset);
      return sink.write(more.data(), more.size());
    });
  }

  void serveAdmin(const httplib::Request& req, httplib::Response& res) {
    auto reply = [&](int status, const nlohmann::json& body) {
      res.status = status;
      res.set_content(dump(body), kJson);
    };
    if (req.method == "GET" && req.path == "/admin/status") return reply(200, owner->describe());
    if (req.method == "GET" && req.path == "/admin/requests") {
      std::string lines;
      for (const auto& r : owner->log_->entries()) lines += owner->log_->maskedLine(r) + "\n";
      res.set_content(lines, "application/jsonl");
      return;
    }
    if (req.method == "POST" && req.path == "/admin/faults") {
      auto j = nlohmann::json::parse(req.body, nullptr, false);
      auto parsed = faultFromJson(j);
      if (!parsed.ok()) return reply(400, errorBody(parsed.error().text()));
      owner->setFault(parsed->first, parsed->second);
      return reply(200, {{"ok", true}});
    }
    if (req.method == "DELETE" && req.path == "/admin/faults") {
      if (req.has_param("path"))
        owner->clearFault(req.get_param_value("path"));
      else
        owner->clearFaults();
      return reply(200, {{"ok", true}});
    }
    if (req.method == "POST" && req.path == "/admin/tokens") {
      auto j = nlohmann::json::parse(req.body, nullptr, false);
      if (!j.is_object() || j.size() != 1 || !j.contains("token") || !j["token"].is_string() ||
          j["token"].get<std::string>().empty())
        return reply(400, errorBody("expected {\"token\": \"...\"}"));
      owner->addToken(j["token"].get<std::string>());
      return reply(200, {{"ok", true}});
    }
    if (req.method == "POST" && req.path == "/admin/approve") {
      auto j = nlohmann::json::parse(req.body, nullptr, false);
      if (!j.is_object() || j.size() != 1 || !j.contains("device_id") ||
          !j["device_id"].is_string() || j["device_id"].get<std::string>().empty())
        return reply(400, errorBody("expected {\"device_id\": \"...\"}"));
      owner->desk_->approve(j["device_id"].get<std::string>());
      return reply(200, {{"ok", true}});
    }
    if (req.method == "POST" && req.path == "/admin/enrollment") {
      auto j = nlohmann::json::parse(req.body, nullptr, false);
      if (auto err = enrollmentKnobs(j)) return reply(400, errorBody(err.text()));
      return reply(200, {{"ok", true}});
    }
    if (req.method == "POST" && req.path == "/admin/commands") {
      auto j = nlohmann::json::parse(req.body, nullptr, false);
      auto id = queueFromJson(j);
      if (!id.ok()) return reply(400, errorBody(id.error().text()));
      return reply(200, {{"id", *id}});
    }
    if (req.method == "GET" && req.path == "/admin/reports") {
      if (!req.has_param("device_id")) return reply(400, errorBody("device_id is required"));
      std::string device = req.get_param_value("device_id");
      nlohmann::json list = nlohmann::json::array();
      for (const auto& r : owner->jobs_->reports(device))
        list.push_back({{"id", r.id},
                        {"outcome", r.outcome},
                        {"diagnostic", r.result},
                        {"acknowledged", r.acknowledged}});
      nlohmann::json msi = nlohmann::json::array();
      for (const auto& r : owner->softwareMSI_->reports(device))
        msi.push_back({{"id", r.id}, {"result", r.result}, {"acknowledged", r.acknowledged}});
      return reply(200, {{"device_id", device},
                         {"jobs", list},
                         {"jobs_pending", owner->jobs_->pending(device)},
                         {"software_msi", msi},
                         {"software_msi_pending", owner->softwareMSI_->pending(device)}});
    }
    if (req.method == "GET" && req.path == "/admin/devices") return reply(200, devicesView());
    if (req.method == "POST" && req.path == "/admin/packages") {
      auto j = nlohmann::json::parse(req.body, nullptr, false);
      if (!j.is_object() || !j.contains("path") || !j["path"].is_string() ||
          (j.contains("device_id") && !j["device_id"].is_string()) ||
          j.size() != (j.contains("device_id") ? 2u : 1u))
        return reply(400, errorBody("expected {\"path\": \"...\", \"device_id\"?: \"...\"}"));
      if (auto err = owner->packages_->putFile(j.value("device_id", ""), j["path"]))
        return reply(400, errorBody(err.text()));
      return reply(200, {{"ok", true}});
    }
    if (req.method == "POST" && req.path == "/admin/executor") {
      auto j = nlohmann::json::parse(req.body, nullptr, false);
      if (auto err = executorKnobs(j)) return reply(400, errorBody(err.text()));
      return reply(200, {{"ok", true}});
    }
    reply(404, errorBody("not found"));
  }

  // {"device_id","operation","knob"?,"release"?,"software"?,"executable"?}
  base::Result<std::string> queueFromJson(const nlohmann::json& j) {
    if (!j.is_object()) return base::Error::New("commands: expected a JSON object");
    CommandSpec spec;
    std::string device;
    for (const auto& [key, value] : j.items()) {
      if ((key == "device_id" || key == "operation" || key == "knob") && !value.is_string())
        return base::Error::New("commands: \"" + key + "\" must be a string");
      if (key == "device_id") {
        device = value.get<std::string>();
      } else if (key == "operation") {
        spec.operation = value.get<std::string>();
      } else if (key == "knob") {
        auto f = envelopeFaultFromName(value.get<std::string>());
        if (!f) return base::Error::New("commands: unknown \"knob\"");
        spec.fault = *f;
      } else if (key == "release" || key == "software" || key == "executable") {
        if (!value.is_object())
          return base::Error::New("commands: \"" + key + "\" must be an object");
        (key == "release"    ? spec.release
         : key == "software" ? spec.software
                             : spec.executable) = dump(value);
      } else {
        return base::Error::New("commands: unknown key \"" + key + "\"");
      }
    }
    if (device.empty() || spec.operation.empty())
      return base::Error::New("commands: \"device_id\" and \"operation\" are required");
    if (spec.operation == kSoftwareMSIOperation)
      return owner->queueSoftwareMSI(device, std::move(spec));
    return owner->queueCommand(device, std::move(spec));
  }

  // Per device: what it last sent to each report path, and its job queue.
  nlohmann::json devicesView() {
    nlohmann::json out = nlohmann::json::object();
    nlohmann::json sent = owner->devices_->describe();
    for (const auto& [device, paths] : sent.items()) out[device]["sent"] = paths;
    for (const auto& [name, desk] : {std::pair{"jobs", owner->jobs_.get()},
                                     std::pair{"software_msi", owner->softwareMSI_.get()}})
      for (const auto& device : desk->devices())
        out[device][name] = {{"pending", desk->pending(device)},
                             {"delivered", desk->delivered(device).size()},
                             {"reports", desk->reports(device).size()}};
    return out;
  }

  // {"ping":NAME, "jobs_ack":NAME, "jobs_ack_count":n, "jobs_replay":bool,
  //  "answers":{PATH:NAME,…}}, each optional; nothing changes unless all are
  // valid.
  base::Error executorKnobs(const nlohmann::json& j) {
    if (!j.is_object()) return base::Error::New("executor: expected a JSON object");
    std::optional<PingAnswer> ping;
    std::optional<ReportAck> ack;
    int ackCount = 0;
    std::optional<bool> replay;
    std::optional<ReportAck> msiAck;
    int msiAckCount = 0;
    std::optional<PackageFault> package;
    std::vector<std::pair<std::string, BodyAnswer>> answers;
    for (const auto& [key, value] : j.items()) {
      if (key == "ping" && value.is_string()) {
        ping = pingAnswerFromName(value.get<std::string>());
        if (!ping) return base::Error::New("executor: unknown \"ping\"");
      } else if (key == "jobs_ack" && value.is_string()) {
        ack = reportAckFromName(value.get<std::string>());
        if (!ack) return base::Error::New("executor: unknown \"jobs_ack\"");
      } else if (key == "jobs_ack_count" && value.is_number_unsigned()) {
        ackCount = value.get<int>();
      } else if (key == "jobs_replay" && value.is_boolean()) {
        replay = value.get<bool>();
      } else if (key == "software_msi_ack" && value.is_string()) {
        msiAck = reportAckFromName(value.get<std::string>());
        if (!msiAck) return base::Error::New("executor: unknown \"software_msi_ack\"");
      } else if (key == "software_msi_ack_count" && value.is_number_unsigned()) {
        msiAckCount = value.get<int>();
      } else if (key == "package" && value.is_string()) {
        package = packageFaultFromName(value.get<std::string>());
        if (!package) return base::Error::New("executor: unknown \"package\"");
      } else if (key == "answers" && value.is_object()) {
        for (const auto& [path, name] : value.items()) {
          auto a = name.is_string() ? bodyAnswerFromName(name.get<std::string>()) : std::nullopt;
          const auto& paths = DeviceDesk::reportPaths();
          if (!a || std::find(paths.begin(), paths.end(), path) == paths.end())
            return base::Error::New("executor: bad answer for \"" + path + "\"");
          answers.emplace_back(path, *a);
        }
      } else {
        return base::Error::New("executor: unknown key or wrong type \"" + key + "\"");
      }
    }
    if (ping) owner->devices_->setPingAnswer(*ping);
    if (ack) owner->jobs_->setAck(*ack, ackCount);
    if (replay) owner->jobs_->setReplay(*replay);
    if (msiAck) owner->softwareMSI_->setAck(*msiAck, msiAckCount);
    if (package) owner->packages_->setFault(*package);
    for (const auto& [path, a] : answers) owner->devices_->setAnswer(path, a);
    return {};
  }

  // {"auto_approve":bool, "issue_fault":NAME, "renewal":NAME}, each optional;
  // nothing changes unless all are valid.
  base::Error enrollmentKnobs(const nlohmann::json& j) {
    if (!j.is_object()) return base::Error::New("enrollment: expected a JSON object");
    std::optional<bool> autoApprove;
    std::optional<IssueFault> fault;
    std::optional<RenewalAnswer> renewal;
    for (const auto& [key, value] : j.items()) {
      if (key == "auto_approve" && value.is_boolean()) {
        autoApprove = value.get<bool>();
      } else if (key == "issue_fault" && value.is_string()) {
        fault = issueFaultFromName(value.get<std::string>());
        if (!fault) return base::Error::New("enrollment: unknown \"issue_fault\"");
      } else if (key == "renewal" && value.is_string()) {
        renewal = renewalAnswerFromName(value.get<std::string>());
        if (!renewal) return base::Error::New("enrollment: unknown \"renewal\"");
      } else {
        return base::Error::New("enrollment: unknown key or wrong type \"" + key + "\"");
      }
    }
    if (autoApprove) owner->desk_->setAutoApprove(*autoApprove);
    if (fault) owner->desk_->setIssueFault(*fault);
    if (renewal) owner->desk_->setRenewalAnswer(*renewal);
    return {};
  }

  base::Error startListener(Listener which, uint16_t fixedPort) {
    Running r;
    r.which = which;
    if (which == Listener::Admin) {
      r.server = std::make_unique<httplib::Server>();
    } else {
      r.server = std::make_unique<httplib::SSLServer>(
          [this, which](SSL_CTX& ctx) { return setupTls(ctx, which); });
    }
    if (!r.server->is_valid())
      return opensslError(std::string("set up TLS for the ") + std::string(listenerName(which)) +
                          " listener");
    auto route = [this, which](const httplib::Request& req, httplib::Response& res) {
      if (which == Listener::Admin)
        serveAdmin(req, res);
      else
        serve(which, req, res);
    };
    r.server->Get(".*", route).Post(".*", route).Put(".*", route).Delete(".*", route);
    // Short keep-alive so that stop() does not wait on idle connections.
    r.server->set_keep_alive_timeout(1);
    if (fixedPort != 0) {
      if (!r.server->bind_to_port(kLoopback, fixedPort))
        return base::Error::New("cannot listen on 127.0.0.1:" + std::to_string(fixedPort));
      r.port = fixedPort;
    } else {
      int port = r.server->bind_to_any_port(kLoopback);
      if (port <= 0) return base::Error::New("cannot listen on 127.0.0.1");
      r.port = static_cast<uint16_t>(port);
    }
    httplib::Server* server = r.server.get();
    r.thread = std::thread([server] { server->listen_after_bind(); });
    auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    while (!server->is_running() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    bool running = server->is_running();
    listeners.push_back(std::move(r));
    if (!running)
      return base::Error::New(std::string("the ") + std::string(listenerName(which)) +
                              " listener did not start");
    return {};
  }

  void stopAll() {
    {
      std::lock_guard lock(mutex);
      stopped = true;
    }
    stopping.notify_all();
    for (auto& r : listeners) r.server->stop();
    for (auto& r : listeners)
      if (r.thread.joinable()) r.thread.join();
  }
};

std::vector<std::string> DevServer::serverNames() {
  return {std::string(dravix::origins::kEnrollmentHost),
          std::string(dravix::origins::kExecutorHost), "localhost", kLoopback};
}

base::Result<std::unique_ptr<DevServer>> DevServer::start(Options options) {
  if (options.dataDir.empty()) return base::Error::New("devserver: no data directory");
  std::unique_ptr<DevServer> s(new DevServer());
  s->options_ = std::move(options);
  auto authority = TestAuthority::open(s->options_.dataDir, serverNames());
  if (!authority.ok()) return base::wrap("devserver", authority.error());
  s->authority_ = std::move(*authority);
  s->log_ = std::make_unique<RequestLog>(s->options_.dataDir + "/" + RequestLog::kFileName);
  s->impl_ = std::make_unique<Impl>();
  s->impl_->owner = s.get();
  for (const auto& t : s->options_.tokens) s->addToken(t);

  s->desk_ = std::make_unique<EnrollmentDesk>(*s->authority_, s->options_.autoApprove);
  EnrollmentDesk* desk = s->desk_.get();
  s->handle(Listener::Enrollment, "POST", "/api/executor/enrollment/request",
            [desk](const RequestRecord& r) { return desk->enroll(r); });
  s->handle(Listener::Executor, "POST", "/v1/device/renew",
            [desk](const RequestRecord& r) { return desk->renew(r); });

  std::string keyPath = s->options_.commandSignerKey.empty() ? CommandSigner::defaultKeyPath()
                                                             : s->options_.commandSignerKey;
  auto signer = CommandSigner::load(keyPath);
  if (!signer.ok()) return base::wrap("devserver", signer.error());
  s->builder_ = std::make_unique<EnvelopeBuilder>(std::move(*signer));
  Impl* impl = s->impl_.get();
  auto wait = [impl](int ms) { return impl->waitOrStop(ms); };
  s->jobs_ = std::make_unique<CommandDesk>(
      *s->builder_,
      CommandDesk::Config{.name = "jobs", .resultMember = "diagnostic", .hasOutcome = true}, wait);
  s->softwareMSI_ = std::make_unique<CommandDesk>(*s->builder_,
                                                  CommandDesk::Config{.name = "software-msi",
                                                                      .resultMember = "result",
                                                                      .hasOutcome = false,
                                                                      .increasingIssuedAt = true},
                                                  wait);
  s->packages_ = std::make_unique<PackageShelf>();
  s->devices_ = std::make_unique<DeviceDesk>();
  DeviceDesk* devices = s->devices_.get();
  CommandDesk* jobs = s->jobs_.get();
  if (s->options_.acceptSoftwareInventories) {
    devices->setAnswer(kSoftwareInventoryPath, BodyAnswer::Accept);
    devices->setAnswer(kExeInventoryPath, BodyAnswer::Accept);
  }
  s->handle(Listener::Executor, "POST", kPingPath,
            [devices](const RequestRecord& r) { return devices->ping(r); });
  for (const auto& path : DeviceDesk::reportPaths())
    s->handle(Listener::Executor, "POST", path,
              [devices](const RequestRecord& r) { return devices->receive(r); });
  s->handle(Listener::Executor, "POST", kJobsPollPath,
            [jobs](const RequestRecord& r) { return jobs->poll(r); });
  s->handle(Listener::Executor, "POST", kJobsReportPath,
            [jobs](const RequestRecord& r) { return jobs->report(r); });
  CommandDesk* software = s->softwareMSI_.get();
  s->handle(Listener::Executor, "POST", kSoftwareMSIPollPath,
            [software](const RequestRecord& r) { return software->poll(r); });
  s->handle(Listener::Executor, "POST", kSoftwareMSIReportPath,
            [software](const RequestRecord& r) { return software->report(r); });

  const Options& o = s->options_;
  std::vector<std::pair<Listener, uint16_t>> wanted = {
      {Listener::RedirectTarget, o.redirectTargetPort},
      {Listener::Enrollment, o.enrollmentPort},
      {Listener::Executor, o.executorPort}};
  if (o.adminListener) wanted.emplace_back(Listener::Admin, o.adminPort);
  for (auto [which, port] : wanted) {
    if (auto err = s->impl_->startListener(which, port)) {
      s->stop();
      return base::wrap("devserver", err);
    }
  }
  return s;
}

DevServer::~DevServer() { stop(); }

void DevServer::stop() {
  if (impl_) impl_->stopAll();
}

uint16_t DevServer::port(Listener listener) const {
  for (const auto& r : impl_->listeners)
    if (r.which == listener) return r.port;
  return 0;
}

std::vector<std::pair<std::string, uint16_t>> DevServer::hostMap() const {
  using namespace dravix::origins;
  return {
      {std::string(kEnrollmentHost) + ":" + std::to_string(kEnrollmentPort),
       port(Listener::Enrollment)},
      {std::string(kExecutorHost) + ":" + std::to_string(kExecutorPort), port(Listener::Executor)},
  };
}

void DevServer::addToken(const std::string& token) {
  if (token.empty()) return;
  log_->addSecret(token);
  std::lock_guard lock(impl_->mutex);
  impl_->tokens.push_back(token);
}

void DevServer::setFault(const std::string& path, Fault fault) {
  std::lock_guard lock(impl_->mutex);
  impl_->faults[path] = fault;
}

void DevServer::clearFault(const std::string& path) {
  std::lock_guard lock(impl_->mutex);
  impl_->faults.erase(path);
}

void DevServer::clearFaults() {
  std::lock_guard lock(impl_->mutex);
  impl_->faults.clear();
}

void DevServer::handle(Listener listener, const std::string& method, const std::string& path,
                       Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->handlers[{listener, method, path}] = std::move(handler);
}

std::optional<nlohmann::json> DevServer::lastInventory(const std::string& deviceID) const {
  auto r = devices_->received(deviceID, kInventoryPath);
  if (!r) return std::nullopt;
  return r->last;
}

std::optional<nlohmann::json> DevServer::lastDiagnostics(const std::string& deviceID) const {
  auto r = devices_->received(deviceID, kDiagnosticsPath);
  if (!r) return std::nullopt;
  return r->last;
}

std::size_t DevServer::inventoryCount(const std::string& deviceID) const {
  auto r = devices_->received(deviceID, kInventoryPath);
  return r ? r->count : 0;
}

std::size_t DevServer::diagnosticsCount(const std::string& deviceID) const {
  auto r = devices_->received(deviceID, kDiagnosticsPath);
  return r ? r->count : 0;
}

bool DevServer::redirectTargetContacted() const { return impl_->redirectContacts.load() > 0; }

nlohmann::json DevServer::describe() const {
  nlohmann::json hosts = nlohmann::json::object();
  for (const auto& [hostPort, local] : hostMap()) hosts[hostPort] = local;
  nlohmann::json j = {
      {"enrollment_port", port(Listener::Enrollment)},
      {"executor_port", port(Listener::Executor)},
      {"redirect_target_port", port(Listener::RedirectTarget)},
      {"enrollment_origin", dravix::origins::kEnrollmentOrigin},
      {"executor_origin", dravix::origins::kExecutorOrigin},
      {"host_map", hosts},
      {"ca_file", caFile()},
      {"authority_pin", pin()},
      {"request_log", log_->filePath()},
      {"auto_approve", desk_->autoApprove()},
      {"pending_devices", desk_->pendingDevices()},
      {"command_signer_pin", builder_->signer().pin()},
  };
  if (options_.adminListener) j["admin_port"] = port(Listener::Admin);
  return j;
}

}  // namespace devserver
