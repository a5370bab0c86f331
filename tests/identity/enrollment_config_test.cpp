/*
 * Checks how enrollment configuration text is read, validated and written. Reading goes through
 * the read helper, which parses a string with kOrigin as the approved origin. The tables fix both
 * which inputs are accepted and which error text wins when several checks would fail. Writing runs
 * on a simulated machine, partly in a child process, so that injected faults can end that process
 * partway through a write.
 */
#include "identity/enrollment_config.h"

#include <gtest/gtest.h>

#include <string>

#include "dravix/origins.h"
#include "platform/system_error.h"
#include "support/child_process.h"
#include "support/sim_machine.h"

namespace {

// The origin every in-memory read approves; a config naming any other origin fails with
// kConfigUnapprovedOrigin.
constexpr const char* kOrigin = "https://enroll.example.test";
// A 40-character token and a 64-character lower-case pin, both inside the ranges probed below: 31
// or 257 token characters fail, and 63 pin characters or upper case fail.
const std::string kToken(40, 't');
const std::string kPin(64, 'a');

// Builds the JSON by plain concatenation with no escaping, so a row can put JSON escape sequences
// into a field or an unquoted non-integer into initial_server_id.
std::string configJSON(const std::string& origin, const std::string& token, const std::string& pin,
                       const std::string& host, const std::string& rustdesk,
                       const std::string& server) {
  return R"({"origin":")" + origin + R"(","token":")" + token + R"(","authority_sha256":")" + pin +
         R"(","hostname":")" + host + R"(","rustdesk_id":")" + rustdesk +
         R"(","initial_server_id":)" + server + "}";
}

// The baseline accepted config; server id 7 is written unquoted, so it is read as a number.
std::string valid() { return configJSON(kOrigin, kToken, kPin, "pc-01", "123456789", "7"); }

// A false Error means the config was accepted.
base::Error read(const std::string& text, identity::EnrollmentConfig& cfg) {
  base::StringReader in(text);
  return identity::readEnrollmentConfig(in, cfg, kOrigin);
}

TEST(EnrollmentConfig, ReadsAValidConfiguration) {
  identity::EnrollmentConfig cfg;
  // Whitespace after the object, here a space and a newline, is accepted, unlike any other
  // trailing text.
  ASSERT_FALSE(read(valid() + " \n", cfg));
  EXPECT_EQ(cfg.Origin, kOrigin);
  EXPECT_EQ(cfg.Hostname, "pc-01");
  EXPECT_EQ(cfg.ServerID, 7);
}

// Rows follow the order in which checks decide: size, JSON shape, trailing text, origin, then each
// setting. Boundary pairs fix each range. For example, a 200-character hostname passes and 201
// characters fail, while 200 two-byte letters (400 bytes) pass, so the hostname limit counts code
// points, not bytes.
TEST(EnrollmentConfig, RefusalsInCheckOrder) {
  const std::string a200(200, 'a');
  std::string nonAscii200;  // 200 code points of "é"
  for (int i = 0; i < 200; ++i) nonAscii200 += "\xC3\xA9";
  struct Case {
    std::string text;
    const char* want;  // nullptr: accepted
  };
  // 65537 spaces fail on the read limit before any parsing. One trailing slash on the origin
  // passes but two do not. A RustDesk id of 6 to 12 digits passes, while 5 and 13 fail. Server id
  // 0 is a settings error, while 1.5 fails as invalid JSON.
  std::vector<Case> cases = {
      {std::string(65537, ' '), identity::kConfigReadLimit},
      {"", identity::kConfigInvalid},
      {"{", identity::kConfigInvalid},
      {R"({"origin":"x","extra":1})", identity::kConfigInvalid},
      {R"({"origin":5})", identity::kConfigInvalid},
      {valid() + "{}", identity::kConfigTrailing},
      {valid() + "x", identity::kConfigTrailing},
      {configJSON(std::string(kOrigin) + "/", kToken, kPin, "pc", "123456", "1"), nullptr},
      {configJSON(std::string(kOrigin) + "//", kToken, kPin, "pc", "123456", "1"),
       identity::kConfigUnapprovedOrigin},
      {configJSON("https://other.test", kToken, kPin, "pc", "123456", "1"),
       identity::kConfigUnapprovedOrigin},
      // Bad settings are checked after the origin: an unapproved origin wins.
      {configJSON("https://other.test", "short", kPin, "pc", "123456", "1"),
       identity::kConfigUnapprovedOrigin},
      {configJSON(kOrigin, std::string(31, 't'), kPin, "pc", "123456", "1"),
       identity::kConfigInvalidSettings},
      {configJSON(kOrigin, std::string(256, 't'), kPin, "pc", "123456", "1"), nullptr},
      {configJSON(kOrigin, std::string(257, 't'), kPin, "pc", "123456", "1"),
       identity::kConfigInvalidSettings},
      {configJSON(kOrigin, kToken.substr(1) + "+", kPin, "pc", "123456", "1"),
       identity::kConfigInvalidSettings},
      {configJSON(kOrigin, kToken, std::string(64, 'A'), "pc", "123456", "1"),
       identity::kConfigInvalidSettings},
      {configJSON(kOrigin, kToken, std::string(63, 'a'), "pc", "123456", "1"),
       identity::kConfigInvalidSettings},
      {configJSON(kOrigin, kToken, kPin, " pc", "123456", "1"), identity::kConfigInvalidSettings},
      {configJSON(kOrigin, kToken, kPin, "pc\\u00a0", "123456", "1"),
       identity::kConfigInvalidSettings},
      {configJSON(kOrigin, kToken, kPin, "", "123456", "1"), identity::kConfigInvalidSettings},
      {configJSON(kOrigin, kToken, kPin, a200, "123456", "1"), nullptr},
      {configJSON(kOrigin, kToken, kPin, a200 + "a", "123456", "1"),
       identity::kConfigInvalidSettings},
      {configJSON(kOrigin, kToken, kPin, nonAscii200, "123456", "1"), nullptr},
      {configJSON(kOrigin, kToken, kPin, "pc\\u0085x", "123456", "1"),
       identity::kConfigInvalidSettings},
      {configJSON(kOrigin, kToken, kPin, "pc", "12345", "1"), identity::kConfigInvalidSettings},
      {configJSON(kOrigin, kToken, kPin, "pc", "1234567890123", "1"),
       identity::kConfigInvalidSettings},
      {configJSON(kOrigin, kToken, kPin, "pc", "123456789012", "1"), nullptr},
      {configJSON(kOrigin, kToken, kPin, "pc", "123456", "0"), identity::kConfigInvalidSettings},
      {configJSON(kOrigin, kToken, kPin, "pc", "123456", "1.5"), identity::kConfigInvalid},
  };
  for (const auto& c : cases) {
    // A fresh config per row keeps fields filled by one row from carrying into the next.
    identity::EnrollmentConfig cfg;
    auto err = read(c.text, cfg);
    // Only 120 characters are printed, so the 65537-byte row stays readable in failure output.
    if (c.want == nullptr) {
      EXPECT_FALSE(err) << c.text.substr(0, 120) << " -> " << err.text();
    } else {
      EXPECT_EQ(err.text(), c.want) << c.text.substr(0, 120);
    }
  }
}

// Spaces inside a name are allowed; whitespace at either end, control characters and malformed
// UTF-8 (truncated, overlong, surrogate) are refused, and non-ASCII letters pass.
TEST(EnrollmentConfig, RegistrationNameRule) {
  struct Case {
    std::string name;
    bool ok;
  };
  std::vector<Case> cases = {
      {"a", true},
      {"pc 01", true},
      {"\xE5\x8F\xB0\xE5\x8C\x97", true},  // two CJK letters
      {"pc\t", false},
      {"\xE3\x80\x80pc", false},  // ideographic space at the start
      {"p\x7F"
       "c",
       false},
      {"p\xC2\x9F"
       "c",
       false},                  // C1 control
      {"\xC3", false},          // truncated UTF-8
      {"\xC0\xAF", false},      // overlong
      {"\xED\xA0\x80", false},  // surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(identity::validRegistrationName(c.name), c.ok) << c.name;
}

// SetUp creates the config directory on the simulated machine; input() names
// dravix::origins::kEnrollmentOrigin rather than kOrigin.
class EnrollmentConfigFile : public dravix::testing::SimMachineTest {
 protected:
  const std::string dir = "C:\\ProgramData\\dRAVix\\Agent\\config";
  const std::string path = dir + "\\enrollment.json";
  void SetUp() override { sim.makeDirectories(dir); }

  std::string input() const {
    return configJSON(std::string(dravix::origins::kEnrollmentOrigin), kToken, kPin, "pc-01",
                      "123456789", "7");
  }
  // Runs the ENROLLMENT_WRITER program with the target path and input(), and returns its exit code
  // and error output.
  dravix::testing::ChildResult writeInChild() {
    return dravix::testing::runChild({ENROLLMENT_WRITER, path}, input());
  }
};

// The file keeps the input's field order, has no spaces and ends in one newline. A second write,
// even with other contents, returns kConfigExists and leaves the bytes unchanged.
TEST_F(EnrollmentConfigFile, WrittenOnceAsCompactJSONWithANewline) {
  auto first = writeInChild();
  ASSERT_EQ(first.exitCode, 0) << first.err;
  const std::string want =
      "{\"origin\":\"" + std::string(dravix::origins::kEnrollmentOrigin) + "\",\"token\":\"" +
      kToken + "\",\"authority_sha256\":\"" + kPin +
      "\",\"hostname\":\"pc-01\",\"rustdesk_id\":\"123456789\",\"initial_server_id\":7}\n";
  EXPECT_EQ(sim.readFile(path), want);

  identity::EnrollmentConfig other;
  other.Hostname = "other";
  EXPECT_EQ(identity::writeEnrollmentConfig(path, other).text(), identity::kConfigExists);
  EXPECT_EQ(sim.readFile(path), want);
}

// A fault on write, flush or move in the directory makes the child exit with 99, and the target
// must still be absent. The final write succeeding shows that nothing left by the crashed attempts
// blocks it.
TEST_F(EnrollmentConfigFile, ACrashMidWriteLeavesNothingAndTheNextWriteSucceeds) {
  for (const char* op : {"file.write", "file.flush", "file.move"}) {
    SCOPED_TRACE(op);
    sim.addFault(op, dir + "\\*", platform::sim::FaultAction::Exit);
    auto crashed = writeInChild();
    EXPECT_EQ(crashed.exitCode, 99);
    EXPECT_FALSE(sim.exists(path));
  }
  auto next = writeInChild();
  ASSERT_EQ(next.exitCode, 0) << next.err;
  EXPECT_NE(sim.readFile(path).find("\"hostname\":\"pc-01\""), std::string::npos);
}

TEST_F(EnrollmentConfigFile, CreateFailuresAndWriteErrors) {
  identity::EnrollmentConfig cfg;
  // An access-denied open is reported with the same text as a file that already exists.
  sim.addFault("file.open", dir + "\\*", platform::sim::FaultAction::Fail,
               platform::kErrorAccessDenied);
  EXPECT_EQ(identity::writeEnrollmentConfig(path, cfg).text(), identity::kConfigExists);
  // Write and flush errors pass through unchanged.
  sim.addFault("file.flush", dir + "\\*", platform::sim::FaultAction::Fail,
               platform::kErrorDiskFull);
  // A disk-full flush keeps its platform code and leaves no file at the path.
  EXPECT_TRUE(identity::writeEnrollmentConfig(path, cfg).hasCode(platform::kErrorDiskFull));
  EXPECT_FALSE(sim.exists(path));
}

}  // namespace
