// The JSON encoding of TOML values and their digests; the reading of TOML
// itself is in toml_reader.cpp.
#include "rustdesk_update/toml_value.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <span>

#include "base/encoding.h"
#include "platform/crypto.h"

namespace rustdesk_update {

namespace {

void appendString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (u < 0x20) {
          out += "\\u00";
          out += kHex[u >> 4];
          out += kHex[u & 0xF];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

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

void append(std::string& out, const TomlValue& v) {
  using Kind = TomlValue::Kind;
  switch (v.kind) {
    case Kind::Null:
      out += "null";
      return;
    case Kind::String:
    case Kind::OffsetDateTime:
    case Kind::LocalDateTime:
    case Kind::LocalDate:
    case Kind::LocalTime:
      appendString(out, v.text);
      return;
    case Kind::Integer:
      out += std::to_string(v.integer);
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
        append(out, e);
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
        appendString(out, e->key);
        out += ':';
        append(out, e->value);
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

std::string jsonEncoding(const TomlValue& value) {
  std::string out;
  append(out, value);
  return out;
}

base::Result<std::string> valueDigest(const TomlValue& value) {
  const std::string encoded = jsonEncoding(value);
  auto sum =
      platform::digest(platform::HashAlgorithm::Sha256,
                       std::span(reinterpret_cast<const uint8_t*>(encoded.data()), encoded.size()));
  if (!sum.ok()) return sum.error();
  return base::hexEncode(*sum);
}

}  // namespace rustdesk_update
