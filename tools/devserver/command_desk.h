// One stage's signed work on the executor listener: a per-device queue of
// commands behind a poll endpoint, and the results the device reports back.
//
// A queued command is built and signed on its first delivery and then
// redelivered byte for byte on every poll until the device reports a result
// for its ID that the desk acknowledges ({"accepted":true,"id":<same>} with
// status 200); only then does it leave the queue. With replay on, an empty
// queue redelivers the last acknowledged envelope again.
//
// Reports are checked as wire records (members, order and types exactly as
// the stage defines them), so an encoding fault of the device shows up as a
// 400 answer instead of being stored.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "command_envelope.h"
#include "request_log.h"

namespace devserver {

struct Reply;

// How the desk answers a well-formed report.
enum class ReportAck {
  Accept,       // 200 {"accepted":true,"id":<id>}: the command leaves the queue
  NotAccepted,  // 200 {"accepted":false,"id":<id>}
  OtherId,      // 200 {"accepted":true,"id":<another id>}
  ServerError,  // 500
  Delay,        // waits past the device's request limit, then 503
  NotFound,     // 404
};
// "accept", "not-accepted", "other-id", "server-error", "delay", "not-found".
std::optional<ReportAck> reportAckFromName(const std::string& name);

struct CommandReport {
  std::string id;
  std::string outcome;        // the report's "outcome"; "" for stages whose reports have none
  nlohmann::json result;      // the stage's result member ("diagnostic", "result"), null when null
  std::string body;           // as received
  bool acknowledged = false;  // answered {"accepted":true,"id":<same>} with 200
};

class CommandDesk {
 public:
  struct Config {
    std::string name;          // "jobs", "software-msi": for error texts and the admin view
    std::string resultMember;  // "diagnostic" or "result"
    bool hasOutcome = false;   // the report carries "outcome": "completed" or "unknown"
    // Each new command's issued_at is at least one second after the last one
    // issued to the same device (software jobs are refused otherwise).
    bool increasingIssuedAt = false;
  };
  // `wait(ms)` sleeps up to `ms` and returns false when the server stops.
  CommandDesk(const EnvelopeBuilder& builder, Config config, std::function<bool(int)> wait);

  // Queues a command for `deviceID` and returns its ID; the command's device
  // is set to `deviceID`. With the reused-id knob the command takes the ID
  // of the device's previous command (an error when there is none).
  base::Result<std::string> queue(const std::string& deviceID, CommandSpec spec);

  // The endpoints; the device is the client certificate's CN.
  Reply poll(const RequestRecord& request);
  Reply report(const RequestRecord& request);

  // Reports received from `deviceID`, oldest first (well-formed ones only).
  std::vector<CommandReport> reports(const std::string& deviceID) const;
  // Commands still queued for `deviceID`.
  std::size_t pending(const std::string& deviceID) const;
  // Every envelope built for `deviceID`, in build order.
  std::vector<Envelope> delivered(const std::string& deviceID) const;
  // Devices with queued commands, reports or deliveries.
  std::vector<std::string> devices() const;
  // Whether this desk ever queued a command with `id` for `deviceID`.
  bool queued(const std::string& deviceID, const std::string& id) const;

  // The answer to the next `count` reports (0: until changed); afterwards
  // Accept again.
  void setAck(ReportAck ack, int count = 0);
  // How long Delay waits (default 35 s, past the device's 30 s limit).
  void setAckDelay(int ms);
  void setReplay(bool on);

 private:
  struct Queued {
    CommandSpec spec;
    std::optional<Envelope> envelope;
  };
  struct Device {
    std::deque<Queued> queue;
    std::vector<Envelope> delivered;
    std::vector<std::string> ids;  // every ID queued, in order
    std::optional<Envelope> lastAcknowledged;
    std::vector<CommandReport> reports;
    int64_t lastIssuedAt = 0;
  };

  base::Error checkReport(const nlohmann::ordered_json& body) const;
  ReportAck takeAck();

  const EnvelopeBuilder& builder_;
  Config config_;
  std::function<bool(int)> wait_;
  mutable std::mutex mutex_;
  std::map<std::string, Device> devices_;
  ReportAck ack_ = ReportAck::Accept;
  int ackCount_ = 0;
  int ackDelayMs_ = 35000;
  bool replay_ = false;
};

}  // namespace devserver
