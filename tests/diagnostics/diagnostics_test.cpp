/*
 * Tests the native diagnostic report end to end: its JSON form (key order, optional parts left
 * out, non-UTF-8 text rejected, decode round trip), its collection on a simulated machine with
 * injected faults, the simulated free-space query and simctl's volume setting, and the agent's
 * diagnostics verb run as a child process. DiagnosticsTest::SetUp describes the machine,
 * expected() builds the report every probe should give on it, and withoutDetails strips the
 * time-dependent Details part before comparing. Faults added with sim.addFault shape which codes
 * appear, and the codes follow probe order, not the order faults were added.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/json.h"
#include "inventory/inventory.h"
#include "inventory/rustdesk.h"
#include "diagnostics/diagnostic.h"
#include "fake_rustdesk_setup.h"
#include "platform/sim/machine.h"
#include "platform/sysinfo.h"
#include "platform/system_error.h"
#include "support/child_process.h"
#include "support/sim_machine.h"

namespace {

using diagnostics::NativeDiagnostic;
using platform::sim::FaultAction;
using platform::sim::MachineDescription;

// The report with its details taken out (they have their own tests and
// carry the time of collection): a test failure when there were none.
NativeDiagnostic withoutDetails(NativeDiagnostic report) {
  // EXPECT rather than ASSERT, so a report without Details is still compared; the parameter is a
  // copy, so the caller's report keeps its details.
  EXPECT_TRUE(report.Details.has_value());
  report.Details.reset();
  return report;
}

// On an encoding error this records a failure and returns "", so later substring checks fail
// instead of dereferencing the error.
std::string jsonOf(const NativeDiagnostic& report) {
  auto text = diagnostics::diagnosticsJson(report);
  EXPECT_TRUE(text.ok()) << text.error().text();
  return text.ok() ? *text : std::string();
}

// Matches the quoted key followed by a colon at any depth of the text, not only at the top level.
bool hasKey(const std::string& json, const std::string& key) {
  return json.find("\"" + key + "\":") != std::string::npos;
}

// ---- The record as written -------------------------------------------------

TEST(DiagnosticRecord, KeysInDeclarationOrder) {
  // Every optional part is set so that each key appears. Details, even when empty, writes all its
  // empty strings and lists, while the RustDesk record below leaves out its empty error field.
  NativeDiagnostic full;
  full.UpdateEvidence.emplace();
  full.Details.emplace();
  full.Tool = "dRAVix native diagnostics";
  full.Schema = 2;
  full.AgentVersion = "0.3.25";
  // Fields in written order: hostname, architecture, processors, then Windows major, minor and
  // build.
  full.System = {"desk-07", "amd64", 8, 10, 0, 22631};
  full.Memory = diagnostics::MemoryDiagnostic{17179869184ull, 6442450944ull};
  full.SystemDisk = diagnostics::DiskDiagnostic{511101108224ull, 98765432100ull};
  full.RustDesk = {"dRAVix native agent inventory pilot", "0.3.25", "1.5.1.0", ""};
  full.RustDeskService = "running";
  full.Errors = {"hostname_unavailable"};
  EXPECT_EQ(jsonOf(full),
            "{\"update_evidence\":{\"logs\":[]},\"details\":{\"security_products\":[],"
            "\"collected_at\":\"\",\"os_name\":\"\",\"display_version\":\"\",\"revision\":0,"
            "\"uptime_seconds\":0,\"manufacturer\":\"\",\"model\":\"\",\"cpu\":\"\",\"disks\":[],"
            "\"network\":[],\"services\":[],\"processes\":[],\"firewall\":[],"
            "\"reboot_reasons\":[],\"events\":[],\"errors\":[]},"
            "\"tool\":\"dRAVix native diagnostics\","
            "\"schema\":2,\"agent_version\":\"0.3.25\",\"system\":{\"hostname\":\"desk-07\","
            "\"architecture\":\"amd64\",\"processors\":8,\"windows_major\":10,"
            "\"windows_minor\":0,\"windows_build\":22631},\"memory\":{\"total_bytes\":"
            "17179869184,\"available_bytes\":6442450944},\"system_disk\":{\"total_bytes\":"
            "511101108224,\"free_bytes\":98765432100},\"rustdesk\":{\"tool\":\"dRAVix native "
            "agent inventory pilot\",\"agent_version\":\"0.3.25\",\"rustdesk_version\":"
            "\"1.5.1.0\"},\"rustdesk_service\":\"running\",\"errors\":[\"hostname_unavailable\"]}");

  // What the command journal keeps comes back whole.
  NativeDiagnostic back;
  // LocalState decoding returns a falsy error on success; equality shows that the omitted empty
  // RustDesk error comes back as an empty string.
  auto err = base::json::decode(jsonOf(full), back, base::json::DecodeMode::LocalState);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(back, full);

  // Absent references leave their keys out (never null); an empty error
  // list is still written.
  NativeDiagnostic bare = full;
  // Resetting each optional removes its key entirely; in RustDesk the empty version is now the
  // field left out and the error is written.
  bare.UpdateEvidence.reset();
  bare.Details.reset();
  bare.Memory.reset();
  bare.SystemDisk.reset();
  bare.RustDesk = {"dRAVix native agent inventory pilot", "0.3.25", "",
                   "RustDesk installation not found"};
  bare.Errors.clear();
  EXPECT_EQ(jsonOf(bare),
            "{\"tool\":\"dRAVix native diagnostics\",\"schema\":2,\"agent_version\":\"0.3.25\","
            "\"system\":{\"hostname\":\"desk-07\",\"architecture\":\"amd64\",\"processors\":8,"
            "\"windows_major\":10,\"windows_minor\":0,\"windows_build\":22631},\"rustdesk\":"
            "{\"tool\":\"dRAVix native agent inventory pilot\",\"agent_version\":\"0.3.25\","
            "\"error\":\"RustDesk installation not found\"},\"rustdesk_service\":\"running\","
            "\"errors\":[]}");
}

// A byte that cannot start UTF-8 makes encoding fail with kInvalidUTF8; the text is not escaped or
// replaced.
TEST(DiagnosticRecord, TextThatIsNotUTF8IsNotWritten) {
  NativeDiagnostic report;
  report.System.Hostname = "desk\xff";
  auto text = diagnostics::diagnosticsJson(report);
  ASSERT_FALSE(text.ok());
  EXPECT_TRUE(text.error().is(base::json::kInvalidUTF8));
}

// ---- Collection on a simulated machine -------------------------------------

class DiagnosticsTest : public dravix::testing::SimMachineTest {
 protected:
  // Windows 11 is described as major 10, minor 0, build 22631; one C volume supplies the
  // system-disk figures.
  void SetUp() override {
    // A Windows 11 machine: the build moves on while the major stays 10.
    sim.describe([](MachineDescription& m) {
      m.hostName = "desk-07";
      m.versionMajor = 10;
      m.versionMinor = 0;
      m.versionBuild = 22631;
      m.processorCount = 6;
      m.totalMemory = 17179869184ull;
      m.availableMemory = 6442450944ull;
      // Volume fields here: letter, an empty second field, file system, total bytes, free bytes;
      // expected() copies the last two.
      m.volumes = {{"C", "", "NTFS", 511101108224ull, 98765432100ull}};
    });
  }

  // Installs the fake RustDesk from the PE fixture; a failed install stops this helper only, and
  // the test then fails on its RustDesk fields.
  void installRustDesk() {
    fixtures::FakeRustDesk f;
    f.image = std::string(PE_FIXTURE_DIR) + "/rustdesk.exe";
    f.program = FAKE_RUSTDESK;
    auto err = fixtures::installFakeRustDesk(f);
    ASSERT_FALSE(err) << err.text();
  }

  // The report every probe answers on this machine; only the RustDesk parts
  // vary with the test.
  NativeDiagnostic expected(inventory::Inventory rustdesk, std::string service) {
    NativeDiagnostic r;
    r.Tool = "dRAVix native diagnostics";
    r.Schema = 2;
    r.AgentVersion = "0.3.25";
    // Processors come from platform::processorCount() as this process sees it, not from the
    // literal 6 in the description.
    r.System = {"desk-07", "amd64", static_cast<int>(platform::processorCount()), 10, 0, 22631};
    r.Memory = diagnostics::MemoryDiagnostic{17179869184ull, 6442450944ull};
    r.SystemDisk = diagnostics::DiskDiagnostic{511101108224ull, 98765432100ull};
    r.RustDesk = std::move(rustdesk);
    r.RustDeskService = std::move(service);
    // Present but empty: the report always carries update evidence, even with nothing to show.
    r.UpdateEvidence.emplace();  // no update run yet, no RustDesk logs
    return r;
  }
};

// The two inventory outcomes: a version with no error, or no version with the not-found text.
const inventory::Inventory kInstalled{"dRAVix native agent inventory pilot", "0.3.25", "1.5.1.0", ""};
const inventory::Inventory kNotInstalled{"dRAVix native agent inventory pilot", "0.3.25", "",
                                     "RustDesk installation not found"};

// With RustDesk installed but its service stopped, every probe succeeds and the report matches
// expected() apart from its details.
TEST_F(DiagnosticsTest, EveryProbeAnswers) {
  installRustDesk();
  const NativeDiagnostic report = diagnostics::collectDiagnostics();
  EXPECT_EQ(withoutDetails(report), expected(kInstalled, inventory::kServiceStopped));
  const std::string json = jsonOf(report);
  // The top-level errors list is the last key and is written even when empty.
  EXPECT_NE(json.find(",\"errors\":[]}"), std::string::npos) << json;
  EXPECT_EQ(json.rfind("{\"update_evidence\":{\"logs\":[]},\"details\":{", 0), 0u) << json;
  // "]}" closes the details' own errors list and then details itself, right before tool.
  EXPECT_NE(json.find("]},\"tool\":\"dRAVix native diagnostics\""), std::string::npos) << json;
  // The report has no counter or identifier of its own.
  EXPECT_EQ(withoutDetails(diagnostics::collectDiagnostics()), withoutDetails(report));
}

// No installation gives the not-found inventory and a "missing" service, and neither adds a code.
TEST_F(DiagnosticsTest, WithoutRustDesk) {
  const NativeDiagnostic report = diagnostics::collectDiagnostics();
  // A missing service is a state, not an error.
  EXPECT_EQ(withoutDetails(report), expected(kNotInstalled, inventory::kServiceMissing));
  EXPECT_TRUE(report.Errors.empty());
}

TEST_F(DiagnosticsTest, ServiceManagerRefusesAccess) {
  installRustDesk();
  // The memory fault is added after the service fault, yet memory_unavailable comes first, because
  // codes follow probe order.
  sim.addFault("service.connect", "*", FaultAction::Fail, platform::kErrorAccessDenied, 0);
  sim.addFault("system.probe", "memory", FaultAction::Fail, platform::kErrorAccessDenied, 0);
  const NativeDiagnostic report = diagnostics::collectDiagnostics();
  // Failing to reach the service manager still leaves the installed inventory intact.
  EXPECT_EQ(report.RustDeskService, inventory::kServiceQueryFailed);
  EXPECT_EQ(report.RustDesk, kInstalled);
  // The service probe is the last that adds a code.
  EXPECT_EQ(report.Errors, (std::vector<std::string>{"memory_unavailable", "service_unavailable"}));
}

TEST_F(DiagnosticsTest, FailingProbesLeaveTheirFieldsEmptyOrAbsent) {
  installRustDesk();
  struct Fault {
    const char* op;
    const char* object;
  };
  struct Case {
    const char* what;
    std::vector<Fault> faults;
    std::vector<std::string> errors;
  };
  const Case cases[] = {
      {"host name", {{"system.probe", "hostname"}}, {"hostname_unavailable"}},
      {"memory", {{"system.probe", "memory"}}, {"memory_unavailable"}},
      {"system directory", {{"system.probe", "systemdirectory"}}, {"system_disk_unavailable"}},
      // The query names the volume root of the system directory.
      {"free space of C:\\", {{"volume.freespace", "C:\\"}}, {"system_disk_unavailable"}},
      {"all at once, codes in probe order",
       {{"service.open", "RustDesk"},
        {"volume.freespace", "*"},
        {"system.probe", "memory"},
        {"system.probe", "hostname"}},
       {"hostname_unavailable", "memory_unavailable", "system_disk_unavailable",
        "service_unavailable"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Faults are cleared before each case so none carries over; clearFaults returns a falsy error
    // on success.
    auto cleared = platform::sim::clearFaults();
    ASSERT_FALSE(cleared) << cleared.text();
    for (const Fault& f : c.faults)
      sim.addFault(f.op, f.object, FaultAction::Fail, platform::kErrorAccessDenied, 0);

    const NativeDiagnostic report = diagnostics::collectDiagnostics();
    EXPECT_EQ(report.Errors, c.errors);
    // Checks whether a code belongs to this case; each expectation below swaps between the failed
    // and the healthy value.
    auto failed = [&](const char* code) {
      return std::find(c.errors.begin(), c.errors.end(), code) != c.errors.end();
    };
    const std::string json = jsonOf(report);
    EXPECT_EQ(report.System.Hostname, failed("hostname_unavailable") ? "" : "desk-07");
    EXPECT_EQ(report.Memory.has_value(), !failed("memory_unavailable"));
    EXPECT_EQ(hasKey(json, "memory"), !failed("memory_unavailable")) << json;
    EXPECT_EQ(report.SystemDisk.has_value(), !failed("system_disk_unavailable"));
    EXPECT_EQ(hasKey(json, "system_disk"), !failed("system_disk_unavailable")) << json;
    // Failed parts are left out of the JSON, never written as null.
    EXPECT_EQ(json.find("null"), std::string::npos) << json;
    // The rest of the report stands.
    EXPECT_EQ(report.System.WindowsBuild, 22631u);
    EXPECT_EQ(report.RustDesk, kInstalled);
    EXPECT_EQ(report.Schema, 2);
  }
}

TEST_F(DiagnosticsTest, SystemDiskIsTheVolumeOfTheSystemDirectory) {
  // Creating drive_d under the simulated root gives the machine a D: drive folder for the
  // directories made next.
  ASSERT_EQ(::mkdir((sim.root() + "/drive_d").c_str(), 0755), 0);
  sim.makeDirectories("D:\\WinNT\\System32");
  sim.describe([](MachineDescription& m) {
    // The lower-case "d:" still resolves to volume D, so drive letters match regardless of case.
    m.systemDirectory = "d:\\WinNT\\System32";
    m.volumes.push_back({"D", "", "NTFS", 2000000000000ull, 1234567890123ull});
  });
  auto report = diagnostics::collectDiagnostics();
  ASSERT_TRUE(report.SystemDisk.has_value());
  EXPECT_EQ(*report.SystemDisk, (diagnostics::DiskDiagnostic{2000000000000ull, 1234567890123ull}));
  EXPECT_TRUE(report.Errors.empty());

  // A system directory on a drive the machine does not have.
  sim.describe([](MachineDescription& m) { m.systemDirectory = "Q:\\Windows\\System32"; });
  // Q has no volume, so SystemDisk is absent and only the system-disk code is added.
  report = diagnostics::collectDiagnostics();
  EXPECT_FALSE(report.SystemDisk.has_value());
  EXPECT_EQ(report.Errors, (std::vector<std::string>{"system_disk_unavailable"}));
}

// ---- The free-space query of the simulated machine --------------------------

using SimDiskFreeSpaceTest = dravix::testing::SimMachineTest;

// The query answers from the description's 1000 total and 400 free bytes for the root or any
// existing directory, in any case; a file gives kErrorDirectory and missing paths or drives give
// kErrorPathNotFound.
TEST_F(SimDiskFreeSpaceTest, AnswersFromTheVolumeDescription) {
  sim.describe([](MachineDescription& m) { m.volumes = {{"C", "", "NTFS", 1000, 400}}; });
  sim.writeFile("C:\\Windows\\notes.txt", "x");
  struct Case {
    const char* path;
    uint32_t code;  // 0: answered
  };
  const Case cases[] = {
      {"C:\\", 0},
      {"c:\\windows\\", 0},  // any directory of the volume, in any case
      {"C:\\Windows\\notes.txt", platform::kErrorDirectory},
      {"C:\\Nowhere\\", platform::kErrorPathNotFound},
      {"C:\\Nowhere\\Deeper\\", platform::kErrorPathNotFound},
      {"Q:\\", platform::kErrorPathNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto space = platform::diskFreeSpace(c.path);
    if (c.code == 0) {
      ASSERT_TRUE(space.ok()) << space.error().text();
      EXPECT_EQ(space->totalBytes, 1000u);
      EXPECT_EQ(space->totalFreeBytes, 400u);
    } else {
      ASSERT_FALSE(space.ok());
      EXPECT_EQ(space.error().code(), c.code) << space.error().text();
    }
  }

  // A drive folder that the description names no volume for.
  ASSERT_EQ(::mkdir((sim.root() + "/drive_e").c_str(), 0755), 0);
  // A drive folder alone is not enough: with no volume description for E the query reports
  // path-not-found.
  EXPECT_EQ(platform::diskFreeSpace("E:\\").error().code(), platform::kErrorPathNotFound);

  // The fault object "c:\\" matches the query "C:\\". Added without a last argument, it fails one
  // call only, so the repeated query right after succeeds.
  sim.addFault("volume.freespace", "c:\\", FaultAction::Fail, 21);
  EXPECT_EQ(platform::diskFreeSpace("C:\\").error().code(), 21u);
  EXPECT_TRUE(platform::diskFreeSpace("C:\\").ok());
}

// The sizes the demo and shell scripts give a machine's volumes.
TEST_F(DiagnosticsTest, SimctlSetsVolumeSizes) {
  using dravix::testing::runChild;
  // The spec is letter:total:free; a lower-case letter updates the existing C volume.
  auto set = runChild({SIMCTL, "--root", sim.root(), "set", "volume", "c:5000:1234"});
  ASSERT_EQ(set.exitCode, 0) << set.err;
  auto report = diagnostics::collectDiagnostics();
  ASSERT_TRUE(report.SystemDisk.has_value());
  EXPECT_EQ(*report.SystemDisk, (diagnostics::DiskDiagnostic{5000, 1234}));

  // A letter the description does not have yet is added beside C.
  ASSERT_EQ(runChild({SIMCTL, "--root", sim.root(), "set", "volume", "E:10:0"}).exitCode, 0);
  // Reading the description back shows E appended after C.
  auto m = platform::sim::readMachine();
  ASSERT_TRUE(m.ok());
  ASSERT_EQ(m->volumes.size(), 2u);
  EXPECT_EQ(m->volumes[1].letter, "E");
  EXPECT_EQ(m->volumes[1].totalBytes, 10u);

  // Rejected specs: free above total, a missing or extra field, a two-letter or digit letter, and
  // non-numeric sizes; each exits with 1.
  for (const char* bad : {"C:10:11", "C:10", "CC:10:1", "1:10:1", "C:x:1", "C:10:1:2"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(runChild({SIMCTL, "--root", sim.root(), "set", "volume", bad}).exitCode, 1);
  }
  // After all the rejected specs, the system disk still shows the first accepted values.
  EXPECT_EQ(*diagnostics::collectDiagnostics().SystemDisk,
            (diagnostics::DiskDiagnostic{5000, 1234}));
}

// ---- The verb, as a real process --------------------------------------------

TEST_F(DiagnosticsTest, VerbPrintsTheReportAndSucceedsWhateverItSays) {
  using dravix::testing::runChild;
  installRustDesk();
  // Four of the six processors are in the affinity the process starts with.
  sim.describe([](MachineDescription& m) { m.processAffinity = 0b101101 | (uint64_t{1} << 40); });
  auto run = runChild({DRAVIX_AGENT, "diagnostics"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.err, "");
  ASSERT_FALSE(run.out.empty());
  EXPECT_EQ(run.out.back(), '\n');
  // The report is a single line: the only newline is the last character.
  EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << "one line";
  NativeDiagnostic printed;
  // The trailing newline is dropped before decoding the line back into a report.
  auto err = base::json::decode(run.out.substr(0, run.out.size() - 1), printed,
                                base::json::DecodeMode::LocalState);
  ASSERT_FALSE(err) << err.text();
  NativeDiagnostic want = expected(kInstalled, inventory::kServiceStopped);
  // The child counted the processors of its affinity when it started.
  want.System.Processors = 4;
  EXPECT_EQ(withoutDetails(printed), want);

  // Failing probes change the report, not the exit code.
  sim.addFault("service.connect", "*", FaultAction::Fail, platform::kErrorAccessDenied, 0);
  sim.addFault("system.probe", "hostname", FaultAction::Fail, platform::kErrorAccessDenied, 0);
  // With faults, the process still exits 0; the report shows an empty hostname and the service as
  // "unavailable", and the errors list ends the line with the hostname code first.
  auto failing = runChild({DRAVIX_AGENT, "diagnostics"});
  EXPECT_EQ(failing.exitCode, 0) << failing.err;
  EXPECT_NE(failing.out.find("\"hostname\":\"\""), std::string::npos) << failing.out;
  EXPECT_NE(failing.out.find("\"rustdesk_service\":\"unavailable\",\"errors\":["
                             "\"hostname_unavailable\",\"service_unavailable\"]}\n"),
            std::string::npos)
      << failing.out;
}

}  // namespace
