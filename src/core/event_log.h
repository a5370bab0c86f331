// The agent event log: "agent.jsonl" in the logs directory, one JSON object
// per line, rotated by size into three older generations.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "base/time_format.h"

namespace core {

inline constexpr const char* kAgentLogName = "agent.jsonl";
// The active file grows to at most this many bytes before rotation.
inline constexpr uint64_t kAgentLogLimit = 0x500000;

inline constexpr const char* kInvalidEvent = "invalid event";
inline constexpr const char* kInvalidOutcome = "invalid outcome";

// One line of the log.
struct AgentEvent {
  int64_t Schema = 1;
  base::TimePoint At;
  std::string Version;
  std::string Event;
  std::string Outcome;

  static constexpr auto jsonFields() {
    using base::json::field;
    return std::make_tuple(field("schema", &AgentEvent::Schema), field("at", &AgentEvent::At),
                           field("agent_version", &AgentEvent::Version),
                           field("event", &AgentEvent::Event),
                           field("outcome", &AgentEvent::Outcome));
  }
};

// Appends one event line. `event` is one of "service", "cycle",
// "local-uninstaller"; `outcome` one of "started", "stopped", "connected",
// "retry-required", "installed", "failed" (each checked on its own). Writers
// in one process are serialised, so lines never interleave and a rotation
// happens once; writers in other processes are not coordinated.
base::Error appendAgentEvent(const std::string& logsDir, base::TimePoint time,
                             const std::string& event, const std::string& outcome);

}  // namespace core
