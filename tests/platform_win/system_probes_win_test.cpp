// The drive and adapter calls and the volume and adapter probes over them,
// on the real system.
#include <windows.h>
// windows.h first.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "diagnostics/diagnostic_text.h"
#include "diagnostics/system_probes.h"
#include "platform/sysinfo.h"
#include "platform/system_error.h"
#include "win_test_support.h"

namespace {

using wintest::codeOf;

// The roots of a drive list: NUL-separated, up to the first empty one.
std::vector<std::string> roots(const std::string& text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Without a further NUL, the last root runs to the end of text. An empty piece (two NULs in a
    // row) ends the list: "A:\" NUL "C:\" NUL NUL gives two roots.
    std::size_t end = text.find('\0', pos);
    if (end == std::string::npos) end = text.size();
    if (end == pos) break;
    out.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

TEST(WinDrivesTest, DriveListTypesAndFileSystems) {
  // On success, length is the number of units written without the final NUL, so text must be
  // exactly that long, embedded NULs included.
  auto list = platform::logicalDriveStrings(1024);
  ASSERT_TRUE(list.ok()) << list.error().text();
  ASSERT_GT(list->length, 0u);
  ASSERT_LT(list->length, 1024u);
  EXPECT_EQ(list->text.size(), list->length);
  const auto all = roots(list->text);
  bool hasC = false;
  for (const auto& root : all) {
    // Each root is a capital letter, a colon and a backslash.
    EXPECT_TRUE(std::regex_match(root, std::regex("[A-Z]:\\\\"))) << root;
    hasC = hasC || root == "C:\\";
  }
  EXPECT_TRUE(hasC) << list->text;

  // Too small a buffer: the units needed with the final NUL, nothing written.
  auto small = platform::logicalDriveStrings(2);
  ASSERT_TRUE(small.ok()) << small.error().text();
  EXPECT_EQ(small->length, list->length + 1);
  EXPECT_TRUE(small->text.empty());

  EXPECT_EQ(platform::driveType("C:\\"), platform::DriveType::Fixed);
  // 64 is the buffer size, in units, for the file-system name.
  auto fileSystem = platform::volumeFileSystem("C:\\", 64);
  ASSERT_TRUE(fileSystem.ok()) << fileSystem.error().text();
  EXPECT_FALSE(fileSystem->empty());
  // Only a volume's root names it.
  constexpr uint32_t kErrorDirNotRoot = 144;
  EXPECT_EQ(codeOf(platform::volumeFileSystem("C:\\Windows\\", 64)), kErrorDirNotRoot);
  // A one-unit buffer cannot hold any name, so the call fails with the bad-length code.
  EXPECT_EQ(codeOf(platform::volumeFileSystem("C:\\", 1)), platform::kErrorBadLength);
}

TEST(WinDrivesTest, VolumeProbeListsTheFixedDriveC) {
  auto volumes = diagnostics::diagnosticVolumes();
  ASSERT_TRUE(volumes.ok()) << volumes.error().text();
  bool hasC = false;
  for (const auto& v : *volumes) {
    // The probe names drives without the trailing backslash and lists fixed drives only, so "\\"
    // is appended to query each type.
    EXPECT_TRUE(std::regex_match(v.Drive, std::regex("[A-Z]:"))) << v.Drive;
    EXPECT_EQ(platform::driveType(v.Drive + "\\"), platform::DriveType::Fixed) << v.Drive;
    if (v.Drive != "C:") continue;
    hasC = true;
    EXPECT_FALSE(v.FileSystem.empty());
    // For C: every field must be filled and the error text empty.
    EXPECT_EQ(v.Error, "");
    EXPECT_GT(v.TotalBytes, 0u);
    EXPECT_LE(v.FreeBytes, v.TotalBytes);
  }
  EXPECT_TRUE(hasC);
}

TEST(WinAdaptersTest, SizeProtocolAndRecords) {
  // No buffer: the size the list needs (or no adapters at all).
  uint32_t size = 0;
  // With size 0 the call fails and writes the needed size back through size. No-data means there
  // are no adapters at all and skips the test; any code other than buffer-overflow fails it.
  auto none = platform::adapterAddresses(platform::kAddressFamilyInet,
                                         platform::kAdapterIncludeGateways, size);
  ASSERT_FALSE(none.ok());
  const uint32_t code = codeOf(none.error());
  if (code == platform::kErrorNoData) GTEST_SKIP() << "this system lists no adapter";
  ASSERT_EQ(code, platform::kErrorBufferOverflow) << none.error().text();
  ASSERT_GT(size, 0u);

  auto adapters = platform::adapterAddresses(platform::kAddressFamilyInet,
                                             platform::kAdapterIncludeGateways, size);
  ASSERT_TRUE(adapters.ok()) << adapters.error().text();
  ASSERT_FALSE(adapters->empty());
  for (const auto& a : *adapters) {
    EXPECT_FALSE(a.friendlyName.empty());
    // Physical addresses hold at most 8 bytes.
    EXPECT_LE(a.physicalAddress.size(), 8u);
    // Asked for IPv4: every unicast address is a whole sockaddr_in.
    for (const auto& u : a.unicast) {
      ASSERT_GE(u.address.size(), 16u) << a.friendlyName;
      // The first two bytes, little-endian, hold the address family. 2 is AF_INET, and 16 bytes is
      // a whole sockaddr_in.
      EXPECT_EQ(u.address[0] | (u.address[1] << 8), 2) << a.friendlyName;
      EXPECT_LE(u.prefixLength, 32) << a.friendlyName;
    }
  }
}

TEST(WinAdaptersTest, AdapterProbeGivesWellFormedEntries) {
  auto adapters = diagnostics::diagnosticAdapters();
  ASSERT_TRUE(adapters.ok()) << adapters.error().text();
  EXPECT_LE(adapters->size(), diagnostics::kDiagnosticAdapters);

  // The adapters the system lists, loopback ones left out, in its order.
  uint32_t size = 1 << 20;
  // A 1 MiB size skips asking for the needed size. If this call fails, names stays empty and the
  // probe must then list no adapters either.
  auto raw = platform::adapterAddresses(platform::kAddressFamilyInet,
                                        platform::kAdapterIncludeGateways, size);
  std::vector<std::string> names, listed;
  if (raw.ok())
    for (const auto& r : *raw)
      if (r.interfaceType != platform::kInterfaceTypeSoftwareLoopback && names.size() < 24)
        names.push_back(diagnostics::diagnosticText(r.friendlyName));
  for (const auto& a : *adapters) listed.push_back(a.Name);
  EXPECT_EQ(listed, names);

  // Six or eight lowercase hex pairs joined by colons, matching the 8-byte limit checked on
  // physical addresses.
  const std::regex mac("([0-9a-f]{2}:){5}[0-9a-f]{2}(:[0-9a-f]{2}:[0-9a-f]{2})?");
  const std::regex address(
      "(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])(\\.(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-"
      "9])){3}");
  for (const auto& a : *adapters) {
    EXPECT_FALSE(a.Name.empty());
    EXPECT_LE(a.Name.size(), 256u);
    EXPECT_LE(a.Description.size(), 256u);
    EXPECT_TRUE(a.State == "up" || a.State == "down") << a.State;
    EXPECT_TRUE(a.MAC.empty() || std::regex_match(a.MAC, mac)) << a.MAC;
    for (const auto* list : {&a.IPv4, &a.DNS, &a.Gateways})
      EXPECT_LE(list->size(), diagnostics::kDiagnosticAdapterAddresses) << a.Name;
    for (const auto& ip : a.IPv4) {
      const auto slash = ip.find('/');
      ASSERT_NE(slash, std::string::npos) << ip;
      EXPECT_TRUE(std::regex_match(ip.substr(0, slash), address)) << ip;
      EXPECT_TRUE(std::regex_match(ip.substr(slash + 1), std::regex("[0-9]|[12][0-9]|3[0-2]")))
          << ip;
    }
    for (const auto* list : {&a.DNS, &a.Gateways})
      for (const auto& ip : *list) EXPECT_TRUE(std::regex_match(ip, address)) << ip;
  }
}

}  // namespace
