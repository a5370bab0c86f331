// The agent's own update as it runs for real on a fresh simulated machine:
// the 0.3.25 agent build installed as the service, the development server
// offering the signed 0.3.26 build, the service staging it and starting the
// worker, and the worker swapping the executable under the service manager.
// Also a worker killed at each of its actions, and the rollback when the new
// agent never completes a cycle.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "e2e/agent_service_e2e.h"
#include "lifecycle/self_update_state.h"
#include "platform/sim/admin.h"
#include "platform/sim/testing.h"
#include "product/status_files.h"
#include "support/agent_builds.h"
#include "support/sim_processes.h"

namespace {

using dravix::testing::AgentCycleE2E;
using std::chrono::seconds;

constexpr const char* kCurrentVersion = DRAVIX_AGENT_VERSION_CURRENT;
constexpr const char* kNextVersion = DRAVIX_AGENT_VERSION_NEXT;

std::string readHost(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class SelfUpdateE2E : public AgentCycleE2E {
 protected:
  void SetUp() override {
    AgentCycleE2E::SetUp();
    if (HasFatalFailure()) return;
    for (const char* build : {DRAVIX_AGENT_BUILD_CURRENT, DRAVIX_AGENT_BUILD_NEXT})
      if (auto unfit = dravix::testing::agentUpdateUnfit(build); !unfit.empty())
        GTEST_SKIP() << unfit;
    agentPath = DRAVIX_AGENT_BUILD_CURRENT;
    current = readHost(DRAVIX_AGENT_BUILD_CURRENT);
    next = readHost(DRAVIX_AGENT_BUILD_NEXT);
  }

  void offerNext() {
    devserver::AgentUpdateOffer offer;
    offer.version = kNextVersion;
    offer.bytes = next;
    server().agentUpdates().offer(deviceID, offer);
  }

  std::string updateFile(std::string_view name) {
    return sim.hostPath(lifecycle::selfUpdatePath(layout, name));
  }
  nlohmann::json updateState() {
    auto j = nlohmann::json::parse(readHost(updateFile(lifecycle::kSelfUpdateStateName)), nullptr,
                                   false);
    return j.is_object() ? j : nlohmann::json::object();
  }
  std::string phaseAndOutcome() {
    auto s = updateState();
    return s.value("phase", "") + "/" + s.value("outcome", "");
  }

  // The device's acknowledged agent-update report, empty until there is one.
  std::string acknowledgedOutcome() {
    for (auto& r : server().agentUpdates().reports())
      if (r.deviceID == deviceID && r.accepted) return r.outcome;
    return {};
  }

  // Running sim processes whose image is "worker.exe".
  std::vector<int> workers() {
    std::vector<int> out;
    const std::string image = updateFile(lifecycle::kSelfUpdateWorkerName);
    for (int pid : platform::sim::recordedProcesses())
      if (dravix::testing::processRuns(static_cast<uint32_t>(pid)) &&
          processImage(pid).rfind(image, 0) == 0)
        out.push_back(pid);
    return out;
  }

  std::string installedFile() { return readHost(sim.hostPath(layout.Executable)); }
  std::string processImage(int pid) {
    char buf[4096];
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  }

  std::string current;
  std::string next;
};

TEST_F(SelfUpdateE2E, ASignedUpdateSwapsTheServiceToTheNewBuild) {
  connect();
  ASSERT_FALSE(HasFailure());
  const int oldPid = servicePid();
  ASSERT_GT(oldPid, 0);

  // The worker's first file operation (its lock) waits: what is on disk
  // then was written before the worker did anything.
  const std::string lock = lifecycle::selfUpdatePath(layout, lifecycle::kSelfUpdateLockName);
  platform::sim::FaultRule hold{
      std::string(platform::sim::kOpFileOpen), lock, platform::sim::FaultAction::Delay, 0, 1, 0};
  hold.delayMs = 3000;
  ASSERT_FALSE(platform::sim::addFault(hold));
  offerNext();
  ASSERT_TRUE(waitFor([&] { return platform::sim::listFaults()->empty(); }));
  auto staged = updateState();
  EXPECT_EQ(staged["phase"], "staged") << staged.dump();
  EXPECT_EQ(staged["from_version"], kCurrentVersion);
  EXPECT_EQ(staged["command"]["version"], kNextVersion);
  EXPECT_EQ(servicePid(), oldPid);
  const std::vector<int> running = workers();
  ASSERT_EQ(running.size(), 1u);
  const int worker = running[0];

  // The worker stops the service and lives on to start it again.
  ASSERT_TRUE(waitFor([&] { return !dravix::testing::processRuns(oldPid); }, seconds(30)));
  EXPECT_TRUE(dravix::testing::processRuns(static_cast<uint32_t>(worker)));

  ASSERT_TRUE(waitFor([&] { return phaseAndOutcome() == "completed/updated"; }, seconds(60)))
      << updateState().dump();
  const int newPid = servicePid();
  ASSERT_GT(newPid, 0);
  EXPECT_NE(newPid, oldPid);
  EXPECT_EQ(processImage(newPid), sim.hostPath(layout.Executable));
  EXPECT_TRUE(installedFile() == next);
  EXPECT_TRUE(readHost(updateFile(lifecycle::kSelfUpdatePreviousName)) == current);
  EXPECT_EQ(stateJson("inventory.json").value("agent_version", ""), kNextVersion);
  ASSERT_TRUE(waitFor([&] {
    auto sent = server().lastInventory(deviceID);
    return sent && sent->value("agent_version", "") == kNextVersion;
  }));

  ASSERT_TRUE(waitFor([&] { return !acknowledgedOutcome().empty(); }));
  EXPECT_EQ(acknowledgedOutcome(), "updated");
  ASSERT_TRUE(waitFor([&] { return updateState().value("acknowledged", false); }));
  EXPECT_EQ(phaseAndOutcome(), "completed/updated");
}

// A worker that dies at one of its actions leaves the update staged; once
// the service runs again and the staging is old, the cycle reports it as
// "unknown".
TEST_F(SelfUpdateE2E, AWorkerKilledAtEachActionLeavesItStagedThenUnknown) {
  struct Case {
    const char* action;
    std::string op;
    std::string object;  // a path in the install directory, or the service
  };
  const std::vector<Case> cases = {
      {"stop control", "service.control", dravix::testing::kAgentServiceName},
      {"install move", std::string(platform::sim::kOpFileMove), "package"},
      {"start", "service.start", dravix::testing::kAgentServiceName},
  };
  connect();
  ASSERT_FALSE(HasFailure());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    const std::string object =
        c.object == "package" ? lifecycle::selfUpdatePath(layout, lifecycle::kSelfUpdatePackageName)
                              : c.object;
    ASSERT_FALSE(
        platform::sim::addFault({c.op, object, platform::sim::FaultAction::Exit, 0, 1, 0}));
    const std::size_t reported = server().agentUpdates().reports().size();
    offerNext();
    ASSERT_TRUE(waitFor([&] { return platform::sim::listFaults()->empty(); }));
    ASSERT_TRUE(waitFor([&] { return workers().empty(); }, seconds(10)));
    EXPECT_EQ(phaseAndOutcome(), "staged/");

    if (servicePid() == 0) agent("start");
    // Staged 300 s ago as far as the cycle can tell.
    lifecycle::SelfUpdateState state;
    ASSERT_FALSE(lifecycle::readSelfUpdateState(layout, state));
    state.UpdatedAt -= lifecycle::kStagedUpdateLifetimeSeconds;
    ASSERT_FALSE(lifecycle::writeSelfUpdateState(layout, state));
    ASSERT_TRUE(waitFor([&] { return phaseAndOutcome() == "completed/unknown"; }))
        << updateState().dump();
    ASSERT_TRUE(waitFor([&] {
      auto r = server().agentUpdates().reports();
      return r.size() > reported && r.back().accepted;
    }));
    EXPECT_EQ(server().agentUpdates().reports().back().outcome, "unknown");
  }
}

// The new build never completes a cycle (the server refuses its
// inventory) while the old one was seen connected after the staging: the
// worker waits its full 120 s for the new agent's health, then puts the old
// file back and starts it again.
TEST_F(SelfUpdateE2E, SlowAnUpdateWhoseNewBuildNeverConnectsIsRolledBack) {
  connect();
  ASSERT_FALSE(HasFailure());
  server().devices().setRefusedInventoryVersion(kNextVersion);

  // The worker waits at its lock while the old agent cycles on.
  const std::string lock = lifecycle::selfUpdatePath(layout, lifecycle::kSelfUpdateLockName);
  platform::sim::FaultRule hold{
      std::string(platform::sim::kOpFileOpen), lock, platform::sim::FaultAction::Delay, 0, 1, 0};
  hold.delayMs = 5000;
  ASSERT_FALSE(platform::sim::addFault(hold));
  offerNext();
  ASSERT_TRUE(waitFor([&] { return platform::sim::listFaults()->empty(); }));
  const std::int64_t stagedAt = updateState().value("updated_at", std::int64_t{0});
  ASSERT_GT(stagedAt, 0);
  ASSERT_TRUE(waitFor(
      [&] {
        product::ConnectionStatus status;
        return !product::readLocalJSON(
                   base::winpath::join(layout.StateDir, product::kConnectionStatusFileName),
                   status) &&
               status.State == product::kConnectionConnected &&
               base::toUnixSeconds(status.CheckedAt) > stagedAt;
      },
      seconds(5)))
      << stateFile("connection-status.json");

  // The new build runs and sends its inventory, which is refused.
  ASSERT_TRUE(waitFor([&] {
    auto sent = server().lastInventory(deviceID);
    return sent && sent->value("agent_version", "") == kNextVersion;
  }));
  EXPECT_TRUE(installedFile() == next);

  ASSERT_TRUE(waitFor([&] { return phaseAndOutcome() == "completed/rolled_back"; }, seconds(200)))
      << updateState().dump();
  EXPECT_TRUE(installedFile() == current);
  const int pid = servicePid();
  ASSERT_GT(pid, 0);
  EXPECT_EQ(processImage(pid), sim.hostPath(layout.Executable));
  ASSERT_TRUE(waitFor([&] {
    auto sent = server().lastInventory(deviceID);
    return sent && sent->value("agent_version", "") == kCurrentVersion;
  }));
  ASSERT_TRUE(waitFor([&] { return !acknowledgedOutcome().empty(); }));
  EXPECT_EQ(acknowledgedOutcome(), "rolled_back");
}

}  // namespace
