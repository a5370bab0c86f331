// The RustDesk update run on simulated machines with the fake RustDesk's
// signed images and service, release packages served over real TLS by the
// development release host and the fake updater they run: the refusals
// before anything is written, the "update-pilot" verb as a process of its
// own, the updater's behaviours, lock recovery through the run, and the
// confirmation rule on its own.
#include "rustdesk_update/update_run.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "base/winpath.h"
#include "devserver_fixture.h"
#include "fake_rustdesk_setup.h"
#include "packages/package_trust.h"
#include "platform/sim/admin.h"
#include "platform/system_error.h"
#include "product/local_state.h"
#include "release_host.h"
#include "rustdesk_update/update_backup.h"
#include "rustdesk_update/update_recovery.h"
#include "rustdesk_update/update_readiness.h"
#include "scenario.h"
#include "support/child_process.h"
#include "support/rustdesk_update_machine.h"

namespace {

namespace ru = rustdesk_update;
namespace sim = platform::sim;
using dravix::testing::kUpdateInstalledExe;
using dravix::testing::RustDeskUpdateMachine;
using dravix::testing::SimMachine;
using devserver::ReleaseHost;
using devserver::testing::TempDir;

// Runs an attempt with the built-in release; the stage lines it wrote go to
// `stages`.
ru::UpdatePilotReport attempt(std::string* stages = nullptr) {
  std::ostringstream lines;
  auto report = ru::detail::runUpdateRelease(base::Context::Background(), product::Flavor::Product,
                                             packages::builtinRustDeskRelease(), lines);
  if (stages) *stages = lines.str();
  return report;
}

// Nothing of an attempt is on the machine: no lock, no status, no backup.
void expectNothingWritten(const SimMachine& machine) {
  const std::string state = dravix::testing::updateStateDir();
  EXPECT_FALSE(machine.exists(base::winpath::join(state, ru::kUpdateLockFile)));
  EXPECT_FALSE(machine.exists(base::winpath::join(state, ru::kUpdateStatusFile)));
  EXPECT_FALSE(machine.exists(
      base::winpath::join(dravix::testing::updateBackupsDir(), ru::kUpdateBackupFolder)));
}

// ---- Refusals before the lock --------------------------------------------------

TEST(UpdateRunPreconditions, RefusalsWriteNothing) {
  const std::string installed = kUpdateInstalledExe;
  struct Case {
    const char* what;
    RustDeskUpdateMachine shape;
    std::function<void(SimMachine&)> then;
    const char* outcome;
    std::string error;
    std::string previous;  // empty: not read yet
  };
  const Case cases[] = {
      {"no identity", {.identity = ""}, nullptr, "blocked", ru::kPilotIdentityMismatch},
      {"an identity of another schema",
       {.identity = std::string("{\"schema\":2,\"device_id\":\"") +
                    dravix::testing::kUpdateDeviceID + "\"}"},
       nullptr, "blocked", ru::kPilotIdentityMismatch},
      {"an identity without a valid device ID",
       {.identity = "{\"schema\":1,\"device_id\":\"00000000-0000-0000-0000-000000000000\"}"},
       nullptr, "blocked", ru::kPilotIdentityMismatch},
      {"a service account", {.account = "NT AUTHORITY\\LocalService"}, nullptr, "blocked",
       ru::kLocalSystemRustDeskRequired},
      {"a stopped service", {.start = false}, nullptr, "blocked", ru::kLocalSystemRustDeskRequired},
      {"a third argument", {.serviceCommandLine = "\"" + installed + "\" --service --extra"},
       nullptr, "blocked", ru::kUnexpectedServicePath},
      // The preflight calls this path "expected"; the update takes x64 only.
      {"under the x86 Program Files folder", {.programFiles = "C:\\Program Files (x86)"}, nullptr,
       "blocked", ru::kOnlyStandardX64},
      {"start disabled", {},
       [](SimMachine& m) {
         dravix::testing::setRustDeskStartType(m, platform::ServiceStartType::Disabled);
       },
       "blocked", ru::kUnsupportedStartupMode},
      {"an older, unsupported version", {.version = "1.4.8.3"}, nullptr, "blocked",
       ru::kUnsupportedSourceVersion, "1.4.8.3"},
      {"an unsigned image", {.signedImage = false}, nullptr, "blocked",
       ru::kInstalledSignatureNotTrusted, "1.5.0.7"},
      {"a connection open",
       {},
       [installed](SimMachine&) {
         sim::ProcessRow row;
         row.image = installed;
         row.commandLine = "\"" + installed + "\" --connect 123456789";
         ASSERT_TRUE(sim::plantProcess(row).ok());
       },
       "deferred", ru::kRustDeskProcessPresent, "1.5.0.7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SimMachine machine;
    dravix::testing::arrangeRustDeskUpdateMachine(machine, c.shape);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    if (c.then) c.then(machine);
    std::string stages;
    const ru::UpdatePilotReport report = attempt(&stages);
    EXPECT_EQ(report.Outcome, c.outcome);
    EXPECT_EQ(report.Error, c.error);
    EXPECT_EQ(report.PreviousVersion, c.previous);
    EXPECT_EQ(report.Tool, ru::kPilotTool);
    EXPECT_EQ(report.UpdatePolicy, ru::kUpdatePolicy);
    EXPECT_EQ(report.AgentVersion, "0.3.25");
    EXPECT_EQ(report.InstalledVersion, "");
    EXPECT_EQ(report.Backup, "");
    EXPECT_FALSE(report.Checks);
    EXPECT_FALSE(report.ConfigurationPreserved);
    EXPECT_EQ(stages, "");
    expectNothingWritten(machine);
  }
}

TEST(UpdateRunPreconditions, TheReleaseAlreadyInstalled) {
  SimMachine machine;
  dravix::testing::arrangeRustDeskUpdateMachine(machine, {.version = "1.5.1.68"});
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  std::string stages;
  const ru::UpdatePilotReport report = attempt(&stages);
  EXPECT_EQ(base::json::encode(report).value(),
            "{\"update_policy\":\"vendor-update-v1\",\"tool\":\"dRAVix native RustDesk update "
            "pilot\",\"agent_version\":\"0.3.25\",\"outcome\":\"already_current\","
            "\"previous_version\":\"1.5.1.68\",\"installed_version\":\"1.5.1.68\","
            "\"configuration_preserved\":true}");
  EXPECT_EQ(stages, "");
  expectNothingWritten(machine);
}

// ---- The confirmation rule -------------------------------------------------------

TEST(ConfirmationTally, ThreeConsecutiveGoodPollsConfirm) {
  const ru::UpdateCheck good{"1.5.1.68", true, true, true, true, true};
  auto with = [&](auto change) {
    ru::UpdateCheck c = good;
    change(c);
    return c;
  };
  const ru::UpdateCheck serviceDown = with([](auto& c) { c.ServiceRunning = false; });
  const ru::UpdateCheck oldVersion =
      with([](auto& c) { c.InstalledVersion = "1.5.0.7", c.VersionMatches = false; });
  const ru::UpdateCheck updaterRunning = with([](auto& c) { c.UpdaterFinished = false; });
  // Reported, but not deciding.
  const ru::UpdateCheck settingsChanged = with([](auto& c) { c.ServiceSettingsMatch = false; });
  const ru::UpdateCheck configChanged = with([](auto& c) { c.ConfigurationMatches = false; });
  struct Case {
    const char* what;
    std::vector<ru::UpdateCheck> polls;
    int confirmedAt;  // 1-based; 0: never
  } cases[] = {
      {"three good polls", {good, good, good}, 3},
      {"two good, the service down, three good",
       {good, good, serviceDown, good, good, good}, 6},
      {"the old version between good polls", {good, good, oldVersion, good, good}, 0},
      {"the updater still running", {updaterRunning, good, updaterRunning, good, good, good}, 6},
      {"settings and configuration changed", {settingsChanged, configChanged, good}, 3},
      {"never good", {serviceDown, oldVersion, updaterRunning, serviceDown}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ru::detail::ConfirmationTally tally;
    int confirmedAt = 0;
    for (std::size_t i = 0; i < c.polls.size() && confirmedAt == 0; ++i)
      if (tally.observe(c.polls[i])) confirmedAt = static_cast<int>(i + 1);
    EXPECT_EQ(confirmedAt, c.confirmedAt);
  }
}

}  // namespace
