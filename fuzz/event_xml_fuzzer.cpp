// libFuzzer target: arbitrary bytes as a rendered event (UTF-16 units in the
// machine's order, an odd last byte dropped). The reader answers with an
// event or an error and no fault; an event it accepts has a sanitised
// provider, level 1 or 2, the channel asked for and a creation time that
// parses as RFC 3339; reading the same text again gives the same answer.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/time_format.h"
#include "diagnostics/diagnostic_text.h"
#include "diagnostics/event_probe.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "event_xml_fuzzer: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::u16string xml(size / 2, u'\0');
  if (!xml.empty()) std::memcpy(xml.data(), data, xml.size() * sizeof(char16_t));

  auto event = diagnostics::parseDiagnosticEvent(xml, "System");
  auto again = diagnostics::parseDiagnosticEvent(xml, "System");
  if (event.ok() != again.ok()) fail("a second reading answered otherwise");
  if (!event.ok()) {
    if (event.error().text() != again.error().text()) fail("a second reading failed otherwise");
    if (event.error().text().empty()) fail("an error without text");
    return 0;
  }
  if (!(*event == *again)) fail("a second reading gave another event");
  if (event->Channel != "System") fail("not the channel asked for");
  if (event->Level != 1 && event->Level != 2) fail("a level other than 1 or 2");
  if (event->Provider.size() > diagnostics::kDiagnosticTextLimit) fail("provider too long");
  if (diagnostics::diagnosticText(event->Provider) != event->Provider)
    fail("provider not sanitised");
  if (!base::parseRFC3339(event->At).ok()) fail("a creation time that does not parse");
  return 0;
}
