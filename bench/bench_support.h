// What the whole-process benchmarks share: wall and CPU clocks in
// milliseconds, the median of repeated runs, and a simulated machine of
// their own.
#pragma once

#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/sim/machine.h"

namespace bench {

using Clock = std::chrono::steady_clock;

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

inline double millisSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// CPU time of this process (user + system), in milliseconds.
inline double cpuMillis() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// CPU milliseconds (user + system) of the children waited for so far.
inline double childCpuMillis() {
  rusage ru{};
  ::getrusage(RUSAGE_CHILDREN, &ru);
  auto ms = [](const timeval& tv) {
    return static_cast<double>(tv.tv_sec) * 1e3 + static_cast<double>(tv.tv_usec) / 1e3;
  };
  return ms(ru.ru_utime) + ms(ru.ru_stime);
}

struct ScratchMachine {
  std::string directory;  // a new temporary directory, removed by the caller
  std::string root;       // the machine in it, selected for this process
};

// Makes and selects a simulated machine in a new temporary directory; ends
// the process when it cannot.
inline ScratchMachine scratchMachine() {
  std::string directory =
      (std::filesystem::temp_directory_path() / "dravix-bench-XXXXXX").string();
  if (!::mkdtemp(directory.data())) {
    std::fprintf(stderr, "cannot make a temporary directory\n");
    std::exit(1);
  }
  const std::string root = directory + "/machine";
  if (auto err = platform::sim::initMachine(root)) {
    std::fprintf(stderr, "initMachine: %s\n", err.text().c_str());
    std::exit(1);
  }
  ::setenv(platform::sim::kRootVariable, root.c_str(), 1);
  return {directory, root};
}

}  // namespace bench
