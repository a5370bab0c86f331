/*
 * Tests finding the installed RustDesk executable, the inventory record with its JSON form, and
 * the RustDesk service status probe. The candidate search is first tested alone: stat and version
 * queries come from lambdas that answer from maps and record each path asked. The rest runs on a
 * simulated machine where a fake RustDesk is installed from PE fixtures, faults fail chosen
 * operations and junctions redirect paths. Service checks poll, because the simulated manager
 * changes states asynchronously. The last tests run the fake RustDesk and agent programs as child
 * processes and compare their exit codes and output.
 */
#include "inventory/inventory.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <thread>

#include "inventory/rustdesk.h"
#include "fake_rustdesk_setup.h"
#include "scenario.h"
#include "platform/services.h"
#include "platform/system_error.h"
#include "support/child_process.h"
#include "support/sim_machine.h"

namespace {

using platform::sim::FaultAction;

// Returns the value or the error text, so a success and a failure can be compared in one
// EXPECT_EQ.
std::string textOf(const base::Result<std::string>& r) { return r.ok() ? *r : r.error().text(); }

// ---- The search over candidates, with the queries passed in -------------

struct Answers {
  // Canned answers keyed by path. statted and read record, in order, every path the search
  // queried.
  std::map<std::string, base::Result<inventory::FileKind>> stat;
  std::map<std::string, base::Result<std::string>> version;
  std::vector<std::string> statted;
  std::vector<std::string> read;
};

// A path missing from the stat map answers system error 2. As the "nothing installed" case shows,
// the search treats this as no file.
base::Result<std::string> search(Answers& a, const std::vector<std::string>& paths) {
  return inventory::versionFromCandidates(
      paths,
      [&](const std::string& p) -> base::Result<inventory::FileKind> {
        a.statted.push_back(p);
        auto it = a.stat.find(p);
        return it != a.stat.end() ? it->second : platform::systemError(2);
      },
      [&](const std::string& p) -> base::Result<std::string> {
        a.read.push_back(p);
        auto it = a.version.find(p);
        // Reading a path the case did not expect yields this error, so a stray read changes the
        // result text.
        return it != a.version.end() ? it->second : base::Error::New("unexpected read");
      });
}

TEST(VersionFromCandidates, FirstExistingCandidateDecides) {
  const std::string x64 = "C:\\Program Files\\RustDesk\\RustDesk.exe";
  const std::string x86 = "C:\\Program Files (x86)\\RustDesk\\RustDesk.exe";
  struct Case {
    const char* what;
    std::map<std::string, base::Result<inventory::FileKind>> stat;
    std::map<std::string, base::Result<std::string>> version;
    const char* want;
    std::vector<std::string> statted;
  };
  // Wrapped as Results so they fit the stat map's value type.
  const base::Result<inventory::FileKind> regular = inventory::FileKind::Regular;
  const base::Result<inventory::FileKind> directory = inventory::FileKind::NotRegular;
  // Not-found answers (2, or 3 for a missing folder) move on to the next candidate. Access denied,
  // a non-regular file or a version reader error end the search at that candidate. statted shows
  // where it stopped.
  const Case cases[] = {
      {"nothing installed", {}, {}, inventory::kInstallationNotFound, {x64, x86}},
      {"only under x86", {{x86, regular}}, {{x86, std::string("1.4.6.0")}}, "1.4.6.0", {x64, x86}},
      {"missing folder (3) moves on too",
       {{x64, base::Result<inventory::FileKind>(platform::systemError(3))}, {x86, regular}},
       {{x86, std::string("1.4.6.0")}},
       "1.4.6.0",
       {x64, x86}},
      {"a directory first stops the search",
       {{x64, directory}, {x86, regular}},
       {{x86, std::string("1.4.6.0")}},
       inventory::kNotARegularFile,
       {x64}},
      {"access denied first stops the search",
       {{x64, base::Result<inventory::FileKind>(platform::systemError(5))}, {x86, regular}},
       {{x86, std::string("1.4.6.0")}},
       inventory::kInstallationInaccessible,
       {x64}},
      {"the version reader's error, no fallback",
       {{x64, regular}, {x86, regular}},
       {{x64, base::Result<std::string>(base::Error::New("RustDesk version resource unavailable"))},
        {x86, std::string("1.4.6.0")}},
       "RustDesk version resource unavailable",
       {x64}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Copied per case, so the recorded lists start empty each time.
    Answers a{c.stat, c.version, {}, {}};
    // The native folder repeats the x64 one in another case: examined once.
    EXPECT_EQ(textOf(search(a, {x64, "c:\\program files\\rustdesk\\RUSTDESK.EXE", x86})), c.want);
    EXPECT_EQ(a.statted, c.statted);
  }
  // An empty candidate list reports not found without any query.
  Answers none;
  EXPECT_EQ(textOf(search(none, {})), inventory::kInstallationNotFound);
}

// ---- On a simulated machine ---------------------------------------------

class InventoryTest : public dravix::testing::SimMachineTest {
 protected:
  fixtures::FakeRustDesk fake(const std::string& image = "rustdesk.exe") {
    fixtures::FakeRustDesk f;
    f.image = std::string(PE_FIXTURE_DIR) + "/" + image;
    f.program = FAKE_RUSTDESK;
    return f;
  }
  void install(const fixtures::FakeRustDesk& f) {
    auto err = fixtures::installFakeRustDesk(f);
    ASSERT_FALSE(err) << err.text();
  }
  // What the fake service reports once started.
  void fakeServiceReports(platform::ServiceState state) {
    // Writes the state into the scenario's "rustdesk" section, which the fake service reports once
    // started.
    auto err = fixtures::scenario::writeSection(sim.root(), "rustdesk",
                                                {{"service_state", static_cast<uint32_t>(state)}});
    ASSERT_FALSE(err) << err.text();
  }
  std::string inventoryJson() { return *inventory::inventoryJson(inventory::collectInventory()); }
};

const std::string kX64 = "C:\\Program Files\\RustDesk\\RustDesk.exe";

// The expected record is the tool name, agent version, RustDesk version and an empty error. The
// JSON leaves the empty error field out.
TEST_F(InventoryTest, ReportsTheProductVersion) {
  install(fake());
  const inventory::Inventory inv = inventory::collectInventory();
  EXPECT_EQ(inv,
            (inventory::Inventory{"dRAVix native agent inventory pilot", "0.3.25", "1.5.1.0", ""}));
  EXPECT_EQ(*inventory::inventoryJson(inv),
            "{\"tool\":\"dRAVix native agent inventory pilot\",\"agent_version\":\"0.3.25\","
            "\"rustdesk_version\":\"1.5.1.0\"}");
}

TEST_F(InventoryTest, WithoutRustDesk) {
  // With nothing installed, the JSON carries "error" in place of "rustdesk_version".
  EXPECT_EQ(inventoryJson(),
            "{\"tool\":\"dRAVix native agent inventory pilot\",\"agent_version\":\"0.3.25\","
            "\"error\":\"RustDesk installation not found\"}");
  // An executable without version information is found, and says so.
  auto f = fake("no_version.exe");
  // Only the executable is needed here, so the fake is installed with service off.
  f.service = false;
  install(f);
  EXPECT_EQ(inventory::collectInventory().Error, "RustDesk version resource unavailable");
}

TEST_F(InventoryTest, CandidateFolders) {
  // Only under the x86 folder.
  auto x86 = fake("same_versions.exe");
  // Installed only under the x86 folder, so the first candidate is not found and the search moves
  // on.
  x86.programFiles = "C:\\Program Files (x86)";
  x86.service = false;
  install(x86);
  EXPECT_EQ(textOf(inventory::readInstalledRustDeskVersion()), "1.4.6.0");

  // A folder that resolves to nothing is left out.
  sim.describe([](platform::sim::MachineDescription& m) {
    // An empty x64 folder is dropped from the candidates. The native folder, now C:\Native,
    // becomes the first candidate.
    m.programFilesX64 = "";
    m.programFiles = "C:\\Native";
  });
  EXPECT_EQ(inventory::rustDeskCandidates(),
            (std::vector<std::string>{"C:\\Native\\RustDesk\\RustDesk.exe",
                                      "C:\\Program Files (x86)\\RustDesk\\RustDesk.exe"}));

  // A directory named RustDesk.exe in the first location wins over x86.
  sim.makeDirectories("C:\\Native\\RustDesk\\RustDesk.exe");
  // A directory at the first candidate ends the search with its error, even though the x86 folder
  // holds a real executable.
  EXPECT_EQ(inventory::collectInventory().Error, inventory::kNotARegularFile);
}

TEST_F(InventoryTest, AccessDeniedOnTheFirstCandidate) {
  auto x86 = fake();
  x86.programFiles = "C:\\Program Files (x86)";
  x86.service = false;
  install(x86);
  // The fault fails the attribute query on the x64 path with code 5, so the search stops there and
  // never reaches the x86 install.
  sim.addFault("file.attributes", kX64, FaultAction::Fail, 5, 0);
  EXPECT_EQ(inventory::collectInventory().Error, inventory::kInstallationInaccessible);
}

// A junction at the x64 path to a file elsewhere is followed, so its target's kind and version are
// reported.
TEST_F(InventoryTest, LinksAreFollowed) {
  sim.writeFile("C:\\Store\\RustDesk\\RustDesk.exe", [] {
    std::ifstream in(std::string(PE_FIXTURE_DIR) + "/rustdesk.exe", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }());
  sim.makeDirectories("C:\\Program Files\\RustDesk");
  sim.makeJunction(kX64, "C:\\Store\\RustDesk\\RustDesk.exe");
  EXPECT_EQ(inventory::fileStatus(kX64).value(), inventory::FileKind::Regular);
  EXPECT_EQ(textOf(inventory::readInstalledRustDeskVersion()), "1.5.1.0");

  // A link to a directory is no executable.
  sim.makeDirectories("C:\\Store\\Folder");
  sim.makeJunction("C:\\Program Files (x86)\\RustDesk", "C:\\Store\\Folder");
  EXPECT_EQ(inventory::fileStatus("C:\\Program Files (x86)\\RustDesk").value(),
            inventory::FileKind::NotRegular);
  // A path that does not exist fails with code 2 rather than reporting a kind.
  EXPECT_EQ(inventory::fileStatus("C:\\Program Files (x86)\\Nothing").error().code(), 2u);
}

TEST_F(InventoryTest, InstalledPathIsGuarded) {
  EXPECT_EQ(textOf(inventory::installedRustDeskPath()), kX64);
  // A junction on the way is refused by the path guard.
  sim.makeDirectories("C:\\Elsewhere");
  // A junction on the RustDesk folder is refused by the path guard, even though it resolves to a
  // real directory.
  sim.makeJunction("C:\\Program Files\\RustDesk", "C:\\Elsewhere");
  auto guarded = inventory::installedRustDeskPath();
  ASSERT_FALSE(guarded.ok());
  EXPECT_EQ(guarded.error().text(), "reparse path rejected");
  // The known folder's failure is returned as it is.
  sim.addFault("system.probe", "knownfolder.programfiles", FaultAction::Fail, 5);
  EXPECT_EQ(inventory::installedRustDeskPath().error().code(), 5u);
}

// ---- The service probe against the sim's service manager ----------------

// Polls until the service reads `want` (the manager updates states
// asynchronously); the probe's answer at the end.
std::string waitForStatus(const std::string& want) {
  // Up to 400 tries 25 ms apart, about 10 s. It then returns the last answer, so a timeout shows
  // up in the caller's EXPECT.
  for (int i = 0; i < 400 && inventory::readRustDeskServiceStatus() != want; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  return inventory::readRustDeskServiceStatus();
}

void stopService() {
  // Full access is requested, which covers the stop control.
  auto manager = platform::connectServiceManager(platform::ServiceAccess::All);
  ASSERT_TRUE(manager.ok());
  auto service = manager->open("RustDesk", platform::ServiceAccess::All);
  ASSERT_TRUE(service.ok());
  auto stopped = service->control(platform::kControlStop);
  ASSERT_TRUE(stopped.ok()) << stopped.error().text();
}

void startService() {
  auto manager = platform::connectServiceManager(platform::ServiceAccess::All);
  ASSERT_TRUE(manager.ok());
  auto service = manager->open("RustDesk", platform::ServiceAccess::All);
  ASSERT_TRUE(service.ok());
  auto err = service->start();
  ASSERT_FALSE(err) << err.text();
}

// Before install there is no service. Once installed, it reads as stopped until started.
TEST_F(InventoryTest, ServiceStates) {
  EXPECT_EQ(inventory::readRustDeskServiceStatus(), inventory::kServiceMissing);
  install(fake());
  EXPECT_EQ(inventory::readRustDeskServiceStatus(), inventory::kServiceStopped);

  startService();
  EXPECT_EQ(waitForStatus(inventory::kServiceRunning), inventory::kServiceRunning);
  stopService();
  EXPECT_EQ(waitForStatus(inventory::kServiceStopped), inventory::kServiceStopped);

  // Both Paused and StartPending must be reported as transitioning.
  for (auto state : {platform::ServiceState::Paused, platform::ServiceState::StartPending}) {
    SCOPED_TRACE(static_cast<int>(state));
    // Written before the start, so the fake service reports this state when it connects.
    fakeServiceReports(state);
    startService();
    // The fake reports its state right after connecting, accepting stop;
    // the manager's own start-pending before that accepts nothing.
    for (int i = 0; i < 400; ++i) {
      // Waits for the fake's own report of the state, which accepts stop. The manager's earlier
      // start-pending accepts nothing and must not be mistaken for it.
      auto manager = platform::connectServiceManager(platform::ServiceAccess::Query);
      ASSERT_TRUE(manager.ok());
      auto service = manager->open("RustDesk", platform::ServiceAccess::Query);
      ASSERT_TRUE(service.ok());
      auto status = service->queryStatus();
      ASSERT_TRUE(status.ok());
      if (status->state == state && (status->controlsAccepted & platform::kAcceptStop) != 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    EXPECT_EQ(inventory::readRustDeskServiceStatus(), inventory::kServiceTransitioning);
    // The reported state accepts stop. Stopping returns the service to stopped before the next
    // state is tried.
    stopService();
    EXPECT_EQ(waitForStatus(inventory::kServiceStopped), inventory::kServiceStopped);
  }
}

// Each fault fails the named operation with its code. The last probe reads stopped again, so no
// case's fault outlasts its own probe.
TEST_F(InventoryTest, ServiceQueriesThatFail) {
  install(fake());
  struct Case {
    const char* op;
    const char* object;
    uint32_t code;
    const char* want;
  };
  const Case cases[] = {
      {"service.connect", "*", 5, inventory::kServiceQueryFailed},
      {"service.open", "RustDesk", 5, inventory::kServiceQueryFailed},
      // The manager's own answer for a missing service, whatever the cause.
      {"service.open", "RustDesk", 1060, inventory::kServiceMissing},
      {"service.status", "RustDesk", 6, inventory::kServiceQueryFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " " + std::to_string(c.code));
    sim.addFault(c.op, c.object, FaultAction::Fail, c.code, 1);
    EXPECT_EQ(inventory::readRustDeskServiceStatus(), c.want);
  }
  EXPECT_EQ(inventory::readRustDeskServiceStatus(), inventory::kServiceStopped);
}

// ---- The fake's command line and the agent's verb -------------------------

TEST_F(InventoryTest, FakeAnswersTheCommandLine) {
  using dravix::testing::runChild;
  // With no scenario id set, the fake answers --get-id with 123456789.
  auto id = runChild({FAKE_RUSTDESK, "--get-id"});
  EXPECT_EQ(id.exitCode, 0);
  EXPECT_EQ(id.out, "123456789\n");
  EXPECT_EQ(runChild({FAKE_RUSTDESK, "--option", "relay-server", "relay.test"}).exitCode, 0);
  EXPECT_EQ(runChild({FAKE_RUSTDESK, "--option", "relay-server"}).out, "relay.test\n");
  EXPECT_EQ(runChild({FAKE_RUSTDESK, "--password", "secret"}).exitCode, 0);
  EXPECT_EQ(runChild({FAKE_RUSTDESK, "--bogus"}).exitCode, 2);
  // Reads back what the fake stored, then sets a new id and makes --password exit with 3.
  ASSERT_FALSE(fixtures::scenario::updateSection(sim.root(), "rustdesk", [](nlohmann::json& s) {
    EXPECT_EQ(s["options"]["relay-server"], "relay.test");
    EXPECT_EQ(s["password"], "secret");
    s["id"] = "42";
    s["exit"] = {{"--password", 3}};
    return base::Error();
  }));
  EXPECT_EQ(runChild({FAKE_RUSTDESK, "--get-id"}).out, "42\n");
  EXPECT_EQ(runChild({FAKE_RUSTDESK, "--password", "x"}).exitCode, 3);
}

// Without RustDesk, the agent's inventory verb exits 1 with the error JSON. After the install
// helper runs, it exits 0 with the version and nothing on stderr.
TEST_F(InventoryTest, InventoryVerb) {
  using dravix::testing::runChild;
  auto without = runChild({DRAVIX_AGENT, "inventory"});
  EXPECT_EQ(without.exitCode, 1);
  EXPECT_EQ(without.out,
            "{\"tool\":\"dRAVix native agent inventory pilot\",\"agent_version\":\"0.3.25\","
            "\"error\":\"RustDesk installation not found\"}\n");

  auto install = runChild(
      {FAKE_RUSTDESK_INSTALL, std::string(PE_FIXTURE_DIR) + "/rustdesk.exe", FAKE_RUSTDESK});
  ASSERT_EQ(install.exitCode, 0) << install.err;
  auto with = runChild({DRAVIX_AGENT, "inventory"});
  EXPECT_EQ(with.exitCode, 0) << with.err;
  EXPECT_EQ(with.out,
            "{\"tool\":\"dRAVix native agent inventory pilot\",\"agent_version\":\"0.3.25\","
            "\"rustdesk_version\":\"1.5.1.0\"}\n");
  EXPECT_EQ(with.err, "");
}

}  // namespace
