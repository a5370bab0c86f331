/*
 * Tests the product's layout and path checks on a simulated machine. It covers the install and
 * data paths of both flavours taken from the known folders, the refusal of paths that pass through
 * junctions, the creation or vetting of the product's parent directory and its access list, and
 * the management preflight on version, WOW64 and elevation. Each test uses the fixture's sim to
 * shape the machine, make directories and junctions, and make named operations fail with a chosen
 * system code. It then checks the returned error text or code and, where it matters, that nothing
 * on disk changed.
 */
#include "product/layout.h"

#include <gtest/gtest.h>

#include "base/sddl.h"
#include "platform/files.h"
#include "platform/security.h"
#include "platform/system_error.h"
#include "support/sim_machine.h"

namespace {

using LayoutTest = dravix::testing::SimMachineTest;

// Product splits the program under Program Files from its config, state, logs and backups under
// ProgramData. Pilot keeps everything in one Program Files folder, where install, data, config and
// state are the same directory.
TEST_F(LayoutTest, BothFlavoursFromTheKnownFolders) {
  auto product = product::installedProductLayout(product::Flavor::Product);
  ASSERT_TRUE(product.ok());
  EXPECT_EQ(*product, (product::ProductLayout{
                          "C:\\Program Files\\dRAVix\\Agent",
                          "C:\\Program Files\\dRAVix\\Agent\\dravix-agent.exe",
                          "C:\\ProgramData\\dRAVix\\Agent",
                          "C:\\ProgramData\\dRAVix\\Agent\\config",
                          "C:\\ProgramData\\dRAVix\\Agent\\state",
                          "C:\\ProgramData\\dRAVix\\Agent\\logs",
                          "C:\\ProgramData\\dRAVix\\Agent\\backups",
                          "C:\\ProgramData\\dRAVix\\Agent\\config\\enrollment.json",
                      }));
  auto pilot = product::installedProductLayout(product::Flavor::Pilot);
  ASSERT_TRUE(pilot.ok());
  const std::string dir = "C:\\Program Files\\dRAVixNativePilot";
  EXPECT_EQ(*pilot, (product::ProductLayout{dir, dir + "\\dravix-agent-native.exe", dir, dir, dir,
                                         dir + "\\logs", dir + "\\backups",
                                         dir + "\\enrollment-config.json"}));

  // The query order: Program Files first, and its failure is returned as is.
  sim.addFault("system.probe", "knownfolder.programfiles", platform::sim::FaultAction::Fail, 5);
  // Both folder queries fail, with the distinct codes 5 and 3, so getting 5 back shows that
  // Program Files is queried first and that its error is not wrapped.
  sim.addFault("system.probe", "knownfolder.programdata", platform::sim::FaultAction::Fail, 3);
  auto failed = product::installedProductLayout(product::Flavor::Product);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().code(), 5u);
}

TEST_F(LayoutTest, SafeLocalPathRefusesReparsePointsAnywhereOnThePath) {
  sim.makeDirectories("C:\\ProgramData\\real");
  sim.makeJunction("C:\\ProgramData\\link", "C:\\ProgramData\\real");
  struct Case {
    const char* path;
    const char* want;  // nullptr: passes
  };
  // The lower-case spelling still hits LINK, so components are matched without regard to case. A
  // junction is also found when the file and the folders below it do not exist, while a path with
  // missing parents and no junction passes.
  for (const auto& c : std::vector<Case>{
           {"C:\\ProgramData\\link\\state.json", "reparse path rejected"},  // missing file below
           {"C:\\ProgramData\\link", "reparse path rejected"},
           {"c:\\programdata\\LINK\\x\\y\\z.json", "reparse path rejected"},
           {"C:\\ProgramData\\real\\state.json", nullptr},
           {"C:\\ProgramData\\new\\deeper\\state.json", nullptr},  // only some parents exist
           {"C:\\", nullptr},
       }) {
    auto err = product::safeLocalPath(c.path);
    if (c.want) {
      EXPECT_EQ(err.text(), c.want) << c.path;
    } else {
      EXPECT_FALSE(err) << c.path << ": " << err.text();
    }
  }
  // Other failures of the attribute query are returned unchanged.
  sim.addFault("file.attributes", "C:\\ProgramData", platform::sim::FaultAction::Fail, 5);
  // Any failure other than the reparse case passes through with its system code, here 5.
  EXPECT_TRUE(product::safeLocalPath("C:\\ProgramData\\real\\x").hasCode(5));
}

class ParentAccessTest : public LayoutTest {
 protected:
  // The directory each ParentAccessTest creates or vets.
  const std::string dir = "C:\\ProgramData\\dRAVix";
  void makeWithSddl(const std::string& sddl) {
    ASSERT_FALSE(platform::createDirectoryWithSddl(dir, sddl));
  }
};

TEST_F(ParentAccessTest, CreatesAMissingDirectoryProtected) {
  // The directory is absent, so it is created with kProtectedDirectorySddl's entries, a protected
  // DACL and the Administrators as owner.
  ASSERT_FALSE(product::ensureProductParentAccess(dir, false));
  auto sd = platform::readSecurity(dir);
  ASSERT_TRUE(sd.ok());
  EXPECT_TRUE(sd->daclProtected);
  auto want = base::parseSddl(product::kProtectedDirectorySddl);
  EXPECT_EQ(sd->dacl, want->dacl);
  EXPECT_EQ(sd->owner, base::kSidAdministrators);
  // Only one directory is made, never its parents.
  EXPECT_TRUE(product::ensureProductParentAccess("C:\\ProgramData\\a\\b", false)
                  .hasCode(platform::kErrorPathNotFound));
}

TEST_F(ParentAccessTest, VetsAnExistingDirectoryWithoutChangingIt) {
  const std::string sy = "(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
  struct Case {
    const char* name;
    std::string sddl;
    bool uninstaller;
    const char* want;  // nullptr: accepted
  };
  // The owner must be BA or SY. An extra allow for AU is refused. A BU entry with mask 0x1200a9
  // passes only for the uninstaller, and any other BU mask, zero included, is refused. A deny
  // entry passes except on the uninstaller's directory.
  std::vector<Case> cases = {
      {"protected tree", "O:BAD:P" + sy, false, nullptr},
      {"owned by SYSTEM", "O:SYD:P" + sy, false, nullptr},
      {"foreign owner", "O:BUD:P" + sy, false, "untrusted product parent owner; no changes made"},
      {"extra Authenticated Users", "O:BAD:P" + sy + "(A;OICI;0x1200a9;;;AU)", false,
       "shared product parent needs ACL review; no changes made"},
      {"Users read for uninstaller", "O:BAD:P" + sy + "(A;OICI;0x1200a9;;;BU)", true, nullptr},
      {"Users read elsewhere", "O:BAD:P" + sy + "(A;OICI;0x1200a9;;;BU)", false,
       "shared product parent needs ACL review; no changes made"},
      {"Users write for uninstaller", "O:BAD:P" + sy + "(A;OICI;0x1201bf;;;BU)", true,
       "shared product parent needs ACL review; no changes made"},
      {"Users zero mask", "O:BAD:P" + sy + "(A;OICI;0x0;;;BU)", true,
       "shared product parent needs ACL review; no changes made"},
      {"deny entry", "O:BAD:P(D;OICI;FA;;;BU)" + sy, false, nullptr},
      {"deny entry on the uninstaller", "O:BAD:P(D;OICI;FA;;;BU)" + sy, true,
       "uninstaller directory has custom deny ACL; no changes made"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sd = base::parseSddl(c.sddl);
    ASSERT_TRUE(sd.ok()) << c.sddl;
    // The same directory is reused, and each case's descriptor is written over the previous one.
    sim.makeDirectories(dir);
    ASSERT_FALSE(platform::writeSecurity(dir, *sd));
    auto before = platform::readSecurity(dir);
    auto err = product::ensureProductParentAccess(dir, c.uninstaller);
    if (c.want) {
      EXPECT_EQ(err.text(), c.want);
    } else {
      EXPECT_FALSE(err) << err.text();
    }
    // Whatever the verdict, the security must be unchanged, because an existing directory is only
    // vetted and never rewritten.
    EXPECT_EQ(*platform::readSecurity(dir), *before);
  }
}

TEST_F(ParentAccessTest, RefusesFilesAndUnrestrictedLists) {
  // A plain file at the directory's path is refused by its kind.
  sim.writeFile(dir, "not a directory");
  EXPECT_EQ(product::ensureProductParentAccess(dir, false).text(),
            "product parent is not a directory");

  const std::string other = "C:\\ProgramData\\open";
  sim.makeDirectories(other);
  // daclPresent together with daclNull describes a present but NULL list, which places no
  // restriction on access; it is refused as having no restrictive ACL.
  base::SecurityDescriptor nullDacl;
  nullDacl.owner = std::string(base::kSidAdministrators);
  nullDacl.daclPresent = true;
  nullDacl.daclNull = true;
  ASSERT_FALSE(platform::writeSecurity(other, nullDacl));
  EXPECT_EQ(product::ensureProductParentAccess(other, false).text(),
            "product parent has no restrictive ACL");

  // A directory below a junction is refused before anything is created.
  sim.makeJunction("C:\\ProgramData\\jump", "C:\\ProgramData\\open");
  EXPECT_EQ(product::ensureProductParentAccess("C:\\ProgramData\\jump\\x", false).text(),
            "reparse path rejected");
  // The reparse check runs before anything is created, so nothing appears at the junction's
  // target.
  EXPECT_FALSE(sim.exists("C:\\ProgramData\\open\\x"));
}

TEST_F(LayoutTest, ManagementPreflight) {
  // The default simulated machine passes every check.
  EXPECT_FALSE(product::managementPreflight());
  struct Case {
    std::function<void(platform::sim::MachineDescription&)> change;
    const char* want;
  };
  // Each case changes a single property and the machine is then reset to a native, elevated build
  // 19045 of version 10.0, so cases do not pile up; 6.3 build 9600 fails the version check.
  for (const auto& c : std::vector<Case>{
           {[](auto& m) { m.versionMajor = 6, m.versionMinor = 3, m.versionBuild = 9600; },
            "Windows 10 / Server 2016 or newer required"},
           {[](auto& m) { m.wow64 = true; }, "use native x64 installer on 64-bit Windows"},
           {[](auto& m) { m.elevated = false; }, "administrator elevation required"},
       }) {
    sim.describe(c.change);
    EXPECT_EQ(product::managementPreflight().text(), c.want);
    sim.describe([](auto& m) {
      m.versionMajor = 10, m.versionMinor = 0, m.versionBuild = 19045;
      m.wow64 = false, m.elevated = true;
    });
  }
  // When the WOW64 probe itself fails, its system code 87 is returned instead of a message.
  sim.addFault("system.probe", "wow64", platform::sim::FaultAction::Fail, 87);
  EXPECT_TRUE(product::managementPreflight().hasCode(87));
}

}  // namespace
