/*
 * Starts real processes with posix_spawn through close-on-exec pipes, of which only the ends
 * duplicated onto fds 0, 1 and 2 stay open in the child. runChild writes all input and drains
 * output and error in one poll loop, then reaps the child; Child keeps input and output open for
 * line-by-line talk until it is killed or reaped. Both share spawn and decode.
 */
#include "support/child_process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

extern char** environ;

namespace dravix::testing {

namespace {

std::vector<char*> argvOf(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

// Spawns with the given pipe ends as fds 0, 1 (and 2 when errFd >= 0).
int spawn(const std::vector<std::string>& argv, int inFd, int outFd, int errFd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, inFd, 0);
  posix_spawn_file_actions_adddup2(&actions, outFd, 1);
  if (errFd >= 0) posix_spawn_file_actions_adddup2(&actions, errFd, 2);
  pid_t pid = -1;
  auto args = argvOf(argv);
  // argv[0] is used as a path with no PATH search, and the child gets this process's environment;
  // on failure -1 replaces the pid.
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

int decode(int status, int* signal) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (signal && WIFSIGNALED(status)) *signal = WTERMSIG(status);
  return -1;
}

}  // namespace

ChildResult runChild(const std::vector<std::string>& argv, const std::string& input) {
  ChildResult result;
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
    return result;
  // The parent closes its copies of the child's ends at once, so the output reads can see
  // end-of-file once the child exits.
  int pid = spawn(argv, in[0], out[1], err[1]);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (pid < 0) {
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    result.err = "spawn failed";
    return result;
  }
  // Feed the input and drain both outputs together, so that no pipe fills.
  std::size_t written = 0;
  // With no input the child's stdin closes at once, so a child reading to end of input does not
  // block; SIGPIPE is then ignored for the whole test process, so writing to an exited child fails
  // instead of killing the test.
  if (input.empty()) {
    ::close(in[1]);
    in[1] = -1;
  }
  ::signal(SIGPIPE, SIG_IGN);
  while (out[0] >= 0 || err[0] >= 0) {
    pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in[1], POLLOUT, 0}};
    if (::poll(fds, 3, -1) < 0 && errno != EINTR) break;
    char buf[4096];
    for (int i = 0; i < 2; ++i) {
      int& fd = i == 0 ? out[0] : err[0];
      if (fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        // A read of zero bytes or an error other than EINTR closes that end, and poll skips it as
        // -1; the loop ends once both outputs are closed.
        if (n > 0)
          (i == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(n));
        else if (n == 0 || errno != EINTR) {
          ::close(fd);
          fd = -1;
        }
      }
    }
    if (in[1] >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = ::write(in[1], input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      // A failed write, as when the child closed its input, also ends feeding; input left
      // unwritten is dropped.
      if (n < 0 || written == input.size()) {
        ::close(in[1]);
        in[1] = -1;
      }
    }
  }
  if (in[1] >= 0) ::close(in[1]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exitCode = decode(status, &result.signal);
  return result;
}

Child::Child(const std::vector<std::string>& argv) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return;
  }
  // Standard error is not redirected, so it goes to the test's own stderr; if spawn fails pid_
  // stays -1 and started() is false.
  pid_ = spawn(argv, in[0], out[1], -1);
  ::close(in[0]);
  ::close(out[1]);
  in_ = in[1];
  out_ = out[0];
}

Child::~Child() {
  if (running()) kill();
  if (pid_ > 0) wait();
  closeInput();
  if (out_ >= 0) ::close(out_);
}

std::string Child::readLine() {
  for (;;) {
    auto nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    char buf[256];
    ssize_t n = out_ >= 0 ? ::read(out_, buf, sizeof buf) : 0;
    if (n < 0 && errno == EINTR) continue;
    // At end of output or on a read error the buffered text is returned even without a line break,
    // so a last unterminated line comes once, then empty strings.
    if (n <= 0) {
      std::string rest;
      rest.swap(buffer_);
      return rest;
    }
    buffer_.append(buf, static_cast<std::size_t>(n));
  }
}

void Child::closeInput() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

void Child::kill() {
  if (pid_ > 0 && !reaped_) ::kill(pid_, SIGKILL);
}

int Child::wait() {
  if (pid_ <= 0) return -1;
  if (!reaped_) {
    while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
  return decode(status_, nullptr);
}

bool Child::running() {
  if (pid_ <= 0 || reaped_) return false;
  // WNOHANG returns 0 while the child runs; when it returns the pid the status is kept and reaped_
  // set, so wait() decodes it without waiting again.
  int rc = ::waitpid(pid_, &status_, WNOHANG);
  if (rc == pid_) reaped_ = true;
  return rc == 0;
}

}  // namespace dravix::testing
