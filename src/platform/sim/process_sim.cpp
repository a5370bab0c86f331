// Processes on the simulated machine: Windows image paths run Linux
// executables (programs.h), children get the machine and their image path
// in the environment, and every child is recorded for test teardown.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "platform/sim/internal.h"
#include "platform/sim/jobs_internal.h"
#include "platform/sim/process_internal.h"
#include "platform/sim/programs.h"
#include "platform/sim/testing.h"
#include "platform/system_error.h"

extern char** environ;

namespace platform {

namespace sim {

namespace {

// What the child needs, prepared before fork: after fork only
// async-signal-safe calls are made.
struct Prepared {
  std::string exe;
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::string cwd;
  bool detached = false;
  bool inheritStdio = false;
  int stdoutFd = -1;
};

bool variableNamed(const std::string& entry, const std::string& name) {
  return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
         entry[name.size()] == '=';
}

// With `stdoutInPlace` the capture descriptor is already standard output
// (a suspended child puts it there before it closes everything else).
[[noreturn]] void runChild(const Prepared& p, std::vector<char*>& argv, std::vector<char*>& envp,
                           int errorPipe, bool stdoutInPlace) {
  if (p.detached) ::setsid();
  if (p.stdoutFd >= 0 && !stdoutInPlace) ::dup2(p.stdoutFd, 1);
  if (!p.inheritStdio) {
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      if (p.stdoutFd < 0) ::dup2(null, 1);
      ::dup2(null, 2);
      if (null > 2) ::close(null);
    }
  }
  if (!p.cwd.empty() && ::chdir(p.cwd.c_str()) != 0) {
    int err = errno;
    (void)!::write(errorPipe, &err, sizeof err);
    ::_exit(127);
  }
  ::execve(p.exe.c_str(), argv.data(), envp.data());
  int err = errno;
  (void)!::write(errorPipe, &err, sizeof err);
  ::_exit(127);
}

// A suspended child: nothing of the parent's stays open in it but its two
// ends, SIGTERM ends it (the parent may have a handler), and it runs only on
// the parent's byte.
void waitForResume(int resumeFd, int errorPipe) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGTERM, &dfl, nullptr);
  unsigned lo = static_cast<unsigned>(resumeFd < errorPipe ? resumeFd : errorPipe);
  unsigned hi = static_cast<unsigned>(resumeFd < errorPipe ? errorPipe : resumeFd);
  if (lo > 3) ::close_range(3, lo - 1, 0);
  if (hi > lo + 1) ::close_range(lo + 1, hi - 1, 0);
  ::close_range(hi + 1, ~0U, 0);
  char byte = 0;
  ssize_t got;
  do got = ::read(resumeFd, &byte, 1);
  while (got < 0 && errno == EINTR);
  if (got != 1) ::_exit(1);
  ::close(resumeFd);
}

}  // namespace

base::Error resumeSuspended(SuspendedStart& start) {
  char byte = 1;
  ssize_t sent;
  do sent = ::send(start.resumeFd, &byte, 1, MSG_NOSIGNAL);
  while (sent < 0 && errno == EINTR);
  ::close(start.resumeFd);
  start.resumeFd = -1;
  int execErr = 0;
  ssize_t got = 0;
  if (sent == 1) {
    do got = ::read(start.execErrorFd, &execErr, sizeof execErr);
    while (got < 0 && errno == EINTR);
  }
  ::close(start.execErrorFd);
  start.execErrorFd = -1;
  if (sent != 1) return systemError(kErrorAccessDenied);  // it has ended meanwhile
  if (got != sizeof execErr) return {};
  if (execErr == ENOEXEC) return badExeFormat();
  return errnoError(execErr, "exec");
}

void abandonSuspended(SuspendedStart& start) {
  if (start.resumeFd >= 0) ::close(start.resumeFd);
  if (start.execErrorFd >= 0) ::close(start.execErrorFd);
  start = SuspendedStart{};
}

base::Result<std::string> hostImageOutsideMachine() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return errnoError(errno, "/proc/self/exe");
  return std::string(buf, static_cast<std::size_t>(n));
}

bool processAlive(int pid, const std::string& startedAt) {
  if (pid <= 0) return false;
  auto stat = readHostFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat.ok() || !stat->has_value()) return false;
  const std::string& s = **stat;
  auto close = s.rfind(')');
  if (close == std::string::npos || close + 2 >= s.size()) return false;
  char state = s[close + 2];
  if (state == 'Z' || state == 'X') return false;
  return startedAt.empty() || processStartTime(pid) == startedAt;
}

std::string processStartTime(int pid) {
  auto stat = readHostFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat.ok() || !stat->has_value()) return {};
  const std::string& s = **stat;
  auto close = s.rfind(')');
  if (close == std::string::npos) return {};
  std::size_t pos = close + 2;  // field 3
  for (int field = 3; field < 22 && pos < s.size(); ++field) {
    pos = s.find(' ', pos);
    if (pos == std::string::npos) return {};
    ++pos;
  }
  auto end = s.find(' ', pos);
  return s.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
}

base::Result<int> spawnProgram(const ProcessOptions& options,
                               const std::vector<std::pair<std::string, std::string>>& extraEnv,
                               bool reparent, SuspendedStart* suspended, int stdoutFd) {
  if (options.suspended && (suspended == nullptr || reparent || options.detached))
    return systemError(kErrorInvalidParameter);
  auto root = machineRoot();
  if (!root.ok()) return root.error();
  auto image = absoluteWindowsPath(options.imagePath);
  if (!image.ok()) return image.error();
  auto exe = programExecutable(*image);
  if (!exe.ok()) return exe.error();

  Prepared p;
  p.exe = *exe;
  p.detached = options.detached || options.newProcessGroup || reparent;
  p.inheritStdio = options.inheritStandardStreams;
  p.stdoutFd = stdoutFd;
  p.args = splitCommandLine(options.commandLine.empty() ? quoteCommandLineArgument(*image)
                                                        : options.commandLine);
  p.args[0] = *exe;
  if (!options.currentDirectory.empty()) {
    auto cwd = resolvePath(options.currentDirectory);
    if (!cwd.ok()) return cwd.error();
    p.cwd = cwd->host;
  }

  // What the service manager starts runs as LocalSystem; anything else with
  // the token of the process that starts it.
  std::string token = kLocalSystemSid;
  if (!reparent) {
    auto own = processTokenUser();
    if (!own.ok()) return own.error();
    token = *own;
  }

  // The caller's environment without the sim's per-process variables, then
  // the machine, the image, the token, and what the caller adds.
  std::vector<std::pair<std::string, std::string>> vars = {
      {kRootVariable, *root}, {kImageVariable, *image}, {kTokenVariable, token}};
  for (const auto& v : extraEnv) vars.push_back(v);
  for (const auto& v : options.environment) vars.push_back(v);
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string entry = *e;
    bool replaced = variableNamed(entry, kServiceVariable) ||
                    variableNamed(entry, kImageVariable) || variableNamed(entry, kTokenVariable);
    for (const auto& v : vars) replaced = replaced || variableNamed(entry, v.first);
    if (!replaced) p.env.push_back(entry);
  }
  for (const auto& v : vars) p.env.push_back(v.first + "=" + v.second);

  std::vector<char*> argv, envp;
  for (auto& a : p.args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : p.env) envp.push_back(e.data());
  envp.push_back(nullptr);

  // A job member's child joins its job before it runs, so it starts
  // suspended until it is a member.
  const std::optional<std::string> job = reparent ? std::nullopt : jobOfCurrentProcess();
  const bool suspend = options.suspended || job.has_value();

  int errorPipe[2];
  if (::pipe2(errorPipe, O_CLOEXEC) != 0) return errnoError(errno, p.exe);
  int resume[2] = {-1, -1};
  if (suspend && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, resume) != 0) {
    int err = errno;
    ::close(errorPipe[0]);
    ::close(errorPipe[1]);
    return errnoError(err, p.exe);
  }
  auto closeResume = [&] {
    if (resume[0] >= 0) ::close(resume[0]), ::close(resume[1]);
  };
  int pidPipe[2] = {-1, -1};
  if (reparent && ::pipe2(pidPipe, O_CLOEXEC) != 0) {
    int err = errno;
    ::close(errorPipe[0]);
    ::close(errorPipe[1]);
    return errnoError(err, p.exe);
  }

  pid_t pid = ::fork();
  if (pid < 0) {
    int err = errno;
    ::close(errorPipe[0]);
    ::close(errorPipe[1]);
    if (reparent) ::close(pidPipe[0]), ::close(pidPipe[1]);
    closeResume();
    return errnoError(err, p.exe);
  }
  if (pid == 0) {
    if (reparent) {
      // The service manager's children are not the caller's: a middle
      // process starts the program and ends, so init adopts it.
      pid_t grandchild = ::fork();
      if (grandchild != 0) {
        int value = static_cast<int>(grandchild);
        (void)!::write(pidPipe[1], &value, sizeof value);
        ::_exit(grandchild > 0 ? 0 : 127);
      }
    }
    if (suspend) {
      if (p.stdoutFd >= 0) ::dup2(p.stdoutFd, 1);
      waitForResume(resume[1], errorPipe[1]);
    }
    runChild(p, argv, envp, errorPipe[1], suspend);
  }
  ::close(errorPipe[1]);
  ProcessRow row;
  row.parentId = reparent ? 0 : static_cast<uint32_t>(::getpid());
  row.image = *image;
  row.commandLine =
      options.commandLine.empty() ? quoteCommandLineArgument(*image) : options.commandLine;
  row.tokenUser = token;
  if (suspend) {
    ::close(resume[1]);
    SuspendedStart start{resume[0], errorPipe[0]};
    const std::string started = processStartTime(pid);
    (void)recordProcess(pid, row);
    // A job closed meanwhile has nothing left to join.
    if (job) (void)addJobMember(*job, pid, started);
    if (options.suspended) {
      *suspended = start;
      return pid;
    }
    if (auto err = resumeSuspended(start)) {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return err;
    }
    return pid;
  }
  int childPid = pid;
  if (reparent) {
    ::close(pidPipe[1]);
    int value = -1;
    ssize_t got;
    do got = ::read(pidPipe[0], &value, sizeof value);
    while (got < 0 && errno == EINTR);
    ::close(pidPipe[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (got != sizeof value || value <= 0) {
      ::close(errorPipe[0]);
      return systemError(kErrorAccessDenied);
    }
    childPid = value;
  }
  int execErr = 0;
  ssize_t got;
  do got = ::read(errorPipe[0], &execErr, sizeof execErr);
  while (got < 0 && errno == EINTR);
  ::close(errorPipe[0]);
  if (got == sizeof execErr) {
    if (!reparent) {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    if (execErr == ENOEXEC) return badExeFormat();
    return errnoError(execErr, p.exe);
  }
  (void)recordProcess(childPid, row);
  return childPid;
}

namespace {

std::string exitCodeFile(const std::string& root, int pid) {
  return root + "/exit-codes/" + std::to_string(pid);
}

}  // namespace

void exitWithCode(uint32_t code) {
  auto root = machineRoot();
  if (code > 255 && root.ok()) {
    std::string dir = *root + "/exit-codes";
    ::mkdir(dir.c_str(), 0755);
    int pid = static_cast<int>(::getpid());
    (void)replaceHostFile(exitCodeFile(*root, pid),
                          processStartTime(pid) + " " + std::to_string(code) + "\n");
  }
  std::fflush(nullptr);
  ::_exit(static_cast<int>(code & 0xFF));
}

}  // namespace sim

struct Process::Impl {
  int pid = -1;
  std::string startedAt;  // the process's start time, to find its whole exit code
  bool reaped = false;
  int status = 0;
  uint32_t fullCode = 0;
  bool haveFullCode = false;

  ~Impl() {
    // Never resumed: it ends without running.
    sim::abandonSuspended(suspended);
    // An unwaited child would stay a zombie of this process.
    if (pid > 0 && !reaped && !opened) {
      int p = pid;
      std::thread([p] {
        int status;
        while (::waitpid(p, &status, 0) < 0 && errno == EINTR) {
        }
      }).detach();
    }
  }

  // Collects the child when it ended; true when it has.
  bool poll() {
    if (reaped) return true;
    if (opened) {
      // The sim cannot learn the exit status of a process that is not its
      // child: an ended one reports 0.
      reaped = !sim::rowAlive(*opened);
      return reaped;
    }
    int st = 0;
    pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid) {
      reaped = true;
      status = st;
      collectFullCode();
    }
    return reaped;
  }

  // A code the program left through exitWithCode, when it belongs to this
  // process (same start time) and agrees with the status's low byte.
  void collectFullCode() {
    auto root = sim::machineRoot();
    if (!root.ok() || startedAt.empty()) return;
    const std::string path = sim::exitCodeFile(*root, pid);
    auto text = sim::readHostFile(path);
    if (!text.ok() || !text->has_value()) return;
    ::unlink(path.c_str());
    const std::string& t = **text;
    auto space = t.find(' ');
    if (space == std::string::npos || t.substr(0, space) != startedAt) return;
    uint32_t code = static_cast<uint32_t>(std::strtoul(t.c_str() + space + 1, nullptr, 10));
    if (WIFEXITED(status) && static_cast<uint32_t>(WEXITSTATUS(status)) == (code & 0xFF)) {
      fullCode = code;
      haveFullCode = true;
    }
  }

  uint32_t code() const {
    if (haveFullCode) return fullCode;
    if (WIFEXITED(status)) return static_cast<uint32_t>(WEXITSTATUS(status));
    // Ended by a signal: what TerminateProcess leaves when no code was given.
    return 1;
  }
  uint32_t terminatedWith = 0;
  bool terminated = false;
  sim::SuspendedStart suspended;  // until resumed
  // Opened by ID (openProcess): not this process's child, so it is never
  // collected; it ends when its row's process does.
  std::optional<sim::ProcessRow> opened;
};

Process::Process() = default;
Process::~Process() = default;
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&&) noexcept = default;
Process::Process(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

uint32_t Process::id() const { return impl_ ? static_cast<uint32_t>(impl_->pid) : 0; }

base::Result<uint32_t> Process::wait(const base::Context& ctx) {
  if (!impl_) return systemError(kErrorInvalidHandle);
  while (!impl_->poll()) {
    if (auto err = ctx.wait(std::chrono::milliseconds(10))) return err;
  }
  return exitCode();
}

base::Result<uint32_t> Process::exitCode() const {
  if (!impl_) return systemError(kErrorInvalidHandle);
  if (!impl_->poll()) return kStillActive;
  if (impl_->terminated) return impl_->terminatedWith;
  return impl_->code();
}

base::Error Process::terminate(uint32_t exitCode) {
  if (!impl_) return systemError(kErrorInvalidHandle);
  if (impl_->opened) return systemError(kErrorAccessDenied);  // no terminate right
  if (impl_->poll()) return systemError(kErrorAccessDenied);
  if (::kill(impl_->pid, SIGKILL) != 0) return systemError(kErrorAccessDenied);
  impl_->terminated = true;
  impl_->terminatedWith = exitCode;
  return base::Error();
}

base::Error Process::resume() {
  if (!impl_ || impl_->suspended.resumeFd < 0) return systemError(kErrorInvalidHandle);
  return sim::resumeSuspended(impl_->suspended);
}

base::Result<Process> createProcess(const ProcessOptions& options) {
  sim::SuspendedStart suspended;
  auto pid = sim::spawnProgram(options, {}, false, &suspended);
  if (!pid.ok()) return pid.error();
  auto impl = std::make_unique<Process::Impl>();
  impl->suspended = suspended;
  impl->pid = *pid;
  impl->startedAt = sim::processStartTime(*pid);
  return Process(std::move(impl));
}

base::Result<std::string> Process::fullImageName() const {
  if (!impl_) return systemError(kErrorInvalidHandle);
  auto row = impl_->opened ? base::Result<sim::ProcessRow>(*impl_->opened)
                           : sim::liveProcessRow(static_cast<uint32_t>(impl_->pid));
  if (!row.ok()) return row.error();
  if (auto err = sim::checkFault(sim::kOpProcessImageName, row->image)) return err;
  return row->image;
}

base::Result<uint32_t> Process::queryCommandLineInformation(std::span<uint8_t> buffer) const {
  if (!impl_) return systemError(kErrorInvalidHandle);
  auto row = impl_->opened ? base::Result<sim::ProcessRow>(*impl_->opened)
                           : sim::liveProcessRow(static_cast<uint32_t>(impl_->pid));
  if (!row.ok()) return row.error();
  return sim::commandLineInformation(*row, buffer);
}

base::Result<Process> openProcess(uint32_t id) {
  if (id == 0) return systemError(kErrorInvalidParameter);
  auto row = sim::liveProcessRow(id);
  if (!row.ok()) return row.error();
  if (auto err = sim::checkFault(sim::kOpProcessOpen, row->image)) return err;
  auto impl = std::make_unique<Process::Impl>();
  impl->pid = static_cast<int>(id);
  impl->startedAt = row->startedAt;
  impl->opened = std::move(*row);
  return Process(std::move(impl));
}

base::Result<std::string> currentImagePath() {
  auto root = sim::machineRoot();
  if (!root.ok()) return root.error();
  if (const char* image = ::getenv(sim::kImageVariable); image != nullptr && *image != '\0')
    return std::string(image);
  // Started from the shell: the image is known when it lies on a drive of
  // the machine.
  auto exe = sim::hostImageOutsideMachine();
  if (!exe.ok()) return exe.error();
  std::string prefix = *root + "/drive_";
  if (exe->compare(0, prefix.size(), prefix) == 0 && exe->size() > prefix.size() + 1 &&
      (*exe)[prefix.size() + 1] == '/') {
    std::string path =
        std::string(
            1, static_cast<char>(std::toupper(static_cast<unsigned char>((*exe)[prefix.size()])))) +
        ":";
    for (char c : exe->substr(prefix.size() + 1)) path += c == '/' ? '\\' : c;
    return path;
  }
  return systemError(kErrorFileNotFound);
}

namespace {
class HostFileReader : public base::Reader {
 public:
  explicit HostFileReader(int fd) : fd_(fd) {}
  ~HostFileReader() override { ::close(fd_); }
  base::Result<std::size_t> read(char* buf, std::size_t n) override {
    for (;;) {
      ssize_t got = ::read(fd_, buf, n);
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EINTR) return systemError(kErrorReadFault);
    }
  }

 private:
  int fd_;
};
}  // namespace

// The running image is read through /proc/self/exe: the same bytes whether
// the program was started from the machine or from outside it.
base::Result<std::unique_ptr<base::Reader>> openCurrentImage() {
  auto root = sim::machineRoot();
  if (!root.ok()) return root.error();
  if (auto err = sim::checkFault("process.image", "self")) return err;
  int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return sim::errnoError(errno, "/proc/self/exe");
  return std::unique_ptr<base::Reader>(std::make_unique<HostFileReader>(fd));
}

// The program's standard output is a pipe whose write end only the program
// holds. After the program ends the pipe is read until its end, or for
// kCaptureDrainGrace when something the program started still holds it.
base::Result<CapturedRun> runAndCapture(const base::Context& ctx, const ProcessOptions& options,
                                        std::size_t outputLimit) {
  constexpr auto kCaptureDrainGrace = std::chrono::milliseconds(500);
  constexpr long long kSliceMs = 20;
  ProcessOptions o = options;
  o.detached = o.newProcessGroup = o.suspended = o.inheritStandardStreams = false;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return sim::errnoError(errno, "pipe");
  auto pid = sim::spawnProgram(o, {}, false, nullptr, fds[1]);
  ::close(fds[1]);
  if (!pid.ok()) {
    ::close(fds[0]);
    return pid.error();
  }
  auto impl = std::make_unique<Process::Impl>();
  impl->pid = *pid;
  impl->startedAt = sim::processStartTime(*pid);
  Process process(std::move(impl));

  CapturedRun run;
  auto ended = [&] {
    auto code = process.exitCode();
    return !code.ok() || *code != kStillActive;
  };
  auto kill = [&] {
    if (!run.killed && !process.terminate(kCaptureKilledExitCode)) run.killed = true;
  };
  std::optional<std::chrono::steady_clock::time_point> drainUntil;
  base::Error readError;
  char buf[4096];
  for (;;) {
    if (ctx.err()) kill();
    auto now = std::chrono::steady_clock::now();
    if (!drainUntil && ended()) drainUntil = now + kCaptureDrainGrace;
    if (drainUntil && now >= *drainUntil) break;
    long long slice = kSliceMs;
    if (auto left = ctx.remaining(); left && !run.killed)
      slice = std::clamp<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(*left).count() + 1, 0, kSliceMs);
    pollfd pfd{fds[0], POLLIN, 0};
    int ready = ::poll(&pfd, 1, static_cast<int>(slice));
    if (ready < 0 && errno != EINTR) {
      readError = sim::errnoError(errno, "pipe");
      break;
    }
    if (ready <= 0) continue;
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      readError = sim::errnoError(errno, "pipe");
      break;
    }
    std::size_t keep = std::min(static_cast<std::size_t>(n),
                                outputLimit - std::min(outputLimit, run.output.size()));
    run.output.append(buf, keep);
    run.outputBytes += static_cast<uint64_t>(n);
  }
  ::close(fds[0]);
  // The program may have closed its output and still run.
  auto code = process.wait(ctx);
  if (!code.ok()) {
    kill();
    code = process.wait(base::Context::Background());
  }
  if (readError) return readError;
  if (!code.ok()) return code.error();
  run.exitCode = *code;
  run.truncated = run.outputBytes > run.output.size();
  return run;
}

}  // namespace platform
