// The volume and adapter probes on a simulated machine.
#include "diagnostics/system_probes.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "base/json.h"
#include "platform/sim/testing.h"
#include "platform/sysinfo.h"
#include "support/sim_machine.h"

namespace diagnostics {

// Failures show the records as written.
template <class Record>
void printRecord(const Record& r, std::ostream* os) {
  // Encodes the record as the probe writes it, or shows the encoding error, so a failed comparison
  // prints readable records.
  auto json = base::json::encode(r);
  *os << (json.ok() ? *json : json.error().text());
}
// Declared in the records' own namespace so gtest finds these overloads by argument-dependent
// lookup.
void PrintTo(const DiagnosticVolume& v, std::ostream* os) { printRecord(v, os); }
void PrintTo(const DiagnosticAdapter& a, std::ostream* os) { printRecord(a, os); }

}  // namespace diagnostics

namespace {

using diagnostics::DiagnosticAdapter;
using diagnostics::DiagnosticVolume;
using platform::DriveType;
using platform::NetworkAdapter;
using platform::SocketAddressBytes;
namespace sim = platform::sim;

constexpr uint64_t GiB = 1ull << 30;

// sockaddr_in: family 2, port, address, eight zero bytes.
SocketAddressBytes inet(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  // 16 bytes in sockaddr_in layout; the probe is given raw bytes and must check length and family
  // itself.
  return {2, 0, 0x00, 0x35, a, b, c, d, 0, 0, 0, 0, 0, 0, 0, 0};
}

// sockaddr_in6: family 23, port, flow information, the 16 address bytes,
// the scope.
SocketAddressBytes inet6(const std::vector<uint8_t>& address) {
  // 28 bytes, the full sockaddr_in6 size; the address starts at byte 8 and a shorter `address`
  // leaves the rest zero.
  SocketAddressBytes sa(28, 0);
  sa[0] = 23;
  for (std::size_t i = 0; i < 16 && i < address.size(); ++i) sa[8 + i] = address[i];
  return sa;
}

SocketAddressBytes mapped(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  // The IPv4-mapped form, ten zero bytes then FF FF; the probe reports its last four bytes as
  // IPv4.
  return inet6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, a, b, c, d});
}

SocketAddressBytes linkLocal6() {
  // A link-local IPv6 address, which the IPv4, DNS and gateway lists all skip.
  return inet6({0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0x12, 0x34, 0x56, 0xFF, 0xFE, 0x78, 0x9A, 0xBC});
}

SocketAddressBytes cut(SocketAddressBytes sa, std::size_t size) {
  // Truncates an address so length checks can be exercised: one byte short of its family's size,
  // or shorter.
  sa.resize(size);
  return sa;
}

// Every adapter starts up, with a description derived from its name, so only what a test changes
// differs.
NetworkAdapter adapter(const std::string& name, uint32_t type = 6) {
  NetworkAdapter a;
  a.interfaceType = type;
  a.operStatus = platform::kOperStatusUp;
  a.friendlyName = name;
  a.description = name + " adapter";
  return a;
}

NetworkAdapter loopback() {
  NetworkAdapter a =
      adapter("Loopback Pseudo-Interface 1", platform::kInterfaceTypeSoftwareLoopback);
  // Software loopback adapters are left out of the results entirely, whatever addresses they hold.
  a.unicast = {{inet(127, 0, 0, 1), 8}};
  return a;
}

class VolumesTest : public dravix::testing::SimMachineTest {
 protected:
  // The folder that holds a drive's files on the machine.
  void makeDrive(char letter) {
    // The probe sees a drive as present only when this lower-case folder exists under the sim's
    // root.
    std::filesystem::create_directories(sim.root() + "/drive_" +
                                        static_cast<char>(std::tolower(letter)));
  }
};

// CD-ROM, removable, RAM disk and remote drives are left out; only fixed drives are listed,
// readable or not.
TEST_F(VolumesTest, OnlyFixedDrivesAreListedEvenWhenTheyCannotBeRead) {
  sim.describe([](sim::MachineDescription& m) {
    m.volumes = {
        {"C", "", "NTFS", 256 * GiB, 100 * GiB},
        {"D", "", "CDFS", 700 << 20, 0, DriveType::CdRom},
        {"E", "", "NTFS", 64 * GiB, 10 * GiB},   // free space unreadable
        {"F", "", "FAT32", 32 * GiB, 30 * GiB},  // file system unreadable
        {"G", "", "exFAT", 16 * GiB, 8 * GiB, DriveType::Removable},
        {"R", "", "NTFS", 1 * GiB, 1 * GiB, DriveType::RamDisk},
        {"Y", "", "ReFS", 2 * GiB, 1 * GiB},  // gone when its type is asked
        {"Z", "", "NTFS", 2048 * GiB, 1024 * GiB, DriveType::Remote},
    };
  });
  for (char letter : {'D', 'E', 'F', 'G', 'R', 'Y', 'Z'}) makeDrive(letter);
  // Count 0 makes each rule apply to every call.
  sim.addFault(std::string(sim::kOpDiskFreeSpace), "E:\\", sim::FaultAction::Fail, 5, 0);
  // The file system name is lost but the sizes are still read, with no error.
  sim.addFault(std::string(sim::kOpVolumeInformation), "F:\\", sim::FaultAction::Fail, 5, 0);
  // The drive's type comes back as having no root directory, so it is dropped like a vanished
  // drive.
  sim.addFault(std::string(sim::kOpDriveType), "Y:\\", sim::FaultAction::Fail,
               static_cast<uint32_t>(DriveType::NoRootDirectory), 0);

  auto volumes = diagnostics::diagnosticVolumes();
  ASSERT_TRUE(volumes.ok()) << volumes.error().text();
  // E keeps its file system, but its sizes become 0 and its error is set.
  EXPECT_EQ(*volumes, (std::vector<DiagnosticVolume>{
                          {"C:", "NTFS", 256 * GiB, 100 * GiB, ""},
                          {"E:", "NTFS", 0, 0, "access_unavailable"},
                          {"F:", "", 32 * GiB, 30 * GiB, ""},
                      }));
  auto json = base::json::encode(volumes->at(1));
  ASSERT_TRUE(json.ok());
  EXPECT_EQ(
      *json,
      R"({"drive":"E:","file_system":"NTFS","total_bytes":0,"free_bytes":0,"error":"access_unavailable"})");
}

TEST_F(VolumesTest, EveryLetterFixedListsTwentySix) {
  sim.describe([](sim::MachineDescription& m) {
    m.volumes.clear();
    // Described from Z down to A to show that the order of the result does not follow the
    // description.
    for (char letter = 'Z'; letter >= 'A'; --letter)
      m.volumes.push_back({std::string(1, letter), "", "NTFS", GiB, GiB});
  });
  for (char letter = 'A'; letter <= 'Z'; ++letter) makeDrive(letter);
  auto volumes = diagnostics::diagnosticVolumes();
  ASSERT_TRUE(volumes.ok()) << volumes.error().text();
  // All 26 letters fit, so kDiagnosticVolumes is at least 26.
  ASSERT_EQ(volumes->size(), diagnostics::kDiagnosticVolumes);
  // In drive order, whatever order the description keeps.
  EXPECT_EQ(volumes->front().Drive, "A:");
  EXPECT_EQ(volumes->back().Drive, "Z:");
  EXPECT_EQ(volumes->back(), (DiagnosticVolume{"Z:", "NTFS", GiB, GiB, ""}));
}

TEST_F(VolumesTest, DriveListFailures) {
  struct Case {
    const char* what;
    std::string_view op;
    uint32_t code;
    bool fails;
  };
  // The probe's buffer holds 1024 units: a reported length of 1023 is accepted, while 1024 or more
  // means the list did not fit and enumeration fails.
  const Case cases[] = {
      {"the list cannot be read", sim::kOpDriveStrings, 5, true},
      {"a reported length of the whole buffer", sim::kOpDriveStringsLength, 1024, true},
      {"a reported length beyond the buffer", sim::kOpDriveStringsLength, 4096, true},
      {"a reported length one unit short of the buffer", sim::kOpDriveStringsLength, 1023, false},
  };
  for (const auto& c : cases) {
    // No count is given, and rules are not cleared between cases.
    sim.addFault(std::string(c.op), "drives", sim::FaultAction::Fail, c.code);
    auto volumes = diagnostics::diagnosticVolumes();
    if (c.fails) {
      ASSERT_FALSE(volumes.ok()) << c.what;
      EXPECT_EQ(volumes.error().text(), diagnostics::kDriveEnumerationFailed) << c.what;
    } else {
      ASSERT_TRUE(volumes.ok()) << c.what << ": " << volumes.error().text();
      EXPECT_EQ(volumes->size(), 1u) << c.what;
    }
  }
}

class AdaptersTest : public dravix::testing::SimMachineTest {
 protected:
  // `extraBytes` is added to the size the sim reports the adapter list needs, to drive the probe's
  // buffer growth.
  void setAdapters(std::vector<NetworkAdapter> adapters, uint32_t extraBytes = 0) {
    sim.describe([&](sim::MachineDescription& m) {
      m.adapters = adapters;
      m.adapterExtraBytes = extraBytes;
    });
  }
};

TEST_F(AdaptersTest, FieldsAndAddressFilter) {
  // The tab in the name is removed, and the description is derived from the name before that.
  NetworkAdapter wired = adapter("Ethernet\t2");
  wired.physicalAddress = {0x00, 0x15, 0x5D, 0xAB, 0xCD, 0xEF};
  wired.transmitLinkSpeed = 2500000000;
  wired.unicast = {
      {linkLocal6(), 64},
      {inet(10, 1, 2, 3), 16},
      {mapped(172, 16, 0, 9), 12},
      {cut(inet(10, 9, 9, 9), 15), 8},                                     // too short for IPv4
      {cut(mapped(10, 8, 8, 8), 27), 8},                                   // too short for IPv6
      {inet6({0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xFF, 0xFF, 1, 2, 3, 4}), 8},  // not mapped
      {inet6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFE, 1, 2, 3, 4}), 8},  // not mapped
      {cut(inet(10, 7, 7, 7), 1), 8},                                      // not even a family
      {{}, 8},
  };
  wired.dnsServers = {inet(192, 168, 7, 1), linkLocal6(), mapped(8, 8, 4, 4),
                      cut(inet(9, 9, 9, 9), 8)};
  wired.gateways = {inet(10, 1, 0, 1)};

  // Only IPv6 addresses: listed with empty lists.
  NetworkAdapter wireless = adapter("Wi-Fi", 71);
  wireless.operStatus = 2;
  // An 8-byte hardware address is printed in full, like a 6-byte one; the 7-, 9- and 0-byte ones
  // below print as empty.
  wireless.physicalAddress = {0x02, 0x00, 0x5E, 0x10, 0x00, 0x00, 0x00, 0x01};
  wireless.transmitLinkSpeed = 866700000;
  wireless.unicast = {{linkLocal6(), 64}};
  wireless.dnsServers = {linkLocal6()};
  wireless.gateways = {linkLocal6()};

  NetworkAdapter tunnel = adapter("Teredo", 131);
  // Any status other than up, here 2 and 5, is reported as "down".
  tunnel.operStatus = 5;
  tunnel.physicalAddress = {1, 2, 3, 4, 5, 6, 7};
  NetworkAdapter firewire = adapter("1394", 144);
  firewire.physicalAddress = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  NetworkAdapter modem = adapter("Dial-up", 23);
  modem.physicalAddress = {};

  setAdapters({loopback(), wired, wireless, tunnel, firewire, modem});

  auto adapters = diagnostics::diagnosticAdapters();
  ASSERT_TRUE(adapters.ok()) << adapters.error().text();
  // Name and description lose their control characters.
  const std::vector<DiagnosticAdapter> want = {
      {"Ethernet2",
       "Ethernet2 adapter",
       "00:15:5d:ab:cd:ef",
       "up",
       2500000000,
       {"10.1.2.3/16", "172.16.0.9/12"},
       {"192.168.7.1", "8.8.4.4"},
       {"10.1.0.1"}},
      {"Wi-Fi", "Wi-Fi adapter", "02:00:5e:10:00:00:00:01", "down", 866700000, {}, {}, {}},
      {"Teredo", "Teredo adapter", "", "down", 0, {}, {}, {}},
      {"1394", "1394 adapter", "", "up", 0, {}, {}, {}},
      {"Dial-up", "Dial-up adapter", "", "up", 0, {}, {}, {}},
  };
  EXPECT_EQ(*adapters, want);

  // Empty lists encode as [] rather than null or being left out.
  auto json = base::json::encode(adapters->at(1));
  ASSERT_TRUE(json.ok());
  EXPECT_EQ(
      *json,
      R"({"name":"Wi-Fi","description":"Wi-Fi adapter","mac":"02:00:5e:10:00:00:00:01","state":"down","link_bps":866700000,"ipv4":[],"dns":[],"gateways":[]})");
}

TEST_F(AdaptersTest, ListLimits) {
  // 13 kept entries in each list, with skipped ones in between: the first 12.
  NetworkAdapter busy = adapter("Busy");
  // Each round adds one skipped and one kept entry per list (the 4-byte DNS entry is too short),
  // so 13 of each are kept and the cap leaves 1..12.
  for (uint8_t i = 1; i <= 13; ++i) {
    busy.unicast.push_back({linkLocal6(), 64});
    busy.unicast.push_back({inet(10, 0, 0, i), 24});
    busy.dnsServers.push_back(cut(inet(1, 1, 1, 1), 4));
    busy.dnsServers.push_back(mapped(10, 0, 1, i));
    busy.gateways.push_back(inet(10, 0, 2, i));
  }
  // Loopback adapters first and in between neither show nor use up a place.
  std::vector<NetworkAdapter> records = {loopback(), busy, loopback()};
  // Busy plus Adapter 2..26 are 26 listed adapters; the cap keeps Busy and Adapter 2..24, 24 in
  // all.
  for (int i = 2; i <= 26; ++i) records.push_back(adapter("Adapter " + std::to_string(i)));
  setAdapters(records);

  auto adapters = diagnostics::diagnosticAdapters();
  ASSERT_TRUE(adapters.ok()) << adapters.error().text();
  ASSERT_EQ(adapters->size(), diagnostics::kDiagnosticAdapters);
  EXPECT_EQ(adapters->back().Name, "Adapter 24");
  const auto& first = adapters->front();
  ASSERT_EQ(first.IPv4.size(), diagnostics::kDiagnosticAdapterAddresses);
  ASSERT_EQ(first.DNS.size(), diagnostics::kDiagnosticAdapterAddresses);
  ASSERT_EQ(first.Gateways.size(), diagnostics::kDiagnosticAdapterAddresses);
  EXPECT_EQ(first.IPv4.back(), "10.0.0.12/24");
  EXPECT_EQ(first.DNS.back(), "10.0.1.12");
  EXPECT_EQ(first.Gateways.back(), "10.0.2.12");
}

// The size the adapter list needs changes between calls, or is too large, or
// the call fails otherwise.
TEST_F(AdaptersTest, BufferSizeProtocol) {
  NetworkAdapter wired = adapter("Ethernet");
  wired.unicast = {{inet(10, 0, 0, 5), 8}};
  setAdapters({loopback(), wired});
  uint32_t probeSize = 0;
  // A zero size makes the call fail with buffer overflow and report the size the list needs in
  // `probeSize`.
  ASSERT_TRUE(platform::adapterAddresses(platform::kAddressFamilyInet,
                                         platform::kAdapterIncludeGateways, probeSize)
                  .error()
                  .hasCode(platform::kErrorBufferOverflow));
  const uint32_t listBytes = probeSize;  // what the two records need
  ASSERT_GT(listBytes, 0u);
  // The two records fit the probe's starting buffer, so any extra need comes from `extraBytes` or
  // growth.
  ASSERT_LT(listBytes, diagnostics::kAdapterBufferStart);

  struct Case {
    const char* what;
    uint32_t extraBytes;  // beyond the records
    uint32_t growBytes;   // added to the need by each growing call
    uint32_t growCalls;   // calls that grow it (0: every call)
    uint32_t growSkip;    // calls before the first that grows
    uint32_t otherError;  // a failure of the call itself
    const char* error;    // empty: listed
    bool noAdapters = false;
  };
  // Enough extra that the first call cannot fit and the probe must grow its buffer.
  const uint32_t overStart = diagnostics::kAdapterBufferStart + 5000;
  // Extra bytes that bring the total need to exactly kAdapterBufferLimit.
  const uint32_t toLimit = diagnostics::kAdapterBufferLimit - listBytes;
  // Three growing calls are tolerated but four are not, so growth must stop for the probe to
  // succeed; a need that reaches past the limit, at once or by growing, fails with a distinct
  // message.
  const Case cases[] = {
      {"fits the first buffer", 0, 0, 0, 0, 0, ""},
      {"needs more once", overStart, 0, 0, 0, 0, ""},
      {"grows once after the first answer", overStart, 4096, 1, 1, 0, ""},
      {"grows on three calls, fits the fourth", overStart, 4096, 3, 0, 0, ""},
      {"grows on four calls", overStart, 4096, 4, 0, 0, "adapter enumeration changed"},
      {"grows on every call", 0, 16384, 0, 0, 0, "adapter enumeration changed"},
      {"needs exactly 1 MiB", toLimit, 0, 0, 0, 0, ""},
      {"needs one byte over 1 MiB", toLimit + 1, 0, 0, 0, 0, "adapter limit"},
      {"grows past 1 MiB", toLimit - 100, 4096, 0, 1, 0, "adapter limit"},
      {"another error", 0, 0, 0, 0, 8,
       "Not enough memory resources are available to process this command."},
      // With no adapter at all Windows answers "no data", which is an error too.
      {"no adapters", 0, 0, 0, 0, 0, "The pipe is being closed.", true},
  };
  for (const auto& c : cases) {
    // Clears rules from the previous case so a leftover grow rule cannot change this one.
    ASSERT_FALSE(sim::clearFaults());
    setAdapters(c.noAdapters ? std::vector<NetworkAdapter>{} : std::vector{loopback(), wired},
                c.extraBytes);
    if (c.growBytes != 0) {
      sim::FaultRule rule;
      rule.op = sim::kOpAdapterGrow;
      rule.object = "adapters";
      // For this operation the code field carries the bytes added to the need, not an error code.
      rule.code = c.growBytes;
      rule.count = c.growCalls;
      rule.skip = c.growSkip;
      ASSERT_FALSE(sim::addFault(rule));
    }
    // A plain failure of the call, whose code the probe's error must keep.
    if (c.otherError != 0)
      sim.addFault(std::string(sim::kOpAdapterAddresses), "adapters", sim::FaultAction::Fail,
                   c.otherError);
    auto adapters = diagnostics::diagnosticAdapters();
    // An empty expected error means the call succeeds.
    if (*c.error == '\0') {
      ASSERT_TRUE(adapters.ok()) << c.what << ": " << adapters.error().text();
      // One adapter because the loopback is not listed.
      ASSERT_EQ(adapters->size(), 1u) << c.what;
      EXPECT_EQ(adapters->front().IPv4, std::vector<std::string>{"10.0.0.5/8"}) << c.what;
    } else {
      ASSERT_FALSE(adapters.ok()) << c.what;
      EXPECT_EQ(adapters.error().text(), c.error) << c.what;
      if (c.otherError != 0) {
        EXPECT_TRUE(adapters.error().hasCode(c.otherError)) << c.what;
      }
    }
  }
}

}  // namespace
