/*
 * Exercises base::json, which maps JSON text to records that list their members in a static
 * jsonFields() tuple of field descriptors. Encoding is checked for declaration order, per-field
 * modes (omitEmpty, nullWhenAbsent, bytesAsArray, timeFraction), escaping and UTF-8 validity.
 * Decoding is checked in the three DecodeMode values, which differ in key case matching, in how
 * they treat unknown and repeated keys, and in which error they report first. The helpers wrap
 * encode and decode so each case compares exact text. expectError also checks that every error
 * carries the ErrorKind named by its message prefix.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "base/json_value.h"

namespace {

namespace json = base::json;
using json::DecodeMode;
using json::field;

// --- Records shaped like the agent's own ---

struct Observation {
  bool Present = false;
  std::string Version;
  bool operator==(const Observation&) const = default;
  // Descriptors in the order the encoder writes them. version is dropped when empty, so
  // Observation{false, ""} encodes as {"present":false}.
  static constexpr auto jsonFields() {
    return std::make_tuple(field("present", &Observation::Present),
                           field("version", &Observation::Version, json::omitEmpty));
  }
};

// The optional members are omitEmpty, so nullopt is left out, but a present ExitCode of 0 is still
// written as "installer_exit_code":0.
struct JobResult {
  std::string Outcome;
  std::optional<Observation> Before, After;
  std::optional<std::int64_t> ExitCode;
  std::string Error;
  bool operator==(const JobResult&) const = default;
  static constexpr auto jsonFields() {
    return std::make_tuple(field("outcome", &JobResult::Outcome),
                           field("before", &JobResult::Before, json::omitEmpty),
                           field("after", &JobResult::After, json::omitEmpty),
                           field("installer_exit_code", &JobResult::ExitCode, json::omitEmpty),
                           field("error", &JobResult::Error, json::omitEmpty));
  }
};

struct Receipt {
  std::string ID;
  // bytesAsArray writes each byte as a number, so {0,1,255} becomes [0,1,255]. Decoding then
  // accepts only such an array, and a Base64 string is a wrong type.
  json::Bytes Digest;
  std::int64_t IssuedAt = 0;
  std::optional<JobResult> Result;
  bool Reported = false;
  static constexpr auto jsonFields() {
    return std::make_tuple(
        field("id", &Receipt::ID), field("digest", &Receipt::Digest, json::bytesAsArray),
        field("issued_at", &Receipt::IssuedAt), field("result", &Receipt::Result, json::omitEmpty),
        field("reported", &Receipt::Reported, json::omitEmpty));
  }
};

struct Release {
  // Marks a strict record. The modes table shows such a record matches keys exactly and refuses
  // unknown and repeated keys in every DecodeMode, even in ServerReply, where other records ignore
  // unknown keys.
  static constexpr bool jsonStrict = true;
  std::string Version, URL;
  std::int64_t Size = 0;
  static constexpr auto jsonFields() {
    return std::make_tuple(field("version", &Release::Version), field("url", &Release::URL),
                           field("size", &Release::Size));
  }
};

struct Command {
  std::string Protocol, ID;
  std::int64_t IssuedAt = 0, ExpiresAt = 0;
  // Optional strict record nested in a plain one, so strictness can be tested below the top level.
  std::optional<Release> Rel;
  static constexpr auto jsonFields() {
    return std::make_tuple(field("protocol", &Command::Protocol), field("id", &Command::ID),
                           field("issued_at", &Command::IssuedAt),
                           field("expires_at", &Command::ExpiresAt),
                           field("release", &Command::Rel, json::omitEmpty));
  }
};

struct JournalRecord {
  std::string ID;
  // No mode is given, so bytes use the default Base64 text form: {0xfb,0xff} becomes "+/8=".
  json::Bytes PayloadSHA256;
  std::string State;
  std::int64_t ExpiresAt = 0;
  bool Acknowledged = false;
  std::optional<JobResult> Report;
  bool operator==(const JournalRecord&) const = default;
  static constexpr auto jsonFields() {
    return std::make_tuple(
        field("id", &JournalRecord::ID), field("payload_sha256", &JournalRecord::PayloadSHA256),
        field("state", &JournalRecord::State), field("expires_at", &JournalRecord::ExpiresAt),
        field("acknowledged", &JournalRecord::Acknowledged),
        field("report", &JournalRecord::Report, json::omitEmpty));
  }
};

struct Journal {
  int Schema = 0;
  std::int64_t LastSeen = 0;
  // Not omitEmpty, so an empty vector is still written as "records":[].
  std::vector<JournalRecord> Records;
  bool operator==(const Journal&) const = default;
  static constexpr auto jsonFields() {
    return std::make_tuple(field("schema", &Journal::Schema),
                           field("last_seen", &Journal::LastSeen),
                           field("records", &Journal::Records));
  }
};

struct Envelope {
  std::string Payload, Signature;
  static constexpr auto jsonFields() {
    return std::make_tuple(field("payload", &Envelope::Payload),
                           field("signature", &Envelope::Signature));
  }
};

struct PollReply {
  std::optional<Envelope> Job;
  std::string Signer;
  static constexpr auto jsonFields() {
    // nullWhenAbsent writes a nullopt Job as "job":null instead of leaving the key out.
    return std::make_tuple(field("job", &PollReply::Job, json::nullWhenAbsent),
                           field("signer_spki", &PollReply::Signer));
  }
};

// One member per integer width plus a double for the range table. F is declared last, so its
// written value is the one followed by '}'.
struct Widths {
  std::int8_t I8 = 0;
  std::uint8_t U8 = 0;
  std::int16_t I16 = 0;
  std::uint16_t U16 = 0;
  std::int32_t I32 = 0;
  std::uint32_t U32 = 0;
  std::int64_t I64 = 0;
  std::uint64_t U64 = 0;
  double F = 0;
  static constexpr auto jsonFields() {
    return std::make_tuple(
        field("i8", &Widths::I8), field("u8", &Widths::U8), field("i16", &Widths::I16),
        field("u16", &Widths::U16), field("i32", &Widths::I32), field("u32", &Widths::U32),
        field("i64", &Widths::I64), field("u64", &Widths::U64), field("f", &Widths::F));
  }
};

struct Stamps {
  // At has no fraction mode and writes whole seconds. Milli keeps up to 3 fractional digits and
  // Precise up to 9, with trailing zeros dropped.
  json::Time At, Milli, Precise;
  std::optional<json::Time> Seen;
  static constexpr auto jsonFields() {
    return std::make_tuple(field("at", &Stamps::At),
                           field("milli", &Stamps::Milli, json::timeFraction(3)),
                           field("precise", &Stamps::Precise, json::timeFraction(9)),
                           field("seen", &Stamps::Seen, json::omitEmpty));
  }
};

// Every member type in omit-when-empty mode.
struct Sparse {
  std::string S;
  bool B = false;
  std::int32_t I = 0;
  std::uint64_t U = 0;
  double D = 0;
  json::Time T;
  json::Bytes Raw;
  std::vector<std::string> L;
  std::map<std::string, int> M;
  std::optional<int> O;
  json::Value V;
  static constexpr auto jsonFields() {
    using json::omitEmpty;
    return std::make_tuple(field("s", &Sparse::S, omitEmpty), field("b", &Sparse::B, omitEmpty),
                           field("i", &Sparse::I, omitEmpty), field("u", &Sparse::U, omitEmpty),
                           field("d", &Sparse::D, omitEmpty), field("t", &Sparse::T, omitEmpty),
                           field("raw", &Sparse::Raw, omitEmpty), field("l", &Sparse::L, omitEmpty),
                           field("m", &Sparse::M, omitEmpty), field("o", &Sparse::O, omitEmpty),
                           field("v", &Sparse::V, omitEmpty));
  }
};

struct Survey {
  std::string Tool;
  // A default Value encodes as null, which is why an otherwise empty Survey writes "details":null.
  json::Value Details;
  std::map<std::string, std::string> Labels;
  static constexpr auto jsonFields() {
    return std::make_tuple(field("tool", &Survey::Tool), field("details", &Survey::Details),
                           field("labels", &Survey::Labels));
  }
};

// --- Helpers ---

template <class T>
std::string encoded(const T& v) {
  // On failure the error text goes into the test log, and "<failed>" is returned so the caller's
  // comparison also fails visibly.
  auto r = json::encode(v);
  EXPECT_TRUE(r.ok()) << r.error().text();
  return r.ok() ? *r : std::string("<failed>");
}

template <class T>
base::Error decodeFresh(std::string_view text, DecodeMode mode) {
  // Value-initialized each call, so every case decodes into defaults rather than into state left
  // by an earlier case.
  T out{};
  return json::decode(text, out, mode);
}

// The kind that must accompany each error text.
const base::ErrorKind* kindOf(std::string_view text) {
  // Maps each expected message prefix to the kind the error must carry; the first prefix that
  // matches wins.
  static const std::vector<std::pair<std::string_view, const base::ErrorKind*>> kinds = {
      {"json: syntax error", &json::kSyntaxError},
      {"json: invalid UTF-8", &json::kInvalidUTF8},
      {"json: nesting too deep", &json::kTooDeep},
      {"json: trailing data", &json::kTrailingData},
      {"json: unknown field", &json::kUnknownField},
      {"json: duplicate field", &json::kDuplicateField},
      {"json: wrong type", &json::kWrongType},
      {"json: number out of range", &json::kOutOfRange},
      {"json: invalid Base64", &json::kInvalidBase64},
      {"json: invalid time", &json::kInvalidTime},
      {"json: unsupported value", &json::kUnsupportedValue},
  };
  for (const auto& [prefix, kind] : kinds)
    if (text.substr(0, prefix.size()) == prefix) return kind;
  // No known prefix: expectError turns this into a test failure instead of skipping the kind
  // check.
  return nullptr;
}

// Checks an outcome against an expected text ("" = success) and its kind.
void expectError(const base::Error& err, const std::string& want, const std::string& label) {
  EXPECT_EQ(err.text(), want) << label;
  // An empty expectation means success, whose text() is empty; only failures have a kind to check.
  if (!want.empty()) {
    const base::ErrorKind* kind = kindOf(want);
    // ASSERT returns only from this helper, so the calling loop goes on with its next case.
    ASSERT_NE(kind, nullptr) << "no kind for " << want;
    EXPECT_TRUE(err.is(*kind)) << label;
  }
}

json::Time at(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  using namespace std::chrono;
  // Builds a UTC time from calendar fields, e.g. at(2026, 3, 1, 8, 0, 0) for 2026-03-01T08:00:00Z,
  // for comparing decoded times.
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s};
}

// --- Writing ---

TEST(JsonEncode, WritesDeclarationOrderAndFieldModes) {
  // Members come out in jsonFields order. before keeps present:false but drops its empty version,
  // and an empty error is omitted.
  Receipt r;
  r.ID = "c1";
  r.Digest = {0, 1, 255};
  r.IssuedAt = 1700000000;
  r.Result = JobResult{"installed", Observation{false, ""}, Observation{true, "1.2"}, 0, ""};
  EXPECT_EQ(encoded(r),
            R"({"id":"c1","digest":[0,1,255],"issued_at":1700000000,"result":{"outcome":)"
            R"("installed","before":{"present":false},"after":{"present":true,"version":"1.2"},)"
            R"("installer_exit_code":0}})");

  // Fields written always stay when empty; empty lists are [].
  EXPECT_EQ(encoded(Receipt{}), R"({"id":"","digest":[],"issued_at":0})");
  // A default Receipt keeps id, digest and issued_at because they have no omitEmpty, while result
  // and reported vanish.
  EXPECT_EQ(encoded(Journal{1, 0, {}}), R"({"schema":1,"last_seen":0,"records":[]})");

  PollReply none;
  // With nullWhenAbsent, absence is written as null, unlike omitEmpty.
  EXPECT_EQ(encoded(none), R"({"job":null,"signer_spki":""})");
  PollReply some{Envelope{"cA==", "c2ln"}, "k"};
  EXPECT_EQ(encoded(some), R"({"job":{"payload":"cA==","signature":"c2ln"},"signer_spki":"k"})");
}

TEST(JsonEncode, OmitsEachEmptyMemberType) {
  // A default Sparse encodes to {}, so every member type has an empty state that omitEmpty
  // recognizes.
  EXPECT_EQ(encoded(Sparse{}), "{}");

  Sparse full;
  full.S = "s";
  full.B = true;
  full.I = -1;
  full.U = 1;
  full.D = 0.5;
  full.T = json::Time{} + std::chrono::seconds(1);
  full.Raw = {1};
  full.L = {""};  // a list holding an empty string is not empty
  full.M = {{"k", 0}};
  full.O = 0;  // present zero is not absent
  // A Value holding false counts as present; only the default Value is empty.
  full.V = false;
  EXPECT_EQ(encoded(full),
            R"({"s":"s","b":true,"i":-1,"u":1,"d":0.5,"t":"1970-01-01T00:00:01Z","raw":"AQ==",)"
            R"("l":[""],"m":{"k":0},"o":0,"v":false})");
}

TEST(JsonEncode, WritesMapKeysInAscendingByteOrder) {
  Survey s;
  s.Tool = "t";
  // Keys are sorted by raw bytes. "" comes first, "B" (0x42) before "a" (0x61), "a" before its
  // extension "a0", and the key starting with byte 0xC3 comes last because that byte is above
  // every ASCII byte.
  for (const char* key : {"b", "\xC3\xA9", "a0", "B", "a", ""}) s.Labels[key] = "x";
  EXPECT_EQ(encoded(s),
            "{\"tool\":\"t\",\"details\":null,\"labels\":"
            "{\"\":\"x\",\"B\":\"x\",\"a\":\"x\",\"a0\":\"x\",\"b\":\"x\",\"\xC3\xA9\":\"x\"}}");

  // A top-level map is sorted the same way, so agent_version comes before tool whatever the
  // insertion order.
  std::map<std::string, std::string> report{{"tool", "x"}, {"agent_version", "1"}};
  EXPECT_EQ(encoded(report), R"({"agent_version":"1","tool":"x"})");
}

TEST(JsonEncode, EscapesOnlyWhatJsonRequires) {
  const std::string s = "q\"b\\ n\n t\t r\r b\b f\f \x01\x1f <>& \xC3\xA9 \x7f";
  EXPECT_EQ(encoded(s), "\"q\\\"b\\\\ n\\n t\\t r\\r b\\b f\\f \\u0001\\u001f <>& \xC3\xA9 \x7f\"");
  // And reads back to the same bytes.
  std::string back;
  // decode returns an Error that is false on success, so ASSERT_FALSE means it parsed.
  ASSERT_FALSE(json::decode(encoded(s), back, DecodeMode::LocalState));
  EXPECT_EQ(back, s);
}

TEST(JsonEncode, PlainValues) {
  EXPECT_EQ(encoded(std::vector<int>{}), "[]");
  EXPECT_EQ(encoded(std::optional<int>{}), "null");
  EXPECT_EQ(encoded(std::vector<std::optional<int>>{1, std::nullopt}), "[1,null]");
  // A parsed Value re-encodes with its members in input order (z before a), not sorted as std::map
  // keys are.
  EXPECT_EQ(encoded(json::Value::parse(R"({"z":[1,2.5,"x"],"a":null})")),
            R"({"z":[1,2.5,"x"],"a":null})");
}

TEST(JsonEncode, RefusesNonFiniteNumbers) {
  Widths w;
  w.F = std::numeric_limits<double>::quiet_NaN();
  // JSON has no NaN or infinity, so encoding fails and the message names the field holding the
  // value.
  expectError(json::encode(w).error(), R"(json: unsupported value for field "f")", "NaN");
  w.F = -std::numeric_limits<double>::infinity();
  expectError(json::encode(w).error(), R"(json: unsupported value for field "f")", "-inf");
}

// --- UTF-8, both ways ---

TEST(JsonUtf8, IllFormedTextIsRefusedEverywhere) {
  // Each sequence must be refused in six places: encoding a string, a map key or text inside a
  // Value, and decoding a string, a key or a Value.
  const std::vector<std::string> bad = {
      "\x80",                  // lone continuation byte
      "\xC0\x80",              // overlong NUL
      "\xC1\xBF",              // overlong
      "\xE0\x80\xAF",          // overlong three-byte form
      "\xED\xA0\x80",          // UTF-16 surrogate
      "\xF4\x90\x80\x80",      // above U+10FFFF
      "\xE2\x82",              // truncated
      "\xF8\x88\x80\x80\x80",  // five-byte form
      "ok\xFF",
  };
  for (const auto& b : bad) {
    // The label shows length and first byte, so the failure output never prints raw invalid bytes.
    const std::string label = "bytes of length " + std::to_string(b.size()) + " at " +
                              std::to_string(static_cast<unsigned char>(b[0]));
    expectError(json::encode(b).error(), "json: invalid UTF-8", "encode string " + label);
    expectError(json::encode(std::map<std::string, int>{{b, 1}}).error(), "json: invalid UTF-8",
                "encode map key " + label);
    Survey s;
    s.Details = json::Value::object();
    s.Details["k"] = b;
    expectError(json::encode(s).error(), "json: invalid UTF-8", "encode Value " + label);

    expectError(decodeFresh<Survey>("{\"tool\":\"" + b + "\"}", DecodeMode::LocalState),
                "json: invalid UTF-8", "decode string " + label);
    expectError(decodeFresh<Survey>("{\"labels\":{\"" + b + "\":\"x\"}}", DecodeMode::LocalState),
                "json: invalid UTF-8", "decode key " + label);
    // ServerReply still checks UTF-8 inside a free-form Value, even though it is the loosest mode
    // for keys.
    expectError(decodeFresh<Survey>("{\"details\":[\"" + b + "\"]}", DecodeMode::ServerReply),
                "json: invalid UTF-8", "decode Value " + label);
    // After the value it is trailing data, not a broken value.
    expectError(decodeFresh<Survey>("{} " + b, DecodeMode::LocalState), "json: trailing data",
                "trailing " + label);
  }

  for (std::string good : {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xEF\xBF\xBF"}) {
    Survey s;
    ASSERT_FALSE(json::decode("{\"tool\":\"" + good + "\"}", s, DecodeMode::LocalState));
    EXPECT_EQ(s.Tool, good);
    EXPECT_EQ(encoded(s.Tool), "\"" + good + "\"");
  }
  Survey escaped;
  ASSERT_FALSE(json::decode(R"({"tool":"\u00e9\ud83d\ude00"})", escaped, DecodeMode::LocalState));
  EXPECT_EQ(escaped.Tool, "\xC3\xA9\xF0\x9F\x98\x80");
}

// --- Decoding modes ---

TEST(JsonDecode, ModesTable) {
  using Fn = std::function<base::Error(std::string_view, DecodeMode)>;
  // Stored as std::function so one table can target different record types.
  const Fn command = decodeFresh<Command>;
  const Fn journal = decodeFresh<Journal>;
  struct Case {
    const char* name;
    Fn decode;
    std::string text;
    std::string local, reply, signedPayload;  // expected error per mode, "" = success
  };
  const std::string unknownNote = R"(json: unknown field "note")";
  const std::string trailing = "json: trailing data";
  const std::string syntax = "json: syntax error";
  // Mode rules as the rows fix them. LocalState folds key case and refuses unknown keys but lets a
  // repeated key through. ServerReply folds case and ignores unknown keys. SignedPayload needs
  // exact keys, refuses unknown ones, and refuses repeats only at the top level. The precedence
  // rows show that with a bad key and trailing bytes, only LocalState reports the key; with a
  // duplicate and trailing bytes, only SignedPayload reports the duplicate. Comments, trailing
  // commas, a byte order mark and empty input are syntax errors everywhere.
  const std::vector<Case> cases = {
      {"exact keys", command, R"({"protocol":"p","id":"x","issued_at":1})", "", "", ""},
      {"key in other case", command, R"({"Protocol":"p"})", "", "",
       R"(json: unknown field "Protocol")"},
      {"unknown key", command, R"({"protocol":"p","note":1})", unknownNote, "", unknownNote},
      {"unknown key nested in a plain record", journal, R"({"records":[{"id":"a","note":1}]})",
       unknownNote, "", unknownNote},
      {"keys in other case, nested", journal, R"({"Records":[{"ID":"a"}]})", "", "",
       R"(json: unknown field "Records")"},
      {"top-level duplicate", command, R"({"id":"a","id":"b"})", "", "",
       R"(json: duplicate field "id")"},
      {"names that differ in case are no duplicates", command, R"({"id":"a","ID":"b"})", "", "",
       R"(json: unknown field "ID")"},
      {"duplicates below the top level", journal, R"({"records":[{"id":"a","id":"b"}]})", "", "",
       ""},
      {"duplicate inside a strict record", command,
       R"({"id":"a","release":{"version":"1","url":"u","version":"2"}})",
       R"(json: duplicate field "version")", R"(json: duplicate field "version")",
       R"(json: duplicate field "version")"},
      {"strict record matches keys exactly", command, R"({"release":{"Version":"1"}})",
       R"(json: unknown field "Version")", R"(json: unknown field "Version")",
       R"(json: unknown field "Version")"},
      {"strict record refuses unknown keys in a reply", command, R"({"release":{"note":1}})",
       unknownNote, unknownNote, unknownNote},
      {"second value", command, R"({"id":"a"}{"id":"b"})", trailing, trailing, trailing},
      {"trailing bytes", command, R"({"id":"a"} x)", trailing, trailing, trailing},
      {"trailing comment", command, R"({"id":"a"} // c)", trailing, trailing, trailing},
      {"trailing white space", command, "{\"id\":\"a\"} \r\n\t ", "", "", ""},
      {"leading white space", command, " \n{}", "", "", ""},
      {"empty input", command, "", syntax, syntax, syntax},
      {"white space only", command, " \n ", syntax, syntax, syntax},
      {"truncated", command, R"({"id":"a")", syntax, syntax, syntax},
      {"comment inside", command, R"({"id":/*c*/"a"})", syntax, syntax, syntax},
      {"trailing comma", command, R"({"id":"a",})", syntax, syntax, syntax},
      {"byte order mark", command, "\xEF\xBB\xBF{}", syntax, syntax, syntax},
      {"bad value, then trailing data", command, R"({"note":1} x)", unknownNote, trailing,
       trailing},
      {"duplicate, then trailing data", command, R"({"id":"a","id":"b"} x)", trailing, trailing,
       R"(json: duplicate field "id")"},
      {"top-level value of another type", command, R"(["id"])",
       "json: wrong type for top-level value", "json: wrong type for top-level value",
       "json: wrong type for top-level value"},
  };
  // Each text is decoded three times, each time into a fresh record, so the three outcomes are
  // independent.
  for (const auto& c : cases) {
    expectError(c.decode(c.text, DecodeMode::LocalState), c.local,
                std::string(c.name) + " (local)");
    expectError(c.decode(c.text, DecodeMode::ServerReply), c.reply,
                std::string(c.name) + " (reply)");
    expectError(c.decode(c.text, DecodeMode::SignedPayload), c.signedPayload,
                std::string(c.name) + " (signed)");
  }
}

TEST(JsonDecode, MatchesKeysWithoutRegardToCaseOnlyWhereAllowed) {
  Command c;
  // PROTOCOL matches protocol in ServerReply, and both "Id" and "iD" fold onto the id field.
  ASSERT_FALSE(json::decode(R"({"PROTOCOL":"p","Id":"a","iD":"b","issued_at":7})", c,
                            DecodeMode::ServerReply));
  EXPECT_EQ(c.Protocol, "p");
  EXPECT_EQ(c.ID, "b");  // the last of the names matching one field wins
  EXPECT_EQ(c.IssuedAt, 7);

  // Case folding is Unicode's: LONG S folds to "s", KELVIN SIGN to "k".
  Command folded;
  ASSERT_FALSE(json::decode("{\"i\xC5\xBFsued_at\":5}", folded, DecodeMode::LocalState));
  EXPECT_EQ(folded.IssuedAt, 5);
  Journal j;
  ASSERT_FALSE(json::decode("{\"records\":[{\"ac\xE2\x84\xAAnowledged\":true}]}", j,
                            DecodeMode::LocalState));
  ASSERT_EQ(j.Records.size(), 1u);
  EXPECT_TRUE(j.Records[0].Acknowledged);
  // SignedPayload compares key bytes exactly, so the folded spelling that LocalState accepted is
  // an unknown field here.
  expectError(decodeFresh<Command>("{\"i\xC5\xBFsued_at\":5}", DecodeMode::SignedPayload),
              "json: unknown field \"i\xC5\xBFsued_at\"", "exact match in signed payloads");
  // Other letters outside ASCII never match.
  expectError(decodeFresh<Command>("{\"\xC3\xAD\x64\":\"a\"}", DecodeMode::LocalState),
              "json: unknown field \"\xC3\xAD\x64\"", "accented i");
}

TEST(JsonDecode, RepeatedKeysInPlainRecordsLastWins) {
  Receipt r;
  // A repeated key replaces the earlier value: digest ends as {2,3}, not [1] with 2 and 3
  // appended.
  ASSERT_FALSE(json::decode(R"({"id":"a","digest":[1],"id":"b","digest":[2,3]})", r,
                            DecodeMode::LocalState));
  EXPECT_EQ(r.ID, "b");
  EXPECT_EQ(r.Digest, (json::Bytes{2, 3}));
}

// --- Numbers ---

TEST(JsonDecode, IntegersNeedIntegerLiteralsInRange) {
  struct Case {
    const char* key;
    const char* literal;
    const char* written;  // the member written back, or nullptr when decoding fails
    const char* error;    // "range" or "type"
  };
  // Bounds are exact at every width, and "-0" is taken as 0 even for unsigned. Any fraction or
  // exponent, even in 1.0, 1e2, -0.0 or 1e30, is a type error for an integer rather than a range
  // error. Digits beyond 64 bits are a range error. The double member accepts all of these, and
  // 1e2 is written back as 100.
  const std::vector<Case> cases = {
      {"i8", "127", "127", ""},
      {"i8", "-128", "-128", ""},
      {"i8", "128", nullptr, "range"},
      {"i8", "-129", nullptr, "range"},
      {"u8", "255", "255", ""},
      {"u8", "256", nullptr, "range"},
      {"u8", "-1", nullptr, "range"},
      {"u8", "-0", "0", ""},
      {"i16", "-32768", "-32768", ""},
      {"i16", "32768", nullptr, "range"},
      {"u16", "65535", "65535", ""},
      {"u16", "65536", nullptr, "range"},
      {"i32", "-2147483648", "-2147483648", ""},
      {"i32", "2147483648", nullptr, "range"},
      {"u32", "4294967295", "4294967295", ""},
      {"u32", "4294967296", nullptr, "range"},
      {"u32", "-1", nullptr, "range"},
      {"i64", "9223372036854775807", "9223372036854775807", ""},
      {"i64", "-9223372036854775808", "-9223372036854775808", ""},
      {"i64", "9223372036854775808", nullptr, "range"},
      {"i64", "-9223372036854775809", nullptr, "range"},
      {"u64", "18446744073709551615", "18446744073709551615", ""},
      {"u64", "18446744073709551616", nullptr, "range"},
      {"i64", "123456789012345678901234567890", nullptr, "range"},
      {"i32", "1.5", nullptr, "type"},
      {"i32", "1.0", nullptr, "type"},
      {"i32", "1e2", nullptr, "type"},
      {"u64", "2E3", nullptr, "type"},
      {"i64", "-0.0", nullptr, "type"},
      {"i64", "1e30", nullptr, "type"},
      {"i32", "\"1\"", nullptr, "type"},
      {"i32", "true", nullptr, "type"},
      {"i32", "[]", nullptr, "type"},
      {"f", "1.5", "1.5", ""},
      {"f", "-2", "-2", ""},
      {"f", "1e2", "100", ""},
      {"f", "18446744073709551616", "18446744073709551616", ""},
      {"f", "\"1\"", nullptr, "type"},
  };
  for (const auto& c : cases) {
    // Wraps the literal as the only key, e.g. {"i8":128}.
    const std::string text = std::string("{\"") + c.key + "\":" + c.literal + "}";
    Widths w;
    const base::Error err = json::decode(text, w, DecodeMode::LocalState);
    if (c.written) {
      ASSERT_FALSE(err) << text << ": " << err.text();
      const std::string out = encoded(w);
      const std::string member = std::string("\"") + c.key + "\":" + c.written;
      // Requiring the following ',' or '}' stops a prefix match: "i8":127 must not be satisfied by
      // a longer number such as 1270.
      EXPECT_NE(out.find(member + (std::string(c.key) == "f" ? "}" : ",")), std::string::npos)
          << text << " gave " << out;
    } else {
      const std::string want =
          std::string(c.error) == "range"
              ? std::string("json: number out of range for field \"") + c.key + "\""
              : std::string("json: wrong type for field \"") + c.key + "\"";
      expectError(err, want, text);
    }
  }
}

// --- Types and paths ---

TEST(JsonDecode, WrongTypesNameTheFieldPath) {
  using Fn = std::function<base::Error(std::string_view, DecodeMode)>;
  struct Case {
    Fn decode;
    std::string text;
    std::string want;
  };
  // Paths join member names with dots, and list elements add no index, as in
  // records.report.installer_exit_code. A bad element inside a list or map names only the
  // container field. Errors outside any record say "top-level value".
  const std::vector<Case> cases = {
      {decodeFresh<Receipt>, R"({"id":5})", R"(json: wrong type for field "id")"},
      {decodeFresh<Receipt>, R"({"reported":"true"})", R"(json: wrong type for field "reported")"},
      {decodeFresh<Receipt>, R"({"result":[]})", R"(json: wrong type for field "result")"},
      {decodeFresh<Receipt>, R"({"result":{"before":{"present":1}}})",
       R"(json: wrong type for field "result.before.present")"},
      {decodeFresh<Journal>, R"({"records":{}})", R"(json: wrong type for field "records")"},
      {decodeFresh<Journal>, R"({"records":[{"id":"a"},7]})",
       R"(json: wrong type for field "records")"},
      {decodeFresh<Journal>, R"({"records":[{"report":{"installer_exit_code":1.5}}]})",
       R"(json: wrong type for field "records.report.installer_exit_code")"},
      {decodeFresh<Journal>, R"({"schema":4294967296})",
       R"(json: number out of range for field "schema")"},
      {decodeFresh<Survey>, R"({"labels":[]})", R"(json: wrong type for field "labels")"},
      {decodeFresh<Survey>, R"({"labels":{"a":1}})", R"(json: wrong type for field "labels")"},
      {decodeFresh<Journal>, R"("journal")", "json: wrong type for top-level value"},
      {decodeFresh<std::vector<int>>, R"([1,"2"])", "json: wrong type for top-level value"},
      {decodeFresh<std::uint8_t>, "300", "json: number out of range for top-level value"},
  };
  // All cases use LocalState, so type and range errors are not masked by unknown-key tolerance.
  for (const auto& c : cases) expectError(c.decode(c.text, DecodeMode::LocalState), c.want, c.text);
}

TEST(JsonDecode, NullLeavesScalarsAndClearsContainers) {
  Sparse s;
  s.S = "s";
  s.B = true;
  s.I = -1;
  s.U = 1;
  s.D = 0.5;
  s.T = json::Time{} + std::chrono::seconds(1);
  s.Raw = {1};
  s.L = {"x"};
  s.M = {{"k", 1}};
  s.O = 3;
  s.V = "v";
  // null leaves the string, bool, number and time members as they were. It clears the bytes, list,
  // map, optional and Value, which omitEmpty then drops from the output.
  ASSERT_FALSE(json::decode(
      R"({"s":null,"b":null,"i":null,"u":null,"d":null,"t":null,"raw":null,"l":null,"m":null,)"
      R"("o":null,"v":null})",
      s, DecodeMode::LocalState));
  EXPECT_EQ(encoded(s), R"({"s":"s","b":true,"i":-1,"u":1,"d":0.5,"t":"1970-01-01T00:00:01Z"})");

  PollReply reply;
  // A null string in a reply leaves the member at its default "".
  ASSERT_FALSE(json::decode(R"({"job":null,"signer_spki":null})", reply, DecodeMode::ServerReply));
  EXPECT_FALSE(reply.Job.has_value());
  EXPECT_EQ(reply.Signer, "");
  // A missing signature key is not an error, and the Job cleared by the earlier null is filled
  // again.
  ASSERT_FALSE(
      json::decode(R"({"job":{"payload":"p"},"signer_spki":"k"})", reply, DecodeMode::ServerReply));
  ASSERT_TRUE(reply.Job.has_value());
  EXPECT_EQ(reply.Job->Payload, "p");

  Widths w;
  // A top-level null for a record succeeds and changes nothing.
  ASSERT_FALSE(json::decode("null", w, DecodeMode::LocalState));
  std::vector<std::optional<int>> list;
  // Inside a list, null becomes an empty optional in its position.
  ASSERT_FALSE(json::decode("[null,2]", list, DecodeMode::LocalState));
  EXPECT_EQ(list, (std::vector<std::optional<int>>{std::nullopt, 2}));
}

TEST(JsonRoundTrip, NestedRecordsAndListsOfRecords) {
  Journal j{1, 1772352000, {}};
  j.Records.push_back({"6f1c", {0xfb, 0xff}, "accepted", 1772352300, false, std::nullopt});
  j.Records.push_back({"9a2e",
                       {1, 2, 3},
                       "completed",
                       1772352290,
                       true,
                       JobResult{"failed", std::nullopt, Observation{true, "2.0"}, -1, "boom"}});
  // This record has no before, so that key is missing from its report, while the -1 exit code and
  // "boom" error are written.
  const std::string text = encoded(j);
  EXPECT_EQ(text,
            R"({"schema":1,"last_seen":1772352000,"records":[)"
            R"({"id":"6f1c","payload_sha256":"+/8=","state":"accepted","expires_at":1772352300,)"
            R"("acknowledged":false},)"
            R"({"id":"9a2e","payload_sha256":"AQID","state":"completed","expires_at":1772352290,)"
            R"("acknowledged":true,"report":{"outcome":"failed","after":{"present":true,)"
            R"("version":"2.0"},"installer_exit_code":-1,"error":"boom"}}]})");
  // The encoder writes exact, unique keys, so the text must decode back to an equal Journal in all
  // three modes.
  for (DecodeMode mode :
       {DecodeMode::LocalState, DecodeMode::ServerReply, DecodeMode::SignedPayload}) {
    Journal back;
    ASSERT_FALSE(json::decode(text, back, mode));
    EXPECT_EQ(back, j);
  }
}

// --- Bytes ---

TEST(JsonBytes, Base64AndArrayForms) {
  struct Case {
    json::Bytes bytes;
    std::string base64;
  };
  // Standard alphabet with padding. {0xfb,0xff} is bits 111110 111111 1111, padded to 111100,
  // giving 62, 63 and 60, written "+/8=".
  for (const auto& c : std::vector<Case>{{{}, ""},
                                         {{0xfb, 0xff}, "+/8="},
                                         {{1}, "AQ=="},
                                         {{1, 2, 3}, "AQID"},
                                         {{'a', 'b', 'c', 'd'}, "YWJjZA=="}}) {
    JournalRecord r;
    r.PayloadSHA256 = c.bytes;
    const std::string text = encoded(r);
    EXPECT_NE(text.find("\"payload_sha256\":\"" + c.base64 + "\""), std::string::npos) << text;
    JournalRecord back;
    ASSERT_FALSE(json::decode(text, back, DecodeMode::LocalState));
    EXPECT_EQ(back.PayloadSHA256, c.bytes);
  }

  const std::string badBase64 = R"(json: invalid Base64 for field "payload_sha256")";
  // Refused forms: short padding, data after padding, a space, the URL-safe alphabet, leading
  // padding, and "AR==", whose second character leaves bits set that a single byte cannot hold.
  for (const char* text : {"AQ=", "AQ==AQ==", "AR==", "AQI=x", "AQ ==", "AQ-_", "=AQI"})
    expectError(decodeFresh<JournalRecord>(std::string("{\"payload_sha256\":\"") + text + "\"}",
                                           DecodeMode::LocalState),
                badBase64, text);
  expectError(decodeFresh<JournalRecord>(R"({"payload_sha256":[1]})", DecodeMode::LocalState),
              R"(json: wrong type for field "payload_sha256")", "array for Base64");

  Receipt r;
  // In array form each element must be an integer from 0 to 255, and a string is a wrong type.
  ASSERT_FALSE(json::decode(R"({"digest":[0,255,7]})", r, DecodeMode::LocalState));
  EXPECT_EQ(r.Digest, (json::Bytes{0, 255, 7}));
  struct Bad {
    const char* text;
    const char* want;
  };
  for (const auto& b : std::vector<Bad>{
           {R"({"digest":[256]})", R"(json: number out of range for field "digest")"},
           {R"({"digest":[-1]})", R"(json: number out of range for field "digest")"},
           {R"({"digest":[1.5]})", R"(json: wrong type for field "digest")"},
           {R"({"digest":["a"]})", R"(json: wrong type for field "digest")"},
           {R"({"digest":"AQ=="})", R"(json: wrong type for field "digest")"},
       })
    expectError(decodeFresh<Receipt>(b.text, DecodeMode::LocalState), b.want, b.text);
}

// --- Times ---

TEST(JsonTime, Rfc3339RoundTrip) {
  struct Case {
    const char* key;
    const char* in;
    const char* out;
  };
  // Extra fraction digits are cut toward the earlier time, never rounded. 23:59:59.5 before the
  // epoch writes 23:59:59, .9996 in milli writes .999, and .0004 writes no fraction. Trailing
  // zeros go too, so .500 writes .5.
  const std::vector<Case> cases = {
      {"at", "2026-03-01T08:00:00Z", "2026-03-01T08:00:00Z"},
      {"at", "2026-03-01T08:00:00.999999999Z", "2026-03-01T08:00:00Z"},
      {"at", "1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59Z"},
      {"at", "2000-02-29T23:59:59Z", "2000-02-29T23:59:59Z"},
      {"milli", "2026-03-01T08:00:00.123456789Z", "2026-03-01T08:00:00.123Z"},
      {"milli", "2026-03-01T08:00:00.1Z", "2026-03-01T08:00:00.1Z"},
      {"milli", "2026-03-01T08:00:00.0004Z", "2026-03-01T08:00:00Z"},
      {"milli", "1969-12-31T23:59:59.9996Z", "1969-12-31T23:59:59.999Z"},
      {"precise", "2026-03-01T08:00:00.123456789Z", "2026-03-01T08:00:00.123456789Z"},
      {"precise", "2026-03-01T08:00:00.500Z", "2026-03-01T08:00:00.5Z"},
  };
  for (const auto& c : cases) {
    Stamps s;
    const std::string text = std::string("{\"") + c.key + "\":\"" + c.in + "\"}";
    ASSERT_FALSE(json::decode(text, s, DecodeMode::LocalState)) << text;
    const std::string member = std::string("\"") + c.key + "\":\"" + c.out + "\"";
    // A substring search is used because Stamps also writes its other time members with default
    // values.
    EXPECT_NE(encoded(s).find(member), std::string::npos) << text << " gave " << encoded(s);
  }

  Stamps s;
  ASSERT_FALSE(json::decode(R"({"at":"2026-03-01T08:00:00Z","seen":"2026-03-01T08:00:01Z"})", s,
                            DecodeMode::LocalState));
  // The whole-second input matches the calendar value exactly.
  EXPECT_EQ(s.At, at(2026, 3, 1, 8, 0, 0));
  ASSERT_TRUE(s.Seen.has_value());
  EXPECT_EQ(*s.Seen, at(2026, 3, 1, 8, 0, 1));
  // Resetting the optional drops the "seen" key from the next encoding.
  s.Seen.reset();
  EXPECT_EQ(encoded(s).find("seen"), std::string::npos);
}

TEST(JsonTime, RefusesAnythingButUtcRfc3339) {
  // Only UTC written with an uppercase Z and T is accepted; offsets, even +00:00, are refused.
  // Impossible dates and fields, second 60, an empty fraction, more than nine fraction digits,
  // missing seconds, a two-digit year, an empty string and a year-3000 date are refused too.
  for (const char* text :
       {"2026-03-01T08:00:00+01:00", "2026-03-01T08:00:00+00:00", "2026-03-01T08:00:00z",
        "2026-03-01t08:00:00Z", "2026-03-01 08:00:00Z", "2026-02-30T00:00:00Z",
        "2026-13-01T00:00:00Z", "2026-03-01T24:00:00Z", "2026-03-01T08:60:00Z",
        "2026-03-01T08:00:60Z", "2026-03-01T08:00:00.Z", "2026-03-01T08:00:00.1234567891Z",
        "2026-03-01T08:00Z", "26-03-01T08:00:00Z", "", "3000-01-01T00:00:00Z"}) {
    expectError(
        decodeFresh<Stamps>(std::string("{\"at\":\"") + text + "\"}", DecodeMode::LocalState),
        R"(json: invalid time for field "at")", text);
  }
  // A number is never read as a timestamp; only a string counts as a time.
  expectError(decodeFresh<Stamps>(R"({"at":1772352000})", DecodeMode::LocalState),
              R"(json: wrong type for field "at")", "number for a time");
}

// --- Any value ---

TEST(JsonValue, KeepsMemberOrderAndAnyShape) {
  Survey s;
  s.Tool = "setup";
  // The 64-bit maximum is kept exactly, beside a fractional number in the same Value.
  s.Details = json::Value::parse(
      R"({"z":1,"a":{"y":[1,"x",null,true],"b":-2},"n":18446744073709551615,"f":1.5})");
  const std::string text = encoded(s);
  EXPECT_EQ(text, R"({"tool":"setup","details":{"z":1,"a":{"y":[1,"x",null,true],"b":-2},)"
                  R"("n":18446744073709551615,"f":1.5},"labels":{}})");

  Survey back;
  // Inside a Value nothing is checked against a record, even in signed payloads.
  ASSERT_FALSE(json::decode(text, back, DecodeMode::SignedPayload));
  EXPECT_EQ(back.Details, s.Details);
  EXPECT_EQ(encoded(back), text);

  Survey dup;
  // A repeated key in a Value takes the later value but keeps its first position: {"a":3,"b":2}.
  ASSERT_FALSE(json::decode(R"({"details":{"a":1,"b":2,"a":3}})", dup, DecodeMode::LocalState));
  EXPECT_EQ(dup.Details.dump(), R"({"a":3,"b":2})");

  // A record carried as a value keeps its declaration order.
  Receipt r;
  r.ID = "z";
  r.Digest = {9};
  // Converting a record to a Value keeps declaration order, so its dump equals the direct
  // encoding.
  auto v = json::toValue(r);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->dump(), encoded(r));

  std::map<std::string, json::Value> report{{"tool", "x"}, {"details", *v}, {"error", "e"}};
  // Keys of the outer map are sorted, while the record value inside keeps its own member order.
  EXPECT_EQ(encoded(report),
            R"({"details":{"id":"z","digest":[9],"issued_at":0},"error":"e","tool":"x"})");
}

TEST(JsonDecode, RefusesDeepNesting) {
  // Depth n gives n opening then n closing brackets, e.g. depth 2 is "[[]]".
  const auto nested = [](std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  json::Value v;
  // Exactly kMaxDepth levels decode; one more is refused.
  EXPECT_FALSE(json::decode(nested(json::kMaxDepth), v, DecodeMode::LocalState));
  expectError(decodeFresh<json::Value>(nested(json::kMaxDepth + 1), DecodeMode::LocalState),
              "json: nesting too deep", "one level too deep");
  // A very deep value inside a record field fails with the same kind as one just over the limit.
  expectError(decodeFresh<Survey>("{\"details\":" + nested(100000) + "}", DecodeMode::LocalState),
              "json: nesting too deep", "very deep");
}

TEST(JsonDecode, TopLevelMapsAndDuplicates) {
  std::map<std::string, std::string> m;
  // Outside SignedPayload a repeated map key takes the later value, so b is "3".
  ASSERT_FALSE(json::decode(R"({"b":"2","a":"1","b":"3"})", m, DecodeMode::LocalState));
  EXPECT_EQ(m, (std::map<std::string, std::string>{{"a", "1"}, {"b", "3"}}));
  // SignedPayload refuses a repeated top-level key in a map just as it does in a record.
  expectError(decodeFresh<std::map<std::string, std::string>>(R"({"b":"2","b":"3"})",
                                                              DecodeMode::SignedPayload),
              R"(json: duplicate field "b")", "signed map");
}

}  // namespace
