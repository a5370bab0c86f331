// The update journal on a simulated machine. The shared journal discipline
// is covered with the command journal; here only what this journal adds:
// the two verifications and the release each one may carry, the update run
// starting only once its record is on disk, and the update desk of the
// development server over mutual TLS, which receives the report under
// "update".
#include "rustdesk_update/update_journal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "command_desk.h"
#include "commands/journal_fixture.h"
#include "commands/signing.h"
#include "diagnostics/command_journal.h"
#include "dravix/command_signer_pin.h"
#include "dravix/origins.h"
#include "packages/package_trust.h"
#include "packages/release.h"
#include "platform/crypto.h"
#include "product/local_state.h"
#include "support/sim_devserver.h"

namespace {

namespace ru = rustdesk_update;
using commands::NativeCommandEnvelope;
using commands_test::CommandFields;
using commands_test::kCommandID;
using commands_test::kDeviceID;
using commands_test::seededID;
using commands_test::testKeys;
using devserver::Listener;
using devserver::ReportAck;
using devserver::RequestRecord;
using nlohmann::json;

// Origin handed to every flush and cycle below, so results and polls go to the development
// server's executor listener, the one whose poll route the slow-stage test replaces.
const std::string kExecutor(dravix::origins::kExecutorOrigin);
const std::string kStateDir = "C:\\ProgramData\\dRAVix\\Agent\\state";
// The journal's real path on the simulated machine. The stub executor reads it through
// product::readLocalJSON at this path. Tests that delete it go through sim.hostPath.
const std::string kJournalPath = kStateDir + "\\native-update-journal.json";

// The modern operation runs only a release carried inside its signed payload. The legacy one
// carries none and runs packages::builtinRustDeskRelease().
constexpr const char* kUpdate = "rustdesk-update";
constexpr const char* kLegacy = "rustdesk-update-1.5.1";

// A release policy as a signed command carries it.
std::string releaseText(const std::string& version, const std::string& installed) {
  // Splices version and installed raw into JSON, so neither may contain a quote. product_version
  // repeats installed. The digest and publisher are fixed filler of 64 and 40 characters.
  return R"({"version":")" + version + R"(","installed_version":")" + installed +
         R"(","product_version":")" + installed + R"(","url":")" +
         packages::officialReleaseURL(version) + R"(","size":26211184,"sha256":")" +
         std::string(64, 'a') + R"(","publisher":")" + std::string(40, 'b') + R"("})";
}

// A parse failure is a non-fatal expectation, so the test goes on with whatever unmarshalRelease
// left in r.
packages::RustDeskRelease decodedRelease(const std::string& text) {
  packages::RustDeskRelease r;
  auto err = packages::unmarshalRelease(text, r);
  EXPECT_FALSE(err) << err.text();
  return r;
}

const std::string kRelease151 = releaseText("1.5.1", "1.5.1.68");

// The report the stub executor returns by default and the value the tests compare stored and
// reported results against, field for field.
ru::UpdatePilotReport sampleReport() {
  ru::UpdatePilotReport r;
  r.UpdatePolicy = ru::kUpdatePolicy;
  r.Tool = ru::kPilotTool;
  r.AgentVersion = "0.9.0";
  r.Outcome = ru::kOutcomeUpdated;
  r.PreviousVersion = "1.5.0.7";
  r.InstalledVersion = "1.5.1.68";
  r.Backup = "C:\\ProgramData\\dRAVix\\Agent\\backups\\rustdesk\\rustdesk-update-4f2a91";
  r.ConfigurationPreserved = true;
  r.Checks = ru::UpdateCheck{"1.5.1.68", true, true, true, true, true};
  return r;
}

// Rebuilds the value the journal keeps as PayloadSHA256: SHA-256 of the base64-decoded payload,
// base64-encoded again. A hand-seeded record built with it matches a redelivery of the same
// envelope; any other signed bytes under the same ID do not.
std::string digestOf(const NativeCommandEnvelope& env) {
  auto payload = base::base64Decode(env.Payload);
  EXPECT_TRUE(payload.ok());
  auto sum = platform::digest(platform::HashAlgorithm::Sha256, *payload);
  EXPECT_TRUE(sum.ok());
  return base::base64Encode(*sum);
}

// The shared fixture, typed by this journal, supplies envelope, key, sim, server, deviceClient and
// the read/write/journalBytes helpers used below.
class UpdateJournalTest : public commands_test::JournalTest<ru::nativeUpdateJournal> {
 protected:
  UpdateJournalTest() : JournalTest(kStateDir, "native-update-journal.json") {}
  // A "rustdesk-update" command with the 1.5.1 release, issued at 1000.
  static NativeCommandEnvelope updateEnvelope(CommandFields f = {}) {
    // The operation is always forced to the modern one. The release is added only when the caller
    // passed no extra text, so a caller can still supply its own extra fields.
    f.operation = kUpdate;
    if (f.extra.empty()) f.extra = R"(,"release":)" + kRelease151;
    return envelope(f);
  }

  // The stub update: records the release, and what the journal on disk
  // said of its command while it ran.
  ru::UpdateExecutor executor() {
    // Runs while the journal call is in progress. It reads the file from disk rather than any
    // in-memory copy, so stateWhileRunning shows what a crash at this point would leave. It
    // returns the report member by value at call time, so a test can change that member to tell a
    // fresh run from a stored answer.
    return [this](const packages::RustDeskRelease& release) {
      releases.push_back(release);
      ru::nativeUpdateJournal j;
      if (auto err = product::readLocalJSON(kJournalPath, j)) {
        stateWhileRunning = "unreadable: " + err.text();
      } else if (j.Records.empty()) {
        stateWhileRunning = "no record";
      } else {
        const auto& r = j.Records.back();
        stateWhileRunning = r.State + (r.Report ? " with a report" : "");
      }
      // The hook lets a test start concurrent work at the moment the update runs, while the
      // journal is held.
      if (whileRunning) whileRunning();
      return report;
    };
  }

  // Verifies with the fixture's key and runs the stub. `now` is the wall clock the journal judges
  // windows and LastSeen by.
  base::Result<ru::UpdatePilotReport> execute(const NativeCommandEnvelope& env, int64_t now) {
    return ru::executeNativeReleaseUpdate(kStateDir, kDeviceID, env.Payload, env.Signature, key,
                                          now, executor());
  }
  // Reports unacknowledged results over the device client's mutual TLS connection to the update
  // desk, and prunes what has expired.
  base::Error flush(int64_t now) {
    return ru::flushNativeUpdateResults(base::Context::Background(), deviceClient(), kExecutor,
                                        kStateDir, now);
  }

  // `count` completed, acknowledged records expiring at 2000.
  static ru::nativeUpdateJournal seeded(int count, int64_t lastSeen = 1000) {
    ru::nativeUpdateJournal j;
    j.Schema = 1;
    j.LastSeen = lastSeen;
    for (int i = 0; i < count; ++i) {
      ru::nativeUpdateRecord r;
      r.ID = seededID(i);
      // Each record's digest is 32 copies of its index byte, so no two seeded records share a
      // digest.
      r.PayloadSHA256 = base::base64Encode(std::vector<uint8_t>(32, static_cast<uint8_t>(i)));
      r.State = "completed";
      r.ExpiresAt = 2000;
      r.Acknowledged = true;
      r.Report = sampleReport();
      j.Records.push_back(r);
    }
    return j;
  }

  // The sample report as JSON, the shape the desk must receive as each report's result.
  static json encodedSample() { return json::parse(*base::json::encode(sampleReport())); }

  ru::UpdatePilotReport report = sampleReport();
  std::vector<packages::RustDeskRelease> releases;
  std::string stateWhileRunning;
  std::function<void()> whileRunning;

  // The development server's update desk.
  devserver::CommandDesk& desk() { return server().updates(); }
};

// ---------------------------------------------------------------------------
// Execution

TEST_F(UpdateJournalTest, EachOperationRunsOnlyTheReleaseItMayCarry) {
  const std::string withRelease = R"(,"release":)" + kRelease151;
  struct Case {
    const char* name;
    CommandFields fields;
    int64_t now;
    std::string error;  // empty: runs `runs`
    std::optional<packages::RustDeskRelease> runs;
  };
  // Rows are judged one at a time from an empty journal. An empty error means the row must run
  // exactly the release in `runs` and leave one completed record.
  const std::vector<Case> cases = {
      {"signed release",
       {.operation = kUpdate, .extra = withRelease},
       1000,
       "",
       decodedRelease(kRelease151)},
      {"signed update without a release", {.operation = kUpdate}, 1000, ru::kSignedReleaseRequired},
      {"release 1.4.0",
       {.operation = kUpdate, .extra = R"(,"release":)" + releaseText("1.4.0", "1.4.0.1")},
       1000,
       packages::kUnsupportedReleaseVersion},
      {"release whose installed version is another",
       {.operation = kUpdate, .extra = R"(,"release":)" + releaseText("1.5.1", "1.5.2.3")},
       1000,
       packages::kReleaseVersionMismatch},
      {"legacy without a release",
       {.operation = kLegacy},
       1000,
       "",
       packages::builtinRustDeskRelease()},
      {"legacy with a release",
       {.operation = kLegacy, .extra = withRelease},
       1000,
       ru::kLegacyCannotCarryRelease},
      // The second verification speaks for every refused command, so a
      // modern one with its release reads as a legacy one that carries it.
      {"expired update with a release",
       {.operation = kUpdate, .extra = withRelease},
       1200,
       ru::kLegacyCannotCarryRelease},
      {"another device's update with a release",
       {.deviceID = commands_test::kOtherDeviceID, .operation = kUpdate, .extra = withRelease},
       1000,
       ru::kLegacyCannotCarryRelease},
      {"expired update without a release",
       {.operation = kUpdate},
       1200,
       commands::kUnsupportedCommand},
      {"expired legacy", {.operation = kLegacy}, 1200, commands::kOutsideWindow},
      {"another operation", {.operation = "diagnostics"}, 1000, commands::kUnsupportedCommand},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    releases.clear();
    // Each row must start with no journal file, or the "nothing is written" check would pass or
    // fail on an earlier row's file.
    std::filesystem::remove(sim.hostPath(kJournalPath));

    auto res = execute(envelope(c.fields), c.now);
    if (!c.error.empty()) {
      ASSERT_FALSE(res.ok());
      EXPECT_EQ(res.error().text(), c.error);
      EXPECT_TRUE(releases.empty()) << "nothing runs";
      EXPECT_FALSE(sim.exists(kJournalPath)) << "nothing is written";
      continue;
    }
    ASSERT_TRUE(res.ok()) << res.error().text();
    EXPECT_EQ(*res, sampleReport());
    ASSERT_EQ(releases.size(), 1u);
    EXPECT_EQ(releases[0], *c.runs);
    auto j = readJournal();
    ASSERT_EQ(j.Records.size(), 1u);
    EXPECT_EQ(j.Records[0].State, "completed");
    EXPECT_EQ(j.Records[0].Report, sampleReport());
    // Expiry comes from the envelope, and LastSeen is raised to this run's `now` of 1000.
    EXPECT_EQ(j.Records[0].ExpiresAt, 1200);
    EXPECT_EQ(j.LastSeen, 1000);
  }
}

TEST_F(UpdateJournalTest, RecordIsOnDiskAcceptedBeforeTheUpdateStarts) {
  const auto env = updateEnvelope();
  auto res = execute(env, 1000);
  ASSERT_TRUE(res.ok()) << res.error().text();
  // The record was persisted as "accepted" before the stub was called. A stop during the update
  // therefore leaves a record that blocks a rerun.
  EXPECT_EQ(stateWhileRunning, "accepted");
  const auto j = readJournal();
  ASSERT_EQ(j.Records.size(), 1u);
  EXPECT_EQ(j.Records[0].ID, kCommandID);
  EXPECT_EQ(j.Records[0].PayloadSHA256, digestOf(env));
  EXPECT_FALSE(j.Records[0].Acknowledged);

  // A record that cannot be written first means no update at all.
  std::filesystem::remove(sim.hostPath(kJournalPath));
  releases.clear();
  // Journal writes end with a move onto kJournalPath. Failing that move must abort the command
  // before the executor is called, and the error keeps the fault's code.
  sim.addFault("file.moveto", kJournalPath, platform::sim::FaultAction::Fail, 5);
  auto refused = execute(env, 1000);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().hasCode(5)) << refused.error().text();
  EXPECT_TRUE(releases.empty());
  EXPECT_FALSE(sim.exists(kJournalPath));
}

TEST_F(UpdateJournalTest, RedeliveryAnswersFromTheJournal) {
  const auto env = updateEnvelope();
  ASSERT_TRUE(execute(env, 1000).ok());
  const std::string after = journalBytes();

  // Changing the stub's report proves the second answer is the stored one and not a new run.
  report.Outcome = "not the stored report";
  auto again = execute(env, 1010);
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_EQ(*again, sampleReport());
  EXPECT_EQ(releases.size(), 1u) << "updated once";
  // Byte-identical, so a redelivery at 1010 does not even raise LastSeen from 1000.
  EXPECT_EQ(journalBytes(), after);

  // The same ID with other signed bytes is another command.
  auto reused = execute(updateEnvelope({.expiresAt = 1250}), 1010);
  ASSERT_FALSE(reused.ok());
  EXPECT_EQ(reused.error().text(), commands::kIDReused);
  EXPECT_EQ(releases.size(), 1u);
}

TEST_F(UpdateJournalTest, UpdateLeftAcceptedIsNeverRunAgain) {
  // The agent stopped while the updater ran: the record stayed "accepted".
  const auto env = updateEnvelope();
  // Hand-builds what a stop mid-update leaves: a matching digest, still "accepted", no report.
  auto j = seeded(0);
  ru::nativeUpdateRecord r;
  r.ID = kCommandID;
  r.PayloadSHA256 = digestOf(env);
  r.State = "accepted";
  r.ExpiresAt = 1200;
  j.Records.push_back(r);
  writeJournal(j);
  const std::string before = journalBytes();

  auto res = execute(env, 1005);
  ASSERT_FALSE(res.ok());
  // The journal cannot tell whether the updater finished, so it refuses rather than updating
  // twice, and writes nothing.
  EXPECT_EQ(res.error().text(), commands::kInterrupted);
  EXPECT_TRUE(releases.empty());
  EXPECT_EQ(journalBytes(), before);
}

// Worked bounds: LastSeen is 1000, so 969 is 31 seconds back and refused, while 970 is 30 back and
// accepted. The envelope window of 960 to 1100 covers both times, so only the clock rule decides.
TEST_F(UpdateJournalTest, ClockMayStepBackThirtySecondsAndNoMore) {
  writeJournal(seeded(0, 1000));
  const std::string before = journalBytes();
  const auto env = updateEnvelope({.issuedAt = 960, .expiresAt = 1100});

  auto late = execute(env, 969);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().text(), commands::kClockMovedBackwards);
  // Flush applies the same clock rule and likewise leaves the file untouched.
  EXPECT_EQ(flush(969).text(), commands::kClockMovedBackwards);
  EXPECT_EQ(journalBytes(), before);
  EXPECT_TRUE(releases.empty());

  auto ok = execute(env, 970);
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  EXPECT_EQ(releases.size(), 1u);
  // An earlier clock never lowers LastSeen.
  EXPECT_EQ(readJournal().LastSeen, 1000);
}

TEST_F(UpdateJournalTest, FullJournalRefusesUntilAcknowledgedRecordsExpire) {
  // 32 records at LastSeen 1000, all expiring at 2000. At 2000 none has been pruned yet, so the
  // new command is refused.
  writeJournal(seeded(32));
  const auto env = updateEnvelope({.issuedAt = 2000, .expiresAt = 2200});
  auto res = execute(env, 2000);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().text(), commands::kJournalFull);
  EXPECT_TRUE(releases.empty());

  // Acknowledged and expired long enough: pruned by the next flush, and the
  // command finds room.
  ASSERT_FALSE(flush(2030));
  EXPECT_TRUE(readJournal().Records.empty());
  auto ok = execute(env, 2030);
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  EXPECT_EQ(releases.size(), 1u);
  // Flush sends only unacknowledged records. The new result is not flushed here, so the desk has
  // nothing.
  EXPECT_TRUE(desk().reports(kDeviceID).empty()) << "the seeded records were acknowledged";
}

TEST_F(UpdateJournalTest, FlushWaitsWhileAnUpdateRuns) {
  // A flush started during the update must not see its record "accepted"
  // and report it as unknown.
  deviceClient();
  std::thread flusher;
  std::atomic<bool> flushed{false};
  base::Error flushError;
  // The hook starts a flush on another thread, then waits 300 ms. A flush that finished in that
  // time did not wait for the update's hold on the journal.
  whileRunning = [&] {
    flusher = std::thread([&] {
      flushError = flush(1000);
      flushed = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(flushed) << "the flush ran while the update held the journal";
  };
  auto res = execute(updateEnvelope(), 1000);
  // `flusher` is assigned only inside the hook, so it is joinable only if the executor actually
  // ran.
  if (flusher.joinable()) flusher.join();
  ASSERT_TRUE(res.ok()) << res.error().text();
  EXPECT_FALSE(flushError) << flushError.text();
  auto reports = desk().reports(kDeviceID);
  ASSERT_EQ(reports.size(), 1u);
  // After waiting, the flush sees the finished record and reports it once as completed.
  EXPECT_EQ(reports[0].outcome, "completed");
}

TEST_F(UpdateJournalTest, CommandJournalDoesNotWaitForAnUpdate) {
  // A diagnostics command arriving while an update runs goes through its own
  // journal at once.
  const auto diagnosticsEnvelope = envelope({.id = seededID(5)});
  base::Result<diagnostics::NativeDiagnostic> diagnosed = base::Error::New("not run");
  std::promise<void> done;
  std::thread other;
  // The diagnostics command runs on another thread while this one blocks inside the update. If the
  // two journals shared a lock, it would wait until this hook returned, and the 10 s wait would
  // time out.
  whileRunning = [&] {
    auto finished = done.get_future();
    other = std::thread([&] {
      diagnosed = diagnostics::executeNativeCommand(
          kStateDir, kDeviceID, diagnosticsEnvelope.Payload, diagnosticsEnvelope.Signature, key,
          1000, [] { return diagnostics::NativeDiagnostic{}; });
      done.set_value();
    });
    EXPECT_EQ(finished.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "the command journal waited for the update";
  };
  auto res = execute(updateEnvelope(), 1000);
  if (other.joinable()) other.join();
  ASSERT_TRUE(res.ok()) << res.error().text();
  EXPECT_TRUE(diagnosed.ok()) << diagnosed.error().text();
  EXPECT_TRUE(sim.exists(kStateDir + "\\native-command-journal.json"));
  // The diagnostics command added nothing to the update journal.
  EXPECT_EQ(readJournal().Records.size(), 1u) << "each journal keeps its own records";
}

// ---------------------------------------------------------------------------
// Reporting, over mutual TLS to the update desk

TEST_F(UpdateJournalTest, ResultIsReportedUntilTheDeskAcknowledgesIt) {
  ASSERT_TRUE(execute(updateEnvelope(), 1000).ok());

  // The desk answers the next report with the wrong ID, then with "not accepted". Both leave the
  // record unacknowledged so later flushes resend it.
  desk().setAck(ReportAck::OtherId, 1);
  EXPECT_EQ(flush(1000).text(), commands::kNotAcknowledged);
  EXPECT_FALSE(readJournal().Records[0].Acknowledged);
  desk().setAck(ReportAck::NotAccepted, 1);
  EXPECT_EQ(flush(1000).text(), commands::kNotAcknowledged);
  EXPECT_FALSE(readJournal().Records[0].Acknowledged);

  // The third flush is acknowledged. The fourth finds nothing unacknowledged and sends nothing,
  // which is why the desk counts three reports, not four.
  ASSERT_FALSE(flush(1000));
  EXPECT_TRUE(readJournal().Records[0].Acknowledged);
  ASSERT_FALSE(flush(1000));

  auto reports = desk().reports(kDeviceID);
  ASSERT_EQ(reports.size(), 3u) << "reported again until acknowledged, then no more";
  for (const auto& r : reports) {
    EXPECT_EQ(r.id, kCommandID);
    EXPECT_EQ(r.outcome, "completed");
    EXPECT_EQ(r.result, encodedSample());
  }
  // The desk marks only the report it acknowledged. The second report, answered "not accepted",
  // stays unacknowledged.
  EXPECT_FALSE(reports[1].acknowledged);
  EXPECT_TRUE(reports[2].acknowledged);
}

// A record left "accepted" has no report, so it is sent as outcome "unknown" with an explicit null
// under "update".
TEST_F(UpdateJournalTest, UpdateLeftAcceptedIsReportedUnknownWithNullUpdate) {
  auto j = seeded(0);
  ru::nativeUpdateRecord r;
  r.ID = kCommandID;
  r.PayloadSHA256 = digestOf(updateEnvelope());
  r.State = "accepted";
  r.ExpiresAt = 1200;
  j.Records.push_back(r);
  writeJournal(j);

  ASSERT_FALSE(flush(1000));
  auto reports = desk().reports(kDeviceID);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].body,
            std::string(R"({"id":")") + kCommandID + R"(","outcome":"unknown","update":null})");
  auto after = readJournal();
  EXPECT_TRUE(after.Records[0].Acknowledged);
  // Acknowledging it does not change its state. A redelivery still meets "accepted" and is refused
  // as interrupted.
  EXPECT_EQ(after.Records[0].State, "accepted");
}

// ---------------------------------------------------------------------------
// The update stage

TEST_F(UpdateJournalTest, CycleRunsOneQueuedUpdateAndReportsIt) {
  // One stage pass: report pending results, poll the desk for a signed command checked against the
  // signer pin, run it through the journal, and report again.
  auto cycle = [&](int64_t now) {
    return ru::nativeReleaseUpdateCycle(base::Context::Background(), deviceClient(), kExecutor,
                                        kStateDir, kDeviceID,
                                        std::string(dravix::kCommandSignerPin), now, executor());
  };
  // With nothing queued, the pass succeeds and creates no journal file.
  ASSERT_FALSE(cycle(1000));
  EXPECT_FALSE(sim.exists(kJournalPath)) << "no job: nothing recorded";

  devserver::CommandSpec spec;
  spec.operation = kUpdate;
  spec.issuedAt = 1000;
  spec.expiresAt = 1200;
  spec.release = kRelease151;
  auto id = desk().queue(kDeviceID, spec);
  ASSERT_TRUE(id.ok()) << id.error().text();
  ASSERT_FALSE(cycle(1000));
  ASSERT_EQ(releases.size(), 1u);
  EXPECT_EQ(releases[0], decodedRelease(kRelease151));
  auto reports = desk().reports(kDeviceID);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].id, *id);
  EXPECT_TRUE(reports[0].acknowledged);
  EXPECT_EQ(reports[0].result, encodedSample());
  // The acknowledged report clears the queued job from the desk.
  EXPECT_EQ(desk().pending(kDeviceID), 0u);

  // Delivered again (replay): answered from the journal, nothing runs.
  desk().setReplay(true);
  ASSERT_FALSE(cycle(1010));
  EXPECT_EQ(releases.size(), 1u);

  // A legacy command runs the built-in release.
  spec.operation = kLegacy;
  // Clearing the release is required; a legacy command carrying one is refused (see the last
  // test).
  spec.release.clear();
  ASSERT_TRUE(desk().queue(kDeviceID, spec).ok());
  ASSERT_FALSE(cycle(1010));
  ASSERT_EQ(releases.size(), 2u);
  EXPECT_EQ(releases[1], packages::builtinRustDeskRelease());
}

TEST_F(UpdateJournalTest, SecondReportOfASlowStageJudgesByTheAdvancedClock) {
  // The first report and the poll take 45 s of the stage's monotonic time,
  // the update 45 s more. The command is judged at 1045 and raises LastSeen
  // to it; the report after it must not find the clock "moved backwards".
  std::atomic<int64_t> elapsed{0};
  const auto start = base::MonoClock::now();
  auto monotonic = [&] { return start + std::chrono::seconds(elapsed.load()); };
  // Replaces the executor listener's poll route so each poll advances the injected monotonic clock
  // before the desk answers.
  server().handle(Listener::Executor, "POST", ru::kUpdatePollPath, [&](const RequestRecord& r) {
    elapsed += 45;
    return desk().poll(r);
  });
  whileRunning = [&] { elapsed += 45; };
  devserver::CommandSpec spec;
  spec.operation = kUpdate;
  spec.issuedAt = 1000;
  spec.expiresAt = 1200;
  spec.release = kRelease151;
  ASSERT_TRUE(desk().queue(kDeviceID, spec).ok());

  // The clock-injecting form of the cycle. Its wall time is the starting `now` plus elapsed
  // monotonic time.
  auto err = ru::detail::nativeReleaseUpdateCycleWithClock(
      base::Context::Background(), deviceClient(), kExecutor, kStateDir, kDeviceID,
      std::string(dravix::kCommandSignerPin), 1000, executor(), monotonic);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(releases.size(), 1u);
  auto j = readJournal();
  EXPECT_EQ(j.LastSeen, 1090) << "the second report is judged after the update";
  ASSERT_EQ(j.Records.size(), 1u);
  EXPECT_TRUE(j.Records[0].Acknowledged);
  EXPECT_EQ(desk().reports(kDeviceID).size(), 1u);
}

TEST_F(UpdateJournalTest, CycleEndsAtTheFirstFailingStep) {
  auto cycle = [&] {
    return ru::nativeReleaseUpdateCycle(base::Context::Background(), deviceClient(), kExecutor,
                                        kStateDir, kDeviceID,
                                        std::string(dravix::kCommandSignerPin), 1000, executor());
  };
  devserver::CommandSpec spec;
  // A legacy command that still carries a release, so the journal will refuse it once it is
  // polled.
  spec.operation = kLegacy;
  spec.issuedAt = 1000;
  spec.expiresAt = 1200;
  spec.release = kRelease151;
  ASSERT_TRUE(desk().queue(kDeviceID, spec).ok());

  // A result the desk will not acknowledge ends the stage before the poll.
  ASSERT_TRUE(execute(updateEnvelope(), 1000).ok());
  desk().setAck(ReportAck::OtherId, 1);
  EXPECT_EQ(cycle().text(), commands::kNotAcknowledged);
  // The failed opening report stops the pass before it polls, so the queued command is still
  // undelivered.
  EXPECT_TRUE(desk().delivered(kDeviceID).empty()) << "not polled";

  // A command the journal refuses ends it with the refusal; nothing runs
  // and nothing is recorded for it.
  EXPECT_EQ(cycle().text(), ru::kLegacyCannotCarryRelease);
  EXPECT_EQ(desk().delivered(kDeviceID).size(), 1u);
  EXPECT_EQ(releases.size(), 1u);
  EXPECT_EQ(readJournal().Records.size(), 1u);
}

}  // namespace
