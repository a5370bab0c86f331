/*
 * Fills a SimMachine with fixed diagnostics data: host name and build, registry uninstall entries
 * and policy values, services and their states, planted processes, volumes and adapters, event log
 * entries, and an update report with a service log. Each helper asserts with gtest, and a failed
 * fatal assertion returns only from that helper, so the later helpers still run. Services must
 * exist in the store before setServiceState edits them by name.
 */
#include "support/diagnostics_machine.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/registry.h"
#include "platform/services.h"
#include "platform/sysinfo.h"
#include "platform/sim/admin.h"
#include "product/layout.h"
#include "product/local_state.h"
#include "rustdesk_update/update_run.h"

namespace dravix::testing {

namespace {

using platform::RegistryValue;
using platform::RegistryView;

// Opens the key with write access in the given view, 64-bit unless stated, and writes one value;
// the key's setValue returns something false on success, as ASSERT_FALSE expects.
void setValue(const std::string& path, const char* name, const RegistryValue& value,
              RegistryView view = RegistryView::Bits64) {
  auto key = platform::createLocalMachineKey(path, platform::kKeyWrite, view);
  ASSERT_TRUE(key.ok()) << path << ": " << key.error().text();
  ASSERT_FALSE(key->setValue(name, value)) << path << "\\" << name;
}

void registry() {
  const std::string uninstall = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
  const struct {
    RegistryView view;
    const char* key;
    const char* name;
    const char* version;
    const char* publisher;
  } products[] = {
      {RegistryView::Bits64, "{6D6F2A11-0000-4000-8000-000000000001}", "Windows Defender",
       "4.18.23110.3", "Contoso Security"},
      {RegistryView::Bits64, "Editor", "Text Editor", "2.1", "Fabrikam"},
      {RegistryView::Bits32, "SophosEndpoint", "Sophos Endpoint Agent", "2023.2.1",
       "Sophos Ltd"},
      // The same product as the 64-bit view's: listed once.
      {RegistryView::Bits32, "Defender32", "Windows Defender", "4.18.23110.3", "Contoso"},
  };
  // Each product gets DisplayName, DisplayVersion and Publisher under its key in its view's
  // uninstall list; the 32-bit twin of the first row differs only in key and publisher.
  for (const auto& p : products) {
    setValue(uninstall + p.key, "DisplayName", RegistryValue::String(p.name), p.view);
    setValue(uninstall + p.key, "DisplayVersion", RegistryValue::String(p.version), p.view);
    setValue(uninstall + p.key, "Publisher", RegistryValue::String(p.publisher), p.view);
  }
  // Besides the products: a firewall policy value of 0, a value under the RebootRequired key, and
  // a PendingFileRenameOperations list of one path and one empty string, the only value written in
  // the Default view.
  setValue("SOFTWARE\\Policies\\Microsoft\\WindowsFirewall\\DomainProfile", "EnableFirewall",
           RegistryValue::Dword(0));
  setValue("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\WindowsUpdate\\Auto Update\\RebootRequired",
           "Marker", RegistryValue::Dword(1));
  setValue("SYSTEM\\CurrentControlSet\\Control\\Session Manager", "PendingFileRenameOperations",
           RegistryValue::MultiString({"\\??\\C:\\Windows\\Temp\\old.dll", ""}),
           RegistryView::Default);
}

// The services, with the state of each set in the manager's store.
void services(SimMachine& machine, uint32_t runningPid) {
  using platform::ServiceStartType;
  using platform::ServiceState;
  const struct {
    const char* name;
    ServiceStartType start;
    bool delayed;
    ServiceState state;
    const char* account;
  } entries[] = {
      {"RustDesk", ServiceStartType::Auto, false, ServiceState::Running, "LocalSystem"},
      {"dRAVixAgent", ServiceStartType::Auto, true, ServiceState::Running, "LocalSystem"},
      {"MpsSvc", ServiceStartType::Auto, false, ServiceState::Running,
       "NT Authority\\LocalService"},
      {"WinDefend", ServiceStartType::Auto, false, ServiceState::Stopped, "LocalSystem"},
      {"WdNisSvc", ServiceStartType::Demand, false, ServiceState::Stopped,
       "NT Authority\\LocalService"},
      {"wuauserv", ServiceStartType::Disabled, false, ServiceState::Stopped, "LocalSystem"},
  };
  // Each service is created with an svchost command line naming it, its start type and its
  // account; the delayed flag is set on the handle that create returns.
  auto scm = platform::connectServiceManager(platform::ServiceAccess::All);
  ASSERT_TRUE(scm.ok()) << scm.error().text();
  for (const auto& e : entries) {
    platform::ServiceCreateParams params;
    params.name = e.name;
    params.displayName = e.name;
    params.binaryPathName = std::string("C:\\Windows\\System32\\svchost.exe -k ") + e.name;
    params.startType = e.start;
    params.account = e.account;
    auto created = scm->create(params);
    ASSERT_TRUE(created.ok()) << e.name << ": " << created.error().text();
    if (e.delayed) {
      ASSERT_FALSE(created->setDelayedAutoStart(true));
    }
  }
  // States are written in a second pass, once every service exists in the store; Stopped entries
  // are left as created, and each running one gets runningPid.
  for (const auto& e : entries)
    if (e.state != ServiceState::Stopped) setServiceState(machine, e.name, e.state, runningPid);
}

void processes() {
  const struct {
    const char* image;
    uint32_t session;
  } rows[] = {
      {"C:\\Program Files\\RustDesk\\rustdesk.exe", 0},
      {"C:\\Program Files\\RustDesk\\RUSTDESK.EXE", 1},
      {"C:\\Windows\\explorer.exe", 1},
      {"C:\\Program Files\\dRAVix\\Agent\\dravix-agent.exe", 0},
      {"C:\\Users\\sim-user\\rustdesk2.exe", 1},
  };
  // Each row's command line is its image path in double quotes; two rows share one path differing
  // only in letter case, in sessions 0 and 1.
  for (const auto& r : rows) {
    platform::sim::ProcessRow row;
    row.image = r.image;
    row.commandLine = std::string("\"") + r.image + "\"";
    row.session = r.session;
    auto planted = platform::sim::plantProcess(row);
    ASSERT_TRUE(planted.ok()) << planted.error().text();
  }
}

platform::SocketAddressBytes ipv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  platform::SocketAddressBytes bytes(16, 0);
  bytes[0] = 2;  // AF_INET, little-endian
  bytes[4] = a;
  bytes[5] = b;
  bytes[6] = c;
  bytes[7] = d;
  return bytes;
}

// A 28-byte socket address with family 23 and the address in bytes 8..23, of which only bytes 8, 9
// and 23 are non-zero; all other bytes stay zero.
platform::SocketAddressBytes ipv6Link() {
  platform::SocketAddressBytes bytes(28, 0);
  bytes[0] = 23;  // AF_INET6
  bytes[8] = 0xFE;
  bytes[9] = 0x80;
  bytes[23] = 0x01;
  return bytes;
}

// Drives C: (fixed), D: (CD-ROM), E: (fixed) and Z: (network); adapters: the
// loopback first, an Ethernet adapter that is up, and an IPv6-only one.
void volumesAndAdapters(SimMachine& machine) {
  using platform::DriveType;
  // A drive of the machine is a folder of its root.
  for (const char* letter : {"d", "e", "z"})
    std::filesystem::create_directories(machine.root() + "/drive_" + letter);
  platform::NetworkAdapter loopback;
  loopback.interfaceType = platform::kInterfaceTypeSoftwareLoopback;
  loopback.operStatus = platform::kOperStatusUp;
  loopback.friendlyName = "Loopback Pseudo-Interface 1";
  loopback.description = "Software Loopback Interface 1";
  loopback.unicast = {{ipv4(127, 0, 0, 1), 8}};
  platform::NetworkAdapter ethernet;
  ethernet.interfaceType = 6;
  ethernet.operStatus = platform::kOperStatusUp;
  ethernet.friendlyName = "Ethernet";
  ethernet.description = "Simulated Gigabit Network Connection";
  ethernet.physicalAddress = {0x00, 0x15, 0x5D, 0x0A, 0xBC, 0xDE};
  ethernet.transmitLinkSpeed = 1000000000;
  ethernet.unicast = {{ipv6Link(), 64}, {ipv4(192, 168, 1, 20), 24}};
  ethernet.dnsServers = {ipv4(192, 168, 1, 1), ipv4(9, 9, 9, 9)};
  ethernet.gateways = {ipv4(192, 168, 1, 1)};
  // The third adapter has operStatus 2 rather than kOperStatusUp, a link speed of 0 and only the
  // IPv6 address.
  platform::NetworkAdapter wifi;
  wifi.interfaceType = 71;
  wifi.operStatus = 2;
  wifi.friendlyName = "Wi-Fi";
  wifi.description = "Simulated Wireless Adapter";
  wifi.physicalAddress = {0x3C, 0x22, 0xFB, 0x01, 0x02, 0x03};
  wifi.transmitLinkSpeed = 0;
  wifi.unicast = {{ipv6Link(), 64}};
  // The callback edits the machine's description in place; the adapters keep the order loopback,
  // Ethernet, third.
  machine.describe([&](platform::sim::MachineDescription& m) {
    m.volumes = {{"C", "System", "NTFS", 511101108224ull, 98765432100ull, DriveType::Fixed},
                 {"D", "DVD", "CDFS", 4700000000ull, 0, DriveType::CdRom},
                 {"E", "Data", "exFAT", 1000204886016ull, 700000000000ull, DriveType::Fixed},
                 {"Z", "Share", "NTFS", 2000000000000ull, 1000000000000ull, DriveType::Remote}};
    m.adapters = {loopback, ethernet, wifi};
  });
}

// Critical and error events of the last day in both channels, and some that
// the probe leaves out: a warning, and an error of two days ago.
void events() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const struct {
    const char* channel;
    const char* provider;
    uint32_t id;
    uint32_t level;
    int minutesAgo;
  } entries[] = {
      {"System", "Microsoft-Windows-Kernel-Power", 41, 1, 300},
      {"System", "Service Control Manager", 7031, 2, 120},
      {"System", "Disk", 153, 3, 60},
      {"System", "Service Control Manager", 7000, 2, 60 * 48},
      {"Application", "Application Error", 1000, 2, 30},
      {"Application", "MsiInstaller", 11708, 2, 90},
  };
  // Each event's time is now minus its minutes, cut to milliseconds; 60 * 48 = 2880 minutes places
  // the older error, and the Disk entry at level 3 is the warning.
  for (const auto& e : entries) {
    platform::sim::SimEvent event;
    event.channel = e.channel;
    event.provider = e.provider;
    event.id = e.id;
    event.level = e.level;
    event.at = time_point_cast<milliseconds>(now - minutes(e.minutesAgo));
    ASSERT_FALSE(platform::sim::addEvent(event));
  }
}

// Creates the installed layout's state directory, then writes a report with outcome "updated" and
// configuration preserved to the status file there; writeLocalJSON returns false on success.
void updateEvidence(SimMachine& machine) {
  auto layout = product::installedProductLayout(product::buildFlavor());
  ASSERT_TRUE(layout.ok()) << layout.error().text();
  machine.makeDirectories(layout->StateDir);
  rustdesk_update::UpdatePilotReport report;
  report.Tool = rustdesk_update::kPilotTool;
  report.AgentVersion = "0.3.25";
  report.Outcome = "updated";
  report.ConfigurationPreserved = true;
  ASSERT_FALSE(product::writeLocalJSON(layout->StateDir + "\\" + rustdesk_update::kUpdateStatusFile,
                                       report));
  const std::string logs =
      "C:\\Windows\\ServiceProfiles\\LocalService\\AppData\\Roaming\\RustDesk\\log\\";
  machine.writeFile(logs + "service.log",
                    "[INFO] service started\r\n"
                    "[ERROR] update failed: installer exit 1603\r\n"
                    "[WARN] Token abcdef used for update\r\n"
                    "[INFO] update installed version 1.5.1\r\n");
}

}  // namespace

// Edits the simulator's services.json directly: every entry whose name matches gets the numeric
// state and pid, and its pidStart is cleared; the whole document is then written back over the
// file.
void setServiceState(SimMachine& machine, const std::string& name, platform::ServiceState state,
                     uint32_t pid) {
  const std::string path = machine.root() + "/services.json";
  std::ifstream in(path);
  // Parsing without exceptions yields a discarded value on bad or missing JSON, which is not an
  // object, so the assertion below reports the path.
  auto db = nlohmann::json::parse(in, nullptr, false);
  in.close();
  ASSERT_TRUE(db.is_object()) << path;
  bool found = false;
  for (auto& [key, entry] : db["services"].items()) {
    if (entry.value("name", std::string()) != name) continue;
    entry["state"] = static_cast<uint32_t>(state);
    entry["pid"] = pid;
    entry["pidStart"] = "";
    found = true;
  }
  ASSERT_TRUE(found) << "no service " << name;
  std::ofstream(path, std::ios::trunc) << db.dump();
}

void populateDiagnosticsMachine(SimMachine& machine, uint32_t runningPid) {
  machine.describe([](platform::sim::MachineDescription& m) {
    m.hostName = "desk-07";
    m.versionBuild = 22631;
  });
  registry();
  services(machine, runningPid);
  processes();
  volumesAndAdapters(machine);
  events();
  updateEvidence(machine);
}

}  // namespace dravix::testing
