/*
 * Tests the product's local JSON state files on a simulated machine. writeLocalJSON encodes a
 * struct as compact JSON by way of temporary files in the same folder whose names start with
 * kTempPrefix. readLocalJSON reads a file back under a size limit and strict parsing.
 * createLocalFileOnce writes a file only where none exists. Each test checks the result text or
 * code; the write tests also check that no temporary is left behind and that refused or failed
 * writes keep the old content.
 */
#include "product/local_state.h"

#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/system_error.h"
#include "support/sim_machine.h"

namespace {

// The order in jsonFields sets the key order of the output. note is left out when empty, while
// tags is still written as [] when it has no items.
struct Entry {
  std::string Name;
  int64_t Count = 0;
  std::vector<std::string> Tags;
  std::string Note;
  static constexpr auto jsonFields() {
    using base::json::field;
    return std::make_tuple(field("name", &Entry::Name), field("count", &Entry::Count),
                           field("tags", &Entry::Tags),
                           field("note", &Entry::Note, base::json::omitEmpty));
  }
};

class LocalStateTest : public dravix::testing::SimMachineTest {
 protected:
  const std::string dir = "C:\\ProgramData\\dRAVix\\state";
  const std::string path = dir + "\\entry.json";
  // Only the state folder is made, along with the folders above it.
  void SetUp() override { sim.makeDirectories(dir); }

  // Names in the state folder that begin with kTempPrefix; rfind at position 0 tests for the
  // prefix.
  std::vector<std::string> tempFiles() {
    std::vector<std::string> out;
    auto list = platform::listDirectory(dir);
    EXPECT_TRUE(list.ok());
    for (const auto& e : *list)
      if (e.name.rfind(product::kTempPrefix, 0) == 0) out.push_back(e.name);
    return out;
  }
};

TEST_F(LocalStateTest, WritesCompactJSONAndReadsItBack) {
  ASSERT_FALSE(product::writeLocalJSON(path, Entry{"a", 3, {}, ""}));
  // The output has no spaces, follows the jsonFields order and leaves out the empty note.
  EXPECT_EQ(sim.readFile(path), R"({"name":"a","count":3,"tags":[]})");
  Entry back;
  ASSERT_FALSE(product::readLocalJSON(path, back));
  EXPECT_EQ(back.Name, "a");
  EXPECT_EQ(back.Count, 3);
  ASSERT_FALSE(product::writeLocalJSON(path, Entry{"b", 4, {"x"}, "n"}));
  EXPECT_EQ(sim.readFile(path), R"({"name":"b","count":4,"tags":["x"],"note":"n"})");
  EXPECT_TRUE(tempFiles().empty());
}

TEST_F(LocalStateTest, ReaderRefusals) {
  // Pads the 12-byte document {"name":"x"} with spaces to exactly size bytes, so size must be at
  // least 12.
  auto padded = [](std::size_t size) {
    std::string doc = R"({"name":"x"})";
    return doc + std::string(size - doc.size(), ' ');
  };
  struct Case {
    const char* name;
    std::string content;
    const char* want;  // nullptr: accepted
  };
  // The 65,536-byte limit applies to the whole file, trailing spaces included. Keys match in any
  // case, but unknown keys and wrong types are refused. Anything after the object other than white
  // space is kTrailingLocalJSON.
  std::vector<Case> cases = {
      {"exactly 65,536 bytes", padded(65536), nullptr},
      {"65,537 bytes", padded(65537), product::kLocalStateTooLarge},
      {"trailing white space", "{\"name\":\"x\"}\n  \n", nullptr},
      {"key in other case", R"({"NAME":"x"})", nullptr},
      {"second object", R"({"name":"x"}{"name":"y"})", product::kTrailingLocalJSON},
      {"trailing x", R"({"name":"x"}x)", product::kTrailingLocalJSON},
      {"extra key", R"({"name":"x","extra":1})", product::kInvalidLocalJSON},
      {"wrong type", R"({"count":"3"})", product::kInvalidLocalJSON},
      {"empty file", "", product::kInvalidLocalJSON},
      {"not JSON", "nope", product::kInvalidLocalJSON},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim.writeFile(path, c.content);
    Entry e;
    auto err = product::readLocalJSON(path, e);
    if (c.want) {
      EXPECT_EQ(err.text(), c.want);
    } else {
      EXPECT_FALSE(err) << err.text();
      EXPECT_EQ(e.Name, "x");
    }
  }
}

TEST_F(LocalStateTest, MissingFileAndJunctionParent) {
  Entry e;
  // A missing file and a missing folder keep their distinct system codes.
  EXPECT_TRUE(product::readLocalJSON(dir + "\\absent.json", e).hasCode(platform::kErrorFileNotFound));
  EXPECT_TRUE(product::readLocalJSON("C:\\ProgramData\\nowhere\\x.json", e)
                  .hasCode(platform::kErrorPathNotFound));

  sim.makeJunction("C:\\ProgramData\\dRAVix\\linked", dir);
  const std::string viaJunction = "C:\\ProgramData\\dRAVix\\linked\\absent.json";
  EXPECT_EQ(product::readLocalJSON(viaJunction, e).text(), "reparse path rejected");
  EXPECT_EQ(product::writeLocalJSON(viaJunction, Entry{"a", 0, {}, ""}).text(),
            "reparse path rejected");
  // Neither the read nor the write reached the folder through the junction.
  EXPECT_FALSE(sim.exists(dir + "\\absent.json"));
}

TEST_F(LocalStateTest, FailedWritesKeepTheOldFileAndLeaveNoTemporary) {
  ASSERT_FALSE(product::writeLocalJSON(path, Entry{"old", 1, {}, ""}));
  const std::string old = sim.readFile(path);
  struct Case {
    const char* op;
    uint32_t code;
  };
  for (const auto& c : std::vector<Case>{{"file.flush", platform::kErrorDiskFull},
                                         {"file.write", platform::kErrorWriteFault},
                                         {"file.move", platform::kErrorAccessDenied},
                                         {"file.open", platform::kErrorAccessDenied}}) {
    SCOPED_TRACE(c.op);
    // The pattern dir\* makes the named operation fail for any file in the state folder, the
    // temporary included.
    sim.addFault(c.op, dir + "\\*", platform::sim::FaultAction::Fail, c.code);
    auto err = product::writeLocalJSON(path, Entry{"new", 2, {}, ""});
    EXPECT_TRUE(err.hasCode(c.code)) << err.text();
    // The text is the system's own message for the code, not a product-specific text.
    EXPECT_EQ(err.text(), platform::systemMessage(c.code));
    EXPECT_EQ(sim.readFile(path), old);
    EXPECT_TRUE(tempFiles().empty());
  }
  // Too large to encode within the limit: nothing is written.
  Entry big{"big", 0, {std::string(65536, 'x')}, ""};
  // The single 65,536-character tag alone reaches the byte limit before quotes and keys are added,
  // so the write is refused with kInvalidStateSize and the old file stays.
  EXPECT_EQ(product::writeLocalJSON(path, big).text(), product::kInvalidStateSize);
  EXPECT_EQ(sim.readFile(path), old);
  EXPECT_TRUE(tempFiles().empty());
}

TEST_F(LocalStateTest, CreateOnceNeverReplaces) {
  auto first = product::createLocalFileOnce(path, "first\n");
  ASSERT_FALSE(first.error) << first.error.text();
  auto second = product::createLocalFileOnce(path, "second\n");
  // The second call fails at the move step with already-exists, so the final move will not replace
  // the first file.
  EXPECT_EQ(second.failedStep, product::CreateOnceResult::Step::Move);
  EXPECT_TRUE(second.error.hasCode(platform::kErrorAlreadyExists));
  EXPECT_EQ(sim.readFile(path), "first\n");
  EXPECT_TRUE(tempFiles().empty());
}

}  // namespace
