// libFuzzer target: arbitrary bytes read as a configuration file, and the
// digests of what was read. The reader must answer with a value or an error
// and let no exception out; the JSON encoding of an accepted document reads
// back as JSON with the same shape and values (a table is an object with as
// many members, an array as many elements, strings, numbers and times
// unchanged); reading the same bytes a second time gives the same encoding
// and the same digests, for the whole document and for each of its
// top-level entries.
//
// Infinities are encoded as the numbers 1e999 and -1e999: JSON's grammar
// has them, but readers that keep numbers as doubles (nlohmann's, and so
// base::json) refuse them as out of range. Before reading the encoding back,
// the oracle swaps those two tokens (outside strings) for the strings
// "+inf" and "-inf".
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "rustdesk_update/toml_value.h"

namespace {

using rustdesk_update::TomlValue;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "toml_digest_fuzzer: %s\n", what);
  std::abort();
}

std::string withInfinitiesAsStrings(const std::string& json) {
  std::string out;
  bool inString = false;
  for (std::size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (inString) {
      out += c;
      if (c == '\\') out += json[++i];
      if (c == '"') inString = false;
      continue;
    }
    if (c == '"') inString = true;
    const bool negative = c == '-';
    const std::string_view rest = std::string_view(json).substr(i + (negative ? 1 : 0));
    if (rest.substr(0, 5) == "1e999" &&
        (rest.size() == 5 || rest[5] == ',' || rest[5] == ']' || rest[5] == '}')) {
      out += negative ? "\"-inf\"" : "\"+inf\"";
      i += negative ? 5 : 4;
      continue;
    }
    out += c;
  }
  return out;
}

base::Result<TomlValue> parse(std::string_view doc) {
  try {
    return rustdesk_update::parseToml(doc);
  } catch (...) {
    fail("an exception left the reader");
  }
}

// The decoded JSON has the shape of the value.
void checkShape(const TomlValue& v, const nlohmann::json& j) {
  using Kind = TomlValue::Kind;
  switch (v.kind) {
    case Kind::Table:
      if (!j.is_object() || j.size() != v.entries.size()) fail("table encoded as something else");
      for (const auto& e : v.entries) {
        auto it = j.find(e.key);
        if (it == j.end()) fail("table key lost in the encoding");
        checkShape(e.value, *it);
      }
      return;
    case Kind::Array:
      if (!j.is_array() || j.size() != v.elements.size()) fail("array encoded as something else");
      for (std::size_t i = 0; i < v.elements.size(); ++i) checkShape(v.elements[i], j[i]);
      return;
    case Kind::String:
      if (!j.is_string() || j.get<std::string>() != v.text) fail("string changed by the encoding");
      return;
    case Kind::Integer:
      if (!j.is_number_integer() || j.get<int64_t>() != v.integer) fail("integer changed");
      return;
    case Kind::Boolean:
      if (!j.is_boolean() || j.get<bool>() != v.boolean) fail("boolean changed");
      return;
    case Kind::Float:
      // A NaN is the string "nan", an infinity 1e999 or -1e999 (swapped for
      // "+inf" and "-inf"); everything else a number.
      if (v.number != v.number) {
        if (j != "nan") fail("NaN encoded wrongly");
      } else if (std::isinf(v.number)) {
        if (j != (v.number > 0 ? "+inf" : "-inf")) fail("infinity encoded wrongly");
      } else if (!j.is_number_float() || j.get<double>() != v.number ||
                 std::signbit(j.get<double>()) != std::signbit(v.number)) {
        fail("float changed");
      }
      return;
    default:  // dates and times: their text
      if (!j.is_string() || j.get<std::string>() != v.text) fail("date or time changed");
      return;
  }
}

std::string digestOf(const TomlValue& v) {
  auto d = rustdesk_update::valueDigest(v);
  if (!d.ok() || d->size() != 64) fail("no digest");
  return *d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view doc(reinterpret_cast<const char*>(data), size);
  auto first = parse(doc);
  if (!first.ok()) {
    if (first.error().text().rfind("TOML: ", 0) != 0) fail("error without the reader's prefix");
    return 0;
  }
  if (first->kind != TomlValue::Kind::Table) fail("a document is not a table");
  auto second = parse(doc);
  if (!second.ok()) fail("the same bytes read once and refused once");

  auto encoded = rustdesk_update::jsonEncoding(*first);
  if (!encoded.ok()) fail("an accepted document without an encoding");
  auto again = rustdesk_update::jsonEncoding(*second);
  if (!again.ok() || *again != *encoded) fail("two readings, two encodings");
  auto json =
      nlohmann::json::parse(withInfinitiesAsStrings(*encoded), nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded()) fail("the encoding is not JSON");
  checkShape(*first, json);

  if (digestOf(*first) != digestOf(*second)) fail("two readings, two digests");
  if (first->entries.size() != second->entries.size()) fail("two readings, two tables");
  for (std::size_t i = 0; i < first->entries.size(); ++i)
    if (first->entries[i].key != second->entries[i].key ||
        digestOf(first->entries[i].value) != digestOf(second->entries[i].value))
      fail("two readings, two entry digests");
  return 0;
}
