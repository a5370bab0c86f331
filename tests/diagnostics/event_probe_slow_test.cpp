// The event probe's own three-second deadline, in real time: events that
// take 200 ms each to arrive end it after fifteen, without error.
#include <gtest/gtest.h>

#include <chrono>

#include "diagnostics/event_probe.h"
#include "platform/sim/admin.h"
#include "platform/sim/testing.h"
#include "support/sim_machine.h"

namespace {

class EventProbeSlowTest : public dravix::testing::SimMachineTest {};

TEST_F(EventProbeSlowTest, TheDefaultDeadlineEndsTheProbe) {
  const auto now = std::chrono::system_clock::now();
  for (uint32_t m = 1; m <= 40; ++m) {
    platform::sim::SimEvent e;
    e.provider = "Disk";
    e.id = m;
    e.at = now - std::chrono::minutes(m);
    ASSERT_FALSE(platform::sim::addEvent(e));
  }
  platform::sim::FaultRule delay;
  delay.op = std::string(platform::sim::kOpEventNext);
  delay.object = "System";
  delay.action = platform::sim::FaultAction::Delay;
  delay.count = 100;
  delay.delayMs = 200;
  ASSERT_FALSE(platform::sim::addFault(delay));

  const auto start = std::chrono::steady_clock::now();
  auto got = diagnostics::diagnosticEvents("System");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(got.Err) << got.Err.text();
  // Fifteen start before 3 s pass; a slow machine may fit one fewer.
  EXPECT_GE(got.Events.size(), 14u);
  EXPECT_LE(got.Events.size(), 15u);
  EXPECT_LT(took, std::chrono::milliseconds(3400));
  EXPECT_EQ(platform::sim::openEventLogHandles(), 0);
}

}  // namespace
