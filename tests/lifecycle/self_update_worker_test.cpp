// The agent-update worker: the order of a swap and its rollback with
// recording actions, the new agent's health signal from planted status
// files at explicit times, service waits against the simulated Service
// Control Manager with a real service process, and the worker's refusals of
// a staged update (a real signed command) that must leave everything as it
// was.
#include "lifecycle/self_update_worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "base/time_format.h"
#include "base/winpath.h"
#include "commands/signing.h"
#include "identity/device_state.h"
#include "lifecycle/self_update_state.h"
#include "platform/clock.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/sim/admin.h"
#include "platform/sim/programs.h"
#include "platform/system_error.h"
#include "product/local_state.h"
#include "support/sim_machine.h"
#include "support/digest.h"

namespace {

using namespace std::chrono_literals;
using lifecycle::SelfUpdateActions;
using platform::ServiceState;

// Maps a non-error to "ok", so each expectation compares one string whether the call succeeded or
// failed.
std::string text(const base::Error& err) { return err ? err.text() : "ok"; }

using dravix::testing::sha256Hex;

// A file that is no program, started.
constexpr uint32_t kErrorBadExeFormat = 193;

// Wall-clock Unix seconds. They bracket the install call and date the staged command's fields.
std::int64_t unixNow() { return base::toUnixSeconds(platform::wallNow()); }

// ---- performSelfUpdate ------------------------------------------------------

// Actions that record their calls; the n-th call of a step ("start#2")
// fails when listed.
struct Recorder {
  // Step names in the order the update called them. This is what each case compares against its
  // expected sequence.
  std::vector<std::string> calls;
  std::vector<std::string> failing;
  // Per-name call counter. It makes the second "stop" (the one opening a rollback) the key
  // "stop#2", so one occurrence can fail while the others succeed.
  std::map<std::string, int> seen;
  // installedBefore and installedAfter bracket the install call. healthGot stays -1 unless the
  // health step ran, which the check in the test relies on.
  std::int64_t installedBefore = 0, installedAfter = 0, healthGot = -1;

  // Records the call, then builds its key. For example, the second "start" gives "start#2"; if
  // that key is listed in failing, it returns the error "start#2 failed", otherwise an empty
  // error.
  base::Error step(const std::string& name) {
    calls.push_back(name);
    const std::string key = name + "#" + std::to_string(++seen[name]);
    for (const auto& f : failing)
      if (f == key) return base::Error::New(key + " failed");
    return base::Error();
  }
  SelfUpdateActions actions() {
    SelfUpdateActions a;
    a.stop = [this] { return step("stop"); };
    // The clock is read on both sides of the step. The installedAt later handed to health can then
    // be checked against the second the install ran in.
    a.install = [this] {
      installedBefore = unixNow();
      auto err = step("install");
      installedAfter = unixNow();
      return err;
    };
    a.start = [this] { return step("start"); };
    a.health = [this](std::int64_t installedAt) {
      healthGot = installedAt;
      return step("health");
    };
    a.restore = [this] { return step("restore"); };
    return a;
  }
};

TEST(PerformSelfUpdate, SwapsOrRollsBackAndKeepsTheFirstError) {
  struct Case {
    std::string name;
    std::vector<std::string> failing;
    std::vector<std::string> calls;
    std::string outcome, error;
  };
  // The full forward order. Any case that reaches a rollback appends stop, restore, start to the
  // point where it failed, even when the first start never ran.
  const std::vector<std::string> swap = {"stop", "install", "start", "health"};
  // A failure inside the rollback ends the run at that step with "unknown". The reported error
  // stays the first failure, e.g. "health#1 failed" although "stop#2" failed later.
  const std::vector<Case> cases = {
      {"every step succeeds", {}, swap, "updated", "ok"},
      {"the stop fails: nothing else is done", {"stop#1"}, {"stop"}, "unknown", "stop#1 failed"},
      {"the install fails",
       {"install#1"},
       {"stop", "install", "stop", "restore", "start"},
       "rolled_back",
       "install#1 failed"},
      {"the start fails",
       {"start#1"},
       {"stop", "install", "start", "stop", "restore", "start"},
       "rolled_back",
       "start#1 failed"},
      {"the health wait fails",
       {"health#1"},
       {"stop", "install", "start", "health", "stop", "restore", "start"},
       "rolled_back",
       "health#1 failed"},
      {"the rollback's stop fails",
       {"health#1", "stop#2"},
       {"stop", "install", "start", "health", "stop"},
       "unknown",
       "health#1 failed"},
      {"the restore fails",
       {"install#1", "restore#1"},
       {"stop", "install", "stop", "restore"},
       "unknown",
       "install#1 failed"},
      {"the rollback's start fails too",
       {"start#1", "start#2"},
       {"stop", "install", "start", "stop", "restore", "start"},
       "unknown",
       "start#1 failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder r;
    r.failing = c.failing;
    auto result = lifecycle::performSelfUpdate(r.actions());
    EXPECT_EQ(r.calls, c.calls);
    EXPECT_EQ(result.Outcome, c.outcome);
    EXPECT_EQ(text(result.Error), c.error);
    // The health wait counts from the second in which the install succeeded.
    if (r.healthGot >= 0) {
      EXPECT_GE(r.healthGot, r.installedBefore);
      EXPECT_LE(r.healthGot, r.installedAfter + 1);
    }
  }
}

// ---- waitSelfUpdateHealth ---------------------------------------------------

class SelfUpdateHealth : public dravix::testing::SimMachineTest {
 protected:
  const product::ProductLayout layout =
      product::productLayout("C:\\Program Files", "C:\\ProgramData");
  // A fixed second the swap finished in.
  static constexpr std::int64_t kInstalledAt = 1'800'000'000;

  std::string statePath(const char* name) const {
    return base::winpath::join(layout.StateDir, name);
  }
  // The health wait compares agent_version in this file with "0.3.26". The other fields are only
  // there to make a complete inventory.
  void plantInventory(const std::string& version) {
    sim.writeFile(statePath("inventory.json"),
                  R"({"tool":"dRAVix native agent inventory pilot","agent_version":")" + version +
                      R"(","rustdesk_version":"1.2.3"})");
  }
  // States other than "connected" also get an error field, as a refused cycle would report.
  void plantStatus(const std::string& state, const std::string& checkedAt) {
    std::string body = R"({"state":")" + state + R"(","checked_at":")" + checkedAt + "\"";
    if (state != "connected") body += R"(,"error":"enrollment refused")";
    sim.writeFile(statePath("connection-status.json"), body + "}");
  }
  // Drops the trailing "Z" of the formatted time and appends the fraction. at(kInstalledAt,
  // ".999") thus names the last millisecond of the swap's own second.
  static std::string at(std::int64_t seconds, const std::string& fraction = "") {
    std::string t = base::formatRFC3339(*base::fromUnixSeconds(seconds));
    return fraction.empty() ? t : t.substr(0, t.size() - 1) + fraction + "Z";
  }
  // A 300 ms limit polled every 50 ms keeps the failing cases short while still giving several
  // reads.
  base::Error wait(std::chrono::nanoseconds limit = 300ms) {
    return lifecycle::waitSelfUpdateHealth("0.3.26", kInstalledAt, layout, limit, 50ms);
  }
};

// Only an inventory of 0.3.26 together with a connected status dated in a whole second after
// kInstalledAt passes. ".999" within the same second fails, so the comparison is strictly later by
// whole seconds.
TEST_F(SelfUpdateHealth, OnlyTheNewAgentsLaterConnectedCycleCounts) {
  const std::string timeout = "new agent did not confirm authenticated cycle";
  struct Case {
    std::string name;
    std::function<void()> plant;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"connected in the next second",
       [&] {
         plantInventory("0.3.26");
         plantStatus("connected", at(kInstalledAt + 1));
       },
       "ok"},
      {"connected late in the second of the swap",
       [&] {
         plantInventory("0.3.26");
         plantStatus("connected", at(kInstalledAt, ".999"));
       },
       timeout},
      {"connected before the swap",
       [&] {
         plantInventory("0.3.26");
         plantStatus("connected", at(kInstalledAt - 30));
       },
       timeout},
      {"the inventory of the old agent",
       [&] {
         plantInventory("0.3.25");
         plantStatus("connected", at(kInstalledAt + 5));
       },
       timeout},
      {"a cycle that needs a retry",
       [&] {
         plantInventory("0.3.26");
         plantStatus("retry-required", at(kInstalledAt + 5));
       },
       timeout},
      {"no inventory", [&] { plantStatus("connected", at(kInstalledAt + 5)); }, timeout},
      {"no connection status", [&] { plantInventory("0.3.26"); }, timeout},
      {"a damaged connection status",
       [&] {
         plantInventory("0.3.26");
         sim.writeFile(statePath("connection-status.json"), R"({"state":"connected",)");
       },
       timeout},
      {"a checked_at that is no time",
       [&] {
         plantInventory("0.3.26");
         plantStatus("connected", "tomorrow");
       },
       timeout},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)platform::deleteFile(statePath("inventory.json"));
    (void)platform::deleteFile(statePath("connection-status.json"));
    // Both files are deleted before each plant, so one case's files never satisfy the next. The
    // deletes' errors are ignored because the files may be absent.
    c.plant();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(text(wait()), c.want);
    // A damaged or unreadable file does not end the wait early: a failing case must spend the
    // whole 300 ms limit before giving the timeout.
    if (c.want != "ok") {
      EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
    }
  }
}

TEST_F(SelfUpdateHealth, ASignOfLifeDuringTheWaitEndsIt) {
  // The old agent's files are present at first. The thread replaces both after 300 ms, so success
  // proves the wait rereads them on each poll rather than once.
  plantInventory("0.3.25");
  plantStatus("connected", at(kInstalledAt - 1));
  std::thread agent([&] {
    std::this_thread::sleep_for(300ms);
    plantInventory("0.3.26");
    plantStatus("connected", at(kInstalledAt + 60));
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(text(wait(10s)), "ok");
  agent.join();
  // Far below the 10 s limit: the wait returns at the first poll that sees the new files.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

// ---- waitSelfService and the stop action --------------------------------------

const std::string kHelperImage = "C:\\Program Files\\Helper\\helper.exe";

class SelfServiceWait : public dravix::testing::SimMachineTest {
 protected:
  // Registers the helper program under this image path, so a service created with it starts a real
  // process.
  void SetUp() override { ASSERT_FALSE(platform::sim::addProgram(kHelperImage, SERVICE_HELPER)); }

  // EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions returning
  // void.
  platform::Service create(const std::string& name) {
    auto m = platform::connectServiceManager(platform::ServiceAccess::All);
    EXPECT_TRUE(m.ok());
    platform::ServiceCreateParams p;
    p.name = name;
    p.binaryPathName = "\"" + kHelperImage + "\" serve";
    auto s = m->create(p);
    EXPECT_TRUE(s.ok()) << s.error().text();
    return std::move(*s);
  }
};

// A service that takes the stop control but never reports "stopped" (its
// stopped report hangs): the wait ends with the timeout, the stop action of
// a swap fails with it and nothing is installed.
TEST_F(SelfServiceWait, AnIgnoredStopTimesOutAndNothingIsSwapped) {
  auto service = create("dRAVixAgent");
  ASSERT_FALSE(platform::sim::addFault(
      {"service.report", "dRAVixAgent", platform::sim::FaultAction::Hang, 0, 1, 1}));
  ASSERT_FALSE(service.start());
  // The fault affects only the stopped report, so the service still reaches Running here.
  EXPECT_EQ(text(lifecycle::waitSelfService(service, ServiceState::Running, 10s, 50ms)), "ok");

  const auto layout = product::productLayout("C:\\Program Files", "C:\\ProgramData");
  sim.writeFile(layout.Executable, "old agent");
  const std::string package = lifecycle::selfUpdatePath(layout, "package.exe");
  sim.writeFile(package, "new agent");
  lifecycle::SelfUpdateTiming timing;
  timing.stopLimit = 500ms;
  timing.servicePoll = 50ms;
  // A 500 ms stop limit polled every 50 ms makes the timeout quick.
  auto actions = lifecycle::selfUpdateActions(service, layout, package, "0.3.26", timing);
  bool installed = false;
  // Wraps the real install to observe whether performSelfUpdate ever calls it.
  auto install = actions.install;
  actions.install = [&] {
    installed = true;
    return install();
  };

  const auto started = std::chrono::steady_clock::now();
  auto result = lifecycle::performSelfUpdate(actions);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 500ms);
  EXPECT_EQ(result.Outcome, "unknown");
  EXPECT_EQ(text(result.Error), "agent service state timeout");
  EXPECT_FALSE(installed);
  EXPECT_EQ(sim.readFile(layout.Executable), "old agent");
  EXPECT_EQ(sim.readFile(package), "new agent");
  // A failed stop ends the update with "unknown" and no rollback steps (as in the recorded table),
  // so the service is left running.
  EXPECT_NE(service.queryStatus()->state, ServiceState::Stopped);
}

TEST_F(SelfServiceWait, AFailedQueryEndsTheWaitWithItsError) {
  auto service = create("Probe");
  // With the service deleted, every status query fails. The wait must return that query error at
  // once rather than poll until its 10 s limit.
  ASSERT_FALSE(service.remove());
  auto err = lifecycle::waitSelfService(service, ServiceState::Running, 10s, 50ms);
  EXPECT_TRUE(err.hasCode(platform::kErrorServiceDoesNotExist)) << text(err);
}

// ---- the install action --------------------------------------------------------

// An executable another handle holds without sharing delete cannot be
// replaced: the install (the package over it) and the restore (the old file
// over it, while the stopped service's process may still be ending) try
// again until their limit, then give the last error and leave both files as
// they were.
using SelfUpdateInstall = dravix::testing::SimMachineTest;

TEST_F(SelfUpdateInstall, RetriesWhileTheExecutableIsHeld) {
  const auto layout = product::productLayout("C:\\Program Files", "C:\\ProgramData");
  const std::string package = lifecycle::selfUpdatePath(layout, "package.exe");
  const std::string previous = lifecycle::selfUpdatePath(layout, "previous.exe");
  struct Case {
    std::string name;
    bool restore;  // the restore action, else the install
    std::chrono::milliseconds heldFor;
    std::string want;  // "ok", or "denied"
  };
  for (const auto& c :
       std::vector<Case>{{"install, released within the limit", false, 400ms, "ok"},
                         {"install, held past the limit", false, 1500ms, "denied"},
                         {"restore, released within the limit", true, 400ms, "ok"},
                         {"restore, held past the limit", true, 1500ms, "denied"}}) {
    SCOPED_TRACE(c.name);
    // The restore moves "previous.exe" over the executable, the install moves the package. Both
    // are seeded with the same text so one check serves both.
    const std::string& from = c.restore ? previous : package;
    sim.writeFile(layout.Executable, "installed agent");
    sim.writeFile(from, "replacing agent");
    // The handle shares only reading, which denies the replacement until the holder thread closes
    // it.
    auto held = platform::openFile(layout.Executable, {platform::kAccessRead, platform::kShareRead,
                                                       platform::Disposition::OpenExisting});
    ASSERT_TRUE(held.ok());
    // A 400 ms hold ends within the 1 s install limit; 1500 ms outlasts it, so the action has
    // given up before the handle is closed.
    std::thread holder([&] {
      std::this_thread::sleep_for(c.heldFor);
      (void)held->close();
    });
    // A default Service. Install and restore are called directly here, so no service is touched.
    platform::Service none;
    lifecycle::SelfUpdateTiming timing;
    timing.installLimit = 1s;
    timing.installRetry = 50ms;
    auto actions = lifecycle::selfUpdateActions(none, layout, package, "0.3.26", timing);
    auto err = c.restore ? actions.restore() : actions.install();
    holder.join();
    if (c.want == "ok") {
      EXPECT_EQ(text(err), "ok");
      EXPECT_EQ(sim.readFile(layout.Executable), "replacing agent");
      // The source is moved into place, not copied, so it no longer exists afterwards.
      EXPECT_FALSE(sim.exists(from));
    } else {
      EXPECT_TRUE(err.hasCode(platform::kErrorAccessDenied)) << text(err);
      EXPECT_EQ(sim.readFile(layout.Executable), "installed agent");
      EXPECT_EQ(sim.readFile(from), "replacing agent");
    }
  }
}

// ---- runSelfUpdateWorker's refusals ------------------------------------------

// A staged update as the service leaves it for its worker: a real command
// signed by the pinned signer, the worker and package files, the installed
// executable and the agent's service. The worker process is this test,
// made to run from "worker.exe".
class SelfUpdateWorker : public dravix::testing::SimMachineTest {
 protected:
  product::ProductLayout layout;
  lifecycle::SelfUpdateState state;
  // Its SHA-256 is recorded as WorkerSHA256 by stage(). Rewriting "worker.exe" with other bytes
  // makes the integrity check fail.
  std::string workerBytes = std::string(2048, 'w');
  // The installed agent and the new one are the service stand-in, so the
  // service really runs from either; the new one carries a few more bytes.
  std::string oldAgent = helperImage();
  // Appending bytes gives the package a different size and hash from the installed executable, so
  // a completed swap is visible in the executable's content.
  std::string packageBytes = oldAgent + "0.3.26";
  // The quoted executable plus " service" is the registration the worker accepts. configure()
  // swaps in other lines to test its refusals.
  std::string commandLine;

  static std::string helperImage() {
    std::ifstream in(SERVICE_HELPER, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  void SetUp() override {
    // The token user the worker accepts. The "not LocalSystem" case replaces it, and the loop puts
    // it back.
    sim.describe([](auto& m) { m.tokenUser = "S-1-5-18"; });
    auto l = product::installedProductLayout(product::Flavor::Product);
    ASSERT_TRUE(l.ok()) << l.error().text();
    layout = *l;
    commandLine = "\"" + layout.Executable + "\" service";
    // The directories as the installation left them: protected.
    for (const auto& dir : {base::winpath::parent(layout.InstallDir), layout.InstallDir,
                            lifecycle::selfUpdateDirectory(layout)})
      ASSERT_FALSE(product::ensureProductParentAccess(dir, false)) << dir;
    sim.writeFile(layout.Executable, oldAgent);
    sim.writeFile(path("worker.exe"), workerBytes);
    // The lock file must already exist: the lock-holding case opens it with OpenExisting.
    sim.writeFile(path("worker.lock"), "");
    sim.makeDirectories(layout.StateDir);
    // The stored identity's DeviceID must match the command's device_id and the target passed to
    // verification in stage().
    identity::DeviceState id;
    id.Schema = 1;
    id.DeviceID = commands_test::kDeviceID;
    id.CSR = "-----BEGIN CERTIFICATE REQUEST-----";
    ASSERT_FALSE(identity::storeIdentity(layout.StateDir, id));

    stage(packageBytes);

    auto m = platform::connectServiceManager(platform::ServiceAccess::All);
    ASSERT_TRUE(m.ok());
    platform::ServiceCreateParams p;
    p.name = "dRAVixAgent";
    p.binaryPathName = commandLine;
    ASSERT_TRUE(m->create(p).ok());

    // Makes this process's image path read as "worker.exe" in the update directory, which the
    // worker compares with its expected location.
    setenv(platform::sim::kImageVariable, path("worker.exe").c_str(), 1);
  }
  // Clears the variable so it does not leak into tests that run later in the same process.
  void TearDown() override { unsetenv(platform::sim::kImageVariable); }

  // "package.exe" with `package`, and the state of a command for it, signed
  // by the pinned signer, staged ten seconds ago.
  void stage(const std::string& package) {
    state = lifecycle::SelfUpdateState{};
    sim.writeFile(path("package.exe"), package);
    // The command is issued 60 s ago and expires one second ago. Verification below passes true as
    // its last argument and must still accept it.
    const std::int64_t now = unixNow();
    const std::string payload =
        R"({"protocol":"dravix-native-self-update-v1","id":")" +
        std::string(commands_test::kCommandID) + R"(","device_id":")" + commands_test::kDeviceID +
        R"(","operation":"agent-update","issued_at":)" + std::to_string(now - 60) +
        R"(,"expires_at":)" + std::to_string(now - 1) +
        R"(,"version":"0.3.26","architecture":"amd64","flavor":"product","sha256":")" +
        sha256Hex(package) + R"(","size":)" + std::to_string(package.size()) + "}";
    const auto& signer = commands_test::testKeys().pinned;
    state.Envelope = commands_test::signEnvelope(signer, payload);
    state.Signer = signer.spkiBase64();
    // The target expects this device, amd64, the product flavor and the running agent version.
    const lifecycle::SelfUpdateTarget target{commands_test::kDeviceID, "amd64", "product",
                                             product::agentVersion()};
    auto command = lifecycle::verifySelfUpdate(state.Envelope.Payload, state.Envelope.Signature,
                                               commands_test::keyOf(signer), target, now, true);
    ASSERT_TRUE(command.ok()) << command.error().text();
    state.Command = *command;
    state.FromVersion = std::string(product::agentVersion());
    state.WorkerSHA256 = sha256Hex(workerBytes);
    state.Phase = "staged";
    // Ten seconds old is accepted; the refusal table shows 301 seconds old is not.
    state.UpdatedAt = now - 10;
  }

  std::string path(const char* name) const { return lifecycle::selfUpdatePath(layout, name); }

  // Opens a fresh handle each time, so status reflects the service as currently registered.
  platform::Service service() {
    auto m = platform::connectServiceManager(platform::ServiceAccess::All);
    EXPECT_TRUE(m.ok());
    auto s = m->open("dRAVixAgent", platform::ServiceAccess::All);
    EXPECT_TRUE(s.ok());
    return std::move(*s);
  }
  // Registers the service again with this command line and account, and
  // runs it as it was.
  void configure(const std::string& binaryPath, const std::string& account) {
    auto m = platform::connectServiceManager(platform::ServiceAccess::All);
    ASSERT_TRUE(m.ok());
    auto old = m->open("dRAVixAgent", platform::ServiceAccess::All);
    ASSERT_TRUE(old.ok());
    // A running service must be stopped before removal, and is started again afterwards, so later
    // snapshots see the same running state.
    const bool running = old->queryStatus()->state != ServiceState::Stopped;
    if (running) {
      ASSERT_TRUE(old->control(platform::kControlStop).ok());
      ASSERT_FALSE(lifecycle::waitSelfService(*old, ServiceState::Stopped, 10s, 50ms));
    }
    ASSERT_FALSE(old->remove());
    platform::ServiceCreateParams p;
    p.name = "dRAVixAgent";
    p.binaryPathName = binaryPath;
    p.account = account;
    auto created = m->create(p);
    ASSERT_TRUE(created.ok());
    // An unquoted command line names no program the sim can start.
    if (running && !created->start()) {
      ASSERT_FALSE(lifecycle::waitSelfService(*created, ServiceState::Running, 10s, 50ms));
    }
  }

  // What a refused worker must leave as it found it.
  struct Snapshot {
    std::string stateFile, executable, package, worker;
    bool previous = false;
    ServiceState serviceState = ServiceState::Stopped;
    uint32_t serviceProcess = 0;
    // Defaulted equality compares every field, including the service's process id, so a stop and
    // restart during a refusal would show as a difference.
    bool operator==(const Snapshot&) const = default;
  };
  Snapshot snapshot() {
    Snapshot s;
    s.stateFile = sim.readFile(path("state.json"));
    s.executable = sim.readFile(layout.Executable);
    s.package = sim.readFile(path("package.exe"));
    s.worker = sim.readFile(path("worker.exe"));
    s.previous = sim.exists(path("previous.exe"));
    auto status = service().queryStatus();
    s.serviceState = status->state;
    s.serviceProcess = status->processId;
    return s;
  }

  lifecycle::SelfUpdateTiming shortTiming() const {
    lifecycle::SelfUpdateTiming t;
    // Every limit 500 ms and every poll 50 ms, so refusals and timeouts stay quick.
    t.stopLimit = t.startLimit = t.installLimit = t.healthLimit = 500ms;
    t.servicePoll = t.installRetry = t.healthPoll = 50ms;
    return t;
  }
};

TEST_F(SelfUpdateWorker, RefusesAStagedUpdateItCannotProveAndChangesNothing) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string want;   // the exact text, or empty with a code
    uint32_t code = 0;  // the system error's code
  };
  // Keeps the exclusive lock handle open while the worker runs; it is reset after each case.
  std::optional<platform::File> held;
  const std::vector<Case> cases = {
      {"another worker holds the lock",
       [&] {
         // Share mode 0 grants no sharing, so the worker's own open of the lock fails with a
         // sharing violation.
         auto f = platform::openFile(path("worker.lock"),
                                     {platform::kAccessRead | platform::kAccessWrite, 0,
                                      platform::Disposition::OpenExisting});
         ASSERT_TRUE(f.ok());
         held.emplace(std::move(*f));
       },
       "", platform::kErrorSharingViolation},
      {"not LocalSystem",
       [&] { sim.describe([](auto& m) { m.tokenUser = "S-1-5-21-1000-1000-1000-1001"; }); },
       "agent update requires LocalSystem"},
      {"staged 301 seconds ago", [&] { state.UpdatedAt = unixNow() - 301; },
       "invalid staged agent update"},
      {"staged by another version", [&] { state.FromVersion = "0.3.24"; },
       "invalid staged agent update"},
      {"already completed",
       [&] {
         state.Phase = "completed";
         state.Outcome = "updated";
       },
       "invalid staged agent update"},
      {"another schema", [&] { state.Schema = 2; }, "invalid staged agent update"},
      {"a stored command that differs from the signed one", [&] { state.Command.Size += 1; },
       "staged command rejected"},
      {"a signature that does not match", [&] { state.Envelope.Signature[5] ^= 1; },
       "staged command rejected"},
      {"a worker running from elsewhere",
       [&] { setenv(platform::sim::kImageVariable, layout.Executable.c_str(), 1); },
       "invalid worker path"},
      {"a worker altered after staging",
       [&] { sim.writeFile(path("worker.exe"), std::string(2048, 'x')); },
       "worker integrity mismatch"},
      {"a package one byte longer", [&] { sim.writeFile(path("package.exe"), packageBytes + "p"); },
       "staged package size mismatch"},
      {"a package altered after staging",
       [&] {
         std::string altered = packageBytes;
         altered.back() ^= 1;
         sim.writeFile(path("package.exe"), altered);
       },
       "staged package hash mismatch"},
      {"an unquoted service command line",
       [&] { configure(layout.Executable + " service", "LocalSystem"); },
       "unexpected agent service configuration"},
      {"a service of another account",
       [&] { configure(commandLine, "NT AUTHORITY\\LocalService"); },
       "unexpected agent service configuration"},
  };
  // Small files, with the service stand-in running for the installed one:
  // a refusal must not stop it.
  oldAgent = std::string(3000, 'o');
  // The installed executable is registered as the helper program, so the service really runs. The
  // bytes differ from the helper image but the snapshot reads them back unchanged.
  sim.writeFile(layout.Executable, oldAgent);
  ASSERT_FALSE(platform::sim::addProgram(layout.Executable, SERVICE_HELPER));
  packageBytes = std::string(4096, 'p');
  // Staged again because the package bytes changed: the signed sha256 and size must describe the
  // new bytes.
  stage(packageBytes);
  {
    auto svc = service();
    ASSERT_FALSE(svc.start());
    ASSERT_FALSE(lifecycle::waitSelfService(svc, ServiceState::Running, 10s, 50ms));
  }
  // Each case starts from this copy, so one case's edits to state never reach the next.
  const lifecycle::SelfUpdateState staged = state;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state = staged;
    c.arrange();
    // The state is written after arrange(), so the worker reads exactly the altered fields.
    ASSERT_FALSE(lifecycle::writeSelfUpdateState(layout, state));
    // Taken after the write, so the comparison covers only what the worker itself does.
    const Snapshot before = snapshot();

    // The worker is run with short limits (500 ms, polled every 50 ms).
    auto err = lifecycle::runSelfUpdateWorker(product::Flavor::Product, shortTiming());
    if (c.code != 0) {
      EXPECT_TRUE(err.hasCode(c.code)) << text(err);
    } else {
      EXPECT_EQ(text(err), c.want);
    }
    EXPECT_TRUE(snapshot() == before);

    // Back to the staged setting.
    held.reset();
    // Undoes every possible arrangement, whichever one this case used. configure() also recreates
    // the service with the accepted line and account, keeping it running.
    sim.describe([](auto& m) { m.tokenUser = "S-1-5-18"; });
    setenv(platform::sim::kImageVariable, path("worker.exe").c_str(), 1);
    sim.writeFile(path("worker.exe"), workerBytes);
    sim.writeFile(path("package.exe"), packageBytes);
    configure(commandLine, "LocalSystem");
  }
}

// The staged update passes every check; the running service is stopped,
// the new executable put in place and started, and the outcome recorded.
// Without a later connected cycle of the new agent, or when the new file
// does not start, the old one comes back and runs again.
TEST_F(SelfUpdateWorker, SwapsTheRunningServiceAndRecordsTheOutcome) {
  struct Case {
    std::string name;
    std::string package;  // what is staged
    bool confirms;        // the new agent reports a connected cycle
    std::string outcome, error;
    uint32_t code = 0;
  };
  const std::vector<Case> cases = {
      {"the new agent confirms its cycle", packageBytes, true, "updated", "ok"},
      {"the new agent never confirms", packageBytes, false, "rolled_back",
       "new agent did not confirm authenticated cycle"},
      {"the new file is no program", std::string(4096, 'p'), true, "rolled_back", "",
       kErrorBadExeFormat},
  };
  // The worker's path is compared ignoring case.
  std::string upper = path("worker.exe");
  // Upper-casing the whole path checks that the worker still recognizes its location.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  setenv(platform::sim::kImageVariable, upper.c_str(), 1);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case stages its own package. The third case's bytes are not the helper image, so
    // starting them fails with error 193 and the old agent is restored.
    stage(c.package);
    ASSERT_FALSE(lifecycle::writeSelfUpdateState(layout, state));
    // An older copy is already present. After an update it must hold the replaced agent, and after
    // a rollback it must be gone.
    sim.writeFile(path("previous.exe"), "an earlier copy");
    auto svc = service();
    ASSERT_FALSE(svc.start());
    ASSERT_FALSE(lifecycle::waitSelfService(svc, ServiceState::Running, 10s, 50ms));

    // The new agent's first passes: the inventory and a connected cycle,
    // once its file is in place.
    std::atomic<bool> done{false};
    // Waits until the install has put the package in place, then plants the new agent's inventory
    // and a connected status.
    std::thread agent([&] {
      while (c.confirms && !done && sim.readFile(layout.Executable) != c.package)
        std::this_thread::sleep_for(10ms);
      // Plants nothing when the case does not confirm, or when the worker finished before the
      // package appeared.
      if (!c.confirms || done) return;
      sim.writeFile(base::winpath::join(layout.StateDir, "inventory.json"),
                    R"({"tool":"t","agent_version":"0.3.26","rustdesk_version":"1.2.3"})");
      sim.writeFile(base::winpath::join(layout.StateDir, "connection-status.json"),
                    R"({"state":"connected","checked_at":")" +
                        base::formatRFC3339(platform::wallNow() + 2s) + "\"}");
    });
    lifecycle::SelfUpdateTiming timing = shortTiming();
    // 10 s stop and start limits allow for a real process; 2 s is enough for the health wait
    // because the thread plants its files at once.
    timing.stopLimit = timing.startLimit = 10s;
    timing.healthLimit = 2s;
    auto err = lifecycle::runSelfUpdateWorker(product::Flavor::Product, timing);
    // Set before the join, so the thread leaves its polling loop if the package never reached the
    // executable.
    done = true;
    agent.join();

    if (c.code != 0) {
      EXPECT_TRUE(err.hasCode(c.code)) << text(err);
    } else {
      EXPECT_EQ(text(err), c.error);
    }
    lifecycle::SelfUpdateState after;
    ASSERT_FALSE(lifecycle::readSelfUpdateState(layout, after));
    EXPECT_EQ(after.Phase, "completed");
    EXPECT_EQ(after.Outcome, c.outcome);
    EXPECT_GE(after.UpdatedAt, state.UpdatedAt);
    EXPECT_EQ(after.Command, state.Command);
    // Both outcomes consume the package. The lock file is kept for later runs.
    EXPECT_FALSE(sim.exists(path("package.exe")));
    EXPECT_TRUE(sim.exists(path("worker.lock")));
    EXPECT_EQ(service().queryStatus()->state, ServiceState::Running);
    if (c.outcome == "updated") {
      EXPECT_EQ(sim.readFile(layout.Executable), c.package);
      EXPECT_EQ(sim.readFile(path("previous.exe")), oldAgent);
    } else {
      // "previous.exe" went back over the executable.
      EXPECT_EQ(sim.readFile(layout.Executable), oldAgent);
      EXPECT_FALSE(sim.exists(path("previous.exe")));
    }

    // A completed update is not run twice.
    EXPECT_EQ(text(lifecycle::runSelfUpdateWorker(product::Flavor::Product, timing)),
              "invalid staged agent update");

    svc = service();
    // Stopping the service before restoring, so the next case starts from the old agent.
    ASSERT_TRUE(svc.control(platform::kControlStop).ok());
    ASSERT_FALSE(lifecycle::waitSelfService(svc, ServiceState::Stopped, 10s, 50ms));
    // Replaced, not rewritten, and retried: the stopped service's process
    // may still be leaving the file it ran from, which holds its image.
    sim.writeFile(path("restore.tmp"), oldAgent);
    base::Error restored = product::replaceLocalFile(path("restore.tmp"), layout.Executable);
    // Up to 100 tries, 100 ms apart, while the ending process may still hold the executable.
    for (int i = 0; restored && i < 100; ++i) {
      std::this_thread::sleep_for(100ms);
      restored = product::replaceLocalFile(path("restore.tmp"), layout.Executable);
    }
    // The status files are removed next, so an earlier case's confirmation cannot satisfy the
    // next.
    ASSERT_FALSE(restored) << text(restored);
    (void)platform::deleteFile(base::winpath::join(layout.StateDir, "inventory.json"));
    (void)platform::deleteFile(base::winpath::join(layout.StateDir, "connection-status.json"));
  }
}

}  // namespace
