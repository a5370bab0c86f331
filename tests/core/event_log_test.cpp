/*
 * Tests core::appendAgentEvent on a simulated file system. Each call checks the event and the
 * outcome, then writes one JSON line to agent.jsonl in the given directory. When the active file's
 * size plus the new line would pass kAgentLogLimit, the file becomes .1, older generations shift
 * down to .3, and the line starts a new file. The tests cover field order, validation, the exact
 * boundary, missing generations, eight threads appending at once, and failing move, write, flush
 * and junction paths.
 */
#include "core/event_log.h"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>
#include <vector>

#include "platform/system_error.h"
#include "support/sim_machine.h"

namespace {

// With this fixed time, every line written for service/started is byte for byte kLine.
const base::TimePoint kAt = *base::parseRFC3339("2026-03-01T08:00:00Z");
const std::string kLine =
    "{\"schema\":1,\"at\":\"2026-03-01T08:00:00Z\",\"agent_version\":\"0.3.25\","
    "\"event\":\"service\",\"outcome\":\"started\"}\n";

class EventLogTest : public dravix::testing::SimMachineTest {
 protected:
  const std::string logs = "C:\\ProgramData\\dRAVix\\Agent\\logs";
  const std::string active = logs + "\\agent.jsonl";
  // Only the logs directory is created; each test writes its own active file and generations.
  void SetUp() override { sim.makeDirectories(logs); }

  // Splits a file into lines without their newlines, so a final newline adds no empty line to the
  // count.
  std::vector<std::string> lines(const std::string& path) {
    std::vector<std::string> out;
    std::istringstream in(sim.readFile(path));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
};

TEST_F(EventLogTest, AppendsOneLineInFieldOrder) {
  ASSERT_FALSE(core::appendAgentEvent(logs, kAt, "service", "started"));
  ASSERT_FALSE(core::appendAgentEvent(logs, kAt, "cycle", "retry-required"));
  EXPECT_EQ(sim.readFile(active),
            kLine +
                "{\"schema\":1,\"at\":\"2026-03-01T08:00:00Z\",\"agent_version\":\"0.3.25\","
                "\"event\":\"cycle\",\"outcome\":\"retry-required\"}\n");
}

TEST_F(EventLogTest, EventAndOutcomeAreCheckedSeparately) {
  struct Case {
    std::string event, outcome, error;
  };
  for (const auto& c : std::vector<Case>{{"cycle", "started", ""},
                                         {"local-uninstaller", "connected", ""},
                                         {"Service", "started", core::kInvalidEvent},
                                         {"update", "started", core::kInvalidEvent},
                                         {"service", "running", core::kInvalidOutcome},
                                         {"service", "", core::kInvalidOutcome}}) {
    auto err = core::appendAgentEvent(logs, kAt, c.event, c.outcome);
    EXPECT_EQ(err.text(), c.error) << c.event << "/" << c.outcome;
  }
  // Only the two accepted cases wrote a line; a rejected event or outcome writes nothing.
  EXPECT_EQ(lines(active).size(), 2u);
}

// The active file rotates when its size plus the new line would pass the
// limit: generations move down by one, ".3" is discarded, the new line
// starts a fresh file. At exactly the limit nothing rotates.
TEST_F(EventLogTest, RotatesAtTheLimitKeepingThreeGenerations) {
  for (bool overLimit : {true, false}) {
    SCOPED_TRACE(overLimit);
    // The filler is limit - line size - 1 characters plus a newline, so with overLimit false the
    // filler plus kLine is exactly the limit. For example, a limit of 100 and a 90-byte line give
    // 10 bytes of filler and 100 in all, with no rotation. The extra byte makes it 101 and forces
    // a rotation.
    std::string filler(core::kAgentLogLimit - kLine.size() + (overLimit ? 1 : 0) - 1, 'x');
    filler += "\n";
    sim.writeFile(active, filler);
    sim.writeFile(active + ".1", "gen1\n");
    sim.writeFile(active + ".2", "gen2\n");
    sim.writeFile(active + ".3", "gen3\n");

    ASSERT_FALSE(core::appendAgentEvent(logs, kAt, "service", "started"));
    if (overLimit) {
      EXPECT_EQ(sim.readFile(active), kLine);
      // Every generation moved down one: .3 now holds what .2 held, and gen3 is gone.
      EXPECT_EQ(sim.readFile(active + ".1"), filler);
      EXPECT_EQ(sim.readFile(active + ".2"), "gen1\n");
      EXPECT_EQ(sim.readFile(active + ".3"), "gen2\n");
    } else {
      // Without rotation the line was appended in place, and the generations are untouched.
      EXPECT_EQ(sim.readFile(active).size(), core::kAgentLogLimit);
      EXPECT_EQ(sim.readFile(active + ".1"), "gen1\n");
      EXPECT_EQ(sim.readFile(active + ".3"), "gen3\n");
    }
  }
}

TEST_F(EventLogTest, MissingGenerationsAreNoObstacle) {
  // Only the active file exists, already at the limit, so one line rotates it. Nothing appears at
  // .2 or .3 from the missing generations.
  sim.writeFile(active, std::string(core::kAgentLogLimit, 'x'));
  ASSERT_FALSE(core::appendAgentEvent(logs, kAt, "service", "started"));
  EXPECT_EQ(sim.readFile(active), kLine);
  EXPECT_EQ(sim.readFile(active + ".1").size(), core::kAgentLogLimit);
  EXPECT_FALSE(sim.exists(active + ".2"));
  EXPECT_FALSE(sim.exists(active + ".3"));
}

// Many writers in one process: every line whole, every line kept, and the
// log rotates exactly once on the way.
TEST_F(EventLogTest, ConcurrentWritersNeverInterleaveOrRotateTwice) {
  constexpr int kThreads = 8, kPerThread = 40;
  // The filler leaves room for exactly ten lines, so the tenth append reaches the limit and the
  // eleventh rotates.
  constexpr int kRoom = 10;  // lines that still fit before the rotation
  std::string filler(core::kAgentLogLimit - kRoom * kLine.size() - 1, 'x');
  filler += "\n";
  sim.writeFile(active, filler);
  sim.writeFile(active + ".1", "gen1\n");

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i)
        EXPECT_FALSE(core::appendAgentEvent(logs, kAt, "service", "started"));
    });
  for (auto& t : threads) t.join();

  auto rotated = lines(active + ".1");
  // The rotated file holds the filler line and the ten lines that fitted.
  ASSERT_EQ(rotated.size(), kRoom + 1u);
  EXPECT_EQ(rotated[0], filler.substr(0, filler.size() - 1));
  EXPECT_EQ(sim.readFile(active + ".2"), "gen1\n");
  EXPECT_FALSE(sim.exists(active + ".3"));
  auto current = lines(active);
  // 8 x 40 = 320 appends; ten went into .1 and 310 into the new file. A second rotation would have
  // pushed lines into .2 and changed these counts.
  EXPECT_EQ(current.size(), kThreads * kPerThread - kRoom);
  // Each line must equal kLine whole, so any interleaved write shows up as a mismatch.
  for (std::size_t i = 1; i < rotated.size(); ++i) EXPECT_EQ(rotated[i] + "\n", kLine);
  for (const auto& l : current) EXPECT_EQ(l + "\n", kLine);
}

TEST_F(EventLogTest, FailuresAreReportedAndLoseNothing) {
  // A rotation step that fails for another reason than a missing file stops
  // the append: the line is not written and the files stay as they were.
  std::string full(core::kAgentLogLimit, 'x');
  sim.writeFile(active, full);
  sim.writeFile(active + ".1", "gen1\n");
  // Moving .1 to .2 fails with access denied while the active file is already at the limit.
  sim.addFault("file.move", active + ".1", platform::sim::FaultAction::Fail,
               platform::kErrorAccessDenied);
  auto err = core::appendAgentEvent(logs, kAt, "service", "started");
  EXPECT_TRUE(err.hasCode(platform::kErrorAccessDenied)) << err.text();
  // The move error ends the append before the active file is touched.
  EXPECT_EQ(sim.readFile(active), full);
  EXPECT_EQ(sim.readFile(active + ".1"), "gen1\n");

  // Write and flush failures are joined into one error.
  sim.writeFile(active, "");
  // Both the write and the flush fail; the error joins their system messages with "; ", write
  // first.
  sim.addFault("file.write", active, platform::sim::FaultAction::Fail, platform::kErrorDiskFull);
  sim.addFault("file.flush", active, platform::sim::FaultAction::Fail, platform::kErrorWriteFault);
  err = core::appendAgentEvent(logs, kAt, "service", "started");
  EXPECT_EQ(err.text(), platform::systemMessage(platform::kErrorDiskFull) + "; " +
                            platform::systemMessage(platform::kErrorWriteFault));

  // A path through a junction is refused before anything is touched.
  sim.makeDirectories("C:\\Elsewhere");
  // linked is a junction to Elsewhere; the append must refuse it and create no file at the target.
  sim.makeJunction("C:\\ProgramData\\dRAVix\\Agent\\linked", "C:\\Elsewhere");
  err = core::appendAgentEvent("C:\\ProgramData\\dRAVix\\Agent\\linked", kAt, "service", "started");
  EXPECT_EQ(err.text(), "reparse path rejected");
  EXPECT_FALSE(sim.exists("C:\\Elsewhere\\agent.jsonl"));
}

}  // namespace
