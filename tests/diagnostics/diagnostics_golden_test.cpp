// The whole diagnostic report of a populated simulated machine as the
// agent's "diagnostics" verb prints it, against a golden copy: every
// record's keys in their order, the probes' filtering and the codes. The
// values that change from run to run (times relative to now, the test
// process's ID) are replaced by markers before the comparison.
//
// DRAVIX_UPDATE_GOLDEN=1 rewrites the golden copy from the run.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "support/child_process.h"
#include "support/diagnostics_machine.h"
#include "support/sim_machine.h"

namespace {

using Json = nlohmann::ordered_json;

// Times in the report that depend on when the test runs.
void markVariableValues(Json& node, const std::string& key, uint32_t testPid) {
  if (node.is_object()) {
    for (auto& [k, v] : node.items()) markVariableValues(v, k, testPid);
  } else if (node.is_array()) {
    for (auto& v : node) markVariableValues(v, key, testPid);
  } else if ((key == "collected_at" || key == "at") && node.is_string()) {
    node = "<time>";
  } else if (key == "pid" && node == testPid) {
    node = "<test process>";
  }
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class DiagnosticsGolden : public dravix::testing::SimMachineTest {};

TEST_F(DiagnosticsGolden, VerbPrintsTheWholeDocumentOfAPopulatedMachine) {
  const auto pid = static_cast<uint32_t>(::getpid());
  dravix::testing::populateDiagnosticsMachine(sim, pid);
  auto run = dravix::testing::runChild({DRAVIX_AGENT, "diagnostics"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  auto printed = Json::parse(run.out, nullptr, false);
  ASSERT_FALSE(printed.is_discarded()) << run.out;
  // Times are written in the report's own forms before they are marked.
  const std::string collectedAt = printed["details"]["collected_at"];
  EXPECT_EQ(collectedAt.size(), 20u) << collectedAt;
  for (const auto& event : printed["details"]["events"])
    EXPECT_EQ(event["at"].get<std::string>().back(), 'Z') << event;
  markVariableValues(printed, "", pid);
  const std::string got = printed.dump(2) + "\n";

  const std::string golden = std::string(GOLDEN_DIR) + "/diagnostics_report.json";
  if (const char* update = std::getenv("DRAVIX_UPDATE_GOLDEN"); update && *update == '1') {
    std::ofstream(golden, std::ios::binary | std::ios::trunc) << got;
    GTEST_SKIP() << "golden copy rewritten";
  }
  EXPECT_EQ(got, readFile(golden));
}

}  // namespace
