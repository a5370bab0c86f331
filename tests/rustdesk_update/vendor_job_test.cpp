// Vendor programs in a job on a sim machine, with real processes: the fake
// vendor program records its arguments in the machine's ledger and starts
// children that stay, resist termination, or are RustDesk's tray.
#include "rustdesk_update/vendor_job.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "platform/command_line.h"
#include "platform/sim/programs.h"
#include "platform/sim/testing.h"
#include "platform/system_error.h"
#include "support/child_process.h"
#include "support/sim_machine.h"
#include "scenario.h"
#include "support/sim_processes.h"

namespace {

namespace sim = platform::sim;
using dravix::testing::eventually;
using dravix::testing::processRuns;
using rustdesk_update::startVendorProcess;
using rustdesk_update::vendorJob;
using namespace std::chrono_literals;

// The space in the folder name makes the program path need quoting on the command line;
// CommandLineSplitsBackIntoTheArguments round-trips both this path and one without a space.
constexpr const char* kVendor = "C:\\Vendor Tools\\setup.exe";
constexpr const char* kRustDesk = "C:\\Program Files\\RustDesk\\RustDesk.exe";

class VendorJob : public dravix::testing::SimMachineTest {
 protected:
  void SetUp() override {
    // Both programs are registered before any test starts them; addProgram gives a false value on
    // success, hence ASSERT_FALSE.
    ASSERT_FALSE(sim::addProgram(kVendor, FAKE_VENDOR));
    // The installed RustDesk: the fake vendor program too, which does what
    // the scenario says when started with an argument it does not know.
    ASSERT_FALSE(sim::addProgram(kRustDesk, FAKE_VENDOR));
  }

  // Reads the lines the fake program appended to the sim machine's "vendor" ledger, one JSON
  // object per start; a failed read fails the test and gives an empty list, so callers' size
  // checks fail instead of indexing nothing.
  std::vector<nlohmann::json> ledger() {
    auto lines = fixtures::scenario::readLedger(sim.root(), "vendor");
    EXPECT_TRUE(lines.ok());
    return lines.ok() ? *lines : std::vector<nlohmann::json>();
  }

  // On a failed start the test is marked failed and a default vendorJob is returned, so the rest
  // of the test runs against an empty job rather than stopping.
  vendorJob start(const std::vector<std::string>& args) {
    auto job = startVendorProcess(kVendor, "", args);
    EXPECT_TRUE(job.ok()) << (job.ok() ? "" : job.error().text());
    return job.ok() ? std::move(*job) : vendorJob();
  }

  // The job's processes once its main process has ended.
  std::vector<uint32_t> descendants(vendorJob& job) {
    // Waiting first means the listing taken next is of what the program left behind. The
    // background context has no deadline, so a main process that never ends hangs the test.
    EXPECT_TRUE(job.process.wait(base::Context::Background()).ok());
    auto ids = job.pids();
    EXPECT_TRUE(ids.ok()) << (ids.ok() ? "" : ids.error().text());
    return ids.ok() ? *ids : std::vector<uint32_t>();
  }
};

TEST_F(VendorJob, CommandLineSplitsBackIntoTheArguments) {
  const std::vector<std::string> args = {"plain", "with space", "say \"hi\"", "", "trail\\",
                                         "back\\\\\"slash", "tab\there", "--update"};
  for (const std::string exe : {"C:\\Vendor\\setup.exe", kVendor}) {
    auto split = platform::splitCommandLine(rustdesk_update::vendorCommandLine(exe, args));
    // Element 0 is the program itself, so the split has one entry more than the arguments; the
    // empty string, the trailing backslash, the quote after two backslashes and the tab must each
    // come back unchanged.
    ASSERT_EQ(split.size(), args.size() + 1);
    EXPECT_EQ(split[0], exe);
    EXPECT_EQ(std::vector<std::string>(split.begin() + 1, split.end()), args);
  }
}

TEST_F(VendorJob, ArgumentsReachTheProgramIntact) {
  const std::vector<std::string> args = {"with space", "say \"hi\"", "", "trail\\", "tab\there"};
  auto job = start(args);
  // With no scenario written, the fake program leaves nothing behind for these arguments, so the
  // job is empty once it has ended.
  EXPECT_TRUE(descendants(job).empty());
  auto lines = ledger();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["args"], nlohmann::json(args));
  // The ledger's pid is the main process's ID, so the program that recorded the arguments is the
  // one the job started.
  EXPECT_EQ(lines[0]["pid"], job.process.id());
  EXPECT_TRUE(job.onlyBackground(kRustDesk));  // an empty job
  EXPECT_FALSE(job.killAndClose());
}

TEST_F(VendorJob, ChildOutlivesItsParentInTheJobUntilKilled) {
  auto job = start({"--child"});
  auto ids = descendants(job);
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_NE(ids[0], job.process.id());
  EXPECT_TRUE(processRuns(ids[0]));
  EXPECT_FALSE(job.onlyBackground(kRustDesk));
  // killAndClose gives no error once the child is gone, and the job is closed afterwards.
  EXPECT_FALSE(job.killAndClose());
  EXPECT_FALSE(job.open());
  EXPECT_FALSE(processRuns(ids[0]));
}

TEST_F(VendorJob, TrayChildIsBackgroundAndSurvivesRelease) {
  // The tray stays.
  ASSERT_FALSE(fixtures::scenario::writeSection(sim.root(), "vendor", {{"action", nlohmann::json::array({"--stay"})}}));
  // RustDesk is started by the vendor program's child with --tray, an argument it does not know,
  // so it follows the scenario section above and stays running.
  auto job = start({"--tray-child", kRustDesk});
  auto ids = descendants(job);
  ASSERT_EQ(ids.size(), 1u);
  // The tray writes its ledger line on its own schedule, so the test polls for the second line for
  // up to a second.
  ASSERT_TRUE(eventually([&] { return ledger().size() == 2; }, 1s));
  EXPECT_EQ(ledger()[1]["args"], nlohmann::json({"--tray"}));
  // onlyBackground compares members with the given path: the same tray counts as background for
  // kRustDesk but not for the x86 path.
  EXPECT_TRUE(job.onlyBackground(kRustDesk));
  EXPECT_FALSE(job.onlyBackground("C:\\Program Files (x86)\\RustDesk\\RustDesk.exe"));
  // After release the job is no longer open, and the tray, checked 300 ms later, still runs,
  // unlike the child ended by killAndClose in the previous test.
  ASSERT_FALSE(job.release());
  EXPECT_FALSE(job.open());
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(processRuns(ids[0]));
}

TEST_F(VendorJob, GoingAwayWithoutReleaseKillsTheJob) {
  uint32_t child = 0;
  {
    // The job goes out of scope without release or killAndClose; its destruction must end the
    // child within a second.
    auto job = start({"--child"});
    auto ids = descendants(job);
    ASSERT_EQ(ids.size(), 1u);
    child = ids[0];
  }
  EXPECT_TRUE(eventually([&] { return !processRuns(child); }, 1s));
}

TEST_F(VendorJob, ChildResistingTerminationIsStillRunning) {
  auto job = start({"--resisting-child"});
  auto ids = descendants(job);
  ASSERT_EQ(ids.size(), 1u);
  // Twenty listings 100 ms apart against a child that holds out for 5 s.
  const auto began = std::chrono::steady_clock::now();
  // The child holds out 5 s, longer than the 20 listings take, so the call gives
  // kUpdaterDescendantsRunning; the job is closed all the same and the child still runs.
  auto err = rustdesk_update::detail::killAndClose(job, 20, 100ms);
  EXPECT_EQ(err.text(), rustdesk_update::kUpdaterDescendantsRunning);
  // Twenty listings leave nineteen 100 ms gaps, so at least 1900 ms must pass before the call
  // gives up.
  EXPECT_GE(std::chrono::steady_clock::now() - began, 1900ms);
  EXPECT_FALSE(job.open());
  EXPECT_TRUE(processRuns(ids[0]));
}

TEST_F(VendorJob, ListThatDisagreesWithItsCountIsIncomplete) {
  auto job = start({"--child"});
  ASSERT_EQ(descendants(job).size(), 1u);
  // With the assigned-count query failing, pids() cannot check its list against the count and
  // reports kUpdaterProcessListIncomplete carrying no system code, not the injected one.
  sim.addFault(std::string(sim::kOpJobAssignedCount), "*", sim::FaultAction::Fail, 1);
  auto ids = job.pids();
  ASSERT_FALSE(ids.ok());
  EXPECT_EQ(ids.error().text(), rustdesk_update::kUpdaterProcessListIncomplete);
  EXPECT_FALSE(ids.error().code().has_value());
  sim.addFault(std::string(sim::kOpJobAssignedCount), "*", sim::FaultAction::Fail, 1);
  // onlyBackground lists the job too, and answers false when that listing is incomplete.
  EXPECT_FALSE(job.onlyBackground(kRustDesk));
}

TEST_F(VendorJob, FailedStepsLeaveNothingRunning) {
  struct Case {
    std::string_view op;
    uint32_t code;
  };
  for (const auto& c : {Case{sim::kOpJobAssign, platform::kErrorAccessDenied},
                        Case{sim::kOpJobLimit, platform::kErrorInvalidParameter},
                        Case{sim::kOpJobCreate, platform::kErrorAccessDenied}}) {
    SCOPED_TRACE(c.op);
    // Each case fails one step of setting up the job: the start must fail with that step's code
    // and leave no process behind.
    sim.addFault(std::string(c.op), "*", sim::FaultAction::Fail, c.code);
    auto job = startVendorProcess(kVendor, "", {"--child"});
    ASSERT_FALSE(job.ok());
    EXPECT_TRUE(job.error().hasCode(c.code));
    EXPECT_TRUE(eventually([] { return sim::recordedProcesses().empty(); }, 1s));
  }
  // The fake program writes a ledger line when it runs, so an empty ledger shows none of the
  // failed starts ran its code.
  EXPECT_TRUE(ledger().empty());
  // A program that cannot start.
  auto missing = startVendorProcess("C:\\Vendor\\missing.exe", "", {});
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().hasCode(platform::kErrorPathNotFound));
}

TEST_F(VendorJob, KilledOwnerTakesItsMembersWithinASecond) {
  // The owner prints the job's IDs only once the first listed process is not its main one, so the
  // first number read is a member other than the vendor program's main process.
  dravix::testing::Child owner({VENDOR_JOB_OWNER, kVendor, "--child"});
  ASSERT_TRUE(owner.started());
  std::istringstream line(owner.readLine());
  uint32_t member = 0;
  ASSERT_TRUE(line >> member);
  ASSERT_TRUE(processRuns(member));
  owner.kill();
  // The owner sleeps until killed, so wait() reports the kill as -1; the job's member must then
  // end within a second.
  EXPECT_EQ(owner.wait(), -1);
  EXPECT_TRUE(eventually([&] { return !processRuns(member); }, 1s));
}

}  // namespace
