// devserver --data DIR [--enroll-port P] [--executor-port P] [--redirect-port P]
//           [--admin-port P] [--no-admin] [--token T ...]
//           [--executor-tls12-only] [--executor-pkcs1-only] [--auto-approve]
//           [--signer-key PEM] [--accept-software-inventories]
//
// Starts the development management server, prints one JSON line (ports,
// host map, CA file, authority pin) and runs until SIGTERM or SIGINT.
#include <signal.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "devserver.h"

namespace {

constexpr const char* kUsage =
    "usage: devserver --data DIR [--enroll-port P] [--executor-port P] [--redirect-port P]\n"
    "                 [--admin-port P] [--no-admin] [--token T ...]\n"
    "                 [--executor-tls12-only] [--executor-pkcs1-only] [--auto-approve]\n"
    "                 [--signer-key PEM] [--accept-software-inventories]\n";

bool parsePort(const std::string& text, uint16_t& out) {
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  unsigned long v = std::stoul(text);
  if (v > 65535) return false;
  out = static_cast<uint16_t>(v);
  return true;
}

int fail(const std::string& text) {
  std::cerr << "devserver: " << text << "\n" << kUsage;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  devserver::Options o;
  o.adminListener = true;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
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
    } else if (a == "--help" || a == "-h") {
      std::cout << kUsage;
      return 0;
    } else {
      return fail("unknown argument " + a);
    }
  }
  if (o.dataDir.empty()) return fail("--data is required");

  // Block the stop signals before any listener thread exists, so that only
  // sigwait below receives them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  auto server = devserver::DevServer::start(o);
  if (!server.ok()) {
    std::cerr << server.error().text() << "\n";
    return 1;
  }
  std::cout << (*server)->describe().dump() << std::endl;

  int sig = 0;
  sigwait(&stopSignals, &sig);
  (*server)->stop();
  return 0;
}
