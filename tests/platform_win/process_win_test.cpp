// Processes on CreateProcessW: exit codes, waits under a context, the
// command line as the child's own splitter reads it, environment, the
// running image, other processes seen through snapshots and queries,
// output captured under a limit and a deadline, and new process groups.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/winpath.h"
#include "platform/command_line.h"
#include "platform/process.h"
#include "platform/system_error.h"
#include "rustdesk_update/update_readiness.h"
#include "win_test_support.h"

namespace {

using wintest::codeOf;

// self() shortens wintest::selfOptions, which the fixture's tests use to start this program in one
// of the helper modes dispatched by main.
class WinProcessTest : public wintest::ScratchTest {
 protected:
  platform::ProcessOptions self(const std::vector<std::string>& args) {
    return wintest::selfOptions(args);
  }
};

TEST_F(WinProcessTest, ExitCodesPassThroughWhole) {
  // Codes above 255 survive: Windows exit codes are 32 bits.
  for (uint32_t code : {0u, 42u, 1603u, 0xC0000005u}) {
    // int32_t(code) makes 0xC0000005 the string -1073741819; the helper returns that int, and the
    // 32-bit exit code compares equal to the unsigned value.
    auto p = platform::createProcess(self({wintest::kChildExit, std::to_string(int32_t(code))}));
    ASSERT_TRUE(p.ok()) << p.error().text();
    EXPECT_NE(p->id(), 0u);
    auto exit = p->wait(base::Context::Background());
    ASSERT_TRUE(exit.ok()) << exit.error().text();
    EXPECT_EQ(*exit, code);
    EXPECT_EQ(*p->exitCode(), code);
  }
}

TEST_F(WinProcessTest, WaitEndsWithTheContextAndTerminateEnds) {
  auto p = platform::createProcess(self({wintest::kChildSleep, "60000"}));
  ASSERT_TRUE(p.ok()) << p.error().text();
  // The child sleeps 60 s, so a 200 ms deadline ends the wait first and leaves the process at
  // kStillActive.
  auto ctx = base::Context::Background().withTimeout(std::chrono::milliseconds(200));
  auto waited = p->wait(ctx);
  ASSERT_FALSE(waited.ok());
  EXPECT_TRUE(waited.error().is(base::kDeadlineExceeded));
  EXPECT_EQ(*p->exitCode(), platform::kStillActive);
  // terminate returns an error that is empty on success; the wait then sees the code 9 given to
  // it.
  ASSERT_FALSE(p->terminate(9));
  EXPECT_EQ(*p->wait(base::Context::Background()), 9u);
}

TEST_F(WinProcessTest, ArgumentsArriveAsQuoted) {
  // Each entry tests one quoting rule: an empty argument, an embedded quote, a trailing backslash
  // and backslashes before a quote (which need doubling), and non-ASCII UTF-8. The literal is
  // split before e because a hex escape would otherwise swallow that letter.
  const std::vector<std::string> args = {
      "plain",
      "",
      "with space",
      "quote\"inside",
      "trailing\\",
      "C:\\Program Files\\x\\",
      "back\\\\\"quote",
      "gr\xC3\xB6\xC3\x9F"
      "e",
  };
  const std::string out = path("args.txt");
  // The child sees the mode, the output file, then the arguments, so indices 0 to 2 of the split
  // are program, mode and file, and the comparison starts at 3.
  std::vector<std::string> all = {wintest::kChildArgs, out};
  all.insert(all.end(), args.begin(), args.end());
  auto p = platform::createProcess(self(all));
  ASSERT_TRUE(p.ok()) << p.error().text();
  ASSERT_EQ(*p->wait(base::Context::Background()), 0u);
  std::string want;
  for (const auto& a : args) want += a + "\n";
  EXPECT_EQ(wintest::readFile(out), want);
  // The portable splitter reads the line as the system did.
  auto split = platform::splitCommandLine(self(all).commandLine);
  EXPECT_EQ(std::vector<std::string>(split.begin() + 3, split.end()), args);
}

TEST_F(WinProcessTest, EnvironmentAndDirectory) {
  const std::string out = path("env.txt");
  // A value with non-ASCII text checks that environment text round-trips as UTF-8, while the
  // working directory is set to the scratch directory in the same run.
  auto options = self({wintest::kChildEnv, out, "DRAVIX_TEST_VALUE"});
  options.environment = {{"DRAVIX_TEST_VALUE", "w\xC3\xA9rt 1"}};
  options.currentDirectory = dir();
  auto p = platform::createProcess(options);
  ASSERT_TRUE(p.ok()) << p.error().text();
  ASSERT_EQ(*p->wait(base::Context::Background()), 0u);
  EXPECT_EQ(wintest::readFile(out), "w\xC3\xA9rt 1\n");

  // Without changes the child sees the caller's environment, where it is unset.
  auto plain = platform::createProcess(self({wintest::kChildEnv, out, "DRAVIX_TEST_VALUE"}));
  ASSERT_TRUE(plain.ok());
  ASSERT_EQ(*plain->wait(base::Context::Background()), 0u);
  EXPECT_EQ(wintest::readFile(out), "<unset>\n");
}

TEST_F(WinProcessTest, ImagesThatCannotStart) {
  // The two failures are told apart by code: a missing image gives kErrorFileNotFound, and an
  // existing file that is not a program gives kErrorBadExeFormat.
  platform::ProcessOptions missing;
  missing.imagePath = path("absent.exe");
  missing.commandLine = "absent.exe";
  EXPECT_EQ(codeOf(platform::createProcess(missing)), platform::kErrorFileNotFound);

  wintest::writeFile(path("text.exe"), "this is no program\r\n");
  platform::ProcessOptions text;
  text.imagePath = path("text.exe");
  text.commandLine = "text.exe";
  EXPECT_EQ(codeOf(platform::createProcess(text)), platform::kErrorBadExeFormat);
}

// Another process seen from outside: in a Tool Help snapshot, opened with
// limited query rights, its image name; and its command line through the
// native query and the portable counted-string check.
TEST_F(WinProcessTest, SnapshotAndImageNameOfAChild) {
  // The child sleeps 60 s so it is still present when the snapshot is taken.
  auto child = platform::createProcess(self({wintest::kChildSleep, "60000"}));
  ASSERT_TRUE(child.ok()) << child.error().text();

  auto snapshot = platform::ProcessSnapshot::take();
  ASSERT_TRUE(snapshot.ok()) << snapshot.error().text();
  std::optional<platform::ProcessEntry> found;
  base::Error end;
  // next() fails at the end of the list; the kept error must be kErrorNoMoreFiles, so an early
  // failure of another kind does not pass as the end.
  for (;;) {
    auto entry = snapshot->next();
    if (!entry.ok()) {
      end = entry.error();
      break;
    }
    if (entry->id == child->id()) found = *entry;
  }
  EXPECT_EQ(codeOf(end), platform::kErrorNoMoreFiles);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->parentId, ::GetCurrentProcessId());
  EXPECT_TRUE(base::winpath::equalFold(found->imageName, "platform_win_tests.exe"))
      << found->imageName;

  auto opened = platform::openProcess(child->id());
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  auto image = opened->fullImageName();
  ASSERT_TRUE(image.ok()) << image.error().text();
  EXPECT_TRUE(base::winpath::equalFold(*image, wintest::selfPath())) << *image;
  // Limited rights do not allow ending it.
  EXPECT_EQ(codeOf(opened->terminate(1)), platform::kErrorAccessDenied);

  // An ID that names no process.
  EXPECT_EQ(codeOf(platform::openProcess(0xFFFFFFF0u)), platform::kErrorInvalidParameter);
  // Ended through the creating handle, which has the rights the opened one lacks.
  ASSERT_FALSE(child->terminate(3));
  EXPECT_EQ(*child->wait(base::Context::Background()), 3u);
}

TEST_F(WinProcessTest, CommandLineOfAChild) {
  // Sleep mode reads only args[2], so the remaining arguments exist just to be read back from
  // outside.
  const std::vector<std::string> args = {wintest::kChildSleep,
                                         "60000",
                                         "two words",
                                         "quote\"inside",
                                         "trailing\\",
                                         "gr\xC3\xB6\xC3\x9F"
                                         "e"};
  auto child = platform::createProcess(self(args));
  ASSERT_TRUE(child.ok()) << child.error().text();
  auto opened = platform::openProcess(child->id());
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  // Called with an empty buffer, the query must still report a size of at least 16 bytes.
  auto size = opened->queryCommandLineInformation({});
  // Under Wine the query class is missing; the child is ended before skipping so it does not stay
  // asleep for 60 s.
  if (wintest::underWine() && codeOf(size) == platform::kErrorInvalidParameter) {
    (void)child->terminate(0);
    GTEST_SKIP() << "Wine 8 has no ProcessCommandLineInformation (class 60): "
                    "NtQueryInformationProcess answers STATUS_INVALID_INFO_CLASS";
  }
  ASSERT_TRUE(size.ok()) << size.error().text();
  EXPECT_GE(*size, 16u);
  auto split = rustdesk_update::processArguments(*opened);
  ASSERT_TRUE(split.ok()) << split.error().text();
  // The child's command line is expected to start with this program's full path, followed by the
  // helper arguments unchanged.
  std::vector<std::string> want = {wintest::selfPath()};
  want.insert(want.end(), args.begin(), args.end());
  EXPECT_EQ(*split, want);
  ASSERT_FALSE(child->terminate(3));
  EXPECT_EQ(*child->wait(base::Context::Background()), 3u);
}

TEST(WinCurrentImageTest, PathAndBytes) {
  auto path = platform::currentImagePath();
  ASSERT_TRUE(path.ok()) << path.error().text();
  const std::string suffix = "\\platform_win_tests.exe";
  // ASSERT_GT guards the subtraction below: with a shorter path the unsigned difference would
  // wrap.
  ASSERT_GT(path->size(), suffix.size());
  EXPECT_EQ(path->substr(path->size() - suffix.size()), suffix);
  auto image = platform::openCurrentImage();
  ASSERT_TRUE(image.ok()) << image.error().text();
  auto head = base::readAtMost(**image, 1);
  ASSERT_TRUE(head.ok());
  EXPECT_EQ(*head, "MZ");
}

TEST_F(WinProcessTest, CaptureOutputLimitExitCodeAndDirectory) {
  // The file is named relative to the child's working directory.
  wintest::writeFile(path("line.txt"), "0123456789\n");
  struct Case {
    const char* name;
    int repeats;
    std::size_t limit;
    uint32_t code;
    std::size_t kept;
    bool truncated;
  };
  // Each repeat is 11 bytes: 2 repeats make 22, kept whole under a limit of 64 and at exactly 22
  // without truncation; 20000 repeats make 220000 bytes with only 5 kept, yet outputBytes counts
  // them all, so the pipe was drained past the limit and the child finished.
  const Case cases[] = {
      {"nothing written", 0, 64, 0, 0, false},
      {"under the limit", 2, 64, 7, 22, false},
      {"exactly the limit", 2, 22, 1603, 22, false},
      {"past the limit, pipe kept moving", 20000, 5, 3, 5, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Four helper arguments leave args.size() at 5, so the print helper exits instead of sleeping.
    auto o =
        self({wintest::kChildPrint, "line.txt", std::to_string(c.repeats), std::to_string(c.code)});
    o.currentDirectory = dir();
    auto run = platform::runAndCapture(base::Context::Background(), o, c.limit);
    ASSERT_TRUE(run.ok()) << run.error().text();
    EXPECT_EQ(run->exitCode, c.code);
    EXPECT_FALSE(run->killed);
    EXPECT_EQ(run->outputBytes, 11u * c.repeats);
    std::string all;
    for (int i = 0; i < c.repeats; ++i) all += "0123456789\n";
    EXPECT_EQ(run->output, all.substr(0, c.kept));
    EXPECT_EQ(run->truncated, c.truncated);
  }
}

TEST_F(WinProcessTest, CaptureDeadlineKillsAndKeepsWhatWasWritten) {
  wintest::writeFile(path("line.txt"), "partial\n");
  // The extra argument wait makes args.size() 6, so the helper sleeps after printing and only the
  // deadline ends it.
  auto o = self({wintest::kChildPrint, "line.txt", "1", "0", "wait"});
  o.currentDirectory = dir();
  auto started = std::chrono::steady_clock::now();
  // A process start under Wine on a loaded machine can take over a second:
  // the deadline leaves the child time to print.
  auto ctx = base::Context::Background().withTimeout(std::chrono::seconds(5));
  auto run = platform::runAndCapture(ctx, o, 64);
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(run.ok()) << run.error().text();
  EXPECT_TRUE(run->killed);
  EXPECT_EQ(run->exitCode, platform::kCaptureKilledExitCode);
  EXPECT_EQ(run->output, "partial\n");
  // At least 5 s shows the capture held out to the deadline rather than returning when output
  // stopped.
  EXPECT_GE(took, std::chrono::seconds(5));
  EXPECT_LT(took, std::chrono::seconds(20));
}

TEST_F(WinProcessTest, NewProcessGroupChildOutlivesItsParent) {
  const std::string out = path("group.txt");
  // The helper exits with 0 once it has written the ID of its new-group child.
  auto parent = platform::createProcess(self({wintest::kChildGroup, out, "30000"}));
  ASSERT_TRUE(parent.ok()) << parent.error().text();
  ASSERT_EQ(*parent->wait(base::Context::Background()), 0u);
  std::string text = wintest::readFile(out);
  // stoul stops at the trailing newline written by writeLines.
  auto id = static_cast<DWORD>(std::stoul(text));
  HANDLE child =
      ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE | SYNCHRONIZE, FALSE, id);
  ASSERT_NE(child, nullptr) << ::GetLastError();
  DWORD code = 0;
  EXPECT_TRUE(::GetExitCodeProcess(child, &code));
  // Still active after its parent exited.
  EXPECT_EQ(code, platform::kStillActive);
  EXPECT_TRUE(::TerminateProcess(child, 5));
  EXPECT_EQ(::WaitForSingleObject(child, 10000), WAIT_OBJECT_0);
  ::CloseHandle(child);
}

}  // namespace
