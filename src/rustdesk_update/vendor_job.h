// Vendor programs (the RustDesk updater, software installers) run in a job
// of their own, started suspended so that the program and every process it
// starts belong to the job from their first instruction. The job lists
// them, kills them all, or lets the harmless ones live on when the work is
// done; a job closed without being released kills what is left in it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "platform/jobs.h"
#include "platform/process.h"

namespace rustdesk_update {

inline constexpr const char* kUpdaterProcessListIncomplete = "updater process list incomplete";
inline constexpr const char* kUpdaterDescendantsRunning = "updater descendants still running";

// Room for IDs in one listing; a job with more processes than it can list
// in full is an incomplete listing.
inline constexpr uint32_t kVendorJobIdRoom = 4097;
inline constexpr uint32_t kVendorJobMaxProcesses = 4096;
// killAndClose lists the job this often, this far apart, before it gives up.
inline constexpr int kKillListings = 50;
inline constexpr std::chrono::milliseconds kKillListingPeriod{100};

// The job (kill-on-close its only limit) and the main process started in
// it. Owned by the one task that started it; not for two threads at once.
// Every path ends in killAndClose, release, or the object going away, which
// closes both handles and so kills whatever is still in the job.
class vendorJob {
 public:
  vendorJob() = default;
  vendorJob(platform::Job job, platform::Process process);
  vendorJob(vendorJob&&) noexcept = default;
  vendorJob& operator=(vendorJob&&) noexcept = default;

  // The IDs of the processes in the job, or kUpdaterProcessListIncomplete
  // when the job holds more than it lists (or more than it can list).
  base::Result<std::vector<uint32_t>> pids() const;
  // Terminates the job and waits until it is empty; both handles are closed
  // on every path. kUpdaterDescendantsRunning when it is not empty in time.
  base::Error killAndClose();
  // True when every process in the job (none included) is a RustDesk
  // background process of `installedExe`; false when the job cannot be
  // listed or a process cannot be inspected.
  bool onlyBackground(const std::string& installedExe) const;
  // Removes the kill-on-close limit and closes both handles, so that what is
  // in the job keeps running. When the limit cannot be removed the handles
  // stay open (the caller must kill).
  base::Error release();

  // Closes the process handle, then the job's (which kills what is left in
  // the job); the result of closing the job.
  base::Error close();

  bool open() const { return job.valid(); }

  platform::Job job;
  platform::Process process;
};

// Starts `exe` with `args` suspended in a new kill-on-close job, then lets
// it run. `workingDirectory` empty: the agent's. On failure nothing is left
// behind (a started process is terminated, every handle closed).
base::Result<vendorJob> startVendorProcess(const std::string& exe,
                                           const std::string& workingDirectory,
                                           const std::vector<std::string>& args);

// The command line startVendorProcess gives: the executable and each
// argument escaped, joined by single spaces.
std::string vendorCommandLine(const std::string& exe, const std::vector<std::string>& args);

namespace detail {

// killAndClose with `listings` listings `period` apart (tests use shorter
// ones; the public path uses kKillListings and kKillListingPeriod, in real
// time).
base::Error killAndClose(vendorJob& job, int listings, std::chrono::milliseconds period);

}  // namespace detail

}  // namespace rustdesk_update
