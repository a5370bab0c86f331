// The RustDesk update run on simulated machines with the fake RustDesk's
// signed images and service, release packages served over real TLS by the
// development release host and the fake updater they run: the refusals
// before anything is written, the "update-pilot" verb as a process of its
// own, the updater's behaviours, lock recovery through the run, and the
// confirmation rule on its own.
#include "rustdesk_update/update_run.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "base/winpath.h"
#include "devserver_fixture.h"
#include "fake_rustdesk_setup.h"
#include "packages/download.h"
#include "packages/package_trust.h"
#include "platform/sim/admin.h"
#include "platform/system_error.h"
#include "product/local_state.h"
#include "release_host.h"
#include "rustdesk_update/update_backup.h"
#include "rustdesk_update/update_readiness.h"
#include "rustdesk_update/update_recovery.h"
#include "rustdesk_update/vendor_job.h"
#include "scenario.h"
#include "support/child_process.h"
#include "support/release_fixtures.h"
#include "support/rustdesk_update_machine.h"

namespace {

namespace ru = rustdesk_update;
namespace sim = platform::sim;
using devserver::ReleaseHost;
using devserver::testing::TempDir;
using dravix::testing::kUpdateInstalledExe;
using dravix::testing::RustDeskUpdateMachine;
using dravix::testing::SimMachine;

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
       nullptr,
       "blocked",
       ru::kPilotIdentityMismatch},
      {"an identity without a valid device ID",
       {.identity = "{\"schema\":1,\"device_id\":\"00000000-0000-0000-0000-000000000000\"}"},
       nullptr,
       "blocked",
       ru::kPilotIdentityMismatch},
      {"a service account",
       {.account = "NT AUTHORITY\\LocalService"},
       nullptr,
       "blocked",
       ru::kLocalSystemRustDeskRequired},
      {"a stopped service", {.start = false}, nullptr, "blocked", ru::kLocalSystemRustDeskRequired},
      {"a third argument",
       {.serviceCommandLine = "\"" + installed + "\" --service --extra"},
       nullptr,
       "blocked",
       ru::kUnexpectedServicePath},
      // The preflight calls this path "expected"; the update takes x64 only.
      {"under the x86 Program Files folder",
       {.programFiles = "C:\\Program Files (x86)"},
       nullptr,
       "blocked",
       ru::kOnlyStandardX64},
      {"start disabled",
       {},
       [](SimMachine& m) {
         dravix::testing::setRustDeskStartType(m, platform::ServiceStartType::Disabled);
       },
       "blocked",
       ru::kUnsupportedStartupMode},
      {"an older, unsupported version",
       {.version = "1.4.8.3"},
       nullptr,
       "blocked",
       ru::kUnsupportedSourceVersion,
       "1.4.8.3"},
      {"an unsigned image",
       {.signedImage = false},
       nullptr,
       "blocked",
       ru::kInstalledSignatureNotTrusted,
       "1.5.0.7"},
      {"a connection open",
       {},
       [installed](SimMachine&) {
         sim::ProcessRow row;
         row.image = installed;
         row.commandLine = "\"" + installed + "\" --connect 123456789";
         ASSERT_TRUE(sim::plantProcess(row).ok());
       },
       "deferred",
       ru::kRustDeskProcessPresent,
       "1.5.0.7"},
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

// ---- Attempts that reach the updater ------------------------------------------

const std::string kNewImage = std::string(SIGNED_FIXTURE_DIR) + "/rustdesk_signed_1_5_1_68.exe";

std::string statePath(const char* name) {
  return base::winpath::join(dravix::testing::updateStateDir(), name);
}

// One release host for the binary: issuing its certificate is the slow part.
class UpdateRunTest : public dravix::testing::SimMachineTest {
 protected:
  static void SetUpTestSuite() { dravix::testing::SuiteReleaseHost::start(); }
  static void TearDownTestSuite() { dravix::testing::SuiteReleaseHost::stop(); }
  static ReleaseHost* host() { return dravix::testing::SuiteReleaseHost::host(); }

  // The machine in `shape`, reaching and trusting the release host, with the
  // fake updater behind release packages doing `updater` (its "image" the
  // signed 1.5.1.68 image unless given).
  void arrange(SimMachine& machine, const RustDeskUpdateMachine& shape, nlohmann::json updater) {
    ASSERT_NE(host(), nullptr);
    host()->clear();
    host()->clearRequests();
    dravix::testing::arrangeRustDeskUpdateMachine(machine, shape);
    ASSERT_FALSE(HasFatalFailure());
    std::filesystem::create_directories(machine.root() + "/trust");
    std::ofstream(machine.root() + "/trust/release.pem") << host()->caPem();
    for (const auto& [hostPort, port] : host()->hostMap())
      ASSERT_FALSE(sim::mapHost(machine.root(), hostPort, port));
    ASSERT_FALSE(fixtures::installFakeUpdater(FAKE_UPDATER));
    if (!updater.contains("image")) updater["image"] = kNewImage;
    ASSERT_FALSE(fixtures::scenario::writeSection(machine.root(), "updater", updater));
  }

  // The ledger lines of the updater's "--update" runs.
  static std::vector<nlohmann::json> updaterRuns(const SimMachine& machine) {
    auto lines = fixtures::scenario::readLedger(machine.root(), "updater");
    EXPECT_TRUE(lines.ok());
    std::vector<nlohmann::json> runs;
    for (const auto& line : lines.ok() ? *lines : std::vector<nlohmann::json>{})
      if (line.value("args", nlohmann::json::array()) == nlohmann::json::array({"--update"}))
        runs.push_back(line);
    return runs;
  }

  // The test-time 1.5.1 release (its package runs the fake updater), served
  // at its official address.
  static packages::RustDeskRelease servedRelease() {
    const std::string file = std::string(SIGNED_FIXTURE_DIR) + "/rustdesk_release_1_5_1.exe";
    auto release = dravix::testing::releaseFor(file, "1.5.1", "1.5.1.68");
    EXPECT_TRUE(release.ok()) << release.error().text();
    if (!release.ok()) return {};
    auto err = dravix::testing::serveRelease(*host(), *release, file);
    EXPECT_FALSE(err) << err.text();
    return *release;
  }

  static ru::UpdatePilotReport readStatus() {
    ru::UpdatePilotReport status;
    auto err = product::readLocalJSON(statePath(ru::kUpdateStatusFile), status);
    EXPECT_FALSE(err) << err.text();
    return status;
  }

  // Runs an attempt in this process with `release`.
  static ru::UpdatePilotReport run(
      const packages::RustDeskRelease& release, const ru::detail::UpdateRunHooks& hooks = {},
      const base::Context& ctx = base::Context::Background().withTimeout(ru::kPilotTimeLimit)) {
    std::ostringstream stages;
    return ru::detail::runUpdateRelease(ctx, product::Flavor::Product, release, stages, hooks);
  }

};


// The check of a confirmed update, and one that differs from it.
const ru::UpdateCheck kConfirmed{"1.5.1.68", true, true, true, true, true};
ru::UpdateCheck confirmedWith(const std::function<void(ru::UpdateCheck&)>& change) {
  ru::UpdateCheck c = kConfirmed;
  change(c);
  return c;
}

// The names in the backup parent: one per attempt that got past the lock.
std::vector<std::string> attemptDirectories(const SimMachine& machine) {
  std::vector<std::string> names;
  const std::string parent =
      base::winpath::join(dravix::testing::updateBackupsDir(), ru::kUpdateBackupFolder);
  if (!machine.exists(parent)) return names;
  for (const auto& entry : std::filesystem::directory_iterator(machine.hostPath(parent)))
    names.push_back(entry.path().filename().string());
  return names;
}

// The tool as an administrator runs it: the built-in release from its
// official address, then once more on the updated machine.
TEST_F(UpdateRunTest, ThePilotVerbUpdatesOnceThenFindsRustDeskCurrent) {
  arrange(sim, {}, {{"behavior", "good"}});
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_FALSE(dravix::testing::serveRelease(*host(), packages::builtinRustDeskRelease(),
                                             BUILTIN_RELEASE_FILE));

  auto first = dravix::testing::runChild({DRAVIX_AGENT, "update-pilot"});
  EXPECT_EQ(first.exitCode, 0) << first.out << first.err;
  EXPECT_EQ(first.err, std::string(ru::kStageDownload) + "\n" + ru::kStageBackup + "\n" +
                           ru::kStageUpdater + "\n");
  ASSERT_FALSE(first.out.empty());
  EXPECT_EQ(first.out.back(), '\n');
  const std::string printed = first.out.substr(0, first.out.size() - 1);
  ru::UpdatePilotReport report;
  ASSERT_FALSE(base::json::decode(printed, report, base::json::DecodeMode::LocalState));
  EXPECT_EQ(report.Outcome, "updated");
  EXPECT_EQ(report.PreviousVersion, "1.5.0.7");
  EXPECT_EQ(report.InstalledVersion, "1.5.1.68");
  EXPECT_TRUE(report.ConfigurationPreserved);
  EXPECT_EQ(report.Error, "");
  EXPECT_EQ(report.Checks, kConfirmed);
  EXPECT_EQ(updaterRuns(sim).size(), 1u);

  // The backup: a new directory under <BackupsDir>\rustdesk whose copies
  // are the files its manifest names.
  EXPECT_EQ(base::winpath::parent(report.Backup),
            base::winpath::join(dravix::testing::updateBackupsDir(), ru::kUpdateBackupFolder));
  EXPECT_EQ(base::winpath::baseName(report.Backup).rfind(ru::kUpdateBackupPrefix, 0), 0u);
  EXPECT_EQ(attemptDirectories(sim),
            std::vector<std::string>{base::winpath::baseName(report.Backup)});
  ru::updateBackup manifest;
  ASSERT_FALSE(
      base::json::decode(sim.readFile(base::winpath::join(report.Backup, ru::kBackupManifestName)),
                         manifest, base::json::DecodeMode::LocalState));
  bool executable = false;
  for (const auto& f : manifest.Files)
    executable = executable || ru::sameUpdatePath(f.Source, kUpdateInstalledExe);
  EXPECT_TRUE(executable);
  EXPECT_FALSE(ru::verifyUpdateBackup(manifest.Files, false));
  // The copy is of the image before the update.
  EXPECT_TRUE(ru::verifyUpdateBackup(manifest.Files, true));
  EXPECT_FALSE(sim.exists(base::winpath::join(report.Backup, ru::kUpdatePackageName)));

  EXPECT_FALSE(sim.exists(statePath(ru::kUpdateLockFile)));
  const std::string status = sim.readFile(statePath(ru::kUpdateStatusFile));
  EXPECT_EQ(status, printed);

  auto second = dravix::testing::runChild({DRAVIX_AGENT, "update-pilot"});
  EXPECT_EQ(second.exitCode, 0) << second.out << second.err;
  EXPECT_EQ(second.err, "");
  EXPECT_EQ(second.out,
            "{\"update_policy\":\"vendor-update-v1\",\"tool\":\"dRAVix native RustDesk update "
            "pilot\",\"agent_version\":\"0.3.25\",\"outcome\":\"already_current\","
            "\"previous_version\":\"1.5.1.68\",\"installed_version\":\"1.5.1.68\","
            "\"configuration_preserved\":true}\n");
  EXPECT_EQ(sim.readFile(statePath(ru::kUpdateStatusFile)), status);
  EXPECT_FALSE(sim.exists(statePath(ru::kUpdateLockFile)));
  EXPECT_EQ(attemptDirectories(sim).size(), 1u);
  EXPECT_EQ(updaterRuns(sim).size(), 1u);
}

// The report of a run that ended as wanted, field by field.
struct Want {
  const char* outcome;
  std::string error;
  std::string installed;
  bool preserved = false;
  std::optional<ru::UpdateCheck> checks;
  std::vector<std::string> differences;
};

void expectReport(const ru::UpdatePilotReport& report, const Want& want) {
  EXPECT_EQ(report.Outcome, want.outcome);
  EXPECT_EQ(report.Error, want.error);
  EXPECT_EQ(report.PreviousVersion, "1.5.0.7");
  EXPECT_EQ(report.InstalledVersion, want.installed);
  EXPECT_EQ(report.ConfigurationPreserved, want.preserved);
  EXPECT_EQ(report.Checks, want.checks);
  EXPECT_EQ(report.ConfigurationDifferences, want.differences);
}

TEST_F(UpdateRunTest, UpdatersWhoseResultIsConfirmed) {
  const std::string userToml = std::string(dravix::testing::kUpdateUserConfig) + "\\RustDesk.toml";
  struct Case {
    const char* what;
    RustDeskUpdateMachine shape;
    nlohmann::json updater;
    Want want;
  };
  const Case cases[] = {
      {"a good updater that starts the tray",
       {},
       {{"behavior", "good"}, {"tray", true}},
       {.outcome = "updated", .installed = "1.5.1.68", .preserved = true, .checks = kConfirmed}},
      {"the start type changed",
       {},
       {{"behavior", "start-type"}},
       {.outcome = "updated",
        .installed = "1.5.1.68",
        .preserved = true,
        .checks = confirmedWith([](auto& c) { c.ServiceSettingsMatch = false; })}},
      {"the configuration changed",
       {},
       {{"behavior", "config"},
        {"config_file", userToml},
        {"config_key", "key_pair"},
        {"config_value", "another"}},
       {.outcome = "updated",
        .installed = "1.5.1.68",
        .checks = confirmedWith([](auto& c) { c.ConfigurationMatches = false; }),
        .differences = {"config-1:key_pair"}}},
      {"no configuration with an identity",
       {.config = "key_pair = \"secret\"\n"},
       {{"behavior", "good"}},
       {.outcome = "updated", .installed = "1.5.1.68", .checks = confirmedWith([](auto& c) {
                                                         c.ConfigurationMatches = false;
                                                       })}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    dravix::testing::SimMachine machine;
    arrange(machine, c.shape, c.updater);
    ASSERT_FALSE(HasFatalFailure());
    const packages::RustDeskRelease release = servedRelease();
    const ru::UpdatePilotReport report = run(release);
    expectReport(report, c.want);
    EXPECT_EQ(updaterRuns(machine).size(), 1u);
    EXPECT_FALSE(machine.exists(statePath(ru::kUpdateLockFile)));
    EXPECT_EQ(readStatus(), report);
    EXPECT_FALSE(machine.exists(base::winpath::join(report.Backup, ru::kUpdatePackageName)));
    // The released job leaves RustDesk's background processes running.
    auto table = sim::processTable();
    ASSERT_TRUE(table.ok());
    int trays = 0;
    for (const auto& row : *table)
      trays += row.commandLine == std::string("\"") + kUpdateInstalledExe + "\" --tray";
    EXPECT_EQ(trays, c.updater.value("tray", false) ? 1 : 0);
  }
}

// The service goes down for one poll right after two good ones: the count
// starts again, and three more good polls confirm the update.
TEST_F(UpdateRunTest, TheServiceDownForOnePollStartsTheCountAgain) {
  arrange(sim, {}, {{"behavior", "good"}});
  ASSERT_FALSE(HasFatalFailure());
  auto scm = platform::connectServiceManager(platform::ServiceAccess::All);
  ASSERT_TRUE(scm.ok()) << scm.error().text();
  auto service = scm->open("RustDesk", platform::ServiceAccess::All);
  ASSERT_TRUE(service.ok()) << service.error().text();
  auto waitState = [&](platform::ServiceState wanted) {
    for (int i = 0; i < 400; ++i) {
      auto st = service->queryStatus();
      if (st.ok() && st->state == wanted) return true;
      (void)base::Context::Background().wait(std::chrono::milliseconds(25));
    }
    return false;
  };

  std::vector<bool> good;  // per poll
  int downAt = 0;          // the poll after which the service was stopped
  ru::detail::UpdateRunHooks hooks;
  hooks.polled = [&](int poll, const ru::UpdateCheck& check) {
    good.push_back(ru::detail::goodPoll(check));
    const std::size_t n = good.size();
    if (downAt == 0 && n >= 2 && good[n - 1] && good[n - 2]) {
      downAt = poll;
      ASSERT_FALSE(service->control(platform::kControlStop).error());
      ASSERT_TRUE(waitState(platform::ServiceState::Stopped));
    } else if (downAt != 0 && poll == downAt + 1) {
      EXPECT_FALSE(check.ServiceRunning);
      ASSERT_FALSE(service->start());
      ASSERT_TRUE(waitState(platform::ServiceState::Running));
    }
  };
  const ru::UpdatePilotReport report = run(servedRelease(), hooks);
  EXPECT_EQ(report.Outcome, "updated") << report.Error;
  ASSERT_NE(downAt, 0);
  // Confirmed at the fourth poll after the one that saw the service down.
  EXPECT_EQ(static_cast<int>(good.size()), downAt + 4);
  EXPECT_EQ(std::vector<bool>(good.end() - 6, good.end()),
            (std::vector<bool>{true, true, false, true, true, true}));
}

TEST_F(UpdateRunTest, AnUnconfirmedUpdateHoldsEveryLaterAttempt) {
  arrange(sim, {}, {{"behavior", "linger"}});
  ASSERT_FALSE(HasFatalFailure());
  const packages::RustDeskRelease release = servedRelease();
  const ru::UpdatePilotReport first = run(release);
  // The image was replaced and the configuration kept, but the updater
  // never finished.
  expectReport(first, {.outcome = "requires_inspection",
                       .error = ru::kResultNotConfirmed,
                       .installed = "1.5.1.68",
                       .preserved = true,
                       .checks = confirmedWith([](auto& c) { c.UpdaterFinished = false; })});
  EXPECT_TRUE(sim.exists(statePath(ru::kUpdateLockFile)));
  EXPECT_EQ(readStatus(), first);
  EXPECT_TRUE(sim.exists(first.Backup));

  // A field changed since the backup is named for whoever inspects.
  sim.writeFile(std::string(dravix::testing::kUpdateUserConfig) + "\\RustDesk.toml",
                "id = \"123456789\"\nkey_pair = \"changed\"\n");
  const std::string status = sim.readFile(statePath(ru::kUpdateStatusFile));
  // The lingering copy went with the job, so the installation is passive
  // again; it is current now, so the next attempt is for a later release
  // (which is never fetched: the attempt ends at the lock).
  packages::RustDeskRelease later = release;
  later.Version = "1.5.2";
  later.InstalledVersion = "1.5.2.3";
  later.ProductVersion = "1.5.2.0";
  later.URL = packages::officialReleaseURL(later.Version);
  const ru::UpdatePilotReport again = run(later);
  EXPECT_EQ(again.Outcome, "blocked");
  EXPECT_EQ(again.Error, ru::kRollbackNotConfirmed);
  EXPECT_EQ(again.ConfigurationDifferences, std::vector<std::string>{"config-1:key_pair"});
  EXPECT_EQ(again.Backup, "");
  EXPECT_TRUE(sim.exists(statePath(ru::kUpdateLockFile)));
  EXPECT_EQ(sim.readFile(statePath(ru::kUpdateStatusFile)), status);
  EXPECT_EQ(updaterRuns(sim).size(), 1u);
}

// The copy the updater leaves outlives the job's termination: after the
// failed kill nothing is read again, and the lock stays.
TEST_F(UpdateRunTest, ADescendantThatResistsTermination) {
  arrange(sim, {}, {{"behavior", "resist"}, {"resist_seconds", 30}});
  ASSERT_FALSE(HasFatalFailure());
  const ru::UpdatePilotReport report = run(servedRelease());
  expectReport(report, {.outcome = "requires_inspection",
                        .error = ru::kUpdaterDescendantsRunning,
                        .checks = confirmedWith([](auto& c) { c.UpdaterFinished = false; })});
  EXPECT_TRUE(sim.exists(statePath(ru::kUpdateLockFile)));
  EXPECT_EQ(readStatus(), report);
}

TEST_F(UpdateRunTest, AConnectionDuringTheBackupDefers) {
  arrange(sim, {}, {{"behavior", "good"}});
  ASSERT_FALSE(HasFatalFailure());
  ru::detail::UpdateRunHooks hooks;
  hooks.backupTaken = [] {
    sim::ProcessRow row;
    row.image = kUpdateInstalledExe;
    row.commandLine = std::string("\"") + kUpdateInstalledExe + "\" --connect 123456789";
    ASSERT_TRUE(sim::plantProcess(row).ok());
  };
  const ru::UpdatePilotReport report = run(servedRelease(), hooks);
  EXPECT_EQ(report.Outcome, "deferred");
  EXPECT_EQ(report.Error, ru::kRustDeskProcessPresent);
  EXPECT_FALSE(report.Backup.empty());
  EXPECT_TRUE(sim.exists(base::winpath::join(report.Backup, ru::kBackupManifestName)));
  EXPECT_FALSE(sim.exists(base::winpath::join(report.Backup, ru::kUpdatePackageName)));
  EXPECT_FALSE(sim.exists(statePath(ru::kUpdateLockFile)));
  EXPECT_EQ(readStatus(), report);
  EXPECT_TRUE(updaterRuns(sim).empty());
}

// The status file says "updating" before the updater may start: when that
// write fails, the updater never runs and the lock goes.
TEST_F(UpdateRunTest, NoUpdaterWithoutTheUpdatingStatus) {
  arrange(sim, {}, {{"behavior", "good"}});
  ASSERT_FALSE(HasFatalFailure());
  sim.addFault(std::string(sim::kOpFileMoveTo), statePath(ru::kUpdateStatusFile),
               sim::FaultAction::Fail, 5, 1);
  const ru::UpdatePilotReport report = run(servedRelease());
  EXPECT_EQ(report.Outcome, "blocked");
  EXPECT_EQ(report.Error, platform::systemError(5).text());
  EXPECT_FALSE(report.Checks);
  EXPECT_TRUE(updaterRuns(sim).empty());
  EXPECT_FALSE(sim.exists(statePath(ru::kUpdateLockFile)));
  // The end of the attempt still records it.
  EXPECT_EQ(readStatus(), report);
}

// The caller's budget: spent before the updater starts, the attempt ends
// there; spent while the updater runs, the polls stop and the updater is
// killed long before its 120 polls are up.
TEST_F(UpdateRunTest, TheBudgetEndsTheAttempt) {
  {
    SCOPED_TRACE("cancelled once the backup is taken");
    dravix::testing::SimMachine machine;
    arrange(machine, {}, {{"behavior", "good"}});
    ASSERT_FALSE(HasFatalFailure());
    const base::Context ctx = base::Context::Background().withCancel();
    ru::detail::UpdateRunHooks hooks;
    hooks.backupTaken = [&] { ctx.cancel(); };
    const ru::UpdatePilotReport report = run(servedRelease(), hooks, ctx);
    EXPECT_EQ(report.Outcome, "blocked");
    EXPECT_EQ(report.Error, "context canceled");
    EXPECT_FALSE(report.Checks);
    EXPECT_TRUE(updaterRuns(machine).empty());
    EXPECT_FALSE(machine.exists(statePath(ru::kUpdateLockFile)));
    EXPECT_EQ(readStatus(), report);
  }
  {
    SCOPED_TRACE("ending while an updater that never finishes runs");
    dravix::testing::SimMachine machine;
    arrange(machine, {}, {{"behavior", "never"}});
    ASSERT_FALSE(HasFatalFailure());
    const auto start = std::chrono::steady_clock::now();
    const ru::UpdatePilotReport report =
        run(servedRelease(), {}, base::Context::Background().withTimeout(std::chrono::seconds(3)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    expectReport(report, {.outcome = "requires_inspection",
                          .error = ru::kResultNotConfirmed,
                          .installed = "1.5.0.7",
                          .preserved = true,
                          .checks = ru::UpdateCheck{"1.5.0.7", false, true, true, true, false}});
    EXPECT_EQ(updaterRuns(machine).size(), 1u);
    EXPECT_TRUE(machine.exists(statePath(ru::kUpdateLockFile)));
    EXPECT_EQ(readStatus(), report);
  }
}

// A lock whose status describes a verified rollback is moved into that
// backup, also over a lock moved there before, and the attempt goes on
// under a new lock (here to a download the host refuses).
TEST_F(UpdateRunTest, ARecoverableLockMovesAndTheAttemptGoesOn) {
  for (bool earlierMove : {false, true}) {
    SCOPED_TRACE(earlierMove ? "over an earlier verified lock" : "the first recovery");
    dravix::testing::SimMachine machine;
    arrange(machine, {}, {{"behavior", "good"}});
    ASSERT_FALSE(HasFatalFailure());
    const std::string earlier =
        base::winpath::join(dravix::testing::updateBackupsDir(), ru::kUpdateBackupFolder,
                            std::string(ru::kUpdateBackupPrefix) + "earlier");
    auto backup = ru::backupUpdateTrees(
        earlier, {"C:\\Program Files\\RustDesk", dravix::testing::kUpdateUserConfig});
    ASSERT_FALSE(backup.error) << backup.error.text();
    const std::string verified = base::winpath::join(earlier, ru::kVerifiedRollbackLock);
    if (earlierMove) machine.writeFile(verified, "older");
    ru::UpdatePilotReport status;
    status.Tool = ru::kPilotTool;
    status.AgentVersion = "0.3.25";
    status.Outcome = ru::kOutcomeRolledBackRequiresInspection;
    status.PreviousVersion = "1.5.0.7";
    status.InstalledVersion = "1.5.0.7";
    status.Backup = earlier;
    status.ConfigurationPreserved = true;
    ASSERT_FALSE(product::writeLocalJSON(statePath(ru::kUpdateStatusFile), status));
    machine.writeFile(statePath(ru::kUpdateLockFile), "");

    const ru::UpdatePilotReport report = run(packages::builtinRustDeskRelease());
    EXPECT_EQ(report.Outcome, "blocked");
    EXPECT_EQ(report.Error, packages::kPackageHTTPStatusRejected);
    EXPECT_NE(report.Backup, "");
    EXPECT_NE(report.Backup, earlier);
    EXPECT_EQ(readStatus(), report);
    EXPECT_TRUE(machine.exists(verified));
    EXPECT_EQ(machine.readFile(verified), "");
    EXPECT_FALSE(machine.exists(statePath(ru::kUpdateLockFile)));
  }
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
      {"two good, the service down, three good", {good, good, serviceDown, good, good, good}, 6},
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
