// TOML documents as plain values, and the digest of a value: the SHA-256 of
// its JSON encoding.
//
// The JSON encoding is compact (no space anywhere) and has exactly one form
// for each value, so equal values always give equal digests however the
// TOML spelled them:
//   null            "null" (stands for an absent key; TOML has no null)
//   string          a JSON string of the UTF-8 text: '"' and '\' escaped
//                   with a backslash, U+0008, U+0009, U+000A, U+000C and
//                   U+000D as \b \t \n \f \r, the other characters below
//                   U+0020 as \u00XX (lower-case hex); everything else,
//                   U+007F and non-ASCII included, as its UTF-8 bytes
//   integer         decimal, "-" for negatives, no leading zeros ("255" for
//                   0xff)
//   float           the shortest decimal that reads back as the same double,
//                   with ".0" appended when it would otherwise look like an
//                   integer ("1.0", "-0.0", "0.5", "1e+100"); infinities as
//                   1e999 and -1e999 (numbers past a double's range: readers
//                   that round them take them as infinite, strict ones, such
//                   as base::json, refuse them);
//                   a NaN of either sign as the string "nan"
//   boolean         true or false
//   offset date-time  a JSON string "YYYY-MM-DDTHH:MM:SS[.F]Z" for offset
//                   zero, else with "+HH:MM" or "-HH:MM"
//   local date-time "YYYY-MM-DDTHH:MM:SS[.F]"
//   local date      "YYYY-MM-DD"
//   local time      "HH:MM:SS[.F]"
//                   where F is the fraction of the second in nanoseconds
//                   without trailing zeros, and absent when it is zero
//   array           "[" the elements in order, separated by "," "]"
//   table           "{" "KEY":VALUE pairs separated by ",", keys (encoded
//                   like strings) in ascending order of their UTF-8 bytes "}";
//                   inline tables and arrays of tables are tables and arrays
// JSON has no date, time or NaN, so those share their encoding with a string
// of the same text; no two other values of different kinds do. A string or
// key that is not UTF-8 (only a value put together by hand can hold one:
// the reader refuses such documents) has no encoding.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace rustdesk_update {

struct TomlEntry;

struct TomlValue {
  enum class Kind {
    Null,
    String,
    Integer,
    Float,
    Boolean,
    OffsetDateTime,
    LocalDateTime,
    LocalDate,
    LocalTime,
    Array,
    Table,
  };
  Kind kind = Kind::Null;
  // String: the text. Date and time kinds: the canonical text of the
  // encoding above (without quotes).
  std::string text;
  int64_t integer = 0;
  double number = 0;
  bool boolean = false;
  std::vector<TomlValue> elements;  // Array
  std::vector<TomlEntry> entries;   // Table, sorted by key bytes, keys unique

  // The entry of a table, or nullptr (also when this is no table).
  const TomlValue* find(std::string_view key) const;
};

struct TomlEntry {
  std::string key;
  TomlValue value;
};

// Reads a whole TOML document (UTF-8) into its root table. The error of a
// document that is not valid TOML carries the reader's description and
// position: "TOML: <what> at line L, column C".
base::Result<TomlValue> parseToml(std::string_view document);

// The JSON encoding described above; base::json::kInvalidUTF8 for a string
// that is not UTF-8.
base::Result<std::string> jsonEncoding(const TomlValue& value);

// The 64-character lower-case hexadecimal SHA-256 of jsonEncoding(value).
base::Result<std::string> valueDigest(const TomlValue& value);

}  // namespace rustdesk_update
