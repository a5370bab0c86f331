// The JSON encoding of TOML values and their digests; the reading of TOML
// itself is in toml_reader.cpp.
#include "rustdesk_update/toml_value.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <span>

#include "base/encoding.h"
#include "base/json.h"
#include "platform/crypto.h"

namespace rustdesk_update {

namespace {

using base::json::detail::Writer;
using base::json::detail::writeSigned;
using base::json::detail::writeString;

void appendFloat(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "\"nan\"";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-1e999" : "1e999";
    return;
  }
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  std::string_view text(buf, ec == std::errc() ? static_cast<std::size_t>(end - buf) : 0);
  out += text;
  if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
}

// Strings and keys go through the JSON codec's writer, which escapes them
// as described in the header (and notes a string that is not UTF-8).
void append(Writer& w, const TomlValue& v) {
  using Kind = TomlValue::Kind;
  std::string& out = w.out;
  switch (v.kind) {
    case Kind::Null:
      out += "null";
      return;
    case Kind::String:
    case Kind::OffsetDateTime:
    case Kind::LocalDateTime:
    case Kind::LocalDate:
    case Kind::LocalTime:
      writeString(w, v.text);
      return;
    case Kind::Integer:
      writeSigned(w, v.integer);
      return;
    case Kind::Float:
      appendFloat(out, v.number);
      return;
    case Kind::Boolean:
      out += v.boolean ? "true" : "false";
      return;
    case Kind::Array: {
      out += '[';
      bool first = true;
      for (const auto& e : v.elements) {
        if (!first) out += ',';
        first = false;
        append(w, e);
      }
      out += ']';
      return;
    }
    case Kind::Table: {
      // Sorted already (the reader and the builders of documents keep them
      // so); sorting a copy of the order here keeps the encoding canonical
      // even for a table put together by hand.
      std::vector<const TomlEntry*> order;
      order.reserve(v.entries.size());
      for (const auto& e : v.entries) order.push_back(&e);
      std::sort(order.begin(), order.end(),
                [](const TomlEntry* a, const TomlEntry* b) { return a->key < b->key; });
      out += '{';
      bool first = true;
      for (const auto* e : order) {
        if (!first) out += ',';
        first = false;
        writeString(w, e->key);
        out += ':';
        append(w, e->value);
      }
      out += '}';
      return;
    }
  }
}

}  // namespace

const TomlValue* TomlValue::find(std::string_view key) const {
  if (kind != Kind::Table) return nullptr;
  for (const auto& e : entries)
    if (e.key == key) return &e.value;
  return nullptr;
}

base::Result<std::string> jsonEncoding(const TomlValue& value) {
  Writer w;
  append(w, value);
  if (w.err) return w.err;
  return std::move(w.out);
}

base::Result<std::string> valueDigest(const TomlValue& value) {
  auto encoded = jsonEncoding(value);
  if (!encoded.ok()) return encoded.error();
  auto sum = platform::digest(
      platform::HashAlgorithm::Sha256,
      std::span(reinterpret_cast<const uint8_t*>(encoded->data()), encoded->size()));
  if (!sum.ok()) return sum.error();
  return base::hexEncode(*sum);
}

}  // namespace rustdesk_update
