/*
 * Serves an agent's self-update for each device, keyed by the peer common name of the request.
 * offer stores a device's offer and package bytes. poll records what the agent names and, on the
 * first poll after an offer, builds one signed self-update envelope, bending it by the offer's
 * knob. Later polls return that same envelope until report accepts a report carrying its ID, or
 * offer replaces it. package serves the stored bytes with the desk-wide fault applied. One mutex
 * guards all state, and describe and the other views read it.
 */
#include "agent_update_desk.h"

#include <algorithm>
#include <cctype>
#include <chrono>

#include "devserver.h"
#include "ossl.h"

namespace devserver {
namespace {

// Default validity of a built command: expiresAt = issuedAt + 240 unless a knob sets expiresAt.
constexpr int64_t kLifetime = 240;
// Window given to the ReplayedIssuedAt command: expiresAt = the last issue time + 300.
constexpr int64_t kMaxWindow = 300;

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// JSON error body of the form {"error": text}.
nlohmann::json errorBody(const std::string& text) { return {{"error", text}}; }

// Maps a knob name to its value; an unknown name yields nullopt rather than a default.
template <class E>
std::optional<E> fromName(const std::map<std::string, E>& names, const std::string& name) {
  auto it = names.find(name);
  if (it == names.end()) return std::nullopt;
  return it->second;
}

// The body of a poll or a report: exactly `keys` in this order, each a string.
std::optional<std::vector<std::string>> stringMembers(const std::string& body,
                                                      const std::vector<std::string>& keys) {
  // With exceptions off, unparsable text becomes a discarded value, which is not an object, so it
  // is refused like any other wrong shape.
  auto j = nlohmann::ordered_json::parse(body, nullptr, false);
  // Checking the count first keeps keys[i++] in range below. ordered_json keeps the body's member
  // order, so {"version","flavor","architecture"} fails at the second key.
  if (!j.is_object() || j.size() != keys.size()) return std::nullopt;
  std::vector<std::string> out;
  std::size_t i = 0;
  for (const auto& [key, value] : j.items()) {
    if (key != keys[i++] || !value.is_string()) return std::nullopt;
    out.push_back(value.get<std::string>());
  }
  return out;
}

}  // namespace

std::optional<SelfUpdateKnob> selfUpdateKnobFromName(const std::string& name) {
  static const std::map<std::string, SelfUpdateKnob> names = {
      {"none", SelfUpdateKnob::None},
      {"version-not-after", SelfUpdateKnob::VersionNotAfter},
      {"other-flavor", SelfUpdateKnob::OtherFlavor},
      {"other-architecture", SelfUpdateKnob::OtherArchitecture},
      {"digest-capitals", SelfUpdateKnob::DigestCapitals},
      {"size-1023", SelfUpdateKnob::Size1023},
      {"size-67108865", SelfUpdateKnob::SizeTooLarge},
      {"issued-ahead", SelfUpdateKnob::IssuedAhead},
      {"expired", SelfUpdateKnob::Expired},
      {"window-301", SelfUpdateKnob::WideWindow},
      {"replayed-issued-at", SelfUpdateKnob::ReplayedIssuedAt},
  };
  return fromName(names, name);
}

std::optional<AgentPackageFault> agentPackageFaultFromName(const std::string& name) {
  static const std::map<std::string, AgentPackageFault> names = {
      {"none", AgentPackageFault::None},
      {"no-content-length", AgentPackageFault::NoContentLength},
      {"wrong-length", AgentPackageFault::WrongLength},
      {"one-byte-more", AgentPackageFault::OneByteMore},
      {"redirect", AgentPackageFault::Redirect},
      {"server-error", AgentPackageFault::ServerError},
  };
  return fromName(names, name);
}

void AgentUpdateDesk::offer(const std::string& deviceID, AgentUpdateOffer offer) {
  std::lock_guard lock(mutex_);
  Device& d = devices_[deviceID];
  // The bytes are copied before the offer is moved into the device. The package then outlives
  // withdraw and later offers without bytes of their own.
  d.package = offer.bytes;
  d.hasPackage = true;
  d.offer = std::move(offer);
  // Dropping the built envelope makes the next poll sign the new offer. lastIssuedAt and delivered
  // stay, so the new command still issues after the old ones.
  d.envelope.reset();
}

void AgentUpdateDesk::withdraw(const std::string& deviceID) {
  std::lock_guard lock(mutex_);
  auto it = devices_.find(deviceID);
  // An unknown device is a no-op. The package and hasPackage stay, so package keeps serving the
  // bytes.
  if (it == devices_.end()) return;
  it->second.offer.reset();
  it->second.envelope.reset();
}

Reply AgentUpdateDesk::poll(const RequestRecord& request) {
  // The body is checked before the lock; a malformed poll is neither recorded nor answered with a
  // job.
  auto fields = stringMembers(request.body, {"version", "architecture", "flavor"});
  if (!fields)
    return {400, errorBody("agent-update poll: members must be exactly version, architecture, "
                           "flavor (strings) in this order")};
  std::lock_guard lock(mutex_);
  const std::string& deviceID = request.peerCommonName;
  // Every well-formed poll is recorded, even when no offer waits.
  polls_.push_back({deviceID, (*fields)[0], (*fields)[1], (*fields)[2]});
  const std::string spki = builder_.signer().spkiBase64();
  auto it = devices_.find(deviceID);
  if (it == devices_.end() || !it->second.offer)
    return {200, {{"job", nullptr}, {"signer_spki", spki}}};
  Device& d = it->second;
  // An envelope is built only once per offer, so redelivery is byte for byte.
  if (!d.envelope) {
    const AgentUpdateOffer& o = *d.offer;
    const int64_t now = unixNow();
    CommandSpec spec;
    spec.deviceID = deviceID;
    spec.operation = kSelfUpdateOperation;
    SelfUpdateMembers m{o.version, o.architecture, o.flavor,
                        sha256Hex(o.bytes.data(), o.bytes.size()),
                        static_cast<int64_t>(o.bytes.size())};
    // A new command is issued after every earlier one, so that the agent's
    // replay rule never refuses a correct offer.
    const int64_t lastIssued = d.lastIssuedAt;
    // With now = 1000 and lastIssued = 1000, issuedAt = 1001.
    spec.issuedAt = std::max(now, lastIssued + 1);
    switch (o.knob) {
      case SelfUpdateKnob::None:
        break;
      case SelfUpdateKnob::VersionNotAfter:
        // Takes the version the agent just named in its poll.
        m.version = (*fields)[0];
        break;
      case SelfUpdateKnob::OtherFlavor:
        // "pilot" becomes "product"; any other flavor, for example "product", becomes "pilot".
        m.flavor = (*fields)[2] == "pilot" ? "product" : "pilot";
        break;
      case SelfUpdateKnob::OtherArchitecture:
        m.architecture = "arm64";
        break;
      case SelfUpdateKnob::DigestCapitals:
        std::transform(m.sha256.begin(), m.sha256.end(), m.sha256.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        break;
      case SelfUpdateKnob::Size1023:
        m.size = 1023;
        break;
      case SelfUpdateKnob::SizeTooLarge:
        m.size = 67108865;
        break;
      case SelfUpdateKnob::IssuedAhead:
        spec.fault = EnvelopeFault::IssuedAhead;
        break;
      case SelfUpdateKnob::Expired:
        spec.fault = EnvelopeFault::Expired;
        break;
      case SelfUpdateKnob::WideWindow:
        spec.fault = EnvelopeFault::WideWindow;
        break;
      case SelfUpdateKnob::ReplayedIssuedAt:
        // Without an earlier normal command there is no issue time to replay. Each poll answers
        // 500 until a command has been built or the offer changes.
        if (d.lastIssuedAt == 0)
          return {500, errorBody("agent-update: replayed-issued-at needs an earlier command")};
        spec.issuedAt = lastIssued;
        spec.expiresAt = lastIssued + kMaxWindow;
        break;
    }
    // Only ReplayedIssuedAt sets expiresAt itself; every other case gets issuedAt + 240.
    if (!spec.expiresAt) spec.expiresAt = *spec.issuedAt + kLifetime;
    spec.selfUpdate = std::move(m);
    auto env = builder_.build(spec, now);
    if (!env.ok()) return {500, errorBody("agent-update: " + env.error().text())};
    // Envelopes built with a window fault leave lastIssuedAt alone, so the next correct command is
    // ordered after the last one built without a fault.
    if (spec.fault == EnvelopeFault::None) d.lastIssuedAt = env->issuedAt;
    d.delivered.push_back(*env);
    d.envelope = std::move(*env);
  }
  return {200, d.envelope->pollReply()};
}

Reply AgentUpdateDesk::report(const RequestRecord& request) {
  auto fields = stringMembers(request.body, {"id", "outcome", "version"});
  if (!fields)
    return {400, errorBody("agent-update report: members must be exactly id, outcome, version "
                           "(strings) in this order")};
  std::lock_guard lock(mutex_);
  bool accepted = accepted_;
  // Countdown: after setAccepted(false, 2), reports one and two get false. The second brings the
  // count to 0 and resets accepted_ to true, so report three gets true.
  if (acceptedCount_ > 0 && --acceptedCount_ == 0) accepted_ = true;
  const std::string& deviceID = request.peerCommonName;
  // Every well-formed report is recorded with the acceptance it received.
  reports_.push_back({deviceID, (*fields)[0], (*fields)[1], (*fields)[2], accepted});
  auto it = devices_.find(deviceID);
  // Only an accepted report naming the envelope now offered clears the offer. Any other ID leaves
  // it to be redelivered.
  if (accepted && it != devices_.end() && it->second.envelope &&
      it->second.envelope->id == (*fields)[0]) {
    it->second.offer.reset();
    it->second.envelope.reset();
  }
  return {200, {{"accepted", accepted}}};
}

PackageAnswer AgentUpdateDesk::package(const std::string& deviceID) {
  std::lock_guard lock(mutex_);
  PackageAnswer a;
  auto it = devices_.find(deviceID);
  // A device that was never offered bytes gets 404 and does not count as a package request.
  if (it == devices_.end() || !it->second.hasPackage) {
    a.status = 404;
    a.body = R"({"error":"no package"})";
    a.headers.emplace_back("Content-Type", "application/json");
    return a;
  }
  Device& d = it->second;
  ++d.packageRequests;
  a.body = d.package;
  a.headers.emplace_back("Content-Type", "application/octet-stream");
  switch (packageFault_) {
    case AgentPackageFault::None:
      break;
    case AgentPackageFault::NoContentLength:
      a.chunked = true;
      break;
    case AgentPackageFault::WrongLength:
      // An empty package stays empty.
      if (!a.body.empty()) a.body.pop_back();
      break;
    case AgentPackageFault::OneByteMore:
      // The length of the real bytes is announced, and one byte more comes
      // in chunks, which decide where the body ends.
      a.headers.emplace_back("Content-Length", std::to_string(a.body.size()));
      // The appended NUL is the extra byte; the chunked framing carries it past the announced
      // length.
      a.body.push_back('\0');
      a.chunked = true;
      break;
    case AgentPackageFault::Redirect:
      a.status = 302;
      a.redirect = true;
      // The redirect answer carries no body; the redirect flag tells the caller to send the
      // redirect.
      a.body.clear();
      break;
    case AgentPackageFault::ServerError:
      a.status = 500;
      a.body = R"({"error":"injected status"})";
      break;
  }
  return a;
}

void AgentUpdateDesk::setAccepted(bool accepted, int count) {
  std::lock_guard lock(mutex_);
  accepted_ = accepted;
  // Accepting ignores count and lasts until changed. A refusal with count 0 also lasts until
  // changed.
  acceptedCount_ = accepted ? 0 : count;
}

void AgentUpdateDesk::setPackageFault(AgentPackageFault fault) {
  std::lock_guard lock(mutex_);
  packageFault_ = fault;
}

std::vector<AgentUpdatePoll> AgentUpdateDesk::polls() const {
  std::lock_guard lock(mutex_);
  return polls_;
}

std::vector<AgentUpdateReport> AgentUpdateDesk::reports() const {
  std::lock_guard lock(mutex_);
  return reports_;
}

std::vector<Envelope> AgentUpdateDesk::delivered(const std::string& deviceID) const {
  std::lock_guard lock(mutex_);
  auto it = devices_.find(deviceID);
  return it == devices_.end() ? std::vector<Envelope>{} : it->second.delivered;
}

std::size_t AgentUpdateDesk::packageRequests(const std::string& deviceID) const {
  std::lock_guard lock(mutex_);
  auto it = devices_.find(deviceID);
  return it == devices_.end() ? 0 : it->second.packageRequests;
}

nlohmann::json AgentUpdateDesk::describe() const {
  std::lock_guard lock(mutex_);
  nlohmann::json polls = nlohmann::json::array();
  for (const auto& p : polls_)
    polls.push_back({{"device_id", p.deviceID},
                     {"version", p.version},
                     {"architecture", p.architecture},
                     {"flavor", p.flavor}});
  nlohmann::json reports = nlohmann::json::array();
  for (const auto& r : reports_)
    reports.push_back({{"device_id", r.deviceID},
                       {"id", r.id},
                       {"outcome", r.outcome},
                       {"version", r.version},
                       {"accepted", r.accepted}});
  nlohmann::json offers = nlohmann::json::object();
  for (const auto& [device, d] : devices_)
    offers[device] = {{"offered", d.offer ? nlohmann::json(d.offer->version) : nlohmann::json()},
                      {"delivered", d.delivered.size()},
                      {"package_requests", d.packageRequests}};
  return {{"polls", polls}, {"reports", reports}, {"devices", offers}};
}

}  // namespace devserver
