// The agent service on a fresh simulated machine against the development
// server: "dravix-agent install" and "start" as separate processes, passes
// 100 times sooner than a minute with real clocks, and readers for the
// agent's state files and its service. The test target defines DRAVIX_AGENT,
// DRAVIX_SIMCTL, DRAVIX_RUSTDESK_IMAGE and DRAVIX_FAKE_RUSTDESK.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/winpath.h"
#include "dravix/origins.h"
#include "fake_rustdesk_setup.h"
#include "identity/enrollment_config.h"
#include "platform/sim/internal.h"
#include "platform/sim/testing.h"
#include "product/layout.h"
#include "product/local_state.h"
#include "support/child_process.h"
#include "support/sim_devserver.h"

namespace dravix::testing {

inline constexpr const char* kAgentServiceName = "dRAVixAgent";

class AgentCycleE2E : public dravix::testing::SimDevServerTest {
 protected:
  void SetUp() override {
    SimDevServerTest::SetUp();
    if (HasFatalFailure()) return;
    // Passes come 100 times sooner than a minute; clocks stay real.
    sim.describe([](platform::sim::MachineDescription& m) { m.pauseDivisor = 100; });
    ASSERT_FALSE(fixtures::installFakeRustDesk({DRAVIX_RUSTDESK_IMAGE, DRAVIX_FAKE_RUSTDESK}));
    auto l = product::installedProductLayout(product::Flavor::Product);
    ASSERT_TRUE(l.ok()) << l.error().text();
    layout = *l;
  }
  void TearDown() override {
    dravix::testing::runChild({agentPath, "stop"});
    SimDevServerTest::TearDown();
  }

  std::string agent(const std::string& verb) {
    auto r = dravix::testing::runChild({agentPath, verb});
    EXPECT_EQ(r.exitCode, 0) << verb << ": " << r.out << r.err;
    return r.out;
  }

  // Waits up to `limit` for `done`; false when it never came.
  static bool waitFor(const std::function<bool()>& done,
                      std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return done();
  }

  std::string stateFile(const std::string& name) {
    const std::string path = sim.hostPath(base::winpath::join(layout.StateDir, name));
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  nlohmann::json stateJson(const std::string& name) {
    auto j = nlohmann::json::parse(stateFile(name), nullptr, false);
    return j.is_object() ? j : nlohmann::json::object();
  }

  int servicePid() {
    auto r = dravix::testing::runChild({DRAVIX_SIMCTL, "service", "query", kAgentServiceName});
    std::istringstream in(r.out);
    std::string state;
    int pid = 0;
    in >> state >> pid;
    return state == "RUNNING" ? pid : 0;
  }

  // The device's reports for command `id`.
  std::vector<devserver::CommandReport> reportsFor(const std::string& deviceID,
                                                   const std::string& id) {
    std::vector<devserver::CommandReport> out;
    for (auto& r : server().reports(deviceID))
      if (r.id == id) out.push_back(r);
    return out;
  }

  // Installs the agent, writes its configuration with a one-time token and
  // starts it.
  void installAndStart() {
    agent("install");
    ASSERT_FALSE(HasFailure());
    identity::EnrollmentConfig config;
    config.Origin = std::string(dravix::origins::kEnrollmentOrigin);
    config.Token = kToken;
    config.AuthorityPin = pin();
    config.Hostname = "desk-17";
    config.RustDeskID = "123456789";
    config.ServerID = 7;
    ASSERT_FALSE(identity::writeEnrollmentConfig(layout.EnrollmentConfigPath, config));
    agent("start");
    ASSERT_FALSE(HasFailure());
  }

  // Installs and starts the agent with auto-approved enrollment and waits
  // until it is connected; `deviceID` is its identity then.
  void connect() {
    server().enrollment().setAutoApprove(true);
    installAndStart();
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(waitFor([&] {
      return stateJson("connection-status.json").value("state", "") == "connected";
    })) << stateFile("connection-status.json");
    deviceID = stateJson("identity.json").value("device_id", "");
    ASSERT_FALSE(deviceID.empty());
  }

  product::ProductLayout layout;
  std::string deviceID;
  // The agent executable the verbs run (and "install" copies into place).
  std::string agentPath = DRAVIX_AGENT;
};

}  // namespace dravix::testing
