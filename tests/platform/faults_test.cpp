// Fault rules: kept in the machine root, obeyed by every process on the
// machine, spent across processes.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/files.h"
#include "platform/sim/testing.h"
#include "platform/sysinfo.h"
#include "platform/system_error.h"
#include "support/child_process.h"
#include "support/sim_machine.h"

namespace {

namespace sim = platform::sim;
using dravix::testing::Child;
using dravix::testing::runChild;
using dravix::testing::SimMachineTest;
using sim::FaultAction;

// Each test gets the sim member from SimMachineTest; the rules it adds are seen by this process
// and by the children it starts.
class Faults : public SimMachineTest {};

// Returns 0 on success and also for an error without a code, so 0 alone does not prove the call
// succeeded.
uint32_t attributesCode(const std::string& path) {
  auto r = platform::fileAttributes(path);
  return r.ok() ? 0 : r.error().code().value_or(0);
}

TEST_F(Faults, FailRuleGivesItsCodeForItsCountThenDisappears) {
  // A count of 2 makes the rule fire on exactly two matching calls; the first is made with
  // different letter case to show the object match ignores case.
  sim.addFault(std::string(sim::kOpFileAttributes), "C:\\Windows", FaultAction::Fail,
               platform::kErrorNotReady, 2);
  auto first = platform::fileAttributes("c:\\WINDOWS");
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().code(), platform::kErrorNotReady);
  EXPECT_EQ(first.error().text(), "The device is not ready.");
  EXPECT_EQ(attributesCode("C:\\Windows"), platform::kErrorNotReady);
  // The third call passes because the two uses are spent, and the spent rule is then gone from the
  // list.
  EXPECT_EQ(attributesCode("C:\\Windows"), 0u);
  EXPECT_TRUE(sim::listFaults()->empty());

  // Count 0 fires on every call until cleared.
  sim.addFault(std::string(sim::kOpFileAttributes), "*", FaultAction::Fail, 5, 0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(attributesCode("C:\\Users"), 5u);
  // clearFaults returns a falsy error on success; afterwards the same call succeeds again.
  ASSERT_FALSE(sim::clearFaults());
  EXPECT_EQ(attributesCode("C:\\Users"), 0u);
}

TEST_F(Faults, RulesMatchOperationAndObjectByPrefixIgnoringCase) {
  // The trailing "*" turns the object into a prefix: anything starting with the directory path, in
  // any letter case, matches.
  sim.addFault(std::string(sim::kOpFileFlush), "C:\\ProgramData\\dRAVix\\*", FaultAction::Fail,
               platform::kErrorWriteFault, 0);
  struct Case {
    std::string_view op;
    const char* object;
    bool fires;
  };
  // Each case names an operation and object: a lowercase path below the prefix and the bare prefix
  // both fire; a path one character short of the prefix, another directory, or a different
  // operation does not.
  for (const auto& c : {Case{sim::kOpFileFlush, "c:\\programdata\\dravix\\state\\a.json", true},
                        Case{sim::kOpFileFlush, "C:\\ProgramData\\dRAVix\\", true},
                        Case{sim::kOpFileFlush, "C:\\ProgramData\\dRAVi", false},
                        Case{sim::kOpFileFlush, "C:\\ProgramData\\other\\a.json", false},
                        Case{sim::kOpFileWrite, "C:\\ProgramData\\dRAVix\\a.json", false}}) {
    // checkFault returns the error a matching rule would produce; hasCode is true only when that
    // rule's code comes back.
    EXPECT_EQ(sim::checkFault(c.op, c.object).hasCode(platform::kErrorWriteFault), c.fires)
        << c.op << " " << c.object;
  }
  // A handle's operations are checked against the path it was opened with.
  sim.writeFile("C:\\ProgramData\\dRAVix\\a.json", "");
  platform::OpenOptions o;
  o.access = platform::kAccessWrite;
  // The handle is opened with different case; its write passes because the rule covers only flush,
  // and the flush then fails with the rule's code.
  auto f = platform::openFile("C:\\ProgramData\\dravix\\A.json", o);
  ASSERT_TRUE(f.ok());
  EXPECT_FALSE(f->write("x", 1));
  EXPECT_TRUE(f->flush().hasCode(platform::kErrorWriteFault));
}

TEST_F(Faults, SkipLetsMatchesPassBeforeTheRuleActs) {
  // The second replacement of one state file, whatever its temporary name.
  const std::string target = "C:\\ProgramData\\state.json";
  // Count 1 with skip 1: the first matching move passes untouched, the second fails, and the rule
  // is then spent.
  ASSERT_FALSE(sim::addFault({std::string(sim::kOpFileMoveTo), target, FaultAction::Fail,
                              platform::kErrorWriteFault, 1, 1}));
  // Each replacement writes a fresh temporary file and moves it over the target, so only the
  // target name, not the temporary name, has to match the rule.
  auto replace = [&](const std::string& temp) {
    sim.writeFile(temp, "{}");
    return platform::moveFile(temp, target, platform::kMoveReplaceExisting);
  };
  EXPECT_FALSE(replace("C:\\ProgramData\\.tmp-1"));
  EXPECT_TRUE(replace("C:\\ProgramData\\.tmp-2").hasCode(platform::kErrorWriteFault));
  // The failed move leaves its temporary source in place.
  EXPECT_TRUE(sim.exists("C:\\ProgramData\\.tmp-2"));
  // With the rule spent, the third replacement succeeds and the fault list is empty.
  EXPECT_FALSE(replace("C:\\ProgramData\\.tmp-3"));
  EXPECT_TRUE(sim::listFaults()->empty());
}

TEST_F(Faults, SystemProbesCanFail) {
  // The rule targets only the "wow64" probe, so realOsVersion is unaffected; the second
  // isWow64Process call succeeding shows the rule fired once.
  sim.addFault(std::string(sim::kOpSystemProbe), "wow64", FaultAction::Fail,
               platform::kErrorAccessDenied);
  EXPECT_TRUE(platform::realOsVersion().ok());
  EXPECT_TRUE(platform::isWow64Process().error().hasCode(platform::kErrorAccessDenied));
  EXPECT_TRUE(platform::isWow64Process().ok());
}

TEST_F(Faults, ChildProcessesObeyTheRulesAndExitEndsThemForReal) {
  sim.writeFile("C:\\ProgramData\\crash.json", "");
  // An Exit rule ends the process inside the open, before the probe can print anything.
  sim.addFault(std::string(sim::kOpFileOpen), "C:\\ProgramData\\crash.json", FaultAction::Exit);
  sim.addFault(std::string(sim::kOpFileAttributes), "C:\\ProgramData\\*", FaultAction::Fail,
               platform::kErrorAccessDenied);

  // The probe exits with code 99 when the Exit rule fires and prints no output.
  auto crashed = runChild({SIM_PROBE, "open", "C:\\ProgramData\\crash.json", "r", "r"});
  EXPECT_EQ(crashed.exitCode, 99);
  EXPECT_EQ(crashed.out, "");  // ended before it could answer

  // "CRASH.json" matches the ProgramData prefix rule despite the case change; the probe prints the
  // failing code and exits with 1.
  auto failed = runChild({SIM_PROBE, "attributes", "C:\\ProgramData\\CRASH.json"});
  EXPECT_EQ(failed.exitCode, 1);
  EXPECT_EQ(failed.out, "error 5\n");

  // Both rules were spent by the children: the next process runs normally.
  EXPECT_TRUE(sim::listFaults()->empty());
  auto again = runChild({SIM_PROBE, "open", "C:\\ProgramData\\crash.json", "r", "r"});
  EXPECT_EQ(again.exitCode, 0);
  EXPECT_EQ(again.out, "ok\n");
}

TEST_F(Faults, HangKeepsTheProcessInsideTheOperation) {
  // A Hang rule keeps the calling process inside the operation instead of failing it.
  sim.addFault(std::string(sim::kOpFileAttributes), "C:\\Windows", FaultAction::Hang);
  Child child({SIM_PROBE, "attributes", "C:\\Windows"});
  ASSERT_TRUE(child.started());
  // The rule is spent once the child has reached the operation.
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!sim::listFaults()->empty() && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(sim::listFaults()->empty());
  EXPECT_TRUE(child.running());
  child.kill();
  // After kill, wait reports -1, and no answer line was ever written.
  EXPECT_EQ(child.wait(), -1);
  EXPECT_EQ(child.readLine(), "");  // it never answered
}

TEST_F(Faults, DelayWaitsThenTheOperationGoesOn) {
  // Added through simctl, acted on by another process on the machine.
  ASSERT_EQ(
      runChild({SIMCTL, "fault", "add", "file.attributes", "C:\\Windows", "delay", "300"}).exitCode,
      0);
  // The list line gives operation, object, action, the delay of 300, and a count of 1.
  EXPECT_EQ(runChild({SIMCTL, "fault", "list"}).out, "file.attributes C:\\Windows delay 300 1\n");
  // A delay value that is not a number must make simctl exit with a nonzero code.
  EXPECT_NE(runChild({SIMCTL, "fault", "add", "file.attributes", "*", "delay", "soon"}).exitCode,
            0);

  auto started = std::chrono::steady_clock::now();
  auto delayed = runChild({SIM_PROBE, "attributes", "C:\\Windows"});
  // The probe's run must take at least the 300 ms delay, and it must still succeed afterwards.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));
  EXPECT_EQ(delayed.exitCode, 0) << delayed.out;
  // rfind with position 0 tests that the output begins with "ok 0x".
  EXPECT_EQ(delayed.out.rfind("ok 0x", 0), 0u) << delayed.out;
  EXPECT_TRUE(sim::listFaults()->empty());
}

TEST_F(Faults, RecordedProcessesAreListedWhileTheyRun) {
  sim.writeFile("C:\\ProgramData\\p", "");
  // "hold" keeps the probe running with the file open after it prints "ok", so its pid is still
  // live when recorded.
  Child child({SIM_PROBE, "open", "C:\\ProgramData\\p", "r", "r", "hold"});
  ASSERT_TRUE(child.started());
  ASSERT_EQ(child.readLine(), "ok");
  ASSERT_FALSE(sim::recordProcess(child.pid()));
  EXPECT_EQ(sim::recordedProcesses(), std::vector<int>{child.pid()});
  child.kill();
  child.wait();
  // Once the child is killed and reaped, it drops out of the recorded list.
  EXPECT_TRUE(sim::recordedProcesses().empty());
}

}  // namespace
