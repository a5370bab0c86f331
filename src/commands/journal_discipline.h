// The journal discipline of signed work: run a command at most once, keep
// its result until the server has acknowledged it, and recognise a replayed
// or altered command.
//
// A journal is one local state file of at most 32 records, each written
// "accepted" before its command runs and "completed" with the command's
// report after it ran. Results are reported until the server acknowledges
// them; an acknowledged record leaves at the first flush at least 30
// seconds (the clock's allowed step back) after the command's expiry, so a
// replay at any time the clock rule still accepts finds its record. A record left "accepted" (the agent stopped while the command ran)
// is never run again and is reported with the outcome "unknown".
//
// A journal is described by a traits type:
//
//   struct MyJournal {
//     using Report = ...;  // the command's report, a JSON record
//     using Result = ...;  // the report body: an aggregate {ID, Outcome,
//                          // std::optional<Report>} whose third member has
//                          // the journal's own key, written null when absent
//     static constexpr const char* kFileName = "...";    // in the state directory
//     static constexpr const char* kPollPath = "...";    // executor origin
//     static constexpr const char* kReportPath = "...";  // executor origin
//     static std::mutex& lock();  // process-wide, one per journal
//   };
//
// Time is whole Unix seconds ("now") passed in by the caller. Clock rule:
// an operation whose now is more than 30 seconds before the journal's
// LastSeen fails with "command clock moved backwards" and changes nothing;
// otherwise LastSeen becomes the larger of the two with the next write.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "base/validators.h"
#include "base/winpath.h"
#include "commands/command_envelope.h"
#include "product/local_state.h"
#include "transport/transport.h"
#include "platform/clock.h"
#include "platform/crypto.h"
#include "platform/http.h"
#include "platform/system_error.h"

namespace commands {

inline constexpr std::int64_t kJournalSchema = 1;
inline constexpr std::size_t kMaxJournalRecords = 32;
// How far the clock may step back behind the latest time a journal saw.
inline constexpr std::int64_t kClockStepBackSeconds = 30;

inline constexpr std::string_view kStateAccepted = "accepted";
inline constexpr std::string_view kStateCompleted = "completed";
inline constexpr std::string_view kOutcomeCompleted = "completed";
inline constexpr std::string_view kOutcomeUnknown = "unknown";

inline constexpr const char* kInvalidJournal = "invalid command journal";
inline constexpr const char* kClockMovedBackwards = "command clock moved backwards";
inline constexpr const char* kInvalidRecord = "invalid command record";
inline constexpr const char* kInvalidResultState = "invalid command result state";
inline constexpr const char* kIDReused = "command ID reused with different payload";
inline constexpr const char* kInterrupted = "command interrupted; result unknown";
inline constexpr const char* kJournalFull = "command journal full";
inline constexpr const char* kNotAcknowledged = "command result not acknowledged";

// One command as a journal remembers it.
template <class R>
struct JournalRecord {
  std::string ID;
  // SHA-256 of the decoded payload bytes, standard Base64 (44 characters).
  std::string PayloadSHA256;
  std::string State;  // kStateAccepted or kStateCompleted
  std::int64_t ExpiresAt = 0;
  bool Acknowledged = false;
  // Present exactly when State is kStateCompleted.
  std::optional<R> Report;

  static constexpr auto jsonFields() {
    using base::json::field;
    return std::make_tuple(
        field("id", &JournalRecord::ID), field("payload_sha256", &JournalRecord::PayloadSHA256),
        field("state", &JournalRecord::State), field("expires_at", &JournalRecord::ExpiresAt),
        field("acknowledged", &JournalRecord::Acknowledged),
        field("report", &JournalRecord::Report, base::json::omitEmpty));
  }
  friend bool operator==(const JournalRecord&, const JournalRecord&) = default;
};

// The journal file.
template <class R>
struct JournalFile {
  std::int64_t Schema = 0;  // kJournalSchema
  std::int64_t LastSeen = 0;
  std::vector<JournalRecord<R>> Records;  // arrival order

  static constexpr auto jsonFields() {
    using base::json::field;
    return std::make_tuple(field("schema", &JournalFile::Schema),
                           field("last_seen", &JournalFile::LastSeen),
                           field("records", &JournalFile::Records));
  }
  friend bool operator==(const JournalFile&, const JournalFile&) = default;
};

// The server's answer to a result report.
struct ResultAcknowledgement {
  bool Accepted = false;
  std::string ID;

  static constexpr auto jsonFields() {
    using base::json::field;
    return std::make_tuple(field("accepted", &ResultAcknowledgement::Accepted),
                           field("id", &ResultAcknowledgement::ID));
  }
};

namespace journal_detail {

inline base::Error fail(const char* text) { return base::Error::New(text); }

inline bool notFound(const base::Error& err) {
  return err.hasCode(platform::kErrorFileNotFound) || err.hasCode(platform::kErrorPathNotFound);
}

template <class Traits>
std::string journalPath(const std::string& stateDir) {
  return base::winpath::join(stateDir, Traits::kFileName);
}

// The clock rule. True when now may proceed; then LastSeen is raised to now
// and `raised` tells whether it changed.
template <class Report>
bool applyClockRule(JournalFile<Report>& journal, std::int64_t now, bool& raised) {
  // The difference of two int64 values fits in uint64 when it is positive.
  if (journal.LastSeen > now &&
      static_cast<std::uint64_t>(journal.LastSeen) - static_cast<std::uint64_t>(now) >
          static_cast<std::uint64_t>(kClockStepBackSeconds))
    return false;
  raised = now > journal.LastSeen;
  if (raised) journal.LastSeen = now;
  return true;
}

template <class Report>
base::Error checkJournalShape(const JournalFile<Report>& journal) {
  if (journal.Schema != kJournalSchema || journal.Records.size() > kMaxJournalRecords)
    return fail(kInvalidJournal);
  return {};
}

// Standard Base64 of the SHA-256 of the payload's decoded bytes.
inline base::Result<std::string> payloadDigest(std::string_view payload) {
  auto bytes = base::base64Decode(payload);
  if (!bytes.ok()) return bytes.error();
  auto sum = platform::digest(platform::HashAlgorithm::Sha256, *bytes);
  if (!sum.ok()) return sum.error();
  return base::base64Encode(*sum);
}

}  // namespace journal_detail

// Runs one command at most once under the journal's lock, held for the
// whole call including `verify` and `run`. `verify` checks the envelope and
// returns the command; its error is returned with nothing written. The
// record is written "accepted" before `run` starts and "completed" with its
// report after `run` returned; a failed first write means `run` never
// starts. A command already completed returns its stored report without
// running or writing anything.
template <class Traits>
base::Result<typename Traits::Report> executeJournaled(
    const std::string& stateDir, std::string_view payload, std::int64_t now,
    const std::function<base::Result<NativeCommand>()>& verify,
    const std::function<typename Traits::Report(const NativeCommand&)>& run) {
  using Report = typename Traits::Report;
  using journal_detail::fail;
  std::lock_guard<std::mutex> guard(Traits::lock());

  auto cmd = verify();
  if (!cmd.ok()) return cmd.error();
  auto digest = journal_detail::payloadDigest(payload);
  if (!digest.ok()) return digest.error();

  const std::string path = journal_detail::journalPath<Traits>(stateDir);
  JournalFile<Report> journal;
  if (auto err = product::readLocalJSON(path, journal)) {
    if (!journal_detail::notFound(err)) return err;
    journal = JournalFile<Report>{};
    journal.Schema = kJournalSchema;
  }
  if (auto err = journal_detail::checkJournalShape(journal)) return err;
  bool raised = false;
  if (!journal_detail::applyClockRule(journal, now, raised)) return fail(kClockMovedBackwards);

  for (std::size_t i = 0; i < journal.Records.size(); ++i) {
    const auto& r = journal.Records[i];
    bool valid =
        base::validDeviceID(r.ID) && !r.PayloadSHA256.empty() &&
        ((r.State == kStateAccepted && !r.Report) || (r.State == kStateCompleted && r.Report));
    for (std::size_t j = 0; valid && j < i; ++j) valid = journal.Records[j].ID != r.ID;
    if (!valid) return fail(kInvalidRecord);
  }

  for (const auto& r : journal.Records) {
    if (r.ID != cmd->ID) continue;
    if (r.PayloadSHA256 != *digest) return fail(kIDReused);
    if (r.State == kStateCompleted) return *r.Report;
    return fail(kInterrupted);
  }
  if (journal.Records.size() >= kMaxJournalRecords) return fail(kJournalFull);

  JournalRecord<Report> record;
  record.ID = cmd->ID;
  record.PayloadSHA256 = *digest;
  record.State = std::string(kStateAccepted);
  record.ExpiresAt = cmd->ExpiresAt;
  journal.Records.push_back(std::move(record));
  if (auto err = product::writeLocalJSON(path, journal)) return err;

  Report report = run(*cmd);

  auto& stored = journal.Records.back();
  stored.State = std::string(kStateCompleted);
  stored.Report = report;
  if (auto err = product::writeLocalJSON(path, journal)) return err;
  return report;
}

// Reports every unacknowledged result in journal order under the journal's
// lock, then drops the acknowledged records whose command has expired. Each
// acknowledgement is written at once, so a later failure never causes a
// second report of the same record. A missing journal is nothing to do.
template <class Traits>
base::Error flushJournal(const base::Context& ctx, platform::HttpClient& client,
                         const std::string& executorOrigin, const std::string& stateDir,
                         std::int64_t now) {
  using Report = typename Traits::Report;
  using journal_detail::fail;
  std::lock_guard<std::mutex> guard(Traits::lock());

  const std::string path = journal_detail::journalPath<Traits>(stateDir);
  JournalFile<Report> journal;
  if (auto err = product::readLocalJSON(path, journal))
    return journal_detail::notFound(err) ? base::Error() : err;
  if (auto err = journal_detail::checkJournalShape(journal)) return err;
  bool raised = false;
  if (!journal_detail::applyClockRule(journal, now, raised)) return fail(kClockMovedBackwards);

  for (auto& r : journal.Records) {
    const bool completed = r.State == kStateCompleted;
    if (!base::validDeviceID(r.ID) || r.ExpiresAt < 1 ||
        !(r.State == kStateAccepted || completed) || (completed && !r.Report))
      return fail(kInvalidResultState);
    if (r.Acknowledged) continue;

    typename Traits::Result result{r.ID,
                                   std::string(completed ? kOutcomeCompleted : kOutcomeUnknown),
                                   completed ? r.Report : std::nullopt};
    ResultAcknowledgement ack;
    if (auto err =
            transport::postJSON(ctx, client, executorOrigin, Traits::kReportPath, "", result, ack))
      return err;
    if (!ack.Accepted || ack.ID != r.ID) return fail(kNotAcknowledged);
    r.Acknowledged = true;
    if (auto err = product::writeLocalJSON(path, journal)) return err;
  }

  // An acknowledged record may go only once every time the clock rule will
  // accept afterwards (down to now - 30) is past its command's expiry.
  // Dropped at its expiry itself, a clock stepping back a few seconds would
  // find the envelope valid and no record, and run the command a second time.
  const std::size_t before = journal.Records.size();
  std::erase_if(journal.Records, [&](const JournalRecord<Report>& r) {
    return r.Acknowledged && r.ExpiresAt <= now &&
           now - r.ExpiresAt >= kClockStepBackSeconds;
  });
  if (journal.Records.size() == before && !raised) return {};
  return product::writeLocalJSON(path, journal);
}

// Runs one verified envelope for the cycle; `now` already includes the time
// the stage spent before it.
using JournalExecute = std::function<base::Error(const NativeCommandEnvelope& envelope,
                                                 const CommandSignerKey& key, std::int64_t now)>;

// One journal stage of the agent cycle: report what is pending, poll for at
// most one command, check the signer key against the pin, run the command
// through `execute`, and report again.
//
// `now` is the wall time read when the stage began. Commands are judged at
// that time advanced by the monotonic time elapsed since, and so is the
// second flush: the command just run has raised the journal's LastSeen to
// such a time, and a stage whose first report and poll were slow must not
// find its own clock "moved backwards" behind it. `monotonic` is the clock
// that measures the elapsed time.
template <class Traits>
base::Error journalCycle(
    const base::Context& ctx, platform::HttpClient& client, const std::string& executorOrigin,
    const std::string& stateDir, const std::string& signerPin, std::int64_t now,
    const JournalExecute& execute,
    const std::function<base::MonoTime()>& monotonic = platform::monotonicNow) {
  const base::MonoTime start = monotonic();
  auto stageNow = [&] {
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(monotonic() - start);
    return now + std::max<std::int64_t>(0, elapsed.count());
  };

  if (auto err = flushJournal<Traits>(ctx, client, executorOrigin, stateDir, now)) return err;
  CommandPollReply poll;
  if (auto err = transport::postJSON(ctx, client, executorOrigin, Traits::kPollPath, "",
                                    EmptyRequest{}, poll))
    return err;
  if (!poll.Job) return {};
  auto key = nativeCommandKey(poll.Signer, signerPin);
  if (!key.ok()) return key.error();
  if (ctx.done()) return ctx.err();
  if (auto err = execute(*poll.Job, *key, stageNow())) return err;
  return flushJournal<Traits>(ctx, client, executorOrigin, stateDir, stageNow());
}

}  // namespace commands
