/*
 * Answers a device's report uploads and identity pings for tests. receive keeps, per certificate
 * common name and path, the last JSON body and a count. It then answers with that path's
 * configured BodyAnswer, or with 500 when the inventory carries the refused agent version. ping
 * answers normally, with a random device ID, or as unauthenticated, optionally after a set number
 * of normal answers. All state sits behind one mutex shared by the setters and the readers.
 */
#include "device_desk.h"

#include "command_envelope.h"
#include "devserver.h"

namespace devserver {

// Unknown names give nullopt.
std::optional<BodyAnswer> bodyAnswerFromName(const std::string& name) {
  if (name == "accept") return BodyAnswer::Accept;
  if (name == "not-accepted") return BodyAnswer::NotAccepted;
  if (name == "not-found") return BodyAnswer::NotFound;
  return std::nullopt;
}

std::optional<PingAnswer> pingAnswerFromName(const std::string& name) {
  if (name == "normal") return PingAnswer::Normal;
  if (name == "other-device") return PingAnswer::OtherDevice;
  if (name == "unauthenticated") return PingAnswer::Unauthenticated;
  return std::nullopt;
}

const std::vector<std::string>& DeviceDesk::reportPaths() {
  static const std::vector<std::string> paths = {kInventoryPath, kDiagnosticsPath,
                                                 kSoftwareInventoryPath, kExeInventoryPath};
  return paths;
}

// Only these four paths are ever answered, and setAnswer cannot add more. The software and
// executable inventory paths start as 404.
DeviceDesk::DeviceDesk() {
  answers_[kInventoryPath] = BodyAnswer::Accept;
  answers_[kDiagnosticsPath] = BodyAnswer::Accept;
  answers_[kSoftwareInventoryPath] = BodyAnswer::NotFound;
  answers_[kExeInventoryPath] = BodyAnswer::NotFound;
}

Reply DeviceDesk::receive(const RequestRecord& request) {
  auto body = nlohmann::json::parse(request.body, nullptr, false);
  // Parsed without exceptions and before taking the lock. A body that is not JSON, or not an
  // object, gets 400 and is not recorded.
  if (body.is_discarded() || !body.is_object()) return {400, {{"error", "expected a JSON object"}}};
  std::lock_guard lock(mutex_);
  auto answer = answers_.find(request.path);
  if (answer == answers_.end()) return {404, {{"error", "not found"}}};
  // Recorded before the answer is chosen, so a body later answered 404 or 500 still counts.
  Received& r = received_[request.peerCommonName][request.path];
  r.last = std::move(body);
  ++r.count;
  if (request.path == kInventoryPath && !refusedInventoryVersion_.empty()) {
    const auto version = r.last.find("agent_version");
    // A JSON comparison, so only an agent_version string equal to the refused one matches.
    if (version != r.last.end() && *version == refusedInventoryVersion_)
      return {500, {{"error", "inventory of this agent version refused"}}};
  }
  switch (answer->second) {
    case BodyAnswer::Accept:
      return {200, {{"accepted", true}}};
    case BodyAnswer::NotAccepted:
      return {200, {{"accepted", false}}};
    case BodyAnswer::NotFound:
      break;
  }
  return {404, {{"error", "not found"}}};
}

Reply DeviceDesk::ping(const RequestRecord& request) {
  PingAnswer answer;
  {
    std::lock_guard lock(mutex_);
    answer = ping_;
    // The normal-first count is used up first. For example, setPingAnswer(Unauthenticated, 2)
    // answers normally twice, then unauthenticated.
    if (pingNormalFirst_ > 0) {
      --pingNormalFirst_;
      answer = PingAnswer::Normal;
    }
  }
  std::string deviceID = answer == PingAnswer::OtherDevice ? randomUuid() : request.peerCommonName;
  return {200, {{"device_id", deviceID}, {"authenticated", answer != PingAnswer::Unauthenticated}}};
}

std::optional<DeviceDesk::Received> DeviceDesk::received(const std::string& deviceID,
                                                         const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto d = received_.find(deviceID);
  if (d == received_.end()) return std::nullopt;
  auto p = d->second.find(path);
  if (p == d->second.end()) return std::nullopt;
  return p->second;
}

nlohmann::json DeviceDesk::describe() const {
  std::lock_guard lock(mutex_);
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [device, paths] : received_)
    for (const auto& [path, r] : paths) out[device][path] = {{"count", r.count}, {"last", r.last}};
  return out;
}

bool DeviceDesk::setAnswer(const std::string& path, BodyAnswer answer) {
  std::lock_guard lock(mutex_);
  auto it = answers_.find(path);
  // Paths not set up in the constructor are refused with false.
  if (it == answers_.end()) return false;
  it->second = answer;
  return true;
}

void DeviceDesk::setRefusedInventoryVersion(std::string version) {
  std::lock_guard lock(mutex_);
  refusedInventoryVersion_ = std::move(version);
}

void DeviceDesk::setPingAnswer(PingAnswer answer, std::size_t normalFirst) {
  std::lock_guard lock(mutex_);
  ping_ = answer;
  pingNormalFirst_ = normalFirst;
}

}  // namespace devserver
