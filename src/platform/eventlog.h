// The Windows event log as its query functions see it: a query over one
// channel of the local computer, its events taken one at a time with a
// bounded wait, each rendered as XML text (UTF-16) in two calls, the first
// of which only asks for the size. Errors carry Win32 codes (259 when the
// query has no more events, 1460 when none came within the wait, 15007 for
// a channel that does not exist, 15001 for a query the log refuses).
//
// Both handle kinds close exactly once: when their object goes away, or
// earlier through close().
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/result.h"
#include "platform/system_error.h"

namespace platform {

inline constexpr uint32_t kErrorInsufficientBuffer = 122;
inline constexpr uint32_t kErrorTimeout = 1460;
inline constexpr uint32_t kErrorEvtInvalidQuery = 15001;
inline constexpr uint32_t kErrorEvtChannelNotFound = 15007;

// EvtQuery flags.
inline constexpr uint32_t kEvtQueryChannelPath = 0x1;
inline constexpr uint32_t kEvtQueryReverseDirection = 0x200;  // newest first

// One event of a query (an EVT_HANDLE from EvtNext).
class EventRecord {
 public:
  EventRecord();
  ~EventRecord();
  EventRecord(EventRecord&&) noexcept;
  EventRecord& operator=(EventRecord&&) noexcept;
  EventRecord(const EventRecord&) = delete;
  EventRecord& operator=(const EventRecord&) = delete;

  // False for an empty record and after close().
  bool valid() const;

  // EvtRender of the event's XML without a buffer: the bytes the text needs,
  // its terminating null included. The call's 122 is the expected answer;
  // any other failure is the error, and so is a call that succeeds without
  // a buffer.
  base::Result<uint32_t> xmlSize() const;
  // EvtRender of the event's XML into a buffer of `units` UTF-16 units: the
  // text without its terminating null (122 when the buffer is too small).
  base::Result<std::u16string> renderXml(std::size_t units) const;

  // EvtClose now instead of when the object goes away.
  void close();

  struct Impl;
  explicit EventRecord(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// What one EvtNext asking for a single event answered: the count the call
// reported and the event, which is valid when the count is 1 or more.
struct EventBatch {
  uint32_t returned = 0;
  EventRecord event;
};

// The result set of a query (an EVT_HANDLE from EvtQuery).
class EventQuery {
 public:
  EventQuery();
  ~EventQuery();
  EventQuery(EventQuery&&) noexcept;
  EventQuery& operator=(EventQuery&&) noexcept;
  EventQuery(const EventQuery&) = delete;
  EventQuery& operator=(const EventQuery&) = delete;

  // EvtNext for one event, waiting at most `timeout` for it: 259 when the
  // query has no more events, 1460 when none came in time.
  base::Result<EventBatch> next(std::chrono::milliseconds timeout);

  // EvtClose now instead of when the object goes away.
  void close();

  struct Impl;
  explicit EventQuery(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// EvtQuery on the local computer: `path` is a channel name when `flags`
// hold kEvtQueryChannelPath, `query` an XPath filter of the events.
base::Result<EventQuery> queryEvents(const std::string& path, const std::string& query,
                                     uint32_t flags);

}  // namespace platform
