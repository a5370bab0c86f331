// JSON records: plain structs with one field table, one writer and one reader
// with three decoding modes.
//
// A record declares its fields once, next to its members:
//
//   struct AgentInformation {
//     std::string Version, Architecture, Flavor;
//     static constexpr auto jsonFields() {
//       using base::json::field;
//       return std::make_tuple(field("agent_version", &AgentInformation::Version),
//                              field("architecture", &AgentInformation::Architecture),
//                              field("flavor", &AgentInformation::Flavor));
//     }
//   };
//
// A record may add `static constexpr bool jsonStrict = true;`: wherever it is
// nested, its own object is then read like a signed payload (duplicate names
// refused by exact comparison, exact key match, unknown keys refused, at its
// level and below).
//
// Member types: std::string (valid UTF-8), bool, integers of every width
// (only integer literals within the member's range), double/float, Time
// (RFC 3339 UTC text), Bytes (Base64 text, or an array of numbers 0-255 with
// `bytesAsArray`), Value (any JSON value; include base/json_value.h to use
// it), nested records, std::optional<T>, std::vector<T> and
// std::map<std::string, T>. Unix seconds are plain std::int64_t members.
//
// Field modes: always written (the default); `omitEmpty` leaves the field out
// when it is empty (empty string or container, zero, false, the epoch for
// Time, an absent optional, a null Value; records are never empty: wrap them
// in std::optional); `nullWhenAbsent` writes an absent optional (or a null
// Value) as `null`. An absent optional in the default mode is also written as
// `null`; `nullWhenAbsent` states the intent and only compiles on optionals
// and Values.
//
// Writing: compact, fields in declaration order, empty lists as `[]`, map
// keys in ascending byte order, no escaping of <>&, no trailing newline.
//
// Reading fills `out` as it stands: members absent from the text keep their
// values, so pass a fresh record for a clean read. `null` clears an optional,
// a list, a map, bytes or a Value and leaves any other member unchanged. A
// repeated key in a record that is neither strict nor read as a signed
// payload is applied again, so the last one wins. A failed read may leave
// `out` partly filled.
//
// Error texts (each has a kind below for `Error::is`). NAME is the path of
// JSON keys from the top-level value, joined by dots ("release.size"); a
// failure of the top-level value itself reads "for top-level value" instead
// of "for field \"NAME\"". Unknown and duplicate fields are named by the key
// as written in the text.
//   kSyntaxError      "json: syntax error" (also empty input, a byte order mark)
//   kInvalidUTF8      "json: invalid UTF-8" (reading or writing)
//   kTooDeep          "json: nesting too deep" (more than kMaxDepth levels)
//   kTrailingData     "json: trailing data" (anything but white space after the value)
//   kUnknownField     "json: unknown field \"NAME\""
//   kDuplicateField   "json: duplicate field \"NAME\""
//   kWrongType        "json: wrong type for field \"NAME\"" (also a fraction or an
//                     exponent where an integer belongs)
//   kOutOfRange       "json: number out of range for field \"NAME\""
//   kInvalidBase64    "json: invalid Base64 for field \"NAME\""
//   kInvalidTime      "json: invalid time for field \"NAME\"" (also a time the clock
//                     cannot hold)
//   kUnsupportedValue "json: unsupported value for field \"NAME\"" (writing NaN or
//                     infinity)
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace base::json {

// Any JSON value. Objects keep their members in insertion order.
using Value = nlohmann::ordered_json;
// Wall-clock time in UTC, written as RFC 3339 with "Z".
using Time = std::chrono::system_clock::time_point;
using Bytes = std::vector<std::uint8_t>;

enum class DecodeMode {
  // State files: one value; keys match fields without regard to letter case;
  // unknown keys refused; trailing data refused (checked after the value was
  // read into the record, so a bad value is reported before trailing data).
  LocalState,
  // Server replies: like LocalState, but unknown keys are ignored.
  ServerReply,
  // Signed payloads: duplicate names of the top-level object refused (exact
  // comparison) and trailing data refused, both before anything is read;
  // then exact key match and unknown keys refused at every level.
  SignedPayload,
};

inline constexpr ErrorKind kSyntaxError{"json: syntax error"};
inline constexpr ErrorKind kInvalidUTF8{"json: invalid UTF-8"};
inline constexpr ErrorKind kTooDeep{"json: nesting too deep"};
inline constexpr ErrorKind kTrailingData{"json: trailing data"};
inline constexpr ErrorKind kUnknownField{"json: unknown field"};
inline constexpr ErrorKind kDuplicateField{"json: duplicate field"};
inline constexpr ErrorKind kWrongType{"json: wrong type"};
inline constexpr ErrorKind kOutOfRange{"json: number out of range"};
inline constexpr ErrorKind kInvalidBase64{"json: invalid Base64"};
inline constexpr ErrorKind kInvalidTime{"json: invalid time"};
inline constexpr ErrorKind kUnsupportedValue{"json: unsupported value"};

// Arrays and objects nested deeper than this are refused.
inline constexpr std::size_t kMaxDepth = 512;

enum class Presence : std::uint8_t { Always, OmitEmpty, NullWhenAbsent };
enum class BytesForm : std::uint8_t { Base64, Array };

struct FieldOptions {
  Presence presence = Presence::Always;
  BytesForm bytes = BytesForm::Base64;
  // Fraction digits written for times (0-9; trailing zeros are dropped).
  // Reading accepts any fraction of 1-9 digits regardless.
  std::uint8_t timeDigits = 0;
};

// Combines options: each part set away from its default in either side wins.
constexpr FieldOptions operator|(FieldOptions a, FieldOptions b) {
  if (b.presence != Presence::Always) a.presence = b.presence;
  if (b.bytes != BytesForm::Base64) a.bytes = b.bytes;
  if (b.timeDigits != 0) a.timeDigits = b.timeDigits;
  return a;
}

inline constexpr FieldOptions omitEmpty{Presence::OmitEmpty};
inline constexpr FieldOptions nullWhenAbsent{Presence::NullWhenAbsent};
inline constexpr FieldOptions bytesAsArray{Presence::Always, BytesForm::Array};
// Times written with up to `digits` fraction digits (at most 9).
constexpr FieldOptions timeFraction(int digits) {
  return FieldOptions{Presence::Always, BytesForm::Base64,
                      static_cast<std::uint8_t>(digits < 0   ? 0
                                                : digits > 9 ? 9
                                                             : digits)};
}

template <class C, class M>
struct Field {
  using Class = C;
  using Member = M;
  std::string_view key;
  M C::*member;
  FieldOptions options;
};

// One entry of a record's field table.
template <class C, class M>
constexpr Field<C, M> field(std::string_view key, M C::*member, FieldOptions options = {}) {
  return Field<C, M>{key, member, options};
}

template <class T>
concept Record = requires {
  T::jsonFields();
};

template <class T>
Result<std::string> encode(const T& value);

template <class T>
Error decode(std::string_view text, T& out, DecodeMode mode);

// ---------------------------------------------------------------------------
// Implementation.

namespace detail {

template <class T>
inline constexpr bool kAlwaysFalse = false;

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T, class A>
struct IsStringMap<std::map<std::string, T, std::less<std::string>, A>> : std::true_type {};
template <class T>
struct IsStringMap<std::map<std::string, T, std::less<>>> : std::true_type {};

template <class T>
inline constexpr bool kIsInteger =
    std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
    !std::is_same_v<T, wchar_t> && !std::is_same_v<T, char8_t> && !std::is_same_v<T, char16_t> &&
    !std::is_same_v<T, char32_t>;

template <class T>
constexpr bool isStrictRecord() {
  if constexpr (requires { T::jsonStrict; })
    return T::jsonStrict;
  else
    return false;
}

template <class T>
inline constexpr auto kFields = T::jsonFields();

template <class T>
inline constexpr std::size_t kFieldCount =
    std::tuple_size_v<std::remove_cvref_t<decltype(kFields<T>)>>;

template <class T>
constexpr auto fieldKeys() {
  return std::apply(
      [](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.key...}; },
      kFields<T>);
}
template <class T>
inline constexpr auto kKeys = fieldKeys<T>();

constexpr char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

// A field table must not hold two keys that a case-insensitive reader could
// confuse.
template <std::size_t N>
constexpr bool distinctKeys(const std::array<std::string_view, N>& keys) {
  for (std::size_t i = 0; i < N; ++i)
    for (std::size_t j = i + 1; j < N; ++j) {
      if (keys[i].size() != keys[j].size()) continue;
      bool same = true;
      for (std::size_t k = 0; k < keys[i].size() && same; ++k)
        same = asciiLower(keys[i][k]) == asciiLower(keys[j][k]);
      if (same) return false;
    }
  return true;
}

// --- Writing ---

struct Writer {
  std::string out;
  std::vector<std::string_view> path;
  Error err;  // the first failure
};

void writeString(Writer& w, std::string_view s);
void writeSigned(Writer& w, std::int64_t v);
void writeUnsigned(Writer& w, std::uint64_t v);
void writeDouble(Writer& w, double v);
void writeTime(Writer& w, Time t, int digits);
void writeBytes(Writer& w, const Bytes& b, BytesForm form);
void writeValue(Writer& w, const Value& v);
bool valueIsNull(const Value& v);

template <class T>
bool isEmpty(const T& v) {
  if constexpr (std::is_same_v<T, Value>)
    return valueIsNull(v);
  else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, Bytes> ||
                     IsVector<T>::value || IsStringMap<T>::value)
    return v.empty();
  else if constexpr (IsOptional<T>::value)
    return !v.has_value();
  else if constexpr (std::is_same_v<T, Time>)
    return v.time_since_epoch().count() == 0;
  else if constexpr (std::is_arithmetic_v<T>)
    return v == T{};
  else
    static_assert(kAlwaysFalse<T>, "omitEmpty does not apply to this type");
}

template <class T>
void write(Writer& w, const T& v, const FieldOptions& o);

template <class T, std::size_t I>
void writeMember(Writer& w, const T& r, bool& first) {
  constexpr const auto& f = std::get<I>(kFields<T>);
  using M = typename std::remove_cvref_t<decltype(f)>::Member;
  constexpr Presence presence = f.options.presence;
  static_assert(
      presence != Presence::NullWhenAbsent || IsOptional<M>::value || std::is_same_v<M, Value>,
      "nullWhenAbsent applies to std::optional and Value members");
  static_assert(presence != Presence::OmitEmpty || !Record<M>,
                "a record is never empty: wrap it in std::optional to omit it");
  const M& v = r.*(f.member);
  if constexpr (presence == Presence::OmitEmpty)
    if (isEmpty(v)) return;
  if (!first) w.out += ',';
  first = false;
  writeString(w, f.key);
  w.out += ':';
  w.path.push_back(f.key);
  write(w, v, f.options);
  w.path.pop_back();
}

template <class T, std::size_t... I>
void writeRecord(Writer& w, const T& r, std::index_sequence<I...>) {
  static_assert(distinctKeys(kKeys<T>), "two fields share a JSON key (ignoring case)");
  w.out += '{';
  [[maybe_unused]] bool first = true;  // unused by records without fields
  (writeMember<T, I>(w, r, first), ...);
  w.out += '}';
}

template <class T>
void write(Writer& w, const T& v, const FieldOptions& o) {
  if constexpr (std::is_same_v<T, std::string>) {
    writeString(w, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.out += v ? "true" : "false";
  } else if constexpr (kIsInteger<T>) {
    if constexpr (std::is_signed_v<T>)
      writeSigned(w, v);
    else
      writeUnsigned(w, v);
  } else if constexpr (std::is_floating_point_v<T>) {
    writeDouble(w, static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, Time>) {
    writeTime(w, v, o.timeDigits);
  } else if constexpr (std::is_same_v<T, Bytes>) {
    writeBytes(w, v, o.bytes);
  } else if constexpr (std::is_same_v<T, Value>) {
    writeValue(w, v);
  } else if constexpr (IsOptional<T>::value) {
    if (v)
      write(w, *v, o);
    else
      w.out += "null";
  } else if constexpr (IsVector<T>::value) {
    w.out += '[';
    bool first = true;
    for (const auto& item : v) {
      if (!first) w.out += ',';
      first = false;
      write(w, item, o);
    }
    w.out += ']';
  } else if constexpr (IsStringMap<T>::value) {
    // std::string orders as unsigned bytes, so iteration is ascending byte order.
    w.out += '{';
    bool first = true;
    for (const auto& [key, item] : v) {
      if (!first) w.out += ',';
      first = false;
      writeString(w, key);
      w.out += ':';
      write(w, item, o);
    }
    w.out += '}';
  } else if constexpr (Record<T>) {
    writeRecord(w, v, std::make_index_sequence<kFieldCount<T>>{});
  } else {
    static_assert(kAlwaysFalse<T>, "type not supported by the JSON codec");
  }
}

// --- Reading ---

struct Node;
struct Member;

struct Node {
  enum class Type : std::uint8_t { Null, Bool, Number, String, Array, Object };
  // How a number was written: a negative integer literal, a non-negative
  // integer literal, or anything else (fraction, exponent, or an integer too
  // large for 64 bits, kept in `text` as written).
  enum class Number : std::uint8_t { Signed, Unsigned, Float };

  Type type = Type::Null;
  bool boolean = false;
  Number number = Number::Signed;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double d = 0;
  std::string text;             // a string's content, or a Float number as written
  std::vector<Node> items;      // Array
  std::vector<Member> members;  // Object: document order, repeated names kept
};

struct Member {
  std::string key;
  Node value;
};

struct Document {
  Node root;
  bool trailing = false;  // something other than white space followed the value
};

struct Reader {
  DecodeMode mode;
  std::vector<std::string_view> path;
};

// Parses the first value of `text` into `doc`. Syntax, UTF-8 and depth
// failures are returned; for SignedPayload also duplicates at the top level
// and trailing data.
Error parse(std::string_view text, DecodeMode mode, Document& doc);
// The trailing-data failure of a parsed document, if any.
Error trailingError(const Document& doc);

Error wrongType(const Reader& r);
Error outOfRange(const Reader& r);
Error unknownField(std::string_view key);
Error duplicateField(std::string_view key);
// The first name in the object that repeats an earlier one, or nullptr.
const std::string* findDuplicate(const Node& object);
// The index of the field matching `key`, or `count` when none does. An exact
// match wins; otherwise, unless `exact`, a match without regard to case.
std::size_t findField(const std::string_view* keys, std::size_t count, std::string_view key,
                      bool exact);

Error readString(const Reader& r, Node& n, std::string& out);
Error readSigned(const Reader& r, const Node& n, std::int64_t min, std::int64_t max,
                 std::int64_t& out);
Error readUnsigned(const Reader& r, const Node& n, std::uint64_t max, std::uint64_t& out);
Error readDouble(const Reader& r, const Node& n, double& out);
Error readTime(const Reader& r, const Node& n, Time& out);
Error readBytes(const Reader& r, const Node& n, BytesForm form, Bytes& out);
Error readValue(const Reader& r, Node& n, Value& out);
void setNull(Value& v);

template <class T>
Error read(Reader& r, Node& n, T& out, const FieldOptions& o);

template <class T, std::size_t I>
Error readMember(Reader& r, Node& n, T& out) {
  constexpr const auto& f = std::get<I>(kFields<T>);
  r.path.push_back(f.key);
  Error err = read(r, n, out.*(f.member), f.options);
  r.path.pop_back();
  return err;
}

template <class T, std::size_t... I>
Error readRecord(Reader& r, Node& n, T& out, std::index_sequence<I...>) {
  static_assert(distinctKeys(kKeys<T>), "two fields share a JSON key (ignoring case)");
  if (n.type != Node::Type::Object) return wrongType(r);
  const DecodeMode outer = r.mode;
  if constexpr (isStrictRecord<T>()) {
    if (const std::string* dup = findDuplicate(n)) return duplicateField(*dup);
    r.mode = DecodeMode::SignedPayload;
  }
  const bool exact = r.mode == DecodeMode::SignedPayload;
  Error err;
  for (Member& m : n.members) {
    const std::size_t idx = findField(kKeys<T>.data(), kKeys<T>.size(), m.key, exact);
    if (idx == kKeys<T>.size()) {
      if (r.mode == DecodeMode::ServerReply) continue;
      err = unknownField(m.key);
      break;
    }
    // A record without fields has no member to dispatch to (and no key
    // matched above).
    if constexpr (sizeof...(I) > 0)
      ((idx == I ? (err = readMember<T, I>(r, m.value, out), true) : false) || ...);
    if (err) break;
  }
  r.mode = outer;
  return err;
}

template <class T>
Error read(Reader& r, Node& n, T& out, const FieldOptions& o) {
  if (n.type == Node::Type::Null) {
    if constexpr (std::is_same_v<T, Value>)
      setNull(out);
    else if constexpr (IsOptional<T>::value)
      out.reset();
    else if constexpr (std::is_same_v<T, Bytes> || IsVector<T>::value || IsStringMap<T>::value)
      out.clear();
    return {};
  }
  if constexpr (std::is_same_v<T, std::string>) {
    return readString(r, n, out);
  } else if constexpr (std::is_same_v<T, bool>) {
    if (n.type != Node::Type::Bool) return wrongType(r);
    out = n.boolean;
    return {};
  } else if constexpr (kIsInteger<T>) {
    if constexpr (std::is_signed_v<T>) {
      std::int64_t v = 0;
      if (auto err =
              readSigned(r, n, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), v))
        return err;
      out = static_cast<T>(v);
    } else {
      std::uint64_t v = 0;
      if (auto err = readUnsigned(r, n, std::numeric_limits<T>::max(), v)) return err;
      out = static_cast<T>(v);
    }
    return {};
  } else if constexpr (std::is_floating_point_v<T>) {
    double v = 0;
    if (auto err = readDouble(r, n, v)) return err;
    if (v > std::numeric_limits<T>::max() || v < std::numeric_limits<T>::lowest())
      return outOfRange(r);
    out = static_cast<T>(v);
    return {};
  } else if constexpr (std::is_same_v<T, Time>) {
    return readTime(r, n, out);
  } else if constexpr (std::is_same_v<T, Bytes>) {
    return readBytes(r, n, o.bytes, out);
  } else if constexpr (std::is_same_v<T, Value>) {
    return readValue(r, n, out);
  } else if constexpr (IsOptional<T>::value) {
    if (!out) out.emplace();
    return read(r, n, *out, o);
  } else if constexpr (IsVector<T>::value) {
    if (n.type != Node::Type::Array) return wrongType(r);
    out.clear();
    out.reserve(n.items.size());
    for (Node& item : n.items)
      if (auto err = read(r, item, out.emplace_back(), o)) return err;
    return {};
  } else if constexpr (IsStringMap<T>::value) {
    if (n.type != Node::Type::Object) return wrongType(r);
    for (Member& m : n.members) {
      typename T::mapped_type item{};
      if (auto err = read(r, m.value, item, o)) return err;
      out.insert_or_assign(std::move(m.key), std::move(item));
    }
    return {};
  } else if constexpr (Record<T>) {
    return readRecord(r, n, out, std::make_index_sequence<kFieldCount<T>>{});
  } else {
    static_assert(kAlwaysFalse<T>, "type not supported by the JSON codec");
  }
}

}  // namespace detail

// The compact encoding of `value` (a record or any supported member type).
// Fails with kInvalidUTF8 for a string that is not UTF-8 and with
// kUnsupportedValue for a NaN or infinite number.
template <class T>
Result<std::string> encode(const T& value) {
  detail::Writer w;
  w.out.reserve(256);
  detail::write(w, value, FieldOptions{});
  if (w.err) return w.err;
  return std::move(w.out);
}

// Reads one JSON value from `text` into `out` under the rules of `mode`.
template <class T>
Error decode(std::string_view text, T& out, DecodeMode mode) {
  detail::Document doc;
  if (auto err = detail::parse(text, mode, doc)) return err;
  detail::Reader r{mode, {}};
  if (auto err = detail::read(r, doc.root, out, FieldOptions{})) return err;
  return detail::trailingError(doc);
}

}  // namespace base::json
