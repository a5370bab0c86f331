// RustDesk updates ordered by the server as they run for real: the agent
// installed as the service of a fresh simulated machine whose RustDesk
// 1.5.0.7 runs as the LocalSystem service, the development server handing
// out a signed "rustdesk-update" command, its release host serving the
// package that runs the fake updater, and the service's update journal
// between them. Also the agent killed while the updater runs.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e/agent_service_e2e.h"
#include "platform/sim/admin.h"
#include "release_host.h"
#include "rustdesk_update/update_journal.h"
#include "rustdesk_update/update_recovery.h"
#include "rustdesk_update/update_run.h"
#include "scenario.h"
#include "support/release_fixtures.h"
#include "support/rustdesk_update_machine.h"
#include "support/sim_processes.h"

namespace {

namespace ru = rustdesk_update;
using dravix::testing::AgentCycleE2E;
using std::chrono::seconds;

const std::string kPackage = std::string(SIGNED_FIXTURE_DIR) + "/rustdesk_release_1_5_1.exe";
const std::string kNewImage = std::string(SIGNED_FIXTURE_DIR) + "/rustdesk_signed_1_5_1_68.exe";

class RustDeskUpdateE2E : public AgentCycleE2E {
 protected:
  void SetUp() override {
    // The machine gets the update's RustDesk instead of the plain one.
    SimDevServerTest::SetUp();
    if (HasFatalFailure()) return;
    dravix::testing::arrangeRustDeskUpdateMachine(sim, {.identity = ""});
    if (HasFatalFailure()) return;
    // Passes come 20 times sooner than a minute, the updater's polls 20
    // times sooner than a second: room for the updater, three seconds a pass.
    sim.describe([](platform::sim::MachineDescription& m) { m.pauseDivisor = 20; });
    auto l = product::installedProductLayout(product::Flavor::Product);
    ASSERT_TRUE(l.ok()) << l.error().text();
    layout = *l;
    // The agent's installation makes its own data folders, with their access
    // lists.
    std::filesystem::remove_all(
        sim.hostPath(layout.DataDir.substr(0, layout.DataDir.rfind('\\'))));

    auto h = devserver::ReleaseHost::start({hostDir.path(), dataDir(), 0});
    ASSERT_TRUE(h.ok()) << h.error().text();
    host = std::move(*h);
    mapHosts(host->hostMap());
    auto r = dravix::testing::releaseFor(kPackage, "1.5.1", "1.5.1.68");
    ASSERT_TRUE(r.ok()) << r.error().text();
    release = *r;
    ASSERT_FALSE(dravix::testing::serveRelease(*host, release, kPackage, 1));
    ASSERT_FALSE(fixtures::installFakeUpdater(FAKE_UPDATER));
  }
  void TearDown() override {
    AgentCycleE2E::TearDown();
    if (host) host->stop();
  }

  void updater(nlohmann::json behaviour) {
    behaviour["image"] = kNewImage;
    ASSERT_FALSE(fixtures::scenario::writeSection(sim.root(), "updater", behaviour));
  }
  std::vector<nlohmann::json> updaterRuns() {
    auto lines = fixtures::scenario::readLedger(sim.root(), "updater");
    EXPECT_TRUE(lines.ok());
    return lines.ok() ? *lines : std::vector<nlohmann::json>{};
  }

  std::string queue(const devserver::CommandSpec& spec) {
    auto id = server().queueRustDeskUpdate(deviceID, spec);
    EXPECT_TRUE(id.ok()) << id.error().text();
    return id.ok() ? *id : "";
  }

  std::vector<devserver::CommandReport> updateReports(const std::string& id) {
    std::vector<devserver::CommandReport> out;
    for (auto& r : server().updates().reports(deviceID))
      if (r.id == id) out.push_back(r);
    return out;
  }
  bool acknowledged(const std::string& id) {
    for (const auto& r : updateReports(id))
      if (r.acknowledged) return true;
    return false;
  }

  // The journal's record of command `id` ({} when there is none).
  nlohmann::json record(const std::string& id) {
    for (const auto& r : stateJson(ru::kUpdateJournalFile).value("records", nlohmann::json::array()))
      if (r.value("id", "") == id) return r;
    return nlohmann::json::object();
  }

  bool lockPresent() {
    return sim.exists(base::winpath::join(layout.StateDir, ru::kUpdateLockFile));
  }

  devserver::testing::TempDir hostDir;
  std::unique_ptr<devserver::ReleaseHost> host;
  packages::RustDeskRelease release;
};

TEST_F(RustDeskUpdateE2E, ASignedUpdateRunsOnceAndIsReportedUntilAcknowledged) {
  updater({{"behavior", "good"}});
  connect();
  ASSERT_FALSE(HasFailure());
  // The first report is not acknowledged: the journal keeps the result and
  // sends it again with the next pass.
  server().updates().setAck(devserver::ReportAck::NotAccepted, 1);
  const std::string id = queue(dravix::testing::updateCommand(release));
  ASSERT_TRUE(waitFor([&] { return record(id).value("acknowledged", false); }, seconds(120)))
      << stateFile(ru::kUpdateJournalFile) << stateFile("connection-status.json");
  ASSERT_TRUE(acknowledged(id));

  const auto reports = updateReports(id);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_FALSE(reports[0].acknowledged);
  EXPECT_EQ(reports[1].body, reports[0].body);
  EXPECT_EQ(reports[1].outcome, "completed");
  const nlohmann::json report = reports[1].result;
  EXPECT_EQ(report.value("outcome", ""), "updated") << report.dump();
  EXPECT_EQ(report.value("previous_version", ""), "1.5.0.7");
  EXPECT_EQ(report.value("installed_version", ""), "1.5.1.68");
  EXPECT_EQ(report.value("configuration_preserved", false), true);
  EXPECT_EQ(report.value("agent_version", ""), "0.3.25");
  // The journal holds the same report, acknowledged; the status file too.
  const nlohmann::json stored = record(id);
  EXPECT_EQ(stored.value("state", ""), "completed");
  EXPECT_EQ(stored.value("acknowledged", false), true);
  EXPECT_EQ(stored.value("report", nlohmann::json()), report);
  EXPECT_EQ(stateJson(ru::kUpdateStatusFile), report);
  EXPECT_FALSE(lockPresent());
  EXPECT_EQ(updaterRuns().size(), 1u);

  // Delivered again, the command is answered from the journal: the cycle
  // stays connected, nothing runs, nothing more is reported, the record
  // stays as it was.
  const nlohmann::json recordBefore = record(id);
  server().updates().setReplay(true);
  server().requests().clearMemory();
  ASSERT_TRUE(waitFor(
      [&] {
        return server()
                   .requests()
                   .entriesFor(devserver::Listener::Executor, "/v1/native/software-msi/poll")
                   .size() >= 2;
      },
      seconds(60)));
  EXPECT_EQ(stateJson("connection-status.json").value("state", ""), "connected")
      << stateFile("connection-status.json");
  EXPECT_EQ(updaterRuns().size(), 1u);
  EXPECT_EQ(updateReports(id).size(), 2u);
  EXPECT_EQ(record(id), recordBefore);
}

// The agent dies while the updater runs: the job takes the updater with it,
// the lock and the "updating" status stay, the record left "accepted" is
// reported "unknown" once the service is back, the same command is never
// run again, and every later update stops at the lock.
TEST_F(RustDeskUpdateE2E, AnAgentKilledDuringTheUpdateLeavesTheLockAndAnUnknownResult) {
  updater({{"behavior", "never"}});
  connect();
  ASSERT_FALSE(HasFailure());
  const std::string id = queue(dravix::testing::updateCommand(release));
  ASSERT_TRUE(waitFor([&] { return !updaterRuns().empty(); }, seconds(120)))
      << stateFile("connection-status.json");
  const int updaterPid = updaterRuns().front().value("pid", 0);
  ASSERT_GT(updaterPid, 0);

  // Written before the updater started.
  EXPECT_EQ(record(id).value("state", ""), "accepted");
  EXPECT_FALSE(record(id).contains("report"));
  EXPECT_EQ(stateJson(ru::kUpdateStatusFile).value("outcome", ""), "updating");
  EXPECT_TRUE(lockPresent());

  const int agentPid = servicePid();
  ASSERT_GT(agentPid, 0);
  ASSERT_EQ(::kill(agentPid, SIGKILL), 0);
  EXPECT_TRUE(dravix::testing::eventually(
      [&] { return !dravix::testing::processRuns(static_cast<uint32_t>(updaterPid)); },
      std::chrono::milliseconds(1000)))
      << "the updater outlived the agent by a second";
  EXPECT_TRUE(lockPresent());
  EXPECT_EQ(stateJson(ru::kUpdateStatusFile).value("outcome", ""), "updating");
  EXPECT_EQ(record(id).value("state", ""), "accepted");

  // Back up: "unknown", with no report.
  ASSERT_TRUE(waitFor([&] { return servicePid() == 0; }, seconds(30)));
  agent("start");
  ASSERT_TRUE(waitFor([&] { return acknowledged(id); }, seconds(60)))
      << stateFile("connection-status.json");
  const auto reports = updateReports(id);
  EXPECT_EQ(reports.back().outcome, "unknown");
  EXPECT_TRUE(reports.back().result.is_null());
  EXPECT_EQ(updaterRuns().size(), 1u);

  // The same command again: refused, and the cycle says why.
  server().updates().setReplay(true);
  ASSERT_TRUE(waitFor([&] {
    return stateJson("connection-status.json").value("error", "") ==
           "command interrupted; result unknown";
  })) << stateFile("connection-status.json");
  EXPECT_EQ(updaterRuns().size(), 1u);
  server().updates().setReplay(false);

  // A new command stops at the lock.
  const std::string next = queue(dravix::testing::updateCommand(release));
  ASSERT_TRUE(waitFor([&] { return acknowledged(next); }, seconds(60)))
      << stateFile("connection-status.json");
  const nlohmann::json blocked = updateReports(next).back().result;
  EXPECT_EQ(blocked.value("outcome", ""), "blocked") << blocked.dump();
  EXPECT_EQ(blocked.value("error", ""), ru::kRollbackNotConfirmed);
  EXPECT_TRUE(lockPresent());
  EXPECT_EQ(updaterRuns().size(), 1u);
}

}  // namespace
