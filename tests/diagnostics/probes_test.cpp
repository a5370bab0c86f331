// The probes of the diagnostic details on a simulated machine.
#include "diagnostics/probes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <unistd.h>

#include "base/json.h"
#include "platform/process.h"
#include "platform/services.h"
#include "platform/registry.h"
#include "platform/sim/admin.h"
#include "platform/sim/registry_testing.h"
#include "platform/sim/testing.h"
#include "platform/system_message_table.h"
#include "support/diagnostics_machine.h"
#include "support/sim_machine.h"

namespace {

using diagnostics::DiagnosticProduct;
using platform::RegistryView;

// The key is relative to HKLM and is read once in each registry view.
const std::string kUninstall = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

class SecurityProductsTest : public dravix::testing::SimMachineTest {
 protected:
  // Creates the subkey in the chosen view; a null name leaves DisplayName absent, and an empty
  // version or publisher leaves that value out.
  void registration(RegistryView view, const std::string& key,
                    const std::optional<std::string>& name, const std::string& version = "",
                    const std::string& publisher = "") {
    // Write access is enough to set the values below.
    auto k = platform::createLocalMachineKey(kUninstall + "\\" + key, platform::kKeyWrite, view);
    ASSERT_TRUE(k.ok()) << k.error().text();
    auto set = [&](const char* value, const std::string& text) {
      ASSERT_FALSE(k->setValue(value, platform::RegistryValue::String(text)));
    };
    if (name) set("DisplayName", *name);
    if (!version.empty()) set("DisplayVersion", version);
    if (!publisher.empty()) set("Publisher", publisher);
  }
};

// "Text Editor" matches no fragment and NoName has no DisplayName, so neither appears; the
// publisher's tab is removed by sanitising.
TEST_F(SecurityProductsTest, MatchesFragmentsAndKeepsOnePerNameAndVersion) {
  registration(RegistryView::Bits64, "Defender", "Windows Defender", "4.18", "Contoso\tSecurity");
  registration(RegistryView::Bits64, "Editor", "Text Editor", "1.0", "Fabrikam");
  registration(RegistryView::Bits64, "NoName", std::nullopt, "1.0");
  registration(RegistryView::Bits64, "Eset", "ESET Endpoint Antivirus", "10.1");
  // The same product in the other view: once; another version: twice.
  registration(RegistryView::Bits32, "Defender32", "Windows Defender", "4.18", "Contoso");
  registration(RegistryView::Bits32, "Eset32", "ESET Endpoint Antivirus", "9.0");
  registration(RegistryView::Bits32, "Sophos", "Sophos Home");

  // Within each view the subkeys come back in name order: Defender, Editor, Eset, NoName, then
  // Defender32, Eset32, Sophos.
  auto products = diagnostics::diagnosticSecurityProducts();
  ASSERT_TRUE(products.ok()) << products.error().text();
  // The 64-bit view first, each view in the registry's order of its names.
  EXPECT_EQ(*products, (std::vector<DiagnosticProduct>{
                           {"Windows Defender", "4.18", "ContosoSecurity"},
                           {"ESET Endpoint Antivirus", "10.1", ""},
                           {"ESET Endpoint Antivirus", "9.0", ""},
                           {"Sophos Home", "", ""},
                       }));
}

// The two halves below depend on order: the 30 registrations persist into the fault checks.
TEST_F(SecurityProductsTest, LimitsAndFailures) {
  // No uninstall key in either view: no products, no error.
  auto none = diagnostics::diagnosticSecurityProducts();
  ASSERT_TRUE(none.ok()) << none.error().text();
  EXPECT_TRUE(none->empty());

  // 30 products: the first 24.
  for (int i = 0; i < 30; ++i) {
    char key[16];
    std::snprintf(key, sizeof key, "Av%02d", i);
    registration(RegistryView::Bits64, key, "Avast Free", std::to_string(i));
  }
  auto capped = diagnostics::diagnosticSecurityProducts();
  ASSERT_TRUE(capped.ok());
  ASSERT_EQ(capped->size(), diagnostics::kSecurityProducts);
  EXPECT_EQ(capped->back().Version, "23");

  // A subkey that does not open is passed over; an uninstall key that does
  // not open for another reason than its absence, or a failed listing, is
  // the probe's error.
  sim.addFault(std::string(platform::sim::kOpRegistryOpen), "HKLM\\" + kUninstall + "\\Av00",
               platform::sim::FaultAction::Fail, 5, 1);
  // With Av00 skipped, the 24 kept run from Av01 to Av24, so the first version is "1".
  capped = diagnostics::diagnosticSecurityProducts();
  ASSERT_TRUE(capped.ok());
  EXPECT_EQ(capped->front().Version, "1");
  sim.addFault(std::string(platform::sim::kOpRegistryOpen), "HKLM\\" + kUninstall,
               platform::sim::FaultAction::Fail, 5, 1);
  // Failing to open the uninstall key with code 5 is not treated as absence, so the whole probe
  // fails.
  auto refused = diagnostics::diagnosticSecurityProducts();
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().hasCode(5));
  sim.addFault(std::string(platform::sim::kOpRegistryEnum), "HKLM\\" + kUninstall,
               platform::sim::FaultAction::Fail, 1018, 1);
  // A failed listing of the subkeys is likewise the probe's error, carrying its code.
  auto broken = diagnostics::diagnosticSecurityProducts();
  ASSERT_FALSE(broken.ok());
  EXPECT_TRUE(broken.error().hasCode(1018));
}

// 1024 nameless keys App0000..App1023 fill the per-view limit.
TEST_F(SecurityProductsTest, ReadsAtMost1024SubKeysPerView) {
  for (int i = 0; i < 1024; ++i) {
    char key[16];
    std::snprintf(key, sizeof key, "App%04d", i);
    registration(RegistryView::Bits32, key, std::nullopt);
  }
  // "Zz" sorts after every AppNNNN name, so it is the 1,025th subkey.
  registration(RegistryView::Bits32, "Zz", "Norton 360", "22");
  auto products = diagnostics::diagnosticSecurityProducts();
  ASSERT_TRUE(products.ok());
  EXPECT_TRUE(products->empty()) << "the 1,025th subkey is not read";
}

using ProcessesTest = dravix::testing::SimMachineTest;

TEST_F(ProcessesTest, ListsTheThreeNamesInLowerCaseWithTheirSessions) {
  // Returns the planted process ID, or 0 after recording a failure, so the test goes on to the
  // probe.
  auto plant = [](const std::string& image, uint32_t session) {
    platform::sim::ProcessRow row;
    row.image = image;
    row.session = session;
    auto id = platform::sim::plantProcess(row);
    EXPECT_TRUE(id.ok()) << id.error().text();
    return id.ok() ? *id : 0u;
  };
  const uint32_t rustdesk = plant("C:\\Program Files\\RustDesk\\RUSTDESK.EXE", 1);
  // Only the exact file name matches; "rustdesk2.exe" shares the prefix but is left out.
  plant("C:\\Program Files\\RustDesk\\rustdesk2.exe", 1);
  const uint32_t agent = plant("C:\\Program Files\\dRAVix\\dravix-agent.exe", 0);
  // The Kelvin sign lowers to "k".
  const uint32_t kelvin = plant("C:\\Temp\\rustdes\xE2\x84\xAA.exe", 2);
  plant("C:\\Windows\\System32\\svchost.exe", 0);
  // The session lookup fails for the agent only, which is reported with session -1 instead of
  // failing the probe.
  sim.addFault(std::string(platform::sim::kOpProcessSession), "dravix-agent.exe",
               platform::sim::FaultAction::Fail, 5, 1);

  // Matching ignores case and the folder, and results keep the order of the process walk.
  auto listed = diagnostics::diagnosticProcesses();
  ASSERT_TRUE(listed.ok()) << listed.error().text();
  EXPECT_EQ(*listed, (std::vector<diagnostics::DiagnosticProcess>{
                         {"rustdesk.exe", rustdesk, 1},
                         {"dravix-agent.exe", agent, -1},
                         {"rustdesk.exe", kelvin, 2},
                     }));

  // A walk that fails before its end is the probe's error.
  sim.addFault(std::string(platform::sim::kOpProcessWalk), "svchost.exe",
               platform::sim::FaultAction::Fail, 24, 1);
  auto broken = diagnostics::diagnosticProcesses();
  ASSERT_FALSE(broken.ok());
  EXPECT_TRUE(broken.error().hasCode(24));
}

TEST_F(ProcessesTest, AtMostSixtyFour) {
  // 70 processes of one matching name, each with a new ID.
  for (int i = 0; i < 70; ++i) {
    platform::sim::ProcessRow row;
    row.image = "C:\\Program Files\\RustDesk\\rustdesk.exe";
    ASSERT_TRUE(platform::sim::plantProcess(row).ok());
  }
  auto listed = diagnostics::diagnosticProcesses();
  ASSERT_TRUE(listed.ok()) << listed.error().text();
  // The list stops at kDiagnosticProcesses even though more processes match.
  EXPECT_EQ(listed->size(), diagnostics::kDiagnosticProcesses);
}

}  // namespace

// ---- The service probe ------------------------------------------------------

namespace {

using diagnostics::DiagnosticService;

// A registered service whose manager entry is then set as a test needs it:
// state, process (this test process, so the sim sees it alive), start type,
// delayed flag and account.
struct PlantedService {
  std::string name;
  // Any other state is applied after creation with this process's ID.
  platform::ServiceState state = platform::ServiceState::Stopped;
  platform::ServiceStartType start = platform::ServiceStartType::Demand;
  bool delayed = false;
  // Passed unchanged to the service manager, tabs and length included, so sanitising can be
  // tested.
  std::string account = "LocalSystem";
};

class ServiceProbeTest : public dravix::testing::SimMachineTest {
 protected:
  void plant(const PlantedService& p) {
    // Full access, needed to create services and change their configuration.
    auto scm = platform::connectServiceManager(platform::ServiceAccess::All);
    ASSERT_TRUE(scm.ok()) << scm.error().text();
    platform::ServiceCreateParams params;
    params.name = p.name;
    params.displayName = p.name;
    params.binaryPathName = "C:\\Windows\\System32\\svchost.exe -k " + p.name;
    params.startType = p.start;
    params.account = p.account;
    auto created = scm->create(params);
    ASSERT_TRUE(created.ok()) << created.error().text();
    // Delayed start is a setting of an existing service, so it is set after creation.
    if (p.delayed) {
      ASSERT_FALSE(created->setDelayedAutoStart(true));
    }
    if (p.state != platform::ServiceState::Stopped)
      dravix::testing::setServiceState(sim, p.name, p.state, static_cast<uint32_t>(::getpid()));
  }
};

TEST_F(ServiceProbeTest, StatesStartTypesAndAccounts) {
  using platform::ServiceStartType;
  using platform::ServiceState;
  // Running and pending services report this ID; stopped ones report 0.
  const auto pid = static_cast<uint32_t>(::getpid());
  plant({"RunningDelayed", ServiceState::Running, ServiceStartType::Auto, true, "LocalSystem"});
  // The tab in the account is removed in the record.
  plant({"StoppedAuto", ServiceState::Stopped, ServiceStartType::Auto, false,
         "NT AUTHORITY\\Local\tService"});
  // A pending state reads as "transitioning" and a boot start type as "other".
  plant({"BootDriver", ServiceState::StopPending, ServiceStartType::Boot});
  plant({"Manual", ServiceState::Stopped, ServiceStartType::Demand});
  plant({"Off", ServiceState::Stopped, ServiceStartType::Disabled});
  const struct {
    std::string name;
    DiagnosticService want;
  } cases[] = {
      {"RunningDelayed",
       {"RunningDelayed", "running", "automatic_delayed", "LocalSystem", pid, ""}},
      {"StoppedAuto",
       {"StoppedAuto", "stopped", "automatic", "NT AUTHORITY\\LocalService", 0, ""}},
      {"BootDriver", {"BootDriver", "transitioning", "other", "LocalSystem", pid, ""}},
      {"Manual", {"Manual", "stopped", "manual", "LocalSystem", 0, ""}},
      {"Off", {"Off", "stopped", "disabled", "LocalSystem", 0, ""}},
      // The name is reported as probed; absence is a state, not an error.
      {"dRAVixNativePilot", {"dRAVixNativePilot", "missing", "unknown", "", 0, ""}},
  };
  // Each name is probed on its own; one service's record does not depend on the others.
  for (const auto& c : cases) EXPECT_EQ(diagnostics::diagnosticService(c.name), c.want) << c.name;

  // The JSON keys and their order are the record's wire form.
  auto json = base::json::encode(diagnostics::diagnosticService("Manual"));
  ASSERT_TRUE(json.ok());
  EXPECT_EQ(*json,
            R"({"name":"Manual","state":"stopped","start":"manual","account":"LocalSystem",)"
            R"("pid":0,"error":""})");
}

// In each FaultRule the fifth value is the count and the sixth the skip, as the connect case
// (count 1, skip 0, failing at once) and the second-query case (skip 1) bear out.
TEST_F(ServiceProbeTest, FailuresLandInTheRecord) {
  using platform::sim::FaultAction;
  plant({"Probe", platform::ServiceState::Stopped, platform::ServiceStartType::Auto});
  const struct {
    const char* label;
    std::vector<platform::sim::FaultRule> faults;
    DiagnosticService want;
  } cases[] = {
      {"connect refused",
       {{"service.connect", "*", FaultAction::Fail, 5, 1, 0, 0}},
       {"Probe", "unavailable", "unknown", "", 0, "access_unavailable"}},
      {"open refused",
       {{"service.open", "Probe", FaultAction::Fail, 5, 1, 0, 0}},
       {"Probe", "unavailable", "unknown", "", 0, "access_unavailable"}},
      // A failed status query is noted and the configuration still read.
      {"status refused",
       {{"service.status", "Probe", FaultAction::Fail, 5, 1, 0, 0}},
       {"Probe", "unavailable", "automatic", "LocalSystem", 0, "access_unavailable"}},
      // A later configuration failure replaces the status failure.
      {"status and size refused",
       {{"service.status", "Probe", FaultAction::Fail, 5, 1, 0, 0},
        {"service.config", "Probe", FaultAction::Fail, 5, 1, 0, 0}},
       {"Probe", "unavailable", "unknown", "", 0, "config_unavailable"}},
      {"second query fails",
       {{"service.config", "Probe", FaultAction::Fail, 5, 1, 1, 0}},
       {"Probe", "stopped", "unknown", "", 0, "config_unavailable"}},
      // The delayed flag unreadable: plain automatic.
      {"delayed flag unreadable",
       {{"service.config2", "Probe", FaultAction::Fail, 5, 1, 0, 0}},
       {"Probe", "stopped", "automatic", "LocalSystem", 0, ""}},
  };
  for (const auto& c : cases) {
    // Clears rules left from the previous case so only this case's faults apply.
    ASSERT_FALSE(platform::sim::clearFaults());
    for (const auto& f : c.faults) ASSERT_FALSE(platform::sim::addFault(f));
    EXPECT_EQ(diagnostics::diagnosticService("Probe"), c.want) << c.label;
  }
}

// 4200 UTF-16 characters alone take 8400 bytes, beyond the 8,192-byte limit, so the whole
// configuration is dropped.
TEST_F(ServiceProbeTest, ConfigurationSizeOutsideItsRangeIsUnavailable) {
  // An account name long enough to need more than 8,192 bytes.
  plant({"Huge", platform::ServiceState::Stopped, platform::ServiceStartType::Demand, false,
         std::string(4200, 'a')});
  // 300 characters take 600 bytes, well inside the limit.
  plant({"Edge", platform::ServiceState::Stopped, platform::ServiceStartType::Demand, false,
         std::string(300, 'a')});
  auto huge = diagnostics::diagnosticService("Huge");
  EXPECT_EQ(huge.Error, "config_unavailable");
  EXPECT_EQ(huge.Start, "unknown");
  EXPECT_EQ(huge.Account, "");
  // Well inside the range; the account is cut like every sanitised text.
  auto edge = diagnostics::diagnosticService("Edge");
  EXPECT_EQ(edge.Error, "");
  // Sanitised text is cut to 256 characters.
  EXPECT_EQ(edge.Account, std::string(256, 'a'));
}

TEST(DiagnosticConfigBuffer, ExactSizeAndZeroed) {
  // 8192 is the largest size the service probe accepts; the buffer must match the request exactly
  // and start zeroed.
  for (uint32_t size : {64u, 122u, 8192u}) {
    auto buffer = diagnostics::diagnosticConfigBuffer(size);
    EXPECT_EQ(buffer.size(), size);
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](uint8_t b) { return b == 0; }));
  }
}

}  // namespace
