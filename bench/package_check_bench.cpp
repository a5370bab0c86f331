// The whole check of a downloaded release package (locked open, size,
// SHA-256, publisher, product version, Authenticode) on the 26,211,184-byte
// stand-in release, against `openssl dgst -sha256` hashing the same file.
// Both run several times; the medians and their ratio are printed.
//
//   package_check_bench [RUNS]
//
// It makes its own simulated machine in a temporary directory, trusting
// the test code-signing authority, and removes it at the end.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "packages/package_trust.h"
#include "platform/sim/machine.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double millisSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::string tmpl = (fs::temp_directory_path() / "dravix-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) {
    std::fprintf(stderr, "cannot make a temporary directory\n");
    return 1;
  }
  const std::string root = tmpl + "/machine";
  if (auto err = platform::sim::initMachine(root)) {
    std::fprintf(stderr, "initMachine: %s\n", err.text().c_str());
    return 1;
  }
  ::setenv(platform::sim::kRootVariable, root.c_str(), 1);
  fs::create_directories(root + "/trust");
  fs::copy_file(TEST_KEYS_DIR "/codesign-ca.pem", root + "/trust/codesign-ca.pem");

  const std::string package = "C:\\ProgramData\\rustdesk-1.5.1-x86_64.exe";
  auto host = platform::sim::hostPath(package);
  if (!host.ok()) return 1;
  fs::copy_file(BUILTIN_RELEASE_FILE, *host);
  std::printf("file: %s (%ju bytes), %d runs each\n", BUILTIN_RELEASE_FILE,
              static_cast<uintmax_t>(fs::file_size(*host)), runs);

  std::vector<double> check, dgst;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    auto result = packages::verifyDownloadedPackage(package);
    check.push_back(millisSince(start));
    if (!result.ok()) {
      std::fprintf(stderr, "package check failed: %s\n", result.error().text().c_str());
      return 1;
    }
    std::string cmd = std::string(OPENSSL_TOOL) + " dgst -sha256 '" + *host + "' > /dev/null";
    start = Clock::now();
    int rc = std::system(cmd.c_str());
    dgst.push_back(millisSince(start));
    if (rc != 0) {
      std::fprintf(stderr, "openssl dgst failed\n");
      return 1;
    }
  }
  const double a = median(check), b = median(dgst);
  std::printf("package check (size, SHA-256, publisher, version, Authenticode): %.1f ms\n", a);
  std::printf("openssl dgst -sha256:                                          %.1f ms\n", b);
  std::printf("ratio: %.2f\n", a / b);
  fs::remove_all(tmpl);
  return 0;
}
