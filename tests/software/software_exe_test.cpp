// Software EXE jobs on a simulated machine: the path security of an
// uninstaller and where it is looked for, the product's registration, and
// waiting for a program and everything it started in its job; then the
// download and whole stages against the development server (real mTLS,
// signed envelopes) with the fake installer's unique images.
#include "software/software_exe.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/sddl.h"
#include "base/winpath.h"
#include "devserver.h"
#include "dravix/origins.h"
#include "package_shelf.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/security.h"
#include "platform/sim/programs.h"
#include "platform/sim/registry_testing.h"
#include "platform/sim/security_store.h"
#include "platform/sim/testing.h"
#include "platform/system_error.h"
#include "product/layout.h"
#include "product/local_state.h"
#include "scenario.h"
#include "support/sim_devserver.h"
#include "support/sim_machine.h"
#include "support/sim_processes.h"
#include "support/software_exe_fixtures.h"

namespace software {

// Results read as their JSON in failure messages.
void PrintTo(const softwareMSIResult& r, std::ostream* os) {
  // gtest finds PrintTo through the result type's namespace, so failed comparisons of
  // softwareMSIResult show its JSON; if encoding fails, the encoder's error text is printed
  // instead.
  auto json = base::json::encode(r);
  *os << (json.ok() ? *json : json.error().text());
}

}  // namespace software

namespace {

using namespace std::chrono_literals;
using base::Ace;
using base::SecurityDescriptor;
using software::softwareMSIObservation;

// An empty error reads as "ok", so each table can expect one string whether the call succeeds or
// fails.
std::string text(const base::Error& err) { return err ? err.text() : "ok"; }

// Short names for the well-known SIDs the descriptor tables use as owners and trustees.
const std::string kSY(base::kSidLocalSystem);
const std::string kBA(base::kSidAdministrators);
const std::string kBU(base::kSidUsers);
const std::string kTI(software::kTrustedInstallerSID);
// Object and container inherit, the flags allow() puts on an entry unless told otherwise.
constexpr uint8_t kOICI = base::kAceObjectInherit | base::kAceContainerInherit;
// Granted to Users, this mask passes the path check while kModify fails it; both recur in the
// removal test.
constexpr uint32_t kReadExecute = 0x1200A9;
constexpr uint32_t kModify = 0x1301BF;

// Every table entry starts from this: an explicit owner and a DACL marked present and protected,
// holding only the given entries.
SecurityDescriptor descriptor(const std::string& owner, std::vector<Ace> dacl) {
  SecurityDescriptor sd;
  sd.owner = owner;
  sd.daclPresent = true;
  sd.daclProtected = true;
  sd.dacl = std::move(dacl);
  return sd;
}

// Flags of 0 give an entry on the object alone, which ProtectedUninstallerLocation uses so a grant
// stays on one level and does not reach the folders below.
Ace allow(const std::string& sid, uint32_t mask, uint8_t flags = kOICI) {
  return Ace{base::kAceAccessAllowed, flags, mask, sid};
}

// What the administrators of a vendor's folder usually get.
std::vector<Ace> trusted() {
  return {allow(kSY, base::kFileAllAccess), allow(kBA, base::kFileAllAccess)};
}

class SoftwareEXEMachine : public dravix::testing::SimMachineTest {
 protected:
  void setSecurity(const std::string& path, const SecurityDescriptor& sd) {
    // Writes the descriptor into the sim's store at the host path of the Windows path; the path is
    // printed if that fails.
    ASSERT_FALSE(platform::sim::storeSecurity(sim.hostPath(path), sd)) << path;
  }
};

// ---- Path security ---------------------------------------------------------------

TEST_F(SoftwareEXEMachine, PathSecurityTable) {
  const std::string dir = "C:\\Program Files\\Acme";
  sim.makeDirectories(dir);
  // With null false this drops the DACL altogether; with null true the DACL is present but null.
  // Both must fail as unavailable, unlike an empty DACL, which passes.
  auto without = [](SecurityDescriptor sd, bool null) {
    sd.daclPresent = null;
    sd.daclNull = null;
    sd.dacl.clear();
    return sd;
  };
  auto plus = [](std::vector<Ace> a, std::vector<Ace> more) {
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  struct Case {
    const char* name;
    SecurityDescriptor sd;
    std::string want;
  };
  // The rules checked here depend on order: the owner is judged before the DACL, so a Users owner
  // with no DACL fails on the owner; inherit-only entries are skipped as they do not apply to the
  // folder itself; deny entries pass; and the first offending entry in the list gives the error.
  const std::vector<Case> cases = {
      {"SYSTEM owns", descriptor(kSY, trusted()), "ok"},
      {"Administrators own", descriptor(kBA, trusted()), "ok"},
      {"TrustedInstaller owns",
       descriptor(kTI, plus(trusted(), {allow(kTI, base::kFileAllAccess)})), "ok"},
      {"Users own", descriptor(kBU, trusted()), "untrusted uninstaller path owner"},
      {"a user owns", descriptor("S-1-5-21-1-2-3-1001", trusted()),
       "untrusted uninstaller path owner"},
      {"no owner", descriptor("", trusted()), "untrusted uninstaller path owner"},
      {"owner checked before the list", without(descriptor(kBU, {}), false),
       "untrusted uninstaller path owner"},
      {"no DACL", without(descriptor(kBA, {}), false), "uninstaller path ACL unavailable"},
      {"null DACL", without(descriptor(kBA, {}), true), "uninstaller path ACL unavailable"},
      {"empty DACL", descriptor(kBA, {}), "ok"},
      {"Users read and execute", descriptor(kBA, plus(trusted(), {allow(kBU, kReadExecute)})),
       "ok"},
      {"Users generic read and execute",
       descriptor(kBA, plus(trusted(), {allow(kBU, base::kGenericRead | base::kGenericExecute)})),
       "ok"},
      {"application packages read and execute",
       descriptor(kBA, plus(trusted(), {allow("S-1-15-2-1", kReadExecute),
                                        allow("S-1-15-2-2", kReadExecute)})),
       "ok"},
      {"Users modify", descriptor(kBA, plus(trusted(), {allow(kBU, kModify)})),
       "uninstaller path writable outside trusted administrators"},
      {"Everyone generic write",
       descriptor(kBA,
                  plus(trusted(), {allow(std::string(base::kSidEveryone), base::kGenericWrite)})),
       "uninstaller path writable outside trusted administrators"},
      {"Users generic all", descriptor(kBA, plus(trusted(), {allow(kBU, base::kGenericAll)})),
       "uninstaller path writable outside trusted administrators"},
      {"Authenticated Users add file on the folder only",
       descriptor(kBA, plus(trusted(), {allow(std::string(base::kSidAuthenticatedUsers), 0x6,
                                              base::kAceContainerInherit)})),
       "uninstaller path writable outside trusted administrators"},
      {"inherit-only full access skipped",
       descriptor(
           kBA, plus(trusted(), {allow(kBU, base::kFileAllAccess, kOICI | base::kAceInheritOnly)})),
       "ok"},
      {"inherit-only CREATOR OWNER skipped",
       descriptor(kBA, plus(trusted(), {allow(std::string(base::kSidCreatorOwner),
                                              base::kGenericAll, kOICI | base::kAceInheritOnly)})),
       "ok"},
      {"deny accepted",
       descriptor(kBA,
                  plus(trusted(), {Ace{base::kAceAccessDenied, kOICI, base::kFileAllAccess, kBU}})),
       "ok"},
      {"object entry refused, even for SYSTEM",
       descriptor(kBA, plus(trusted(), {Ace{5, kOICI, base::kFileAllAccess, kSY}})),
       "unsupported uninstaller path ACL"},
      {"callback entry refused", descriptor(kBA, plus(trusted(), {Ace{9, 0, kReadExecute, kBU}})),
       "unsupported uninstaller path ACL"},
      {"inherit-only object entry skipped",
       descriptor(kBA, plus(trusted(),
                            {Ace{5, kOICI | base::kAceInheritOnly, base::kFileAllAccess, kBU}})),
       "ok"},
      {"the first offending entry decides",
       descriptor(kBA, {allow(kBU, kModify), Ace{5, 0, 0, kSY}}),
       "uninstaller path writable outside trusted administrators"},
  };
  // Each case sets a whole descriptor, so nothing from the previous case carries over.
  for (const auto& c : cases) {
    setSecurity(dir, c.sd);
    EXPECT_EQ(text(software::verifySoftwarePathACL(dir)), c.want) << c.name;
  }

  // Any right besides reading and executing, one bit at a time.
  const uint32_t harmless = 0x1 /* read data */ | 0x8 /* read EA */ | 0x20 /* execute */ |
                            0x80 /* read attributes */ | 0x20000 /* read control */ |
                            0x100000 /* synchronize */ | base::kGenericRead | base::kGenericExecute;
  // Each single bit is granted to Users alone, with no trusted entries; it passes only if it is
  // among the harmless bits. For example bit 0 (0x1) passes, while bit 1 (0x2) is not listed and
  // fails.
  for (int bit = 0; bit < 32; ++bit) {
    const uint32_t mask = 1u << bit;
    setSecurity(dir, descriptor(kBA, {allow(kBU, mask)}));
    EXPECT_EQ(text(software::verifySoftwarePathACL(dir)),
              (mask & harmless) ? "ok" : "uninstaller path writable outside trusted administrators")
        << std::hex << mask;
  }

  // A descriptor that cannot be read is the reading's error.
  sim.addFault(std::string(platform::sim::kOpReadSecurity), dir, platform::sim::FaultAction::Fail,
               5);
  // With the reading made to fail with code 5, verifySoftwarePathACL returns the system's message
  // for that code unchanged.
  EXPECT_EQ(text(software::verifySoftwarePathACL(dir)), platform::systemMessage(5));
}

TEST_F(SoftwareEXEMachine, WindowsProgramFilesFoldersPass) {
  // Their own lists (TrustedInstaller, the inherit-only CREATOR OWNER, the
  // application package groups), and what a vendor folder below inherits.
  for (const std::string dir : {"C:\\Program Files\\Acme\\Tool", "C:\\Program Files (x86)\\Acme"}) {
    sim.writeFile(dir + "\\uninst.exe", "MZ");
    // Walks from the file up through each parent and stops at the drive root, which is three
    // characters long: for the first folder that is the file, Tool, Acme and C:\Program Files.
    for (std::string p = dir + "\\uninst.exe"; p.size() > 3; p = base::winpath::parent(p))
      EXPECT_EQ(text(software::verifySoftwarePathACL(p)), "ok") << p;
  }
  // The drive root lets Authenticated Users add folders: never an
  // uninstaller's folder.
  EXPECT_EQ(text(software::verifySoftwarePathACL("C:\\")),
            "uninstaller path writable outside trusted administrators");
}

// ---- The uninstaller's location ----------------------------------------------------

TEST_F(SoftwareEXEMachine, ProtectedUninstallerLocation) {
  // The path is given in parts under a known folder; the root name picks Program Files or its x86
  // counterpart, which hold separate copies here.
  const std::vector<std::string> path = {"Acme", "Tool", "uninst.exe"};
  const std::string x64 = "C:\\Program Files\\Acme\\Tool\\uninst.exe";
  const std::string x86 = "C:\\Program Files (x86)\\Acme\\Tool\\uninst.exe";
  sim.writeFile(x64, "MZ");
  sim.writeFile(x86, "MZ");
  // Renders either the resolved path or the error text after "error: ", so each expectation is one
  // string compare.
  auto locate = [&](const std::string& root, const std::vector<std::string>& p) -> std::string {
    auto got = software::protectedSoftwareUninstaller(root, p, {"/S"});
    return got.ok() ? *got : "error: " + got.error().text();
  };
  const std::string writable = "error: uninstaller path writable outside trusted administrators";
  const std::string unavailable = "error: profiled uninstaller unavailable";

  EXPECT_EQ(locate("program_files", path), x64);
  EXPECT_EQ(locate("program_files_x86", path), x86);

  // Every directory from the known folder down, the folder included.
  for (const std::string& dir : std::vector<std::string>{
           "C:\\Program Files", "C:\\Program Files\\Acme", "C:\\Program Files\\Acme\\Tool", x64}) {
    auto saved = platform::readSecurity(dir);
    ASSERT_TRUE(saved.ok());
    // Not passed down: only this one object lets Users change it.
    SecurityDescriptor open = *saved;
    open.dacl.push_back(allow(kBU, kModify, 0));
    setSecurity(dir, open);
    EXPECT_EQ(locate("program_files", path), writable) << dir;
    EXPECT_EQ(locate("program_files_x86", path), x86) << dir;
    // Restoring the saved descriptor keeps only one level open per round.
    setSecurity(dir, *saved);
  }
  setSecurity("C:\\Program Files\\Acme", descriptor(kBU, trusted()));
  // An untrusted owner on an intermediate folder fails the lookup even though its entries are the
  // trusted ones.
  EXPECT_EQ(locate("program_files", path), "error: untrusted uninstaller path owner");
  setSecurity("C:\\Program Files\\Acme", descriptor(kBA, trusted()));
  EXPECT_EQ(locate("program_files", path), x64);

  // Missing, or not a file.
  EXPECT_EQ(locate("program_files", {"Acme", "Tool", "other.exe"}), unavailable);
  EXPECT_EQ(locate("program_files", {"Acme", "Gone", "uninst.exe"}), unavailable);
  sim.makeDirectories("C:\\Program Files\\Acme\\Tool\\dir.exe");
  EXPECT_EQ(locate("program_files", {"Acme", "Tool", "dir.exe"}), unavailable);
  // A missing file under a directory anyone may change is refused for the
  // directory.
  auto saved = platform::readSecurity("C:\\Program Files\\Acme");
  ASSERT_TRUE(saved.ok());
  SecurityDescriptor open = *saved;
  open.dacl.push_back(allow(kBU, kModify, 0));
  setSecurity("C:\\Program Files\\Acme", open);
  EXPECT_EQ(locate("program_files", {"Acme", "Tool", "other.exe"}), writable);
  setSecurity("C:\\Program Files\\Acme", *saved);

  // A junction on the way.
  sim.makeDirectories("C:\\Program Files\\Real");
  sim.writeFile("C:\\Program Files\\Real\\uninst.exe", "MZ");
  sim.makeJunction("C:\\Program Files\\Linked", "C:\\Program Files\\Real");
  // The junction's target holds an ordinary file, yet a path through the junction is refused as a
  // reparse point.
  EXPECT_EQ(locate("program_files", {"Linked", "uninst.exe"}),
            std::string("error: ") + product::kReparsePathRejected);

  // A reading that fails is returned as it is.
  sim.addFault(std::string(platform::sim::kOpReadSecurity), "C:\\Program Files\\Acme\\Tool",
               platform::sim::FaultAction::Fail, 5);
  // The failed reading on the Tool folder surfaces with its own system message.
  EXPECT_EQ(locate("program_files", path), "error: " + platform::systemMessage(5));

  // The known folder: its answer, its failure, an empty answer.
  sim.describe(
      [](platform::sim::MachineDescription& m) { m.programFilesX64 = "C:\\Program Files\\"; });
  // A known folder answer ending in a backslash still yields the same file path, with no doubled
  // separator.
  EXPECT_EQ(locate("program_files", path), x64);
  sim.addFault(std::string(platform::sim::kOpSystemProbe), "knownfolder.programfilesx64",
               platform::sim::FaultAction::Fail, 2);
  // A failed x64 probe fails only program_files; program_files_x86 comes from its own known folder
  // and still resolves.
  EXPECT_EQ(locate("program_files", path), "error: Program Files path unavailable");
  EXPECT_EQ(locate("program_files_x86", path), x86);
  sim.describe([](platform::sim::MachineDescription& m) { m.programFilesX86 = ""; });
  // An empty known folder answer is refused like a failed probe.
  EXPECT_EQ(locate("program_files_x86", path), "error: Program Files path unavailable");
}

// ---- The registration ------------------------------------------------------------------

TEST_F(SoftwareEXEMachine, RegistrationTable) {
  // key names the entry relative to the hive; hklm32 is the full name under WOW6432Node at which
  // the faults below take effect when the profile reads the 32-bit view.
  const std::string key = std::string(software::kUninstallKeyPath) + "\\Acme Tool";
  const std::string hklm32 =
      "HKLM\\SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Acme Tool";
  using platform::RegistryValue;
  struct Value {
    std::string name;
    RegistryValue value;
  };
  struct Case {
    const char* name;
    std::optional<std::vector<Value>> values;  // nullopt: no key
    std::string want;
  };
  // 80 ASCII bytes is the longest version accepted; one more byte makes it unavailable.
  const std::string e80(80, 'e');
  std::string accents;  // 40 two-byte characters: 80 UTF-8 bytes, 82 stored
  for (int i = 0; i < 40; ++i) accents += "\xC3\xA9";
  std::string euros;  // 27 three-byte characters: 81 UTF-8 bytes, 56 stored
  for (int i = 0; i < 27; ++i) euros += "\xE2\x82\xAC";
  const std::string unavailable = "error: EXE registration version unavailable";
  // The version limit counts UTF-8 bytes, not the stored size: the 40 accents store 82 bytes and
  // pass, the 27 euro signs store only 56 yet fail at 81 UTF-8 bytes. WindowsInstaller 1 marks an
  // MSI product's entry, read as absent; 0 reads as present; a string there is an error with code
  // 1630's message.
  const std::vector<Case> cases = {
      {"no key", std::nullopt, "absent"},
      {"version", std::vector<Value>{{"DisplayVersion", RegistryValue::String("2.1")}},
       "present 2.1"},
      {"no version", std::vector<Value>{{"DisplayName", RegistryValue::String("Acme")}},
       "present "},
      {"an MSI product's entry",
       std::vector<Value>{{"WindowsInstaller", RegistryValue::Dword(1)},
                          {"DisplayVersion", RegistryValue::String("2.1")}},
       "absent"},
      {"WindowsInstaller 0",
       std::vector<Value>{{"WindowsInstaller", RegistryValue::Dword(0)},
                          {"DisplayVersion", RegistryValue::String("2.1")}},
       "present 2.1"},
      {"WindowsInstaller not a DWORD",
       std::vector<Value>{{"WindowsInstaller", RegistryValue::String("1")}},
       "error: " + platform::systemMessage(1630)},
      {"expandable version",
       std::vector<Value>{{"DisplayVersion", RegistryValue::ExpandString("3.0")}}, "present 3.0"},
      {"version not text", std::vector<Value>{{"DisplayVersion", RegistryValue::Dword(2)}},
       unavailable},
      {"80 ASCII bytes", std::vector<Value>{{"DisplayVersion", RegistryValue::String(e80)}},
       "present " + e80},
      {"81 ASCII bytes", std::vector<Value>{{"DisplayVersion", RegistryValue::String(e80 + "1")}},
       unavailable},
      {"80 UTF-8 bytes in 40 characters",
       std::vector<Value>{{"DisplayVersion", RegistryValue::String(accents)}},
       "present " + accents},
      {"81 UTF-8 bytes in 27 characters",
       std::vector<Value>{{"DisplayVersion", RegistryValue::String(euros)}}, unavailable},
  };
  // Absent observations print without a version; a present one with no DisplayVersion prints
  // "present " with a trailing space.
  auto show = [](const base::Result<softwareMSIObservation>& o) -> std::string {
    if (!o.ok()) return "error: " + o.error().text();
    return o->Present ? "present " + o->Version : "absent";
  };
  commands::softwareEXEProfile profile;
  profile.UninstallKey = "Acme Tool";
  // Every case runs in both views, writing the key in one and expecting the other view to read it
  // as absent.
  for (const auto view : {platform::RegistryView::Bits64, platform::RegistryView::Bits32}) {
    const auto other = view == platform::RegistryView::Bits64 ? platform::RegistryView::Bits32
                                                              : platform::RegistryView::Bits64;
    profile.RegistryView = view == platform::RegistryView::Bits64 ? "64" : "32";
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " in view " + profile.RegistryView);
      (void)platform::deleteLocalMachineKey(key, view);
      // The key was deleted first, ignoring a missing one, so each case starts from its own
      // values; a nullopt case leaves no key at all.
      if (c.values) {
        auto k = platform::createLocalMachineKey(key, platform::kKeyWrite, view);
        ASSERT_TRUE(k.ok());
        for (const auto& v : *c.values) ASSERT_FALSE(k->setValue(v.name, v.value));
      }
      // observeSoftwareEXE takes the view from the profile's "64" or "32" and must agree with the
      // direct read of the same key.
      EXPECT_EQ(show(software::observeSoftwareEXE(profile)), c.want);
      EXPECT_EQ(show(software::readSoftwareEXERegistration(nullptr, key, view)), c.want);
      // The other view is never read.
      EXPECT_EQ(show(software::readSoftwareEXERegistration(nullptr, key, other)), "absent");
    }
    (void)platform::deleteLocalMachineKey(key, view);
  }

  // Relative to an open uninstall key.
  {
    // The inner scope releases the writing key before the uninstall key is opened for reading;
    // this 32-bit entry stays for the error checks at the end.
    auto k =
        platform::createLocalMachineKey(key, platform::kKeyWrite, platform::RegistryView::Bits32);
    ASSERT_TRUE(k.ok());
    ASSERT_FALSE(k->setValue("DisplayVersion", RegistryValue::String("1.0.7")));
  }
  auto parent = platform::openLocalMachineKey(software::kUninstallKeyPath, platform::kKeyRead,
                                              platform::RegistryView::Bits32);
  ASSERT_TRUE(parent.ok());
  // With an open parent the key name is relative to it; a name not present under it reads as
  // absent rather than as an error.
  EXPECT_EQ(show(software::readSoftwareEXERegistration(&*parent, "Acme Tool",
                                                       platform::RegistryView::Bits32)),
            "present 1.0.7");
  EXPECT_EQ(show(software::readSoftwareEXERegistration(&*parent, "Other",
                                                       platform::RegistryView::Bits32)),
            "absent");

  // Reading errors.
  profile.RegistryView = "32";
  // Each fault here takes one call: after the open and the WindowsInstaller query fail with code
  // 5's message, a failed DisplayVersion query reads as unavailable, and the next call finds the
  // 1.0.7 entry written above.
  sim.addFault(std::string(platform::sim::kOpRegistryOpen), hklm32,
               platform::sim::FaultAction::Fail, 5);
  EXPECT_EQ(show(software::observeSoftwareEXE(profile)), "error: " + platform::systemMessage(5));
  sim.addFault(std::string(platform::sim::kOpRegistryQuery), hklm32 + "\\WindowsInstaller",
               platform::sim::FaultAction::Fail, 5);
  EXPECT_EQ(show(software::observeSoftwareEXE(profile)), "error: " + platform::systemMessage(5));
  sim.addFault(std::string(platform::sim::kOpRegistryQuery), hklm32 + "\\DisplayVersion",
               platform::sim::FaultAction::Fail, 1018);
  // A failed version query is not passed through as a system message; it becomes the unavailable
  // error.
  EXPECT_EQ(show(software::observeSoftwareEXE(profile)), unavailable);
  EXPECT_EQ(show(software::observeSoftwareEXE(profile)), "present 1.0.7");
}

// ---- Waiting for a program and its descendants -------------------------------------------

class SoftwareEXEWait : public dravix::testing::SimMachineTest {
 protected:
  // Named like a download in the agent's state directory; SetUp registers the fake vendor program
  // at this path.
  static constexpr const char* kSetup =
      "C:\\ProgramData\\dRAVix\\Agent\\state\\software-download-1.exe";
  void SetUp() override { ASSERT_FALSE(platform::sim::addProgram(kSetup, FAKE_VENDOR)); }

  rustdesk_update::vendorJob start(const std::vector<std::string>& args) {
    auto job = rustdesk_update::startVendorProcess(kSetup, "", args);
    EXPECT_TRUE(job.ok()) << (job.ok() ? "" : job.error().text());
    return job.ok() ? std::move(*job) : rustdesk_update::vendorJob();
  }
  // Renders an exit code as its number or the error after "error: ".
  static std::string show(const base::Result<uint32_t>& r) {
    return r.ok() ? std::to_string(*r) : "error: " + r.error().text();
  }
};

TEST_F(SoftwareEXEWait, ChildOutlivingTheProgramIsWaitedFor) {
  auto job = start({"--child"});
  ASSERT_TRUE(job.process.wait(base::Context::Background()).ok());  // the program ended at once
  auto ids = job.pids();
  ASSERT_TRUE(ids.ok());
  ASSERT_EQ(ids->size(), 1u);
  const uint32_t child = (*ids)[0];

  // The wait runs on another thread with no deadline and returns its result with the time it
  // returned, so the test can check it did not return before the child was killed.
  auto waited = std::async(std::launch::async, [&] {
    auto r = software::waitSoftwareEXE(base::Context::Background(), job);
    return std::make_pair(r, std::chrono::steady_clock::now());
  });
  // 600 ms without a result means the wait is still blocked on the child left in the job.
  EXPECT_EQ(waited.wait_for(600ms), std::future_status::timeout) << "returned with a child alive";
  // The child ends (the sim's processes are the host's).
  const auto ended = std::chrono::steady_clock::now();
  // The child's ID is a host process ID, so a host SIGKILL ends it.
  ASSERT_EQ(::kill(static_cast<pid_t>(child), SIGKILL), 0);
  auto [code, at] = waited.get();
  EXPECT_EQ(show(code), "0");  // the program's own code, not the child's
  // The wait returned only after the kill.
  EXPECT_GE(at, ended);
  EXPECT_FALSE(job.close());
}

TEST_F(SoftwareEXEWait, TheProgramsExitCodeAndTheContext) {
  // Without the program it should start, the fake exits with 2 at once.
  auto quick = start({"--tray-child"});
  // The detail form takes a duration as a third argument; the value returned is the program's own
  // exit code.
  EXPECT_EQ(show(software::detail::waitSoftwareEXE(base::Context::Background(), quick, 10ms)), "2");

  // The stage ends first: unconfirmed, the job still holding the child
  // until it is closed.
  auto job = start({"--child"});
  ASSERT_TRUE(job.process.wait(base::Context::Background()).ok());
  const auto began = std::chrono::steady_clock::now();
  auto ctx = base::Context::Background().withTimeout(300ms);
  // The 300 ms deadline ends the wait while the child still runs, giving
  // kEXECompletionUnconfirmed; the 290 ms bound allows for timer slack.
  EXPECT_EQ(show(software::waitSoftwareEXE(ctx, job)),
            std::string("error: ") + software::kEXECompletionUnconfirmed);
  EXPECT_GE(std::chrono::steady_clock::now() - began, 290ms);
  // The wait leaves the job as it was: its child is still listed, and only close() ends it, within
  // two seconds.
  auto ids = job.pids();
  ASSERT_TRUE(ids.ok());
  ASSERT_EQ(ids->size(), 1u);
  EXPECT_FALSE(job.close());
  EXPECT_TRUE(
      dravix::testing::eventually([&] { return !dravix::testing::processRuns((*ids)[0]); }, 2s));

  // An ended context with an empty job still gives the code: the job is
  // looked at first.
  auto done = start({"--tray-child"});
  ASSERT_TRUE(done.process.wait(base::Context::Background()).ok());
  auto ended = base::Context::Background().withCancel();
  ended.cancel();
  EXPECT_EQ(show(software::waitSoftwareEXE(ended, done)), "2");

  // A listing that fails is returned.
  auto listed = start({"--child"});
  sim.addFault(std::string(platform::sim::kOpJobAssignedCount), "*",
               platform::sim::FaultAction::Fail, 1);
  // The listing error from the failed count query is returned as the wait's error instead of an
  // exit code.
  EXPECT_EQ(show(software::waitSoftwareEXE(base::Context::Background(), listed)),
            std::string("error: ") + rustdesk_update::kUpdaterProcessListIncomplete);
}

// ---- Downloads and whole stages ----------------------------------------------------

constexpr const char* kDeviceID = "3f2b8c1e-4d5a-4b6c-8d7e-9f0a1b2c3d4e";
// Receipts and downloads share this directory; the stage tests check that only the receipt remains
// in it.
constexpr const char* kStateDir = "C:\\ProgramData\\dRAVix\\Agent\\state";
const std::string kExecutor(dravix::origins::kExecutorOrigin);
using software::softwareMSIReceipt;
using software::softwareMSIResult;
using Json = nlohmann::json;

class SoftwareEXEStage : public dravix::testing::SimDevServerTest {
 protected:
  void SetUp() override {
    // The base class sets up the sim and the development server; if its asserts failed, the rest
    // of SetUp would run against nothing, so it returns.
    SimDevServerTest::SetUp();
    if (HasFatalFailure()) return;
    sim.makeDirectories("C:\\ProgramData\\dRAVix\\Agent");
    // Prepares the state directory before any download lands in it, installs the fake installer
    // and issues this device's mTLS client.
    ASSERT_FALSE(product::ensureProductParentAccess(kStateDir, false));
    ASSERT_FALSE(dravix::testing::installFakeInstaller());
    auto device = dravix::testing::issueDeviceClient(server(), kDeviceID);
    ASSERT_TRUE(device.ok()) << device.error().text();
    device_ = std::move(*device);
  }
  void TearDown() override {
    // The device client is closed before the base class's TearDown runs.
    device_.close();
    SimDevServerTest::TearDown();
  }

  // A new installer image doing what `entry` says, served as the package.
  dravix::testing::InstallerImage offer(const Json& entry) {
    // Each call writes a new image file, numbered by images_, so each offer has its own SHA-256;
    // the installer's instructions are stored under that digest, and the image is served as this
    // device's package.
    auto image = dravix::testing::makeInstallerImage(sim.root() + "/image-" +
                                                     std::to_string(++images_) + ".exe");
    EXPECT_TRUE(image.ok()) << (image.ok() ? "" : image.error().text());
    if (!image.ok()) return {};
    EXPECT_FALSE(dravix::testing::setInstallerEntry(sim.root(), image->sha256, entry));
    EXPECT_FALSE(server().exePackages().putFile(kDeviceID, image->path));
    return *image;
  }
  std::string queue(const commands::softwareEXEPolicy& policy) {
    // Queues a software EXE command for the device and returns its ID, or an empty string after
    // recording the failure.
    auto id = server().queueSoftwareEXE(kDeviceID, dravix::testing::exeCommand(policy));
    EXPECT_TRUE(id.ok()) << id.error().text();
    return id.ok() ? *id : "";
  }
  base::Error cycle(const base::Context& ctx = base::Context::Background()) {
    // One software EXE cycle as this device; the tests below observe its polls, receipts,
    // installer runs and reports.
    return software::softwareEXECycle(ctx, *device_.client, kExecutor, kStateDir, kDeviceID,
                                      device_.identity);
  }
  static std::string receiptPath() {
    return std::string(kStateDir) + "\\" + software::kSoftwareEXEReceiptFile;
  }
  softwareMSIReceipt receipt() const {
    softwareMSIReceipt r;
    // readLocalJSON gives an error on failure; the test then fails and a default receipt is
    // returned.
    EXPECT_FALSE(product::readLocalJSON(receiptPath(), r));
    return r;
  }
  // The installer's ledger lines of `event` ("start", "end").
  std::vector<Json> runs(const std::string& event = "start") const {
    // Counting "start" lines counts processes the installer image launched, children included, as
    // AChildOutlivingTheInstallerIsWaitedFor shows.
    std::vector<Json> out;
    auto lines = fixtures::scenario::readLedger(sim.root(), "software-installer");
    EXPECT_TRUE(lines.ok());
    for (const auto& l : lines.ok() ? *lines : std::vector<Json>())
      if (l["event"] == event) out.push_back(l);
    return out;
  }
  std::size_t polls() {
    // Counts requests the executor listener recorded on the poll path, one per cycle that polled.
    return requests()
        .entriesFor(devserver::Listener::Executor, software::kSoftwareEXEPollPath)
        .size();
  }
  // Files in the state directory besides the receipts.
  std::vector<std::string> leftovers() const {
    // Anything listed here besides the receipt, such as a download, means the stage left a file
    // behind.
    std::vector<std::string> names;
    auto entries = platform::listDirectory(kStateDir);
    EXPECT_TRUE(entries.ok());
    for (const auto& e : entries.ok() ? *entries : std::vector<platform::DirectoryEntry>())
      if (e.name != software::kSoftwareEXEReceiptFile) names.push_back(e.name);
    return names;
  }
  static void registerProduct(const std::string& version,
                              platform::RegistryView view = platform::RegistryView::Bits64) {
    // Registers the sample product as an installer would, with only a DisplayVersion, in the given
    // view.
    auto key = platform::createLocalMachineKey(
        std::string(software::kUninstallKeyPath) + "\\" + dravix::testing::kSampleEXEKey,
        platform::kKeyWrite, view);
    ASSERT_TRUE(key.ok());
    ASSERT_FALSE(key->setValue("DisplayVersion", platform::RegistryValue::String(version)));
  }
  static void unregisterProduct() {
    // Deletes in both views and ignores a missing key, so each case starts unregistered.
    for (auto view : {platform::RegistryView::Bits64, platform::RegistryView::Bits32})
      (void)platform::deleteLocalMachineKey(
          std::string(software::kUninstallKeyPath) + "\\" + dravix::testing::kSampleEXEKey, view);
  }
  static Json registration(const std::string& version) {
    // The instruction for the fake installer to register the sample product in the 64-bit view
    // with this version.
    return {{"view", "64"}, {"key", dravix::testing::kSampleEXEKey}, {"display_version", version}};
  }

  dravix::testing::DeviceClient device_;
  int images_ = 0;
};

TEST_F(SoftwareEXEStage, DownloadKeepsOnlyAVerifiedInstaller) {
  // The image's entry is empty; this test only downloads it.
  const auto image = offer(Json::object());
  const auto policy = dravix::testing::exePolicy("install", "2.1", image);
  auto got = software::downloadSoftwareEXE(base::Context::Background(), kExecutor, kStateDir,
                                           policy, device_.identity);
  ASSERT_TRUE(got.ok()) << got.error().text();
  // The download must sit directly in the state directory, named software-download-*.exe; the
  // extra character is the backslash after the directory.
  const std::string name = got->substr(std::string(kStateDir).size() + 1);
  EXPECT_EQ(got->substr(0, std::string(kStateDir).size() + 1), std::string(kStateDir) + "\\");
  EXPECT_EQ(name.rfind("software-download-", 0), 0u) << name;
  EXPECT_EQ(name.substr(name.size() - 4), ".exe") << name;
  std::ifstream original(image.path, std::ios::binary);
  std::stringstream bytes;
  bytes << original.rdbuf();
  // The download must equal the served image byte for byte.
  EXPECT_EQ(sim.readFile(*got), bytes.str());
  ASSERT_FALSE(platform::deleteFile(*got));

  struct Case {
    devserver::PackageFault fault;
    std::string want;
  };
  // Each package fault must fail the download with its own message and leave no partial file in
  // the state directory.
  const std::vector<Case> cases = {
      {devserver::PackageFault::Redirect, "official package download failed"},
      {devserver::PackageFault::WrongSize, "download content length mismatch"},
      {devserver::PackageFault::WrongDigest, "package digest mismatch"},
  };
  for (const auto& c : cases) {
    server().exePackages().setFault(c.fault);
    auto failed = software::downloadSoftwareEXE(base::Context::Background(), kExecutor, kStateDir,
                                                policy, device_.identity);
    ASSERT_FALSE(failed.ok()) << c.want;
    EXPECT_EQ(failed.error().text(), c.want);
    EXPECT_TRUE(leftovers().empty()) << c.want;
  }
  // The redirect is refused without being followed to its target.
  EXPECT_FALSE(server().redirectTargetContacted());
}

TEST_F(SoftwareEXEStage, InstallRecordedBeforeItRunsAndARedeliveryThatRunsNothing) {
  EXPECT_EQ(text(cycle()), "ok");  // no job
  EXPECT_EQ(polls(), 1u);

  // record_files makes the installer copy the receipt's contents into its start line, showing what
  // was on disk when it began.
  auto entry = Json{{"register", registration("2.1")}, {"record_files", {receiptPath()}}};
  const auto image = offer(entry);
  const std::string id = queue(dravix::testing::exePolicy("install", "2.1", image));
  ASSERT_EQ(text(cycle()), "ok");

  auto started = runs();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["args"], Json({"/S"}));
  EXPECT_EQ(started[0]["cwd"], kStateDir);
  EXPECT_EQ(started[0]["image"].get<std::string>().rfind(
                std::string(kStateDir) + "\\software-download-", 0),
            0u);
  // The receipt, without a result, was there when the installer started.
  auto during = Json::parse(started[0]["files"][receiptPath()].get<std::string>());
  EXPECT_EQ(during["id"], id);
  EXPECT_FALSE(during.contains("result"));

  // Before absent, after present at 2.1, exit code 0 and no error.
  const softwareMSIResult installed{"installed", softwareMSIObservation{false, ""},
                                    softwareMSIObservation{true, "2.1"}, 0, ""};
  auto r = receipt();
  EXPECT_EQ(r.ID, id);
  EXPECT_EQ(r.Result, installed);
  EXPECT_TRUE(r.Reported);
  auto reports = server().softwareEXE().reports(kDeviceID);
  ASSERT_EQ(reports.size(), 1u);
  // The report carries the same JSON as the receipt's result.
  EXPECT_EQ(reports[0].result, Json::parse(*base::json::encode(installed)));
  EXPECT_EQ(
      requests().entriesFor(devserver::Listener::Executor, software::kSoftwareMSIReportPath).size(),
      1u);
  EXPECT_TRUE(leftovers().empty());  // the download is gone

  // The same envelope again: answered from the receipt, never run twice.
  server().softwareEXE().setReplay(true);
  ASSERT_EQ(text(cycle()), "ok");
  server().softwareEXE().setReplay(false);
  EXPECT_EQ(runs().size(), 1u);
  EXPECT_EQ(receipt().ID, id);

  // Already there: nothing downloaded, nothing run.
  const std::size_t downloads = server().exePackages().requests(kDeviceID);
  // A new job for the version already registered is answered as already compliant, with no exit
  // code, no package request and no run.
  queue(dravix::testing::exePolicy("install", "2.1", image));
  ASSERT_EQ(text(cycle()), "ok");
  EXPECT_EQ(receipt().Result,
            (softwareMSIResult{"already_compliant", softwareMSIObservation{true, "2.1"},
                               softwareMSIObservation{true, "2.1"}, std::nullopt, ""}));
  EXPECT_EQ(server().exePackages().requests(kDeviceID), downloads);
  EXPECT_EQ(runs().size(), 1u);
}

TEST_F(SoftwareEXEStage, InstallerAnswersBecomeOutcomes) {
  const std::string differs = "installed EXE version differs from the selected release";
  struct Case {
    const char* name;
    Json entry;
    std::string outcome;
    std::optional<int64_t> exitCode;
    std::string error;
    std::optional<softwareMSIObservation> after;
  };
  // windows_installer 1 registers the entry as an MSI product's, which the stage does not count as
  // the EXE's registration.
  Json msiEntry = registration("2.1");
  msiEntry["windows_installer"] = 1;
  // The before observation is absent in every case since each one unregisters first; after is what
  // the installer left. Exit codes 3010 and 1641 map to restart_required whether or not the
  // version got registered, while 5 fails even though 2.1 was registered.
  const std::vector<Case> cases = {
      {"registered",
       {{"register", registration("2.1")}},
       "installed",
       0,
       "",
       softwareMSIObservation{true, "2.1"}},
      {"nothing registered", {{"exit_code", 0}}, "incomplete", 0, "", softwareMSIObservation{}},
      {"another version registered",
       {{"register", registration("2.0")}},
       "incomplete",
       0,
       "",
       softwareMSIObservation{true, "2.0"}},
      {"an MSI product's entry",
       {{"register", msiEntry}},
       "incomplete",
       0,
       "",
       softwareMSIObservation{}},
      {"3010", {{"exit_code", 3010}}, "restart_required", 3010, "", softwareMSIObservation{}},
      {"1641",
       {{"exit_code", 1641}, {"register", registration("2.1")}},
       "restart_required",
       1641,
       "",
       softwareMSIObservation{true, "2.1"}},
      {"5",
       {{"exit_code", 5}, {"register", registration("2.1")}},
       "failed",
       5,
       "EXE process returned a failure code",
       softwareMSIObservation{true, "2.1"}},
      {"1603",
       {{"exit_code", 1603}},
       "failed",
       1603,
       "EXE process returned a failure code",
       softwareMSIObservation{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    unregisterProduct();
    // Each case gets its own image, so the entry stored under its digest never mixes with another
    // case's.
    queue(dravix::testing::exePolicy("install", "2.1", offer(c.entry)));
    ASSERT_EQ(text(cycle()), "ok");
    auto r = receipt();
    ASSERT_TRUE(r.Result);
    EXPECT_EQ(*r.Result, (softwareMSIResult{c.outcome, softwareMSIObservation{}, c.after,
                                            c.exitCode, c.error}));
    EXPECT_TRUE(r.Reported);
    EXPECT_TRUE(leftovers().empty());
  }

  // Another version installed: neither downloaded nor run.
  const std::size_t started = runs().size();
  const std::size_t downloads = server().exePackages().requests(kDeviceID);
  // With 2.0 registered, an install of 2.1 fails before downloading: the stage does not replace
  // another version.
  registerProduct("2.0");
  queue(dravix::testing::exePolicy("install", "2.1", offer({{"register", registration("2.1")}})));
  ASSERT_EQ(text(cycle()), "ok");
  EXPECT_EQ(receipt().Result,
            (softwareMSIResult{"failed", softwareMSIObservation{true, "2.0"},
                               softwareMSIObservation{true, "2.0"}, std::nullopt, differs}));
  EXPECT_EQ(runs().size(), started);
  EXPECT_EQ(server().exePackages().requests(kDeviceID), downloads);

  // A package that does not arrive intact, then a redirect.
  unregisterProduct();
  // The redirect makes the download fail; the result keeps the download's message, with no exit
  // code since nothing ran.
  server().exePackages().setFault(devserver::PackageFault::Redirect);
  queue(dravix::testing::exePolicy("install", "2.1", offer({{"register", registration("2.1")}})));
  ASSERT_EQ(text(cycle()), "ok");
  EXPECT_EQ(receipt().Result,
            (softwareMSIResult{"failed", softwareMSIObservation{}, softwareMSIObservation{},
                               std::nullopt, "official package download failed"}));
  EXPECT_TRUE(leftovers().empty());
  EXPECT_EQ(runs().size(), started);
}

TEST_F(SoftwareEXEStage, AChildOutlivingTheInstallerIsWaitedFor) {
  // child_seconds makes the installer leave a child running about a second after the installer
  // itself exits.
  const auto image = offer({{"register", registration("2.1")}, {"child_seconds", 1}});
  queue(dravix::testing::exePolicy("install", "2.1", image));
  ASSERT_EQ(text(cycle()), "ok");
  // The time the cycle returned, in microseconds since the epoch, the unit the ledger's "at"
  // values are compared in.
  const auto returned = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  EXPECT_EQ(receipt().Result->Outcome, "installed");
  EXPECT_EQ(receipt().Result->InstallerExitCode, 0);
  // Both processes ended before the stage went on.
  auto ends = runs("end");
  ASSERT_EQ(ends.size(), 2u);
  EXPECT_EQ(runs().size(), 2u);
  for (const auto& end : ends) EXPECT_LE(end["at"].get<int64_t>(), returned);
  // The second end came at least 900000 µs, 0.9 s, after the first: the child's second, less
  // slack.
  EXPECT_GE(ends[1]["at"].get<int64_t>() - ends[0]["at"].get<int64_t>(), 900000);
}

TEST_F(SoftwareEXEStage, RemovalThroughAProtectedUninstaller) {
  // placeUninstaller puts the fake installer at the profile's uninstaller path; its entry
  // unregisters the product, so running it is the removal.
  const auto profile = dravix::testing::exeProfile();
  auto uninstaller = dravix::testing::placeUninstaller(sim, profile);
  ASSERT_TRUE(uninstaller.ok()) << uninstaller.error().text();
  const Json unregister = {
      {"unregister", {{"view", "64"}, {"key", dravix::testing::kSampleEXEKey}}}};
  ASSERT_FALSE(dravix::testing::setInstallerEntry(sim.root(), uninstaller->sha256, unregister));
  const auto remove = [&](const std::string& version) {
    return dravix::testing::exePolicy("remove", version, *uninstaller, profile);
  };
  const std::string folder = base::winpath::parent(uninstaller->path);

  // Another version installed: refused, nothing run.
  registerProduct("2.1");
  // The selected release is 2.0 while 2.1 is registered, so the removal is refused before anything
  // runs.
  queue(remove("2.0"));
  ASSERT_EQ(text(cycle()), "ok");
  EXPECT_EQ(receipt().Result,
            (softwareMSIResult{"failed", softwareMSIObservation{true, "2.1"},
                               softwareMSIObservation{true, "2.1"}, std::nullopt,
                               "installed EXE version differs from the selected release"}));
  EXPECT_TRUE(runs().empty());

  // Users may read and run the folder's files: accepted.
  ASSERT_FALSE(dravix::testing::allowOnPath(sim, folder, kBU, kReadExecute));
  queue(remove("2.1"));
  ASSERT_EQ(text(cycle()), "ok");
  EXPECT_EQ(receipt().Result, (softwareMSIResult{"removed", softwareMSIObservation{true, "2.1"},
                                                 softwareMSIObservation{false, ""}, 0, ""}));
  auto started = runs();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["image"], uninstaller->path);
  EXPECT_EQ(started[0]["args"], Json({"/S"}));
  EXPECT_EQ(started[0]["cwd"], kStateDir);
  // Removal runs the uninstaller where it lies and requests no package.
  EXPECT_EQ(server().exePackages().requests(kDeviceID), 0u);

  // Nothing left to remove.
  queue(remove("2.1"));
  ASSERT_EQ(text(cycle()), "ok");
  // With nothing registered the removal is already compliant.
  EXPECT_EQ(receipt().Result->Outcome, "already_compliant");

  // Users may change the folder: refused, nothing run.
  registerProduct("2.1");
  // Modify for Users on the folder fails the path check, and the run count stays at one.
  ASSERT_FALSE(dravix::testing::allowOnPath(sim, folder, kBU, kModify));
  queue(remove("2.1"));
  ASSERT_EQ(text(cycle()), "ok");
  EXPECT_EQ(receipt().Result,
            (softwareMSIResult{"failed", softwareMSIObservation{true, "2.1"},
                               softwareMSIObservation{true, "2.1"}, std::nullopt,
                               "uninstaller path writable outside trusted administrators"}));
  EXPECT_EQ(runs().size(), 1u);

  // A stage that ended before the uninstaller starts: a plain failure.
  auto ended = base::Context::Background().withCancel();
  ended.cancel();
  // The folder's descriptor is reset to trusted entries so the path check passes and the ended
  // context is the only reason to fail.
  ASSERT_FALSE(platform::sim::storeSecurity(sim.hostPath(folder), descriptor(kBA, trusted())));
  // applySoftwareEXE is called directly, without a poll, and gives a failed result naming the
  // canceled context.
  auto r = software::applySoftwareEXE(ended, kExecutor, kStateDir, remove("2.1"), device_.identity);
  EXPECT_EQ(r, (softwareMSIResult{"failed", softwareMSIObservation{true, "2.1"},
                                  softwareMSIObservation{true, "2.1"}, std::nullopt,
                                  "context canceled"}));
  EXPECT_EQ(runs().size(), 1u);
}

TEST_F(SoftwareEXEStage, AnUnconfirmedRunIsKilledAndBlocksLaterJobs) {
  // hang keeps the installer running until it is killed.
  const auto image = offer({{"register", registration("2.1")}, {"hang", true}});
  const std::string id = queue(dravix::testing::exePolicy("install", "2.1", image));
  auto ctx = base::Context::Background().withCancel();
  // Cancels 200 ms after the installer's start line appears, so the cancel lands while the
  // installer runs.
  std::thread canceller([&] {
    while (runs().empty()) std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(200ms);
    ctx.cancel();
  });
  const base::Error err = cycle(ctx);
  canceller.join();
  EXPECT_TRUE(err);  // the report could not go out under the ended context
  auto r = receipt();
  EXPECT_EQ(r.ID, id);
  // After the cancel the installer's outcome cannot be known, so the receipt holds unknown with
  // empty observations and stays unreported.
  EXPECT_EQ(r.Result,
            (softwareMSIResult{"unknown", softwareMSIObservation{}, softwareMSIObservation{},
                               std::nullopt, "EXE process completion could not be confirmed"}));
  EXPECT_FALSE(r.Reported);
  const auto started = runs();
  ASSERT_EQ(started.size(), 1u);
  // The hung installer ends within two seconds, and its download is gone from the state directory.
  EXPECT_TRUE(dravix::testing::eventually(
      [&] { return !dravix::testing::processRuns(started[0]["pid"].get<uint32_t>()); }, 2s));
  EXPECT_EQ(leftovers(), std::vector<std::string>());

  // Later cycles report it, and poll no more.
  queue(dravix::testing::exePolicy("install", "2.1", offer({{"register", registration("2.1")}})));
  // The unreported receipt is reported on the next cycle, and neither cycle polls: the newly
  // queued job stays pending on the server and nothing else runs.
  const std::size_t before = polls();
  ASSERT_EQ(text(cycle()), "ok");
  ASSERT_EQ(text(cycle()), "ok");
  EXPECT_EQ(polls(), before);
  EXPECT_TRUE(receipt().Reported);
  EXPECT_EQ(server().softwareEXE().reports(kDeviceID).back().result["outcome"], "unknown");
  EXPECT_EQ(server().softwareEXE().pending(kDeviceID), 1u);
  EXPECT_EQ(runs().size(), 1u);
}

TEST_F(SoftwareEXEStage, PollAnswers) {
  // Not offered by this server: quiet.
  setFault(software::kSoftwareEXEPollPath, {devserver::FaultAction::Status, 404, 0, 0, false, 1});
  // A 404 on the poll path means the server does not offer these jobs, and the cycle succeeds
  // quietly.
  EXPECT_EQ(text(cycle()), "ok");
  // Another rejection ends the stage with it.
  setFault(software::kSoftwareEXEPollPath, {devserver::FaultAction::Status, 500, 0, 0, false, 1});
  // A 500 on the poll is returned as the cycle's error.
  EXPECT_NE(text(cycle()), "ok");
  // A job for another device is refused before anything is recorded.
  const auto image = offer({{"register", registration("2.1")}});
  auto spec = dravix::testing::exeCommand(dravix::testing::exePolicy("install", "2.1", image));
  // The envelope is addressed to another device; the cycle refuses it before writing a receipt or
  // running anything.
  spec.fault = devserver::EnvelopeFault::OtherDevice;
  ASSERT_TRUE(server().queueSoftwareEXE(kDeviceID, spec).ok());
  EXPECT_EQ(text(cycle()), "unsupported command or recipient");
  EXPECT_FALSE(sim.exists(receiptPath()));
  EXPECT_TRUE(runs().empty());
}

}  // namespace
