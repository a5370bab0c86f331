// The event log of the simulated machine: per-channel lists of events in
// <root>/eventlog.json. A query takes the channel's events as they are when
// it runs; it understands the one filter the agent asks for (critical and
// error events of the last day, newest first) and refuses any other.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/time_format.h"
#include "platform/clock.h"
#include "platform/eventlog.h"
#include "platform/sim/admin.h"
#include "platform/sim/testing.h"

namespace platform {

namespace {

// Name of the store inside the machine root. Its top level is an object that maps each channel
// name to an array of stored events.
constexpr const char* kEventLogFile = "eventlog.json";
// The only filter the sim evaluates.
constexpr const char* kRecentErrorsQuery =
    "*[System[(Level=1 or Level=2) and TimeCreated[timediff(@SystemTime) <= 86400000]]]";
// queryEvents accepts exactly these flags and exactly the query text above; anything else is
// refused with an invalid-parameter or invalid-query error.
constexpr uint32_t kRecentErrorsFlags = kEvtQueryChannelPath | kEvtQueryReverseDirection;
// The window queryEvents applies; it is the same 24 hours (86400000 ms) that the query text
// states.
constexpr std::chrono::hours kRecentWindow{24};

// Count of live EventRecord and EventQuery implementations, raised in their constructors and
// lowered in their destructors, so tests can use openEventLogHandles to check that every handle
// was closed.
std::atomic<int> openHandles{0};

// Escapes the five XML special characters, so provider and channel names can sit in eventXml's
// attribute values and elements.
std::string xmlEscape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '\'':
        out += "&apos;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The system's form of a creation time: seven fraction digits.
std::string systemTime(WallTime at) {
  // Example: for 12:00:05.1234567, the text "...12:00:05Z" loses its Z, ticks is 1234567 in
  // 100-nanosecond units, and the result is "...12:00:05.1234567Z". A tick count of 42 is padded
  // to "0000042".
  std::string whole = base::formatRFC3339(at);  // "...:SSZ"
  auto sinceSecond = at - std::chrono::floor<std::chrono::seconds>(at);
  auto ticks = std::chrono::duration_cast<std::chrono::duration<int64_t, std::ratio<1, 10000000>>>(
                   sinceSecond)
                   .count();
  std::string digits = std::to_string(ticks);
  digits.insert(0, 7 - digits.size(), '0');
  whole.pop_back();
  return whole + "." + digits + "Z";
}

// Builds the stored XML for an event that brings none of its own. recordId is the event's 1-based
// position in its channel when it is added.
std::string eventXml(const sim::SimEvent& e, uint64_t recordId) {
  return "<Event xmlns='http://schemas.microsoft.com/win/2004/08/events/event'><System>"
         "<Provider Name='" +
         xmlEscape(e.provider) + "'/><EventID>" + std::to_string(e.id) +
         "</EventID><Version>0</Version><Level>" + std::to_string(e.level) +
         "</Level><Task>0</Task><Opcode>0</Opcode><Keywords>0x80000000000000</Keywords>"
         "<TimeCreated SystemTime='" +
         systemTime(e.at) + "'/><EventRecordID>" + std::to_string(recordId) +
         "</EventRecordID><Correlation/><Execution ProcessID='4' ThreadID='8'/><Channel>" +
         xmlEscape(e.channel) +
         "</Channel><Computer>sim</Computer><Security/></System><EventData/></Event>";
}

// UTF-8 to UTF-16; a byte that starts no valid sequence becomes U+FFFD.
std::u16string toUtf16(const std::string& s) {
  std::u16string out;
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    uint32_t cp = 0xFFFD;
    // The sequence length comes from the lead byte: below 0x80 one byte, 110xxxxx two, 1110xxxx
    // three, 11110xxx four. Any other lead byte, or a sequence that runs past the end, yields
    // U+FFFD and consumes one byte.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) {
      n = 1;
    } else {
      // Keeps the payload bits of the lead byte; for n = 2 the mask is 0xFF >> 3 = 0x1F.
      cp = n == 1 ? c : c & (0xFF >> (n + 1));
      for (std::size_t k = 1; k < n; ++k) {
        unsigned char cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80) {
          // A bad continuation byte replaces only the lead byte. Scanning resumes at the next
          // byte, so the offending byte is read again as a lead byte of its own.
          cp = 0xFFFD, n = 1;
          break;
        }
        cp = (cp << 6) | (cc & 0x3F);
      }
    }
    // Code points above the BMP become a surrogate pair. For U+1F600, cp - 0x10000 = 0xF600, which
    // gives 0xD83D and 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
    i += n;
  }
  return out;
}

// The store used when eventlog.json does not exist: the two channels every machine has, both
// empty.
nlohmann::json defaultStore() {
  return {{"System", nlohmann::json::array()}, {"Application", nlohmann::json::array()}};
}

}  // namespace

// ---- Handles ---------------------------------------------------------------

struct EventRecord::Impl {
  std::string channel;
  std::u16string xml;
  explicit Impl(std::string ch, std::u16string x) : channel(std::move(ch)), xml(std::move(x)) {
    ++openHandles;
  }
  ~Impl() { --openHandles; }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
};

EventRecord::EventRecord() = default;
EventRecord::~EventRecord() = default;
EventRecord::EventRecord(EventRecord&&) noexcept = default;
EventRecord& EventRecord::operator=(EventRecord&&) noexcept = default;
EventRecord::EventRecord(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

bool EventRecord::valid() const { return impl_ != nullptr; }
void EventRecord::close() { impl_.reset(); }

base::Result<uint32_t> EventRecord::xmlSize() const {
  // The size is in bytes and includes a terminating UTF-16 unit, so a caller can size the buffer
  // it then passes to renderXml. The render-empty fault makes it report 0 instead.
  if (!impl_) return systemError(kErrorInvalidHandle);
  if (sim::checkFault(sim::kOpEventRenderEmpty, impl_->channel)) return 0u;
  return static_cast<uint32_t>((impl_->xml.size() + 1) * sizeof(char16_t));
}

base::Result<std::u16string> EventRecord::renderXml(std::size_t units) const {
  if (!impl_) return systemError(kErrorInvalidHandle);
  if (auto err = sim::checkFault(sim::kOpEventRender, impl_->channel)) return err;
  // units is the caller's buffer size in UTF-16 units, and it must leave room for the terminator.
  if (units < impl_->xml.size() + 1) return systemError(kErrorInsufficientBuffer);
  return impl_->xml;
}

struct EventQuery::Impl {
  std::string channel;
  // Filled once at query time, so events added later are not seen by this query.
  std::vector<std::u16string> events;  // newest first
  std::size_t position = 0;
  Impl() { ++openHandles; }
  ~Impl() { --openHandles; }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
};

EventQuery::EventQuery() = default;
EventQuery::~EventQuery() = default;
EventQuery::EventQuery(EventQuery&&) noexcept = default;
EventQuery& EventQuery::operator=(EventQuery&&) noexcept = default;
EventQuery::EventQuery(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

void EventQuery::close() { impl_.reset(); }

base::Result<EventBatch> EventQuery::next(std::chrono::milliseconds timeout) {
  if (!impl_) return systemError(kErrorInvalidHandle);
  const auto start = monotonicNow();
  if (auto err = sim::checkFault(sim::kOpEventNext, impl_->channel)) return err;
  // The timeout only matters when a fault, such as a delay, made checkFault take longer than it.
  if (monotonicNow() - start > timeout) return systemError(kErrorTimeout);
  if (impl_->position >= impl_->events.size()) return systemError(kErrorNoMoreItems);
  EventBatch batch;
  // Each call hands out one event. A fault that carries a code adds that number to the reported
  // count, but still only one record is returned.
  batch.returned = 1;
  batch.event = EventRecord(
      std::make_unique<EventRecord::Impl>(impl_->channel, impl_->events[impl_->position++]));
  if (auto extra = sim::checkFault(sim::kOpEventCount, impl_->channel); extra && extra.code())
    batch.returned += *extra.code();
  return batch;
}

base::Result<EventQuery> queryEvents(const std::string& path, const std::string& query,
                                     uint32_t flags) {
  auto root = sim::machineRoot();
  if (!root.ok()) return root.error();
  if (auto err = sim::checkFault(sim::kOpEventQuery, path)) return err;
  if (flags != kRecentErrorsFlags) return systemError(kErrorInvalidParameter);
  if (query != kRecentErrorsQuery) return systemError(kErrorEvtInvalidQuery);
  auto store = sim::readRootJson(*root, kEventLogFile, defaultStore());
  if (!store.ok()) return store.error();
  // Only channels present in the store exist; a missing one gives channel-not-found, although
  // addEvent would create it.
  if (!store->is_object() || !store->contains(path)) return systemError(kErrorEvtChannelNotFound);

  struct Found {
    WallTime at;
    std::size_t order;
    std::u16string xml;
  };
  std::vector<Found> found;
  const WallTime now = wallNow();
  const auto& events = (*store)[path];
  for (std::size_t i = 0; i < events.size(); ++i) {
    const auto& e = events[i];
    // One event without a parseable time makes the whole query fail; it is not skipped.
    auto at = base::parseRFC3339(e.value("at", ""));
    if (!at.ok()) return base::Error::New("simulated machine: damaged event log store");
    uint32_t level = e.value("level", 0u);
    if (level != 1 && level != 2) continue;
    // Events dated in the future, or older than the window, are dropped.
    if (*at > now || now - *at > kRecentWindow) continue;
    found.push_back({*at, i, toUtf16(e.value("xml", ""))});
  }
  // Newest first; of two events of the same time, the later added first.
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    return a.at != b.at ? a.at > b.at : a.order > b.order;
  });
  auto impl = std::make_unique<EventQuery::Impl>();
  impl->channel = path;
  for (auto& f : found) impl->events.push_back(std::move(f.xml));
  return EventQuery(std::move(impl));
}

namespace sim {

int openEventLogHandles() { return openHandles.load(); }

base::Error addEvent(const SimEvent& event) {
  auto root = machineRoot();
  if (!root.ok()) return root.error();
  return updateRootJson(*root, kEventLogFile, defaultStore(), [&](nlohmann::json& store) {
    if (!store.is_object()) return base::Error::New("simulated machine: damaged event log store");
    // Adding to an unknown channel creates it, so queries find that channel from then on.
    auto& channel = store[event.channel];
    if (!channel.is_array()) channel = nlohmann::json::array();
    // Record IDs count from 1 within each channel.
    const uint64_t recordId = channel.size() + 1;
    channel.push_back({{"provider", event.provider},
                       {"id", event.id},
                       {"level", event.level},
                       {"at", base::formatRFC3339Nano(event.at)},
                       {"xml", event.xml ? *event.xml : eventXml(event, recordId)}});
    return base::Error();
  });
}

}  // namespace sim

}  // namespace platform
