// The command journal on a simulated machine, reporting to the development
// server over mutual TLS: at-most-once execution, crash-shaped records, the
// clock rule, the limits, acknowledgement and pruning, and the command stage
// of the agent cycle.
#include "diagnostics/command_journal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "base/encoding.h"
#include "commands/journal_fixture.h"
#include "commands/signing.h"
#include "dravix/command_signer_pin.h"
#include "dravix/origins.h"
#include "identity/signer.h"
#include "platform/sim/internal.h"
#include "platform/sim/testing.h"
#include "product/local_state.h"
#include "support/diagnostics_machine.h"
#include "support/sim_devserver.h"

namespace {

using namespace std::chrono_literals;
using commands::NativeCommandEnvelope;
using commands_test::CommandFields;
using commands_test::kDeviceID;
using commands_test::seededID;
using commands_test::testKeys;
using devserver::Listener;
using devserver::Reply;
using devserver::RequestRecord;
using diagnostics::nativeCommandJournal;
using diagnostics::nativeCommandRecord;
using nlohmann::json;

// The origin handed to every flush and cycle; the fixture installs its poll and report handlers on
// the Executor listener.
const std::string kExecutor(dravix::origins::kExecutorOrigin);
const std::string kStateDir = "C:\\ProgramData\\dRAVix\\state";
// Tests check whether this file exists, or compare its bytes before and after a call, to prove
// that a call wrote nothing.
const std::string kJournalPath = kStateDir + "\\native-command-journal.json";

// The fixed report the default collector returns; stored and returned reports are compared against
// it, and encodedSample gives its JSON form for comparing report bodies.
diagnostics::NativeDiagnostic sampleReport() {
  diagnostics::NativeDiagnostic d;
  d.Tool = diagnostics::kDiagnosticsTool;
  d.Schema = diagnostics::kDiagnosticsSchema;
  d.AgentVersion = "0.3.25";
  d.System.Hostname = "DESK-17";
  d.System.Architecture = "amd64";
  d.Errors = {diagnostics::kMemoryUnavailable};
  return d;
}

class CommandJournalTest : public commands_test::JournalTest<nativeCommandJournal> {
 protected:
  // The base is built from the state directory and journal file name; the simulated machine, the
  // server, the device client and the journal read and write helpers used below come from it.
  CommandJournalTest() : JournalTest(kStateDir, "native-command-journal.json") {}

  void SetUp() override {
    JournalTest::SetUp();
    // If the base setup failed fatally, no handlers are installed on a broken fixture.
    if (HasFatalFailure()) return;

    // Each poll is counted and runs the onPoll hook under the lock, then answers with a null job
    // unless `job` is set; signerSPKI is sent on every poll so a test can swap the signer key.
    server().handle(Listener::Executor, "POST", diagnostics::kCommandPollPath,
                    [this](const RequestRecord&) {
                      std::lock_guard<std::mutex> g(mu);
                      ++polls;
                      if (onPoll) onPoll();
                      json body{{"job", nullptr}, {"signer_spki", signerSPKI}};
                      if (job)
                        body["job"] = {{"payload", job->Payload}, {"signature", job->Signature}};
                      return Reply{200, body};
                    });
    // Every report is kept twice: parsed, for field checks, and raw, so a test can pin the exact
    // serialized bytes. By default the reply acknowledges by echoing the report's id, and `answer`
    // overrides that.
    server().handle(Listener::Executor, "POST", diagnostics::kCommandReportPath,
                    [this](const RequestRecord& r) {
                      std::lock_guard<std::mutex> g(mu);
                      json body = json::parse(r.body);
                      reports.push_back(body);
                      rawReports.push_back(r.body);
                      if (answer) return answer(body);
                      return Reply{200, {{"accepted", true}, {"id", body["id"]}}};
                    });
  }
  static NativeCommandEnvelope envelope(const CommandFields& f = {}) {
    return JournalTest::envelope(f);
  }

  // Each call increments `collected`, which is how tests prove a command ran or did not, and
  // returns the current `report`, which a test may replace first.
  diagnostics::DiagnosticsCollector collector() {
    return [this] {
      ++collected;
      return report;
    };
  }

  // The caller picks `now`, so each test drives the clock rule and the expiry checks with plain
  // numbers.
  base::Result<diagnostics::NativeDiagnostic> execute(const NativeCommandEnvelope& env,
                                                      int64_t now) {
    return diagnostics::executeNativeCommand(kStateDir, kDeviceID, env.Payload, env.Signature, key,
                                             now, collector());
  }

  // An empty error converts to false, so ASSERT_FALSE(flush(...)) means the flush passed; failures
  // are compared through text().
  base::Error flush(int64_t now) {
    return diagnostics::flushNativeCommandResults(base::Context::Background(), deviceClient(),
                                                  kExecutor, kStateDir, now);
  }

  // A journal of `count` records, completed and acknowledged, expiring at
  // 2000.
  static nativeCommandJournal seeded(int count, int64_t lastSeen = 1000) {
    // The digest of record i is 32 bytes, each equal to i, base64 encoded, so the seeded digests
    // all differ.
    nativeCommandJournal j;
    j.Schema = 1;
    j.LastSeen = lastSeen;
    for (int i = 0; i < count; ++i) {
      nativeCommandRecord r;
      r.ID = seededID(i);
      r.PayloadSHA256 = base::base64Encode(std::vector<uint8_t>(32, static_cast<uint8_t>(i)));
      r.State = "completed";
      r.ExpiresAt = 2000;
      r.Acknowledged = true;
      r.Report = sampleReport();
      j.Records.push_back(r);
    }
    return j;
  }

  std::vector<json> reportsSeen() {
    // The copy is taken under the lock because the report handler appends from the server's
    // threads.
    std::lock_guard<std::mutex> g(mu);
    return reports;
  }
  // Encoding and reparsing lets JSON comparisons with report bodies ignore key order and spacing.
  json encodedSample() { return json::parse(*base::json::encode(sampleReport())); }

  diagnostics::NativeDiagnostic report = sampleReport();
  // Counts collector calls; every at-most-once check rests on this counter.
  int collected = 0;

  // The server side, touched by the server's threads.
  std::mutex mu;
  // The envelope the poll offers; left empty, the poll answers with a null job.
  std::optional<NativeCommandEnvelope> job;
  // Base64 SPKI of the pinned test key; replacing it with another key's SPKI makes the cycle fail
  // the pin check.
  std::string signerSPKI = base::base64Encode(testKeys().pinned.spkiDer());
  // Runs inside the poll handler under `mu`; one test uses it to advance a fake monotonic clock.
  std::function<void()> onPoll;
  // Overrides the report reply; setting it back to nullptr restores the default acknowledgement.
  std::function<Reply(const json&)> answer;
  std::vector<json> reports;
  std::vector<std::string> rawReports;
  // Atomic so the test thread can read it without taking `mu`.
  std::atomic<int> polls{0};
};

// ---------------------------------------------------------------------------
// Execution

TEST_F(CommandJournalTest, SameEnvelopeTwiceRunsOnce) {
  const auto env = envelope();
  // The second run at 1010 must return the stored report without calling the collector.
  auto first = execute(env, 1000);
  ASSERT_TRUE(first.ok()) << first.error().text();
  auto second = execute(env, 1010);
  ASSERT_TRUE(second.ok()) << second.error().text();
  EXPECT_EQ(collected, 1);
  EXPECT_EQ(*first, sampleReport());
  EXPECT_EQ(*second, sampleReport());

  const auto j = readJournal();
  EXPECT_EQ(j.Schema, 1);
  EXPECT_EQ(j.LastSeen, 1000) << "a replay that changes nothing writes nothing";
  ASSERT_EQ(j.Records.size(), 1u);
  const auto& r = j.Records[0];
  EXPECT_EQ(r.ID, commands_test::kCommandID);
  auto payload = *base::base64Decode(env.Payload);
  EXPECT_EQ(r.PayloadSHA256,
            base::base64Encode(*platform::digest(platform::HashAlgorithm::Sha256, payload)));
  // A 32-byte SHA-256 digest in base64 is 44 characters: 32 bytes make 11 groups of 3 (the last
  // short), each encoded as 4 characters, with padding.
  EXPECT_EQ(r.PayloadSHA256.size(), 44u);
  EXPECT_EQ(r.State, "completed");
  // The record keeps the envelope's expiry, 1200 by default, which later decides when it may be
  // pruned.
  EXPECT_EQ(r.ExpiresAt, 1200);
  EXPECT_FALSE(r.Acknowledged);
  EXPECT_EQ(r.Report, sampleReport());

  // The same ID with other bytes is a different command.
  auto reused = execute(envelope({.expiresAt = 1250}), 1010);
  // Changing only the expiry to 1250 changes the signed bytes, so their digest no longer matches
  // the one stored for this ID.
  ASSERT_FALSE(reused.ok());
  EXPECT_EQ(reused.error().text(), "command ID reused with different payload");
  EXPECT_EQ(collected, 1);
}

TEST_F(CommandJournalTest, FailedVerificationWritesNothing) {
  // The envelope names another device, so verification fails before any journal write: no file, no
  // collection.
  auto res = execute(envelope({.deviceID = commands_test::kOtherDeviceID}), 1000);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().text(), "unsupported command or recipient");
  EXPECT_FALSE(sim.exists(kJournalPath));
  EXPECT_EQ(collected, 0);
}

TEST_F(CommandJournalTest, FailedFirstWriteMeansTheCommandNeverRuns) {
  // Every move onto the journal path fails with code 5, so the accepted record cannot be stored
  // and the collector is never called; execution needs a durable record first.
  sim.addFault(std::string(platform::sim::kOpFileMoveTo), kJournalPath,
               platform::sim::FaultAction::Fail, 5);
  auto res = execute(envelope(), 1000);
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(res.error().hasCode(5)) << res.error().text();
  EXPECT_EQ(collected, 0);
  EXPECT_FALSE(sim.exists(kJournalPath));
}

TEST_F(CommandJournalTest, InterruptedCommandIsReportedUnknownAndNeverRunAgain) {
  // The result's write fails as if the agent had stopped after the command
  // ran: the record stays "accepted".
  platform::sim::FaultRule rule;
  rule.op = platform::sim::kOpFileMoveTo;
  rule.object = kJournalPath;
  rule.code = 5;
  // skip = 1 lets the first move, which stores the accepted record, through and fails the next,
  // which would store the result.
  rule.skip = 1;
  ASSERT_FALSE(platform::sim::addFault(rule));
  const auto env = envelope();
  auto res = execute(env, 1000);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(collected, 1);
  auto j = readJournal();
  ASSERT_EQ(j.Records.size(), 1u);
  EXPECT_EQ(j.Records[0].State, "accepted");
  EXPECT_FALSE(j.Records[0].Report);

  // A redelivery that finds an "accepted" record must not run it again; it can only say the result
  // is unknown.
  auto again = execute(env, 1005);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().text(), "command interrupted; result unknown");
  EXPECT_EQ(collected, 1);

  // The flush sends outcome "unknown" with a null diagnostic, and the raw bytes pin the field
  // order and the literal null. The record is then acknowledged but stays "accepted".
  ASSERT_FALSE(flush(1005));
  {
    std::lock_guard<std::mutex> g(mu);
    ASSERT_EQ(rawReports.size(), 1u);
    EXPECT_EQ(rawReports[0], std::string(R"({"id":")") + commands_test::kCommandID +
                                 R"(","outcome":"unknown","diagnostic":null})");
  }
  j = readJournal();
  EXPECT_TRUE(j.Records[0].Acknowledged);
  EXPECT_EQ(j.Records[0].State, "accepted");
}

TEST_F(CommandJournalTest, ReportTooLargeForTheJournalLeavesTheRecordAccepted) {
  // 70 errors of 1000 bytes come to about 70,000 bytes of JSON, past the 65,536-byte journal
  // limit, so storing the result fails and the record stays "accepted".
  report.Errors.assign(70, std::string(1000, 'x'));
  auto res = execute(envelope(), 1000);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().text(), "invalid state size");
  auto j = readJournal();
  ASSERT_EQ(j.Records.size(), 1u);
  EXPECT_EQ(j.Records[0].State, "accepted");
  ASSERT_FALSE(flush(1000));
  ASSERT_EQ(reportsSeen().size(), 1u);
  EXPECT_EQ(reportsSeen()[0]["outcome"], "unknown");
}

// A journal a few bytes short of its 64 KiB, holding acknowledged records
// of a populated machine's report: the next report cannot be stored, the
// file stays the valid journal it was plus the "accepted" record, and that
// record is reported "unknown".
TEST_F(CommandJournalTest, ReportOfAPopulatedMachineNearTheJournalLimit) {
  // A populated simulated machine yields a large real report; Details being present confirms that
  // it is the full form.
  dravix::testing::populateDiagnosticsMachine(sim, static_cast<uint32_t>(::getpid()));
  report = diagnostics::collectDiagnostics();
  ASSERT_TRUE(report.Details.has_value());
  auto size = [](const nativeCommandJournal& j) { return base::json::encode(j)->size(); };

  nativeCommandJournal j = seeded(0);
  // Acknowledged records carrying that report are added until the next one would push the encoded
  // journal past 60000 bytes, up to 30 records. seeded(i + 1).Records[i] supplies record i with
  // its own ID and digest.
  for (int i = 0; i < 30; ++i) {
    nativeCommandJournal more = j;
    more.Records.push_back(seeded(i + 1).Records[i]);
    more.Records.back().Report = report;
    if (size(more) > 60000) break;
    j = std::move(more);
  }
  // If fewer than two such records fit, the report is too large for this scenario, and the message
  // prints it.
  ASSERT_GE(j.Records.size(), 2u) << "a populated machine's report is " << *base::json::encode(report);
  // The new command's record before its report is stored.
  nativeCommandJournal accepted = j;
  nativeCommandRecord pending;
  pending.ID = commands_test::kCommandID;
  pending.PayloadSHA256 = base::base64Encode(std::vector<uint8_t>(32, 0xEE));
  pending.State = "accepted";
  pending.ExpiresAt = 1200;
  accepted.Records.push_back(pending);
  // The bytes the pending "accepted" record adds to the encoded journal, measured rather than
  // assumed.
  const std::size_t acceptedGrowth = size(accepted) - size(j);
  // A last acknowledged record padded so that the accepted record still
  // fits, 16 bytes short of the limit.
  nativeCommandRecord filler = seeded(32).Records[31];
  filler.Report = sampleReport();
  filler.Report->Errors = {""};
  j.Records.push_back(filler);
  // With the filler padded to `target`, writing the accepted record brings the file to 65,536 - 16
  // = 65,520 bytes. For example, a growth of 150 gives a target of 65,370; the stored report
  // cannot also fit.
  const std::size_t target = 65536 - 16 - acceptedGrowth;
  ASSERT_LT(size(j), target);
  // The error string starts empty, and each 'x' adds exactly one encoded byte, so padding by the
  // gap reaches the target exactly.
  j.Records.back().Report->Errors[0].assign(target - size(j), 'x');
  ASSERT_EQ(size(j), target);
  writeJournal(j);

  auto env = envelope();
  auto res = execute(env, 1000);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().text(), "invalid state size");
  EXPECT_EQ(collected, 1);
  const std::string stored = journalBytes();
  // Between 65,472 and 65,536 bytes: the accepted record's write landed, and the result's write
  // did not.
  EXPECT_LE(stored.size(), 65536u);
  EXPECT_GE(stored.size(), 65536u - 64u);
  auto after = readJournal();
  ASSERT_EQ(after.Records.size(), j.Records.size() + 1);
  // The earlier records come back unchanged, so the failed write left the prior journal intact.
  for (std::size_t i = 0; i < j.Records.size(); ++i) EXPECT_EQ(after.Records[i], j.Records[i]);
  EXPECT_EQ(after.Records.back().State, "accepted");

  ASSERT_FALSE(flush(1000));
  ASSERT_EQ(reportsSeen().size(), 1u);
  EXPECT_EQ(reportsSeen()[0]["outcome"], "unknown");
  EXPECT_TRUE(reportsSeen()[0]["diagnostic"].is_null());
}

TEST_F(CommandJournalTest, ClockMayStepBackThirtySecondsAndNoMore) {
  // LastSeen is 1000. At 969 the clock is 31 s back and both calls refuse; at 970 it is exactly 30
  // s back and they are allowed. The envelope's window from 960 to 1100 covers both times.
  writeJournal(seeded(0, 1000));
  const std::string before = journalBytes();
  const auto env = envelope({.issuedAt = 960, .expiresAt = 1100});

  auto late = execute(env, 969);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().text(), "command clock moved backwards");
  EXPECT_EQ(flush(969).text(), "command clock moved backwards");
  EXPECT_EQ(journalBytes(), before);
  EXPECT_EQ(collected, 0);

  // The journal is empty and 970 is allowed, so there is nothing to send or prune, and the file
  // keeps its bytes.
  EXPECT_FALSE(flush(970));
  EXPECT_EQ(journalBytes(), before) << "nothing to report, drop or raise: no write";
  auto ok = execute(env, 970);
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  auto j = readJournal();
  // A run at an earlier allowed time does not lower LastSeen.
  EXPECT_EQ(j.LastSeen, 1000);
  EXPECT_EQ(j.Records.size(), 1u);
}

TEST_F(CommandJournalTest, FullJournalRefusesNewCommandsButAnswersKnownOnes) {
  // 32 records fill the journal, so a new ID is refused before the collector runs.
  auto full = seeded(32);
  writeJournal(full);
  auto res = execute(envelope(), 1000);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().text(), "command journal full");
  EXPECT_EQ(collected, 0);

  // A redelivery of a command the journal holds still finds its report.
  const auto env = envelope({.id = seededID(31)});
  // Record 31's digest is rewritten to match the redelivered payload. Its hostname is marked
  // STORED to prove the answer comes from the journal and not from the collector.
  full.Records[31].PayloadSHA256 = base::base64Encode(
      *platform::digest(platform::HashAlgorithm::Sha256, *base::base64Decode(env.Payload)));
  full.Records[31].Report->System.Hostname = "STORED";
  writeJournal(full);
  auto known = execute(env, 1000);
  ASSERT_TRUE(known.ok()) << known.error().text();
  EXPECT_EQ(known->System.Hostname, "STORED");
  EXPECT_EQ(collected, 0);
}

TEST_F(CommandJournalTest, DamagedJournalBlocksWorkAndStaysAsItIs) {
  // Each case seeds two acknowledged records, damages one, and checks both calls; an empty
  // expected error means the call passes. Flush applies fewer of the checks than execute does, and
  // an expiry of 0 is refused only by flush.
  struct Case {
    const char* name;
    std::function<void(nativeCommandJournal&)> damage;
    std::string executeError;  // empty: the command runs
    std::string flushError;    // empty: the flush passes
  } cases[] = {
      {"schema 2", [](auto& j) { j.Schema = 2; }, "invalid command journal",
       "invalid command journal"},
      {"33 records", [](auto& j) { j = seeded(33); }, "invalid command journal",
       "invalid command journal"},
      {"an ID in upper case",
       [](auto& j) { j.Records[0].ID = "C0FFEE00-1234-4ABC-9DEF-0123456789AB"; },
       "invalid command record", "invalid command result state"},
      {"an ID twice", [](auto& j) { j.Records[1].ID = j.Records[0].ID; }, "invalid command record",
       ""},
      {"an empty digest", [](auto& j) { j.Records[1].PayloadSHA256.clear(); },
       "invalid command record", ""},
      {"accepted with a report", [](auto& j) { j.Records[1].State = "accepted"; },
       "invalid command record", ""},
      {"completed without a report", [](auto& j) { j.Records[1].Report.reset(); },
       "invalid command record", "invalid command result state"},
      {"an unknown state", [](auto& j) { j.Records[1].State = "running"; },
       "invalid command record", "invalid command result state"},
      {"an expiry of 0", [](auto& j) { j.Records[1].ExpiresAt = 0; }, "",
       "invalid command result state"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto j = seeded(2);
    c.damage(j);
    writeJournal(j);
    const std::string before = journalBytes();
    const int ran = collected;

    auto res = execute(envelope(), 1000);
    if (c.executeError.empty()) {
      EXPECT_TRUE(res.ok()) << res.error().text();
    } else {
      ASSERT_FALSE(res.ok());
      EXPECT_EQ(res.error().text(), c.executeError);
      EXPECT_EQ(collected, ran);
      // A refused call leaves the journal file byte for byte as it was.
      EXPECT_EQ(journalBytes(), before);
    }
    // Rewritten because a passing execute adds a record; the flush must see the damaged journal
    // itself.
    writeJournal(j);
    EXPECT_EQ(flush(1000).text(), c.flushError);
    if (!c.flushError.empty()) {
      EXPECT_EQ(journalBytes(), before);
    }
  }
  // Every seeded record is already acknowledged, so no passing flush in the table sends anything.
  EXPECT_TRUE(reportsSeen().empty()) << "every seeded record was acknowledged already";
}

// ---------------------------------------------------------------------------
// Reporting

TEST_F(CommandJournalTest, AcknowledgementMustNameTheRecord) {
  ASSERT_TRUE(execute(envelope(), 1000).ok());
  // Replies naming another ID, saying "accepted": false, or failing with 500 each leave the record
  // unacknowledged, so each later flush sends it again: three refused sends plus the accepted one
  // make four.
  answer = [](const json&) {
    return Reply{200, {{"accepted", true}, {"id", commands_test::kOtherDeviceID}}};
  };
  EXPECT_EQ(flush(1000).text(), "command result not acknowledged");
  EXPECT_FALSE(readJournal().Records[0].Acknowledged);

  answer = [](const json&) {
    return Reply{200, {{"accepted", false}, {"id", commands_test::kCommandID}}};
  };
  EXPECT_EQ(flush(1000).text(), "command result not acknowledged");
  answer = [](const json&) { return Reply{500, {{"error", "down"}}}; };
  EXPECT_EQ(flush(1000).text(), "server rejected request");
  EXPECT_FALSE(readJournal().Records[0].Acknowledged);

  answer = nullptr;
  ASSERT_FALSE(flush(1000));
  EXPECT_TRUE(readJournal().Records[0].Acknowledged);
  auto seen = reportsSeen();
  ASSERT_EQ(seen.size(), 4u) << "reported again until acknowledged";
  for (const auto& body : seen) {
    EXPECT_EQ(body["id"], commands_test::kCommandID);
    EXPECT_EQ(body["outcome"], "completed");
    EXPECT_EQ(body["diagnostic"], encodedSample());
  }
  // Once acknowledged, the record is still kept but never sent again.
  ASSERT_FALSE(flush(1000));
  EXPECT_EQ(reportsSeen().size(), 4u) << "an acknowledged result is not reported again";
}

TEST_F(CommandJournalTest, EachAcknowledgementIsStoredAtOnce) {
  ASSERT_TRUE(execute(envelope(), 1000).ok());
  const std::string secondID = seededID(7);
  ASSERT_TRUE(execute(envelope({.id = secondID}), 1000).ok());
  // Only the first command's report is accepted. The flush fails on the second, yet the first
  // acknowledgement is already written, so the next flush sends only the second: 2 + 1 = 3
  // reports.
  answer = [&](const json& body) {
    const bool first = body["id"] == commands_test::kCommandID;
    return Reply{200, {{"accepted", first}, {"id", body["id"]}}};
  };
  EXPECT_EQ(flush(1000).text(), "command result not acknowledged");
  auto j = readJournal();
  EXPECT_TRUE(j.Records[0].Acknowledged);
  EXPECT_FALSE(j.Records[1].Acknowledged);

  answer = nullptr;
  ASSERT_FALSE(flush(1000));
  auto seen = reportsSeen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2]["id"], secondID);
}

TEST_F(CommandJournalTest, AcknowledgedRecordStaysUntilItsCommandExpires) {
  const auto env = envelope();  // expires at 1200
  ASSERT_TRUE(execute(env, 1000).ok());
  ASSERT_FALSE(flush(1000));
  ASSERT_TRUE(readJournal().Records[0].Acknowledged);

  // A replay inside the window still finds the record.
  auto replay = execute(env, 1150);
  ASSERT_TRUE(replay.ok()) << replay.error().text();
  EXPECT_EQ(collected, 1);

  // A flush before expiry keeps the record and raises LastSeen to the flush time.
  ASSERT_FALSE(flush(1199));
  EXPECT_EQ(readJournal().Records.size(), 1u);
  EXPECT_EQ(readJournal().LastSeen, 1199);

  // At its expiry the record stays: the clock may still step back into the
  // validity window, and a replay there must find it instead of running again.
  ASSERT_FALSE(flush(1200));
  EXPECT_EQ(readJournal().Records.size(), 1u);
  // 1199 is only 1 s behind LastSeen 1200, so the clock rule allows it and the kept record answers
  // the replay.
  replay = execute(env, 1199);
  ASSERT_TRUE(replay.ok()) << replay.error().text();
  EXPECT_EQ(collected, 1);

  // Pruning waits until expiry plus the 30 s allowance: kept at 1229, removed at 1230.
  ASSERT_FALSE(flush(1229));
  EXPECT_EQ(readJournal().Records.size(), 1u);
  ASSERT_FALSE(flush(1230));
  EXPECT_TRUE(readJournal().Records.empty());
  EXPECT_EQ(readJournal().LastSeen, 1230);
  EXPECT_EQ(reportsSeen().size(), 1u);

  // Once it is gone, every time the clock rule accepts is past the expiry.
  for (int64_t now : {1199, 1200}) {
    auto late = execute(env, now);
    ASSERT_FALSE(late.ok()) << now;
    EXPECT_EQ(late.error().text(),
              now < 1200 ? "command clock moved backwards" : "command outside validity window")
        << now;
  }
  EXPECT_EQ(collected, 1);
}

// ---------------------------------------------------------------------------
// The command stage

TEST_F(CommandJournalTest, CycleRunsOneCommandAndReportsIt) {
  // Each cycle polls once, as the final count of 3 polls for 3 cycles shows.
  auto cycle = [&](int64_t now) {
    return diagnostics::nativeCommandCycle(
        base::Context::Background(), deviceClient(), kExecutor, kStateDir, kDeviceID,
        std::string(dravix::kCommandSignerPin), now, collector());
  };
  ASSERT_FALSE(cycle(1000));
  // With no job offered, the journal file is never created.
  EXPECT_FALSE(sim.exists(kJournalPath)) << "no job: nothing recorded";
  EXPECT_EQ(collected, 0);

  job = envelope();
  ASSERT_FALSE(cycle(1000));
  EXPECT_EQ(collected, 1);
  auto seen = reportsSeen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["outcome"], "completed");
  EXPECT_EQ(seen[0]["diagnostic"], encodedSample());
  EXPECT_TRUE(readJournal().Records[0].Acknowledged);

  // The server offers the same job again: it does not run a second time.
  ASSERT_FALSE(cycle(1020));
  EXPECT_EQ(collected, 1);
  EXPECT_EQ(reportsSeen().size(), 1u);
  EXPECT_EQ(polls, 3);
}

TEST_F(CommandJournalTest, CycleEndsAtTheFirstFailingStep) {
  const std::string pin(dravix::kCommandSignerPin);
  job = envelope();

  // The server now offers an SPKI from another key, which cannot match the pinned value.
  signerSPKI = base::base64Encode(testKeys().rsa2048.spkiDer());
  EXPECT_EQ(diagnostics::nativeCommandCycle(base::Context::Background(), deviceClient(), kExecutor,
                                            kStateDir, kDeviceID, pin, 1000, collector())
                .text(),
            "command signer pin mismatch");
  signerSPKI = base::base64Encode(testKeys().pinned.spkiDer());

  // The job names another device and is refused before any journal write.
  job = envelope({.deviceID = commands_test::kOtherDeviceID});
  EXPECT_EQ(diagnostics::nativeCommandCycle(base::Context::Background(), deviceClient(), kExecutor,
                                            kStateDir, kDeviceID, pin, 1000, collector())
                .text(),
            "unsupported command or recipient");
  EXPECT_EQ(collected, 0);
  EXPECT_FALSE(sim.exists(kJournalPath));

  // A result the server will not acknowledge ends the stage before the poll.
  ASSERT_TRUE(execute(envelope(), 1000).ok());
  answer = [](const json&) { return Reply{200, {{"accepted", false}, {"id", ""}}}; };
  const int pollsBefore = polls;
  EXPECT_EQ(diagnostics::nativeCommandCycle(base::Context::Background(), deviceClient(), kExecutor,
                                            kStateDir, kDeviceID, pin, 1000, collector())
                .text(),
            "command result not acknowledged");
  EXPECT_EQ(polls, pollsBefore);
  answer = nullptr;
  collected = 0;

  // A poll answered 404 is no quiet "no work": it fails the stage.
  server().handle(Listener::Executor, "POST", diagnostics::kCommandPollPath,
                  [](const RequestRecord&) {
                    return Reply{404, {{"error", "not found"}}};
                  });
  auto err = diagnostics::nativeCommandCycle(base::Context::Background(), deviceClient(), kExecutor,
                                             kStateDir, kDeviceID, pin, 1000, collector());
  EXPECT_TRUE(err.is(transport::kNotFound)) << err.text();
  EXPECT_EQ(collected, 0);
}

TEST_F(CommandJournalTest, SecondReportOfASlowStageJudgesByTheAdvancedClock) {
  // The first report and the poll take 45 s of the stage's monotonic time.
  // The command is judged at 1045 and raises LastSeen to it; the report
  // after it must not find the clock "moved backwards" by those 45 s.
  std::atomic<int64_t> elapsed{0};
  const auto start = base::MonoClock::now();
  auto monotonic = [&] { return start + std::chrono::seconds(elapsed.load()); };
  onPoll = [&] { elapsed += 45; };
  job = envelope({.issuedAt = 1000, .expiresAt = 1200});

  auto err = diagnostics::detail::nativeCommandCycleWithClock(
      base::Context::Background(), deviceClient(), kExecutor, kStateDir, kDeviceID,
      std::string(dravix::kCommandSignerPin), 1000, collector(), monotonic);
  ASSERT_FALSE(err) << err.text();
  auto j = readJournal();
  // The command is judged at 1045, which becomes LastSeen. The only report is that command's,
  // since the first flush had nothing to send.
  EXPECT_EQ(j.LastSeen, 1045);
  ASSERT_EQ(j.Records.size(), 1u);
  EXPECT_TRUE(j.Records[0].Acknowledged);
  EXPECT_EQ(reportsSeen().size(), 1u);
}

}  // namespace
