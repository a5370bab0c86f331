/*
 * Runs the service-management commands against a simulated machine and its simulated service
 * manager. Each test calls manageService through manage with a flavor and an IO pair whose printer
 * collects output lines. The test then inspects the registration through a new manager connection
 * and the product directories through the simulated file system. Faults added by operation and
 * service name make single steps fail, to check what a failed install leaves behind and the order
 * in which checks refuse.
 */
#include "core/service_management.h"

#include <gtest/gtest.h>

#include "product/layout.h"
#include "dravix/origins.h"
#include "identity/enrollment_config.h"
#include "platform/services.h"
#include "platform/sim/programs.h"
#include "platform/system_error.h"
#include "support/sim_machine.h"

namespace {

using platform::ServiceState;

class ServiceManagementTest : public dravix::testing::SimMachineTest {
 protected:
  // Built from fixed roots. The tests assume these match the paths manageService resolves on the
  // simulated machine, since the existence checks use this layout.
  const product::ProductLayout layout = product::productLayout("C:\\Program Files", "C:\\ProgramData");
  std::vector<std::string> printed;
  // There is no input at first. Only the configure test sets io.input, to a new reader before each
  // call.
  core::ManagementIO io{nullptr, [this](const std::string& l) { printed.push_back(l); }};

  base::Error manage(const std::string& op, product::Flavor flavor = product::Flavor::Product) {
    return core::manageService(op, flavor, io);
  }
  platform::ServiceManager scm() {
    auto m = platform::connectServiceManager(platform::ServiceAccess::All);
    EXPECT_TRUE(m.ok());
    return std::move(*m);
  }
  // Returns the error from opening the service for query, so callers can test for the
  // does-not-exist code. An empty error means the service is there.
  base::Error openError(const std::string& name) {
    auto m = platform::connectServiceManager(platform::ServiceAccess::Query);
    if (!m.ok()) return m.error();
    return m->open(name, platform::ServiceAccess::Query).error();
  }
  void expectNothingInstalled() {
    EXPECT_TRUE(openError("dRAVixAgent").hasCode(platform::kErrorServiceDoesNotExist));
    EXPECT_FALSE(sim.exists(layout.InstallDir));
    EXPECT_FALSE(sim.exists(layout.DataDir));
  }
  // A registration as another installer might have made it.
  void registerService(const std::string& commandLine) {
    platform::ServiceCreateParams p;
    p.name = "dRAVixAgent";
    p.binaryPathName = commandLine;
    ASSERT_TRUE(scm().create(p).ok());
  }
};

TEST_F(ServiceManagementTest, InstallRegistersANewServiceWithoutStartingIt) {
  // Install prints just the installed line and leaves the service Stopped, as checked further
  // down.
  ASSERT_FALSE(manage("install"));
  EXPECT_EQ(printed, std::vector<std::string>{core::kInstalledLine});

  auto s = scm().open("dRAVixAgent", platform::ServiceAccess::Query);
  ASSERT_TRUE(s.ok());
  auto config = s->queryConfig();
  ASSERT_TRUE(config.ok());
  EXPECT_EQ(config->binaryPathName,
            "\"C:\\Program Files\\dRAVix\\Agent\\dravix-agent.exe\" service");
  EXPECT_EQ(config->displayName, "dRAVIx Agent");
  EXPECT_EQ(config->account, "LocalSystem");
  EXPECT_EQ(config->startType, platform::ServiceStartType::Auto);
  EXPECT_EQ(config->serviceType, platform::kServiceWin32OwnProcess);
  EXPECT_EQ(config->errorControl, platform::kServiceErrorNormal);
  EXPECT_EQ(*s->queryDescription(), "dRAVix managed device agent");
  EXPECT_TRUE(*s->queryDelayedAutoStart());
  // Failures are counted over 86400 s. The service restarts after 60 s, then 120 s, then 300 s.
  EXPECT_EQ(*s->queryFailureActions(),
            (platform::FailureActions{86400,
                                      {{platform::FailureActionType::Restart, 60000},
                                       {platform::FailureActionType::Restart, 120000},
                                       {platform::FailureActionType::Restart, 300000}}}));
  EXPECT_EQ(s->queryStatus()->state, ServiceState::Stopped);

  for (const auto& dir : {layout.ConfigDir, layout.StateDir, layout.LogsDir, layout.BackupsDir})
    EXPECT_TRUE(sim.exists(dir)) << dir;
  // The copy is this very program.
  EXPECT_EQ(sim.readFile(layout.Executable).substr(0, 4),
            "\x7f"
            "ELF");

  // A second install is refused once the service exists.
  EXPECT_EQ(manage("install").text(), core::kAgentServicePresent);
}

// Every step after the service exists is undone when a later one fails: no
// half-configured service, no copied executable, no new directories. The
// parents the installation vetted stay.
TEST_F(ServiceManagementTest, AFailedServiceStepLeavesNothingBehind) {
  const std::string denied = platform::systemMessage(platform::kErrorAccessDenied);
  struct Case {
    std::string op, error;
  };
  // Faults are added on every pass and never removed. The later expected texts, and the final
  // successful install, therefore rely on each fault firing only once.
  for (const auto& c :
       std::vector<Case>{{"service.create", "create LocalSystem service: " + denied},
                         {"service.description", "create LocalSystem service: " + denied},
                         {"service.delayed", "create LocalSystem service: " + denied},
                         {"service.failure", "configure service recovery: " + denied},
                         {"service.status", "verify created service: " + denied}}) {
    SCOPED_TRACE(c.op);
    sim.addFault(c.op, "dRAVixAgent", platform::sim::FaultAction::Fail,
                 platform::kErrorAccessDenied);
    EXPECT_EQ(manage("install").text(), c.error);
    expectNothingInstalled();
    EXPECT_TRUE(sim.exists("C:\\Program Files\\dRAVix"));
    EXPECT_TRUE(sim.exists("C:\\ProgramData\\dRAVix"));
  }
  // No failed install prints anything.
  EXPECT_TRUE(printed.empty());
  ASSERT_FALSE(manage("install"));
}

TEST_F(ServiceManagementTest, InstallRefusesEarlierAgentState) {
  // The legacy agent's data blocks "install" only.
  sim.makeDirectories("C:\\ProgramData\\dRAVixExecutor");
  EXPECT_EQ(manage("install").text(), core::kEarlierAgentState);
  expectNothingInstalled();
  EXPECT_FALSE(sim.exists("C:\\Program Files\\dRAVix"));

  ASSERT_FALSE(manage("install-legacy"));
  EXPECT_TRUE(printed.empty());
  auto s = scm().open("dRAVixAgent", platform::ServiceAccess::Query);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->queryConfig()->startType, platform::ServiceStartType::Demand);
  EXPECT_FALSE(*s->queryDelayedAutoStart());
}

TEST_F(ServiceManagementTest, InstallRefusesAPilot) {
  // Any registration under the pilot name blocks install, whatever its command line.
  platform::ServiceCreateParams p;
  p.name = "dRAVixNativePilot";
  p.binaryPathName = "C:\\x.exe";
  ASSERT_TRUE(scm().create(p).ok());
  EXPECT_EQ(manage("install").text(), core::kPilotServicePresent);
  expectNothingInstalled();
}

// An earlier installation's data stops the installation at the first
// directory that exists; the ones created before it are removed, the old
// data stays.
TEST_F(ServiceManagementTest, AnExistingProductDirectoryUndoesTheOnesCreatedBefore) {
  // These directories are checked not to be protected pilot directories, so the refusal below can
  // only come from the existing StateDir.
  for (const auto& dir : {std::string("C:\\ProgramData\\dRAVix"), layout.DataDir, layout.StateDir})
    ASSERT_FALSE(product::protectedPilotDirectory(dir)) << dir;
  // Writing the file creates StateDir, so the install meets an existing directory there.
  // InstallDir and ConfigDir, created earlier, must be gone again afterwards.
  sim.writeFile(layout.StateDir + "\\identity.json", "{}");
  EXPECT_EQ(manage("install").text(), "create new product directory: " +
                                          platform::systemMessage(platform::kErrorAlreadyExists));
  EXPECT_FALSE(sim.exists(layout.InstallDir));
  EXPECT_TRUE(sim.exists("C:\\Program Files\\dRAVix"));
  EXPECT_FALSE(sim.exists(layout.ConfigDir));
  EXPECT_TRUE(sim.exists(layout.StateDir + "\\identity.json"));
  EXPECT_TRUE(openError("dRAVixAgent").hasCode(platform::kErrorServiceDoesNotExist));
}

// The pilot's directories sit right under Program Files, which belongs to
// TrustedInstaller: the parent check refuses before anything is made.
TEST_F(ServiceManagementTest, PilotInstallLeavesNothingBehind) {
  auto pilot = product::pilotLayout("C:\\Program Files");
  EXPECT_EQ(manage("install", product::Flavor::Pilot).text(),
            "untrusted product parent owner; no changes made");
  EXPECT_FALSE(sim.exists(pilot.InstallDir));
  EXPECT_FALSE(sim.exists("C:\\ProgramData\\dRAVix"));
  EXPECT_TRUE(openError("dRAVixNativePilot").hasCode(platform::kErrorServiceDoesNotExist));
}

TEST_F(ServiceManagementTest, OperationsNeedTheInstalledExecutable) {
  // Without a service the open error comes first, even for unknown words.
  const std::string missing = platform::systemMessage(platform::kErrorServiceDoesNotExist);
  EXPECT_EQ(manage("start").text(), missing);
  EXPECT_EQ(manage("restart").text(), missing);

  registerService("\"C:\\Program Files\\Other\\dravix-agent.exe\" service");
  // With the registration pointing at another executable, every operation is refused and the
  // service is not started.
  for (const char* op : {"start", "stop", "uninstall-service", "configure", "restart"})
    EXPECT_EQ(manage(op).text(), core::kServiceExecutableDiffers) << op;
  EXPECT_EQ(scm().open("dRAVixAgent", platform::ServiceAccess::Query)->queryStatus()->state,
            ServiceState::Stopped);
}

TEST_F(ServiceManagementTest, StopOfAStoppedServiceSendsNothing) {
  // Letter case of the registered path does not matter.
  registerService("\"c:\\program files\\DRAVIX\\agent\\DRAVIX-AGENT.EXE\" SERVICE");
  sim.addFault("service.control", "dRAVixAgent", platform::sim::FaultAction::Fail,
               platform::kErrorAccessDenied, 0);
  // The service is already stopped, so no control goes out and the control fault never fires.
  EXPECT_FALSE(manage("stop"));
  // restart gets past the executable check and is then refused as unsupported.
  EXPECT_EQ(manage("restart").text(), core::kUnsupportedOperation);
}

// "configure" writes the configuration read from its input once, for the
// installed service only.
TEST_F(ServiceManagementTest, ConfigureStoresTheEnrollmentConfigurationOnce) {
  // A valid configuration: a 40-character token and a 64-character SHA-256 authority pin.
  const std::string config = "{\"origin\":\"" + std::string(dravix::origins::kEnrollmentOrigin) +
                             "\",\"token\":\"" + std::string(40, 't') +
                             "\",\"authority_sha256\":\"" + std::string(64, 'a') +
                             "\",\"hostname\":\"pc-01\",\"rustdesk_id\":\"123456789\","
                             "\"initial_server_id\":7}";
  ASSERT_FALSE(manage("install"));
  base::StringReader bad("{\"origin\":5}");
  io.input = &bad;
  // Invalid input writes no file.
  EXPECT_EQ(manage("configure").text(), identity::kConfigInvalid);
  EXPECT_FALSE(sim.exists(layout.EnrollmentConfigPath));

  base::StringReader first(config);
  io.input = &first;
  ASSERT_FALSE(manage("configure"));
  EXPECT_NE(sim.readFile(layout.EnrollmentConfigPath).find("\"hostname\":\"pc-01\""),
            std::string::npos);
  base::StringReader second(config);
  io.input = &second;
  // Once the file exists, configure refuses to overwrite it, even with the same input.
  EXPECT_EQ(manage("configure").text(), identity::kConfigExists);
}

TEST_F(ServiceManagementTest, PreflightComesFirst) {
  // Without elevation the preflight error is reported and nothing is created or registered.
  sim.describe([](auto& m) { m.elevated = false; });
  EXPECT_EQ(manage("install").text(),
            "administrator/system preflight: administrator elevation required");
  expectNothingInstalled();
}

// Start runs the installed program as its own process; the registered path
// runs the real agent through the machine's program map.
TEST_F(ServiceManagementTest, StartStopAndRemoveTheRealAgent) {
  ASSERT_FALSE(manage("install"));
  // Maps the installed path to the real agent so that the simulated manager can run it as a
  // separate process.
  ASSERT_FALSE(platform::sim::addProgram(layout.Executable, DRAVIX_AGENT));
  ASSERT_FALSE(manage("start"));
  auto s = scm().open("dRAVixAgent", platform::ServiceAccess::Query);
  auto running = s->queryStatus();
  EXPECT_EQ(running->state, ServiceState::Running);
  EXPECT_NE(running->processId, 0u);
  // A second start fails with the already-running code.
  EXPECT_TRUE(manage("start").hasCode(platform::kErrorServiceAlreadyRunning));

  // Removing the service stops it first, which is why the agent's log shows "stopped". The
  // installed executable stays.
  ASSERT_FALSE(manage("uninstall-service"));
  EXPECT_EQ(printed.back(), core::kServiceRemovedLine);
  EXPECT_TRUE(openError("dRAVixAgent").hasCode(platform::kErrorServiceDoesNotExist));
  EXPECT_TRUE(sim.exists(layout.Executable));
  EXPECT_NE(sim.readFile(layout.LogsDir + "\\agent.jsonl").find("\"outcome\":\"stopped\""),
            std::string::npos);
}

}  // namespace
