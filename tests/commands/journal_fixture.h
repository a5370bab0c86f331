// What the tests of the signed-command journals share: a simulated machine
// with a development server, the state directory and the pinned signer's
// key, the agent's client made on first use, and the journal file read,
// written and compared byte for byte.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>

#include "commands/signing.h"
#include "product/local_state.h"
#include "support/sim_devserver.h"

namespace commands_test {

// A valid command ID for the n-th seeded record.
inline std::string seededID(int n) {
  char id[40];
  std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", n + 1);
  return id;
}

template <class Journal>
class JournalTest : public dravix::testing::SimDevServerTest {
 protected:
  JournalTest(std::string stateDir, const std::string& journalFile)
      : stateDir_(std::move(stateDir)), journalPath_(stateDir_ + "\\" + journalFile) {}

  void SetUp() override {
    dravix::testing::SimDevServerTest::SetUp();
    if (HasFatalFailure()) return;
    sim.makeDirectories(stateDir_);
    key = keyOf(testKeys().pinned);
  }
  void TearDown() override {
    device.close();
    dravix::testing::SimDevServerTest::TearDown();
  }

  // The agent's client: the device certificate with a machine key.
  platform::HttpClient& deviceClient() {
    if (!device.client) {
      auto d = dravix::testing::issueDeviceClient(server(), kDeviceID);
      EXPECT_TRUE(d.ok()) << d.error().text();
      device = std::move(*d);
    }
    return *device.client;
  }

  static commands::NativeCommandEnvelope envelope(const CommandFields& f) {
    return signEnvelope(testKeys().pinned, commandText(f));
  }

  Journal readJournal() {
    Journal j;
    auto err = product::readLocalJSON(journalPath_, j);
    EXPECT_FALSE(err) << err.text();
    return j;
  }
  void writeJournal(const Journal& j) { ASSERT_FALSE(product::writeLocalJSON(journalPath_, j)); }
  // The file as it is on disk, "<none>" when there is none.
  std::string journalBytes() {
    return sim.exists(journalPath_) ? sim.readFile(journalPath_) : std::string("<none>");
  }

  commands::CommandSignerKey key;
  dravix::testing::DeviceClient device;

 private:
  std::string stateDir_;
  std::string journalPath_;
};

}  // namespace commands_test
