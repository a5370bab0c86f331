// The detailed system survey on a simulated machine: the registry reads, the
// Windows 11 name, firewall sources, pending-reboot signs and the codes.
#include "diagnostics/details.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/json.h"
#include "diagnostics/diagnostic_text.h"
#include "platform/registry.h"
#include "platform/sim/registry_testing.h"
#include "platform/sim/testing.h"
#include "platform/system_error.h"
#include "support/sim_machine.h"

namespace {

using platform::RegistryValue;
using platform::RegistryView;

// Registry paths under the local-machine hive, written without a hive prefix; fault targets later
// add "HKLM\\" in front of the same text.
const std::string kCurrentVersion = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
const std::string kBios = "HARDWARE\\DESCRIPTION\\System\\BIOS";
// Both firewall roots end in a backslash, so a profile name appends directly, e.g. kPolicy +
// "DomainProfile".
const std::string kPolicy = "SOFTWARE\\Policies\\Microsoft\\WindowsFirewall\\";
const std::string kLocal =
    "SYSTEM\\CurrentControlSet\\Services\\SharedAccess\\Parameters\\FirewallPolicy\\";
// Reboot signs: the servicing and update keys are created by writing a throwaway "Marker" value,
// so the probe sees only whether the key exists.
const std::string kServicing =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Component Based Servicing\\RebootPending";
const std::string kWindowsUpdate =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\WindowsUpdate\\Auto Update\\RebootRequired";
const std::string kSessionManager = "SYSTEM\\CurrentControlSet\\Control\\Session Manager";

// Each test changes the simulated machine through these helpers before calling
// collectDiagnosticDetails, then reads the fields and error codes it returns.
class DetailsTest : public dravix::testing::SimMachineTest {
 protected:
  // Opens or creates the key with write access in the given view, 64-bit unless told otherwise,
  // then writes one value; setValue returns a falsy error on success. An ASSERT here ends only
  // this helper, not the calling test.
  void set(const std::string& path, const char* name, const RegistryValue& value,
           RegistryView view = RegistryView::Bits64) {
    auto key = platform::createLocalMachineKey(path, platform::kKeyWrite, view);
    ASSERT_TRUE(key.ok()) << key.error().text();
    ASSERT_FALSE(key->setValue(name, value));
  }
  // Deletes the whole key in the 64-bit view, so the probe finds no key at all rather than an
  // empty one.
  void remove(const std::string& path) {
    ASSERT_FALSE(platform::deleteLocalMachineKey(path, RegistryView::Bits64));
  }
  // Linear membership check, used for error-code lists where order does not matter.
  static bool has(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
  }
};

// Builds from 22000 up turn a stored "Windows 10" into "Windows 11"; 21999 and 19045 stay below
// the line, and a name without "Windows 10" is left untouched.
TEST_F(DetailsTest, WindowsElevenKeepsATenProductName) {
  const struct {
    uint32_t build;
    std::string stored;
    std::string reported;
  } cases[] = {
      {22000, "Windows 10 Pro", "Windows 11 Pro"},
      {22631, "Windows 10 Pro", "Windows 11 Pro"},
      {21999, "Windows 10 Pro", "Windows 10 Pro"},
      {19045, "Windows 10 Pro", "Windows 10 Pro"},
      // Only the first occurrence changes.
      {22000, "Windows 10 Pro (Windows 10)", "Windows 11 Pro (Windows 10)"},
      {22000, "Windows Server 2022", "Windows Server 2022"},
  };
  // Each case writes both the build and the ProductName before collecting, so no case inherits the
  // previous one's state.
  for (const auto& c : cases) {
    sim.describe([&](auto& m) { m.versionBuild = c.build; });
    set(kCurrentVersion, "ProductName", RegistryValue::String(c.stored));
    auto details = diagnostics::collectDiagnosticDetails();
    EXPECT_EQ(details.OSName, c.reported) << c.build << " " << c.stored;
    // Renaming or not renaming is never a failure, so the os_name_unavailable code must stay
    // absent in every case.
    EXPECT_FALSE(has(details.Errors, "os_name_unavailable"));
  }
}

TEST_F(DetailsTest, RegistryTextsAreSanitisedAndTyped) {
  // Tab, newline and a C1 control (U+0085) go; a 300-byte text of two-byte
  // characters is cut to 256 bytes without half a character.
  set(kCurrentVersion, "ProductName", RegistryValue::String("Windows\t10\nPro\xC2\x85"));
  // 150 two-byte sequences make 300 bytes; the expected 256 bytes are the first 128 whole
  // sequences.
  std::string longText;
  for (int i = 0; i < 150; ++i) longText += "\xC3\xA9";
  set(kBios, "SystemProductName", RegistryValue::String(longText));
  set(kBios, "SystemManufacturer", RegistryValue::ExpandString("%Maker%"));
  set(kCurrentVersion, "DisplayVersion", RegistryValue::Dword(23));
  auto details = diagnostics::collectDiagnosticDetails();
  // The removed characters leave nothing in their place, so "Windows\t10\nPro" plus the control
  // becomes "Windows10Pro", not one with spaces.
  EXPECT_EQ(details.OSName, "Windows10Pro");
  EXPECT_EQ(details.Model.size(), 256u);
  EXPECT_EQ(details.Model, longText.substr(0, 256));
  // An expandable-string value is accepted as text but returned verbatim.
  EXPECT_EQ(details.Manufacturer, "%Maker%");  // not expanded
  // A DWORD of 23 under a string name is rejected outright rather than formatted as "23".
  EXPECT_EQ(details.DisplayVersion, "");      // not a string
  EXPECT_EQ(details.CPU, "Simulated CPU @ 3.00GHz");
  // CPU, Revision and uptime come from the simulated machine's default description, not from
  // anything this test writes.
  EXPECT_EQ(details.Revision, 3803u);
  // Uptime is the tick count in milliseconds divided by 1000: 90,061,000 ms gives 90,061 s.
  EXPECT_EQ(details.UptimeSeconds, 90061u);  // 90,061,000 ms
  // A missing value and a missing key both read as an empty string instead of raising an error.
  EXPECT_EQ(diagnostics::diagnosticRegistry(kCurrentVersion, "Missing"), "");
  EXPECT_EQ(diagnostics::diagnosticRegistry(kCurrentVersion + "\\Missing", "ProductName"), "");
  // The collection time: whole seconds in UTC.
  EXPECT_EQ(details.CollectedAt.size(), 20u) << details.CollectedAt;
  EXPECT_EQ(details.CollectedAt.back(), 'Z');
}

// One scenario makes four fields fail at once: no BIOS key, a name that sanitises to nothing, a
// revision stored as text, and a short tick count.
TEST_F(DetailsTest, MissingNamesGiveTheirCodesAndAnUnreadableRevisionReadsZero) {
  remove(kBios);
  set(kCurrentVersion, "ProductName", RegistryValue::String("\t\n"));
  set(kCurrentVersion, "UBR", RegistryValue::String("3803"));
  // 999 ms divides down to 0 seconds; the integer division truncates rather than rounding up to 1.
  sim.describe([](auto& m) { m.tickCount = 999; });
  auto details = diagnostics::collectDiagnosticDetails();
  EXPECT_EQ(details.OSName, "");
  EXPECT_EQ(details.Model, "");
  EXPECT_EQ(details.Manufacturer, "");
  // UBR written as the string "3803" is not parsed; a non-DWORD revision reads as 0 without adding
  // a code.
  EXPECT_EQ(details.Revision, 0u);
  EXPECT_EQ(details.UptimeSeconds, 0u);
  // Only the first two codes are pinned, in order: the name probe reports before the hardware
  // probe, and both BIOS fields share one hardware code.
  ASSERT_GE(details.Errors.size(), 2u);
  EXPECT_EQ(details.Errors[0], "os_name_unavailable");
  EXPECT_EQ(details.Errors[1], "hardware_unavailable");
}

TEST_F(DetailsTest, FirewallSources) {
  using diagnostics::DiagnosticFirewall;
  // Domain: a policy of 2 is ignored and the local value used; Standard: the
  // policy wins; Public: neither key.
  set(kPolicy + "DomainProfile", "EnableFirewall", RegistryValue::Dword(2));
  set(kLocal + "DomainProfile", "EnableFirewall", RegistryValue::Dword(0));
  set(kPolicy + "StandardProfile", "EnableFirewall", RegistryValue::Dword(0));
  // The Public profile ends up with neither key: its policy key is never written and its local key
  // is deleted here.
  remove(kLocal + "PublicProfile");
  // Domain: policy 2 is neither 0 nor 1, so the local 0 decides ("local"). Standard: policy 0
  // decides without reading local. Entries stay in Domain, Standard, Public order.
  auto details = diagnostics::collectDiagnosticDetails();
  EXPECT_EQ(details.Firewall, (std::vector<DiagnosticFirewall>{
                                  {"DomainProfile", "disabled", "local"},
                                  {"StandardProfile", "disabled", "policy"},
                                  {"PublicProfile", "unknown", "unavailable"},
                              }));

  // A value of another type counts as unreadable.
  set(kPolicy + "PublicProfile", "EnableFirewall", RegistryValue::String("1"));
  set(kLocal + "PublicProfile", "EnableFirewall", RegistryValue::Qword(1));
  // A string under policy and a QWORD under local are both refused, so only a DWORD of 0 or 1
  // counts; the result matches having no keys.
  details = diagnostics::collectDiagnosticDetails();
  EXPECT_EQ(details.Firewall[2], (DiagnosticFirewall{"PublicProfile", "unknown", "unavailable"}));
}

TEST_F(DetailsTest, RebootReasons) {
  // On an untouched machine none of the three signs exists, and an absent key is neither a reason
  // nor an error.
  auto details = diagnostics::collectDiagnosticDetails();
  EXPECT_TRUE(details.RebootReasons.empty());
  EXPECT_FALSE(has(details.Errors, "reboot_status_unavailable"));

  set(kServicing, "Marker", RegistryValue::Dword(1));
  set(kWindowsUpdate, "Marker", RegistryValue::Dword(1));
  set(kSessionManager, "PendingFileRenameOperations",
      RegistryValue::MultiString({"\\??\\C:\\old.dll", ""}), RegistryView::Default);
  // Reasons come in probe order. A multi-string holding one path and an empty entry counts as
  // pending work.
  details = diagnostics::collectDiagnosticDetails();
  EXPECT_EQ(details.RebootReasons, (std::vector<std::string>{
                                       "component_servicing", "windows_update",
                                       "pending_file_operations"}));

  // An empty list, or a value of another type, is no reason.
  set(kSessionManager, "PendingFileRenameOperations", RegistryValue::MultiString({}),
      RegistryView::Default);
  remove(kServicing);
  // An emptied multi-string no longer counts and the servicing key is gone, so only the update key
  // remains.
  details = diagnostics::collectDiagnosticDetails();
  EXPECT_EQ(details.RebootReasons, (std::vector<std::string>{"windows_update"}));
}

// Each of the three reboot probes reports its own failure, so a single code is not collapsed over
// repeats.
TEST_F(DetailsTest, EachFailedRebootCheckAddsItsCode) {
  using platform::sim::FaultAction;
  const std::string op(platform::sim::kOpRegistryOpen);
  sim.addFault(op, "HKLM\\" + kServicing, FaultAction::Fail, platform::kErrorAccessDenied, 0);
  sim.addFault(op, "HKLM\\" + kWindowsUpdate, FaultAction::Fail, platform::kErrorAccessDenied, 0);
  sim.addFault(op, "HKLM\\" + kSessionManager, FaultAction::Fail, platform::kErrorAccessDenied, 0);
  auto details = diagnostics::collectDiagnosticDetails();
  EXPECT_TRUE(details.RebootReasons.empty());
  EXPECT_EQ(std::count(details.Errors.begin(), details.Errors.end(), "reboot_status_unavailable"),
            3);
}

// The service list is a fixed set of seven names in fixed order; on the simulated machine each is
// absent and is listed as "missing" rather than dropped.
TEST_F(DetailsTest, ServicesAreTheSevenNamesInOrder) {
  auto details = diagnostics::collectDiagnosticDetails();
  std::vector<std::string> names;
  for (const auto& s : details.Services) names.push_back(s.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"RustDesk", "dRAVixAgent", "dRAVixNativePilot",
                                             "MpsSvc", "WinDefend", "WdNisSvc", "wuauserv"}));
  for (const auto& s : details.Services) EXPECT_EQ(s.State, "missing") << s.Name;
}

}  // namespace

namespace {

// Every probe failing at once: each leaves its field empty and the codes
// come in probe order; the fixed lists stay whole.
TEST_F(DetailsTest, EveryProbeFailingGivesEveryCodeInOrder) {
  using platform::sim::FaultAction;
  namespace ops = platform::sim;
  // A missing BIOS key and a DWORD ProductName produce the first two codes; the other probes fail
  // through faults, where "*" matches any object.
  remove(kBios);
  set(kCurrentVersion, "ProductName", RegistryValue::Dword(10));
  sim.addFault(std::string(ops::kOpDriveStrings), "*", FaultAction::Fail, 5, 0);
  sim.addFault(std::string(ops::kOpAdapterAddresses), "*", FaultAction::Fail, 5, 0);
  sim.addFault(std::string(ops::kOpProcessSnapshot), "*", FaultAction::Fail, 5, 0);
  const std::string open(ops::kOpRegistryOpen);
  // Registry opens fail on the three reboot keys and on the Uninstall key.
  for (const auto& key : {kServicing, kWindowsUpdate, kSessionManager,
                          std::string("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall")})
    sim.addFault(open, "HKLM\\" + key, FaultAction::Fail, platform::kErrorAccessDenied, 0);
  // The single event-query fault yields two codes, one for the system log and one for the
  // application log.
  sim.addFault(std::string(ops::kOpEventQuery), "*", FaultAction::Fail, 5, 0);

  auto details = diagnostics::collectDiagnosticDetails();
  EXPECT_EQ(details.Errors,
            (std::vector<std::string>{
                "os_name_unavailable", "hardware_unavailable", "disks_unavailable",
                "network_unavailable", "processes_unavailable", "reboot_status_unavailable",
                "reboot_status_unavailable", "reboot_status_unavailable",
                "security_products_unavailable", "events_system_unavailable",
                "events_application_unavailable"}));
  EXPECT_TRUE(details.Disks.empty());
  EXPECT_TRUE(details.Network.empty());
  EXPECT_TRUE(details.Processes.empty());
  EXPECT_TRUE(details.SecurityProducts.empty());
  EXPECT_TRUE(details.Events.empty());
  // Services and firewall keep their fixed sizes of 7 and 3 even though everything else failed.
  EXPECT_EQ(details.Services.size(), 7u);
  EXPECT_EQ(details.Firewall.size(), 3u);
  // The report still encodes; empty lists are written as [] and disks directly precedes network.
  auto json = base::json::encode(details);
  ASSERT_TRUE(json.ok());
  EXPECT_NE(json->find("\"disks\":[],\"network\":[]"), std::string::npos) << *json;
}

}  // namespace
