/*
 * Runs the development server's listeners on loopback, each an httplib server on its own thread,
 * and routes their requests through Impl. start() builds the authority, the request log, the desks
 * and the handler table, then starts the redirect-target, enrollment, executor and optional admin
 * listeners, stopping everything on the first failure. A TLS request becomes a RequestRecord and
 * then passes the enrollment token check, then any fault set for its path, then the handler keyed
 * by listener, method and path; it is logged with its final status. Package downloads on the
 * executor skip the JSON path and answer with raw bytes. Impl's mutex guards the tokens, faults,
 * handler table and stopped flag, which request threads and the public knobs share; stop() sets
 * the flag so that delays and endless bodies end, then stops and joins every listener.
 */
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

#include "admin_api.h"
#include "dravix/origins.h"

namespace devserver {
namespace {

using Clock = std::chrono::system_clock;

// Every listener binds only to this address, and redirect Locations point back to it.
constexpr const char* kLoopback = "127.0.0.1";
constexpr const char* kJson = "application/json";
// Applied as the client signature list only when pkcs1ClientSignaturesOnly is set.
constexpr const char* kPkcs1SigAlgs = "RSA+SHA256:RSA+SHA384:RSA+SHA512";
// How long startListener polls for a listener to report running before it gives up.
constexpr auto kStartLimit = std::chrono::seconds(10);
// Requests served over one connection before the server closes it. A
// management server keeps a connection open for many requests; the HTTP
// library's default of 5 would make an agent's cycle reconnect mid-way.
constexpr std::size_t kKeepAliveRequests = 100;

// Builds an RFC 3339 UTC timestamp: seconds come from strftime, and the millisecond remainder is
// appended with three digits and a trailing "Z".
std::string nowRfc3339() {
  auto now = Clock::now();
  std::time_t t = Clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  // The remainder of epoch milliseconds modulo 1000, so an epoch time ending in ...042 ms prints
  // as ".042".
  auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  char out[48];
  std::snprintf(out, sizeof out, "%s.%03dZ", buf, static_cast<int>(ms));
  return out;
}

// Compact JSON. Invalid UTF-8 in strings is replaced instead of throwing, so a body echoed from a
// device cannot abort an answer.
std::string dump(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::json errorBody(const std::string& text) { return {{"error", text}}; }

// The "id" of a report body; "" when it has none.
std::string reportID(const std::string& body) {
  // Parsing without exceptions gives a discarded value for malformed text, and that value is not
  // an object, so the result is "".
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_object()) return {};
  auto id = j.find("id");
  // An "id" that is present but not a string also gives "".
  return id != j.end() && id->is_string() ? id->get<std::string>() : std::string();
}

// What goes back on the wire.
struct Answer {
  // A non-empty location means a redirect with no body; chunked sends the body without
  // Content-Length.
  Answer(int s, std::string b, std::string loc = {}, bool ch = false)
      : status(s), body(std::move(b)), location(std::move(loc)), chunked(ch) {}
  int status;
  std::string body;
  std::string location;
  bool chunked;
};

// Fills in the TLS facts of the connection that carried `req`.
void readTls(const httplib::Request& req, RequestRecord& rec) {
  // Without a TLS session the record's TLS fields stay at their defaults.
  const SSL* ssl = req.ssl;
  if (!ssl) return;
  rec.tlsVersion = SSL_get_version(ssl);
  // The get1 call returns a counted reference, which X509Ptr holds for the rest of this function.
  X509Ptr peer(SSL_get1_peer_certificate(ssl));
  if (peer) {
    // On the executor listener this CN is the device identity that the desks and package shelves
    // key on.
    rec.peerCommonName = subjectCommonName(peer.get());
    rec.peerCertificateDer = certificateDer(peer.get());
    rec.peerCertificateSha256 = sha256Hex(rec.peerCertificateDer);
  }
  int nid = 0;
  // The macro wraps SSL_ctrl, which takes a non-const SSL; it only reads.
  if (SSL_get_peer_signature_type_nid(const_cast<SSL*>(ssl), &nid) == 1) rec.peerSignatureNid = nid;
}

}  // namespace

// Holds the running listeners and the state shared between request threads and the public knob
// methods.
struct DevServer::Impl {
  // One started listener. Its server must stay alive until its thread is joined, which stopAll
  // does.
  struct Running {
    Listener which;
    std::unique_ptr<httplib::Server> server;
    std::thread thread;
    uint16_t port = 0;
  };

  explicit Impl(DevServer& server) : owner(&server), admin(server) {}

  DevServer* owner;
  AdminApi admin;
  std::vector<Running> listeners;

  // Guards stopped, tokens, faults and handlers; the condition variable below waits on it.
  std::mutex mutex;
  // Wakes any waitOrStop, whether it comes from a fault delay or a desk's wait, as soon as stopAll
  // sets stopped.
  std::condition_variable stopping;
  bool stopped = false;
  std::vector<std::string> tokens;
  std::map<std::string, Fault> faults;
  // Matched exactly on listener, method and path; handle() replaces an existing entry.
  std::map<std::tuple<Listener, std::string, std::string>, Handler> handlers;
  // Atomic so that request threads can count without the mutex; it is only read as "greater than
  // zero".
  std::atomic<int> redirectContacts{0};

  // Configures a TLS listener's context; false fails the start.
  bool setupTls(SSL_CTX& ctx, Listener which) {
    // Called by the SSLServer constructor with its fresh context. The redirect target gets default
    // limits, so its only floor is TLS 1.2.
    const TestAuthority& ca = *owner->authority_;
    const TlsLimits& limits = which == Listener::Executor     ? owner->options_.executorTls
                              : which == Listener::Enrollment ? owner->options_.enrollmentTls
                                                              : TlsLimits{};
    if (SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION) != 1) return false;
    if (limits.tls12Only && SSL_CTX_set_max_proto_version(&ctx, TLS1_2_VERSION) != 1) return false;
    if (SSL_CTX_use_certificate(&ctx, ca.serverCertificate()) != 1 ||
        SSL_CTX_use_PrivateKey(&ctx, ca.serverKey()) != 1 || SSL_CTX_check_private_key(&ctx) != 1)
      return false;
    // The enrollment and redirect-target listeners authenticate only the server and request no
    // client certificate.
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
    // Names the test CA in the certificate request, so the client offers a certificate issued by
    // it.
    if (SSL_CTX_add_client_CA(&ctx, ca.caCertificate()) != 1) return false;
    if (SSL_CTX_set_purpose(&ctx, X509_PURPOSE_SSL_CLIENT) != 1) return false;
    // FAIL_IF_NO_PEER_CERT makes the handshake fail when the client sends no certificate at all.
    SSL_CTX_set_verify(&ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    // Every connection is a full handshake, so every request's log entry
    // shows the client's own signature, never a resumed session.
    SSL_CTX_set_session_cache_mode(&ctx, SSL_SESS_CACHE_OFF);
    // Turns off TLS 1.2 session tickets; the next line stops TLS 1.3 from sending any.
    SSL_CTX_set_options(&ctx, SSL_OP_NO_TICKET);
    SSL_CTX_set_num_tickets(&ctx, 0);
    if (limits.pkcs1ClientSignaturesOnly &&
        SSL_CTX_set1_client_sigalgs_list(&ctx, kPkcs1SigAlgs) != 1)
      return false;
    return true;
  }

  // Waits `ms` or until stop(); false when stopping.
  bool waitOrStop(int ms) {
    // The predicate covers spurious wakeups and a stop that happened before the wait began. The
    // result is true only when the full time passed without a stop.
    std::unique_lock lock(mutex);
    return !stopping.wait_for(lock, std::chrono::milliseconds(ms), [&] { return stopped; });
  }

  // Returns a copy of the path's fault and uses up one of its count. With count 2, the first two
  // requests get the fault and the second one erases it. A count of 0 or below is never
  // decremented, so that fault stays until it is cleared.
  std::optional<Fault> takeFault(const std::string& path) {
    std::lock_guard lock(mutex);
    auto it = faults.find(path);
    if (it == faults.end()) return std::nullopt;
    Fault f = it->second;
    if (it->second.count > 0 && --it->second.count == 0) faults.erase(it);
    return f;
  }

  // The whole Authorization header is compared with "Bearer " plus each token. The token is
  // checked first, so a bad token gets 401 even when the protocol header is also wrong. status is
  // written only on failure.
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

  // The handler is copied under the lock and called outside it. A slow handler then does not block
  // other requests, and a handler that calls handle() or setFault() does not deadlock on the
  // non-recursive mutex.
  Reply normalReply(const RequestRecord& rec) {
    Handler h;
    {
      std::lock_guard lock(mutex);
      auto it = handlers.find({rec.listener, rec.method, rec.path});
      if (it != handlers.end()) h = it->second;
    }
    // A path without a handler gets this 404, which the report and package paths use to mean "not
    // offered".
    if (!h) return {404, errorBody("not found")};
    try {
      return h(rec);
    } catch (const std::exception& e) {
      // Exceptions become a 500 here instead of escaping into the HTTP library.
      return {500, errorBody(std::string("handler failed: ") + e.what())};
    }
  }

  // The redirect target is answered before any fault, so faults never apply to it. Enrollment
  // authentication also comes before faults, so a rejected request never uses up a fault's count.
  Answer answer(const RequestRecord& rec) {
    if (rec.listener == Listener::RedirectTarget) {
      ++redirectContacts;
      return {200, dump({{"redirected", true}})};
    }
    if (rec.listener == Listener::Enrollment && rec.method == "POST") {
      int status = 0;
      if (auto why = authenticate(rec, status)) return {status, dump(errorBody(*why))};
    }
    // The fault's count is used up before the delay, even when a stop then cuts the delay short.
    std::optional<Fault> fault = takeFault(rec.path);
    if (fault && fault->delayMs > 0 && !waitOrStop(fault->delayMs))
      return {503, dump(errorBody("server stopping"))};
    FaultAction action = fault ? fault->action : FaultAction::None;
    bool chunked = fault && fault->chunked;
    switch (action) {
      case FaultAction::Status:
        // Status and Redirect answer without calling the handler, so the desk behind the path
        // never sees the request.
        return {fault->status, dump(errorBody("injected status"))};
      case FaultAction::Redirect:
        // The 302 points at the redirect-target listener, keeping the request's own path.
        return {302, "",
                "https://" + std::string(kLoopback) + ":" +
                    std::to_string(owner->port(Listener::RedirectTarget)) + rec.path};
      default:
        break;
    }
    Reply normal = normalReply(rec);
    // With no action the handler's own status is kept, and a chunked-only fault still takes
    // effect.
    if (action == FaultAction::None) return {normal.status, dump(normal.body), "", chunked};
    // The modifying actions always answer 200. A non-object body becomes {}, and an object error
    // body is kept: a handler's 404 {"error":"not found"} goes out as 200 with that body altered.
    nlohmann::json body = normal.body.is_object() ? normal.body : nlohmann::json::object();
    switch (action) {
      case FaultAction::MalformedBody: {
        std::string text = dump(body);
        // The body is always a compact object here, so its last character is the closing brace.
        text.pop_back();  // the closing brace
        return {200, text, "", chunked};
      }
      case FaultAction::ExtraKey:
        body[kExtraKey] = {{"ignored", true}};
        return {200, dump(body), "", chunked};
      // The body is measured with an empty pad, then padded with bodySize minus that length of
      // single-byte 'x'. For body {}, the text {"pad":""} is 10 bytes, and bodySize 16 adds 6 x's
      // to give exactly 16. A "pad" key from the handler is overwritten.
      case FaultAction::SizedBody: {
        body[kPadKey] = "";
        std::size_t base = dump(body).size();
        // A target size below the unpadded size cannot be met, so the answer is a plain unchunked
        // 500.
        if (fault->bodySize < base)
          return {500, dump(errorBody("sized body is smaller than the answer")), ""};
        body[kPadKey] = std::string(fault->bodySize - base, 'x');
        return {200, dump(body), "", chunked};
      }
      default:
        return {500, dump(errorBody("unhandled fault")), ""};
    }
  }

  // Fills the record from the request and its TLS session. Package GETs on the executor are handed
  // off before answer(), because servePackage logs them itself.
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
    if (which == Listener::Executor && rec.method == "GET" &&
        (rec.path == kSoftwareMSIPackagePath || rec.path == kSoftwareEXEPackagePath ||
         rec.path == kAgentUpdatePackagePath))
      return servePackage(rec, res);

    Answer a = answer(rec);
    rec.status = a.status;
    // Logging happens after the answer is built, so the entry carries the final status, written
    // after any fault delay.
    owner->log_->add(rec);

    res.status = a.status;
    // A redirect sends only the Location header, with no body.
    if (!a.location.empty()) {
      res.set_header("Location", a.location);
      return;
    }
    if (!a.chunked) {
      res.set_content(a.body, kJson);
      return;
    }
    // The shared_ptr keeps the body alive after serve returns, since the library calls the
    // provider later. Each call writes up to 64 KiB from offset and ends once that piece reaches
    // the end. For a 100 KiB body, offset 0 writes 64 KiB, and offset 65536 writes the last 36 KiB
    // and calls done. An empty body calls done at once.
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
    } else if (rec.path == kAgentUpdatePackagePath) {
      // Each package source picks its answer by the client certificate's CN.
      a = owner->agentUpdates_->package(rec.peerCommonName);
    } else if (rec.path == kSoftwareEXEPackagePath) {
      a = owner->exePackages_->answer(rec.peerCommonName);
    } else {
      a = owner->packages_->answer(rec.peerCommonName);
    }
    rec.status = a.status;
    owner->log_->add(rec);
    res.status = a.status;
    std::string type = "application/octet-stream";
    // Content-Type is lifted out because the library takes the content type separately; without
    // one the type is octet-stream.
    for (const auto& [name, value] : a.headers) {
      if (name == "Content-Type")
        type = value;
      else
        res.set_header(name, value);
    }
    // A redirect sends Location to the redirect-target listener on the same path, with no body.
    if (a.redirect) {
      res.set_header("Location", "https://" + std::string(kLoopback) + ":" +
                                     std::to_string(owner->port(Listener::RedirectTarget)) +
                                     rec.path);
      return;
    }
    // Chunked bytes are streamed in 64 KiB pieces, the same way serve does it.
    if (a.chunked) {
      auto body = std::make_shared<std::string>(std::move(a.body));
      res.set_chunked_content_provider(type, [body](size_t offset, httplib::DataSink& sink) {
        constexpr std::size_t kPiece = 64 * 1024;
        if (offset < body->size() &&
            !sink.write(body->data() + offset, std::min(kPiece, body->size() - offset)))
          return false;
        if (offset + kPiece >= body->size()) sink.done();
        return true;
      });
      return;
    }
    // An endless body sends its head and then unending 64 KiB runs of 'x'. It ends only when a
    // write fails or stopAll sets stopped, which is checked on every call.
    if (!a.endless) {
      res.set_content(a.body, type);
      return;
    }
    auto head = std::make_shared<std::string>(std::move(a.body));
    // Capturing this works because stopAll joins every listener thread before Impl can be
    // destroyed.
    res.set_chunked_content_provider(type, [this, head](size_t offset, httplib::DataSink& sink) {
      {
        std::lock_guard lock(mutex);
        if (stopped) return false;
      }
      static const std::string more(64 * 1024, 'x');
      // The head is written in one call from offset onward; the result of write ends the response
      // when the client is gone.
      if (offset < head->size()) return sink.write(head->data() + offset, head->size() - offset);
      return sink.write(more.data(), more.size());
    });
  }

  // The admin listener: plain HTTP, answered from the admin API's route table
  // (admin_api.h); not logged.
  void serveAdmin(const httplib::Request& req, httplib::Response& res) {
    // The query parameters are copied into the admin request.
    AdminRequest request{req.method, req.path, req.body, {req.params.begin(), req.params.end()}};
    AdminAnswer a = admin.answer(request);
    res.status = a.status;
    res.set_content(a.body, a.contentType);
  }

  // The admin listener is a plain Server; the others are SSLServers configured through setupTls.
  // The listener binds to loopback on the fixed port, or any free port when 0, then serves on its
  // own thread while this call polls for it to run.
  base::Error startListener(Listener which, uint16_t fixedPort) {
    Running r;
    r.which = which;
    if (which == Listener::Admin) {
      r.server = std::make_unique<httplib::Server>();
    } else {
      r.server = std::make_unique<httplib::SSLServer>(
          [this, which](SSL_CTX& ctx) { return setupTls(ctx, which); });
    }
    // For an SSLServer this is false when setupTls returned false, so that failure is reported as
    // a TLS setup error.
    if (!r.server->is_valid())
      return opensslError(std::string("set up TLS for the ") + std::string(listenerName(which)) +
                          " listener");
    auto route = [this, which](const httplib::Request& req, httplib::Response& res) {
      if (which == Listener::Admin)
        serveAdmin(req, res);
      else
        serve(which, req, res);
    };
    // The four methods share one catch-all route, so every path reaches serve, where unknown ones
    // answer 404. Other methods are not routed here.
    r.server->Get(".*", route).Post(".*", route).Put(".*", route).Delete(".*", route);
    // Short keep-alive so that stop() does not wait on idle connections.
    r.server->set_keep_alive_timeout(1);
    r.server->set_keep_alive_max_count(kKeepAliveRequests);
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
    // The thread holds a raw pointer; the unique_ptr kept in listeners owns the server until
    // stopAll has joined the thread.
    r.thread = std::thread([server] { server->listen_after_bind(); });
    auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    while (!server->is_running() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    bool running = server->is_running();
    // The listener is kept even when it did not start, so the stop() in start() still stops and
    // joins its thread.
    listeners.push_back(std::move(r));
    if (!running)
      return base::Error::New(std::string("the ") + std::string(listenerName(which)) +
                              " listener did not start");
    return {};
  }

  // The flag is set first so that delays and endless bodies end. Every server is then stopped
  // before any thread is joined, so they shut down together. On a repeat call the joins are
  // skipped because the threads are no longer joinable.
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
  // The constructor is private, so make_unique cannot reach it.
  std::unique_ptr<DevServer> s(new DevServer());
  s->options_ = std::move(options);
  auto authority = TestAuthority::open(s->options_.dataDir, serverNames());
  if (!authority.ok()) return base::wrap("devserver", authority.error());
  s->authority_ = std::move(*authority);
  s->log_ = std::make_unique<RequestLog>(s->options_.dataDir + "/" + RequestLog::kFileName);
  // Impl must exist before the tokens are added, because addToken locks impl_'s mutex and also
  // needs log_.
  s->impl_ = std::make_unique<Impl>(*s);
  for (const auto& t : s->options_.tokens) s->addToken(t);

  s->desk_ = std::make_unique<EnrollmentDesk>(*s->authority_, s->options_.autoApprove);
  EnrollmentDesk* desk = s->desk_.get();
  s->handle(Listener::Enrollment, "POST", "/api/executor/enrollment/request",
            [desk](const RequestRecord& r) { return desk->enroll(r); });
  s->handle(Listener::Executor, "POST", "/v1/device/renew",
            [desk](const RequestRecord& r) { return desk->renew(r); });

  // An empty option falls back to the signer's default key path.
  std::string keyPath = s->options_.commandSignerKey.empty() ? CommandSigner::defaultKeyPath()
                                                             : s->options_.commandSignerKey;
  auto signer = CommandSigner::load(keyPath);
  if (!signer.ok()) return base::wrap("devserver", signer.error());
  s->builder_ = std::make_unique<EnvelopeBuilder>(std::move(*signer));
  Impl* impl = s->impl_.get();
  // Gives the command desks the same stop-aware wait that fault delays use, so their waits also
  // end on stop().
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
  s->softwareEXE_ = std::make_unique<CommandDesk>(*s->builder_,
                                                  CommandDesk::Config{.name = "software-exe",
                                                                      .resultMember = "result",
                                                                      .hasOutcome = false,
                                                                      .increasingIssuedAt = true},
                                                  wait);
  s->updates_ = std::make_unique<CommandDesk>(
      *s->builder_,
      CommandDesk::Config{.name = "updates", .resultMember = "update", .hasOutcome = true}, wait);
  s->packages_ = std::make_unique<PackageShelf>();
  s->exePackages_ = std::make_unique<PackageShelf>();
  s->agentUpdates_ = std::make_unique<AgentUpdateDesk>(*s->builder_);
  s->devices_ = std::make_unique<DeviceDesk>();
  DeviceDesk* devices = s->devices_.get();
  CommandDesk* jobs = s->jobs_.get();
  // Without this option, the two software inventories keep DeviceDesk's default 404 answer.
  if (s->options_.acceptSoftwareInventories) {
    devices->setAnswer(kSoftwareInventoryPath, BodyAnswer::Accept);
    devices->setAnswer(kExeInventoryPath, BodyAnswer::Accept);
  }
  s->handle(Listener::Executor, "POST", kPingPath,
            [devices](const RequestRecord& r) { return devices->ping(r); });
  // Each of the four report paths goes to the same receive().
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
  // EXE jobs report on the MSI path: a report goes to the desk that queued
  // its ID (anything else, malformed bodies included, to the MSI desk).
  CommandDesk* exe = s->softwareEXE_.get();
  s->handle(Listener::Executor, "POST", kSoftwareEXEPollPath,
            [exe](const RequestRecord& r) { return exe->poll(r); });
  s->handle(Listener::Executor, "POST", kSoftwareMSIReportPath,
            [software, exe](const RequestRecord& r) {
              // The EXE desk wins only if it queued this ID for this certificate's CN; a body
              // without a string "id" gives "".
              return (exe->queued(r.peerCommonName, reportID(r.body)) ? exe : software)->report(r);
            });

  CommandDesk* rustdeskUpdates = s->updates_.get();
  s->handle(Listener::Executor, "POST", kUpdatesPollPath,
            [rustdeskUpdates](const RequestRecord& r) { return rustdeskUpdates->poll(r); });
  s->handle(Listener::Executor, "POST", kUpdatesReportPath,
            [rustdeskUpdates](const RequestRecord& r) { return rustdeskUpdates->report(r); });

  AgentUpdateDesk* updates = s->agentUpdates_.get();
  s->handle(Listener::Executor, "POST", kAgentUpdatePollPath,
            [updates](const RequestRecord& r) { return updates->poll(r); });
  s->handle(Listener::Executor, "POST", kAgentUpdateReportPath,
            [updates](const RequestRecord& r) { return updates->report(r); });

  const Options& o = s->options_;
  std::vector<std::pair<Listener, uint16_t>> wanted = {
      {Listener::RedirectTarget, o.redirectTargetPort},
      {Listener::Enrollment, o.enrollmentPort},
      {Listener::Executor, o.executorPort}};
  if (o.adminListener) wanted.emplace_back(Listener::Admin, o.adminPort);
  for (auto [which, port] : wanted) {
    // On the first listener that fails, stop() stops and joins the ones already started.
    if (auto err = s->impl_->startListener(which, port)) {
      s->stop();
      return base::wrap("devserver", err);
    }
  }
  return s;
}

// The destructor always stops, so no listener thread outlives the server.
DevServer::~DevServer() { stop(); }

void DevServer::stop() {
  // impl_ is null when start() failed before creating it, for example when the authority cannot be
  // opened; the destructor still reaches here.
  if (impl_) impl_->stopAll();
}

// Returns 0 for a listener that is not running, such as the admin listener when it is disabled.
uint16_t DevServer::port(Listener listener) const {
  for (const auto& r : impl_->listeners)
    if (r.which == listener) return r.port;
  return 0;
}

// Pairs each built-in origin "host:port" with the loopback port that actually serves it.
std::vector<std::pair<std::string, uint16_t>> DevServer::hostMap() const {
  using namespace dravix::origins;
  return {
      {std::string(kEnrollmentHost) + ":" + std::to_string(kEnrollmentPort),
       port(Listener::Enrollment)},
      {std::string(kExecutorHost) + ":" + std::to_string(kExecutorPort), port(Listener::Executor)},
  };
}

void DevServer::addToken(const std::string& token) {
  // An empty token is ignored. Others are passed to the log's addSecret before the enrollment
  // check accepts them.
  if (token.empty()) return;
  log_->addSecret(token);
  std::lock_guard lock(impl_->mutex);
  impl_->tokens.push_back(token);
}

void DevServer::setFault(const std::string& path, Fault fault) {
  std::lock_guard lock(impl_->mutex);
  // Replaces any fault already set for the path, which restarts its count.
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
  // A change takes effect with the next request, because normalReply looks the handler up on every
  // request.
  impl_->handlers[{listener, method, path}] = std::move(handler);
}

std::optional<nlohmann::json> DevServer::lastInventory(const std::string& deviceID) const {
  // nullopt when the device never sent an inventory.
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
  // 0 when the device never sent an inventory.
  auto r = devices_->received(deviceID, kInventoryPath);
  return r ? r->count : 0;
}

std::size_t DevServer::diagnosticsCount(const std::string& deviceID) const {
  auto r = devices_->received(deviceID, kDiagnosticsPath);
  return r ? r->count : 0;
}

// True once any request has reached the redirect-target listener.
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
  // admin_port is present only when the admin listener was requested.
  if (options_.adminListener) j["admin_port"] = port(Listener::Admin);
  return j;
}

}  // namespace devserver
