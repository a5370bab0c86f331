/*
 * Tests packages::readVersion and the platform version calls beneath it against a simulated
 * machine. Each test writes fixture bytes or text to a simulated Windows path, calls readVersion,
 * and compares one string with the expected value. That string is either the version or the
 * error's text, via textOf. Faults added with addFault make single steps of the version calls
 * fail, which shows which package error each failing step becomes.
 */
#include "packages/version_resource.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "platform/files.h"
#include "platform/version.h"
#include "support/sim_machine.h"

namespace {

// Loads a fixture as raw bytes. A missing fixture fails the EXPECT but still returns an empty
// string, which InstalledExecutables would treat as "no file".
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(PE_FIXTURE_DIR) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Success and failure fold into one string, so a single EXPECT_EQ checks both versions and error
// texts.
std::string textOf(const base::Result<std::string>& r) { return r.ok() ? *r : r.error().text(); }

using ReadVersionTest = dravix::testing::SimMachineTest;

TEST_F(ReadVersionTest, InstalledExecutables) {
  struct Case {
    const char* what;
    std::string bytes;  // empty: no file
    const char* want;
  };
  const Case cases[] = {
      // The product version, not the file version 9.8.7.6.
      {"versions differ", fixture("rustdesk.exe"), "1.5.1.0"},
      {"versions agree", fixture("same_versions.exe"), "1.4.6.0"},
      // The system picks one of two languages, where a package is refused.
      {"two languages", fixture("two_languages.exe"), "1.5.1.0"},
      {"only name 2", fixture("name_two.exe"), packages::kVersionResourceUnavailable},
      {"no version resource", fixture("no_version.exe"), packages::kVersionResourceUnavailable},
      {"no resources", fixture("no_resources.exe"), packages::kVersionResourceUnavailable},
      {"not an image", "#!/bin/sh\necho hello\n", packages::kVersionResourceUnavailable},
      {"missing file", "", packages::kVersionResourceUnavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The path comes from the case description, so every case reads its own file. The "missing
    // file" case writes nothing, so readVersion is given a path that does not exist.
    const std::string path = std::string("C:\\Program Files\\Case\\") + c.what + ".exe";
    if (!c.bytes.empty()) sim.writeFile(path, c.bytes);
    EXPECT_EQ(textOf(packages::readVersion(path)), c.want);
  }
  // A directory is no executable either.
  sim.makeDirectories("C:\\Program Files\\Dir.exe");
  EXPECT_EQ(textOf(packages::readVersion("C:\\Program Files\\Dir.exe")),
            packages::kVersionResourceUnavailable);
}

TEST_F(ReadVersionTest, PathsThatAreNoWideStrings) {
  sim.writeFile("C:\\App\\app.exe", fixture("rustdesk.exe"));
  // Each path must fail conversion to a wide string before any file is touched. The first one has
  // an explicit length of 16 so it keeps the embedded NUL and the trailing 'x', even though a file
  // exists under the prefix.
  for (const std::string& path :
       {std::string("C:\\App\\app.exe\0x", 16), std::string("C:\\App\\\xff.exe"),
        std::string("C:\\App\\\xc3"), std::string("C:\\App\\\xed\xa0\x80.exe"),
        std::string("C:\\App\\\xc0\xaf.exe")}) {
    EXPECT_EQ(textOf(packages::readVersion(path)), packages::kInvalidExecutablePath);
  }
  // Non-ASCII names are fine.
  sim.writeFile("C:\\App\\\xc3\xa9t\xc3\xa9.exe", fixture("rustdesk.exe"));
  // A path in valid UTF-8 with non-ASCII characters reaches the file and reads its version.
  EXPECT_EQ(textOf(packages::readVersion("C:\\App\\\xc3\xa9t\xc3\xa9.exe")), "1.5.1.0");
}

// Each step of the system's version calls failing, and what it becomes.
TEST_F(ReadVersionTest, FailuresOfEachCall) {
  const std::string path = "C:\\Program Files\\RustDesk\\RustDesk.exe";
  sim.writeFile(path, fixture("rustdesk.exe"));
  struct Case {
    const char* op;
    const char* object;
    const char* want;
  };
  const Case cases[] = {
      {"file.open", "C:\\Program Files\\RustDesk\\*", packages::kVersionResourceUnavailable},
      {"version.size", "*", packages::kVersionResourceUnavailable},
      {"version.info", "*", packages::kCouldNotReadVersionResource},
      {"version.query", "*", packages::kInvalidVersionResource},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    // Each fault rule is bounded by its last argument. The final read after the loop succeeds
    // again, which shows the rules do not outlive it.
    sim.addFault(c.op, c.object, platform::sim::FaultAction::Fail, 5);
    EXPECT_EQ(textOf(packages::readVersion(path)), c.want);
  }
  // The rules are spent: the file reads again.
  EXPECT_EQ(textOf(packages::readVersion(path)), "1.5.1.0");
}

TEST_F(ReadVersionTest, SystemCallsAnswerLikeTheSystem) {
  const std::string path = "C:\\Tools\\tool.exe";
  sim.writeFile(path, fixture("rustdesk.exe"));
  // The platform chain runs in order: size first, then a buffer of that size, then the root value
  // query inside that buffer.
  auto size = platform::fileVersionInfoSize(path);
  ASSERT_TRUE(size.ok()) << size.error().text();
  auto info = platform::fileVersionInfo(path, *size);
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->size(), *size);
  auto value = platform::queryRootVersionValue(*info);
  ASSERT_TRUE(value.ok());
  // 52 is the fixed version record's length, the same value versionBlock in the PE tests writes as
  // the value length.
  EXPECT_EQ(value->length, 52u);
  EXPECT_EQ(value->offset, 40);  // after the header, the key and its padding

  // The codes of the system's loader.
  sim.writeFile("C:\\Tools\\plain.exe", fixture("no_resources.exe"));
  EXPECT_EQ(platform::fileVersionInfoSize("C:\\Tools\\plain.exe").error().code(), 1812u);
  sim.writeFile("C:\\Tools\\data.exe", fixture("no_version.exe"));
  EXPECT_EQ(platform::fileVersionInfoSize("C:\\Tools\\data.exe").error().code(), 1813u);
  sim.writeFile("C:\\Tools\\text.exe", "hello");
  EXPECT_EQ(platform::fileVersionInfoSize("C:\\Tools\\text.exe").error().code(), 193u);
  EXPECT_EQ(platform::fileVersionInfoSize("C:\\Tools\\none.exe").error().code(), 2u);
  // A short buffer is cut, not overrun.
  auto cut = platform::fileVersionInfo(path, 8);
  ASSERT_TRUE(cut.ok());
  EXPECT_EQ(cut->size(), 8u);
  EXPECT_FALSE(platform::queryRootVersionValue(*cut).ok());
}

}  // namespace
