/*
 * Runs vendor programs inside a kill-on-close job. startVendorProcess creates the job, starts the
 * program suspended, assigns it to the job and only then resumes it. pids is the listing that
 * killAndClose and onlyBackground rely on, and it refuses a partial one. Each path ends in close,
 * which drops the process handle and then the job's, so the limit ends what is left unless release
 * cleared it.
 */
#include "rustdesk_update/vendor_job.h"

#include <thread>
#include <utility>

#include "platform/command_line.h"
#include "rustdesk_update/update_readiness.h"

namespace rustdesk_update {

vendorJob::vendorJob(platform::Job j, platform::Process p)
    : job(std::move(j)), process(std::move(p)) {}

// Each piece, the executable included, goes through quoteCommandLineArgument; with no arguments
// the line is the quoted executable alone.
std::string vendorCommandLine(const std::string& exe, const std::vector<std::string>& args) {
  std::string line = platform::quoteCommandLineArgument(exe);
  for (const auto& a : args) {
    line += ' ';
    line += platform::quoteCommandLineArgument(a);
  }
  return line;
}

base::Result<vendorJob> startVendorProcess(const std::string& exe,
                                           const std::string& workingDirectory,
                                           const std::vector<std::string>& args) {
  auto job = platform::Job::create();
  if (!job.ok()) return job.error();
  // The limit is set before any process exists, so no later failure leaves a process outside a
  // kill-on-close job.
  if (auto err = job->setLimitFlags(platform::kJobLimitKillOnJobClose)) {
    (void)job->close();
    return err;
  }
  platform::ProcessOptions options;
  options.imagePath = exe;
  options.commandLine = vendorCommandLine(exe, args);
  options.currentDirectory = workingDirectory;
  options.suspended = true;
  auto process = platform::createProcess(options);
  if (!process.ok()) {
    (void)job->close();
    return process.error();
  }
  // The process is still suspended and has started nothing, so terminating it and dropping its
  // handles leaves nothing behind.
  if (auto err = job->assign(*process)) {
    (void)process->terminate(1);
    *process = platform::Process();  // thread and process handles
    (void)job->close();
    return err;
  }
  if (auto err = process->resume()) {
    // Still suspended: it dies with the job.
    (void)job->close();
    *process = platform::Process();
    return err;
  }
  return vendorJob(std::move(*job), std::move(*process));
}

base::Result<std::vector<uint32_t>> vendorJob::pids() const {
  auto list = job.processIds(kVendorJobIdRoom);
  if (!list.ok()) return list.error();
  // With 5000 processes, assigned is 5000 and exceeds the maximum, so the listing is refused even
  // if every ID came back.
  if (list->assigned != list->ids.size() || list->assigned > kVendorJobMaxProcesses)
    return base::Error::New(kUpdaterProcessListIncomplete);
  return std::move(list->ids);
}

base::Error vendorJob::close() {
  process = platform::Process();
  if (!job.valid()) return {};
  return job.close();
}

namespace detail {

base::Error killAndClose(vendorJob& j, int listings, std::chrono::milliseconds period) {
  if (auto err = j.job.terminate(1)) {
    (void)j.close();
    return err;
  }
  // The first listing follows terminate at once and each later one waits a period: 50 listings 100
  // ms apart wait about 4.9 s in all.
  for (int i = 0; i < listings; ++i) {
    if (i > 0) std::this_thread::sleep_for(period);
    auto ids = j.pids();
    if (!ids.ok()) {
      (void)j.close();
      return ids.error();
    }
    if (ids->empty()) return j.close();
  }
  (void)j.close();  // closing the job kills them
  return base::Error::New(kUpdaterDescendantsRunning);
}

}  // namespace detail

base::Error vendorJob::killAndClose() {
  return detail::killAndClose(*this, kKillListings, kKillListingPeriod);
}

base::Error vendorJob::release() {
  if (auto err = job.setLimitFlags(0)) return err;
  return close();
}

bool vendorJob::onlyBackground(const std::string& installedExe) const {
  auto ids = pids();
  if (!ids.ok()) return false;
  for (uint32_t id : *ids) {
    auto opened = platform::openProcess(id);
    if (!opened.ok()) return false;
    auto image = processImage(*opened);
    auto arguments = processArguments(*opened);
    *opened = platform::Process();  // closes the handle
    if (!image.ok() || !arguments.ok() ||
        !rustDeskBackgroundProcess(installedExe, *image, *arguments))
      return false;
  }
  return true;
}

}  // namespace rustdesk_update
