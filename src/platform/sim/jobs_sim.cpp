// Job objects of the simulated machine. A job is a record in the machine
// root (job_records.h) and a watcher process (job_watcher.cpp) holding the
// other end of a socket whose end this process keeps: closing the job, or
// the death of this process, closes it, and the watcher then kills what is
// left in a kill-on-close job. Members are killed with SIGTERM, so the
// exit code they leave is the sim's "ended by a signal" (1), whatever code
// the termination named.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "platform/jobs.h"
#include "platform/sim/internal.h"
#include "platform/sim/job_records.h"
#include "platform/sim/jobs_internal.h"
#include "platform/sim/process_internal.h"
#include "platform/sim/testing.h"
#include "platform/system_error.h"

#ifndef DRAVIX_SIM_JOB_WATCHER
#error "the build names the job watcher program"
#endif

namespace platform {

namespace {

constexpr const char* kJobLock = "jobs";

std::atomic<unsigned> jobCounter{0};

base::Error hostError(int err, const std::string& what) { return sim::errnoError(err, what); }

// Starts the watcher with `end` as its descriptor 3. Only async-signal-safe
// calls between fork and exec; a middle process ends at once so the watcher
// is nobody's child and outlives this process.
base::Error startWatcher(const std::string& root, const std::string& id, int end) {
  std::string program = DRAVIX_SIM_JOB_WATCHER;
  std::vector<std::string> args = {program, root, id};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int errorPipe[2];
  if (::pipe2(errorPipe, O_CLOEXEC) != 0) return hostError(errno, program);
  pid_t middle = ::fork();
  if (middle < 0) {
    int err = errno;
    ::close(errorPipe[0]);
    ::close(errorPipe[1]);
    return hostError(err, program);
  }
  if (middle == 0) {
    pid_t watcher = ::fork();
    if (watcher != 0) ::_exit(watcher > 0 ? 0 : 127);
    ::setsid();
    int report = ::fcntl(errorPipe[1], F_DUPFD_CLOEXEC, 10);
    if (end == 3)
      ::fcntl(3, F_SETFD, 0);
    else
      ::dup2(end, 3);
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    if (report >= 0) {
      ::close_range(4, static_cast<unsigned>(report) - 1, 0);
      ::close_range(static_cast<unsigned>(report) + 1, ~0U, 0);
    }
    ::execv(argv[0], argv.data());
    int err = errno;
    (void)!::write(report, &err, sizeof err);
    ::_exit(127);
  }
  ::close(errorPipe[1]);
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  int execErr = 0;
  ssize_t got;
  do got = ::read(errorPipe[0], &execErr, sizeof execErr);
  while (got < 0 && errno == EINTR);
  ::close(errorPipe[0]);
  if (got == sizeof execErr) return hostError(execErr, program);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return base::Error::New("simulated machine: the job watcher did not start");
  return {};
}

}  // namespace

struct Job::Impl {
  std::string root;
  std::string id;
  std::string file;
  int socket = -1;  // this end closing tells the watcher the handle is gone

  ~Impl() {
    if (socket >= 0) ::close(socket);
  }

  // Changes the record under the jobs lock; 6 when the job is gone.
  template <class F>
  base::Error change(F&& f) {
    auto lock = sim::StoreLock::acquire(root, kJobLock);
    if (!lock.ok()) return lock.error();
    auto record = sim::jobs::readRecord(file);
    if (!record) return systemError(kErrorInvalidHandle);
    if (auto err = f(*record)) return err;
    if (!sim::jobs::writeRecord(file, *record)) return hostError(errno, file);
    return {};
  }
};

Job::Job() = default;
Job::~Job() { (void)close(); }
Job::Job(Job&&) noexcept = default;
Job& Job::operator=(Job&& other) noexcept {
  if (this != &other) {
    (void)close();
    impl_ = std::move(other.impl_);
  }
  return *this;
}
Job::Job(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

bool Job::valid() const { return impl_ != nullptr; }

base::Result<Job> Job::create() {
  auto root = sim::machineRoot();
  if (!root.ok()) return root.error();
  if (auto err = sim::checkFault(sim::kOpJobCreate, "job")) return err;
  auto impl = std::make_unique<Impl>();
  impl->root = *root;
  const int self = static_cast<int>(::getpid());
  impl->id = std::to_string(self) + "-" + sim::jobs::startTime(self) + "-" +
             std::to_string(jobCounter.fetch_add(1));
  impl->file = sim::jobs::jobFile(*root, impl->id);
  const std::string dir = *root + "/jobs";
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return hostError(errno, dir);
  {
    auto lock = sim::StoreLock::acquire(*root, kJobLock);
    if (!lock.ok()) return lock.error();
    if (!sim::jobs::writeRecord(impl->file, {})) return hostError(errno, impl->file);
  }
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    int err = errno;
    ::unlink(impl->file.c_str());
    return hostError(err, impl->file);
  }
  impl->socket = ends[0];
  auto err = startWatcher(*root, impl->id, ends[1]);
  ::close(ends[1]);
  if (err) {
    ::unlink(impl->file.c_str());
    return err;
  }
  return Job(std::move(impl));
}

base::Error Job::setLimitFlags(uint32_t flags) {
  if (!impl_) return systemError(kErrorInvalidHandle);
  if (flags != 0 && flags != kJobLimitKillOnJobClose) return systemError(kErrorInvalidParameter);
  if (auto err = sim::checkFault(sim::kOpJobLimit, "job")) return err;
  return impl_->change([&](sim::jobs::Record& r) {
    r.limit = flags;
    return base::Error();
  });
}

base::Error Job::assign(const Process& process) {
  if (!impl_) return systemError(kErrorInvalidHandle);
  // The PID names this process while the handle is open (an unreaped child
  // keeps its number), so its start time read now names it too.
  const int pid = static_cast<int>(process.id());
  if (pid <= 0) return systemError(kErrorInvalidHandle);
  const std::string started = sim::jobs::startTime(pid);
  if (auto err = sim::checkFault(sim::kOpJobAssign, std::to_string(pid))) return err;
  sim::jobs::Member member{pid, started};
  if (!sim::jobs::alive(member)) return systemError(kErrorAccessDenied);
  return impl_->change([&](sim::jobs::Record& r) {
    bool known = std::any_of(r.members.begin(), r.members.end(), [&](const auto& m) {
      return m.pid == pid && m.started == started;
    });
    if (!known) r.members.push_back(member);
    return base::Error();
  });
}

base::Result<JobProcessIds> Job::processIds(uint32_t capacity) const {
  if (!impl_) return systemError(kErrorInvalidHandle);
  if (auto err = sim::checkFault(sim::kOpJobQuery, "job")) return err;
  auto record = sim::jobs::readRecord(impl_->file);
  if (!record) return systemError(kErrorInvalidHandle);
  JobProcessIds out;
  for (const auto& m : record->members) {
    if (!sim::jobs::alive(m)) continue;
    ++out.assigned;
    if (out.ids.size() < capacity) out.ids.push_back(static_cast<uint32_t>(m.pid));
  }
  // A count that disagrees with the list, as a job changing during the
  // query gives: the rule's code is added to the number of processes.
  if (auto extra = sim::checkFault(sim::kOpJobAssignedCount, "job"))
    out.assigned += extra.code().value_or(0);
  return out;
}

base::Error Job::terminate(uint32_t exitCode) {
  if (!impl_) return systemError(kErrorInvalidHandle);
  if (auto err = sim::checkFault(sim::kOpJobTerminate, "job")) return err;
  if (!sim::jobs::readRecord(impl_->file)) return systemError(kErrorInvalidHandle);
  sim::jobs::signalMembers(impl_->file, sim::jobs::kKillSignal);
  return {};
}

base::Error Job::close() {
  if (!impl_) return systemError(kErrorInvalidHandle);
  std::unique_ptr<Impl> impl = std::move(impl_);
  auto record = sim::jobs::readRecord(impl->file);
  if (record && (record->limit & kJobLimitKillOnJobClose) != 0)
    sim::jobs::signalMembers(impl->file, sim::jobs::kKillSignal);
  {
    auto lock = sim::StoreLock::acquire(impl->root, kJobLock);
    ::unlink(impl->file.c_str());
  }
  return {};  // the watcher sees the socket close and finds the job gone
}

namespace sim {

std::optional<std::string> jobOfCurrentProcess() {
  auto root = machineRoot();
  if (!root.ok()) return std::nullopt;
  const std::string dir = *root + "/jobs";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return std::nullopt;
  std::vector<std::string> ids;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    const std::string suffix = ".json";
    if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
      ids.push_back(name.substr(0, name.size() - suffix.size()));
  }
  ::closedir(d);
  const int self = static_cast<int>(::getpid());
  const std::string started = jobs::startTime(self);
  for (const auto& id : ids) {
    auto record = jobs::readRecord(jobs::jobFile(*root, id));
    if (!record) continue;
    for (const auto& m : record->members)
      if (m.pid == self && m.started == started) return id;
  }
  return std::nullopt;
}

base::Error addJobMember(const std::string& job, int pid, const std::string& started) {
  auto root = machineRoot();
  if (!root.ok()) return root.error();
  auto lock = StoreLock::acquire(*root, kJobLock);
  if (!lock.ok()) return lock.error();
  const std::string file = jobs::jobFile(*root, job);
  auto record = jobs::readRecord(file);
  if (!record) return systemError(kErrorInvalidHandle);
  record->members.push_back({pid, started});
  if (!jobs::writeRecord(file, *record)) return errnoError(errno, file);
  return {};
}

}  // namespace sim

}  // namespace platform
