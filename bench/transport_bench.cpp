// One ping over a fresh mutual-TLS connection: the agent's postJSON (client
// key signing through the simulated key store) against libcurl and the curl
// program doing the same request with an ordinary key file. All three talk
// to the development server on loopback.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

#include "devserver.h"
#include "dravix/origins.h"
#include "identity/signer.h"
#include "transport/transport.h"
#include "platform/sim/internal.h"
#include "platform/sim/machine.h"
#include "support/ping_records.h"

namespace {

using namespace std::chrono_literals;
// Times one ping request over a brand-new mutual-TLS connection in three ways, so connection setup
// is always part of the measurement. main sets up libcurl and calls setUp. setUp builds a World: a
// simulated machine root, the development server with its trust anchor and host mapping, the
// agent's signer and certificate, and a separate RSA identity written to files for curl. main then
// publishes the World through the global pointer, which every benchmark reads. After the runs, the
// signer is released and the server stopped before the World's scratch directory is removed.
constexpr const char* kDeviceID = "5a4b3c2d-1e0f-4a9b-8c7d-6e5f4a3b2c1d";

using dravix::testing::Ping;
using dravix::testing::PingReply;

// A scratch directory, removed at the end.
struct TempDir {
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "dravix-bench-XXXXXX").string();
    // mkdtemp fills in the XXXXXX suffix in place; if it fails, path_ stays empty and the
    // destructor removes nothing.
    if (mkdtemp(pattern.data())) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string path_;
};

struct World {
  TempDir dir;
  std::unique_ptr<devserver::DevServer> server;
  std::unique_ptr<identity::cngSigner> signer;
  std::vector<uint8_t> agentCert;
  std::string curlCert, curlKey, caFile, executorUrl, connectTo;
};

World* world = nullptr;

// Returns false at the first failing step. initMachine and mapHost give a value that tests true on
// failure, which is why their checks run the opposite way to the ok() checks.
bool setUp(World& w) {
  std::string root = w.dir.path() + "/machine";
  if (platform::sim::initMachine(root)) return false;
  // The last argument 1 replaces any existing value, so the rest of this process uses the scratch
  // machine root.
  setenv(platform::sim::kRootVariable, root.c_str(), 1);
  devserver::Options o;
  o.dataDir = w.dir.path() + "/server";
  auto s = devserver::DevServer::start(o);
  if (!s.ok()) return false;
  w.server = std::move(*s);
  std::filesystem::create_directories(root + "/trust");
  std::ofstream(root + "/trust/devserver.pem") << w.server->caPem();
  // Each server host:port name is mapped to its local listener, so the agent's origins reach the
  // development server.
  for (const auto& [hostPort, port] : w.server->hostMap())
    if (platform::sim::mapHost(root, hostPort, port)) return false;

  auto signer = identity::openNamespacedMachineSigner(kDeviceID, true, false, false);
  if (!signer.ok()) return false;
  w.signer = std::move(*signer);
  auto now = std::chrono::system_clock::now();
  // The certificate is valid from an hour before now to an hour after, so it is already valid when
  // the runs start.
  auto cert = w.server->issueClientCertificate(*identity::publicKeySPKI(w.signer->Public()),
                                               kDeviceID, now - 1h, now + 1h);
  if (!cert.ok()) return false;
  w.agentCert = cert->der;

  // The same kind of client identity for curl, with its key in a file.
  EVP_PKEY* key = EVP_RSA_gen(3072);
  auto curlCert = w.server->authority().issueClientCertificate(key, kDeviceID, now - 1h, now + 1h);
  if (!curlCert.ok()) return false;
  w.curlCert = w.dir.path() + "/curl-cert.pem";
  w.curlKey = w.dir.path() + "/curl-key.pem";
  std::ofstream(w.curlCert) << curlCert->pem;
  FILE* f = std::fopen(w.curlKey.c_str(), "w");
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  EVP_PKEY_free(key);
  w.caFile = w.server->caFile();
  w.executorUrl = std::string(dravix::origins::kExecutorOrigin) + "/v1/device/ping";
  w.connectTo = std::string(dravix::origins::kExecutorHost) + ":" +
                std::to_string(dravix::origins::kExecutorPort) +
                ":127.0.0.1:" + std::to_string(w.server->port(devserver::Listener::Executor));
  return true;
}

void BM_PostJSONPingFreshConnection(benchmark::State& state) {
  // A new TLSSettings and client each iteration, so no connection is reused between iterations.
  for (auto _ : state) {
    transport::TLSSettings tls;
    tls.clientCertificate =
        platform::ClientIdentity{world->agentCert, world->signer->digestSigner()};
    auto client = transport::newAgentHTTPClient(tls);
    PingReply reply;
    auto err =
        transport::postJSON(base::Context::Background(), **client, dravix::origins::kExecutorOrigin,
                           "/v1/device/ping", "", Ping{}, reply);
    if (err || reply.DeviceID != kDeviceID) state.SkipWithError(err.text().c_str());
  }
}
// Real time is reported because the work happens in the server, the network stack and, for curl,
// child processes, not only this thread.
BENCHMARK(BM_PostJSONPingFreshConnection)->Unit(benchmark::kMillisecond)->UseRealTime();

// Reports every byte as taken, which discards the body; returning fewer would make libcurl abort
// the transfer.
size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

void BM_LibcurlPingFreshConnection(benchmark::State& state) {
  for (auto _ : state) {
    // A fresh easy handle per iteration keeps libcurl's connection cache from reusing the previous
    // connection.
    CURL* h = curl_easy_init();
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_slist* connect = curl_slist_append(nullptr, world->connectTo.c_str());
    curl_easy_setopt(h, CURLOPT_URL, world->executorUrl.c_str());
    curl_easy_setopt(h, CURLOPT_CAINFO, world->caFile.c_str());
    curl_easy_setopt(h, CURLOPT_SSLCERT, world->curlCert.c_str());
    curl_easy_setopt(h, CURLOPT_SSLKEY, world->curlKey.c_str());
    curl_easy_setopt(h, CURLOPT_CONNECT_TO, connect);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, "{}");
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
    CURLcode rc = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_slist_free_all(connect);
    curl_easy_cleanup(h);
    // If the transfer fails before any response, status stays 0, so either check skips the run.
    if (rc != CURLE_OK || status != 200) state.SkipWithError("libcurl ping failed");
  }
}
BENCHMARK(BM_LibcurlPingFreshConnection)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CurlProgramPing(benchmark::State& state) {
  // Built once outside the loop. Each iteration still starts a shell and a curl process, so their
  // start-up time is measured too. -f makes curl exit non-zero on an HTTP error status.
  const std::string cmd = "curl -sf -o /dev/null --cacert '" + world->caFile + "' --cert '" +
                          world->curlCert + "' --key '" + world->curlKey + "' --connect-to '" +
                          world->connectTo + "' -H 'Content-Type: application/json' -d '{}' '" +
                          world->executorUrl + "'";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("curl program failed");
  }
}
BENCHMARK(BM_CurlProgramPing)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Must come before any easy handle is created.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  World w;
  if (!setUp(w)) {
    std::fprintf(stderr, "transport_bench: set-up failed\n");
    return 1;
  }
  // Set only after setUp succeeds, because each benchmark dereferences it without checking.
  world = &w;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  w.signer.reset();
  w.server->stop();
  return 0;
}
