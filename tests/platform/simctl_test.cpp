// simctl as a user runs it: a separate process on a machine of its own or
// on the test's machine.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/sddl.h"
#include "platform/security.h"
#include "platform/sim/internal.h"
#include "platform/sim/testing.h"
#include "scenario.h"
#include "support/child_process.h"
#include "support/sim_machine.h"

namespace {

namespace sim = platform::sim;
using dravix::testing::ChildResult;
using dravix::testing::runChild;
using dravix::testing::SimMachineTest;

// Fixture that runs the simctl binary as a child process next to the test's own simulated machine
// `sim`. Without --root, the children act on that machine, as the fault, host-map and process
// tests show by reading their effects back in-process.
class Simctl : public SimMachineTest {
 protected:
  // SIMCTL becomes argv[0], so callers pass only simctl's own arguments; runChild collects the
  // exit code, stdout and stderr.
  static ChildResult simctl(std::vector<std::string> args) {
    args.insert(args.begin(), SIMCTL);
    return runChild(args);
  }
  // A directory inside the test's temporary folder (removed with it).
  std::string scratch(const std::string& name) const {
    // The parent of the machine root is the test's temporary folder, so a root of /tmp/t/root
    // gives /tmp/t/other for "other". The path need not exist, and the init and "nothing" cases
    // rely on that.
    return std::filesystem::path(sim.root()).parent_path().string() + "/" + name;
  }
};

// Covers creating, configuring and showing a machine other than the test's own, and the exit codes
// simctl uses for bad input.
TEST_F(Simctl, InitShowAndSetAnotherMachine) {
  const std::string other = scratch("other");
  auto init = simctl({"init", other});
  ASSERT_EQ(init.exitCode, 0) << init.err;
  EXPECT_TRUE(std::filesystem::is_directory(other + "/drive_c/Windows/System32"));
  // A second init on the same path exits 1 instead of overwriting.
  EXPECT_EQ(simctl({"init", other}).exitCode, 1);  // never over an existing machine

  // Every setting is passed with --root, so only the other machine changes. A version string of
  // "6.3.9600" comes back from show as versionMajor 6 and versionBuild 9600.
  for (const auto& kv :
       std::vector<std::pair<std::string, std::string>>{{"version", "6.3.9600"},
                                                        {"elevated", "false"},
                                                        {"token-user", "S-1-5-18"},
                                                        {"pause-divisor", "60"},
                                                        {"program-data", "D:\\Data"}}) {
    auto set = simctl({"--root", other, "set", kv.first, kv.second});
    EXPECT_EQ(set.exitCode, 0) << kv.first << ": " << set.err;
  }
  auto show = simctl({"show", other});
  ASSERT_EQ(show.exitCode, 0) << show.err;
  // show prints the machine as one JSON object with camelCase keys.
  auto j = nlohmann::json::parse(show.out);
  EXPECT_EQ(j["versionMajor"], 6);
  EXPECT_EQ(j["versionBuild"], 9600);
  EXPECT_EQ(j["elevated"], false);
  EXPECT_EQ(j["tokenUser"], "S-1-5-18");
  EXPECT_EQ(j["pauseDivisor"], 60);
  EXPECT_EQ(j["programData"], "D:\\Data");
  // The test's own machine was not touched.
  EXPECT_EQ(sim::readMachine()->versionMajor, 10u);

  struct Bad {
    std::vector<std::string> args;
    int exitCode;
  };
  // Exit code 2 marks a usage error: an unknown setting, no verb, an unknown verb, or an unknown
  // fault action. Exit code 1 marks a value that was refused: a zero divisor, "10.0" as a version,
  // "yes" for wow64, or a relative program-data path. Every case must also write something to
  // stderr.
  for (const auto& b : {Bad{{"set", "colour", "blue"}, 2}, Bad{{"set", "pause-divisor", "0"}, 1},
                        Bad{{"set", "version", "10.0"}, 1}, Bad{{"set", "wow64", "yes"}, 1},
                        Bad{{"set", "program-data", "relative"}, 1}, Bad{{}, 2},
                        Bad{{"frobnicate"}, 2}, Bad{{"fault", "add", "op", "x", "explode"}, 2}}) {
    std::vector<std::string> args = {"--root", other};
    args.insert(args.end(), b.args.begin(), b.args.end());
    auto r = simctl(args);
    EXPECT_EQ(r.exitCode, b.exitCode) << ::testing::PrintToString(b.args);
    EXPECT_FALSE(r.err.empty());
  }
  // A root with no machine under it fails with exit 1 and the kMachineNotSet text, prefixed with
  // "simctl: ".
  auto unset = simctl({"--root", scratch("nothing"), "pids"});
  EXPECT_EQ(unset.exitCode, 1);
  EXPECT_EQ(unset.err, std::string("simctl: ") + sim::kMachineNotSet + "\n");
}

// Checks that fault rules are stored on the machine and applied to later processes. Matching
// ignores case, a count limits how often a rule fires, and a fired rule is used up.
TEST_F(Simctl, FaultsAddedFromTheShellReachTheNextProcess) {
  // The rules are added by a shell script, as a developer would, and then
  // obeyed by simctl itself.
  auto script = runChild({"/bin/sh", "-c",
                          "\"$0\" fault add file.attributes 'C:\\Windows' fail 5 1 && "
                          "\"$0\" fault add file.list 'c:\\users' exit && "
                          "\"$0\" fault list",
                          SIMCTL});
  ASSERT_EQ(script.exitCode, 0) << script.err;
  // With `sh -c CMD ARG`, ARG becomes $0, so "$0" runs SIMCTL. The list keeps insertion order and
  // prints a count of 1 for the exit rule that was added without one.
  EXPECT_EQ(script.out,
            "file.attributes C:\\Windows fail 5 1\n"
            "file.list c:\\users exit 1\n");

  // The fail rule with count 1 fires on the first listing. The same directory in other letter case
  // then lists normally because that single use is spent.
  auto denied = simctl({"ls", "C:\\Windows"});
  EXPECT_EQ(denied.exitCode, 1);
  EXPECT_EQ(denied.err, "simctl: Access is denied.\n");
  auto listed = simctl({"ls", "C:\\WINDOWS"});
  EXPECT_EQ(listed.exitCode, 0) << listed.err;
  EXPECT_NE(listed.out.find("0x00000010 0 System32\n"), std::string::npos) << listed.out;

  auto crashed = simctl({"ls", "C:\\Users"});
  EXPECT_EQ(crashed.exitCode, 99);
  EXPECT_EQ(crashed.out, "");  // a crash: even buffered output is lost
  EXPECT_EQ(simctl({"fault", "list"}).out, "");

  // A hang rule is only added and cleared, never triggered; clear empties the list that the test
  // reads in-process.
  ASSERT_EQ(simctl({"fault", "add", "file.open", "*", "hang"}).exitCode, 0);
  ASSERT_EQ(simctl({"fault", "clear"}).exitCode, 0);
  EXPECT_TRUE(sim::listFaults()->empty());
}

TEST_F(Simctl, HostMapTrustAndSecurity) {
  // The host key must be host:port and is stored lowercased. The target port must fit in 16 bits,
  // so "noport" and 70000 exit 1.
  ASSERT_EQ(simctl({"host", "map", "Enroll.Example:443", "40001"}).exitCode, 0);
  ASSERT_EQ(simctl({"host", "map", "exec.example:24445", "40002"}).exitCode, 0);
  EXPECT_EQ(simctl({"host", "map", "noport", "40003"}).exitCode, 1);
  EXPECT_EQ(simctl({"host", "map", "a:1", "70000"}).exitCode, 1);
  auto map = sim::readHostMap(sim.root());
  ASSERT_TRUE(map.ok());
  EXPECT_EQ(*map, (std::map<std::string, uint16_t>{{"enroll.example:443", 40001},
                                                   {"exec.example:24445", 40002}}));

  // The PEM files sit outside the machine root. trust add copies a certificate into root/trust
  // under its file name and refuses a file that holds no certificate.
  const std::string pem = scratch("ca.pem");
  std::ofstream(pem) << "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  const std::string junk = scratch("junk.pem");
  std::ofstream(junk) << "not a certificate\n";
  ASSERT_EQ(simctl({"trust", "add", pem}).exitCode, 0);
  EXPECT_EQ(simctl({"trust", "add", junk}).exitCode, 1);
  EXPECT_TRUE(std::filesystem::exists(sim.root() + "/trust/ca.pem"));
  EXPECT_FALSE(std::filesystem::exists(sim.root() + "/trust/junk.pem"));

  // The lowercase path still resolves, and simctl's output is exactly formatSddl of the descriptor
  // that readSecurity returns in-process.
  auto sd = platform::readSecurity("C:\\Program Files");
  ASSERT_TRUE(sd.ok()) << sd.error().text();
  auto shown = simctl({"security", "c:\\program files"});
  EXPECT_EQ(shown.exitCode, 0) << shown.err;
  EXPECT_EQ(shown.out, base::formatSddl(*sd) + "\n");
}

TEST_F(Simctl, ScenarioSectionsAndTheLedger) {
  namespace scenario = fixtures::scenario;
  // scenario set takes a section name and either a whole JSON object or, as in the parallel run, a
  // key and a value.
  ASSERT_EQ(simctl({"scenario", "set", "rustdesk", R"({"id": "7", "exit": {"--get-id": 3}})"})
                .exitCode,
            0);
  // Writers in parallel processes, each setting a key of its own: none is lost.
  auto parallel = runChild({"/bin/sh", "-c",
                            "for i in 1 2 3 4 5 6 7 8; do \"$0\" scenario set vendor k$i $i & done; "
                            "wait",
                            SIMCTL});
  // The eight background writers race on the same scenario file; `wait` holds the shell until all
  // of them have finished.
  ASSERT_EQ(parallel.exitCode, 0) << parallel.err;
  auto vendor = scenario::readSection(sim.root(), "vendor");
  ASSERT_TRUE(vendor.ok()) << vendor.error().text();
  EXPECT_EQ(*vendor, (nlohmann::json{{"k1", 1}, {"k2", 2}, {"k3", 3}, {"k4", 4},
                                     {"k5", 5}, {"k6", 6}, {"k7", 7}, {"k8", 8}}));
  auto rustdesk = simctl({"scenario", "show", "rustdesk"});
  ASSERT_EQ(rustdesk.exitCode, 0) << rustdesk.err;
  EXPECT_EQ(nlohmann::json::parse(rustdesk.out), (nlohmann::json{{"id", "7"}, {"exit", {{"--get-id", 3}}}}));
  // A section never set shows as {}. show with no section prints the whole scenario, which here
  // has exactly the two sections written above.
  EXPECT_EQ(nlohmann::json::parse(simctl({"scenario", "show", "msiexec"}).out), nlohmann::json::object());
  auto all = simctl({"scenario", "show"});
  EXPECT_EQ(nlohmann::json::parse(all.out).size(), 2u) << all.out;
  // Text that is not JSON and JSON that is not an object are both refused with exit 1. An unknown
  // scenario verb is a usage error.
  for (const auto& bad : std::vector<std::vector<std::string>>{
           {"scenario", "set", "msiexec", "{not json"}, {"scenario", "set", "msiexec", "[1]"}}) {
    auto r = simctl(bad);
    EXPECT_EQ(r.exitCode, 1) << bad.back();
    EXPECT_FALSE(r.err.empty());
  }
  EXPECT_EQ(simctl({"scenario", "frob"}).exitCode, 2);

  // appendLedger returns a falsy error on success and adds the program name itself; the fourth
  // entry, which brings its own "program", is refused. ledger filters by program and prints
  // compact JSON, one entry per line with keys sorted. readLedger counts the three stored entries.
  ASSERT_FALSE(scenario::appendLedger(sim.root(), "msiexec", {{"args", {"/i", "a.msi"}}}));
  ASSERT_FALSE(scenario::appendLedger(sim.root(), "vendor", {{"args", nlohmann::json::array()}}));
  ASSERT_FALSE(scenario::appendLedger(sim.root(), "msiexec", {{"args", {"/x", "{X}"}}}));
  EXPECT_TRUE(scenario::appendLedger(sim.root(), "msiexec", {{"program", "other"}}));
  auto ledger = simctl({"scenario", "ledger", "msiexec"});
  EXPECT_EQ(ledger.out,
            "{\"args\":[\"/i\",\"a.msi\"],\"program\":\"msiexec\"}\n"
            "{\"args\":[\"/x\",\"{X}\"],\"program\":\"msiexec\"}\n");
  EXPECT_EQ(scenario::readLedger(sim.root())->size(), 3u);

  // A damaged scenario is reported, not taken for an empty one.
  std::ofstream(sim.root() + "/" + scenario::kScenarioFile) << R"({"vendor": 5})";
  EXPECT_FALSE(scenario::readSection(sim.root(), "vendor").ok());
  EXPECT_EQ(simctl({"scenario", "set", "vendor", "{}"}).exitCode, 1);
  EXPECT_TRUE(scenario::readSection(sim.root(), "msiexec").ok());
}

// Rows planted from the shell are what the process queries see, until
// removed.
TEST_F(Simctl, ProcessRowsPlantedFromTheShell) {
  // The arguments are the image path, the command line, then name/value pairs for parent, session
  // and token. The new row's id is printed on stdout.
  auto plant = simctl({"process", "plant", "C:\\Program Files\\RustDesk\\RustDesk.exe",
                       "\"C:\\Program Files\\RustDesk\\RustDesk.exe\" --tray", "parent", "77",
                       "session", "1", "token", "S-1-5-21-1-2-3-1001"});
  ASSERT_EQ(plant.exitCode, 0) << plant.err;
  // stoul stops at the trailing newline, so the raw output parses.
  const uint32_t id = static_cast<uint32_t>(std::stoul(plant.out));
  auto rows = sim::processTable();
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].id, id);
  EXPECT_EQ((*rows)[0].parentId, 77u);
  EXPECT_EQ((*rows)[0].session, 1u);
  EXPECT_EQ((*rows)[0].tokenUser, "S-1-5-21-1-2-3-1001");
  EXPECT_TRUE((*rows)[0].planted);
  auto list = simctl({"process", "list"});
  ASSERT_EQ(list.exitCode, 0) << list.err;
  // With a single row, list output parses as that one JSON object.
  auto row = nlohmann::json::parse(list.out);
  EXPECT_EQ(row["command_line"], "\"C:\\Program Files\\RustDesk\\RustDesk.exe\" --tray");
  EXPECT_EQ(row["id"], id);

  // A name without a value, and a non-numeric parent, are usage errors (2). Removing an id that is
  // already gone exits 1.
  EXPECT_EQ(simctl({"process", "plant", "x.exe", "x", "parent"}).exitCode, 2);
  EXPECT_EQ(simctl({"process", "plant", "x.exe", "x", "parent", "many"}).exitCode, 2);
  EXPECT_EQ(simctl({"process", "remove", std::to_string(id)}).exitCode, 0);
  EXPECT_TRUE(sim::processTable()->empty());
  EXPECT_EQ(simctl({"process", "remove", std::to_string(id)}).exitCode, 1);
}

}  // namespace
