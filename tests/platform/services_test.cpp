// The simulated Service Control Manager and process starting, with real
// processes: the service_helper program stands in for a service.
#include "platform/services.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/process.h"
#include "platform/security.h"
#include "platform/sim/programs.h"
#include "platform/system_error.h"
#include "support/sim_machine.h"

namespace {

using platform::ServiceState;

// A Windows path that SetUp maps to the service_helper binary. Every service command line in these
// tests starts with this path, quoted because it contains a space.
const std::string kImage = "C:\\Program Files\\Helper\\helper.exe";

class ServicesTest : public dravix::testing::SimMachineTest {
 protected:
  void SetUp() override { ASSERT_FALSE(platform::sim::addProgram(kImage, SERVICE_HELPER)); }

  // Each call opens a new manager connection with the requested rights, and the result is moved
  // out.
  platform::ServiceManager scm(platform::ServiceAccess a = platform::ServiceAccess::All) {
    auto m = platform::connectServiceManager(a);
    EXPECT_TRUE(m.ok()) << m.error().text();
    return std::move(*m);
  }
  // For args "serve", binaryPathName becomes "\"C:\\Program Files\\Helper\\helper.exe\" serve",
  // and the helper reads that argument as its mode.
  platform::Service create(const std::string& name, const std::string& args) {
    platform::ServiceCreateParams p;
    p.name = name;
    p.displayName = name + " display";
    p.binaryPathName = "\"" + kImage + "\" " + args;
    auto s = scm().create(p);
    EXPECT_TRUE(s.ok()) << s.error().text();
    return std::move(*s);
  }
  // Polls every 25 ms for up to 600 tries, about 15 seconds, and returns the first state that
  // differs from state. A failed query and a timeout both return state itself, so either one looks
  // to the caller like no change.
  ServiceState waitUntilNot(const platform::Service& s, ServiceState state) {
    for (int i = 0; i < 600; ++i) {
      auto st = s.queryStatus();
      if (!st.ok() || st->state != state) return st.ok() ? st->state : state;
      (void)base::Context::Background().wait(std::chrono::milliseconds(25));
    }
    return state;
  }
};

TEST_F(ServicesTest, RegistrationLifecycleAndItsErrors) {
  auto s = create("Probe", "serve");
  platform::ServiceCreateParams again;
  again.name = "PROBE";  // names ignore letter case
  again.binaryPathName = "x";
  // A second registration that differs only in letter case fails as a duplicate.
  EXPECT_TRUE(scm().create(again).error().hasCode(platform::kErrorServiceExists));

  auto opened = scm().open("probe", platform::ServiceAccess::Query);
  ASSERT_TRUE(opened.ok());
  // The lookup ignores case, but name() returns the registered spelling.
  EXPECT_EQ(opened->name(), "Probe");
  auto st = opened->queryStatus();
  EXPECT_EQ(st->state, ServiceState::Stopped);
  EXPECT_EQ(st->processId, 0u);
  // Query rights do not change anything.
  EXPECT_TRUE(opened->setDescription("x").hasCode(platform::kErrorAccessDenied));
  EXPECT_TRUE(opened->start().hasCode(platform::kErrorAccessDenied));
  // Only automatic services can be delayed.
  EXPECT_TRUE(s.setDelayedAutoStart(true).hasCode(platform::kErrorInvalidParameter));
  // Stopping a service that was never started fails as not active, because it has no process to
  // reach.
  EXPECT_TRUE(s.control(platform::kControlStop).error().hasCode(platform::kErrorServiceNotActive));

  ASSERT_FALSE(s.remove());
  EXPECT_TRUE(scm()
                  .open("Probe", platform::ServiceAccess::Query)
                  .error()
                  .hasCode(platform::kErrorServiceDoesNotExist));
  // After removal, both the error code and its message text are those of a service that does not
  // exist.
  EXPECT_EQ(scm().open("Probe", platform::ServiceAccess::Query).error().text(),
            "The specified service does not exist as an installed service.");
}

TEST_F(ServicesTest, AnUnelevatedTokenGetsQueryRightsOnly) {
  sim.describe([](auto& m) { m.elevated = false; });
  // With the token unelevated, the full-rights connection is refused while the query-only
  // connection succeeds.
  EXPECT_TRUE(platform::connectServiceManager(platform::ServiceAccess::All)
                  .error()
                  .hasCode(platform::kErrorAccessDenied));
  EXPECT_TRUE(platform::connectServiceManager(platform::ServiceAccess::Query).ok());
}

TEST_F(ServicesTest, EveryOperationObeysFaultRules) {
  auto s = create("Probe", "serve");
  struct Case {
    std::string op;
    std::function<base::Error()> call;
  };
  for (const auto& c :
       std::vector<Case>{{"service.open", [&] { return scm().open("Probe", {}).error(); }},
                         {"service.status", [&] { return s.queryStatus().error(); }},
                         {"service.config", [&] { return s.queryConfig().error(); }},
                         {"service.description", [&] { return s.setDescription("d"); }},
                         {"service.failure", [&] { return s.setFailureActions({}); }},
                         {"service.start", [&] { return s.start(); }},
                         {"service.delete", [&] { return s.remove(); }}}) {
    // Each rule targets "Probe" under one operation name with the made-up code 1234. The call in
    // its case uses it up, so later cases are not hit by earlier rules.
    sim.addFault(c.op, "Probe", platform::sim::FaultAction::Fail, 1234);
    EXPECT_TRUE(c.call().hasCode(1234)) << c.op;
  }
  // The "*" target matches any connection.
  sim.addFault("service.connect", "*", platform::sim::FaultAction::Fail, 1234);
  EXPECT_TRUE(platform::connectServiceManager({}).error().hasCode(1234));
  // With the start and delete rules firing, the service never ran and is still registered, so a
  // plain query reports Stopped.
  EXPECT_EQ(s.queryStatus()->state, ServiceState::Stopped);
}

// Start runs the registered command line as a process of its own, which
// reports its states; Stop reaches that process, whose exit is reported.
TEST_F(ServicesTest, StartRunsTheServiceProcessAndStopReachesIt) {
  auto s = create("Probe", "serve");
  ASSERT_FALSE(s.start());
  // The helper's dispatcher reports Running with kAcceptStop, which moves the service out of
  // StartPending.
  ASSERT_EQ(waitUntilNot(s, ServiceState::StartPending), ServiceState::Running);
  auto running = *s.queryStatus();
  EXPECT_NE(running.processId, 0u);
  EXPECT_EQ(running.controlsAccepted, platform::kAcceptStop);
  EXPECT_TRUE(s.start().hasCode(platform::kErrorServiceAlreadyRunning));
  // Not accepted by this service.
  EXPECT_TRUE(s.control(platform::kControlShutdown)
                  .error()
                  .hasCode(platform::kErrorServiceCannotAcceptControl));

  // Deleting a running service waits for its stop.
  ASSERT_FALSE(s.remove());
  // The first remove on the running service only marks it. A second remove reports that mark, and
  // the service is not yet gone.
  EXPECT_TRUE(s.remove().hasCode(platform::kErrorServiceMarkedForDelete));
  ASSERT_TRUE(s.control(platform::kControlStop).ok());
  // The registration goes away only after the stopped process exits, so this polls until open
  // fails.
  for (int i = 0; i < 600; ++i) {
    if (!scm().open("Probe", {}).ok()) break;
    (void)base::Context::Background().wait(std::chrono::milliseconds(25));
  }
  EXPECT_TRUE(scm().open("Probe", {}).error().hasCode(platform::kErrorServiceDoesNotExist));
}

// What the service manager starts, and its children, run as LocalSystem;
// what a process started from the shell starts has that process's token,
// the machine's.
TEST_F(ServicesTest, ServicesAndTheirChildrenRunAsLocalSystem) {
  const std::string user = "S-1-5-21-1-2-3-1001";
  sim.describe([&](platform::sim::MachineDescription& m) { m.tokenUser = user; });
  const std::string service = sim.root() + "/service-child-token";
  const std::string tool = sim.root() + "/tool-token";
  // With a FILE argument, the helper first runs "token FILE" as a child and waits for it,
  // returning before the dispatcher if that child fails. Reaching Running therefore means the file
  // has been written.
  auto s = create("Probe", "serve \"" + service + "\"");
  ASSERT_FALSE(s.start());
  ASSERT_EQ(waitUntilNot(s, ServiceState::StartPending), ServiceState::Running);
  platform::ProcessOptions o;
  o.imagePath = kImage;
  o.commandLine = "\"" + kImage + "\" token \"" + tool + "\"";
  auto child = platform::createProcess(o);
  ASSERT_TRUE(child.ok()) << child.error().text();
  // This process is started by the test, not by the manager, so it takes the machine's token user.
  ASSERT_EQ(*child->wait(base::Context::Background()), 0u);
  auto read = [](const std::string& file) {
    std::ifstream in(file);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  EXPECT_EQ(read(service), "S-1-5-18");
  EXPECT_EQ(read(tool), user);
  EXPECT_EQ(*platform::tokenUserSid(), user);
  ASSERT_TRUE(s.control(platform::kControlStop).ok());
  (void)waitUntilNot(s, ServiceState::Running);
  // The stop passes through StopPending, so the wait skips Running and then StopPending in turn.
  EXPECT_EQ(waitUntilNot(s, ServiceState::StopPending), ServiceState::Stopped);
}

TEST_F(ServicesTest, ServicesThatDoNotBehaveEndStopped) {
  // A process that never connects: the start fails with 1053.
  auto quiet = create("Quiet", "exit 0");
  // "exit 0" ends without ever calling the dispatcher, so the start itself fails and the service
  // returns to Stopped.
  EXPECT_TRUE(quiet.start().hasCode(platform::kErrorServiceRequestTimeout));
  EXPECT_EQ(quiet.queryStatus()->state, ServiceState::Stopped);

  // A process that ends without reporting: stopped, "terminated unexpectedly".
  auto crash = create("Crash", "crash");
  ASSERT_FALSE(crash.start());
  ASSERT_EQ(waitUntilNot(crash, ServiceState::StartPending), ServiceState::Running);
  ASSERT_TRUE(crash.control(platform::kControlStop).ok());
  ASSERT_EQ(waitUntilNot(crash, ServiceState::Running), ServiceState::Stopped);
  auto st = *crash.queryStatus();
  // In crash mode the helper calls _Exit(3) after the stop instead of returning a ServiceExit, so
  // the manager records an aborted process and clears its ID.
  EXPECT_EQ(st.win32ExitCode, platform::kErrorProcessAborted);
  EXPECT_EQ(st.processId, 0u);

  // A service's own code travels in the stopped status.
  auto good = create("Good", "serve");
  ASSERT_FALSE(good.start());
  ASSERT_EQ(waitUntilNot(good, ServiceState::StartPending), ServiceState::Running);
  ASSERT_TRUE(good.control(platform::kControlStop).ok());
  ASSERT_EQ(waitUntilNot(good, ServiceState::Running), ServiceState::Stopped);
  st = *good.queryStatus();
  // The helper returns ServiceExit{true, 42}, which reads back as a service-specific error with 42
  // in its own field.
  EXPECT_EQ(st.win32ExitCode, platform::kErrorServiceSpecificError);
  EXPECT_EQ(st.serviceSpecificExitCode, 42u);

  // A program the sim cannot run fails the start with the loader's error.
  sim.writeFile("C:\\Tools\\script.exe", "MZ not really");
  platform::ServiceCreateParams p;
  p.name = "Broken";
  p.binaryPathName = "C:\\Tools\\script.exe";
  auto broken = scm().create(p);
  // The file at this path is not a program the sim can load, so start fails with the loader's
  // bad-format code.
  EXPECT_TRUE(broken->start().hasCode(platform::kErrorBadExeFormat));
  EXPECT_EQ(broken->queryStatus()->state, ServiceState::Stopped);
}

TEST_F(ServicesTest, NotStartedByTheManagerIsNotAService) {
  // The test process was not started by the manager, so the dispatcher cannot connect.
  EXPECT_FALSE(*platform::isWindowsService());
  auto err = platform::runServiceDispatcher("Probe", [](auto&) { return platform::ServiceExit{}; });
  EXPECT_TRUE(err.hasCode(platform::kErrorFailedServiceControllerConnect));
}

TEST_F(ServicesTest, ProcessesGetTheirImagePathAndArguments) {
  std::string out = sim.root() + "/image.txt";
  platform::ProcessOptions o;
  o.imagePath = kImage;
  // The last argument follows the Windows rules: three backslashes before a quote give one
  // backslash and a literal quote, so a\\\"b arrives as a\"b, and "two words" arrives as one
  // argument.
  o.commandLine = "\"" + kImage + "\" image " + out + " \"two words\" a\\\\\\\"b";
  auto p = platform::createProcess(o);
  ASSERT_TRUE(p.ok()) << p.error().text();
  EXPECT_EQ(*p->wait(base::Context::Background()), 0u);
  std::ifstream in(out);
  std::stringstream text;
  text << in.rdbuf();
  // The helper reports the Windows image path kImage, not its host path.
  EXPECT_EQ(text.str(), kImage + "\ntwo words\na\\\"b\n");

  // The first token is not the image path. imagePath decides what runs, and the helper ignores
  // argv[0].
  o.commandLine = "helper exit 7";
  p = platform::createProcess(o);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*p->wait(base::Context::Background()), 7u);

  // An ELF file at a Windows path runs as it is.
  std::ifstream helper(SERVICE_HELPER, std::ios::binary);
  std::stringstream bytes;
  bytes << helper.rdbuf();
  // The helper's own bytes are copied under a Windows path, so this start runs the ELF file
  // directly.
  sim.writeFile("C:\\Copy\\helper.exe", bytes.str());
  o.imagePath = "C:\\Copy\\helper.exe";
  o.commandLine = "x exit 5";
  p = platform::createProcess(o);
  ASSERT_TRUE(p.ok()) << p.error().text();
  EXPECT_EQ(*p->wait(base::Context::Background()), 5u);

  o.imagePath = "C:\\Copy\\missing.exe";
  EXPECT_TRUE(platform::createProcess(o).error().hasCode(platform::kErrorFileNotFound));
}

TEST(CommandLine, QuotesAndSplitsByTheWindowsRules) {
  struct Case {
    std::string arg, quoted;
  };
  for (const auto& c :
       std::vector<Case>{{"plain", "plain"},
                         {"", "\"\""},
                         {"C:\\Program Files\\a.exe", "\"C:\\Program Files\\a.exe\""},
                         {"say \"hi\"", "\"say \\\"hi\\\"\""},
                         {"dir\\ end\\", "\"dir\\ end\\\\\""},
                         {"a\\\\b", "a\\\\b"}}) {
    // The empty string needs quotes to survive as an argument. Trailing backslashes inside quotes
    // are doubled, and embedded quotes are escaped. Backslashes with no space or quote nearby stay
    // as they are, as "a\\\\b" shows.
    EXPECT_EQ(platform::quoteCommandLineArgument(c.arg), c.quoted) << c.arg;
    // Every quoted form must split back into exactly the original argument after a program name.
    auto split = platform::splitCommandLine("prog " + c.quoted);
    ASSERT_EQ(split.size(), 2u) << c.quoted;
    EXPECT_EQ(split[1], c.arg) << c.quoted;
  }
  // A quoted image path with spaces splits into one argument with its backslashes intact.
  EXPECT_EQ(platform::splitCommandLine("\"C:\\Program Files\\a.exe\" service"),
            (std::vector<std::string>{"C:\\Program Files\\a.exe", "service"}));
}

}  // namespace
