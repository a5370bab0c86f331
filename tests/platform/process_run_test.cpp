// Programs run with their standard output captured (the bytes up to a
// limit, the count past it, the exit code, the working directory, a
// deadline that ends the program), and children in a new process group.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "platform/command_line.h"
#include "platform/process.h"
#include "platform/sim/programs.h"
#include "support/sim_machine.h"

namespace {

namespace sim = platform::sim;

// Programs are named by Windows image path. SetUp registers this one with the sim before each
// test.
const std::string kImage = "C:\\Program Files\\Helper\\Helper.exe";

class ProcessCaptureTest : public dravix::testing::SimMachineTest {
 protected:
  void SetUp() override { ASSERT_FALSE(sim::addProgram(kImage, SERVICE_HELPER)); }
};

TEST_F(ProcessCaptureTest, OutputLimitExitCodeAndDirectory) {
  // "print FILE N CODE": FILE is read relative to the working directory.
  sim.writeFile("C:\\Work\\line.txt", "0123456789\n");
  struct Case {
    const char* name;
    int repeats;
    std::size_t limit;
    uint32_t code;
    std::size_t kept;
    bool truncated;
  };
  // Each repeat prints the 11-byte "0123456789\n". outputBytes counts every byte written, while
  // output keeps only the first limit bytes. Writing 22 bytes with a limit of 22 is not truncated.
  // 20000 repeats write 220,000 bytes, so the capture must keep reading past the limit or the
  // helper would block. A limit of 0 keeps nothing but still counts 33 bytes.
  const Case cases[] = {
      {"nothing written", 0, 64, 0, 0, false},
      {"under the limit", 2, 64, 7, 22, false},
      {"exactly the limit", 2, 22, 0, 22, false},
      {"past the limit, pipe kept moving", 20000, 5, 3, 5, true},
      {"limit zero counts only", 3, 0, 255, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::ProcessOptions o;
    o.imagePath = kImage;
    o.commandLine = platform::quoteCommandLineArgument(kImage) + " print line.txt " +
                    std::to_string(c.repeats) + " " + std::to_string(c.code);
    o.currentDirectory = "C:\\Work";
    auto run = platform::runAndCapture(base::Context::Background(), o, c.limit);
    ASSERT_TRUE(run.ok()) << run.error().text();
    EXPECT_EQ(run->exitCode, c.code);
    EXPECT_FALSE(run->killed);
    EXPECT_EQ(run->outputBytes, 11u * c.repeats);
    EXPECT_EQ(run->output.size(), c.kept);
    std::string all;
    for (int i = 0; i < c.repeats; ++i) all += "0123456789\n";
    EXPECT_EQ(run->output, all.substr(0, c.kept));
    EXPECT_EQ(run->truncated, c.truncated);
  }

  // Elsewhere the file is not found: the helper's code 2.
  platform::ProcessOptions o;
  o.imagePath = kImage;
  o.commandLine = platform::quoteCommandLineArgument(kImage) + " print line.txt 1 0";
  o.currentDirectory = "C:\\";
  auto run = platform::runAndCapture(base::Context::Background(), o, 64);
  ASSERT_TRUE(run.ok()) << run.error().text();
  EXPECT_EQ(run->exitCode, 2u);
  EXPECT_EQ(run->outputBytes, 0u);
}

TEST_F(ProcessCaptureTest, DeadlineKillsAndKeepsWhatWasWritten) {
  sim.writeFile("C:\\Work\\line.txt", "partial\n");
  platform::ProcessOptions o;
  o.imagePath = kImage;
  // The trailing "wait" keeps the helper running after printing, so only the deadline ends it.
  o.commandLine = platform::quoteCommandLineArgument(kImage) + " print line.txt 1 0 wait";
  o.currentDirectory = "C:\\Work";
  auto started = std::chrono::steady_clock::now();
  // Long enough for the child to start and print on a loaded machine.
  auto ctx = base::Context::Background().withTimeout(std::chrono::seconds(2));
  auto run = platform::runAndCapture(ctx, o, 64);
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(run.ok()) << run.error().text();
  // A killed run is still a successful capture. It carries the kill exit code, and the output
  // printed before the kill is kept.
  EXPECT_TRUE(run->killed);
  EXPECT_EQ(run->exitCode, platform::kCaptureKilledExitCode);
  EXPECT_EQ(run->output, "partial\n");
  // The run lasted at least the 2 s deadline, and the 10 s bound shows the kill ended it promptly.
  EXPECT_GE(took, std::chrono::seconds(2));
  EXPECT_LT(took, std::chrono::seconds(10));
}

TEST_F(ProcessCaptureTest, ProgramThatCannotStart) {
  platform::ProcessOptions o;
  o.imagePath = "C:\\Missing\\none.exe";
  o.commandLine = "\"C:\\Missing\\none.exe\"";
  auto run = platform::runAndCapture(base::Context::Background(), o, 64);
  // An image that cannot start is an error, not a run with an exit code.
  EXPECT_FALSE(run.ok());
}

TEST_F(ProcessCaptureTest, NewProcessGroupChildOutlivesItsParentsGroup) {
  // The parent leads a group of its own; the whole group is killed.
  struct Case {
    const char* flag;
    bool survives;
  };
  // Flag "1" asks the helper to start its child in a new process group, so the child survives when
  // the helper's group is killed. Flag "0" leaves the child in that group.
  for (const auto& c : {Case{"1", true}, Case{"0", false}}) {
    SCOPED_TRACE(c.flag);
    const std::string idFile = sim.root() + "/group-" + c.flag;
    platform::ProcessOptions o;
    o.imagePath = kImage;
    o.commandLine =
        platform::quoteCommandLineArgument(kImage) + " group \"" + idFile + "\" " + c.flag;
    o.detached = true;
    auto parent = platform::createProcess(o);
    ASSERT_TRUE(parent.ok()) << parent.error().text();
    uint32_t childId = 0;
    // Waits up to 1000 x 10 ms for the helper to write its child's id to the file.
    for (int i = 0; i < 1000 && childId == 0; ++i) {
      std::ifstream in(idFile);
      if (!(in >> childId)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_NE(childId, 0u);
    // A negative pid sends SIGKILL to every process in the helper's group.
    ASSERT_EQ(::kill(-static_cast<pid_t>(parent->id()), SIGKILL), 0);
    ASSERT_TRUE(parent->wait(base::Context::Background()).ok());

    auto alive = [&] {
      auto p = platform::openProcess(childId);
      return p.ok() && *p->exitCode() == platform::kStillActive;
    };
    bool seenAlive = alive();
    // A child that should die gets up to 200 x 10 ms to be reaped. A survivor is checked once.
    for (int i = 0; i < 200 && seenAlive && !c.survives; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      seenAlive = alive();
    }
    EXPECT_EQ(seenAlive, c.survives);
    // A surviving child is killed here so it does not outlive the test.
    if (seenAlive) ::kill(static_cast<pid_t>(childId), SIGKILL);
  }
}

}  // namespace
