// Holds a vendor job for a test that kills this process: starts the program
// and arguments it is given in a job, waits until the job holds processes
// other than the program's main process, prints their IDs on one line and
// sleeps until it is killed.
#include <chrono>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "rustdesk_update/vendor_job.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::vector<std::string> args(argv + 2, argv + argc);
  auto job = rustdesk_update::startVendorProcess(argv[1], "", args);
  if (!job.ok()) {
    std::cerr << job.error().text() << "\n";
    return 1;
  }
  const uint32_t main = job->process.id();
  for (int i = 0; i < 500; ++i) {
    auto ids = job->pids();
    if (ids.ok() && !ids->empty() && (*ids)[0] != main) {
      for (uint32_t id : *ids) std::cout << id << " ";
      std::cout << std::endl;
      for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 1;
}
