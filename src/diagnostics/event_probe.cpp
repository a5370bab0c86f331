/*
 * Reads the newest critical and error events of the System or Application channel one at a time,
 * renders each to UTF-16 XML and parses it with parseDiagnosticEvent. The first failure ends the
 * loop, and the events read before it stay in the result.
 */
#include "diagnostics/event_probe.h"

#include "platform/clock.h"
#include "platform/eventlog.h"

namespace diagnostics {

DiagnosticEvents diagnosticEvents(const std::string& channel, std::chrono::milliseconds deadline) {
  DiagnosticEvents out;
  if (channel != "System" && channel != "Application") {
    out.Err = base::Error::New(kInvalidChannel);
    return out;
  }
  // Both handles close when their objects go away, on every return below.
  auto query = platform::queryEvents(channel, kDiagnosticEventQuery, kDiagnosticEventQueryFlags);
  if (!query.ok()) {
    out.Err = query.error();
    return out;
  }
  const auto end = platform::monotonicNow() + deadline;
  // The deadline is checked only before each request, so a request that starts just before the
  // deadline can still wait its own kDiagnosticEventWait.
  while (out.Events.size() < kDiagnosticEventsPerChannel && platform::monotonicNow() < end) {
    auto batch = query->next(kDiagnosticEventWait);
    if (!batch.ok()) {
      // Running out of events is the normal end of the query and leaves Err empty.
      if (!batch.error().hasCode(platform::kErrorNoMoreItems)) out.Err = batch.error();
      break;
    }
    if (batch->returned != 1) {
      out.Err = base::Error::New(kInvalidEventCount);
      break;
    }
    auto size = batch->event.xmlSize();
    if (!size.ok()) {
      out.Err = size.error();
      break;
    }
    // Sizes of zero or above 64 KiB are refused before anything is rendered.
    if (*size == 0 || *size > kDiagnosticEventMaxBytes) {
      batch->event.close();
      out.Err = base::Error::New(kEventRecordTooLarge);
      break;
    }
    // The byte size halved and rounded up is the number of 16-bit units: 101 bytes ask for 51.
    auto xml = batch->event.renderXml((*size + 1) / 2);
    batch->event.close();
    if (!xml.ok()) {
      out.Err = xml.error();
      break;
    }
    auto event = parseDiagnosticEvent(*xml, channel);
    if (!event.ok()) {
      out.Err = event.error();
      break;
    }
    out.Events.push_back(std::move(*event));
  }
  return out;
}

}  // namespace diagnostics
