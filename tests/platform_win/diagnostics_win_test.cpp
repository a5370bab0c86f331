// Probes of the diagnostic details on the real system: the session of a
// process, the agent and RustDesk processes, and the security products
// registered under the uninstall keys of both views, and the event probe.
#include <windows.h>
// windows.h first.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/time_format.h"
#include "diagnostics/details.h"
#include "diagnostics/event_probe.h"
#include "diagnostics/probes.h"
#include "platform/command_line.h"
#include "platform/eventlog.h"
#include "platform/win32/win_util.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/services.h"
#include "platform/sysinfo.h"
#include "rustdesk_update/vendor_job.h"
#include "win_test_support.h"

namespace {

using WinDiagnostics = wintest::ScratchTest;

TEST_F(WinDiagnostics, SessionOfAProcess) {
  auto own = platform::processSessionId(::GetCurrentProcessId());
  ASSERT_TRUE(own.ok()) << own.error().text();
  DWORD expected = 0;
  ASSERT_TRUE(::ProcessIdToSessionId(::GetCurrentProcessId(), &expected));
  EXPECT_EQ(*own, expected);
  auto none = platform::processSessionId(0xFFFFFFF0u);
  ASSERT_FALSE(none.ok());
}

TEST_F(WinDiagnostics, TickCountIsTheSystems) {
  const uint64_t before = ::GetTickCount64();
  const uint64_t ticks = platform::tickCount64();
  const uint64_t after = ::GetTickCount64();
  EXPECT_GE(ticks, before);
  EXPECT_LE(ticks, after);
  EXPECT_GT(ticks, 0u);
}

TEST_F(WinDiagnostics, ARunningRustDeskIsListedInLowerCase) {
  // The test program, copied under an upper-case RustDesk name, sleeps.
  const std::string image = path("RUSTDESK.EXE");
  ASSERT_TRUE(::CopyFileA(wintest::selfPath().c_str(), image.c_str(), TRUE));
  auto job = rustdesk_update::startVendorProcess(image, dir(), {wintest::kChildSleep, "20000"});
  ASSERT_TRUE(job.ok()) << job.error().text();
  const uint32_t pid = job->process.id();

  auto listed = diagnostics::diagnosticProcesses();
  ASSERT_TRUE(listed.ok()) << listed.error().text();
  bool found = false;
  for (const auto& p : *listed) {
    if (p.PID != pid) continue;
    found = true;
    EXPECT_EQ(p.Name, "rustdesk.exe");
    DWORD session = 0;
    ASSERT_TRUE(::ProcessIdToSessionId(pid, &session));
    EXPECT_EQ(p.Session, static_cast<int32_t>(session));
  }
  EXPECT_TRUE(found);
  EXPECT_FALSE(job->killAndClose());
}

TEST_F(WinDiagnostics, SecurityProductsOfBothViews) {
  const std::string uninstall = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
  struct Entry {
    platform::RegistryView view;
    std::string key;
    std::string name;
    std::string version;
  };
  const std::vector<Entry> entries = {
      {platform::RegistryView::Bits64, "DravixTestDefender64", "Dravix Test Defender", "4.18"},
      {platform::RegistryView::Bits32, "DravixTestDefender32", "Dravix Test Defender", "4.18"},
      {platform::RegistryView::Bits32, "DravixTestSophos32", "Dravix Test Sophos", "2.0"},
  };
  for (const auto& e : entries) {
    auto key =
        platform::createLocalMachineKey(uninstall + "\\" + e.key, platform::kKeyWrite, e.view);
    ASSERT_TRUE(key.ok()) << key.error().text();
    ASSERT_FALSE(key->setValue("DisplayName", platform::RegistryValue::String(e.name)));
    ASSERT_FALSE(key->setValue("DisplayVersion", platform::RegistryValue::String(e.version)));
  }
  auto products = diagnostics::diagnosticSecurityProducts();
  for (const auto& e : entries)
    EXPECT_FALSE(platform::deleteLocalMachineKey(uninstall + "\\" + e.key, e.view));
  ASSERT_TRUE(products.ok()) << products.error().text();
  int defender = 0, sophos = 0;
  for (const auto& p : *products) {
    if (p.Name == "Dravix Test Defender") ++defender;
    if (p.Name == "Dravix Test Sophos") ++sophos;
  }
  EXPECT_EQ(defender, 1) << "one product for the same name and version in both views";
  EXPECT_EQ(sophos, 1);
}

// Wine's event log is a stub whose EvtQuery answers NULL without a last
// error: the functions are found and called (no 127), and the failed query
// is a failure, not an empty success.
TEST_F(WinDiagnostics, EventProbeFailsOnWinesStub) {
  if (!platform::win::runningUnderWine()) {
    GTEST_SKIP() << "the stub is Wine's; Windows answers the query";
  }
  for (const char* channel : {"System", "Application"}) {
    SCOPED_TRACE(channel);
    auto got = diagnostics::diagnosticEvents(channel);
    EXPECT_TRUE(got.Events.empty());
    ASSERT_TRUE(got.Err);
    EXPECT_FALSE(got.Err.hasCode(ERROR_PROC_NOT_FOUND)) << got.Err.text();
    EXPECT_TRUE(got.Err.hasCode(ERROR_GEN_FAILURE)) << got.Err.text();
  }
}

TEST_F(WinDiagnostics, EventProbeReadsTheRealLog) {
  if (platform::win::runningUnderWine()) {
    GTEST_SKIP() << "Wine's event log is a stub: EvtQuery returns NULL with last error 0";
  }
  for (const char* channel : {"System", "Application"}) {
    SCOPED_TRACE(channel);
    auto got = diagnostics::diagnosticEvents(channel);
    EXPECT_FALSE(got.Err) << got.Err.text();
    EXPECT_LE(got.Events.size(), diagnostics::kDiagnosticEventsPerChannel);
    std::string previous;
    for (const auto& e : got.Events) {
      EXPECT_EQ(e.Channel, channel);
      EXPECT_FALSE(e.Provider.empty());
      EXPECT_TRUE(e.Level == 1 || e.Level == 2) << e.Level;
      EXPECT_TRUE(base::parseRFC3339(e.At).ok()) << e.At;
      // Newest first (the system's times have a fixed number of digits).
      if (!previous.empty()) {
        EXPECT_LE(e.At, previous);
      }
      previous = e.At;
    }
  }
}

}  // namespace

namespace {

// A stopped service that starts automatically; the caller removes it.
base::Result<platform::Service> createAutomaticService(const std::string& name) {
  auto scm = platform::connectServiceManager(platform::ServiceAccess::All);
  if (!scm.ok()) return scm.error();
  platform::ServiceCreateParams params;
  params.name = name;
  params.displayName = name;
  params.binaryPathName = platform::quoteCommandLineArgument(wintest::selfPath()) + " idle";
  params.startType = platform::ServiceStartType::Auto;
  return scm->create(params);
}

// The service probe over the real manager: a registered, stopped service
// with its start type and account, a missing one, and a buffer one byte
// short of what the size query asked for.
TEST_F(WinDiagnostics, ServiceProbe) {
  const std::string name = "dravix-diagtest-" + std::to_string(::GetCurrentProcessId());
  auto created = createAutomaticService(name);
  ASSERT_TRUE(created.ok()) << created.error().text();

  auto probe = diagnostics::diagnosticService(name);
  auto tooSmall = [&]() -> uint32_t {
    auto size = created->queryConfigSize();
    if (!size.ok()) return 0;
    auto buffer = diagnostics::diagnosticConfigBuffer(*size - 1);
    auto config = created->queryConfigInto(buffer);
    return config.ok() ? 0 : config.error().code().value_or(0);
  }();
  (void)created->remove();

  EXPECT_EQ(probe.Name, name);
  EXPECT_EQ(probe.State, "stopped");
  EXPECT_EQ(probe.Start, "automatic");
  EXPECT_EQ(probe.Account, platform::kLocalSystemAccount);
  EXPECT_EQ(probe.PID, 0u);
  EXPECT_EQ(probe.Error, "");
  EXPECT_EQ(tooSmall, platform::kErrorServiceInsufficientBuffer);

  auto missing = diagnostics::diagnosticService("dRAVixNativePilot-absent");
  EXPECT_EQ(missing.State, "missing");
  EXPECT_EQ(missing.Error, "");
}

TEST_F(WinDiagnostics, DelayedAutomaticStart) {
  const std::string name = "dravix-diagdelay-" + std::to_string(::GetCurrentProcessId());
  auto created = createAutomaticService(name);
  ASSERT_TRUE(created.ok()) << created.error().text();
  auto set = created->setDelayedAutoStart(true);
  auto probe = diagnostics::diagnosticService(name);
  (void)created->remove();
  if (set.hasCode(124))
    GTEST_SKIP() << "Wine refuses the delayed automatic start (error 124) and cannot read it back";
  ASSERT_FALSE(set) << set.text();
  EXPECT_EQ(probe.Start, "automatic_delayed");
}

}  // namespace

namespace {

// The whole survey over the real system: a record is always there, with its
// fixed lists whole, the system volume listed and, under Wine, both event
// probes failing on the stub.
TEST_F(WinDiagnostics, DetailsOfTheRealSystem) {
  const diagnostics::DiagnosticDetails details = diagnostics::collectDiagnosticDetails();
  EXPECT_EQ(details.CollectedAt.size(), 20u) << details.CollectedAt;
  EXPECT_FALSE(details.OSName.empty());
  ASSERT_EQ(details.Services.size(), 7u);
  EXPECT_EQ(details.Services[0].Name, "RustDesk");
  ASSERT_EQ(details.Firewall.size(), 3u);
  EXPECT_EQ(details.Firewall[2].Profile, "PublicProfile");
  bool systemDrive = false;
  for (const auto& d : details.Disks) systemDrive |= d.Drive == "C:" && d.TotalBytes > 0;
  EXPECT_TRUE(systemDrive);
  EXPECT_GT(details.UptimeSeconds, 0u);
  auto has = [&](const std::string& code) {
    for (const auto& e : details.Errors)
      if (e == code) return true;
    return false;
  };
  EXPECT_FALSE(has("disks_unavailable"));
  EXPECT_FALSE(has("processes_unavailable"));
  if (wintest::underWine()) {
    EXPECT_TRUE(has("events_system_unavailable"));
    EXPECT_TRUE(has("events_application_unavailable"));
  }
}

}  // namespace
