// What devices send about themselves on the executor listener: the ping and
// the four report bodies (inventory, diagnostics, software inventory, EXE
// inventory). Each body is remembered per device (the last one and a count,
// whatever the answer), and each path answers as its knob says.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "request_log.h"

namespace devserver {

struct Reply;

inline constexpr const char* kInventoryPath = "/v1/device/native-inventory";
inline constexpr const char* kDiagnosticsPath = "/v1/device/native-diagnostics";
inline constexpr const char* kSoftwareInventoryPath = "/v1/device/software-inventory";
inline constexpr const char* kExeInventoryPath = "/v1/device/software-exe-inventory";
inline constexpr const char* kPingPath = "/v1/device/ping";

// The answer of a report path to a JSON object body.
enum class BodyAnswer {
  Accept,       // 200 {"accepted":true}
  NotAccepted,  // 200 {"accepted":false}
  NotFound,     // 404: the server does not offer the report
};
// "accept", "not-accepted", "not-found".
std::optional<BodyAnswer> bodyAnswerFromName(const std::string& name);

// The answer of "/v1/device/ping".
enum class PingAnswer {
  Normal,           // {"device_id":<CN>,"authenticated":true}
  OtherDevice,      // {"device_id":<another ID>,"authenticated":true}
  Unauthenticated,  // {"device_id":<CN>,"authenticated":false}
};
// "normal", "other-device", "unauthenticated".
std::optional<PingAnswer> pingAnswerFromName(const std::string& name);

class DeviceDesk {
 public:
  // The four report paths, inventory and diagnostics accepted, the two
  // software inventories answered 404 (not offered) until told otherwise.
  DeviceDesk();

  // The report paths and the ping; the device is the client certificate's
  // CN. A body that is not a JSON object answers 400 and is not kept.
  Reply receive(const RequestRecord& request);
  Reply ping(const RequestRecord& request);

  struct Received {
    nlohmann::json last;  // the last body
    std::size_t count = 0;
  };
  // What `deviceID` sent to `path` (empty when nothing).
  std::optional<Received> received(const std::string& deviceID, const std::string& path) const;
  // {"<device>":{"<path>":{"count":n,"last":{…}},…},…}
  nlohmann::json describe() const;

  // Fails for a path that is not one of the four report paths.
  bool setAnswer(const std::string& path, BodyAnswer answer);
  // `answer` for every ping after the next `normalFirst` ones, which are
  // answered normally (a renewal's confirming ping is a cycle's second).
  void setPingAnswer(PingAnswer answer, std::size_t normalFirst = 0);
  // An inventory whose "agent_version" is `version` answers 500 (it is still
  // remembered): an agent of that version never completes a cycle. Empty:
  // every version is answered as the inventory's answer says.
  void setRefusedInventoryVersion(std::string version);

  static const std::vector<std::string>& reportPaths();

 private:
  mutable std::mutex mutex_;
  std::map<std::string, BodyAnswer> answers_;
  PingAnswer ping_ = PingAnswer::Normal;
  std::size_t pingNormalFirst_ = 0;
  std::string refusedInventoryVersion_;
  std::map<std::string, std::map<std::string, Received>> received_;  // device -> path
};

}  // namespace devserver
