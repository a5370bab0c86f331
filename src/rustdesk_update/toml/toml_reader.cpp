// The one place that reads TOML: toml++ turns the document into its tree,
// which is copied into plain TomlValues. Every exception of the library ends
// here; none leaves this file.
#include <toml++/toml.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <new>
#include <vector>

#include "base/error.h"
#include "rustdesk_update/toml_value.h"

namespace rustdesk_update {

namespace {

// The deepest tree a document may build. A configuration file can be written
// by the user whose profile holds it, and the reader's tree is built and torn
// down recursively, so a document of a few kilobytes of dotted keys
// ("[a.a.a.a...]") could otherwise exhaust the stack of the reading process.
constexpr std::size_t kMaxDepth = 128;

// An upper bound of the depth of the tree a document builds, found by a
// scan that only knows strings, comments, table headers, keys and brackets;
// stops with false as soon as the bound passes `limit`. Every key segment
// counts twice (a header segment may pass through an array of tables), every
// array and inline table once. Malformed documents are left to the reader.
bool depthWithin(std::string_view doc, std::size_t limit) {
  struct Frame {
    char open;                // '[' array, '{' inline table
    std::size_t keyDots = 0;  // dots of the inline table's current key
  };
  std::vector<Frame> frames;
  std::size_t frameDepth = 0;  // what the open frames add
  std::size_t headerSegments = 0;
  std::size_t keyDots = 0;  // dots of the current top-level key
  bool key = true;          // reading a key, not a value
  bool statementStart = true;
  auto depth = [&] { return 2 * headerSegments + 2 * (keyDots + 1) + frameDepth; };
  // Skips a string starting at `i`; returns the index after it, or npos when
  // it does not end.
  auto skipString = [&](std::size_t i) -> std::size_t {
    const char q = doc[i];
    const bool triple = doc.substr(i, 3) == std::string_view(q == '"' ? "\"\"\"" : "'''");
    std::size_t j = i + (triple ? 3 : 1);
    while (j < doc.size()) {
      if (q == '"' && doc[j] == '\\') {
        j += 2;
        continue;
      }
      if (doc[j] == q) {
        if (!triple) return j + 1;
        if (doc.substr(j, 3) == std::string_view(q == '"' ? "\"\"\"" : "'''")) {
          // Up to two more quotes may close a multi-line string.
          j += 3;
          while (j < doc.size() && doc[j] == q) ++j;
          return j;
        }
      }
      if (!triple && doc[j] == '\n') return std::string_view::npos;
      ++j;
    }
    return std::string_view::npos;
  };

  // The reader skips a byte order mark: the first line begins after it.
  std::size_t i = doc.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
  while (i < doc.size()) {
    const char c = doc[i];
    if (c == ' ' || c == '\t' || c == '\r') {
      ++i;
      continue;
    }
    if (c == '#') {
      while (i < doc.size() && doc[i] != '\n') ++i;
      continue;
    }
    if (c == '\n') {
      if (frames.empty()) {
        key = true;
        keyDots = 0;
        statementStart = true;
      }
      ++i;
      continue;
    }
    if (c == '"' || c == '\'') {
      i = skipString(i);
      if (i == std::string_view::npos) return true;
      statementStart = false;
      continue;
    }
    if (c == '[' && frames.empty() && statementStart) {
      // A table header: its segments until the closing bracket.
      std::size_t segments = 1;
      ++i;
      if (i < doc.size() && doc[i] == '[') {
        ++segments;
        ++i;
      }
      while (i < doc.size() && doc[i] != ']' && doc[i] != '\n') {
        if (doc[i] == '"' || doc[i] == '\'') {
          i = skipString(i);
          if (i == std::string_view::npos) return true;
          continue;
        }
        if (doc[i] == '.') ++segments;
        ++i;
      }
      headerSegments = segments;
      keyDots = 0;
      if (depth() > limit) return false;
      while (i < doc.size() && doc[i] == ']') ++i;
      statementStart = false;
      continue;
    }
    statementStart = false;
    switch (c) {
      case '[':
      case '{':
        frames.push_back({c});
        frameDepth += 1;
        key = c == '{';
        if (depth() > limit) return false;
        break;
      case ']':
      case '}':
        if (!frames.empty()) {
          frameDepth -= 1 + 2 * frames.back().keyDots;
          frames.pop_back();
        }
        key = false;
        break;
      case ',':
        if (!frames.empty() && frames.back().open == '{') {
          key = true;
          frameDepth -= 2 * frames.back().keyDots;
          frames.back().keyDots = 0;
        }
        break;
      case '=':
        key = false;
        break;
      case '.':
        if (key) {
          if (frames.empty()) {
            ++keyDots;
          } else {
            ++frames.back().keyDots;
            frameDepth += 2;
          }
          if (depth() > limit) return false;
        }
        break;
      default:
        break;
    }
    ++i;
  }
  return true;
}

std::string twoDigits(unsigned v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02u", v % 100);
  return buf;
}

std::string dateText(const toml::date& d) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04u-%02u-%02u", static_cast<unsigned>(d.year),
                static_cast<unsigned>(d.month), static_cast<unsigned>(d.day));
  return buf;
}

std::string timeText(const toml::time& t) {
  std::string out = twoDigits(t.hour) + ":" + twoDigits(t.minute) + ":" + twoDigits(t.second);
  if (t.nanosecond != 0) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%09u", static_cast<unsigned>(t.nanosecond));
    std::string fraction = buf;
    while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
    out += "." + fraction;
  }
  return out;
}

std::string offsetText(const toml::time_offset& o) {
  if (o.minutes == 0) return "Z";
  const int minutes = o.minutes < 0 ? -o.minutes : o.minutes;
  return std::string(o.minutes < 0 ? "-" : "+") + twoDigits(static_cast<unsigned>(minutes / 60)) +
         ":" + twoDigits(static_cast<unsigned>(minutes % 60));
}

TomlValue convert(const toml::node& node);

TomlValue convertTable(const toml::table& table) {
  TomlValue v;
  v.kind = TomlValue::Kind::Table;
  v.entries.reserve(table.size());
  for (const auto& [key, child] : table)
    v.entries.push_back(TomlEntry{std::string(key.str()), convert(child)});
  std::sort(v.entries.begin(), v.entries.end(),
            [](const TomlEntry& a, const TomlEntry& b) { return a.key < b.key; });
  return v;
}

TomlValue convert(const toml::node& node) {
  TomlValue v;
  using Kind = TomlValue::Kind;
  switch (node.type()) {
    case toml::node_type::table:
      return convertTable(*node.as_table());
    case toml::node_type::array:
      v.kind = Kind::Array;
      v.elements.reserve(node.as_array()->size());
      for (const auto& e : *node.as_array()) v.elements.push_back(convert(e));
      break;
    case toml::node_type::string:
      v.kind = Kind::String;
      v.text = node.as_string()->get();
      break;
    case toml::node_type::integer:
      v.kind = Kind::Integer;
      v.integer = node.as_integer()->get();
      break;
    case toml::node_type::floating_point:
      v.kind = Kind::Float;
      v.number = node.as_floating_point()->get();
      break;
    case toml::node_type::boolean:
      v.kind = Kind::Boolean;
      v.boolean = node.as_boolean()->get();
      break;
    case toml::node_type::date:
      v.kind = Kind::LocalDate;
      v.text = dateText(node.as_date()->get());
      break;
    case toml::node_type::time:
      v.kind = Kind::LocalTime;
      v.text = timeText(node.as_time()->get());
      break;
    case toml::node_type::date_time: {
      const toml::date_time& dt = node.as_date_time()->get();
      v.text = dateText(dt.date) + "T" + timeText(dt.time);
      if (dt.offset) {
        v.kind = Kind::OffsetDateTime;
        v.text += offsetText(*dt.offset);
      } else {
        v.kind = Kind::LocalDateTime;
      }
      break;
    }
    case toml::node_type::none:
      break;
  }
  return v;
}

}  // namespace

base::Result<TomlValue> parseToml(std::string_view document) {
  if (!depthWithin(document, kMaxDepth))
    return base::Error::New("TOML: nesting deeper than " + std::to_string(kMaxDepth) + " levels");
  try {
    toml::table root = toml::parse(document);
    return convertTable(root);
  } catch (const toml::parse_error& e) {
    const auto& at = e.source().begin;
    return base::Error::New("TOML: " + std::string(e.description()) + " at line " +
                            std::to_string(at.line) + ", column " + std::to_string(at.column));
  } catch (const std::bad_alloc&) {
    return base::Error::New("TOML: out of memory");
  } catch (const std::exception& e) {
    return base::Error::New(std::string("TOML: ") + e.what());
  } catch (...) {
    return base::Error::New("TOML: reading failed");
  }
}

}  // namespace rustdesk_update
