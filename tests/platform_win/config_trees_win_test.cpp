// RustDesk's configuration trees on the real system: a profile planted in
// the registry's profile list, its image path expanded by the system, and
// its configuration files fingerprinted through their own handles.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/registry.h"
#include "platform/system_error.h"
#include "platform/win32/win_util.h"
#include "rustdesk_update/config_trees.h"
#include "win_test_support.h"

namespace {

namespace ru = rustdesk_update;
using platform::RegistryValue;
using platform::RegistryView;
using wintest::codeOf;

// The registry path where the system keeps one subkey per profile; the test plants its own subkeys
// here and expects the walk to find them.
constexpr const char* kProfileList = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList";
// The planted ProfileImagePath refers to this variable as %DRAVIX_PROFILE_ROOT%, so the profile it
// names lands inside the scratch directory rather than anywhere real.
constexpr const wchar_t* kRootVariable = L"DRAVIX_PROFILE_ROOT";

class WinConfigTreesTest : public wintest::ScratchTest {
 protected:
  void SetUp() override {
    wintest::ScratchTest::SetUp();
    // Names no real account has; removed again afterwards.
    const std::string pid = std::to_string(::GetCurrentProcessId());
    // The process id suffix keeps two runs at the same time from writing the same key; broken_ is
    // a sibling that differs only by a trailing digit.
    profile_ = std::string(kProfileList) + "\\S-1-5-21-4242-4242-4242-" + pid;
    broken_ = profile_ + "0";
    // Set before any key is written, so expanding the planted image path already resolves to dir()
    // when the walk runs.
    ASSERT_TRUE(::SetEnvironmentVariableW(kRootVariable, platform::win::wide(dir()).c_str()));
  }
  void TearDown() override {
    // Both keys are deleted however far the test got; errors are ignored because broken_ is
    // created only at the very end, and a failed assertion may leave either key uncreated.
    for (const auto& key : {profile_, broken_})
      (void)platform::deleteLocalMachineKey(key, RegistryView::Default);  // may not exist
    ::SetEnvironmentVariableW(kRootVariable, nullptr);
    wintest::ScratchTest::TearDown();
  }
  // Creates one level at a time because createDirectory fails when a parent is missing, then
  // checks that the chain it built is exactly the path the caller expects the walk to report.
  void makeTree(const std::string& tree) {
    std::string at = dir();
    for (const char* part : {"profile", "AppData", "Roaming", "RustDesk", "config"}) {
      at += std::string("\\") + part;
      ASSERT_FALSE(platform::createDirectory(at)) << at;
    }
    ASSERT_EQ(at, tree);
  }
  std::string profile_, broken_;
};

TEST_F(WinConfigTreesTest, PlantedProfileIsWalkedAndFingerprinted) {
  const std::string tree = path("profile\\AppData\\Roaming\\RustDesk\\config");
  makeTree(tree);
  auto key = platform::createLocalMachineKey(profile_, platform::kKeyWrite, RegistryView::Default);
  ASSERT_TRUE(key.ok()) << key.error().text();
  // ExpandString keeps the %...% reference unexpanded in the registry, so the walk must expand it
  // to reach dir()\profile.
  ASSERT_FALSE(key->setValue("ProfileImagePath",
                             RegistryValue::ExpandString("%DRAVIX_PROFILE_ROOT%\\profile")));

  auto trees = ru::updateConfigTrees();
  ASSERT_TRUE(trees.ok()) << trees.error().text();
  // The walk may also list the machine's real profiles, so the check is only that the planted tree
  // is among them.
  EXPECT_NE(std::find(trees->begin(), trees->end(), tree), trees->end())
      << "the planted profile's tree is missing";

  wintest::writeFile(tree + "\\RustDesk.toml", "id = \"123456789\"\nkey_pair = [1, 2]\n");
  auto withAddress = [](const std::string& address) {
    return "rendezvous_server = \"rv\"\n[options]\nrelay-server = \"r.example\"\n"
           "local-ip-addr = \"" +
           address + "\"\n";
  };
  wintest::writeFile(tree + "\\RustDesk2.TOML", withAddress("192.168.1.20"));
  // With three files present, a count of 2 means the upper-case .TOML name is still taken and the
  // .bak file is left out.
  wintest::writeFile(tree + "\\RustDesk.toml.bak", "broken =");
  auto digests = ru::criticalConfigurations({tree});
  ASSERT_TRUE(digests.ok()) << digests.error().text();
  EXPECT_EQ(digests->size(), 2u);
  auto snapshot = ru::captureConfigFields(*digests);
  EXPECT_EQ(snapshot.size(), 2u);

  // The local address changes by itself: the configuration still matches,
  // and the field is named with the position of its file.
  wintest::writeFile(tree + "\\RustDesk2.TOML", withAddress("10.0.0.5"));
  // Changing only local-ip-addr leaves configurationsMatch true, so that field is outside the
  // match, while the field comparison still reports it, prefixed with its file's position.
  EXPECT_TRUE(ru::configurationsMatch(*digests));
  EXPECT_EQ(ru::configFieldDifferences(snapshot),
            std::vector<std::string>{"config-2:options.local-ip-addr"});
  wintest::writeFile(tree + "\\RustDesk.toml", "id = \"987654321\"\n");
  // Rewriting the first file changes id and drops key_pair, so the match now fails and both fields
  // are reported under config-1; the config-2 entry stays because snapshot still holds the
  // original values.
  EXPECT_FALSE(ru::configurationsMatch(*digests));
  EXPECT_EQ(ru::configFieldDifferences(snapshot),
            (std::vector<std::string>{"config-1:id", "config-1:key_pair",
                                      "config-2:options.local-ip-addr"}));
  // Passing the directory itself where a configuration file is expected gives the not-regular
  // error text.
  EXPECT_EQ(ru::criticalConfig(tree).error().text(), ru::kConfigurationNotRegular);

  // A listed profile without an image path fails the whole walk.
  ASSERT_TRUE(
      platform::createLocalMachineKey(broken_, platform::kKeyWrite, RegistryView::Default).ok());
  // The broken key has no ProfileImagePath value; its file-not-found code comes back from the
  // whole call instead of that profile being skipped.
  EXPECT_EQ(codeOf(ru::updateConfigTrees()), platform::kErrorFileNotFound);
}

}  // namespace
