/*
 * Out-of-line half of the JSON record codec: error texts, UTF-8 checks, parsing into a Node tree,
 * conversion of single Nodes into typed members, and the writers that append to Writer::out.
 * Parsing runs nlohmann's SAX parser with NodeBuilder, which fills the caller's Document in place.
 * parse then reports depth, syntax and UTF-8 failures, and for SignedPayload also top-level
 * duplicates and trailing data. The read functions take one Node each and name failures by the
 * Reader's key path. The write functions keep only the first failure in Writer::err and still
 * append placeholder text so writing can go on.
 */
#include "base/json.h"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "base/encoding.h"
#include "base/time_format.h"

namespace base::json::detail {
namespace {

// --- Error texts ---

std::string namePart(const std::vector<std::string_view>& path) {
  // With the path {"release", "size"} this yields: for field "release.size".
  if (path.empty()) return "for top-level value";
  std::string s = "for field \"";
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (i) s += '.';
    s += path[i];
  }
  s += '"';
  return s;
}

Error fieldError(const ErrorKind& kind, std::string_view what,
                 const std::vector<std::string_view>& path) {
  return Error::Kind(kind, "json: " + std::string(what) + " " + namePart(path));
}

Error syntaxError() { return Error::Kind(kSyntaxError, "json: syntax error"); }
Error invalidUTF8() { return Error::Kind(kInvalidUTF8, "json: invalid UTF-8"); }

// Later failures are dropped, so encode reports the earliest problem met in writing order.
void fail(Writer& w, Error err) {
  if (!w.err) w.err = std::move(err);
}

// --- UTF-8 ---

// Length of the well-formed UTF-8 sequence at s[i] (no overlong forms, no
// surrogates, nothing above U+10FFFF), or 0 when it is ill-formed.
std::size_t utf8Sequence(std::string_view s, std::size_t i) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = at(i);
  if (c < 0x80) return 1;
  const auto cont = [&](std::size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    // Checking k against s.size() makes a sequence cut off at the end of the string ill-formed
    // (0).
    return k < s.size() && at(k) >= lo && at(k) <= hi;
  };
  // Lead bytes C0 and C1 can only start overlong two-byte forms, so two-byte leads begin at C2.
  if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    // After E0 the second byte must be A0 or more, which excludes overlong three-byte forms. After
    // ED it must be at most 9F, which excludes the surrogates U+D800 to U+DFFF.
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    return cont(i + 1, lo, hi) && cont(i + 2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    // After F0 the second byte must be 90 or more, which excludes overlong forms. After F4 it must
    // be at most 8F, which keeps code points at or below U+10FFFF.
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    return cont(i + 1, lo, hi) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  }
  return 0;
}

// --- Parsing: a SAX handler that builds Nodes ---

class NodeBuilder {
 public:
  using Json = nlohmann::json;
  // Each value event fills the slot chosen by next(), and stack_ points at the containers still
  // open, innermost last.
  explicit NodeBuilder(Node& root) : root_(root) {}

  bool null() {
    next();  // a new Node is null already, but it must take its place in an array
    return scalar();
  }
  bool boolean(bool v) {
    Node& n = next();
    n.type = Node::Type::Bool;
    n.boolean = v;
    return scalar();
  }
  bool number_integer(Json::number_integer_t v) {
    Node& n = next();
    n.type = Node::Type::Number;
    n.number = Node::Number::Signed;
    n.i = v;
    return scalar();
  }
  bool number_unsigned(Json::number_unsigned_t v) {
    Node& n = next();
    n.type = Node::Type::Number;
    n.number = Node::Number::Unsigned;
    n.u = v;
    return scalar();
  }
  // The literal text is kept so integerLiteral can tell an integer too large for 64 bits from a
  // fraction or an exponent.
  bool number_float(Json::number_float_t v, const Json::string_t& text) {
    Node& n = next();
    n.type = Node::Type::Number;
    n.number = Node::Number::Float;
    n.d = v;
    n.text = text;
    return scalar();
  }
  bool string(Json::string_t& v) {
    Node& n = next();
    n.type = Node::Type::String;
    n.text = std::move(v);
    return scalar();
  }
  bool binary(Json::binary_t&) { return false; }  // not produced by JSON text
  bool start_object(std::size_t) { return open(Node::Type::Object); }
  bool key(Json::string_t& k) {
    // The member starts as a null Node; the value event that follows fills it through next(). A
    // repeated name becomes a second member.
    stack_.back()->members.push_back(Member{std::move(k), Node{}});
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Node::Type::Array); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    // An error after the top-level value completed can only come from bytes that follow it, so it
    // is noted as trailing data. Otherwise the library's message text is searched to single out
    // bad UTF-8. Returning false stops the parse.
    if (done_)
      trailing_ = true;
    else if (std::string_view(ex.what()).find("ill-formed UTF-8") != std::string_view::npos)
      utf8_ = true;
    return false;
  }

  bool done() const { return done_; }
  bool trailing() const { return trailing_; }
  bool utf8() const { return utf8_; }
  bool tooDeep() const { return tooDeep_; }

 private:
  // At top level the slot is the root. Inside an array a new item is appended. Inside an object
  // the slot is the value of the key pushed just before.
  Node& next() {
    if (stack_.empty()) return root_;
    Node* parent = stack_.back();
    if (parent->type == Node::Type::Array) return parent->items.emplace_back();
    return parent->members.back().value;
  }
  bool scalar() {
    // done_ is set once a value ends with no container open, i.e. when the top-level value is
    // complete.
    if (stack_.empty()) done_ = true;
    return true;
  }
  bool open(Node::Type type) {
    // With kMaxDepth 512, an opening made while 512 containers are already open is refused.
    // Returning false aborts the parse, and parse reports tooDeep_.
    if (stack_.size() >= kMaxDepth) {
      tooDeep_ = true;
      return false;
    }
    Node& n = next();
    n.type = type;
    stack_.push_back(&n);
    return true;
  }
  bool close() {
    stack_.pop_back();
    // Closing the outermost container goes through scalar so that it marks the document done.
    return scalar();
  }

  Node& root_;
  std::vector<Node*> stack_;  // open arrays and objects; their vectors do not move meanwhile
  bool done_ = false;
  bool trailing_ = false;
  bool utf8_ = false;
  bool tooDeep_ = false;
};

// Recursive, depth-first conversion. Strings are moved out of the Nodes, so the tree's texts are
// consumed.
Error nodeToValue(Node& n, Value& out) {
  switch (n.type) {
    case Node::Type::Null:
      out = nullptr;
      break;
    case Node::Type::Bool:
      out = n.boolean;
      break;
    case Node::Type::Number:
      if (n.number == Node::Number::Signed)
        out = n.i;
      else if (n.number == Node::Number::Unsigned)
        out = n.u;
      else
        out = n.d;
      break;
    case Node::Type::String:
      out = std::move(n.text);
      break;
    case Node::Type::Array:
      out = Value::array();
      for (Node& item : n.items) {
        Value v;
        if (auto err = nodeToValue(item, v)) return err;
        out.push_back(std::move(v));
      }
      break;
    case Node::Type::Object:
      out = Value::object();
      for (Member& m : n.members) {
        Value v;
        if (auto err = nodeToValue(m.value, v)) return err;
        out[m.key] = std::move(v);  // a repeated name keeps its first place and its last value
      }
      break;
  }
  return {};
}

// fieldKey is the table's key and key is the text's key. ASCII letters compare without case, a
// non-ASCII byte in fieldKey must match exactly, and the text may spell k or s with the multi-byte
// characters below.
bool foldEqual(std::string_view fieldKey, std::string_view key) {
  std::size_t j = 0;
  for (char f : fieldKey) {
    if (j >= key.size()) return false;
    const auto c = static_cast<unsigned char>(key[j]);
    if (static_cast<unsigned char>(f) >= 0x80) {
      if (key[j] != f) return false;
      ++j;
    } else if (c < 0x80) {
      if (asciiLower(static_cast<char>(c)) != asciiLower(f)) return false;
      ++j;
    } else if (key.substr(j, 3) == "\xE2\x84\xAA") {
      // KELVIN SIGN and LATIN SMALL LETTER LONG S are the only characters
      // outside ASCII whose case folding is an ASCII letter.
      if (asciiLower(f) != 'k') return false;
      j += 3;
    } else if (key.substr(j, 2) == "\xC5\xBF") {
      if (asciiLower(f) != 's') return false;
      j += 2;
    } else {
      return false;
    }
  }
  // The whole text key must be used up, so "ids" does not match the field key "id".
  return j == key.size();
}

}  // namespace

// --- Writing ---

void writeString(Writer& w, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string& out = w.out;
  out += '"';
  // Bytes that need no escape are not copied one by one; each escape first flushes the run between
  // run and i.
  std::size_t run = 0;  // start of the pending run of bytes copied as they are
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const std::size_t n = utf8Sequence(s, i);
      // On ill-formed UTF-8 the string is closed at once, the pending run is not appended, and the
      // failure is recorded; encode then returns the error instead of this text.
      if (n == 0) {
        fail(w, invalidUTF8());
        out += '"';
        return;
      }
      i += n;
      continue;
    }
    // Printable ASCII other than quote and backslash stays in the pending run.
    if (c >= 0x20 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    out.append(s.data() + run, i - run);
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
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    // The next run starts just after the escaped byte.
    run = ++i;
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

void writeSigned(Writer& w, std::int64_t v) {
  // 24 bytes hold any 64-bit integer with its sign; the longest needs 20 characters.
  char buf[24];
  w.out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

void writeUnsigned(Writer& w, std::uint64_t v) {
  char buf[24];
  w.out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

void writeDouble(Writer& w, double v) {
  if (!std::isfinite(v)) {
    // NaN and infinities are recorded as a failure, and null is written so the output keeps its
    // shape.
    fail(w, fieldError(kUnsupportedValue, "unsupported value", w.path));
    w.out += "null";
    return;
  }
  char buf[32];
  // std::to_chars without a format writes the shortest text that reads back as the same double.
  w.out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

void writeTime(Writer& w, Time t, int fractionDigits) {
  using std::chrono::nanoseconds;
  w.out += '"';
  if (fractionDigits <= 0) {
    w.out += formatRFC3339(t);
  } else {
    // Cut the time down to the wanted digits (toward the past), then let the
    // nanosecond form drop the trailing zeros.
    std::int64_t unit = 1;
    // unit is 10 to the power (9 - fractionDigits); for 3 digits it is 1,000,000 nanoseconds.
    for (int k = fractionDigits; k < 9; ++k) unit *= 10;
    const std::int64_t ns = std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()).count();
    std::int64_t cut = ns / unit * unit;
    // Division truncates toward zero, which moves times before the epoch forward. For example, ns
    // = -1,500,000 gives cut = -1,000,000, which is later than ns, so one unit is taken off to
    // reach -2,000,000.
    if (cut > ns) cut -= unit;
    w.out +=
        formatRFC3339Nano(Time{} + std::chrono::duration_cast<Time::duration>(nanoseconds(cut)));
  }
  w.out += '"';
}

void writeBytes(Writer& w, const Bytes& b, BytesForm form) {
  // The array form writes each byte as a decimal number; the bytes {1, 255} become [1,255].
  if (form == BytesForm::Array) {
    w.out += '[';
    for (std::size_t i = 0; i < b.size(); ++i) {
      if (i) w.out += ',';
      writeUnsigned(w, b[i]);
    }
    w.out += ']';
    return;
  }
  w.out += '"';
  w.out += base64Encode(b);
  w.out += '"';
}

void writeValue(Writer& w, const Value& v) {
  try {
    // The strict error handler makes dump throw type_error on a string that is not UTF-8; that
    // case is recorded and null is written.
    w.out += v.dump(-1, ' ', false, Value::error_handler_t::strict);
  } catch (const nlohmann::json::type_error&) {
    fail(w, invalidUTF8());
    w.out += "null";
  }
}

bool valueIsNull(const Value& v) { return v.is_null(); }

// --- Reading ---

Error parse(std::string_view text, DecodeMode mode, Document& doc) {
  // The parser below would skip a byte order mark; a document never has one.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return syntaxError();
  NodeBuilder builder(doc.root);
  // Library exceptions become a plain syntax error. Failures signalled through the handler return
  // false and are sorted out by the flags below.
  try {
    nlohmann::json::sax_parse(text.data(), text.data() + text.size(), &builder,
                              nlohmann::json::input_format_t::json, /*strict=*/true,
                              /*ignore_comments=*/false);
  } catch (const nlohmann::json::exception&) {
    return syntaxError();
  }
  // Depth is checked first because a parse stopped for depth also leaves done() false. An input
  // that never completed a value, such as empty text, falls to the syntax error.
  if (builder.tooDeep()) return Error::Kind(kTooDeep, "json: nesting too deep");
  if (!builder.done()) return builder.utf8() ? invalidUTF8() : syntaxError();
  // In the other modes trailing data is only recorded here; decode reports it after the value was
  // read.
  doc.trailing = builder.trailing();
  if (mode == DecodeMode::SignedPayload) {
    // Only the top-level object is scanned here; readRecord scans the objects of strict records.
    if (doc.root.type == Node::Type::Object)
      if (const std::string* dup = findDuplicate(doc.root)) return duplicateField(*dup);
    if (auto err = trailingError(doc)) return err;
  }
  return {};
}

Error trailingError(const Document& doc) {
  if (!doc.trailing) return {};
  return Error::Kind(kTrailingData, "json: trailing data");
}

Error wrongType(const Reader& r) { return fieldError(kWrongType, "wrong type", r.path); }

Error outOfRange(const Reader& r) { return fieldError(kOutOfRange, "number out of range", r.path); }

Error unknownField(std::string_view key) {
  return Error::Kind(kUnknownField, "json: unknown field \"" + std::string(key) + "\"");
}

Error duplicateField(std::string_view key) {
  return Error::Kind(kDuplicateField, "json: duplicate field \"" + std::string(key) + "\"");
}

const std::string* findDuplicate(const Node& object) {
  const auto& ms = object.members;
  // Up to 16 members the pairwise scan takes at most 120 comparisons without allocating. Both
  // branches return the first member, in document order, whose name appeared earlier.
  if (ms.size() <= 16) {
    for (std::size_t i = 1; i < ms.size(); ++i)
      for (std::size_t j = 0; j < i; ++j)
        if (ms[i].key == ms[j].key) return &ms[i].key;
    return nullptr;
  }
  // The views point into ms's keys, which stay unchanged during the scan.
  std::unordered_set<std::string_view> seen;
  seen.reserve(ms.size());
  for (const Member& m : ms)
    if (!seen.insert(m.key).second) return &m.key;
  return nullptr;
}

std::size_t findField(const std::string_view* keys, std::size_t count, std::string_view key,
                      bool exact) {
  // The exact pass runs first, so an exact key wins over a case-folded match to another field.
  for (std::size_t i = 0; i < count; ++i)
    if (keys[i] == key) return i;
  if (!exact)
    for (std::size_t i = 0; i < count; ++i)
      if (foldEqual(keys[i], key)) return i;
  return count;
}

Error readString(const Reader& r, Node& n, std::string& out) {
  if (n.type != Node::Type::String) return wrongType(r);
  // The text is moved out, leaving the Node's string moved-from.
  out = std::move(n.text);
  return {};
}

namespace {
// A Float node is an integer literal too large for 64 bits when it has no
// fraction and no exponent.
bool integerLiteral(const Node& n) { return n.text.find_first_of(".eE") == std::string::npos; }
}  // namespace

Error readSigned(const Reader& r, const Node& n, std::int64_t min, std::int64_t max,
                 std::int64_t& out) {
  if (n.type != Node::Type::Number) return wrongType(r);
  switch (n.number) {
    case Node::Number::Signed:
      // min and max come from the member type; for int8_t, "-200" fails here.
      if (n.i < min || n.i > max) return outOfRange(r);
      out = n.i;
      return {};
    case Node::Number::Unsigned:
      // A non-negative literal is compared with max only; for int8_t, "200" fails.
      if (n.u > static_cast<std::uint64_t>(max)) return outOfRange(r);
      out = static_cast<std::int64_t>(n.u);
      return {};
    case Node::Number::Float:
      break;
  }
  // Float nodes are refused. "18446744073709551616" gives out of range, while "1.0" and "1e2" give
  // wrong type.
  return integerLiteral(n) ? outOfRange(r) : wrongType(r);
}

Error readUnsigned(const Reader& r, const Node& n, std::uint64_t max, std::uint64_t& out) {
  if (n.type != Node::Type::Number) return wrongType(r);
  switch (n.number) {
    case Node::Number::Signed:
      if (n.i < 0) return outOfRange(r);
      out = static_cast<std::uint64_t>(n.i);  // "-0"
      return {};
    case Node::Number::Unsigned:
      if (n.u > max) return outOfRange(r);
      out = n.u;
      return {};
    case Node::Number::Float:
      break;
  }
  return integerLiteral(n) ? outOfRange(r) : wrongType(r);
}

Error readDouble(const Reader& r, const Node& n, double& out) {
  if (n.type != Node::Type::Number) return wrongType(r);
  switch (n.number) {
    case Node::Number::Signed:
      // Every number is accepted here; the caller checks the range for float members.
      out = static_cast<double>(n.i);
      break;
    case Node::Number::Unsigned:
      out = static_cast<double>(n.u);
      break;
    case Node::Number::Float:
      out = n.d;
      break;
  }
  return {};
}

Error readTime(const Reader& r, const Node& n, Time& out) {
  if (n.type != Node::Type::String) return wrongType(r);
  // Only UTC ("Z") is accepted; at most nine fraction digits.
  const std::string& s = n.text;
  const std::size_t dot = s.find('.');
  // size - dot - 2 counts the fraction digits without the dot and the final Z. For "…:05.123Z",
  // four characters follow the dot, giving 3.
  const bool fractionOk = dot == std::string::npos || s.size() - dot - 2 <= 9;
  // Requiring a final Z refuses numeric offsets before parseRFC3339 is tried.
  if (!s.empty() && s.back() == 'Z' && fractionOk) {
    auto t = parseRFC3339(s);
    if (t.ok()) {
      out = *t;
      return {};
    }
  }
  return fieldError(kInvalidTime, "invalid time", r.path);
}

Error readBytes(const Reader& r, const Node& n, BytesForm form, Bytes& out) {
  if (form == BytesForm::Array) {
    if (n.type != Node::Type::Array) return wrongType(r);
    out.clear();
    out.reserve(n.items.size());
    for (const Node& item : n.items) {
      std::uint64_t v = 0;
      // A null item becomes byte 0. readUnsigned with max 255 refuses 256 and negative numbers.
      if (item.type != Node::Type::Null)
        if (auto err = readUnsigned(r, item, 255, v)) return err;
      out.push_back(static_cast<std::uint8_t>(v));
    }
    return {};
  }
  if (n.type != Node::Type::String) return wrongType(r);
  auto bytes = base64Decode(n.text);
  // Any decoding failure is reported as kInvalidBase64 under the field's path.
  if (!bytes.ok()) return fieldError(kInvalidBase64, "invalid Base64", r.path);
  out = std::move(*bytes);
  return {};
}

// The Reader is not needed, since the conversion carries no key path. The Node's strings are moved
// into out.
Error readValue(const Reader&, Node& n, Value& out) { return nodeToValue(n, out); }

void setNull(Value& v) { v = nullptr; }

}  // namespace base::json::detail
