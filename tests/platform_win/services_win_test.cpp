// The Service Control Manager with this test program registered as a
// service: registration, configuration, the dispatcher side, start, stop and
// removal.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "platform/command_line.h"
#include "platform/services.h"
#include "platform/system_error.h"
#include "platform/win32/win_util.h"
#include "win_test_support.h"

namespace {

using wintest::codeOf;

class WinServicesTest : public wintest::ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    // The process id keeps concurrent runs of this program from sharing a service name. For
    // example, process 4242 registers "dravix-wintest-4242".
    name_ = "dravix-wintest-" + std::to_string(::GetCurrentProcessId());
    auto scm = platform::connectServiceManager(platform::ServiceAccess::All);
    // A fatal failure in SetUp keeps the test body from running with an unconnected manager.
    ASSERT_TRUE(scm.ok()) << scm.error().text();
    scm_ = std::move(*scm);
  }
  // Stop is sent before remove so a running child gets asked to end first. Both results are
  // ignored, because the service may already be stopped, already deleted or never started.
  void TearDown() override {
    // Never leave a test service behind in the machine's database.
    if (auto s = scm_.open(name_, platform::ServiceAccess::All); s.ok()) {
      (void)s->control(platform::kControlStop);
      (void)s->remove();
    }
    ScratchTest::TearDown();
  }

  // Polls every 50 ms, up to 200 times (about 10 s). It returns the first status already in the
  // wanted state, or the first failed query. On timeout it returns one last query, so callers must
  // still check the state themselves.
  base::Result<platform::ServiceStatus> waitFor(const platform::Service& s,
                                                platform::ServiceState state) {
    for (int i = 0; i < 200; ++i) {
      auto status = s.queryStatus();
      if (!status.ok() || status->state == state) return status;
      ::Sleep(50);
    }
    return s.queryStatus();
  }

  std::string name_;
  platform::ServiceManager scm_;
};

TEST_F(WinServicesTest, RegistrationAndConfiguration) {
  platform::ServiceCreateParams params;
  params.name = name_;
  params.displayName = "dRAVix test service";
  // The command line is the quoted test program, then the child-service mode flag, the service
  // name and a trace path. This makes the manager launch this same program in that mode.
  params.binaryPathName = platform::quoteCommandLineArgument(wintest::selfPath()) + " " +
                          wintest::kChildService + " " + name_ + " " + path("trace.txt");
  params.startType = platform::ServiceStartType::Demand;
  auto created = scm_.create(params);
  ASSERT_TRUE(created.ok()) << created.error().text();
  EXPECT_EQ(created->name(), name_);
  // Creating the same name a second time fails with the exists code, and the first registration
  // stays usable.
  EXPECT_EQ(codeOf(scm_.create(params)), platform::kErrorServiceExists);

  auto config = created->queryConfig();
  ASSERT_TRUE(config.ok()) << config.error().text();
  EXPECT_EQ(config->binaryPathName, params.binaryPathName);
  EXPECT_EQ(config->displayName, params.displayName);
  EXPECT_EQ(config->startType, platform::ServiceStartType::Demand);
  // Type and account were never set in params, so these two checks cover what create leaves in
  // place by default.
  EXPECT_EQ(config->serviceType, platform::kServiceWin32OwnProcess);
  EXPECT_EQ(config->account, platform::kLocalSystemAccount);

  // The setters return an error value that is false on success, hence ASSERT_FALSE.
  ASSERT_FALSE(created->setDescription("Runs the tests' service side"));
  EXPECT_EQ(*created->queryDescription(), "Runs the tests' service side");

  auto status = created->queryStatus();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->state, platform::ServiceState::Stopped);
  EXPECT_EQ(status->processId, 0u);
  // Stopping a service that is not running is refused with not-active; it does not succeed
  // silently.
  EXPECT_EQ(codeOf(created->control(platform::kControlStop)), platform::kErrorServiceNotActive);

  // A query-only handle reads what an all-access one wrote.
  auto reader = scm_.open(name_, platform::ServiceAccess::Query);
  ASSERT_TRUE(reader.ok());
  EXPECT_EQ(reader->queryConfig()->binaryPathName, params.binaryPathName);

  // Marked for deletion, it goes once the last handle to it closes.
  ASSERT_FALSE(created->remove());
  *created = platform::Service();
  *reader = platform::Service();
  EXPECT_EQ(codeOf(scm_.open(name_, platform::ServiceAccess::Query)),
            platform::kErrorServiceDoesNotExist);
}

// The size the configuration needs, asked with an empty buffer: at least
// the fixed record and the strings, and enough for the real query.
TEST_F(WinServicesTest, ConfigurationSize) {
  platform::ServiceCreateParams params;
  params.name = name_;
  // The display name ends in a two-byte UTF-8 character, so its byte length differs from its
  // UTF-16 length. The size check below must count in UTF-16 units.
  params.displayName = "dRAVix test service \xC3\xA9";
  params.binaryPathName = platform::quoteCommandLineArgument(wintest::selfPath()) + " " +
                          wintest::kChildService + " " + name_ + " " + path("trace.txt");
  auto created = scm_.create(params);
  ASSERT_TRUE(created.ok()) << created.error().text();
  auto size = created->queryConfigSize();
  ASSERT_TRUE(size.ok()) << size.error().text();
  const std::size_t strings = platform::win::wide(params.binaryPathName).size() + 1 +
                              platform::win::wide(params.displayName).size() + 1 +
                              platform::win::wide(platform::kLocalSystemAccount).size() + 1;
  // For example, strings totalling 100 units require at least sizeof(QUERY_SERVICE_CONFIGW) + 200
  // bytes.
  EXPECT_GE(*size, sizeof(QUERY_SERVICE_CONFIGW) + 2 * strings);
  // The 64 KiB ceiling catches a size that is wildly too large.
  EXPECT_LE(*size, 65536u);
  // The raw API is queried with a buffer of exactly the reported size, which proves the size is
  // enough for the real call. These handles are closed by hand.
  SC_HANDLE manager = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  ASSERT_NE(manager, nullptr);
  SC_HANDLE service =
      ::OpenServiceW(manager, platform::win::wide(name_).c_str(), SERVICE_QUERY_CONFIG);
  ASSERT_NE(service, nullptr);
  std::vector<uint8_t> buffer(*size);
  DWORD needed = 0;
  // On failure, the streamed GetLastError value shows the Win32 code.
  EXPECT_TRUE(::QueryServiceConfigW(service, reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data()),
                                    *size, &needed))
      << ::GetLastError();
  ::CloseServiceHandle(service);
  ::CloseServiceHandle(manager);
}

TEST_F(WinServicesTest, RecoverySettings) {
  platform::ServiceCreateParams params;
  params.name = name_;
  params.binaryPathName = platform::quoteCommandLineArgument(wintest::selfPath());
  auto created = scm_.create(params);
  ASSERT_TRUE(created.ok()) << created.error().text();
  // The check comes after create, so creation is still exercised under Wine before the test skips.
  if (wintest::underWine())
    GTEST_SKIP() << "Wine refuses the delayed automatic start (error 124) and cannot read "
                    "failure actions back (error 124)";
  ASSERT_FALSE(created->setDelayedAutoStart(true));
  EXPECT_TRUE(*created->queryDelayedAutoStart());
  // Two timed restarts and then no action. queryFailureActions must read back an equal value,
  // leading field included.
  platform::FailureActions actions{86400,
                                   {{platform::FailureActionType::Restart, 60000},
                                    {platform::FailureActionType::Restart, 60000},
                                    {platform::FailureActionType::None, 0}}};
  ASSERT_FALSE(created->setFailureActions(actions));
  EXPECT_EQ(*created->queryFailureActions(), actions);
}

TEST_F(WinServicesTest, StartControlsAndStop) {
  const std::string trace = path("trace.txt");
  platform::ServiceCreateParams params;
  params.name = name_;
  params.binaryPathName = platform::quoteCommandLineArgument(wintest::selfPath()) + " " +
                          wintest::kChildService + " " + name_ + " " +
                          platform::quoteCommandLineArgument(trace);
  auto service = scm_.create(params);
  ASSERT_TRUE(service.ok()) << service.error().text();

  // Start only asks for the launch. The state becomes Running once the child reports it, hence the
  // wait.
  ASSERT_FALSE(service->start());
  auto running = waitFor(*service, platform::ServiceState::Running);
  ASSERT_TRUE(running.ok()) << running.error().text();
  ASSERT_EQ(running->state, platform::ServiceState::Running);
  EXPECT_NE(running->processId, 0u);
  // Masking with kAcceptStop tests that one bit, whatever other controls the child also accepts.
  EXPECT_EQ(running->controlsAccepted & platform::kAcceptStop, platform::kAcceptStop);
  // A second start while the service is running is refused with already-running.
  EXPECT_EQ(codeOf(service->start()), platform::kErrorServiceAlreadyRunning);

  // Interrogate is sent before stop. The trace at the end expects the child to have logged them in
  // that order.
  ASSERT_TRUE(service->control(platform::kControlInterrogate).ok());
  ASSERT_TRUE(service->control(platform::kControlStop).ok());
  auto stopped = waitFor(*service, platform::ServiceState::Stopped);
  ASSERT_TRUE(stopped.ok());
  ASSERT_EQ(stopped->state, platform::ServiceState::Stopped);
  // The handler's exit reaches the manager as a service-specific code.
  EXPECT_EQ(stopped->win32ExitCode, platform::kErrorServiceSpecificError);
  EXPECT_EQ(stopped->serviceSpecificExitCode, 7u);
  // The child writes one line for reaching running and then one per control, in the order they
  // arrived.
  EXPECT_EQ(wintest::readFile(trace), "running\ncontrol 4\ncontrol 1\n");
}

// A process started from a console is not a service. isWindowsService reports false, and the
// dispatcher fails to connect without ever calling the callback.
TEST(WinServiceSideTest, AConsoleProcessIsNoService) {
  auto isService = platform::isWindowsService();
  ASSERT_TRUE(isService.ok()) << isService.error().text();
  EXPECT_FALSE(*isService);
  bool ran = false;
  // The callback takes the service context by reference and returns a default ServiceExit. ran
  // stays false because the manager never hands control to it.
  auto err = platform::runServiceDispatcher("dravix-not-a-service", [&](auto&) {
    ran = true;
    return platform::ServiceExit{};
  });
  EXPECT_EQ(codeOf(err), platform::kErrorFailedServiceControllerConnect);
  EXPECT_FALSE(ran);
}

}  // namespace
