// The one place that reads XML: pugixml reads a rendered event (UTF-16, as
// the event log hands it over) into its tree, from which the few fields of
// the event's System element are taken. The library is built without
// exceptions; its failures are status values.
//
// Elements and attributes are matched by local name, so a prefixed form
// ("e:System") reads as the unprefixed one. Entities other than XML's own
// are not expanded and a document type declaration is skipped.
#include <cstdint>
#include <pugixml.hpp>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time_format.h"
#include "diagnostics/diagnostic_text.h"
#include "diagnostics/event_probe.h"

namespace diagnostics {

namespace {

std::string_view localName(const char* name) {
  std::string_view n(name);
  auto colon = n.rfind(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

pugi::xml_node child(pugi::xml_node parent, std::string_view name) {
  for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_element && localName(c.name()) == name) return c;
  return {};
}

std::string attribute(pugi::xml_node node, std::string_view name) {
  for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute())
    if (localName(a.name()) == name) return a.value();
  return {};
}

// The element's text as an unsigned 32-bit number; an absent or empty
// element is 0. White space around the digits is allowed.
base::Result<uint32_t> number(pugi::xml_node parent, std::string_view name) {
  std::string_view text = child(parent, name).child_value();
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9' || (value = value * 10 + static_cast<uint64_t>(c - '0')) > UINT32_MAX)
      return base::Error::New("invalid event XML: " + std::string(name) +
                              " is not an unsigned 32-bit number");
  }
  return static_cast<uint32_t>(value);
}

}  // namespace

base::Result<DiagnosticEvent> parseDiagnosticEvent(std::u16string_view xml,
                                                   const std::string& channel) {
  pugi::xml_document doc;
  pugi::xml_parse_result parsed = doc.load_buffer(xml.data(), xml.size() * sizeof(char16_t),
                                                  pugi::parse_default, pugi::encoding_utf16);
  if (!parsed)
    return base::Error::New(std::string("invalid event XML: ") + parsed.description() +
                            " at offset " + std::to_string(parsed.offset));
  pugi::xml_node root = doc.document_element();
  if (!root) return base::Error::New("invalid event XML: no element");
  pugi::xml_node system = child(root, "System");

  auto id = number(system, "EventID");
  if (!id.ok()) return id.error();
  auto level = number(system, "Level");
  if (!level.ok()) return level.error();
  const std::string provider = attribute(child(system, "Provider"), "Name");
  const std::string at = attribute(child(system, "TimeCreated"), "SystemTime");

  if (provider.empty() || (*level != 1 && *level != 2))
    return base::Error::New(kInvalidEventMetadata);
  if (auto t = base::parseRFC3339(at); !t.ok()) return t.error();
  return DiagnosticEvent{channel, diagnosticText(provider), *id, *level, at};
}

}  // namespace diagnostics
