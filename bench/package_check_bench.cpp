// The whole check of a downloaded release package (locked open, size,
// SHA-256, publisher, product version, Authenticode) on the 26,211,184-byte
// stand-in release, in CPU time of this process, against the physical
// limit measured in the same run: two SHA-256 passes over the file's bytes
// in memory (the file's digest and the signature's image digest, which
// covers nearly all of it). `openssl dgst -sha256` on the same file (wall
// time, with the process start) is printed too. All run several times; the
// medians and the ratios are printed.
//
//   package_check_bench [RUNS]
//
// It makes its own simulated machine in a temporary directory, trusting
// the test code-signing authority, and removes it at the end.
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench_support.h"
#include "packages/package_trust.h"
#include "platform/crypto.h"
#include "platform/sim/machine.h"

namespace fs = std::filesystem;
using bench::Clock;
using bench::cpuMillis;
using bench::median;
using bench::millisSince;

namespace {

// CPU milliseconds of one SHA-256 pass over `bytes` (already in memory).
double sha256Millis(const std::vector<uint8_t>& bytes) {
  const double start = cpuMillis();
  auto hasher = platform::Hasher::create(platform::HashAlgorithm::Sha256);
  if (!hasher.ok() || hasher->update(bytes) || !hasher->finish().ok()) {
    std::fprintf(stderr, "SHA-256 failed\n");
    std::exit(1);
  }
  return cpuMillis() - start;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const auto [tmpl, root] = bench::scratchMachine();
  fs::create_directories(root + "/trust");
  fs::copy_file(TEST_KEYS_DIR "/codesign-ca.pem", root + "/trust/codesign-ca.pem");

  const std::string package = "C:\\ProgramData\\rustdesk-1.5.1-x86_64.exe";
  auto host = platform::sim::hostPath(package);
  if (!host.ok()) return 1;
  fs::copy_file(BUILTIN_RELEASE_FILE, *host);
  std::printf("file: %s (%ju bytes), %d runs each\n", BUILTIN_RELEASE_FILE,
              static_cast<uintmax_t>(fs::file_size(*host)), runs);

  std::ifstream in(*host, std::ios::binary);
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());

  std::vector<double> check, checkWall, hash, dgst;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    const double cpuStart = cpuMillis();
    auto result = packages::verifyDownloadedPackage(package);
    check.push_back(cpuMillis() - cpuStart);
    checkWall.push_back(millisSince(start));
    if (!result.ok()) {
      std::fprintf(stderr, "package check failed: %s\n", result.error().text().c_str());
      return 1;
    }
    hash.push_back(sha256Millis(bytes));
    std::string cmd = std::string(OPENSSL_TOOL) + " dgst -sha256 '" + *host + "' > /dev/null";
    start = Clock::now();
    int rc = std::system(cmd.c_str());
    dgst.push_back(millisSince(start));
    if (rc != 0) {
      std::fprintf(stderr, "openssl dgst failed\n");
      return 1;
    }
  }
  const double a = median(check), limit = 2 * median(hash), b = median(dgst);
  const double rate = static_cast<double>(bytes.size()) / median(hash) / 1e6;
  std::printf("package check (size, SHA-256, publisher, version, Authenticode): %.1f ms CPU (%.1f ms wall)\n",
              a, median(checkWall));
  std::printf("SHA-256 in memory: %.1f ms CPU per pass (%.2f GB/s); limit, two passes: %.1f ms\n",
              median(hash), rate, limit);
  std::printf("ratio to the limit: %.2f\n", a / limit);
  std::printf("openssl dgst -sha256 (wall, with process start): %.1f ms; ratio to it (wall): %.2f\n", b,
              median(checkWall) / b);
  fs::remove_all(tmpl);
  return 0;
}
