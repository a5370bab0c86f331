// The simulated machine: selection, description, the mapping of Windows
// paths onto its directory tree, and its machine-wide mutexes.
#include "platform/sim/machine.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <vector>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/host.h"
#include "platform/sim/admin.h"
#include "platform/sysinfo.h"
#include "platform/system_error.h"
#include "support/child_process.h"
#include "support/sim_machine.h"

namespace {

namespace sim = platform::sim;
using dravix::testing::SimMachineTest;

// Each test runs against a fresh simulated machine root provided by the fixture.
class Machine : public SimMachineTest {};

// The root is kept before it is changed so the last step can select the machine again.
TEST_F(Machine, UnselectedOrForeignRootFailsWithTheFixedText) {
  std::string good = sim.root();
  std::string notAMachine = sim.root() + "/drive_c";
  // An empty value, an unset variable, a directory inside the machine that is not itself a root,
  // and a missing path all fail. The machine root, host readiness and a file query each report the
  // same fixed text.
  for (const char* value :
       std::vector<const char*>{"", nullptr, notAMachine.c_str(), "/nonexistent/dravix"}) {
    if (value)
      ::setenv(sim::kRootVariable, value, 1);
    else
      ::unsetenv(sim::kRootVariable);
    EXPECT_EQ(sim::machineRoot().error().text(), sim::kMachineNotSet) << (value ? value : "unset");
    EXPECT_EQ(platform::hostReady().text(), sim::kMachineNotSet);
    EXPECT_EQ(platform::fileAttributes("C:\\Windows").error().text(), sim::kMachineNotSet);
  }
  ::setenv(sim::kRootVariable, good.c_str(), 1);
  // Setting the variable back selects the machine again.
  EXPECT_TRUE(platform::hostReady().ok());
}

// A new machine exposes these Windows directories as plain directories, one C volume, and
// ProgramData as a known folder.
TEST_F(Machine, NewMachineHasTheDefaultTreeAndDescription) {
  for (const char* dir : {"C:\\Program Files", "C:\\Program Files (x86)", "C:\\ProgramData",
                          "C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs",
                          "C:\\Users\\Public\\Desktop", "C:\\Windows\\System32"}) {
    auto attrs = platform::fileAttributes(dir);
    ASSERT_TRUE(attrs.ok()) << dir << ": " << attrs.error().text();
    EXPECT_EQ(*attrs, platform::kAttrDirectory) << dir;
  }
  auto m = sim::readMachine();
  ASSERT_TRUE(m.ok());
  ASSERT_EQ(m->volumes.size(), 1u);
  EXPECT_EQ(m->volumes[0].letter, "C");
  EXPECT_EQ(*platform::knownFolderPath(platform::KnownFolder::ProgramData), "C:\\ProgramData");
  // A second init on the same root refuses and keeps the machine.
  EXPECT_TRUE(sim::initMachine(sim.root()));
  EXPECT_TRUE(sim::readMachine().ok());
}

// describe rewrites the stored description, and each query below reads it back, not a value cached
// earlier.
TEST_F(Machine, DescriptionChangesReachEveryQuery) {
  sim.describe([](sim::MachineDescription& m) {
    m.versionMajor = 6;
    m.versionMinor = 3;
    m.versionBuild = 9600;
    m.wow64 = true;
    m.hostName = "branch-pc";
    m.currentDirectory = "C:\\ProgramData";
  });
  auto v = platform::realOsVersion();
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->major, 6u);
  EXPECT_EQ(v->minor, 3u);
  EXPECT_EQ(v->build, 9600u);
  EXPECT_TRUE(*platform::isWow64Process());
  EXPECT_EQ(*platform::hostName(), "branch-pc");
  EXPECT_EQ(*platform::currentDirectory(), "C:\\ProgramData");
}

TEST_F(Machine, EnvironmentReferencesExpandFromTheDescription) {
  struct Case {
    const char* text;
    const char* want;
  };
  // Variable names match regardless of case. "%SystemRoot%%SystemDrive%" shows that adjacent
  // references each expand.
  const std::vector<Case> defaults = {
      {"%systemroot%\\ServiceProfiles\\LocalService", "C:\\Windows\\ServiceProfiles\\LocalService"},
      {"%WINDIR%", "C:\\Windows"},
      {"%SystemDrive%\\Users", "C:\\Users"},
      {"%ProgramFiles%|%ProgramFiles(x86)%|%ProgramW6432%",
       "C:\\Program Files|C:\\Program Files (x86)|C:\\Program Files"},
      {"%ProgramData%=%ALLUSERSPROFILE%", "C:\\ProgramData=C:\\ProgramData"},
      {"%PUBLIC%\\Desktop", "C:\\Users\\Public\\Desktop"},
      {"%SystemRoot%%SystemDrive%", "C:\\WindowsC:"},
      // What is not a set variable stays as written.
      {"%NotSet%\\x", "%NotSet%\\x"},
      {"%NotSet%SystemRoot%", "%NotSet%SystemRoot%"},
      {"100% sure", "100% sure"},
      {"%%", "%%"},
      {"plain", "plain"},
      {"", ""},
  };
  for (const auto& c : defaults) {
    auto got = platform::expandEnvironmentStrings(c.text);
    ASSERT_TRUE(got.ok()) << c.text;
    EXPECT_EQ(*got, c.want) << c.text;
  }
  // The system drive is derived from the Windows directory, so moving it to D:\WinNT makes
  // %SystemDrive% expand to "D:".
  sim.describe([](sim::MachineDescription& m) { m.windowsDirectory = "D:\\WinNT"; });
  EXPECT_EQ(*platform::expandEnvironmentStrings("%SystemDrive%|%SystemRoot%"), "D:|D:\\WinNT");
  // A fault on the environment probe makes expansion fail, carrying the rule's code 5.
  sim.addFault("system.probe", "environment", sim::FaultAction::Fail, 5);
  EXPECT_TRUE(platform::expandEnvironmentStrings("x").error().hasCode(5));
}

// An unknown key with an array value is skipped, not treated as an error.
TEST_F(Machine, UnknownDescriptionKeysAreKeptReadableAndWrongTypesRefused) {
  std::string path = sim.root() + "/machine.json";
  {
    std::ofstream out(path, std::ios::trunc);
    out << R"({"versionMajor": 11, "futureField": [1, 2]})";
  }
  auto m = sim::readMachine();
  ASSERT_TRUE(m.ok()) << m.error().text();
  EXPECT_EQ(m->versionMajor, 11u);
  EXPECT_EQ(m->versionBuild, 19045u);  // missing keys keep their defaults
  {
    std::ofstream out(path, std::ios::trunc);
    // A negative number for a version field is refused, and the whole read fails.
    out << R"({"versionMajor": -1})";
  }
  EXPECT_FALSE(sim::readMachine().ok());
}

// Drive types and adapters: what a description without them means, that they
// survive a write, and which values are refused.
TEST_F(Machine, DriveTypesAndAdaptersInTheDescription) {
  struct Case {
    const char* json;
    bool valid;
  };
  // A volume without a type reads as fixed. A drive type must be one of the known names, not
  // another name or a number. Address bytes must fit in 0..255. A unicast entry needs an address,
  // and a prefix length of 256 is refused. DNS servers must be a list of address lists, and
  // adapters must be a list.
  const Case cases[] = {
      {R"({"volumes": [{"letter": "C"}]})", true},
      {R"({"volumes": [{"letter": "D", "type": "cdrom"}], "adapters": []})", true},
      {R"({"adapters": [{"friendlyName": "Ethernet", "physicalAddress": [0, 21, 93],
                         "unicast": [{"address": [2, 0, 0, 0, 10, 0, 0, 1], "prefixLength": 8}],
                         "dnsServers": [[2, 0]], "gateways": [[]]}]})",
       true},
      {R"({"volumes": [{"letter": "D", "type": "floppy"}]})", false},
      {R"({"volumes": [{"letter": "D", "type": 5}]})", false},
      {R"({"adapters": [{"physicalAddress": [256]}]})", false},
      {R"({"adapters": [{"unicast": [{"prefixLength": 8}]}]})", false},
      {R"({"adapters": [{"unicast": [{"address": [], "prefixLength": 256}]}]})", false},
      {R"({"adapters": [{"dnsServers": [2, 0]}]})", false},
      {R"({"adapters": {}})", false},
  };
  auto read = [&](const char* json) {
    std::ofstream(sim.root() + "/machine.json", std::ios::trunc) << json;
    return sim::readMachine();
  };
  for (const auto& c : cases) {
    auto m = read(c.json);
    ASSERT_EQ(m.ok(), c.valid) << c.json;
    if (!c.valid) continue;
    // Written back and read again: the same.
    sim.describe([](sim::MachineDescription&) {});
    auto again = sim::readMachine();
    ASSERT_TRUE(again.ok()) << c.json;
    ASSERT_EQ(again->volumes.size(), m->volumes.size()) << c.json;
    for (std::size_t i = 0; i < m->volumes.size(); ++i)
      EXPECT_EQ(again->volumes[i].type, m->volumes[i].type) << c.json;
    EXPECT_EQ(again->adapters, m->adapters) << c.json;
  }
  EXPECT_EQ(read(cases[0].json)->volumes.at(0).type, platform::DriveType::Fixed);
  EXPECT_EQ(read(cases[1].json)->volumes.at(0).type, platform::DriveType::CdRom);
  auto adapter = read(cases[2].json);
  ASSERT_EQ(adapter->adapters.size(), 1u);
  EXPECT_EQ(adapter->adapters[0].physicalAddress, (std::vector<uint8_t>{0, 21, 93}));
  EXPECT_EQ(adapter->adapters[0].unicast.at(0).prefixLength, 8);
  // "gateways": [[]] reads back as one empty address, not as an empty list.
  EXPECT_EQ(adapter->adapters[0].gateways, (std::vector<platform::SocketAddressBytes>{{}}));
}

TEST_F(Machine, LookupIgnoresCaseAndCreationKeepsTheCallersSpelling) {
  // The file is written as Config.JSON, so the host tree holds that exact spelling.
  sim.writeFile("C:\\ProgramData\\Vendor\\Config.JSON", "x");
  std::string expected = sim.root() + "/drive_c/ProgramData/Vendor/Config.JSON";
  // Lookups match each component regardless of case, accept forward slashes and resolve "." and
  // "..", and always return the spelling stored on disk.
  for (const char* spelling :
       {"C:\\ProgramData\\Vendor\\Config.JSON", "c:\\programdata\\VENDOR\\config.json",
        "C:/PROGRAMDATA/vendor/CONFIG.json", "C:\\ProgramData\\.\\x\\..\\Vendor\\Config.JSON"}) {
    auto host = sim::hostPath(spelling);
    ASSERT_TRUE(host.ok()) << spelling;
    EXPECT_EQ(*host, expected) << spelling;
  }
  // Missing components keep the caller's spelling below the last existing one.
  EXPECT_EQ(*sim::hostPath("c:\\programdata\\vendor\\New Folder\\File.TXT"),
            sim.root() + "/drive_c/ProgramData/Vendor/New Folder/File.TXT");
  // The new directory lands under the existing ProgramData, not under a new "PROGRAMDATA", because
  // existing components resolve to their stored spelling.
  ASSERT_FALSE(platform::createDirectory("C:\\PROGRAMDATA\\Vendor\\NewDir"));
  EXPECT_TRUE(std::filesystem::is_directory(sim.root() + "/drive_c/ProgramData/Vendor/NewDir"));
}

// A process keeps the answers of earlier lookups; every change to the tree
// must reach it, whether another process made it or this one did without
// the sim.
TEST_F(Machine, LookupsFollowChangesMadeElsewhere) {
  const std::string data = sim.root() + "/drive_c/ProgramData";
  const std::string asked = "C:\\ProgramData\\Shared\\Data.txt";
  // Runs a shell command through std::system from inside the ProgramData directory, so these
  // changes bypass the sim in this process.
  auto inAnotherProcess = [&](const std::string& script) {
    std::string cmd = "cd '" + data + "' && " + script;
    ASSERT_EQ(std::system(cmd.c_str()), 0) << script;
  };
  auto inThisProcess = [&](const std::string& from, const std::string& to) {
    std::filesystem::rename(data + "/" + from, data + "/" + to);
  };
  struct Step {
    std::function<void()> change;
    const char* expected;  // below ProgramData
  };
  // Each step changes the tree and gives what the lookup must return after it. A missing file
  // keeps the asked spelling. When the host holds both Data.TXT and Data.txt, the exact spelling
  // wins. An emptied SHARED directory resolves, but the missing file under it keeps "Data.txt".
  const Step steps[] = {
      {[] {}, "Shared/Data.txt"},  // nothing there: the caller's spelling
      {[&] { inAnotherProcess("mkdir SHARED && touch SHARED/DATA.TXT"); }, "SHARED/DATA.TXT"},
      {[&] { inAnotherProcess("mv SHARED sHaReD"); }, "sHaReD/DATA.TXT"},
      {[&] { inAnotherProcess("rm -r sHaReD && mkdir shared && touch shared/data.txt"); },
       "shared/data.txt"},
      {[&] { inThisProcess("shared/data.txt", "shared/Data.TXT"); }, "shared/Data.TXT"},
      // An entry spelled exactly as asked wins over an earlier match.
      {[&] { inAnotherProcess("touch shared/Data.txt"); }, "shared/Data.txt"},
      {[&] { inThisProcess("shared", "Shared"); }, "Shared/Data.txt"},
      {[&] { inAnotherProcess("rm -r Shared && mkdir SHARED"); }, "SHARED/Data.txt"},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    steps[i].change();
    // Asking twice checks that a remembered answer is also updated after the change.
    for (int twice = 0; twice < 2; ++twice) {  // the second answer may come from memory
      auto host = sim::hostPath(asked);
      ASSERT_TRUE(host.ok()) << "step " << i;
      EXPECT_EQ(*host, data + "/" + steps[i].expected) << "step " << i;
    }
  }
}

// A path without a drive resolves against the described current directory. "..\\Windows" climbs
// out of ProgramData, and a leading backslash starts at the root of the current drive.
TEST_F(Machine, RelativePathsUseTheMachinesCurrentDirectory) {
  sim.describe([](sim::MachineDescription& m) { m.currentDirectory = "C:\\ProgramData"; });
  EXPECT_EQ(*sim::hostPath("Vendor\\a.txt"), sim.root() + "/drive_c/ProgramData/Vendor/a.txt");
  EXPECT_EQ(*sim::hostPath("..\\Windows"), sim.root() + "/drive_c/Windows");
  EXPECT_EQ(*sim::hostPath("\\Users"), sim.root() + "/drive_c/Users");
}

TEST_F(Machine, PathsOutsideTheMachineFail) {
  struct Case {
    const char* path;
    uint32_t code;
  };
  // UNC shares, drive letters the machine lacks, device paths and the empty path are not found. A
  // '<' or a ':' inside a component is an invalid name. In both cases the text is the system
  // message for the code.
  for (const auto& c :
       {Case{"\\\\server\\share\\x", platform::kErrorPathNotFound},
        Case{"D:\\data", platform::kErrorPathNotFound},
        Case{"\\\\.\\PhysicalDrive0", platform::kErrorPathNotFound},
        Case{"", platform::kErrorPathNotFound}, Case{"C:\\bad<name", platform::kErrorInvalidName},
        Case{"C:\\a\\b:c", platform::kErrorInvalidName}}) {
    auto host = sim::hostPath(c.path);
    ASSERT_FALSE(host.ok()) << c.path;
    EXPECT_EQ(host.error().code(), c.code) << c.path;
    EXPECT_EQ(host.error().text(), platform::systemMessage(c.code));
  }
  // A verbatim path names the same file as the plain one.
  EXPECT_EQ(*sim::hostPath("\\\\?\\C:\\Windows"), sim.root() + "/drive_c/Windows");
}

TEST_F(Machine, PausesAreShortenedByTheMachinesDivisor) {
  // An hour-long pause ends because the machine divides it by 3.6 million.
  sim.describe([](sim::MachineDescription& m) { m.pauseDivisor = 3600u * 1000u * 1000u; });
  EXPECT_TRUE(platform::pause(base::Context::Background(), std::chrono::hours(1)).ok());
}

TEST_F(Machine, AMachineMutexHasOneHolderAcrossProcesses) {
  // Has no value when the mutex is already held by someone else.
  auto take = [&](const char* name) -> std::optional<sim::MachineMutex> {
    auto m = sim::MachineMutex::tryAcquire(sim.root(), name);
    EXPECT_TRUE(m.ok()) << m.error().text();
    if (!m.ok()) return std::nullopt;
    return std::move(*m);
  };
  // flock(1) stands for another process of the machine taking the mutex.
  auto anotherProcessTakes = [&] {
    // flock -n exits non-zero at once instead of waiting when locks/installer.lock is held, so the
    // mutex is held as a lock on that file.
    return dravix::testing::runChild(
               {"/usr/bin/flock", "-n", sim.root() + "/locks/installer.lock", "true"})
               .exitCode == 0;
  };

  std::optional<sim::MachineMutex> held = take("installer");
  ASSERT_TRUE(held.has_value());
  EXPECT_FALSE(anotherProcessTakes());
  // A second acquire in the same process is refused too.
  EXPECT_FALSE(take("installer").has_value());
  EXPECT_TRUE(take("other").has_value());  // names are separate mutexes

  // A moved mutex stays held; its last owner's end releases it.
  std::optional<sim::MachineMutex> moved(std::move(*held));
  // Resetting the moved-from holder must not release the lock that now belongs to moved.
  held.reset();
  EXPECT_FALSE(anotherProcessTakes());
  moved.reset();
  EXPECT_TRUE(anotherProcessTakes());
  EXPECT_TRUE(take("installer").has_value());
}

}  // namespace
