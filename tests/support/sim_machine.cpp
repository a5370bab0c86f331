/*
 * Creates a throwaway simulated machine in a temporary directory and points the simulation at it
 * through an environment variable for its lifetime, with Windows-path helpers mapped to host
 * paths. Failures are non-fatal test failures, so a test sees them but keeps running. Directory
 * and file helpers apply inherited security only to what they newly create.
 */
#include "support/sim_machine.h"

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/winpath.h"
#include "platform/sim/security_store.h"

namespace dravix::testing {

namespace fs = std::filesystem;
namespace sim = platform::sim;

SimMachine::SimMachine() {
  // The previous root is kept so the destructor can restore it, or unset the variable when there
  // was none.
  if (const char* prev = ::getenv(sim::kRootVariable)) {
    hadPreviousRoot_ = true;
    previousRoot_ = prev;
  }
  std::error_code ec;
  std::string base = fs::temp_directory_path(ec).string();  // honours TMPDIR
  std::string tmpl = base + "/dravix-sim-XXXXXX";
  // On failure root_ stays empty, and the destructor then skips process and directory cleanup.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    ADD_FAILURE() << "cannot create a temporary directory under " << base;
    return;
  }
  // The machine lives in a "machine" subdirectory, so the destructor can remove the whole mkdtemp
  // directory through its parent.
  root_ = tmpl + "/machine";
  if (auto err = sim::initMachine(root_)) ADD_FAILURE() << "initMachine: " << err.text();
  ::setenv(sim::kRootVariable, root_.c_str(), 1);
}

SimMachine::~SimMachine() {
  if (!root_.empty()) {
    // Recorded processes are killed before the tree is removed, so the removal runs after they
    // have ended.
    for (int pid : sim::recordedProcesses()) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);  // reaps our own children; others answer ECHILD at once
    }
    std::error_code ec;
    fs::remove_all(fs::path(root_).parent_path(), ec);
  }
  if (hadPreviousRoot_)
    ::setenv(sim::kRootVariable, previousRoot_.c_str(), 1);
  else
    ::unsetenv(sim::kRootVariable);
}

std::string SimMachine::hostPath(const std::string& windowsPath) const {
  auto p = sim::hostPath(windowsPath);
  if (!p.ok()) {
    ADD_FAILURE() << "hostPath(" << windowsPath << "): " << p.error().text();
    // An unmappable path falls back to a path under the root, so the caller's file operation fails
    // inside the machine instead of on an empty path.
    return root_ + "/unmapped";
  }
  return *p;
}

bool SimMachine::exists(const std::string& windowsPath) const {
  struct stat st;
  // lstat, so a junction counts as present even when its target is missing.
  return ::lstat(hostPath(windowsPath).c_str(), &st) == 0;
}

void SimMachine::makeDirectories(const std::string& windowsPath) {
  std::string parent = base::winpath::parent(windowsPath);
  // Creates missing parents first; the recursion stops where parent returns the path unchanged.
  if (parent != windowsPath && !exists(parent)) makeDirectories(parent);
  std::string host = hostPath(windowsPath);
  if (::mkdir(host.c_str(), 0755) != 0) {
    // An existing directory is left as it is, without error and without touching its security.
    if (errno != EEXIST) ADD_FAILURE() << "mkdir " << host << ": " << std::strerror(errno);
    return;
  }
  if (auto err = sim::inheritOnCreate(host, fs::path(host).parent_path().string(), true))
    ADD_FAILURE() << "inheritOnCreate " << host << ": " << err.text();
}

void SimMachine::writeFile(const std::string& windowsPath, const std::string& bytes) {
  makeDirectories(base::winpath::parent(windowsPath));
  std::string host = hostPath(windowsPath);
  // Checked before opening, since the stream creates the file: only a new file takes inherited
  // security, while an existing one keeps its own. A dangling link counts as existing.
  bool created = !fs::exists(fs::symlink_status(host));
  std::ofstream out(host, std::ios::binary | std::ios::trunc);
  out << bytes;
  out.close();
  if (!out) ADD_FAILURE() << "cannot write " << host;
  if (created)
    if (auto err = sim::inheritOnCreate(host, fs::path(host).parent_path().string(), false))
      ADD_FAILURE() << "inheritOnCreate " << host << ": " << err.text();
}

std::string SimMachine::readFile(const std::string& windowsPath) const {
  std::ifstream in(hostPath(windowsPath), std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot read " << windowsPath;
    return {};
  }
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void SimMachine::makeJunction(const std::string& windowsPath,
                              const std::string& targetWindowsPath) {
  makeDirectories(base::winpath::parent(windowsPath));
  std::string link = hostPath(windowsPath);
  std::string target = hostPath(targetWindowsPath);
  if (::symlink(target.c_str(), link.c_str()) != 0)
    ADD_FAILURE() << "symlink " << link << ": " << std::strerror(errno);
}

void SimMachine::addFault(const std::string& op, const std::string& object, sim::FaultAction action,
                          uint32_t code, uint32_t count) {
  sim::FaultRule rule;
  rule.op = op;
  rule.object = object;
  rule.action = action;
  rule.code = code;
  rule.count = count;
  if (auto err = sim::addFault(rule)) ADD_FAILURE() << "addFault: " << err.text();
}

void SimMachine::describe(const std::function<void(sim::MachineDescription&)>& change) {
  // Reads, changes and writes back to root_; a failed read writes nothing.
  auto m = sim::readMachine();
  if (!m.ok()) {
    ADD_FAILURE() << "readMachine: " << m.error().text();
    return;
  }
  change(*m);
  if (auto err = sim::writeMachine(root_, *m)) ADD_FAILURE() << "writeMachine: " << err.text();
}

}  // namespace dravix::testing
