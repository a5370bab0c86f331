// The update backup of a mixed installation-like tree of about 200 MB
// (three large files, 2,000 small ones in 20 folders) on the simulated
// host, against `cp -r` of the same tree followed by `sha256sum` of every
// file, measured in the same run. Because the backup flushes every copy to
// the disk, the baseline is also measured with `sync` of every copied file.
//
// Printed per measurement: the median wall time and the median CPU time
// (this process for the backup; the child processes, user + system, for
// the baseline), and the ratios backup / baseline of both.
//
//   backup_bench [RUNS]
//
// It makes its own simulated machine in a temporary directory and removes
// it at the end.
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "platform/sim/machine.h"
#include "rustdesk_update/update_backup.h"

namespace fs = std::filesystem;
using bench::childCpuMillis;
using bench::Clock;
using bench::cpuMillis;
using bench::median;
using bench::millisSince;

namespace {

constexpr const char* kTree = "C:\\Program Files\\RustDesk";

// Bytes that neither compress nor repeat (xorshift).
void writeRandomFile(const std::string& path, std::size_t size, uint64_t& state) {
  std::vector<uint64_t> words((size + 7) / 8);
  for (auto& w : words) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    w = state;
  }
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(words.data()), static_cast<std::streamsize>(size));
}

std::string shellQuoted(const std::string& s) { return "'" + s + "'"; }

void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::exit(1);
  }
}

struct Sample {
  std::vector<double> wall, cpu;
};

void print(const char* name, const Sample& s) {
  std::printf("%-34s wall %8.1f ms   cpu %8.1f ms\n", name, median(s.wall), median(s.cpu));
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::string tmpl = bench::scratchMachine().directory;
  auto treeHost = platform::sim::hostPath(kTree);
  if (!treeHost.ok()) {
    std::fprintf(stderr, "hostPath: %s\n", treeHost.error().text().c_str());
    return 1;
  }

  // The tree: 150 MB in three large files, 50 MB in 2,000 small ones.
  uint64_t state = 0x9E3779B97F4A7C15ull;
  uint64_t total = 0;
  fs::create_directories(*treeHost);
  for (auto [name, mib] : {std::pair{"rustdesk.exe", 60}, {"large.dll", 50}, {"data.bin", 40}}) {
    writeRandomFile(*treeHost + "/" + name, std::size_t(mib) << 20, state);
    total += uint64_t(mib) << 20;
  }
  for (int d = 0; d < 20; ++d) {
    std::string dir = *treeHost + "/folder" + std::to_string(d);
    fs::create_directories(dir);
    for (int f = 0; f < 100; ++f) {
      std::size_t size = 5000 + (state % 41000);  // 5 to 46 KB, about 25 KB on average
      writeRandomFile(dir + "/file" + std::to_string(f) + ".dat", size, state);
      total += size;
    }
  }
  std::printf("tree: %.1f MB in 2003 files, %d runs, medians\n", double(total) / 1e6, runs);

  const std::string scratch = tmpl + "/baseline";
  Sample backup, copyHash, copyHashSync;
  for (int i = 0; i < runs; ++i) {
    const std::string dest = shellQuoted(scratch + std::to_string(i));
    const std::string src = shellQuoted(*treeHost);
    const std::string hash = "find " + src + " -type f -exec sha256sum {} + > /dev/null";

    double cpu0 = childCpuMillis();
    auto t0 = Clock::now();
    run("cp -r " + src + " " + dest + " && " + hash);
    copyHash.wall.push_back(millisSince(t0));
    copyHash.cpu.push_back(childCpuMillis() - cpu0);
    run("rm -rf " + dest);

    cpu0 = childCpuMillis();
    t0 = Clock::now();
    run("cp -r " + src + " " + dest + " && " + hash + " && find " + dest +
        " -type f -exec sync {} +");
    copyHashSync.wall.push_back(millisSince(t0));
    copyHashSync.cpu.push_back(childCpuMillis() - cpu0);
    run("rm -rf " + dest);

    const std::string backupDir = "C:\\ProgramData\\bench\\b" + std::to_string(i);
    cpu0 = cpuMillis();
    t0 = Clock::now();
    auto result = rustdesk_update::backupUpdateTrees(backupDir, {kTree});
    backup.wall.push_back(millisSince(t0));
    backup.cpu.push_back(cpuMillis() - cpu0);
    if (result.error || result.backup.Files.size() != 2003) {
      std::fprintf(stderr, "backup failed: %s (%zu files)\n",
                   result.error ? result.error.text().c_str() : "", result.backup.Files.size());
      return 1;
    }
    auto host = platform::sim::hostPath(backupDir);
    if (host.ok()) fs::remove_all(*host);
  }

  print("backupUpdateTrees", backup);
  print("cp -r + sha256sum", copyHash);
  print("cp -r + sha256sum + sync each copy", copyHashSync);
  std::printf("ratio to cp -r + sha256sum:        wall %.2f  cpu %.2f\n",
              median(backup.wall) / median(copyHash.wall), median(backup.cpu) / median(copyHash.cpu));
  std::printf("ratio to the same with sync:       wall %.2f  cpu %.2f\n",
              median(backup.wall) / median(copyHashSync.wall),
              median(backup.cpu) / median(copyHashSync.cpu));
  fs::remove_all(tmpl);
  return 0;
}
