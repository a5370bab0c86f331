// Real child processes for tests: run one to its end, or keep one running
// and talk to it line by line.
#pragma once

#include <string>
#include <vector>

namespace dravix::testing {

struct ChildResult {
  int exitCode = -1;  // -1 when ended by a signal
  int signal = 0;
  std::string out;
  std::string err;
};

// Runs `argv` (argv[0] is a path) with `input` on its standard input and
// waits for it. The environment is this process's.
ChildResult runChild(const std::vector<std::string>& argv, const std::string& input = {});

// A child that keeps running: its standard input and output are pipes.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv);
  ~Child();  // kills the child when it still runs
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  int pid() const { return pid_; }
  bool started() const { return pid_ > 0; }
  // The next line of its standard output without the line break; empty at
  // the end of the output.
  std::string readLine();
  // Closes its standard input (children waiting for the end of input go on).
  void closeInput();
  void kill();
  // Waits for the end; the exit code or -1 when ended by a signal.
  int wait();
  // True while the child has not ended (does not wait).
  bool running();

 private:
  int pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  std::string buffer_;
};

}  // namespace dravix::testing
