// A fresh simulated machine per test.
//
//   class MyTest : public dravix::testing::SimMachineTest {};
//   TEST_F(MyTest, X) { sim.writeFile("C:\\ProgramData\\x.json", "{}"); ... }
//
// The machine lives in a new temporary directory and is selected for this
// process (and so for the children it starts) through DRAVIX_SIM_ROOT. The
// helpers act on the host files directly, below the seams and their fault
// rules, so that arranging a test never trips a fault it has set up. At the
// end, recorded processes are killed and the directory is removed.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/sim/machine.h"
#include "platform/sim/testing.h"

namespace dravix::testing {

class SimMachine {
 public:
  SimMachine();
  ~SimMachine();
  SimMachine(const SimMachine&) = delete;
  SimMachine& operator=(const SimMachine&) = delete;

  // The machine root (a Linux path).
  const std::string& root() const { return root_; }

  // The host path of a Windows path on this machine (a test failure when the
  // path cannot be mapped).
  std::string hostPath(const std::string& windowsPath) const;
  bool exists(const std::string& windowsPath) const;

  // Creates the directory and its missing parents; each new directory takes
  // the security its parent passes down.
  void makeDirectories(const std::string& windowsPath);
  // Writes a whole file (replacing it), creating missing parent directories.
  void writeFile(const std::string& windowsPath, const std::string& bytes);
  std::string readFile(const std::string& windowsPath) const;
  // A junction (a Linux symbolic link) at `windowsPath` pointing to
  // `targetWindowsPath`.
  void makeJunction(const std::string& windowsPath, const std::string& targetWindowsPath);

  void addFault(const std::string& op, const std::string& object,
                platform::sim::FaultAction action = platform::sim::FaultAction::Fail,
                uint32_t code = 0, uint32_t count = 1);
  // Changes the machine description.
  void describe(const std::function<void(platform::sim::MachineDescription&)>& change);

 private:
  std::string root_;
  std::string previousRoot_;
  bool hadPreviousRoot_ = false;
};

class SimMachineTest : public ::testing::Test {
 protected:
  SimMachine sim;
};

}  // namespace dravix::testing
