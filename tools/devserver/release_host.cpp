/*
 * Runs one loopback HTTPS server on its own thread that answers GET and POST for any path from a
 * table of registered assets, and logs every request. start can copy an outside authority into the
 * data directory, then opens a TestAuthority for every server name, sets up TLS through
 * Impl::setupTls, binds, and runs listen_after_bind on a thread, waiting until it is running.
 * Tests register answers with serve, redirect and redirectChain while the server runs; request
 * threads and test calls share the table and log under Impl::mutex. stop sets `stopping` so
 * streaming bodies end, then stops the server and joins its thread.
 */
#include "release_host.h"

#include <httplib.h>
#include <openssl/ssl.h>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "dravix/release_hosts.h"
#include "test_authority.h"

namespace devserver {
namespace {

namespace fs = std::filesystem;

constexpr const char* kLoopback = "127.0.0.1";
constexpr const char* kOctets = "application/octet-stream";
// One slice size serves for body pieces and for endless filler alike: 16 KiB.
constexpr std::size_t kPiece = 16 * 1024;
// How long start waits for the listener thread to report that it is running.
constexpr auto kStartLimit = std::chrono::seconds(10);
// Requests served over one connection before the server closes it. A
// management server keeps a connection open for many requests; the HTTP
// library's default of 5 would make an agent's cycle reconnect mid-way.
constexpr std::size_t kKeepAliveRequests = 100;

// CRC-32 (IEEE) as gzip trailers carry it.
uint32_t crc32(const std::string& data) {
  // Built once, on the first call; each entry is the bit-reflected CRC remainder of one byte value
  // after eight shift steps.
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  // CRC-32 starts from all ones and inverts the result at the end, so crc32("") is 0.
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : data) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// Least significant byte first, as gzip's trailer fields require: 0x12345678 is written as 78 56
// 34 12.
void putLE32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// "[::1]:8443" -> "[::1]"; "example.test:443" -> "example.test"; a name with no ':' comes back
// whole, because rfind gives npos.
std::string hostWithoutPort(const std::string& host) {
  if (!host.empty() && host.front() == '[') return host.substr(0, host.find(']') + 1);
  return host.substr(0, host.rfind(':'));
}

}  // namespace

// State shared by the public methods and the server's request threads.
struct ReleaseHost::Impl {
  std::unique_ptr<TestAuthority> authority;
  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;
  uint16_t port = 0;
  // Checked by both content providers, so a body still streaming, including an endless one, ends
  // when stop is called.
  std::atomic<bool> stopping{false};

  // Guards `assets` and `log`, which request threads and test calls both touch.
  mutable std::mutex mutex;
  std::map<std::string, ReleaseAsset> assets;
  std::vector<ReleaseRequest> log;

  bool setupTls(SSL_CTX& ctx) {
    // Refuses TLS below 1.2. With SSL_VERIFY_NONE the server asks for no client certificate.
    if (SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION) != 1) return false;
    if (SSL_CTX_use_certificate(&ctx, authority->serverCertificate()) != 1 ||
        SSL_CTX_use_PrivateKey(&ctx, authority->serverKey()) != 1 ||
        SSL_CTX_check_private_key(&ctx) != 1)
      return false;
    SSL_CTX_set_verify(&ctx, SSL_VERIFY_NONE, nullptr);
    return true;
  }

  // Logs the request, then copies the matching asset out under the lock. The body then streams
  // without holding the lock, and a later serve or clear cannot change an answer already under
  // way.
  void answer(const httplib::Request& req, httplib::Response& res) {
    ReleaseRequest seen;
    seen.host = hostWithoutPort(req.get_header_value("Host"));
    seen.method = req.method;
    // `target` keeps the query for the log, while the lookup below uses `req.path`, which has
    // none.
    seen.path = req.target;
    seen.acceptEncoding = req.get_header_value("Accept-Encoding");
    std::optional<ReleaseAsset> found;
    {
      std::lock_guard lock(mutex);
      log.push_back(seen);
      auto it = assets.find(req.path);
      if (it != assets.end()) found = it->second;
    }
    if (!found) {
      res.status = 404;
      res.set_content("not found", "text/plain");
      return;
    }
    // Shared, because the provider lambdas run after this function returns and must keep the asset
    // alive.
    auto asset = std::make_shared<ReleaseAsset>(std::move(*found));
    res.status = asset->status;
    if (!asset->location.empty()) res.set_header("Location", asset->location);
    if (!asset->contentEncoding.empty()) res.set_header("Content-Encoding", asset->contentEncoding);

    // No Content-Length here: the provider is called with the offset sent so far. A 40000-byte
    // body goes out as 16384, 16384 and 7232 bytes, then done().
    if (asset->chunked || asset->endless) {
      res.set_chunked_content_provider(
          kOctets, [this, asset](size_t offset, httplib::DataSink& sink) {
            if (stopping) return false;
            if (offset < asset->body.size()) {
              std::size_t n = std::min(kPiece, asset->body.size() - offset);
              return sink.write(asset->body.data() + offset, n);
            }
            // An endless asset keeps sending 'x' filler until a write fails because the client
            // left, or until `stopping` is set.
            if (!asset->endless) {
              sink.done();
              return true;
            }
            static const std::string filler(kPiece, 'x');
            return sink.write(filler.data(), filler.size());
          });
      return;
    }
    // Announces the given length, or else the true size. With a body of 1000 bytes announced as
    // 1500, the provider returns false at offset 1000 and the connection ends 500 bytes short.
    uint64_t announced = asset->announcedLength.value_or(asset->body.size());
    res.set_content_provider(static_cast<size_t>(announced), kOctets,
                             [this, asset](size_t offset, size_t, httplib::DataSink& sink) {
                               if (stopping) return false;
                               // Past the real body with bytes still announced: end the
                               // connection, so the client sees a body cut short.
                               if (offset >= asset->body.size()) return false;
                               std::size_t n = std::min(kPiece, asset->body.size() - offset);
                               return sink.write(asset->body.data() + offset, n);
                             });
  }
};

ReleaseHost::ReleaseHost() : impl_(std::make_unique<Impl>()) {}
// Destruction stops the listener and joins its thread.
ReleaseHost::~ReleaseHost() { stop(); }

std::vector<std::string> ReleaseHost::serverNames() {
  // These become the server certificate's subject alternative names; TestAuthority::open reissues
  // a stored certificate that does not name them all.
  std::vector<std::string> names = {std::string(dravix::release_hosts::kReleaseHost)};
  for (auto h : dravix::release_hosts::kAssetHosts) names.emplace_back(h);
  names.emplace_back("localhost");
  names.emplace_back(kLoopback);
  return names;
}

base::Result<std::unique_ptr<ReleaseHost>> ReleaseHost::start(Options options) {
  if (options.dataDir.empty()) return base::Error::New("release host: no data directory");
  std::error_code ec;
  fs::create_directories(options.dataDir, ec);
  if (ec) return base::Error::New("release host: create " + options.dataDir + ": " + ec.message());
  if (!options.authorityDir.empty()) {
    // The development server's authority, so its certificate issues ours;
    // the server certificate itself stays this host's own.
    for (const char* name : {TestAuthority::kCaCertFile, TestAuthority::kCaKeyFile}) {
      fs::copy_file(fs::path(options.authorityDir) / name, fs::path(options.dataDir) / name,
                    fs::copy_options::overwrite_existing, ec);
      if (ec)
        return base::Error::New("release host: copy " + std::string(name) + ": " + ec.message());
    }
  }
  std::unique_ptr<ReleaseHost> host(new ReleaseHost());
  Impl& impl = *host->impl_;
  auto authority = TestAuthority::open(options.dataDir, serverNames());
  if (!authority.ok()) return base::wrap("release host", authority.error());
  impl.authority = std::move(*authority);

  // TLS is set up in the server's SSL context callback; a false return leaves the server invalid,
  // which is_valid reports next.
  impl.server =
      std::make_unique<httplib::SSLServer>([&impl](SSL_CTX& ctx) { return impl.setupTls(ctx); });
  if (!impl.server->is_valid()) return base::Error::New("release host: cannot set up TLS");
  auto route = [&impl](const httplib::Request& req, httplib::Response& res) {
    impl.answer(req, res);
  };
  impl.server->Get(".*", route).Post(".*", route);
  // Idle keep-alive connections close after one second; up to kKeepAliveRequests requests may
  // share one connection.
  impl.server->set_keep_alive_timeout(1);
  impl.server->set_keep_alive_max_count(kKeepAliveRequests);
  if (options.port != 0) {
    if (!impl.server->bind_to_port(kLoopback, options.port))
      return base::Error::New("release host: cannot listen on 127.0.0.1:" +
                              std::to_string(options.port));
    impl.port = options.port;
  } else {
    // Lets the system pick a free loopback port and returns the chosen number, or a value <= 0 on
    // failure.
    int port = impl.server->bind_to_any_port(kLoopback);
    if (port <= 0) return base::Error::New("release host: cannot listen on 127.0.0.1");
    impl.port = static_cast<uint16_t>(port);
  }
  httplib::SSLServer* server = impl.server.get();
  // listen_after_bind blocks on this thread until stop is called.
  impl.thread = std::thread([server] { server->listen_after_bind(); });
  auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  // Polls once a millisecond for up to kStartLimit.
  while (!server->is_running() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!server->is_running()) {
    // Stops the server and joins the thread before the host object is destroyed on return.
    host->stop();
    return base::Error::New("release host: the listener did not start");
  }
  return host;
}

void ReleaseHost::stop() {
  // Nothing to do for a host whose server was never created. A second call stops the server again,
  // but the thread is no longer joinable and is not joined twice.
  if (!impl_ || !impl_->server) return;
  impl_->stopping = true;
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

uint16_t ReleaseHost::port() const { return impl_->port; }

std::string ReleaseHost::caPem() const { return impl_->authority->caPem(); }

std::vector<std::pair<std::string, uint16_t>> ReleaseHost::hostMap() const {
  std::vector<std::pair<std::string, uint16_t>> map;
  // Every real host name maps to this one port; only the Host header tells them apart.
  map.emplace_back(std::string(dravix::release_hosts::kReleaseHost) + ":443", impl_->port);
  for (auto h : dravix::release_hosts::kAssetHosts)
    map.emplace_back(std::string(h) + ":443", impl_->port);
  return map;
}

std::string ReleaseHost::url(const std::string& host, const std::string& path, uint16_t port) {
  return "https://" + host + (port == 443 ? "" : ":" + std::to_string(port)) + path;
}

void ReleaseHost::serve(const std::string& path, ReleaseAsset asset) {
  std::lock_guard lock(impl_->mutex);
  impl_->assets[path] = std::move(asset);
}

void ReleaseHost::redirect(const std::string& path, const std::string& location, int status) {
  ReleaseAsset a;
  a.status = status;
  a.location = location;
  serve(path, std::move(a));
}

// Paths are answered under any host name, so each hop only needs its path registered. With hops =
// 2 and "/f": "/f.hop1" redirects to the first asset host's "/f.hop2", which redirects to the
// second asset host's "/f", and the result is the release host's "/f.hop1". Because of (i - 1) %
// 3, a fourth hop uses the first asset host again.
std::string ReleaseHost::redirectChain(const std::string& finalPath, int hops) {
  const std::string release(dravix::release_hosts::kReleaseHost);
  auto hopPath = [&](int i) { return finalPath + ".hop" + std::to_string(i); };
  for (int i = 1; i <= hops; ++i) {
    std::string asset(dravix::release_hosts::kAssetHosts[(i - 1) % 3]);
    redirect(hopPath(i), url(asset, i == hops ? finalPath : hopPath(i + 1)));
  }
  return url(release, hops == 0 ? finalPath : hopPath(1));
}

void ReleaseHost::clear() {
  std::lock_guard lock(impl_->mutex);
  impl_->assets.clear();
}

std::vector<ReleaseRequest> ReleaseHost::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log;
}

void ReleaseHost::clearRequests() {
  std::lock_guard lock(impl_->mutex);
  impl_->log.clear();
}

// Stored deflate blocks hold at most 65535 bytes each. Each block has a final-block flag byte,
// then LEN and its complement NLEN, both little-endian. 70000 bytes give a non-final block of
// 65535 and a final block of 4465. Empty data still gets one final block of length zero, because
// the loop runs at least once.
std::string ReleaseHost::gzip(const std::string& data) {
  // Header: magic, deflate, no flags, no time, no extra flags, unknown OS.
  std::string out = {'\x1f', '\x8b', '\x08', '\0', '\0', '\0', '\0', '\0', '\0', '\xff'};
  std::size_t pos = 0;
  do {
    std::size_t n = std::min<std::size_t>(65535, data.size() - pos);
    bool last = pos + n == data.size();
    out.push_back(last ? '\x01' : '\x00');  // a stored block
    out.push_back(static_cast<char>(n & 0xFF));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(~n & 0xFF));
    out.push_back(static_cast<char>((~n >> 8) & 0xFF));
    out.append(data, pos, n);
    pos += n;
  } while (pos < data.size());
  // The trailer holds the CRC-32 and then the input size modulo 2^32.
  putLE32(out, crc32(data));
  putLE32(out, static_cast<uint32_t>(data.size()));
  return out;
}

}  // namespace devserver
