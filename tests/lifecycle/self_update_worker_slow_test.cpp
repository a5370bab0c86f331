// The update worker's bounded waits at their product lengths: a service
// that ignores its stop (45 s), an executable held past the install's
// retries (10 s), and a new agent that never confirms a cycle (120 s).
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "lifecycle/self_update_state.h"
#include "lifecycle/self_update_worker.h"
#include "platform/files.h"
#include "platform/sim/admin.h"
#include "platform/sim/programs.h"
#include "platform/system_error.h"
#include "support/sim_machine.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class SelfUpdateWaits : public dravix::testing::SimMachineTest {
 protected:
  const product::ProductLayout layout =
      product::productLayout("C:\\Program Files", "C:\\ProgramData");
  const std::string package = lifecycle::selfUpdatePath(layout, "package.exe");
};

TEST_F(SelfUpdateWaits, EachEndsAfterItsFullLength) {
  const std::string image = "C:\\Program Files\\Helper\\helper.exe";
  ASSERT_FALSE(platform::sim::addProgram(image, SERVICE_HELPER));
  auto scm = platform::connectServiceManager(platform::ServiceAccess::All);
  ASSERT_TRUE(scm.ok());
  platform::ServiceCreateParams p;
  p.name = "dRAVixAgent";
  p.binaryPathName = "\"" + image + "\" serve";
  auto service = scm->create(p);
  ASSERT_TRUE(service.ok());
  // The stopped report hangs: the stop is taken but never finishes.
  ASSERT_FALSE(platform::sim::addFault(
      {"service.report", "dRAVixAgent", platform::sim::FaultAction::Hang, 0, 1, 1}));
  ASSERT_FALSE(service->start());
  // The stop is only meaningful against a running service, so the start must have completed first;
  // otherwise the 45 s stop wait below would have nothing to time.
  ASSERT_FALSE(lifecycle::waitSelfService(*service, platform::ServiceState::Running, 10s));

  sim.writeFile(layout.Executable, "old agent");
  sim.writeFile(package, "new agent");
  // A default-constructed SelfUpdateTiming carries the product limits that the three measurements
  // below check.
  auto actions = lifecycle::selfUpdateActions(*service, layout, package, "0.3.26",
                                              lifecycle::SelfUpdateTiming{});

  // Each wait is timed from its own start. The lower bound shows the full limit was spent, and the
  // upper bound allows a few seconds of slack (45 to 50 s here).
  auto started = Clock::now();
  EXPECT_EQ(actions.stop().text(), "agent service state timeout");
  EXPECT_GE(Clock::now() - started, 45s);
  EXPECT_LT(Clock::now() - started, 50s);

  // A read handle that shares only reading blocks replacing the executable. The install keeps
  // retrying until its limit, then returns access denied and leaves the old file.
  auto held = platform::openFile(layout.Executable, {platform::kAccessRead, platform::kShareRead,
                                                     platform::Disposition::OpenExisting});
  ASSERT_TRUE(held.ok());
  started = Clock::now();
  EXPECT_TRUE(actions.install().hasCode(platform::kErrorAccessDenied));
  EXPECT_GE(Clock::now() - started, 10s);
  EXPECT_LT(Clock::now() - started, 13s);
  EXPECT_EQ(sim.readFile(layout.Executable), "old agent");

  started = Clock::now();
  // An installedAt of 0 would accept any later status, but nothing has written an inventory or
  // connection status. The wait can only run out.
  EXPECT_EQ(lifecycle::waitSelfUpdateHealth("0.3.26", 0, layout).text(),
            "new agent did not confirm authenticated cycle");
  EXPECT_GE(Clock::now() - started, 120s);
  EXPECT_LT(Clock::now() - started, 125s);
}

}  // namespace
