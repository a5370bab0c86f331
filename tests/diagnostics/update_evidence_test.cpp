// The update evidence of the diagnostic report: the sanitiser and the line
// scanners on their own, then RustDesk's log trees and the last update run
// on a simulated machine.
#include "diagnostics/update_evidence.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/json.h"
#include "diagnostics/diagnostic_text.h"
#include "product/build_info.h"
#include "product/layout.h"
#include "product/local_state.h"
#include "support/sim_machine.h"

namespace {

namespace fs = std::filesystem;
using diagnostics::diagnosticText;

TEST(DiagnosticText, ControlCharactersCutAndInvalidBytes) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  const std::string a300(300, 'a');
  // 255 ASCII bytes and a two-byte character: the cut splits it.
  const std::string split = std::string(255, 'b') + "\xC3\xA9" + "tail";
  const std::vector<Case> cases = {
      {"tab, line feed, carriage return", "a\tb\nc\rd", "abcd"},
      {"DEL and C1 controls", "x\x7Fy\xC2\x85z\xC2\x9Fw", "xyzw"},
      {"NUL inside", std::string("a\0b", 3), "ab"},
      {"other characters stay", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
       "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"300 bytes become 256", a300, std::string(256, 'a')},
      {"a character split by the cut goes", split, std::string(255, 'b')},
      {"controls go before the cut", std::string(10, '\n') + a300, std::string(256, 'a')},
      {"invalid bytes removed, not replaced",
       "a\xFF"
       "b\xC3(c\xE2\x82",
       "ab(c"},
      {"U+FFFD spelled out stays", "\xEF\xBF\xBD", "\xEF\xBF\xBD"},
      {"surrogate and overlong forms go", "\xED\xA0\x80x\xC0\xAFy", "xy"},
      {"invalid bytes joined by a removed control are no control",
       std::string("2\xC2\n\0\x85"
                   "2",
                   6),
       "22"},
  };
  for (const auto& c : cases) EXPECT_EQ(diagnosticText(c.in), c.out) << c.name;
}

TEST(LogLineScanners, RelevanceSensitiveWordsAndMasking) {
  struct Case {
    std::string line;
    bool relevant;
    bool sensitive;
  };
  const std::vector<Case> cases = {
      {"2026-12-01 update started", true, false},
      {"INSTALL finished", true, false},
      {"Error: Access Denied", true, false},
      {"\xC4\xB0NSTALL done", true, false},  // capital I with dot above lowers to i
      {"connection established", false, false},
      {"update failed: Token rejected", true, true},
      {"update with tOkEn", true, true},
      {"update to\xE2\x84\xAA"
       "en",
       true, true},  // Kelvin sign folds to k
      {"update \xC5\xBF"
       "ecret",
       true, true},  // long s folds to s
      {"install private-key", true, true},
      {"install private\xE2\x82\xAC"
       "key",
       true, true},  // one character, three bytes
      {"install private\xFF"
       "key",
       true, true},  // an invalid byte is one character
      {"install privatekey", true, false},
      {"install private--key", true, false},
      {"error in SALT mine", true, true},
      {"update Authorization header", true, true},
      {"update key_pair", true, true},
      {"update keypair", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(diagnostics::relevantLogLine(c.line), c.relevant) << c.line;
    EXPECT_EQ(diagnostics::sensitiveLogLine(c.line), c.sensitive) << c.line;
  }

  const std::string run50(50, 'Z');
  const std::string run47 = std::string(40, 'a') + "+/=_-09";
  const std::string run48 = run47 + "x";
  EXPECT_EQ(diagnostics::maskTokenRuns("id " + run50 + " done"), "id [redacted] done");
  EXPECT_EQ(diagnostics::maskTokenRuns("id " + run47 + " done"), "id " + run47 + " done");
  EXPECT_EQ(diagnostics::maskTokenRuns(run48), "[redacted]");
  EXPECT_EQ(diagnostics::maskTokenRuns(run50 + ":" + run50 + "." + run47),
            "[redacted]:[redacted]." + run47);
}

class UpdateEvidenceTest : public dravix::testing::SimMachineTest {
 protected:
  const std::string kWindows = "C:\\Windows";
  std::vector<diagnostics::UpdateLogRoot> roots() { return diagnostics::updateLogRoots(kWindows); }
  std::string root(int i) { return roots()[i].directory; }

  // A file at `path` written `ageSeconds` ago.
  void writeLog(const std::string& path, const std::string& text, int ageSeconds) {
    sim.writeFile(path, text);
    fs::last_write_time(sim.hostPath(path),
                        fs::file_time_type::clock::now() - std::chrono::seconds(ageSeconds));
  }
};

TEST_F(UpdateEvidenceTest, TheTailOfALargeLogGivesItsLastTwentyLines) {
  // 1 MiB of relevant filler, then 30 numbered relevant lines in the last
  // 64 KiB, among irrelevant and sensitive ones, with CRLF endings.
  std::string text;
  while (text.size() < (1u << 20)) text += "update filler line that is long enough to matter\r\n";
  for (int i = 0; i < 30; ++i) {
    text += "noise without any of the words\r\n";
    text += "update step " + std::to_string(i) + "\r\n";
    text += "update password=hunter2\r\n";
  }
  const std::string path = root(1) + "\\rustdesk.log";
  writeLog(path, text, 10);
  auto lines = diagnostics::updateLogLines(path);
  ASSERT_EQ(lines.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(lines[i], "update step " + std::to_string(i + 10));

  // The tail starts inside a line: its first, partial piece is never
  // reported, and an unfinished last line is not a line yet.
  std::string cut =
      "update " + std::string(70000, 'x') + "\n" + "update kept\n" + "update unfinished";
  writeLog(path, cut, 10);
  EXPECT_EQ(diagnostics::updateLogLines(path), std::vector<std::string>{"update kept"});

  // Masking, then sanitising; lines empty afterwards go.
  writeLog(path, "error id " + std::string(50, 'q') + "\tend\n\x01\n", 10);
  EXPECT_EQ(diagnostics::updateLogLines(path), std::vector<std::string>{"error id [redacted]end"});
}

TEST_F(UpdateEvidenceTest, WhatIsNotARegularFileGivesNoLines) {
  sim.makeDirectories(root(0) + "\\dir.log");
  EXPECT_TRUE(diagnostics::updateLogLines(root(0) + "\\dir.log").empty());
  EXPECT_TRUE(diagnostics::updateLogLines(root(0) + "\\missing.log").empty());
  writeLog("C:\\elsewhere\\secret.log", "update elsewhere\n", 1);
  sim.makeJunction(root(0) + "\\link.log", "C:\\elsewhere\\secret.log");
  EXPECT_TRUE(diagnostics::updateLogLines(root(0) + "\\link.log").empty());
}

TEST_F(UpdateEvidenceTest, NewestSixFilesWithLinesFromAllRoots) {
  // Seven relevant files across the roots, the oldest last; a newer file
  // without relevant lines takes no place.
  writeLog(root(0) + "\\a.log", "update a\n", 100);
  writeLog(root(1) + "\\b.LOG", "update b\n", 200);
  writeLog(root(2) + "\\c.log", "update c\n", 300);
  writeLog(root(0) + "\\sub\\d.log", "update d\n", 400);
  writeLog(root(1) + "\\e.log", "update e\n", 500);
  writeLog(root(2) + "\\f.log", "update f\n", 600);
  writeLog(root(0) + "\\g.log", "update g\n", 700);
  writeLog(root(1) + "\\quiet.log", "nothing here\n", 5);
  writeLog(root(1) + "\\notes.txt", "update txt\n", 1);

  const auto logs = diagnostics::collectUpdateLogs(roots());
  std::vector<std::string> sources;
  for (const auto& l : logs) sources.push_back(l.Source);
  EXPECT_EQ(sources,
            (std::vector<std::string>{"system/a.log", "service/b.LOG", "network-service/c.log",
                                      "system/d.log", "service/e.log", "network-service/f.log"}));
  EXPECT_EQ(logs[0].Lines, std::vector<std::string>{"update a"});
}

TEST_F(UpdateEvidenceTest, DepthLinksAndTheEntryLimit) {
  // Files up to four levels below a root are seen; deeper ones are not.
  writeLog(root(0) + "\\1\\2\\3\\four.log", "update four\n", 10);
  writeLog(root(0) + "\\1\\2\\3\\4\\five.log", "update five\n", 20);
  // A junction to a directory with logs is neither followed nor listed.
  writeLog("C:\\outside\\linked.log", "update linked\n", 30);
  sim.makeJunction(root(0) + "\\link", "C:\\outside");
  auto logs = diagnostics::collectUpdateLogs(roots());
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].Source, "system/four.log");

  // 1,000 entries that sort before it use up the root's walk.
  for (int i = 0; i < 1000; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "\\a%04d.txt", i);
    sim.writeFile(root(1) + name, "");
  }
  writeLog(root(1) + "\\z.log", "update z\n", 1);
  logs = diagnostics::collectUpdateLogs(roots());
  ASSERT_EQ(logs.size(), 1u) << "the walk of the root stopped before z.log";
  sim.writeFile(root(1) + "\\a0000.txt", "");
  std::filesystem::remove(sim.hostPath(root(1) + "\\a0999.txt"));
  logs = diagnostics::collectUpdateLogs(roots());
  ASSERT_EQ(logs.size(), 2u) << "with 999 entries before it, z.log is the 1,000th";
  EXPECT_EQ(logs[0].Source, "service/z.log");
}

TEST_F(UpdateEvidenceTest, LastUpdateOnlyFromThisAgentAndNoLogsWithoutRoots) {
  auto layout = product::installedProductLayout(product::buildFlavor());
  ASSERT_TRUE(layout.ok()) << layout.error().text();
  sim.makeDirectories(layout->StateDir);
  const std::string status = layout->StateDir + "\\update-status.json";

  rustdesk_update::UpdatePilotReport report;
  report.Tool = rustdesk_update::kPilotTool;
  report.AgentVersion = "0.9.0";
  report.Outcome = "updated";
  ASSERT_FALSE(product::writeLocalJSON(status, report));
  auto evidence = diagnostics::collectUpdateEvidence();
  ASSERT_TRUE(evidence.LastUpdate);
  EXPECT_EQ(*evidence.LastUpdate, report);
  EXPECT_EQ(*base::json::encode(evidence),
            "{\"last_update\":{\"tool\":\"dRAVix native RustDesk update pilot\","
            "\"agent_version\":\"0.9.0\",\"outcome\":\"updated\","
            "\"configuration_preserved\":false},\"logs\":[]}");

  report.Tool = "another tool";
  ASSERT_FALSE(product::writeLocalJSON(status, report));
  EXPECT_FALSE(diagnostics::collectUpdateEvidence().LastUpdate);
  sim.writeFile(status, "{not json");
  EXPECT_FALSE(diagnostics::collectUpdateEvidence().LastUpdate);
}

}  // namespace
