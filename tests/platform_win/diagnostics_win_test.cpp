// Probes of the diagnostic details on the real system: the session of a
// process, the agent and RustDesk processes, and the security products
// registered under the uninstall keys of both views.
#include <windows.h>
// windows.h first.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "diagnostics/probes.h"
#include "platform/process.h"
#include "platform/registry.h"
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

}  // namespace
