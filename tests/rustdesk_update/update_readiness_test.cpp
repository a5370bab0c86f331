// Update readiness: the preflight verb's report on sim machines with the
// fake RustDesk's signed images, its service and real or planted RustDesk
// processes; the evaluation, the version gate, the counted command-line
// string and the background-process rule on their own.
#include "rustdesk_update/update_readiness.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>

#include "fake_rustdesk_setup.h"
#include "platform/command_line.h"
#include "platform/process.h"
#include "platform/services.h"
#include "platform/sim/programs.h"
#include "support/child_process.h"
#include "support/sim_machine.h"

namespace {

namespace ru = rustdesk_update;
namespace sim = platform::sim;

// The installed executable's path: planted process rows use it by default, and the passive checks
// compare each process against it.
const std::string kInstalled = "C:\\Program Files\\RustDesk\\RustDesk.exe";

// Turns an empty error into "ok", so success and every failure text can be compared as one string.
std::string errorText(const base::Error& err) { return err ? err.text() : "ok"; }

// Reads a host file whole and in binary, so services.json can be compared byte for byte before and
// after a run.
std::string hostFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// ---- The preflight verb ----------------------------------------------------

class PreflightTest : public dravix::testing::SimMachineTest {
 protected:
  // Only the fixture's own machine `sim` gets the authority here; the per-case machines in
  // ReportsOfTheVerb call trustTestPublisher themselves.
  void SetUp() override { trustTestPublisher(sim.root()); }

  // The machine at `root` trusts the test publisher's authority.
  static void trustTestPublisher(const std::string& root) {
    // The trust folder must exist before copy_file, which does not create parent directories.
    std::filesystem::create_directories(root + "/trust");
    std::filesystem::copy_file(std::string(TEST_KEYS_DIR) + "/codesign-ca.pem",
                               root + "/trust/codesign-ca.pem");
  }

  fixtures::FakeRustDesk fake(const std::string& version, bool signedImage = true) {
    std::string tag = version;
    for (auto& c : tag) c = c == '.' ? '_' : c;
    fixtures::FakeRustDesk f;
    f.image = signedImage ? std::string(SIGNED_FIXTURE_DIR) + "/rustdesk_signed_" + tag + ".exe"
                          : std::string(PE_FIXTURE_DIR) + "/rustdesk_" + tag + ".exe";
    f.program = FAKE_RUSTDESK;
    return f;
  }

  // Installs the fake and optionally starts its service; with start false the service stays
  // stopped, which the "a stopped service" case relies on.
  void install(const fixtures::FakeRustDesk& f, bool start) {
    auto err = fixtures::installFakeRustDesk(f);
    ASSERT_FALSE(err) << err.text();
    if (!start) return;
    auto started = fixtures::startFakeRustDesk();
    ASSERT_FALSE(started) << started.text();
  }

  // Adds a row to the simulated process table with the given command line. No real process runs
  // behind it.
  void plant(const std::string& commandLine, const std::string& image = kInstalled) {
    sim::ProcessRow row;
    row.image = image;
    row.commandLine = commandLine;
    ASSERT_TRUE(sim::plantProcess(row).ok());
  }
};

// What every report starts with.
const std::string kHead =
    "{\"tool\":\"dRAVix native update readiness\",\"schema\":1,\"agent_version\":\"0.3.25\","
    "\"target_version\":\"1.5.1.68\",";
// The end of a report whose service, path and signature are in order.
std::string good(const std::string& version, const std::string& outcome,
                 const std::string& connection, int additional, const std::string& errors = "") {
  // Only the version, outcome, connection check, count and errors vary; the service, identity,
  // path and signature fields are fixed at their accepted values.
  return "\"installed_version\":\"" + version + "\",\"outcome\":\"" + outcome +
         "\",\"service\":\"running\",\"service_identity\":\"LocalSystem\","
         "\"service_path\":\"expected\",\"signature\":\"trusted_cached\","
         "\"connection_check\":\"" +
         connection + "\",\"additional_processes\":" + std::to_string(additional) +
         ",\"errors\":[" + errors + "],\"changes\":\"NONE\"}";
}

// Each case runs the real agent binary with "update-preflight" on its own simulated machine and
// compares the whole report line. Where the service command or path is rejected, the expected text
// has no installed_version key, so outcome follows target_version directly.
TEST_F(PreflightTest, ReportsOfTheVerb) {
  const std::string tray = "\"" + kInstalled + "\" --tray";
  const std::string connection = "\"" + kInstalled + "\" --connect 123456789";
  struct Case {
    const char* what;
    std::string version = "1.5.0.7";
    bool signedImage = true;
    bool start = true;
    std::string programFiles = "C:\\Program Files";
    std::string account = "LocalSystem";
    std::string serviceCommandLine;
    std::vector<std::string> planted;
    bool walkFault = false;
    std::string want;
  };
  const Case cases[] = {
      {.what = "service only",
       .want = good("1.5.0.7", "candidate", "service_process_only", 0)},
      {.what = "a tray process too",
       .planted = {tray},
       .want = good("1.5.0.7", "deferred", "additional_processes", 1)},
      {.what = "account in lower case",
       .account = "localsystem",
       .want = good("1.5.0.7", "candidate", "service_process_only", 0)},
      {.what = "a service account",
       .account = "NT AUTHORITY\\LocalService",
       .want = "\"installed_version\":\"1.5.0.7\",\"outcome\":\"blocked\",\"service\":\"running\","
               "\"service_identity\":\"other\",\"service_path\":\"expected\","
               "\"signature\":\"trusted_cached\",\"connection_check\":\"service_process_only\","
               "\"additional_processes\":0,\"errors\":[],\"changes\":\"NONE\"}"},
      {.what = "a third argument",
       .serviceCommandLine = "\"" + kInstalled + "\" --service --extra",
       .want = "\"outcome\":\"blocked\",\"service\":\"running\",\"service_identity\":\"LocalSystem\","
               "\"service_path\":\"unknown\",\"signature\":\"unknown\","
               "\"connection_check\":\"unknown\",\"additional_processes\":0,"
               "\"errors\":[\"unexpected_service_command\"],\"changes\":\"NONE\"}"},
      {.what = "the switch in capitals",
       .serviceCommandLine = "\"" + kInstalled + "\" --SERVICE",
       .want = "\"outcome\":\"blocked\",\"service\":\"running\",\"service_identity\":\"LocalSystem\","
               "\"service_path\":\"unknown\",\"signature\":\"unknown\","
               "\"connection_check\":\"unknown\",\"additional_processes\":0,"
               "\"errors\":[\"unexpected_service_command\"],\"changes\":\"NONE\"}"},
      {.what = "under the x86 Program Files folder",
       .programFiles = "C:\\Program Files (x86)",
       .want = good("1.5.0.7", "candidate", "service_process_only", 0)},
      {.what = "outside the Program Files folders",
       .programFiles = "C:\\Tools",
       .want = "\"outcome\":\"blocked\",\"service\":\"running\",\"service_identity\":\"LocalSystem\","
               "\"service_path\":\"unexpected\",\"signature\":\"unknown\","
               "\"connection_check\":\"unknown\",\"additional_processes\":0,\"errors\":[],"
               "\"changes\":\"NONE\"}"},
      {.what = "a stopped service",
       .start = false,
       .want = "\"outcome\":\"blocked\",\"service\":\"unknown\",\"service_identity\":\"unknown\","
               "\"service_path\":\"unknown\",\"signature\":\"unknown\","
               "\"connection_check\":\"unknown\",\"additional_processes\":0,"
               "\"errors\":[\"service_configuration_unavailable\"],\"changes\":\"NONE\"}"},
      {.what = "the target with a connection open",
       .version = "1.5.1.68",
       .planted = {connection},
       .want = good("1.5.1.68", "already_current", "additional_processes", 1)},
      {.what = "a newer version",
       .version = "1.5.2.0",
       .want = good("1.5.2.0", "newer_installed", "service_process_only", 0)},
      {.what = "an older, unsupported version",
       .version = "1.4.8.3",
       .want = good("1.4.8.3", "blocked", "service_process_only", 0,
                    "\"unsupported_source_version\"")},
      {.what = "the oldest supported version with two others",
       .version = "1.4.9.0",
       .planted = {tray, connection},
       .want = good("1.4.9.0", "deferred", "additional_processes", 2)},
      {.what = "an unsigned image",
       .signedImage = false,
       .want = "\"installed_version\":\"1.5.0.7\",\"outcome\":\"blocked\",\"service\":\"running\","
               "\"service_identity\":\"LocalSystem\",\"service_path\":\"expected\","
               "\"signature\":\"untrusted\",\"connection_check\":\"service_process_only\","
               "\"additional_processes\":0,\"errors\":[\"signature_not_trusted_cached_check\"],"
               "\"changes\":\"NONE\"}"},
      {.what = "a process walk that ends early",
       .walkFault = true,
       .want = "\"installed_version\":\"1.5.0.7\",\"outcome\":\"blocked\",\"service\":\"running\","
               "\"service_identity\":\"LocalSystem\",\"service_path\":\"expected\","
               "\"signature\":\"trusted_cached\",\"connection_check\":\"unknown\","
               "\"additional_processes\":0,\"errors\":[\"process_observation_incomplete\"],"
               "\"changes\":\"NONE\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    dravix::testing::SimMachine machine;  // a fresh machine per case, selected while it lives
    // This case's machine has just been created, so it needs its own copy of the authority.
    trustTestPublisher(machine.root());
    auto f = fake(c.version, c.signedImage);
    f.programFiles = c.programFiles;
    f.account = c.account;
    f.serviceCommandLine = c.serviceCommandLine;
    install(f, c.start);
    // Every planted row uses kInstalled as its image, so each one counts as a process of the
    // installed executable.
    for (const auto& line : c.planted) plant(line);
    // Every process walk fails with code 31. The report then keeps the service, path and signature
    // results but reports connection_check as unknown.
    if (c.walkFault)
      machine.addFault(std::string(sim::kOpProcessWalk), "*", sim::FaultAction::Fail, 31, 0);
    // Snapshots are taken before the run so the end of the loop can show that the preflight wrote
    // nothing, matching "changes":"NONE".
    const std::string services = hostFile(machine.root() + "/services.json");
    const std::string image = machine.readFile(fixtures::fakeRustDeskPath(f));
    // The exit code is 0 for every outcome, blocked included; the verdict is carried only in the
    // report on stdout.
    auto run = dravix::testing::runChild({DRAVIX_AGENT, "update-preflight"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, kHead + c.want + "\n");
    EXPECT_EQ(run.err, "");
    // Nothing changed.
    EXPECT_EQ(hostFile(machine.root() + "/services.json"), services);
    EXPECT_EQ(machine.readFile(fixtures::fakeRustDeskPath(f)), image);
  }
}

// ---- Real RustDesk processes -------------------------------------------------

class PassiveTest : public PreflightTest {
 protected:
  // Quotes the image and each argument, so the command line that the queries read back splits into
  // exactly the image followed by `args`.
  platform::Process start(const std::string& image, const std::vector<std::string>& args) {
    platform::ProcessOptions o;
    o.imagePath = image;
    o.commandLine = platform::quoteCommandLineArgument(image);
    for (const auto& a : args) o.commandLine += " " + platform::quoteCommandLineArgument(a);
    auto p = platform::createProcess(o);
    EXPECT_TRUE(p.ok()) << p.error().text();
    return std::move(*p);
  }
};

// The service is off and a copy of the same program sits under C:\Other. Only the real processes
// started below are seen, and a matching program in another folder still counts as foreign.
TEST_F(PassiveTest, BackgroundProcessesOfTheInstalledExecutableOnly) {
  auto f = fake("1.5.0.7");
  f.service = false;
  install(f, false);
  // The same program in another folder.
  auto copy = fake("1.5.0.7");
  copy.service = false;
  copy.programFiles = "C:\\Other";
  ASSERT_FALSE(fixtures::installFakeRustDesk(copy));
  const std::string copyPath = fixtures::fakeRustDeskPath(copy);

  // With no RustDesk process running at all, the check passes.
  EXPECT_EQ(errorText(ru::rustDeskProcessesPassive(kInstalled)), "ok");  // none at all
  struct Case {
    const char* what;
    std::string image;
    std::vector<std::string> args;
    const char* want;
  } cases[] = {
      {"no argument", kInstalled, {}, "ok"},
      {"the tray", kInstalled, {"--tray"}, "ok"},
      {"another argument", kInstalled, {"--connect", "123456789"}, ru::kRustDeskProcessPresent},
      {"a peer ID", kInstalled, {"123456789"}, ru::kRustDeskProcessPresent},
      {"another folder", copyPath, {}, ru::kRustDeskProcessPresent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto p = start(c.image, c.args);
    // Seen through the process queries as started.
    auto opened = platform::openProcess(p.id());
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    EXPECT_EQ(*ru::processImage(*opened), c.image);
    std::vector<std::string> want = {c.image};
    want.insert(want.end(), c.args.begin(), c.args.end());
    auto args = ru::processArguments(*opened);
    ASSERT_TRUE(args.ok()) << args.error().text();
    EXPECT_EQ(*args, want);
    // The installed path in another spelling is the same executable.
    EXPECT_EQ(errorText(ru::rustDeskProcessesPassive("c:\\program files\\RUSTDESK\\.\\RustDesk.exe")),
              c.want);
    // Each process is ended and waited for, so it cannot be seen by the next case.
    ASSERT_FALSE(p.terminate(1));
    (void)p.wait(base::Context::Background());
  }

  // Faults of the inspection, on a background process.
  auto tray = start(kInstalled, {"--tray"});
  struct Fault {
    std::string_view op;
    uint32_t code;
    const char* want;
  } faults[] = {
      {sim::kOpProcessOpen, 5, ru::kRustDeskProcessUninspectable},
      {sim::kOpProcessWalk, 31, ru::kRustDeskProcessListIncomplete},
      {sim::kOpProcessCommandLineDamage, 1, ru::kRustDeskProcessPresent},
      {sim::kOpProcessImageName, 5, ru::kRustDeskProcessPresent},
  };
  for (const Fault& fault : faults) {
    SCOPED_TRACE(std::string(fault.op));
    // A walk has no single target, so its fault matches "*"; the other faults match only the
    // installed image.
    sim.addFault(std::string(fault.op), fault.op == sim::kOpProcessWalk ? "*" : kInstalled,
                 sim::FaultAction::Fail, fault.code);
    EXPECT_EQ(errorText(ru::rustDeskProcessesPassive(kInstalled)), fault.want);
    // Faults are cleared between entries so each one acts alone; the final check shows the tray
    // passes again.
    ASSERT_FALSE(sim::clearFaults());
  }
  EXPECT_EQ(errorText(ru::rustDeskProcessesPassive(kInstalled)), "ok");
}

// ---- The evaluation and the version gate ---------------------------------

TEST(EvaluateUpdateReadiness, OutcomesOfACollectedReport) {
  // Outcome and Changes start as "stale", so each expectation proves that the evaluation overwrote
  // them. Changes always ends as "NONE".
  auto ready = [](const std::string& version, const char* connection) {
    ru::UpdateReadiness r = ru::newUpdateReadiness();
    r.InstalledVersion = version;
    r.Service = ru::kServiceStatusRunning;
    r.ServiceIdentity = ru::kIdentityLocalSystem;
    r.ServicePath = ru::kPathExpected;
    r.Signature = ru::kSignatureTrustedCached;
    r.ConnectionCheck = connection;
    r.Outcome = "stale";
    r.Changes = "stale";
    return r;
  };
  struct Case {
    ru::UpdateReadiness report;
    const char* outcome;
    std::vector<std::string> errors;
  } cases[] = {
      {ready("1.5", ru::kConnectionServiceOnly), "blocked", {"invalid_version"}},
      {ready("", ru::kConnectionServiceOnly), "blocked", {"invalid_version"}},
      {ready("1.5.0.7", ru::kStatusUnknown), "blocked", {"connection_state_unknown"}},
      {ready("1.4.9.65535", ru::kConnectionServiceOnly), "candidate", {}},
      {ready("1.5.0.0", ru::kConnectionAdditional), "deferred", {}},
      {ready("1.5.1.67", ru::kConnectionServiceOnly), "blocked", {"unsupported_source_version"}},
      {ready("1.4.10.0", ru::kConnectionServiceOnly), "blocked", {"unsupported_source_version"}},
      {ready("01.05.01.68", ru::kStatusUnknown), "already_current", {}},
      {ready("2.0.0.0", ru::kStatusUnknown), "newer_installed", {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.report.InstalledVersion);
    ru::evaluateUpdateReadiness(c.report);
    EXPECT_EQ(c.report.Outcome, c.outcome);
    EXPECT_EQ(c.report.Errors, c.errors);
    EXPECT_EQ(c.report.Changes, "NONE");
  }
  // Any error or status word out of order blocks before the version is read.
  auto withError = ready("1.5", ru::kConnectionServiceOnly);
  withError.Errors = {"version_unavailable"};
  auto other = ready("1.5", ru::kConnectionServiceOnly);
  other.ServiceIdentity = ru::kIdentityOther;
  auto untrusted = ready("1.5", ru::kConnectionServiceOnly);
  untrusted.Signature = ru::kSignatureUntrusted;
  for (auto* r : {&withError, &other, &untrusted}) {
    const auto errors = r->Errors;
    ru::evaluateUpdateReadiness(*r);
    EXPECT_EQ(r->Outcome, "blocked");
    EXPECT_EQ(r->Errors, errors);
  }
}

TEST(SourceCanUpdate, VersionGate) {
  struct Case {
    const char* installed;
    const char* target;
    bool want;
  } cases[] = {
      {"1.4.9.0", "1.5.1.68", true},   {"1.6.0.0", "1.7.0.0", true},
      {"1.5.0.7", "1.5.1.68", true},   {"1.4.9.9", "1.4.9.10", true},
      {"1.4.8.9", "1.5.1.68", false},  {"1.3.9.0", "1.5.1.68", false},
      {"2.0.0.0", "3.0.0.0", false},   {"0.9.9.9", "1.5.1.68", false},
      {"1.5.1.68", "1.5.1.68", false}, {"1.5.2.0", "1.5.1.68", false},
      {"1.5", "1.5.1.68", false},      {"1.5.0.7", "1.5.1", false},
      {"1.5.0.70000", "1.6.0.0", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ru::sourceCanUpdate(c.installed, c.target), c.want) << c.installed << " " << c.target;
}

// ---- The process rules --------------------------------------------------------

TEST(RustDeskBackgroundProcess, ImageFirstArgumentAndSwitch) {
  // Both the image and the first argument must name the installed executable. Slashes, case, "."
  // and ".." are resolved. At most one further argument is allowed, and it must be exactly
  // --service, --server or --tray in lower case.
  struct Case {
    std::string image;
    std::vector<std::string> args;
    bool want;
  } cases[] = {
      {kInstalled, {kInstalled}, true},
      {kInstalled, {kInstalled, "--service"}, true},
      {kInstalled, {kInstalled, "--server"}, true},
      {kInstalled, {kInstalled, "--tray"}, true},
      {"c:/PROGRAM FILES/rustdesk/./RustDesk.exe",
       {"C:\\Program Files\\RustDesk\\..\\RustDesk\\rustdesk.EXE"},
       true},
      {kInstalled, {kInstalled, "--TRAY"}, false},
      {kInstalled, {kInstalled, "--tray", "--server"}, false},
      {kInstalled, {kInstalled, "--connect"}, false},
      {kInstalled, {}, false},
      {kInstalled, {"RustDesk.exe"}, false},
      {"C:\\Other\\RustDesk.exe", {kInstalled}, false},
      {kInstalled, {"C:\\Other\\RustDesk.exe"}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ru::rustDeskBackgroundProcess(kInstalled, c.image, c.args), c.want)
        << c.image << " " << c.args.size();
}

// An answer laid out as the system returns it: the counted string, then
// the text (UTF-16LE) with its terminator.
struct Answer {
  // A 16-byte header comes first: the length at byte 0, the maximum at byte 2 and the text address
  // at byte 8, as in a 64-bit UNICODE_STRING. The text starts at byte 16.
  std::vector<uint8_t> bytes;
  // The address the buffer is taken to start at in the other process. The text address is checked
  // against the range from base to base plus returned.
  uint64_t base = 0x7f0000001000;
  // The byte count the query reports; the cases shrink or grow it relative to bytes.size().
  uint32_t returned = 0;

  // For the 47-character test line, bytes is 16 + 94 + 2 = 112, the length is 94, the maximum is
  // 96 and returned is 112.
  explicit Answer(const std::u16string& text) {
    bytes.resize(16 + text.size() * 2 + 2);
    setLength(static_cast<uint16_t>(text.size() * 2));
    uint16_t maximum = static_cast<uint16_t>(text.size() * 2 + 2);
    std::memcpy(bytes.data() + 2, &maximum, 2);
    setAddress(base + 16);
    std::memcpy(bytes.data() + 16, text.data(), text.size() * 2);
    returned = static_cast<uint32_t>(bytes.size());
  }
  void setLength(uint16_t n) { std::memcpy(bytes.data(), &n, 2); }
  void setAddress(uint64_t a) { std::memcpy(bytes.data() + 8, &a, 8); }
  std::string split() const {
    auto r = ru::commandLineArguments(bytes, returned, base);
    if (!r.ok()) return r.error().text();
    std::string out;
    for (const auto& a : *r) out += "[" + a + "]";
    return out;
  }
};

TEST(CommandLineArguments, CountedStringChecks) {
  // The base answer is 112 bytes with a 94-byte text. Each change below breaks one of the checks
  // on the returned size, the length or the address.
  const std::u16string line = u"\"C:\\Program Files\\RustDesk\\RustDesk.exe\" --tray";
  const std::string whole = "[C:\\Program Files\\RustDesk\\RustDesk.exe][--tray]";
  struct Case {
    const char* what;
    std::function<void(Answer&)> change;
    std::string want;
  } cases[] = {
      {"as the system returns it", [](Answer&) {}, whole},
      {"without the terminator", [](Answer& a) { a.returned -= 2; }, whole},
      {"returned shorter than the counted string", [](Answer& a) { a.returned = 15; },
       ru::kInvalidCommandLineBuffer},
      {"returned longer than the buffer", [](Answer& a) { ++a.returned; },
       ru::kInvalidCommandLineBuffer},
      {"zero length", [](Answer& a) { a.setLength(0); }, ru::kInvalidProcessCommandLine},
      {"odd length", [](Answer& a) { a.setLength(7); }, ru::kInvalidProcessCommandLine},
      {"text past the returned bytes",
       [](Answer& a) { a.returned -= 4; },
       ru::kInvalidProcessCommandLine},
      {"length past the buffer",
       [](Answer& a) { a.setLength(static_cast<uint16_t>(a.bytes.size())); },
       ru::kInvalidProcessCommandLine},
      {"address before the buffer", [](Answer& a) { a.setAddress(a.base - 2); },
       ru::kInvalidProcessCommandLine},
      {"address past the buffer", [](Answer& a) { a.setAddress(a.base + a.returned + 2); },
       ru::kInvalidProcessCommandLine},
      {"address that wraps around", [](Answer& a) { a.setAddress(a.base - 0x10000000000ull); },
       ru::kInvalidProcessCommandLine},
      {"text that starts later, still inside",
       [](Answer& a) {
         // The text now starts at byte 18, skipping the opening quote. A length of 4 bytes is two
         // characters, so only "C:" is read.
         a.setAddress(a.base + 18);
         a.setLength(4);
       },
       "[C:]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Answer a(line);
    c.change(a);
    EXPECT_EQ(a.split(), c.want);
  }
  // UTF-16: a pair is one letter; a lone surrogate becomes U+FFFD.
  EXPECT_EQ(Answer(u"x \u00e9t\u00e9 \U0001F600").split(), "[x][\xC3\xA9t\xC3\xA9][\xF0\x9F\x98\x80]");
  std::u16string lone = u"x y";
  // The last character is replaced by an unpaired high surrogate.
  lone[2] = 0xD800;
  EXPECT_EQ(Answer(lone).split(), "[x][\xEF\xBF\xBD]");
}

}  // namespace
