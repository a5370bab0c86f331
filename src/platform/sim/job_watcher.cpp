// The job watcher: one per job of the simulated machine, started by the
// process that creates the job, which keeps the other end of a socket on
// descriptor 3 of the watcher. When that end closes without the job having
// been closed first, the creator died holding the job's only handle: the
// watcher then does what closing the handle does (kills every member when
// the job kills on close) and removes the job.
//
//   dravix-sim-job-watcher <machine root> <job id>
//
// It is started by its own exec, never as a member of any job.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/sim/job_records.h"

namespace jobs = platform::sim::jobs;

namespace {

int lockJobs(const std::string& root) {
  int fd = ::open(jobs::lockFile(root).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  while (::flock(fd, LOCK_EX) != 0)
    if (errno != EINTR) break;
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string root = argv[1];
  const std::string file = jobs::jobFile(root, argv[2]);
  char byte;
  for (;;) {
    ssize_t got = ::read(3, &byte, 1);
    if (got == 0 || (got < 0 && errno != EINTR)) break;
  }
  auto record = jobs::readRecord(file);
  if (!record) return 0;  // closed by its owner
  if (record->limit & jobs::kKillOnClose) jobs::signalMembers(file, jobs::kKillSignal);
  int lock = lockJobs(root);
  ::unlink(file.c_str());
  if (lock >= 0) ::close(lock);
  return 0;
}
