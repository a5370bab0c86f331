// Suspended starts and job objects on the sim, with real processes: the fake
// vendor program records each run in the machine's ledger.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/jobs.h"
#include "platform/process.h"
#include "platform/sim/programs.h"
#include "platform/sim/testing.h"
#include "platform/system_error.h"
#include "support/sim_machine.h"
#include "scenario.h"
#include "support/sim_processes.h"

namespace {

namespace sim = platform::sim;
using dravix::testing::eventually;
using dravix::testing::processRuns;
using namespace std::chrono_literals;

constexpr const char* kVendor = "C:\\Vendor\\setup.exe";

class Jobs : public dravix::testing::SimMachineTest {
 protected:
  void SetUp() override { ASSERT_FALSE(sim::addProgram(kVendor, FAKE_VENDOR)); }

  // Starts the vendor program with each argument quoted after the quoted image path. It starts
  // suspended by default, so a test can put it in a job before it runs any code. On failure it
  // records the error and returns an empty Process, so the test goes on and fails later rather
  // than crashing here.
  platform::Process start(const std::vector<std::string>& args, bool suspended = true) {
    platform::ProcessOptions o;
    o.imagePath = kVendor;
    o.commandLine = platform::quoteCommandLineArgument(kVendor);
    for (const auto& a : args) o.commandLine += " " + platform::quoteCommandLineArgument(a);
    o.suspended = suspended;
    auto p = platform::createProcess(o);
    EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error().text());
    return p.ok() ? std::move(*p) : platform::Process();
  }

  // Returns an empty Job when create fails. Otherwise it sets the limit flags and expects that
  // call to succeed.
  platform::Job job(uint32_t limit) {
    auto j = platform::Job::create();
    EXPECT_TRUE(j.ok()) << (j.ok() ? "" : j.error().text());
    if (!j.ok()) return {};
    EXPECT_FALSE(j->setLimitFlags(limit));
    return std::move(*j);
  }

  // A member that runs until killed, started suspended and assigned first.
  uint32_t member(platform::Job& j) {
    auto p = start({"--stay"});
    // Assigning before resuming means the process is already a member when it starts running.
    EXPECT_FALSE(j.assign(p));
    EXPECT_FALSE(p.resume());
    return p.id();
  }

  // Reads the ledger lines the fake vendor program wrote under "vendor" in the machine's root. A
  // failed read gives an empty list, after recording the failure.
  std::vector<nlohmann::json> ledger() {
    auto lines = fixtures::scenario::readLedger(sim.root(), "vendor");
    EXPECT_TRUE(lines.ok());
    return lines.ok() ? *lines : std::vector<nlohmann::json>();
  }
};

TEST_F(Jobs, SuspendedProcessRunsOnlyOnceResumed) {
  auto p = start({"first"});
  // The wait gives a process that runs too early time to write its ledger line, so an empty ledger
  // afterwards shows it has not run.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(ledger().empty());
  EXPECT_EQ(*p.exitCode(), platform::kStillActive);
  ASSERT_FALSE(p.resume());
  auto code = p.wait(base::Context::Background());
  ASSERT_TRUE(code.ok());
  EXPECT_EQ(*code, 0u);
  ASSERT_EQ(ledger().size(), 1u);
  EXPECT_EQ(ledger()[0]["args"], nlohmann::json({"first"}));
  // Once the process has been resumed and has ended, a second resume is refused with an
  // invalid-handle code.
  EXPECT_TRUE(p.resume().hasCode(platform::kErrorInvalidHandle));

  // Never resumed: it ends without having run.
  uint32_t pid = 0;
  {
    // q goes out of scope at the end of this block without ever being resumed. Its process must
    // then stop running, and the ledger must still hold only the first run.
    auto q = start({"second"});
    pid = q.id();
    ASSERT_TRUE(processRuns(pid));
  }
  EXPECT_TRUE(eventually([&] { return !processRuns(pid); }, 1s));
  EXPECT_EQ(ledger().size(), 1u);
  // Not resumable: it was started as usual.
  auto r = start({"third"}, false);
  EXPECT_TRUE(r.resume().hasCode(platform::kErrorInvalidHandle));
}

TEST_F(Jobs, ProcessesStartedByAMemberJoinTheJob) {
  // Kill-on-close is set so that closing the job at the end also ends the child, which stays until
  // killed.
  auto j = job(platform::kJobLimitKillOnJobClose);
  auto p = start({"--child"});
  ASSERT_FALSE(j.assign(p));
  ASSERT_FALSE(p.resume());
  ASSERT_EQ(*p.wait(base::Context::Background()), 0u);
  // The parent has exited by now, so the only member listed or counted is the child it started,
  // which joined the job without being assigned.
  auto ids = j.processIds(16);
  ASSERT_TRUE(ids.ok());
  ASSERT_EQ(ids->ids.size(), 1u);
  EXPECT_EQ(ids->assigned, 1u);
  const uint32_t child = ids->ids[0];
  EXPECT_NE(child, p.id());
  ASSERT_TRUE(eventually([&] { return ledger().size() == 2; }, 1s));
  auto lines = ledger();
  EXPECT_EQ(lines[1]["pid"], child);
  EXPECT_EQ(lines[1]["args"], nlohmann::json({"--stay"}));
  EXPECT_FALSE(j.close());
  EXPECT_TRUE(eventually([&] { return !processRuns(child); }, 1s));
}

TEST_F(Jobs, ClosingTheJobKillsItsMembersOnlyWithTheLimit) {
  struct Case {
    uint32_t limit;
    bool survives;
  };
  // With kill-on-close, both members must stop once the job is closed. With no limit flags, the
  // running member must outlive the close and is then killed by its pid.
  for (const auto& c : {Case{platform::kJobLimitKillOnJobClose, false}, Case{0, true}}) {
    SCOPED_TRACE(c.limit);
    auto j = job(c.limit);
    const uint32_t pid = member(j);
    // An unresumed member dies with the job too.
    auto suspended = start({"never"});
    ASSERT_FALSE(j.assign(suspended));
    EXPECT_FALSE(j.close());
    EXPECT_FALSE(j.valid());
    // Closing an already closed job reports an invalid handle.
    EXPECT_TRUE(j.close().hasCode(platform::kErrorInvalidHandle));
    if (c.survives) {
      std::this_thread::sleep_for(300ms);
      EXPECT_TRUE(processRuns(pid));
      ::kill(static_cast<pid_t>(pid), SIGKILL);
    } else {
      EXPECT_TRUE(eventually([&] { return !processRuns(pid); }, 1s));
      EXPECT_TRUE(eventually([&] { return !processRuns(suspended.id()); }, 1s));
    }
  }
  // Neither suspended member ever ran in either case, so no ledger line carries its argument.
  for (const auto& line : ledger()) EXPECT_NE(line["args"], nlohmann::json({"never"}));
}

TEST_F(Jobs, ListingGivesBothCountsAndTerminationEmptiesTheJob) {
  auto j = job(platform::kJobLimitKillOnJobClose);
  const uint32_t a = member(j), b = member(j);
  auto all = j.processIds(8);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->assigned, 2u);
  EXPECT_EQ(all->ids, (std::vector<uint32_t>{a, b}));
  // With room for one id and two members, the assigned count still reports 2 while the list holds
  // only one id.
  auto one = j.processIds(1);
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->assigned, 2u);
  EXPECT_EQ(one->ids.size(), 1u);
  // With this fault in place, the assigned count comes out as 3 for the two members.
  sim.addFault(std::string(sim::kOpJobAssignedCount), "*", sim::FaultAction::Fail, 1);
  EXPECT_EQ(j.processIds(8)->assigned, 3u);
  sim.addFault(std::string(sim::kOpJobQuery), "*", sim::FaultAction::Fail, platform::kErrorAccessDenied);
  EXPECT_TRUE(j.processIds(8).error().hasCode(platform::kErrorAccessDenied));

  // Unlike close, terminate ends the members but leaves the job handle valid. Its count drops to
  // zero once both members are gone.
  ASSERT_FALSE(j.terminate(1));
  EXPECT_TRUE(eventually([&] { return j.processIds(8)->assigned == 0; }, 1s));
  EXPECT_FALSE(processRuns(a));
  EXPECT_FALSE(processRuns(b));
  EXPECT_TRUE(j.valid());
}

TEST_F(Jobs, AssignmentFaultAndEndedProcessesAreRefused) {
  auto j = job(0);
  auto p = start({"--stay"});
  // While the assign fault is in place the assignment fails and the job stays empty. Once the
  // process has ended, assigning it is refused with the same code.
  sim.addFault(std::string(sim::kOpJobAssign), "*", sim::FaultAction::Fail,
               platform::kErrorAccessDenied);
  EXPECT_TRUE(j.assign(p).hasCode(platform::kErrorAccessDenied));
  EXPECT_TRUE(j.processIds(8)->ids.empty());
  ASSERT_FALSE(p.terminate(1));
  ASSERT_TRUE(p.wait(base::Context::Background()).ok());
  EXPECT_TRUE(j.assign(p).hasCode(platform::kErrorAccessDenied));
  EXPECT_TRUE(j.setLimitFlags(0x1).hasCode(platform::kErrorInvalidParameter));
}

}  // namespace
