/*
 * Runs the service host against a simulated machine, with a fake control channel on the service
 * manager's side. The channel gives out controls that the test queues and records every status
 * report. executeService runs on its own thread with a worker whose cycle is scripted per test.
 * The tests check the status sequence, the exit code, the event log lines and the files left in
 * the state directory. The last test runs the generic inventory loop, whose pauses the simulated
 * machine shortens.
 */
#include "core/service_host.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <sstream>

#include "core/event_log.h"
#include "platform/system_error.h"
#include "support/sim_machine.h"

namespace {

using platform::ServiceState;

// The manager's side of the control channel: controls queued by the test,
// status reports recorded. A queued nullopt closes the channel.
class FakeChannel : public platform::ServiceControlChannel {
 public:
  // The report is stored under the lock because the host thread reports while the test thread may
  // be reading reports(). It always succeeds.
  base::Error report(const platform::ServiceStatus& s) override {
    std::lock_guard<std::mutex> hold(m_);
    reports_.push_back(s);
    return base::Error();
  }
  std::optional<uint32_t> next() override {
    std::unique_lock<std::mutex> hold(m_);
    // Blocks until the test queues something, so the host's control loop waits here. Each test
    // must send a stop, a shutdown or a nullopt before joining the host thread, or the join never
    // returns.
    cv_.wait(hold, [this] { return !controls_.empty(); });
    auto c = controls_.front();
    controls_.pop_front();
    return c;
  }
  void send(std::optional<uint32_t> c) {
    std::lock_guard<std::mutex> hold(m_);
    controls_.push_back(c);
    cv_.notify_all();
  }
  std::vector<platform::ServiceStatus> reports() {
    std::lock_guard<std::mutex> hold(m_);
    return reports_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::optional<uint32_t>> controls_;
  std::vector<platform::ServiceStatus> reports_;
};

// A one-shot signal between the worker and the test.
struct Signal {
  std::mutex m;
  std::condition_variable cv;
  bool set = false;
  void fire() {
    std::lock_guard<std::mutex> hold(m);
    set = true;
    cv.notify_all();
  }
  // Returns false when the limit passes without fire. The ASSERTs then fail instead of hanging on
  // a worker that never ran.
  bool waitFor(std::chrono::seconds limit) {
    std::unique_lock<std::mutex> hold(m);
    return cv.wait_for(hold, limit, [this] { return set; });
  }
};

// A stored inventory's record: `tool` and nothing else.
inventory::Inventory inventoryOf(const std::string& tool) { return {tool, "", "", ""}; }
// These are the exact bytes expected in inventory.json for an inventory that only sets tool. The
// empty version is still written, as "".
std::string storedText(const std::string& tool) {
  return "{\"tool\":\"" + tool + "\",\"agent_version\":\"\"}";
}

class ServiceHostTest : public dravix::testing::SimMachineTest {
 protected:
  const std::string state = "C:\\ProgramData\\dRAVix\\Agent\\state";
  const std::string logs = "C:\\ProgramData\\dRAVix\\Agent\\logs";
  void SetUp() override {
    sim.makeDirectories(state);
    sim.makeDirectories(logs);
  }

  // "event/outcome" of every line of the event log.
  std::vector<std::string> events() {
    std::vector<std::string> out;
    // A log file that was never written counts as no events, so reading it is skipped rather than
    // made to fail.
    if (!sim.exists(logs + "\\agent.jsonl")) return out;
    std::istringstream in(sim.readFile(logs + "\\agent.jsonl"));
    for (std::string l; std::getline(in, l);) {
      auto field = [&](const std::string& key) {
        // The +4 steps over the quotes around the key, the colon and the value's opening quote.
        // For "event" (size 5), find gives the position of the first quote, and position+9 is the
        // first letter of the value.
        auto at = l.find("\"" + key + "\":\"") + key.size() + 4;
        return l.substr(at, l.find('"', at) - at);
      };
      out.push_back(field("event") + "/" + field("outcome"));
    }
    return out;
  }

  // Every pass collects an inventory whose tool is "t". The one-hour interval means only the
  // immediate first pass runs within a test, unless a test shortens it.
  core::ServiceWorker worker(std::function<base::Error(const base::Context&)> cycle) {
    core::ServiceWorker w;
    w.collectInventory = [](const base::Context&) { return inventoryOf("t"); };
    w.cycle = std::move(cycle);
    w.interval = std::chrono::hours(1);
    return w;
  }
};

TEST_F(ServiceHostTest, RunsAPassAtOnceAnswersControlsAndStops) {
  FakeChannel channel;
  Signal passed;
  auto w = worker([&](const base::Context&) {
    passed.fire();
    return base::Error::New("server unreachable");
  });
  platform::ServiceExit exit;
  std::thread handler([&] { exit = core::executeService(channel, w); });

  // The first pass does not wait for the interval.
  ASSERT_TRUE(passed.waitFor(std::chrono::seconds(20)));
  // Interrogate adds one more Running report (reports[2]), the unknown 200 adds none and Stop adds
  // StopPending, which makes exactly four reports.
  channel.send(platform::kControlInterrogate);
  channel.send(200);  // a control the service does not know is ignored
  channel.send(platform::kControlStop);
  handler.join();

  // A clean stop ends with exit code 0 and no service-specific code, even though the cycle
  // returned an error.
  EXPECT_FALSE(exit.serviceSpecific);
  EXPECT_EQ(exit.code, 0u);
  auto reports = channel.reports();
  ASSERT_EQ(reports.size(), 4u);
  EXPECT_EQ(reports[0].state, ServiceState::StartPending);
  EXPECT_EQ(reports[1].state, ServiceState::Running);
  EXPECT_EQ(reports[1].controlsAccepted, platform::kAcceptStop | platform::kAcceptShutdown);
  EXPECT_EQ(reports[2].state, ServiceState::Running);
  EXPECT_EQ(reports[3].state, ServiceState::StopPending);
  EXPECT_EQ(reports[3].waitHintMs, 10000u);

  EXPECT_EQ(events(), (std::vector<std::string>{"service/started", "cycle/retry-required",
                                                "service/stopped"}));
  // The inventory is stored even though the cycle failed afterwards.
  EXPECT_EQ(sim.readFile(state + "\\inventory.json"), storedText("t"));
  std::string status = sim.readFile(state + "\\connection-status.json");
  // checked_at changes from run to run, so only the fixed start and the end are checked. The end
  // shows the time ends in Z and is followed by the cycle's error text.
  EXPECT_EQ(status.rfind("{\"state\":\"retry-required\",\"checked_at\":\"", 0), 0u) << status;
  EXPECT_NE(status.find("Z\",\"error\":\"server unreachable\"}"), std::string::npos) << status;
}

// Shutdown behaves like Stop; a worker that needs longer than the stop limit
// is abandoned and the service ends with its own code 1. The abandoned pass
// still finishes its work afterwards.
TEST_F(ServiceHostTest, AWorkerThatDoesNotFinishInTimeIsAbandoned) {
  FakeChannel channel;
  Signal inCycle, release;
  auto w = worker([&](const base::Context&) {
    inCycle.fire();
    release.waitFor(std::chrono::seconds(60));
    return base::Error();
  });
  // The cycle blocks for up to 60 s on release, far beyond this 200 ms stop limit.
  w.stopLimit = std::chrono::milliseconds(200);
  platform::ServiceExit exit;
  std::thread handler([&] { exit = core::executeService(channel, w); });
  ASSERT_TRUE(inCycle.waitFor(std::chrono::seconds(20)));
  channel.send(platform::kControlShutdown);
  handler.join();
  EXPECT_TRUE(exit.serviceSpecific);
  EXPECT_EQ(exit.code, 1u);
  // The service logs that it stopped before the abandoned pass logs anything.
  EXPECT_EQ(events(), (std::vector<std::string>{"service/started", "service/stopped"}));

  release.fire();
  // Polls for up to 400 × 25 ms = 10 s until the late pass writes its third line.
  for (int i = 0; i < 400 && events().size() < 3; ++i)
    (void)base::Context::Background().wait(std::chrono::milliseconds(25));
  EXPECT_EQ(events().back(), "cycle/connected");
}

TEST_F(ServiceHostTest, AClosedControlChannelWaitsForTheWorker) {
  FakeChannel channel;
  std::atomic<bool> cycleSawCancel{false};
  Signal inCycle;
  auto w = worker([&](const base::Context& ctx) {
    inCycle.fire();
    ctx.waitDone();
    cycleSawCancel = true;
    // Returning the context's error makes the pass record retry-required.
    return ctx.err();
  });
  // The limit is only 1 ms, yet the exit below is clean and the cycle saw the cancellation. The
  // test expects a closed channel to wait for the worker however long the stop limit is.
  w.stopLimit = std::chrono::milliseconds(1);
  platform::ServiceExit exit;
  std::thread handler([&] { exit = core::executeService(channel, w); });
  ASSERT_TRUE(inCycle.waitFor(std::chrono::seconds(20)));
  channel.send(std::nullopt);
  handler.join();
  EXPECT_FALSE(exit.serviceSpecific);
  EXPECT_EQ(exit.code, 0u);
  EXPECT_TRUE(cycleSawCancel);
  EXPECT_EQ(events(), (std::vector<std::string>{"service/started", "cycle/retry-required",
                                                "service/stopped"}));
}

TEST_F(ServiceHostTest, WithoutALayoutTheServiceRunsButLogsNothing) {
  // Makes the Program Files probe fail with access denied, so no product layout can be found.
  sim.addFault("system.probe", "knownfolder.programfiles", platform::sim::FaultAction::Fail,
               platform::kErrorAccessDenied, 0);
  FakeChannel channel;
  std::atomic<int> cycles{0};
  auto w = worker([&](const base::Context&) {
    ++cycles;
    return base::Error();
  });
  w.interval = std::chrono::milliseconds(1);
  std::thread handler([&] { core::executeService(channel, w); });
  channel.send(platform::kControlStop);
  handler.join();
  EXPECT_EQ(channel.reports().back().state, ServiceState::StopPending);
  // With no layout no pass runs, even with a 1 ms interval, and nothing is logged, but the service
  // still answers Stop.
  EXPECT_EQ(cycles, 0);
  EXPECT_EQ(events(), std::vector<std::string>{});
}

TEST_F(ServiceHostTest, APassStoresInventoryAndTheCycleOutcome) {
  auto ctx = base::Context::Background();
  // Without a cycle: the inventory only; no connection is claimed.
  core::ServiceWorker none = worker(nullptr);
  // servicePass returns an empty (false) error on success. Without a cycle it stores only the
  // inventory.
  ASSERT_FALSE(core::servicePass(ctx, none, inventoryOf("1")));
  EXPECT_EQ(sim.readFile(state + "\\inventory.json"), storedText("1"));
  EXPECT_FALSE(sim.exists(state + "\\connection-status.json"));
  EXPECT_TRUE(events().empty());

  // A cycle without error: "connected" and no error field.
  ASSERT_FALSE(
      core::servicePass(ctx, worker([](auto&) { return base::Error(); }), inventoryOf("2")));
  std::string connected = sim.readFile(state + "\\connection-status.json");
  EXPECT_EQ(connected.rfind("{\"state\":\"connected\",\"checked_at\":\"", 0), 0u);
  EXPECT_EQ(connected.find("error"), std::string::npos);
  EXPECT_EQ(events(), std::vector<std::string>{"cycle/connected"});

  // The inventory cannot be stored: no cycle runs, the status stays.
  sim.addFault("file.move", state + "\\.agent-state-*", platform::sim::FaultAction::Fail,
               platform::kErrorAccessDenied);
  bool ran = false;
  auto err = core::servicePass(ctx, worker([&](auto&) {
                                 ran = true;
                                 return base::Error::New("x");
                               }),
                               inventoryOf("3"));
  EXPECT_TRUE(err.hasCode(platform::kErrorAccessDenied)) << err.text();
  EXPECT_FALSE(ran);
  EXPECT_EQ(sim.readFile(state + "\\inventory.json"), storedText("2"));
  EXPECT_EQ(sim.readFile(state + "\\connection-status.json"), connected);
  EXPECT_EQ(events().size(), 1u);

  // An inventory that does not encode, or encodes beyond the local state
  // limit, is never stored (not even as an empty file) and ends the pass.
  for (const std::string& error : {std::string("bad \xff byte"), std::string(70000, 'x')}) {
    inventory::Inventory bad = inventoryOf("4");
    bad.Error = error;
    err = core::servicePass(ctx, worker([&](auto&) {
                              ran = true;
                              return base::Error();
                            }),
                            bad);
    EXPECT_EQ(err.text(), "invalid state size") << error.size();
    EXPECT_FALSE(ran);
    EXPECT_EQ(sim.readFile(state + "\\inventory.json"), storedText("2"));
    EXPECT_EQ(events().size(), 1u);
  }
}

TEST(InventoryLoop, RunsAtOnceThenAfterEachPassUntilTheContextEnds) {
  dravix::testing::SimMachine sim;
  // Pauses are shortened by the machine: an hour becomes a tenth of a second.
  sim.describe([](auto& m) { m.pauseDivisor = 36000; });
  // The 60 s timeout keeps a loop that never stops from hanging the test. The loop itself is ended
  // by the cancel in the handler.
  auto ctx = base::Context::Background().withTimeout(std::chrono::seconds(60)).withCancel();
  std::vector<std::string> calls;
  int n = 0;
  core::inventoryLoop<int>(
      ctx, std::chrono::hours(1),
      [&](const base::Context&) {
        calls.push_back("collect");
        return ++n;
      },
      [&](const base::Context& c, const int& v) {
        calls.push_back("handle " + std::to_string(v));
        // Cancelling inside the third handle ends the loop before a fourth collect. The error each
        // handler returns does not stop the loop.
        if (v == 3) c.cancel();
        return base::Error::New("ignored");
      });
  EXPECT_EQ(calls, (std::vector<std::string>{"collect", "handle 1", "collect", "handle 2",
                                             "collect", "handle 3"}));

  // An interval below one nanosecond runs no pass at all.
  core::inventoryLoop<int>(
      base::Context::Background(), std::chrono::nanoseconds(0),
      [&](const base::Context&) { return ++n; },
      [&](const base::Context&, const int&) { return base::Error(); });
  // n is still 3 from the first loop, which shows that the zero interval called collect not even
  // once.
  EXPECT_EQ(n, 3);
}

}  // namespace
