// devserver --data DIR [--enroll-port P] [--executor-port P] [--redirect-port P]
//           [--admin-port P] [--no-admin] [--token T ...]
//           [--executor-tls12-only] [--executor-pkcs1-only] [--auto-approve]
//           [--signer-key PEM] [--accept-software-inventories]
//           [--release URLPATH=FILE ...] [--release-port P]
//
// Starts the development management server, prints one JSON line (ports,
// host map, CA file, authority pin) and runs until SIGTERM or SIGINT. With
// --release it also starts the release host (release_host.h), its
// certificate issued by the server's authority, serving each FILE at
// URLPATH; the line then carries "release_host": {"port", "host_map",
// "paths"}.
#include <signal.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "devserver.h"
#include "release_host.h"

namespace {

// Printed after every argument error and, alone, for --help.
constexpr const char* kUsage =
    "usage: devserver --data DIR [--enroll-port P] [--executor-port P] [--redirect-port P]\n"
    "                 [--admin-port P] [--no-admin] [--token T ...]\n"
    "                 [--executor-tls12-only] [--executor-pkcs1-only] [--auto-approve]\n"
    "                 [--signer-key PEM] [--accept-software-inventories]\n"
    "                 [--release URLPATH=FILE ...] [--release-port P]\n";

// Only one to five plain digits pass, so stoul never meets a sign, a space or an overflow. "70000"
// passes the digit test and fails the range test.
bool parsePort(const std::string& text, uint16_t& out) {
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  unsigned long v = std::stoul(text);
  if (v > 65535) return false;
  out = static_cast<uint16_t>(v);
  return true;
}

// Usage errors exit with 2, apart from the 1 used when starting the server fails.
int fail(const std::string& text) {
  std::cerr << "devserver: " << text << "\n" << kUsage;
  return 2;
}

// Starts the release host with the server's authority and registers the
// files; their bytes are read once, here.
base::Result<std::unique_ptr<devserver::ReleaseHost>> startReleaseHost(
    const devserver::DevServer& server, uint16_t port,
    const std::vector<std::pair<std::string, std::string>>& releases) {
  // Every file is read before the host starts, so an unreadable file fails without leaving a host
  // running.
  std::vector<std::pair<std::string, std::string>> bodies;
  for (const auto& [path, file] : releases) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return base::Error::New("devserver: cannot read release file " + file);
    bodies.emplace_back(path, std::string((std::istreambuf_iterator<char>(in)), {}));
  }
  // The release host keeps its own files under DIR/release-host and gets DIR to reach the server's
  // authority.
  const std::string dataDir = server.options().dataDir;
  auto host = devserver::ReleaseHost::start({dataDir + "/release-host", dataDir, port});
  if (!host.ok()) return host.error();
  // Bodies are moved into serve; bodies is not used afterwards.
  for (auto& [path, body] : bodies) (*host)->serve(path, {std::move(body)});
  return std::move(*host);
}

}  // namespace

// Flags are read in order. A repeated single-value flag keeps its last value, while --token and
// --release accumulate.
int main(int argc, char** argv) {
  devserver::Options o;
  // The admin listener is on by default here; only --no-admin turns it off.
  o.adminListener = true;
  std::vector<std::pair<std::string, std::string>> releases;
  uint16_t releasePort = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Consumes the next argument by advancing i, so the loop skips it. Returns false when the flag
    // is the last argument.
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string v;
    if (a == "--data") {
      if (!value(o.dataDir)) return fail("--data needs a directory");
    } else if (a == "--token") {
      if (!value(v) || v.empty()) return fail("--token needs a value");
      o.tokens.push_back(v);
    } else if (a == "--enroll-port" || a == "--executor-port" || a == "--redirect-port" ||
               a == "--admin-port") {
      // Picks the Options field for the flag; the last branch can only be --admin-port.
      uint16_t* port = a == "--enroll-port"     ? &o.enrollmentPort
                       : a == "--executor-port" ? &o.executorPort
                       : a == "--redirect-port" ? &o.redirectTargetPort
                                                : &o.adminPort;
      if (!value(v) || !parsePort(v, *port)) return fail(a + " needs a port number 0-65535");
    } else if (a == "--no-admin") {
      o.adminListener = false;
    } else if (a == "--executor-tls12-only") {
      o.executorTls.tls12Only = true;
    } else if (a == "--executor-pkcs1-only") {
      o.executorTls.pkcs1ClientSignaturesOnly = true;
    } else if (a == "--auto-approve") {
      o.autoApprove = true;
    } else if (a == "--signer-key") {
      if (!value(o.commandSignerKey) || o.commandSignerKey.empty())
        return fail("--signer-key needs a PEM file");
    } else if (a == "--accept-software-inventories") {
      o.acceptSoftwareInventories = true;
    } else if (a == "--release") {
      // Splits at the first '=', so "/a/b.bin=out/b=1.bin" gives path "/a/b.bin" and file
      // "out/b=1.bin". "/x=", "x=f" and a missing value are refused.
      const auto eq = value(v) ? v.find('=') : std::string::npos;
      if (eq == std::string::npos || eq == 0 || v[0] != '/' || eq + 1 == v.size())
        return fail("--release needs URLPATH=FILE, the path starting with /");
      releases.emplace_back(v.substr(0, eq), v.substr(eq + 1));
    } else if (a == "--release-port") {
      if (!value(v) || !parsePort(v, releasePort)) return fail(a + " needs a port number 0-65535");
    } else if (a == "--help" || a == "-h") {
      std::cout << kUsage;
      return 0;
    } else {
      return fail("unknown argument " + a);
    }
  }
  // Checked after the loop so --data may appear anywhere among the arguments.
  if (o.dataDir.empty()) return fail("--data is required");

  // Block the stop signals before any listener thread exists, so that only
  // sigwait below receives them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  // A start failure is reported on stderr and exits 1, before anything is printed on stdout.
  auto server = devserver::DevServer::start(o);
  if (!server.ok()) {
    std::cerr << server.error().text() << "\n";
    return 1;
  }
  // The release_host entry is added before printing, so readers get one complete JSON line.
  nlohmann::json line = (*server)->describe();
  std::unique_ptr<devserver::ReleaseHost> releaseHost;
  if (!releases.empty()) {
    auto host = startReleaseHost(**server, releasePort, releases);
    if (!host.ok()) {
      std::cerr << host.error().text() << "\n";
      (*server)->stop();
      return 1;
    }
    releaseHost = std::move(*host);
    nlohmann::json hosts = nlohmann::json::object();
    // Each host map pair becomes one key and value of a JSON object.
    for (const auto& [hostPort, local] : releaseHost->hostMap()) hosts[hostPort] = local;
    nlohmann::json paths = nlohmann::json::array();
    for (const auto& release : releases) paths.push_back(release.first);
    line["release_host"] = {{"port", releaseHost->port()}, {"host_map", hosts}, {"paths", paths}};
  }
  // std::endl flushes, so a reader on a pipe sees the line before main blocks in sigwait.
  std::cout << line.dump() << std::endl;

  int sig = 0;
  // Blocks until SIGTERM or SIGINT, then stops in reverse order of start: release host, then
  // server.
  sigwait(&stopSignals, &sig);
  if (releaseHost) releaseHost->stop();
  (*server)->stop();
  return 0;
}
