// The event probe: the recent critical and error events of one Windows event
// log channel, bounded in count, size and time, and the reading of one
// rendered event.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/result.h"

namespace diagnostics {

// Critical and error events of the last 24 hours.
inline constexpr const char* kDiagnosticEventQuery =
    "*[System[(Level=1 or Level=2) and TimeCreated[timediff(@SystemTime) <= 86400000]]]";
// EvtQueryChannelPath | EvtQueryReverseDirection: newest first.
inline constexpr uint32_t kDiagnosticEventQueryFlags = 0x201;
inline constexpr std::size_t kDiagnosticEventsPerChannel = 30;
inline constexpr std::chrono::milliseconds kDiagnosticEventDeadline{3000};
inline constexpr std::chrono::milliseconds kDiagnosticEventWait{500};
inline constexpr uint32_t kDiagnosticEventMaxBytes = 65536;

inline constexpr const char* kInvalidChannel = "invalid channel";
inline constexpr const char* kInvalidEventCount = "invalid event count";
inline constexpr const char* kEventRecordTooLarge = "event record too large";
inline constexpr const char* kInvalidEventMetadata = "invalid event metadata";

// A critical or error event of a channel.
struct DiagnosticEvent {
  std::string Channel;   // "System" or "Application"
  std::string Provider;  // sanitised
  uint32_t ID = 0;
  uint32_t Level = 0;  // 1 critical, 2 error
  std::string At;      // the event's SystemTime exactly as its XML gives it

  static constexpr auto jsonFields() {
    using base::json::field;
    return std::make_tuple(field("channel", &DiagnosticEvent::Channel),
                           field("provider", &DiagnosticEvent::Provider),
                           field("id", &DiagnosticEvent::ID), field("level", &DiagnosticEvent::Level),
                           field("at", &DiagnosticEvent::At));
  }
  bool operator==(const DiagnosticEvent&) const = default;
};

// What the event probe read, and the error that ended it early; the events
// read before the error stay valid beside it.
struct DiagnosticEvents {
  std::vector<DiagnosticEvent> Events;
  base::Error Err;
};

// One rendered event, XML in UTF-16 as the event log renders it, read as an
// event of `channel`: the provider's name (sanitised), the event ID, the
// level and the creation time as written. A malformed document, an ID or
// level that is not an unsigned 32-bit number, and a creation time that is
// not RFC 3339 are errors; an empty provider name or a level other than 1
// or 2 is "invalid event metadata", before a time error.
base::Result<DiagnosticEvent> parseDiagnosticEvent(std::u16string_view xml,
                                                   const std::string& channel);

// The channel's critical and error events of the last 24 hours, newest
// first: at most 30, and none asked for once `deadline` has passed since the
// query. The channel must be "System" or "Application".
DiagnosticEvents diagnosticEvents(const std::string& channel,
                                  std::chrono::milliseconds deadline = kDiagnosticEventDeadline);

}  // namespace diagnostics
