// The agent as it runs for real: "dravix-agent install" and "start" as
// separate processes on a fresh simulated machine, the service enrolling
// against the development server, cycling, and running signed work exactly
// once: a diagnostics command, also across a service killed in the middle of
// it, and software MSI jobs through the Windows Installer stand-in, also
// across a service stopped while the installer hangs; software EXE jobs
// with the fake installer's unique images likewise.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "base/winpath.h"
#include "dravix/origins.h"
#include "e2e/agent_service_e2e.h"
#include "fake_rustdesk_setup.h"
#include "identity/enrollment_config.h"
#include "platform/crypto.h"
#include "platform/registry.h"
#include "platform/sim/internal.h"
#include "platform/sim/programs.h"
#include "platform/sim/testing.h"
#include "product/layout.h"
#include "product/local_state.h"
#include "scenario.h"
#include "support/child_process.h"
#include "support/sim_devserver.h"
#include "support/sim_processes.h"
#include "support/software_exe_fixtures.h"

namespace {

using dravix::testing::AgentCycleE2E;
using dravix::testing::runChild;
using std::chrono::seconds;

TEST_F(AgentCycleE2E, EnrollsCyclesAndRunsASignedCommandExactlyOnce) {
  installAndStart();
  ASSERT_FALSE(HasFailure());

  // Pending until an administrator approves the device.
  ASSERT_TRUE(waitFor([&] { return !server().enrollment().pendingDevices().empty(); }));
  const std::string deviceID = server().enrollment().pendingDevices().front();
  ASSERT_TRUE(waitFor([&] {
    return stateJson("connection-status.json").value("error", "") == "enrollment pending approval";
  }));
  server().enrollment().approve(deviceID);

  ASSERT_TRUE(waitFor([&] {
    return stateJson("connection-status.json").value("state", "") == "connected";
  })) << stateFile("connection-status.json");
  identity::EnrollmentConfig stored;
  ASSERT_FALSE(product::readLocalJSON(layout.EnrollmentConfigPath, stored));
  EXPECT_EQ(stored.Token, "");
  EXPECT_EQ(stored.AuthorityPin, pin());
  ASSERT_TRUE(server().lastInventory(deviceID).has_value());
  ASSERT_TRUE(server().lastDiagnostics(deviceID).has_value());
  EXPECT_EQ((*server().lastDiagnostics(deviceID))["rustdesk"]["rustdesk_version"], "1.5.1.0");
  // This server does not offer the software inventories: the first one's 404
  // ends each cycle there, connected, and the EXE inventory is never sent.
  EXPECT_TRUE(server().devices().received(deviceID, devserver::kSoftwareInventoryPath).has_value());
  EXPECT_FALSE(server().devices().received(deviceID, devserver::kExeInventoryPath).has_value());

  // One signed diagnostics command: journaled, run once, acknowledged.
  devserver::CommandSpec spec;
  spec.operation = "diagnostics";
  auto first = server().queueCommand(deviceID, spec);
  ASSERT_TRUE(first.ok()) << first.error().text();
  ASSERT_TRUE(waitFor([&] {
    auto reports = reportsFor(deviceID, *first);
    // The server counts the acknowledgement when it answers; the agent
    // records it in its journal right after.
    auto journal = stateJson("native-command-journal.json");
    return !reports.empty() && reports.back().acknowledged && journal["records"].size() == 1 &&
           journal["records"][0].value("acknowledged", false);
  }));
  auto reports = reportsFor(deviceID, *first);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].outcome, "completed");
  EXPECT_EQ(reports[0].result["tool"], "dRAVix native diagnostics");
  auto journal = stateJson("native-command-journal.json");
  ASSERT_EQ(journal["records"].size(), 1u);
  EXPECT_EQ(journal["records"][0]["id"], *first);
  EXPECT_EQ(journal["records"][0]["state"], "completed");
  EXPECT_EQ(journal["records"][0]["acknowledged"], true);

  // The second command's end is never recorded: when the server hands it
  // out, the journal write after the next one (the "accepted" record) is
  // made to hang. The service is then killed.
  const std::string journalPath =
      base::winpath::join(layout.StateDir, "native-command-journal.json");
  std::atomic<bool> armed{false};
  server().handle(devserver::Listener::Executor, "POST", devserver::kJobsPollPath,
                  [&](const devserver::RequestRecord& r) {
                    devserver::Reply reply = server().jobs().poll(r);
                    if (reply.body.is_object() && !reply.body["job"].is_null() && !armed) {
                      EXPECT_FALSE(platform::sim::addFault(
                          {std::string(platform::sim::kOpFileMoveTo), journalPath,
                           platform::sim::FaultAction::Hang, 0, 1, 1}));
                      armed = true;
                    }
                    return reply;
                  });
  auto second = server().queueCommand(deviceID, spec);
  ASSERT_TRUE(second.ok());
  ASSERT_TRUE(waitFor([&] { return armed && platform::sim::listFaults()->empty(); }));
  journal = stateJson("native-command-journal.json");
  ASSERT_EQ(journal["records"].size(), 2u);
  EXPECT_EQ(journal["records"][1]["id"], *second);
  EXPECT_EQ(journal["records"][1]["state"], "accepted");
  const int pid = servicePid();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);

  // Restarted, the agent reports the command as "unknown" and never runs it.
  ASSERT_TRUE(waitFor([&] { return servicePid() != pid && servicePid() == 0; }, seconds(15)));
  server().jobs().setReplay(true);
  agent("start");
  ASSERT_TRUE(waitFor([&] {
    auto r = reportsFor(deviceID, *second);
    return !r.empty() && r.back().acknowledged;
  }));
  reports = reportsFor(deviceID, *second);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].outcome, "unknown");
  EXPECT_TRUE(reports[0].result.is_null());

  // The server sends the very same envelope again: refused, never run.
  ASSERT_TRUE(waitFor([&] {
    return stateJson("connection-status.json").value("error", "") ==
           "command interrupted; result unknown";
  })) << stateFile("connection-status.json");
  journal = stateJson("native-command-journal.json");
  EXPECT_EQ(journal["records"][1]["state"], "accepted");
  EXPECT_EQ(reportsFor(deviceID, *second).size(), 1u);

  agent("stop");
  agent("uninstall-service");
}

std::string readHost(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string sha256Hex(const std::string& bytes) {
  auto d = platform::digest(platform::HashAlgorithm::Sha256,
                            {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (uint8_t b : d.ok() ? *d : std::vector<uint8_t>{}) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

TEST_F(AgentCycleE2E, SoftwareMSIJobsRunOnceAndAnUnconfirmedRunBlocksTheStage) {
  const std::string msiexec = "C:\\Windows\\System32\\msiexec.exe";
  const std::string product = "{6F1C5A2E-8B3D-4E7A-9C21-0D4F5B6A7C81}";
  sim.writeFile(msiexec, "MZ");
  ASSERT_FALSE(platform::sim::addProgram(msiexec, DRAVIX_FAKE_MSIEXEC));
  auto runs = [&] {
    auto ledger = fixtures::scenario::readLedger(sim.root(), "msiexec");
    EXPECT_TRUE(ledger.ok()) << ledger.error().text();
    return ledger.ok() ? ledger->size() : 0;
  };
  auto msiReports = [&](const std::string& deviceID, const std::string& id) {
    std::vector<devserver::CommandReport> out;
    for (auto& r : server().softwareMSI().reports(deviceID))
      if (r.id == id) out.push_back(r);
    return out;
  };
  auto polls = [&] {
    return server()
        .requests()
        .entriesFor(devserver::Listener::Executor, "/v1/native/software-msi/poll")
        .size();
  };

  server().enrollment().setAutoApprove(true);
  installAndStart();
  ASSERT_TRUE(waitFor([&] {
    return stateJson("connection-status.json").value("state", "") == "connected";
  })) << stateFile("connection-status.json");
  const std::string deviceID = stateJson("identity.json").value("device_id", "");

  // An install from the executor origin: the receipt comes first, the
  // installer runs once, the product registers, the result is acknowledged.
  auto queue = [&](const std::string& fixture, const std::string& version) {
    const std::string bytes = readHost(std::string(DRAVIX_MSI_FIXTURE_DIR) + "/" + fixture);
    EXPECT_FALSE(bytes.empty()) << fixture;
    server().packages().put(deviceID, bytes);
    devserver::CommandSpec spec;
    spec.software = nlohmann::json{{"action", "install"},
                                   {"product_code", product},
                                   {"version", version},
                                   {"size", bytes.size()},
                                   {"sha256", sha256Hex(bytes)}}
                        .dump();
    auto id = server().queueSoftwareMSI(deviceID, spec);
    EXPECT_TRUE(id.ok()) << id.error().text();
    return id.ok() ? *id : "";
  };
  const std::string first = queue("sample-x64-1.2.0.msi", "1.2.0");
  ASSERT_TRUE(waitFor([&] {
    auto r = msiReports(deviceID, first);
    return !r.empty() && r.back().acknowledged &&
           stateJson("software-msi-receipt.json").value("reported", false);
  }));
  auto reports = msiReports(deviceID, first);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].result["outcome"], "installed");
  EXPECT_EQ(reports[0].result["after"]["version"], "1.2.0");
  EXPECT_EQ(runs(), 1u);
  auto receipt = stateJson("software-msi-receipt.json");
  EXPECT_EQ(receipt["id"], first);
  EXPECT_EQ(receipt["reported"], true);

  // The same job delivered again: the installer does not run again.
  server().softwareMSI().setReplay(true);
  const std::size_t before = polls();
  ASSERT_TRUE(waitFor([&] { return polls() >= before + 3; }));
  server().softwareMSI().setReplay(false);
  EXPECT_EQ(runs(), 1u);

  // The installer hangs and the service is stopped: the run cannot be
  // confirmed, and the stage takes no further job.
  ASSERT_FALSE(fixtures::scenario::writeSection(sim.root(), "msiexec", {{"hang", true}}));
  const std::string second = queue("sample-x64-1.3.0.msi", "1.3.0");
  ASSERT_TRUE(waitFor([&] { return runs() == 2u; }));
  agent("stop");
  receipt = stateJson("software-msi-receipt.json");
  EXPECT_EQ(receipt["id"], second);
  EXPECT_EQ(receipt["result"]["outcome"], "unknown");
  EXPECT_EQ(receipt["result"]["error"], "Windows Installer completion could not be confirmed");

  ASSERT_FALSE(fixtures::scenario::writeSection(sim.root(), "msiexec", nlohmann::json::object()));
  agent("start");
  ASSERT_TRUE(waitFor([&] {
    auto r = msiReports(deviceID, second);
    return !r.empty() && r.back().acknowledged;
  }));
  EXPECT_EQ(msiReports(deviceID, second).back().result["outcome"], "unknown");
  const std::size_t blocked = polls();
  const std::size_t cycles = server().inventoryCount(deviceID);
  ASSERT_TRUE(waitFor([&] { return server().inventoryCount(deviceID) >= cycles + 3; }));
  EXPECT_EQ(polls(), blocked);
  EXPECT_EQ(runs(), 2u);
}

TEST_F(AgentCycleE2E, SoftwareEXEJobsRunOnceAndAnUnconfirmedRunBlocksTheStage) {
  ASSERT_FALSE(dravix::testing::installFakeInstaller());
  connect();
  ASSERT_FALSE(HasFailure());
  const std::string receiptPath = base::winpath::join(layout.StateDir, "software-exe-receipt.json");
  auto ledger = [&](const std::string& event) {
    std::vector<nlohmann::json> out;
    auto lines = fixtures::scenario::readLedger(sim.root(), "software-installer");
    EXPECT_TRUE(lines.ok());
    for (const auto& l : lines.ok() ? *lines : std::vector<nlohmann::json>())
      if (l["event"] == event) out.push_back(l);
    return out;
  };
  auto exeReports = [&](const std::string& id) {
    std::vector<devserver::CommandReport> out;
    for (auto& r : server().softwareEXE().reports(deviceID))
      if (r.id == id) out.push_back(r);
    return out;
  };
  auto polls = [&] {
    return server()
        .requests()
        .entriesFor(devserver::Listener::Executor, "/v1/native/software-exe/poll-guid")
        .size();
  };
  const nlohmann::json registration = {
      {"view", "64"}, {"key", dravix::testing::kSampleEXEKey}, {"display_version", "2.1"}};
  // A new installer doing `entry` (and recording the receipt), served and
  // ordered.
  int images = 0;
  auto queue = [&](nlohmann::json entry) {
    auto image = dravix::testing::makeInstallerImage(sim.root() + "/installer-" +
                                                     std::to_string(++images) + ".exe");
    EXPECT_TRUE(image.ok());
    if (!image.ok()) return std::string();
    entry["record_files"] = {receiptPath};
    EXPECT_FALSE(dravix::testing::setInstallerEntry(sim.root(), image->sha256, entry));
    EXPECT_FALSE(server().exePackages().putFile(deviceID, image->path));
    auto id = server().queueSoftwareEXE(
        deviceID,
        dravix::testing::exeCommand(dravix::testing::exePolicy("install", "2.1", *image)));
    EXPECT_TRUE(id.ok()) << id.error().text();
    return id.ok() ? *id : std::string();
  };

  // An install whose installer leaves a child for a second: the receipt
  // comes first, the result only once the child has ended, and it is
  // reported again until the server acknowledges it.
  server().softwareEXE().setAck(devserver::ReportAck::NotAccepted, 1);
  const std::string first = queue({{"register", registration}, {"child_seconds", 1}});
  ASSERT_TRUE(waitFor([&] {
    auto r = exeReports(first);
    return !r.empty() && r.back().acknowledged &&
           stateJson("software-exe-receipt.json").value("reported", false);
  }));
  auto reports = exeReports(first);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_FALSE(reports[0].acknowledged);
  EXPECT_EQ(reports[1].result["outcome"], "installed");
  EXPECT_EQ(reports[1].result["after"], nlohmann::json({{"present", true}, {"version", "2.1"}}));
  auto started = ledger("start");
  auto ended = ledger("end");
  ASSERT_EQ(started.size(), 2u);  // the installer and its child
  ASSERT_EQ(ended.size(), 2u);
  EXPECT_EQ(started[0]["args"], nlohmann::json({"/S"}));
  EXPECT_EQ(started[0]["cwd"], layout.StateDir);
  for (const auto& line : {started[0], ended[1]}) {
    ASSERT_TRUE(line["files"][receiptPath].is_string());
    auto seen = nlohmann::json::parse(line["files"][receiptPath].get<std::string>());
    EXPECT_EQ(seen["id"], first);
    EXPECT_FALSE(seen.contains("result")) << line;
  }

  // The same job delivered again: nothing runs again.
  server().softwareEXE().setReplay(true);
  const std::size_t before = polls();
  ASSERT_TRUE(waitFor([&] { return polls() >= before + 3; }));
  server().softwareEXE().setReplay(false);
  EXPECT_EQ(ledger("start").size(), 2u);

  // The installer hangs and the service is stopped: the run cannot be
  // confirmed, the installer is killed with its job, and the stage takes no
  // further job.
  ASSERT_FALSE(platform::deleteLocalMachineKey(
      std::string("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\") +
          dravix::testing::kSampleEXEKey,
      platform::RegistryView::Bits64));
  const std::string second = queue({{"hang", true}});
  ASSERT_TRUE(waitFor([&] { return ledger("start").size() == 3u; }));
  const uint32_t hung = ledger("start")[2]["pid"].get<uint32_t>();
  agent("stop");
  auto receipt = stateJson("software-exe-receipt.json");
  EXPECT_EQ(receipt["id"], second);
  EXPECT_EQ(receipt["result"]["outcome"], "unknown");
  EXPECT_EQ(receipt["result"]["error"], "EXE process completion could not be confirmed");
  EXPECT_TRUE(waitFor([&] { return !dravix::testing::processRuns(hung); }, seconds(5)));

  queue({{"register", registration}});
  agent("start");
  ASSERT_TRUE(waitFor([&] {
    auto r = exeReports(second);
    return !r.empty() && r.back().acknowledged;
  }));
  EXPECT_EQ(exeReports(second).back().result["outcome"], "unknown");
  const std::size_t blocked = polls();
  const std::size_t cycles = server().inventoryCount(deviceID);
  ASSERT_TRUE(waitFor([&] { return server().inventoryCount(deviceID) >= cycles + 3; }));
  EXPECT_EQ(polls(), blocked);
  EXPECT_EQ(ledger("start").size(), 3u);
}

}  // namespace
