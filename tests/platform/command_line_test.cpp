// Windows command lines as a started program splits them (the rules of
// CommandLineToArgvW and the C runtime), and as a sim process receives them.
#include "platform/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/sim/programs.h"
#include "support/sim_machine.h"

namespace {

using Args = std::vector<std::string>;

TEST(CommandLineSplit, FollowsTheBackslashAndQuoteRules) {
  struct Case {
    const char* line;
    Args args;
  };
  const std::vector<Case> cases = {
      // The program name ends at the first blank outside quotes; its
      // backslashes are literal, even before a quote.
      {R"(C:\a\b.exe x)", {R"(C:\a\b.exe)", "x"}},
      {R"("C:\Program Files\a.exe" x)", {R"(C:\Program Files\a.exe)", "x"}},
      {R"(C:\dir\"q x)", {R"(C:\dir\q x)"}},
      // Blanks (spaces and tabs) separate; runs of them count once.
      {"p a \t b  ", {"p", "a", "b"}},
      // Quotes group and vanish.
      {R"(p "a b" c"d e"f)", {"p", "a b", "cd ef"}},
      {R"(p "")", {"p", ""}},
      // 2n backslashes before a quote: n backslashes, and the quote groups.
      {R"(p a\\"b c" d)", {"p", R"(a\b c)", "d"}},
      // 2n+1 backslashes before a quote: n backslashes and a literal quote.
      {R"(p a\\\"b c)", {"p", R"(a\"b)", "c"}},
      {R"(p \"x\")", {"p", R"("x")"}},
      // Backslashes not before a quote are literal.
      {R"(p a\\b c\)", {"p", R"(a\\b)", R"(c\)"}},
      // A doubled quote inside quotes is a literal quote.
      {R"(p "a""b" c)", {"p", R"(a"b)", "c"}},
      {R"(p a"b"" c d)", {"p", R"(ab" c d)"}},
      // An unterminated quote runs to the end.
      {R"(p "a b)", {"p", "a b"}},
      // The msiexec lines the agent builds.
      {R"("C:\Windows\System32\msiexec.exe" /i "C:\Program Files\dRAVix\state\software-1.msi" /quiet /norestart)",
       {R"(C:\Windows\System32\msiexec.exe)", "/i",
        R"(C:\Program Files\dRAVix\state\software-1.msi)", "/quiet", "/norestart"}},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::splitCommandLine(c.line), c.args) << c.line;
}

TEST(CommandLineSplit, QuotingAnyArgumentReadsBackTheSame) {
  const Args args = {"",
                     "plain",
                     "two words",
                     "tab\there",
                     R"(q"uote)",
                     R"(end\)",
                     R"(end\\)",
                     R"(\"mixed\\"\)",
                     R"(C:\Program Files\x\)",
                     R"(a\\\b)",
                     "\"",
                     "\\"};
  std::string line = "prog";
  for (const auto& a : args) line += " " + platform::quoteCommandLineArgument(a);
  Args expected = {"prog"};
  expected.insert(expected.end(), args.begin(), args.end());
  EXPECT_EQ(platform::splitCommandLine(line), expected) << line;
}

class ProcessArguments : public dravix::testing::SimMachineTest {};

// A sim process gets the arguments the Windows rules give (a shell script
// prints its argv one a line), and terminate ends a process that waits.
TEST_F(ProcessArguments, TheStartedProgramReceivesTheSplitArguments) {
  const std::string script = sim.root() + "/argv.sh";
  {
    FILE* f = std::fopen(script.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(
        "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done >\"$0.out\"\n"
        "[ \"$1\" = wait ] && sleep 600\nexit 3\n",
        f);
    std::fclose(f);
  }
  ASSERT_EQ(std::system(("chmod +x " + script).c_str()), 0);
  ASSERT_FALSE(platform::sim::addProgram("C:\\Tools\\argv.exe", script));
  sim.writeFile("C:\\Tools\\argv.exe", "stub");

  platform::ProcessOptions o;
  o.imagePath = "C:\\Tools\\argv.exe";
  o.commandLine = R"(argv.exe /i "C:\Program Files\a b.msi" a\\"b c" "x""y" /quiet)";
  auto p = platform::createProcess(o);
  ASSERT_TRUE(p.ok()) << p.error().text();
  EXPECT_EQ(*p->wait(base::Context::Background()), 3u);
  std::FILE* out = std::fopen((script + ".out").c_str(), "r");
  ASSERT_NE(out, nullptr);
  char buf[512] = {};
  std::size_t n = std::fread(buf, 1, sizeof buf - 1, out);
  std::fclose(out);
  EXPECT_EQ(std::string(buf, n),
            "[/i]\n[C:\\Program Files\\a b.msi]\n[a\\b c]\n[x\"y]\n[/quiet]\n");

  o.commandLine = "argv.exe wait";
  p = platform::createProcess(o);
  ASSERT_TRUE(p.ok());
  auto ctx = base::Context::Background().withCancel();
  ctx.cancel();
  EXPECT_TRUE(p->wait(ctx).error().is(base::kCanceled));
  EXPECT_EQ(*p->exitCode(), platform::kStillActive);
  ASSERT_FALSE(p->terminate(1618));
  EXPECT_EQ(*p->wait(base::Context::Background()), 1618u);
}

}  // namespace
