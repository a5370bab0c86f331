// TOML values and their JSON encoding: one form per value, whatever the
// document's spelling, and the reader's refusals.
#include "rustdesk_update/toml_value.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"

namespace {

using rustdesk_update::jsonEncoding;
using rustdesk_update::parseToml;
using rustdesk_update::TomlValue;

std::string encodingOf(const std::string& document) {
  auto root = parseToml(document);
  if (!root.ok()) return "error: " + root.error().text();
  auto json = jsonEncoding(*root);
  return json.ok() ? *json : "error: " + json.error().text();
}

TEST(TomlValue, EachKindHasOneEncoding) {
  struct Case {
    const char* toml;
    const char* json;
  };
  for (const auto& c : std::vector<Case>{
           {R"(v = "plain")", R"({"v":"plain"})"},
           {R"(v = 'C:\Users\x')", R"({"v":"C:\\Users\\x"})"},
           {R"(v = "q\"\t\n\r\b\f\u0001\u007f/é")",
            "{\"v\":\"q\\\"\\t\\n\\r\\b\\f\\u0001\x7f/\xc3\xa9\"}"},
           {"v = \"\"\"\nline one\nline two\"\"\"", R"({"v":"line one\nline two"})"},
           {"v = 0xff", R"({"v":255})"},
           {"v = -17", R"({"v":-17})"},
           {"v = +1_000", R"({"v":1000})"},
           {"v = -9223372036854775808", R"({"v":-9223372036854775808})"},
           {"v = 1.0", R"({"v":1.0})"},
           {"v = 1e2", R"({"v":100.0})"},
           {"v = -0.0", R"({"v":-0.0})"},
           {"v = 0.1", R"({"v":0.1})"},
           {"v = 6.02e23", R"({"v":6.02e+23})"},
           {"v = inf", R"({"v":1e999})"},
           {"v = -inf", R"({"v":-1e999})"},
           {"v = nan", R"({"v":"nan"})"},
           {"v = true", R"({"v":true})"},
           {"v = 1979-05-27T07:32:00Z", R"({"v":"1979-05-27T07:32:00Z"})"},
           {"v = 1979-05-27 07:32:00+00:00", R"({"v":"1979-05-27T07:32:00Z"})"},
           {"v = 1979-05-27T00:32:00.500-07:30", R"({"v":"1979-05-27T00:32:00.5-07:30"})"},
           {"v = 1979-05-27T07:32:00.000001", R"({"v":"1979-05-27T07:32:00.000001"})"},
           {"v = 1979-05-27", R"({"v":"1979-05-27"})"},
           {"v = 07:32:00.120", R"({"v":"07:32:00.12"})"},
           {"v = [1, \"a\", [true], {}]", R"({"v":[1,"a",[true],{}]})"},
           {"v = []", R"({"v":[]})"},
           // Keys in byte order, whatever order and form the document has.
           {"v = {b = 1, a = 2, \"A\" = 3, \"é\" = 4}",
            "{\"v\":{\"A\":3,\"a\":2,\"b\":1,\"\xc3\xa9\":4}}"},
           {"[v]\nb = 1\na.c = 2", R"({"v":{"a":{"c":2},"b":1}})"},
           {"[[v]]\nx = 1\n[[v]]\nx = 2", R"({"v":[{"x":1},{"x":2}]})"},
           {"z = 1\n\"k\\\"ey\" = 2", R"({"k\"ey":2,"z":1})"},
       }) {
    EXPECT_EQ(encodingOf(c.toml), c.json) << c.toml;
  }
}

TEST(TomlValue, EqualValuesHaveEqualDigests) {
  auto a = parseToml("[options]\nrelay-server = 'r.example'\nkey = \"k\"\n# note\n");
  auto b = parseToml("options = { key = 'k', \"relay-server\" = \"r.example\" }");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(*rustdesk_update::valueDigest(*a), *rustdesk_update::valueDigest(*b));
  // The digest is that of the encoding; null stands for an absent key.
  EXPECT_EQ(*rustdesk_update::valueDigest(TomlValue{}),
            "74234e98afe7498fb5daf1f36ac2d78acc339464f950703b8c019892f982b90b");
  EXPECT_EQ(*rustdesk_update::valueDigest(*parseToml("a = 1")),
            "015abd7f5cc57a2dd94b7590f04ad8084273905ee33ec5cebeae62276a97f862");
  // An integer and a float of the same number differ.
  EXPECT_NE(encodingOf("v = 1"), encodingOf("v = 1.0"));
}

TEST(TomlValue, AStringThatIsNotUTF8HasNoEncodingNorDigest) {
  // Only a value put together by hand can hold one, as a key or a string.
  TomlValue text;
  text.kind = TomlValue::Kind::String;
  text.text = "caf\xc3";
  TomlValue table;
  table.kind = TomlValue::Kind::Table;
  table.entries.push_back({"ok", text});
  table.entries[0].value.text = "fine";
  table.entries.push_back({"\xff", TomlValue{}});
  for (const TomlValue* v : {&text, &table}) {
    EXPECT_TRUE(jsonEncoding(*v).error().is(base::json::kInvalidUTF8));
    EXPECT_TRUE(rustdesk_update::valueDigest(*v).error().is(base::json::kInvalidUTF8));
  }
}

TEST(TomlValue, InvalidDocumentsAreRefusedWithTheirPosition) {
  for (const char* doc : {"id = ", "a = 1\na = 2", "[t]\n[t]", "v = \"unterminated",
                          "v = 1979-13-01", "v = 99999999999999999999", "\xff = 1",
                          // Non-ASCII characters where a key, "=" or a line end
                          // belongs, and a header the reader checks with an
                          // assertion first: refused like any other.
                          "a\xc3\xa9 = 1", "a = 1 \xe2\xb3\xae", "\xd0\x96 = 1", "[/options]"}) {
    auto root = parseToml(doc);
    ASSERT_FALSE(root.ok()) << doc;
    EXPECT_EQ(root.error().text().rfind("TOML: ", 0), 0u) << root.error().text();
    EXPECT_NE(root.error().text().find(" at line "), std::string::npos) << root.error().text();
  }
  EXPECT_NE(parseToml("a = 1\na = 2").error().text().find("line 2"), std::string::npos);
  // The same characters inside a string are text.
  auto text = parseToml("k = \"a\xc3\xa9 \xe2\xb3\xae\"");
  ASSERT_TRUE(text.ok()) << text.error().text();
}

// A document of dotted keys or brackets may nest only so deep; the refusal
// comes before the tree is built, whatever the document says later. Dots and
// brackets of values and strings do not count.
TEST(TomlValue, NestingIsBoundedBeforeReading) {
  auto repeated = [](const std::string& part, std::size_t n, const std::string& sep) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += (i ? sep : "") + part;
    return out;
  };
  struct Case {
    std::string doc;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"[" + repeated("a", 200000, ".") + "]\n", false},
      {"[" + repeated("a", 200000, ".") + "]\nbroken =", false},
      {"\xEF\xBB\xBF[" + repeated("a", 200000, ".") + "]\n", false},
      {"\xEF\xBB\xBF[a]\nb = 1", true},
      {repeated("a", 100, ".") + " = 1", false},
      {"[[" + repeated("a", 70, ".") + "]]", false},
      {"v = " + repeated("[", 150, "") + repeated("]", 150, ""), false},
      {"v = {" + repeated("a", 70, ".") + " = 1}", false},
      {"[" + repeated("a", 20, ".") + "]\n" + repeated("b", 20, ".") + " = [[{c.d = 1}]]", true},
      {"v = [" + repeated("1.5", 20000, ", ") + "]", true},
      {"v = \"" + repeated("a", 20000, ".") + "\"\n[\"" + repeated("b", 500, ".") + "\"]", true},
      {"v = '''" + repeated("[", 5000, "") + "'''\nw = \"\"\"{{{\"\"\"", true},
      {"# " + repeated("[", 5000, ".") + "\nv = 1", true},
  };
  for (const auto& c : cases) {
    auto root = parseToml(c.doc);
    EXPECT_EQ(root.ok(), c.accepted)
        << c.doc.substr(0, 60) << ": " << (root.ok() ? "" : root.error().text());
  }
}

}  // namespace
