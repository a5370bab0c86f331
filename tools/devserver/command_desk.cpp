/*
 * Queues signed commands for each device and plays them out one at a time. The desk's Config sets
 * its name, the report members it expects, and whether issue times must increase. queue appends a
 * spec with its ID. poll builds and signs the envelope of the queue's front on first delivery,
 * then redelivers it. report checks the body's exact shape and takes one acknowledgement knob per
 * report. An accepted report removes the matching queued command. With replay on, an emptied queue
 * re-serves the last acknowledged envelope. One mutex guards all state; the injected delay runs
 * outside it.
 */
#include "command_desk.h"

#include <algorithm>
#include <chrono>

#include "devserver.h"

namespace devserver {
namespace {

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

nlohmann::json errorBody(const std::string& text) { return {{"error", text}}; }

// Faults whose issue and expiry times the builder sets itself, so poll does not force increasing
// issue times onto them.
bool takesOwnTimes(EnvelopeFault f) {
  return f == EnvelopeFault::IssuedAhead || f == EnvelopeFault::Expired ||
         f == EnvelopeFault::WideWindow;
}

}  // namespace

std::optional<ReportAck> reportAckFromName(const std::string& name) {
  static const std::map<std::string, ReportAck> names = {
      {"accept", ReportAck::Accept},    {"not-accepted", ReportAck::NotAccepted},
      {"other-id", ReportAck::OtherId}, {"server-error", ReportAck::ServerError},
      {"delay", ReportAck::Delay},      {"not-found", ReportAck::NotFound},
  };
  auto it = names.find(name);
  if (it == names.end()) return std::nullopt;
  return it->second;
}

CommandDesk::CommandDesk(const EnvelopeBuilder& builder, Config config,
                         std::function<bool(int)> wait)
    : builder_(builder), config_(std::move(config)), wait_(std::move(wait)) {}

base::Result<std::string> CommandDesk::queue(const std::string& deviceID, CommandSpec spec) {
  // Both checks run before the lock and leave no device entry behind.
  if (deviceID.empty()) return base::Error::New(config_.name + ": no device ID");
  if (spec.operation.empty()) return base::Error::New(config_.name + ": no operation");
  std::lock_guard lock(mutex_);
  // The entry is created before the reused-id check, so a refused reused-id call still makes the
  // device appear in devices().
  Device& d = devices_[deviceID];
  spec.deviceID = deviceID;
  if (spec.fault == EnvelopeFault::ReusedId) {
    if (d.ids.empty())
      return base::Error::New(config_.name + ": reused-id needs an earlier command for " +
                              deviceID);
    // A reused ID repeats the device's most recently queued ID.
    spec.id = d.ids.back();
  } else if (spec.id.empty()) {
    // A caller-supplied ID is kept as given; only an empty one gets a fresh random UUID.
    spec.id = randomUuid();
  }
  // ids keeps every ID ever queued, acknowledged or not; queued() answers from it.
  d.ids.push_back(spec.id);
  std::string id = spec.id;
  d.queue.push_back({std::move(spec), std::nullopt});
  return id;
}

Reply CommandDesk::poll(const RequestRecord& request) {
  std::lock_guard lock(mutex_);
  const std::string& deviceID = request.peerCommonName;
  const std::string defaultSpki = builder_.signer().spkiBase64();
  auto it = devices_.find(deviceID);
  if (it == devices_.end()) return {200, {{"job", nullptr}, {"signer_spki", defaultSpki}}};
  Device& d = it->second;
  if (d.queue.empty()) {
    // Replay serves the last acknowledged envelope unchanged, the same poll reply the device
    // already acted on.
    if (replay_ && d.lastAcknowledged) return {200, d.lastAcknowledged->pollReply()};
    return {200, {{"job", nullptr}, {"signer_spki", defaultSpki}}};
  }
  // Only the front command is built and delivered; later ones wait until the front is
  // acknowledged.
  Queued& q = d.queue.front();
  if (!q.envelope) {
    int64_t now = unixNow();
    // The copy keeps the stored spec untouched, so a failed build can be retried on the next poll.
    CommandSpec spec = q.spec;
    if (config_.increasingIssuedAt && !spec.issuedAt && !takesOwnTimes(spec.fault))
      spec.issuedAt = std::max(now, d.lastIssuedAt + 1);
    if (spec.fault == EnvelopeFault::ReusedId) {
      // Searching newest first, the payload of the latest delivered envelope with the same ID is
      // handed to the builder.
      for (auto e = d.delivered.rbegin(); e != d.delivered.rend(); ++e)
        if (e->id == spec.id) {
          spec.previousPayload = e->payloadText;
          if (config_.increasingIssuedAt && !spec.issuedAt) spec.issuedAt = e->issuedAt;
          break;
        }
    }
    auto env = builder_.build(spec, now);
    // On failure nothing is stored; the front stays unbuilt and each poll retries.
    if (!env.ok()) return {500, errorBody(config_.name + ": " + env.error().text())};
    // max keeps lastIssuedAt from moving backwards when a fault sets an earlier issue time.
    d.lastIssuedAt = std::max(d.lastIssuedAt, env->issuedAt);
    d.delivered.push_back(*env);
    q.envelope = std::move(*env);
  }
  return {200, q.envelope->pollReply()};
}

base::Error CommandDesk::checkReport(const nlohmann::ordered_json& body) const {
  auto bad = [&](const std::string& why) {
    return base::Error::New(config_.name + " report: " + why);
  };
  if (!body.is_object()) return bad("expected a JSON object");
  std::vector<std::string> want = {"id"};
  if (config_.hasOutcome) want.push_back("outcome");
  // With hasOutcome and resultMember "result", want is id, outcome, result. The error then reads
  // "members must be exactly id,outcome,result in this order".
  want.push_back(config_.resultMember);
  std::vector<std::string> got;
  for (const auto& [key, value] : body.items()) got.push_back(key);
  if (got != want) {
    std::string expected;
    for (const auto& k : want) expected += (expected.empty() ? "" : ",") + k;
    return bad("members must be exactly " + expected + " in this order");
  }
  if (!body["id"].is_string() || body["id"].get<std::string>().empty())
    return bad("\"id\" must be a non-empty string");
  const auto& result = body[config_.resultMember];
  if (!result.is_null() && !result.is_object())
    return bad("\"" + config_.resultMember + "\" must be an object or null");
  if (config_.hasOutcome) {
    const auto& outcome = body["outcome"];
    if (!outcome.is_string()) return bad("\"outcome\" must be a string");
    std::string o = outcome.get<std::string>();
    if (o == "completed" && !result.is_object())
      return bad("a completed result carries its \"" + config_.resultMember + "\"");
    if (o == "unknown" && !result.is_null())
      return bad("an unknown result carries a null \"" + config_.resultMember + "\"");
    if (o != "completed" && o != "unknown")
      return bad("\"outcome\" must be \"completed\" or \"unknown\"");
  }
  // A default Error signals a good body to report's if check.
  return {};
}

ReportAck CommandDesk::takeAck() {
  ReportAck ack = ack_;
  // Countdown: after setAck(NotAccepted, 2), two reports get NotAccepted, then the knob falls back
  // to Accept.
  if (ackCount_ > 0 && --ackCount_ == 0) ack_ = ReportAck::Accept;
  return ack;
}

Reply CommandDesk::report(const RequestRecord& request) {
  auto body = nlohmann::ordered_json::parse(request.body, nullptr, false);
  // A body that is not JSON or has the wrong shape returns before takeAck, so it uses up no
  // acknowledgement from a counted knob.
  if (body.is_discarded()) return {400, errorBody(config_.name + " report: not JSON")};
  if (auto err = checkReport(body)) return {400, errorBody(err.text())};

  CommandReport rec;
  rec.id = body["id"].get<std::string>();
  if (config_.hasOutcome) rec.outcome = body["outcome"].get<std::string>();
  // Round-tripping through text converts the ordered_json value into a plain json.
  rec.result = nlohmann::json::parse(body[config_.resultMember].dump());
  rec.body = request.body;

  ReportAck ack;
  int delayMs;
  {
    std::lock_guard lock(mutex_);
    ack = takeAck();
    delayMs = ackDelayMs_;
    // A report creates the device entry even when nothing was ever queued for it.
    Device& d = devices_[request.peerCommonName];
    rec.acknowledged = ack == ReportAck::Accept;
    if (rec.acknowledged) {
      // Only a built envelope can match, so in practice this is the delivered front. OtherId and
      // refusals leave it queued for redelivery.
      auto q = std::find_if(d.queue.begin(), d.queue.end(), [&](const Queued& q) {
        return q.envelope && q.envelope->id == rec.id;
      });
      if (q != d.queue.end()) {
        d.lastAcknowledged = q->envelope;
        d.queue.erase(q);
      }
    }
    // Reports are recorded whatever the acknowledgement, including unmatched IDs.
    d.reports.push_back(rec);
  }
  switch (ack) {
    case ReportAck::Accept:
      return {200, {{"accepted", true}, {"id", rec.id}}};
    case ReportAck::NotAccepted:
      return {200, {{"accepted", false}, {"id", rec.id}}};
    case ReportAck::OtherId:
      return {200, {{"accepted", true}, {"id", randomUuid()}}};
    case ReportAck::ServerError:
      return {500, errorBody("injected report failure")};
    case ReportAck::NotFound:
      return {404, errorBody("not found")};
    case ReportAck::Delay:
      // The wait happens after the lock is released, so polls and reports from other devices go on
      // meanwhile; the delay was read under the lock.
      wait_(delayMs);
      return {503, errorBody("report answer delayed")};
  }
  return {500, errorBody("unhandled acknowledgement")};
}

std::vector<CommandReport> CommandDesk::reports(const std::string& deviceID) const {
  std::lock_guard lock(mutex_);
  auto it = devices_.find(deviceID);
  return it == devices_.end() ? std::vector<CommandReport>{} : it->second.reports;
}

std::size_t CommandDesk::pending(const std::string& deviceID) const {
  std::lock_guard lock(mutex_);
  auto it = devices_.find(deviceID);
  // The count includes the front command even while it is delivered but not yet acknowledged.
  return it == devices_.end() ? 0 : it->second.queue.size();
}

std::vector<Envelope> CommandDesk::delivered(const std::string& deviceID) const {
  std::lock_guard lock(mutex_);
  auto it = devices_.find(deviceID);
  return it == devices_.end() ? std::vector<Envelope>{} : it->second.delivered;
}

std::vector<std::string> CommandDesk::devices() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [id, d] : devices_) out.push_back(id);
  return out;
}

bool CommandDesk::queued(const std::string& deviceID, const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto it = devices_.find(deviceID);
  // Stays true after acknowledgement, since ids is never trimmed.
  return it != devices_.end() &&
         std::find(it->second.ids.begin(), it->second.ids.end(), id) != it->second.ids.end();
}

void CommandDesk::setAck(ReportAck ack, int count) {
  std::lock_guard lock(mutex_);
  ack_ = ack;
  // Accept ignores count and lasts until changed. Any other knob with count 0 also lasts until
  // changed.
  ackCount_ = ack == ReportAck::Accept ? 0 : count;
}

void CommandDesk::setAckDelay(int ms) {
  std::lock_guard lock(mutex_);
  ackDelayMs_ = ms;
}

void CommandDesk::setReplay(bool on) {
  std::lock_guard lock(mutex_);
  replay_ = on;
}

}  // namespace devserver
