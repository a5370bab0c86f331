/*
 * Calls core::runEntry with an argument list, a flavour and a Captured console, then checks the
 * exit code and both output texts. agent-info exits 0 and prints one JSON line on standard output.
 * Any argument list that does not match exactly exits 2 and prints the usage line on standard
 * error. Verbs that act on the machine exit 1 with an error line when no simulated machine is set.
 */
#include "core/entry.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "platform/sim/machine.h"
#include "support/sim_machine.h"

namespace {

// Appends each write to a string and reports success, so tests compare the exact output, trailing
// newline included.
struct Captured : core::Console {
  std::string stdoutText, stderrText;
  bool out(const std::string& t) override {
    stdoutText += t;
    return true;
  }
  bool err(const std::string& t) override {
    stderrText += t;
    return true;
  }
};

TEST(Entry, AgentInfoForBothFlavours) {
  struct Case {
    product::Flavor flavor;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {product::Flavor::Product,
            "{\"agent_version\":\"0.3.25\",\"architecture\":\"amd64\",\"flavor\":\"product\"}\n"},
           {product::Flavor::Pilot,
            "{\"agent_version\":\"0.3.25\",\"architecture\":\"amd64\",\"flavor\":\"pilot\"}\n"}}) {
    Captured con;
    // The two flavours differ only in the flavor member; version and architecture are the same.
    EXPECT_EQ(core::runEntry({"agent-info"}, c.flavor, con), 0);
    EXPECT_EQ(con.stdoutText, c.want);
    EXPECT_EQ(con.stderrText, "");
  }
}

TEST(Entry, UnknownArgumentsPrintTheUsageLine) {
  // Exit 2 covers wrong letter case, no arguments, an extra argument and missing or extra paths:
  // access-msi-install needs exactly one.
  for (const auto& args : std::vector<std::vector<std::string>>{{"agent-info", "x"},
                                                                {"bogus"},
                                                                {"AGENT-INFO"},
                                                                {},
                                                                {"--package-install"},
                                                                {"access-msi-install"},
                                                                {"access-msi-status", "x"},
                                                                {"inventory", "extra"},
                                                                {"access-msi-install", "a", "b"}}) {
    Captured con;
    EXPECT_EQ(core::runEntry(args, product::Flavor::Product, con), 2);
    EXPECT_EQ(con.stdoutText, "");
    EXPECT_EQ(con.stderrText, std::string(core::kUsageLine) + "\n");
  }
}

TEST(Entry, VerbsWithActionsNeedTheSimulatedMachine) {
  // The value is copied before unsetenv, because the pointer from getenv need not stay valid
  // afterwards.
  const char* saved = getenv(platform::sim::kRootVariable);
  std::string restore = saved ? saved : "";
  unsetenv(platform::sim::kRootVariable);
  for (const auto& args : std::vector<std::vector<std::string>>{{"inventory"},
                                                                {"remove-pilot"},
                                                                {"setup"},
                                                                {"access-msi-install", "C:\\x.msi"},
                                                                {"self-update-worker"}}) {
    Captured con;
    // Each machine-acting verb, including self-update-worker, stops at the machine check when the
    // variable is absent.
    EXPECT_EQ(core::runEntry(args, product::Flavor::Product, con), 1) << args[0];
    EXPECT_EQ(con.stderrText, std::string(platform::sim::kMachineNotSet) + "\n");
    EXPECT_EQ(con.stdoutText, "");
  }
  Captured con;
  // agent-info still exits 0 without the variable, so it does not need the simulated machine.
  EXPECT_EQ(core::runEntry({"agent-info"}, product::Flavor::Product, con), 0);
  // Restored only if it was set before, leaving an unset variable unset.
  if (saved) setenv(platform::sim::kRootVariable, restore.c_str(), 1);
}

// The update worker's verb reports its refusal on standard error and ends
// with 1; here it runs under a token that is not LocalSystem.
TEST(Entry, TheUpdateWorkerFailsWithItsErrorLine) {
  // With a simulated machine in place, the verb gets past the machine check and fails on its own
  // token check instead.
  dravix::testing::SimMachine sim;
  Captured con;
  EXPECT_EQ(core::runEntry({"self-update-worker"}, product::Flavor::Product, con), 1);
  EXPECT_EQ(con.stderrText, "agent update requires LocalSystem\n");
  EXPECT_EQ(con.stdoutText, "");
}

}  // namespace
