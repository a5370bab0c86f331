// The software inventories over the real uninstall keys of both registry
// views. Each test adds registrations of its own (names unique to the
// process) to whatever the machine already has, and removes them again.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "software/software_inventory.h"
#include "software/software_msi.h"

namespace {

using platform::RegistryValue;
using platform::RegistryView;

// Each registration is recorded in planted_ before any value is written, so TearDown deletes even
// a half-written key.
class WinSoftwareInventoryTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Each key is deleted from the view it was made in. A failed open or delete is ignored so that
    // one leftover does not mask the test's own result.
    for (const auto& [view, name] : planted_) {
      auto uninstall =
          platform::openLocalMachineKey(software::kUninstallKeyPath, platform::kKeyRead, view);
      if (uninstall.ok()) (void)uninstall->deleteSubKey(name);
    }
  }

  // A registration below the view's uninstall key.
  void plant(RegistryView view, const std::string& name, std::optional<uint32_t> windowsInstaller,
             const std::string& version) {
    // A failing ASSERT here returns only from plant, so callers check HasFatalFailure afterwards.
    auto key = platform::createLocalMachineKey(
        std::string(software::kUninstallKeyPath) + "\\" + name, platform::kKeyWrite, view);
    ASSERT_TRUE(key.ok()) << name << ": " << key.error().text();
    planted_.push_back({view, name});
    ASSERT_FALSE(key->setValue("DisplayName", RegistryValue::String(name)));
    // WindowsInstaller is written only when given. With 1 the entry shows up in the MSI inventory;
    // with nullopt it is an EXE entry.
    if (windowsInstaller) {
      ASSERT_FALSE(key->setValue("WindowsInstaller", RegistryValue::Dword(*windowsInstaller)));
    }
    ASSERT_FALSE(key->setValue("DisplayVersion", RegistryValue::String(version)));
  }

  // Product codes and key names of this process.
  static std::string code(unsigned n) {
    char text[40];
    // Builds a braced code from the process id and n. For example, pid 0x1A2B and n 3 give
    // "{00001A2B-D7A1-4C2E-9B3F-000000000003}", 38 characters, which fits the 40-byte buffer with
    // its NUL.
    std::snprintf(text, sizeof text, "{%08lX-D7A1-4C2E-9B3F-%012X}", ::GetCurrentProcessId(), n);
    return text;
  }
  static std::string name(const char* base) {
    // Adding the process id keeps names apart between concurrent runs.
    return std::string(base) + "-" + std::to_string(::GetCurrentProcessId());
  }
  static std::string upper(std::string s) {
    // Upper-cases ASCII letters only; other bytes pass through unchanged. The tests look up EXE
    // entries by these upper-cased keys.
    for (char& c : s)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
  }

  static std::optional<std::string> msiVersion(const software::softwareMSIInventory& inventory,
                                               const std::string& code) {
    // Linear search: returns the version of the first product whose code matches exactly, or
    // nullopt when none does.
    for (const auto& p : inventory.Products)
      if (p.ProductCode == code) return p.Version;
    return std::nullopt;
  }
  static std::optional<std::string> exeVersion(const software::softwareEXEInventoryView& view,
                                               const std::string& key) {
    for (const auto& e : view.Entries)
      if (e.Key == key) return e.Version;
    return std::nullopt;
  }

  std::vector<std::pair<RegistryView, std::string>> planted_;
};

TEST_F(WinSoftwareInventoryTest, EachViewReportsItsOwnRegistrations) {
  // Code 2 is planted in lower case. The MSI inventory must still report it under the upper-case
  // code(2), since msiVersion compares exactly.
  const std::string lowerCode = [] {
    std::string c = code(2);
    for (char& ch : c) ch = static_cast<char>(::tolower(static_cast<unsigned char>(ch)));
    return c;
  }();
  plant(RegistryView::Bits64, code(1), 1u, "1.0.64");
  plant(RegistryView::Bits32, lowerCode, 1u, "2.0.32");
  plant(RegistryView::Bits64, name("DravixTool64"), std::nullopt, "3.0");
  plant(RegistryView::Bits32, name("DravixTool32"), std::nullopt, "4.0");
  plant(RegistryView::Bits32, name("Dravix (x86)"), std::nullopt, "5.0");
  // The ASSERTs inside plant only leave plant itself, so this stops the test if any registration
  // failed.
  if (HasFatalFailure()) return;

  const auto msi = software::collectSoftwareMSIInventory();
  EXPECT_TRUE(msi.Complete);
  EXPECT_EQ(msiVersion(msi, code(1)), "1.0.64");
  EXPECT_EQ(msiVersion(msi, code(2)), "2.0.32");
  // Products must come back sorted by product code.
  EXPECT_TRUE(
      std::is_sorted(msi.Products.begin(), msi.Products.end(),
                     [](const auto& a, const auto& b) { return a.ProductCode < b.ProductCode; }));

  const auto exe = software::collectSoftwareEXEInventory();
  const auto& v32 = exe.Views.View32;
  const auto& v64 = exe.Views.View64;
  EXPECT_TRUE(v32.Complete);
  EXPECT_TRUE(v64.Complete);
  // An EXE entry appears only in the view it was written to, under its upper-cased key name.
  EXPECT_EQ(exeVersion(v64, upper(name("DravixTool64"))), "3.0");
  EXPECT_EQ(exeVersion(v32, upper(name("DravixTool32"))), "4.0");
  EXPECT_EQ(exeVersion(v32, upper(name("DravixTool64"))), std::nullopt);
  EXPECT_EQ(exeVersion(v64, upper(name("DravixTool32"))), std::nullopt);
  // "Dravix (x86)" was planted in the 32-bit view, yet it is expected to be absent from it.
  EXPECT_EQ(exeVersion(v32, upper(name("Dravix (x86)"))), std::nullopt);
  // Registrations carrying WindowsInstaller never appear as EXE entries in either view.
  for (const auto* view : {&v32, &v64})
    for (unsigned n : {1u, 2u}) EXPECT_EQ(exeVersion(*view, code(n)), std::nullopt);
  EXPECT_EQ(msi.ObservedAt.back(), 'Z');
  EXPECT_EQ(exe.ObservedAt.back(), 'Z');
}

// The version limits count the UTF-8 bytes read, not the UTF-16 data the
// registry holds: 64 two-byte characters (128 bytes, 130 stored) are an MSI
// product's version, one byte more is not; 80 bytes are an EXE entry's, 81
// make its view incomplete.
TEST_F(WinSoftwareInventoryTest, VersionLimitsCountUTF8Bytes) {
  std::string e64, e40;
  // e64 is 64 copies of a two-byte UTF-8 character, 128 bytes; e40 is 80 bytes. The "a" prefix
  // adds one byte, giving 129 and 81.
  for (int i = 0; i < 64; ++i) e64 += "\xC3\xA9";
  for (int i = 0; i < 40; ++i) e40 += "\xC3\xA9";
  plant(RegistryView::Bits64, code(3), 1u, e64);
  plant(RegistryView::Bits32, code(4), 1u, "a" + e64);
  plant(RegistryView::Bits64, name("DravixEighty"), std::nullopt, e40);
  plant(RegistryView::Bits64, name("DravixEightyOne"), std::nullopt, "a" + e40);
  if (HasFatalFailure()) return;

  const auto msi = software::collectSoftwareMSIInventory();
  // One over-long MSI version marks the whole MSI inventory incomplete. The product still stays
  // listed, with an empty version.
  EXPECT_FALSE(msi.Complete);
  EXPECT_EQ(msiVersion(msi, code(3)), e64);
  EXPECT_EQ(msiVersion(msi, code(4)), "");

  const auto exe = software::collectSoftwareEXEInventory();
  // An over-long EXE version drops that entry entirely and marks its view incomplete, unlike the
  // MSI case.
  EXPECT_FALSE(exe.Views.View64.Complete);
  EXPECT_EQ(exeVersion(exe.Views.View64, upper(name("DravixEighty"))), e40);
  EXPECT_EQ(exeVersion(exe.Views.View64, upper(name("DravixEightyOne"))), std::nullopt);
}

}  // namespace
