// Reading rendered events, and the event probe over the simulated machine's
// event log: its bounds, its ways out and the handles it leaves open (none).
#include "diagnostics/event_probe.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/eventlog.h"
#include "platform/sim/admin.h"
#include "platform/sim/testing.h"
#include "support/sim_machine.h"

namespace {

using diagnostics::DiagnosticEvent;
using diagnostics::diagnosticEvents;
using diagnostics::parseDiagnosticEvent;
using platform::sim::FaultAction;
using platform::sim::FaultRule;
using platform::sim::SimEvent;
using namespace std::chrono_literals;

// Widens each byte to one UTF-16 unit, which gives the right text only for ASCII input;
// ReadsTextBeyondAscii builds its non-ASCII part from a u"" literal for that reason.
std::u16string utf16(const std::string& ascii) { return {ascii.begin(), ascii.end()}; }

// Wraps the given System children in an Event element in the event namespace with a fixed
// EventData, so each case varies only the System part the parser reads.
std::string eventXml(const std::string& system) {
  return "<Event xmlns='http://schemas.microsoft.com/win/2004/08/events/event'><System>" + system +
         "</System><EventData><Data Name='param1'>x</Data></EventData></Event>";
}

TEST(ParseDiagnosticEventTest, ReadsTheSystemFieldsOrRefusesTheEvent) {
  const std::string provider = "<Provider Name='Service Control Manager' Guid='{555908d1}'/>";
  // A case with `want` set must parse to exactly that record; a case without it must fail with an
  // error whose text contains `wantError`.
  struct Case {
    const char* name;
    std::string xml;
    std::optional<DiagnosticEvent> want;
    std::string wantError;  // a part of the error's text
  };
  // Rules the cases pin down: the time string is kept as written, fraction included; white space
  // around the numbers is trimmed; the XML character references in the provider name become a tab
  // and U+0085, which sanitising drops, giving "DiskDriver"; a missing or empty provider, or a
  // missing System element, gives the generic metadata error; XML that does not parse gives a
  // different error; a bad number or time names its field or format (4294967298 is 2^32 + 2, too
  // large for 32 bits).
  const Case cases[] = {
      {"fraction",
       eventXml(provider + "<EventID Qualifiers='16384'>7031</EventID><Level>1</Level>"
                           "<TimeCreated SystemTime='2026-12-16T10:00:00.1234567Z'/>"),
       DiagnosticEvent{"System", "Service Control Manager", 7031, 1,
                       "2026-12-16T10:00:00.1234567Z"},
       ""},
      {"no fraction, white space around the numbers",
       eventXml("<EventID>\n 41 </EventID><Level> 2</Level><Provider Name='Kernel-Power'/>"
                "<TimeCreated SystemTime='2026-12-16T10:00:00Z'/>"),
       DiagnosticEvent{"System", "Kernel-Power", 41, 2, "2026-12-16T10:00:00Z"}, ""},
      {"provider sanitised",
       eventXml("<Provider Name='Disk&#9;Driver&#x85;'/><EventID>7</EventID><Level>2</Level>"
                "<TimeCreated SystemTime='2026-12-16T10:00:00Z'/>"),
       DiagnosticEvent{"System", "DiskDriver", 7, 2, "2026-12-16T10:00:00Z"}, ""},
      {"missing provider and a bad time",
       eventXml("<EventID>7</EventID><Level>2</Level><TimeCreated SystemTime='yesterday'/>"),
       std::nullopt, diagnostics::kInvalidEventMetadata},
      {"empty provider name",
       eventXml("<Provider Name=''/><EventID>7</EventID><Level>2</Level>"
                "<TimeCreated SystemTime='2026-12-16T10:00:00Z'/>"),
       std::nullopt, diagnostics::kInvalidEventMetadata},
      {"level 3 and no time", eventXml(provider + "<EventID>7</EventID><Level>3</Level>"),
       std::nullopt, diagnostics::kInvalidEventMetadata},
      {"no System element", "<Event><EventData/></Event>", std::nullopt,
       diagnostics::kInvalidEventMetadata},
      {"malformed", "<Event><System><Provider Name='a'/></Event>", std::nullopt,
       "invalid event XML"},
      {"empty document", "", std::nullopt, "invalid event XML"},
      {"event ID not a number",
       eventXml(provider + "<EventID>7a</EventID><Level>2</Level>"
                           "<TimeCreated SystemTime='2026-12-16T10:00:00Z'/>"),
       std::nullopt, "EventID"},
      {"level beyond 32 bits",
       eventXml(provider + "<EventID>7</EventID><Level>4294967298</Level>"
                           "<TimeCreated SystemTime='2026-12-16T10:00:00Z'/>"),
       std::nullopt, "Level"},
      {"bad time alone",
       eventXml(provider + "<EventID>7</EventID><Level>2</Level>"
                           "<TimeCreated SystemTime='2026-12-16 10:00:00Z'/>"),
       std::nullopt, "RFC 3339"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The channel is not in the XML; the parser copies the argument into the record's Channel,
    // which the DiagnosticEvent in each case expects as "System".
    auto got = parseDiagnosticEvent(utf16(c.xml), "System");
    if (c.want) {
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.ok());
      // Only a substring is checked, so the error's wording may grow around the expected part.
      EXPECT_NE(got.error().text().find(c.wantError), std::string::npos) << got.error().text();
    }
  }
}

TEST(ParseDiagnosticEventTest, ReadsTextBeyondAscii) {
  // "Ä" and a character outside the basic plane, as UTF-16 hands them over.
  std::u16string xml = utf16("<Event><System><Provider Name='") + u"\u00C4pp\U0001F600" +
                       utf16(
                           "'/><EventID>1</EventID><Level>2</Level>"
                           "<TimeCreated SystemTime='2026-12-16T10:00:00Z'/></System></Event>");
  auto got = parseDiagnosticEvent(xml, "Application");
  ASSERT_TRUE(got.ok()) << got.error().text();
  // The same two characters as UTF-8: two bytes for the first and four for the one outside the
  // basic plane, so the parser joins the surrogate pair rather than converting each unit alone.
  EXPECT_EQ(got->Provider, "\xC3\x84pp\xF0\x9F\x98\x80");
  EXPECT_EQ(got->Channel, "Application");
}

// `now` is taken once per test, so every event's age and the probe's one-day window are measured
// from the same instant.
class EventProbeTest : public dravix::testing::SimMachineTest {
 public:
  const std::chrono::system_clock::time_point now = std::chrono::system_clock::now();

  // An error event `minutesAgo` before the test began, its ID the minutes.
  void add(uint32_t minutesAgo, uint32_t level = 2, std::optional<std::string> xml = std::nullopt,
           const std::string& channel = "System") {
    SimEvent e;
    e.channel = channel;
    // Naming the provider after the age lets a test check the provider of a known event, as
    // "Provider 30" does.
    e.provider = "Provider " + std::to_string(minutesAgo);
    e.id = minutesAgo;
    e.level = level;
    e.at = now - std::chrono::minutes(minutesAgo);
    // When set, this text is what the sim hands back as the rendered event in place of XML built
    // from the other fields.
    e.xml = std::move(xml);
    ASSERT_FALSE(platform::sim::addEvent(e));
  }
  // Object "*" arms the rule for any object; `skip` is the number of calls let through first,
  // `count` the number of calls it then affects, and `delayMs` applies to Delay rules.
  static void rule(std::string_view op, FaultAction action, uint32_t code, uint32_t skip = 0,
                   uint32_t count = 1, uint32_t delayMs = 0) {
    FaultRule r;
    r.op = std::string(op);
    r.object = "*";
    r.action = action;
    r.code = code;
    r.skip = skip;
    r.count = count;
    r.delayMs = delayMs;
    ASSERT_FALSE(platform::sim::addFault(r));
  }
  static std::vector<uint32_t> ids(const diagnostics::DiagnosticEvents& got) {
    std::vector<uint32_t> out;
    for (const auto& e : got.Events) out.push_back(e.ID);
    return out;
  }
  // Runs after every test in this fixture, so each path, failing ones included, must close every
  // event log handle it opened.
  void TearDown() override { EXPECT_EQ(platform::sim::openEventLogHandles(), 0); }
};

// 33 events at 30-minute steps span 30 to 990 minutes, all within a day; only m = 1..30 (IDs
// 30..900) are kept, so the three oldest (930, 960, 990) fall off the limit.
TEST_F(EventProbeTest, ListsTheThirtyNewestCriticalAndErrorEventsOfTheDay) {
  // Added out of order; every fifth one critical.
  for (uint32_t m = 33; m >= 1; --m) add(m * 30, m % 5 == 0 ? 1 : 2);
  add(5, 3);            // a warning
  add(7, 4);            // information
  add(24 * 60 + 1, 1);  // older than a day
  add(3, 2, std::nullopt, "Application");

  // The warning, the information event, the one aged 1441 minutes and the Application event are
  // all left out of the System result.
  auto got = diagnosticEvents("System");
  EXPECT_FALSE(got.Err) << got.Err.text();
  // Newest first: m = 1 is the youngest, so IDs run 30, 60, ..., 900.
  std::vector<uint32_t> want;
  for (uint32_t m = 1; m <= 30; ++m) want.push_back(m * 30);
  EXPECT_EQ(ids(got), want);
  ASSERT_FALSE(got.Events.empty());
  EXPECT_EQ(got.Events[0].Channel, "System");
  EXPECT_EQ(got.Events[0].Provider, "Provider 30");
  // Index 4 is m = 5, the first with m % 5 == 0, hence critical.
  EXPECT_EQ(got.Events[4].Level, 1u);

  auto app = diagnosticEvents("Application");
  EXPECT_FALSE(app.Err) << app.Err.text();
  // The Application query sees only its own event, none of the System ones.
  EXPECT_EQ(ids(app), std::vector<uint32_t>{3});
  EXPECT_EQ(app.Events.at(0).Channel, "Application");
}

TEST_F(EventProbeTest, TheDeadlineEndsTheProbeWithoutError) {
  for (uint32_t m = 1; m <= 20; ++m) add(m);
  // Each event takes 250 ms to arrive: ten have started before 2375 ms pass.
  rule(platform::sim::kOpEventNext, FaultAction::Delay, 0, 0, 100, 250);
  // An explicit deadline replaces the default one; hitting it ends the probe as a normal result,
  // newest first.
  auto got = diagnosticEvents("System", 2375ms);
  EXPECT_FALSE(got.Err) << got.Err.text();
  EXPECT_EQ(ids(got), (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
}

TEST_F(EventProbeTest, RefusesOtherChannelsBeforeAnyQuery) {
  rule(platform::sim::kOpEventQuery, FaultAction::Fail, 5);
  // Matching is exact: a different case, an empty name or a trailing space is refused like an
  // unknown channel.
  for (const char* channel : {"Security", "system", "", "Application "}) {
    SCOPED_TRACE(channel);
    auto got = diagnosticEvents(channel);
    // The refusal uses its own message, not the query fault's code 5, which shows validation comes
    // first.
    EXPECT_EQ(got.Err.text(), diagnostics::kInvalidChannel);
    EXPECT_TRUE(got.Events.empty());
  }
  // The query rule was never reached.
  auto rules = platform::sim::listFaults();
  ASSERT_TRUE(rules.ok());
  EXPECT_EQ(rules->size(), 1u);
}

TEST_F(EventProbeTest, EndsAtTheFirstFailureKeepingWhatItRead) {
  const std::string noProvider = eventXml(
      "<EventID>9</EventID><Level>2</Level>"
      "<TimeCreated SystemTime='2026-12-16T10:00:00Z'/>");
  // An event of exactly 64 KiB rendered, its terminating null included, and
  // one a character longer.
  auto padded = [&](std::size_t units) {
    std::string xml = eventXml(
        "<Provider Name='Big'/><EventID>9</EventID><Level>2</Level>"
        "<TimeCreated SystemTime='2026-12-16T10:00:00Z'/>");
    // Spaces go in just before "</Event>" until the text holds units - 1 characters; `units` must
    // exceed the base text's length plus one.
    xml.insert(xml.size() - std::string("</Event>").size(), units - 1 - xml.size(), ' ');
    return xml;
  };
  struct Case {
    const char* name;
    std::function<void(EventProbeTest&)> setup;
    std::vector<uint32_t> want;
    std::optional<uint32_t> wantCode;
    // Codes are matched with hasCode; text only as a substring.
    std::string wantText;  // a part of the error's text; no error when empty and no code
  };
  const std::vector<Case> cases = {
      {"no events at all", [](EventProbeTest&) {}, {}, std::nullopt, ""},
      {"the list runs out (259)",
       [](EventProbeTest& t) {
         // The list running out after the last event ends the probe without error.
         t.add(1);
         t.add(2);
       },
       {1, 2},
       std::nullopt,
       ""},
      {"query fails",
       [](EventProbeTest& t) {
         t.add(1);
         // The query itself fails, so nothing is read and the result carries the platform code.
         rule(platform::sim::kOpEventQuery, FaultAction::Fail, platform::kErrorEvtChannelNotFound);
       },
       {},
       platform::kErrorEvtChannelNotFound,
       ""},
      {"next fails after two events",
       [](EventProbeTest& t) {
         for (uint32_t m = 1; m <= 4; ++m) t.add(m);
         // Skip 2 lets the first two next calls through; the third fails, and the probe returns
         // what it read alongside the error.
         rule(platform::sim::kOpEventNext, FaultAction::Fail, 1726, 2);
       },
       {1, 2},
       1726,
       ""},
      {"no event within the wait",
       [](EventProbeTest& t) {
         for (uint32_t m = 1; m <= 3; ++m) t.add(m);
         // Only the second next call is delayed, by 600 ms; it ends in a timeout error, so the
         // probe's wait for one event is shorter than 600 ms.
         rule(platform::sim::kOpEventNext, FaultAction::Delay, 0, 1, 1, 600);
       },
       {1},
       platform::kErrorTimeout,
       ""},
      {"two events in one answer",
       [](EventProbeTest& t) {
         for (uint32_t m = 1; m <= 3; ++m) t.add(m);
         // From the second answer on the count is wrong; the probe keeps event 1 and stops with
         // its own message instead of a platform code.
         rule(platform::sim::kOpEventCount, FaultAction::Fail, 1, 1);
       },
       {1},
       std::nullopt,
       diagnostics::kInvalidEventCount},
      {"rendered size 0",
       [](EventProbeTest& t) {
         for (uint32_t m = 1; m <= 3; ++m) t.add(m);
         // A rendered size of zero on the third event is refused with the same message as an
         // oversized one.
         rule(platform::sim::kOpEventRenderEmpty, FaultAction::Fail, 1, 2);
       },
       {1, 2},
       std::nullopt,
       diagnostics::kEventRecordTooLarge},
      {"rendered size 64 KiB and one character more",
       [&](EventProbeTest& t) {
         // The first event fits 64 KiB exactly and is kept; its ID comes from its XML, hence 9,
         // not 1.
         t.add(1, 2, padded(32768));
         // One unit over the limit ends the probe, so event 3 is never read.
         t.add(2, 2, padded(32769));
         t.add(3);
       },
       {9},
       std::nullopt,
       diagnostics::kEventRecordTooLarge},
      {"render fails",
       [](EventProbeTest& t) {
         for (uint32_t m = 1; m <= 3; ++m) t.add(m);
         rule(platform::sim::kOpEventRender, FaultAction::Fail, 15005, 1);
       },
       {1},
       15005,
       ""},
      {"an event without a provider",
       [&](EventProbeTest& t) {
         t.add(1);
         t.add(2);
         // The third event lacks a provider, so the probe stops there with events 1 and 2 and
         // never reads event 4.
         t.add(3, 2, noProvider);
         t.add(4);
       },
       {1, 2},
       std::nullopt,
       diagnostics::kInvalidEventMetadata},
      {"malformed event",
       [&](EventProbeTest& t) {
         // The very first event fails to parse, so the result is empty and the error is the XML
         // one.
         t.add(1, 2, "<Event><System>");
         t.add(2);
       },
       {},
       std::nullopt,
       "invalid event XML"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dravix::testing::SimMachine machine;  // a fresh log and no rules for each case
    c.setup(*this);
    auto got = diagnosticEvents("System");
    EXPECT_EQ(ids(got), c.want);
    if (c.wantCode) {
      EXPECT_TRUE(got.Err.hasCode(*c.wantCode)) << got.Err.text();
    } else if (!c.wantText.empty()) {
      EXPECT_NE(got.Err.text().find(c.wantText), std::string::npos) << got.Err.text();
    } else {
      EXPECT_FALSE(got.Err) << got.Err.text();
    }
    // Checked per case because the fixture's TearDown runs only once after the whole loop.
    EXPECT_EQ(platform::sim::openEventLogHandles(), 0);
  }
}

// The sim answers only the probe's own query, as the probe asks it.
TEST_F(EventProbeTest, SimRefusesOtherQueries) {
  // The probe's exact query text and flags, the only pair the sim accepts on a known channel.
  const std::string query = diagnostics::kDiagnosticEventQuery;
  const uint32_t flags = diagnostics::kDiagnosticEventQueryFlags;
  struct Case {
    const char* name;
    std::string channel, query;
    uint32_t flags, code;
  };
  const Case cases[] = {
      {"another query", "System", "*", flags, platform::kErrorEvtInvalidQuery},
      {"oldest first", "System", query, platform::kEvtQueryChannelPath,
       platform::kErrorInvalidParameter},
      {"unknown channel", "Setup", query, flags, platform::kErrorEvtChannelNotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto q = platform::queryEvents(c.channel, c.query, c.flags);
    ASSERT_FALSE(q.ok());
    EXPECT_TRUE(q.error().hasCode(c.code)) << q.error().text();
  }
  auto q = platform::queryEvents("System", query, flags);
  ASSERT_TRUE(q.ok()) << q.error().text();
  // A successful query holds one handle until it is closed.
  EXPECT_EQ(platform::sim::openEventLogHandles(), 1);
  q->close();
  EXPECT_EQ(platform::sim::openEventLogHandles(), 0);
}

}  // namespace
