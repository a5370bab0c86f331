// The agent-update command with real RSA signatures (every verification
// check and the order in which they decide), agent versions, the new
// executable's "agent-info" answer and digest, and downloads from the
// development server over real mutual TLS on a simulated machine.
#include "lifecycle/self_update_command.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "commands/signing.h"
#include "devserver.h"
#include "dravix/command_signer_pin.h"
#include "dravix/origins.h"
#include "identity/signer.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/sim/admin.h"
#include "platform/system_error.h"
#include "support/sim_devserver.h"
#include "support/sim_machine.h"
#include "transport/transport.h"
#include "support/digest.h"

namespace {

using namespace std::chrono_literals;
using commands_test::kCommandID;
using commands_test::kDeviceID;
using commands_test::kOtherDeviceID;
using commands_test::testKeys;
using lifecycle::SelfUpdateCommand;

// Turns an error into its text, or "ok" when there is none, so each expectation compares one
// string whether the call succeeded or failed.
std::string text(const base::Error& err) { return err ? err.text() : "ok"; }

using dravix::testing::sha256Hex;

// The default command's digest, built with the same helper the tests use for real packages. During
// verification only the digest's form is checked, because no package is fetched there.
const std::string kDigest = sha256Hex("new agent");

// The members of a signed agent-update command, in their order.
struct UpdateFields {
  std::string protocol = "dravix-native-self-update-v1";
  std::string id = kCommandID;
  std::string deviceID = kDeviceID;
  std::string operation = "agent-update";
  int64_t issuedAt = 1000;
  int64_t expiresAt = 1200;
  std::string version = "0.3.26";
  std::string architecture = "amd64";
  std::string flavor = "product";
  std::string sha256 = kDigest;
  int64_t size = 4096;
};

// Builds the payload by plain concatenation, with no escaping, so a field value must not contain a
// quote or a backslash. Members come out in declaration order. The times and the size are written
// unquoted, which is why replacing "size":4096 with a quoted value gives a type error.
std::string updateText(const UpdateFields& f) {
  return R"({"protocol":")" + f.protocol + R"(","id":")" + f.id + R"(","device_id":")" +
         f.deviceID + R"(","operation":")" + f.operation + R"(","issued_at":)" +
         std::to_string(f.issuedAt) + R"(,"expires_at":)" + std::to_string(f.expiresAt) +
         R"(,"version":")" + f.version + R"(","architecture":")" + f.architecture +
         R"(","flavor":")" + f.flavor + R"(","sha256":")" + f.sha256 + R"(","size":)" +
         std::to_string(f.size) + "}";
}

// `text` (one object) with white space before its closing brace, to `size`
// bytes in all.
std::string padded(const std::string& text, std::size_t size) {
  // Drops the closing brace, pads with spaces and puts the brace back. With a 300-byte text and a
  // size of 4,097, that is 299 + 3,797 + 1 = 4,097 bytes. The size must be at least text.size(),
  // because the subtraction is unsigned.
  std::string out = text.substr(0, text.size() - 1);
  out.append(size - text.size(), ' ');
  out.push_back('}');
  return out;
}

// What the verification is run with, besides the envelope.
struct Setting {
  // The signer and the trusted key are the same pinned key by default. Changing only `signer`
  // therefore gives a valid signature that the trusted key does not accept.
  const devserver::CommandSigner* signer = &testKeys().pinned;  // signs the payload
  commands::CommandSignerKey key = commands_test::keyOf(testKeys().pinned);
  std::string deviceID = kDeviceID;
  std::string architecture = "amd64";
  std::string flavor = "product";
  std::string version = "0.3.25";
  // Equal to the default issue time, so the default command starts its window exactly now.
  int64_t now = 1000;
  bool allowExpired = false;
};

// The 2,048-bit key as the verification would see it, had anything let it
// through: the key step refuses it, so it is made here.
commands::CommandSignerKey rsa2048Key() {
  // Built by hand from the 2,048-bit test key: its SPKI, its bit length, and the big-endian
  // exponent bytes of 65537.
  return {testKeys().rsa2048.spkiDer(), 2048, {0x01, 0x00, 0x01}};
}

// Every hook is optional and runs at a fixed point: `fields` edits the members, `raw` edits the
// JSON text before it is signed, and `envelope` edits the Base64 envelope after signing. The
// outcome is checked as one exact string.
struct VerifyCase {
  std::string name;
  std::function<void(UpdateFields&)> fields;                       // the signed command
  std::function<std::string(std::string)> raw;                     // its text, before signing
  std::function<void(commands::NativeCommandEnvelope&)> envelope;  // after signing
  std::function<void(Setting&)> setting;
  std::string want;  // "ok" or the exact error text
};

TEST(VerifySelfUpdate, EachCheckInItsOrder) {
  // The decoder's own message for the same text the invalid-signature case puts in the envelope.
  // The expectation therefore follows whatever the decoder reports, not a copied string.
  const std::string base64Error = base::base64Decode("QUI").error().text();
  // Groups follow the order in which the verification decides, and cases with two faults show
  // which check wins. In the padding case, `raw` appends a space when the text length is a
  // multiple of three: such text encodes with no '=' at all, so stripping the padding would
  // otherwise change nothing.
  const std::vector<VerifyCase> cases = {
      {.name = "a valid command", .want = "ok"},

      // Signer and envelope sizes, before anything is decoded.
      {.name = "a 2048-bit key that made the signature",
       .setting =
           [](Setting& s) {
             // Signer and key are both swapped, so the signature itself would check out. The
             // refusal comes from the key's size alone.
             s.signer = &testKeys().rsa2048;
             s.key = rsa2048Key();
           },
       .want = "invalid agent update signer or envelope"},
      {.name = "a 2048-bit key decides before a broken payload",
       .envelope = [](auto& e) { e.Payload = "!"; },
       .setting = [](Setting& s) { s.key = rsa2048Key(); },
       .want = "invalid agent update signer or envelope"},
      {.name = "no key",
       .setting = [](Setting& s) { s.key = {}; },
       .want = "invalid agent update signer or envelope"},
      {.name = "payload text of 8,193 characters",
       .envelope = [](auto& e) { e.Payload = std::string(8193, 'A'); },
       .want = "invalid agent update signer or envelope"},
      {.name = "signature text of 2,049 characters",
       .envelope = [](auto& e) { e.Signature = std::string(2049, 'A'); },
       .want = "invalid agent update signer or envelope"},

      // Payload and signature texts.
      {.name = "payload Base64 without its padding",
       .raw = [](std::string t) { return t.size() % 3 == 0 ? t + " " : t; },
       .envelope =
           [](auto& e) {
             while (!e.Payload.empty() && e.Payload.back() == '=') e.Payload.pop_back();
           },
       .want = "invalid agent update payload"},
      {.name = "payload of 4,097 bytes",
       .raw = [](std::string t) { return padded(t, 4097); },
       .want = "invalid agent update payload"},
      {.name = "payload of 4,096 bytes",
       .raw = [](std::string t) { return padded(t, 4096); },
       .want = "ok"},
      {.name = "signature that is no Base64: the decoder's own error",
       .envelope = [](auto& e) { e.Signature = "QUI"; },
       .want = base64Error},
      {.name = "signature of another key",
       .setting = [](Setting& s) { s.signer = &testKeys().exponent3; },
       .want = "agent update signature rejected"},
      {.name = "signature over other bytes",
       .envelope =
           [](auto& e) {
             // A fresh command that differs only in its version. It decodes and parses cleanly, so
             // only the signature check, made over the original text, can refuse it.
             UpdateFields f;
             f.version = "9.9.9";
             std::string t = updateText(f);
             // Replaces the signed Base64 payload with the encoding of these other raw bytes,
             // keeping the old signature.
             e.Payload = base::base64Encode(
                 std::span(reinterpret_cast<const uint8_t*>(t.data()), t.size()));
           },
       .want = "agent update signature rejected"},

      // The strict reader.
      {.name = "\"id\" twice",
       .raw =
           [](std::string t) {
             // Inserted right after the opening brace, so "id" appears first as "x" and again
             // later with its real value. The reader rejects the repeat instead of keeping either
             // value.
             t.insert(1, R"("id":"x",)");
             return t;
           },
       .want = "duplicate command field"},
      {.name = "a second object after the command",
       .raw = [](std::string t) { return t + "{}"; },
       .want = "trailing command data"},
      {.name = "the command inside an array",
       .raw = [](std::string t) { return "[" + t + "]"; },
       .want = "command must be an object"},
      {.name = "an unknown member",
       .raw =
           [](std::string t) {
             // Inserted just before the closing brace as a well-formed member, so only the rule
             // against unknown names can refuse it.
             t.insert(t.size() - 1, R"(,"note":"x")");
             return t;
           },
       .want = "json: unknown field \"note\""},
      {.name = "a size that is not an integer",
       .raw =
           [](std::string t) {
             // 11 is the length of "size":4096. The find depends on the default size of 4,096
             // being present in the text.
             t.replace(t.find(R"("size":4096)"), 11, R"("size":"4096")");
             return t;
           },
       .want = "json: wrong type for field \"size\""},
      {.name = "target and window both wrong: the target decides",
       .fields =
           [](UpdateFields& f) {
             // The version equals the running one, which is a target fault. The issue time of
             // 5,000 is 4,000 s ahead and later than the expiry of 1,200, which is a window fault.
             // Getting the target error shows that the target is checked before the window.
             f.version = "0.3.25";
             f.issuedAt = 5000;
           },
       .want = "invalid agent update target"},

      // Each member of the target.
      {.name = "another protocol",
       .fields = [](UpdateFields& f) { f.protocol = "dravix-native-command-v1"; },
       .want = "invalid agent update target"},
      {.name = "another operation",
       .fields = [](UpdateFields& f) { f.operation = "diagnostics"; },
       .want = "invalid agent update target"},
      {.name = "an ID that is no identifier",
       .fields = [](UpdateFields& f) { f.id = "C0FFEE00-1234-4ABC-9DEF-0123456789AB"; },
       .want = "invalid agent update target"},
      {.name = "another device",
       .fields = [](UpdateFields& f) { f.deviceID = kOtherDeviceID; },
       .want = "invalid agent update target"},
      {.name = "a device ID that is no identifier on both sides",
       .fields = [](UpdateFields& f) { f.deviceID = "device"; },
       .setting = [](Setting& s) { s.deviceID = "device"; },
       .want = "invalid agent update target"},
      {.name = "another architecture",
       .fields = [](UpdateFields& f) { f.architecture = "arm64"; },
       .want = "invalid agent update target"},
      {.name = "another flavour",
       .fields = [](UpdateFields& f) { f.flavor = "pilot"; },
       .want = "invalid agent update target"},
      {.name = "the pilot flavour on a pilot",
       .fields = [](UpdateFields& f) { f.flavor = "pilot"; },
       .setting = [](Setting& s) { s.flavor = "pilot"; },
       .want = "ok"},
      {.name = "a flavour that may not update, on both sides",
       .fields = [](UpdateFields& f) { f.flavor = "legacy"; },
       .setting = [](Setting& s) { s.flavor = "legacy"; },
       .want = "invalid agent update target"},
      {.name = "the digest in capitals",
       .fields =
           [](UpdateFields& f) {
             // Only the letters a to f change, and digits stay as they are. The digest is still
             // the same value, but only lowercase hex is accepted.
             for (char& c : f.sha256) c = static_cast<char>(std::toupper(c));
           },
       .want = "invalid agent update target"},
      {.name = "a digest of 63 digits",
       .fields = [](UpdateFields& f) { f.sha256.pop_back(); },
       .want = "invalid agent update target"},
      {.name = "size 1,023",
       .fields = [](UpdateFields& f) { f.size = 1023; },
       .want = "invalid agent update target"},
      {.name = "size 1,024", .fields = [](UpdateFields& f) { f.size = 1024; }, .want = "ok"},
      {.name = "size 67,108,864",
       .fields = [](UpdateFields& f) { f.size = 67108864; },
       .want = "ok"},
      {.name = "size 67,108,865",
       .fields = [](UpdateFields& f) { f.size = 67108865; },
       .want = "invalid agent update target"},
      {.name = "the running version again",
       .fields = [](UpdateFields& f) { f.version = "0.3.25"; },
       .want = "invalid agent update target"},
      {.name = "an older version",
       .fields = [](UpdateFields& f) { f.version = "0.3.24"; },
       .want = "invalid agent update target"},
      {.name = "version 0.4.0",
       .fields = [](UpdateFields& f) { f.version = "0.4.0"; },
       .want = "ok"},
      {.name = "version 0.3.025",
       .fields = [](UpdateFields& f) { f.version = "0.3.025"; },
       .want = "invalid agent update target"},
      {.name = "version 0.3",
       .fields = [](UpdateFields& f) { f.version = "0.3"; },
       .want = "invalid agent update target"},
      {.name = "version 0.3.25.1",
       .fields = [](UpdateFields& f) { f.version = "0.3.25.1"; },
       .want = "invalid agent update target"},
      {.name = "a running version that is no version",
       .setting = [](Setting& s) { s.version = "dev"; },
       .want = "invalid agent update target"},

      // The validity window, now = 1,000.
      {.name = "issued 30 s ahead",
       .fields =
           [](UpdateFields& f) {
             // 30 s ahead of now (1,000) is still accepted, while the next case's 31 s is not. The
             // window here is 170 s, well inside the width limit.
             f.issuedAt = 1030;
             f.expiresAt = 1200;
           },
       .want = "ok"},
      {.name = "issued 31 s ahead",
       .fields =
           [](UpdateFields& f) {
             f.issuedAt = 1031;
             f.expiresAt = 1200;
           },
       .want = "agent update outside validity window"},
      {.name = "issued at 0",
       .fields =
           [](UpdateFields& f) {
             f.issuedAt = 0;
             f.expiresAt = 1200;
           },
       .want = "agent update outside validity window"},
      {.name = "a window of 300 s",
       .fields = [](UpdateFields& f) { f.expiresAt = 1300; },
       .want = "ok"},
      {.name = "a window of 301 s",
       .fields = [](UpdateFields& f) { f.expiresAt = 1301; },
       .want = "agent update outside validity window"},
      {.name = "expiring when issued",
       .fields =
           [](UpdateFields& f) {
             // A window of zero length is refused even with expired commands allowed. Expiry must
             // lie strictly after issue, and allowing expired commands does not relax that.
             f.issuedAt = 900;
             f.expiresAt = 900;
           },
       .setting = [](Setting& s) { s.allowExpired = true; },
       .want = "agent update outside validity window"},
      {.name = "expired now",
       .fields =
           [](UpdateFields& f) {
             // Expiring exactly at now counts as expired, so a command is valid only while now is
             // before its expiry.
             f.issuedAt = 800;
             f.expiresAt = 1000;
           },
       .want = "agent update outside validity window"},
      {.name = "expired long ago, expired commands allowed",
       .setting =
           [](Setting& s) {
             // The default window of 1,000 to 1,200 ended long before now = 100,000. Allowing
             // expired commands lets it pass, so that flag skips the expiry-against-now
             // comparison.
             s.now = 100000;
             s.allowExpired = true;
           },
       .want = "ok"},
      {.name = "expired commands allowed, a window of 301 s still refused",
       .fields = [](UpdateFields& f) { f.expiresAt = 1301; },
       .setting =
           [](Setting& s) {
             // The same late clock with the width one second over 300. Allowing expired commands
             // does not lift the width limit.
             s.now = 100000;
             s.allowExpired = true;
           },
       .want = "agent update outside validity window"},
  };

  // Hooks apply in this order: fields, then raw text, then signing, then envelope. `raw` edits
  // therefore carry a valid signature and reach the JSON reader. `envelope` edits happen after
  // signing and replace or break what was signed.
  for (const VerifyCase& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateFields f;
    if (c.fields) c.fields(f);
    std::string payload = updateText(f);
    if (c.raw) payload = c.raw(payload);
    Setting s;
    if (c.setting) c.setting(s);
    auto env = commands_test::signEnvelope(*s.signer, payload);
    if (c.envelope) c.envelope(env);
    // The tuple is the machine the command must target: its device, architecture, flavour and
    // running version.
    auto cmd = lifecycle::verifySelfUpdate(env.Payload, env.Signature, s.key,
                                           {s.deviceID, s.architecture, s.flavor, s.version}, s.now,
                                           s.allowExpired);
    EXPECT_EQ(cmd.ok() ? "ok" : cmd.error().text(), c.want);
    // On success, the parsed command must match every member of `f`. The only successful `raw`
    // edits add white space, so `f` still describes the payload.
    if (cmd.ok()) {
      EXPECT_EQ(*cmd, (SelfUpdateCommand{f.protocol, f.id, f.deviceID, f.operation, f.issuedAt,
                                         f.expiresAt, f.version, f.architecture, f.flavor, f.sha256,
                                         f.size}));
    }
  }
}

// The rows show what is accepted: exactly three dot-separated decimal parts, no leading zeros
// other than a lone 0, each part at most 9,999, and no sign, space or letter.
TEST(AgentVersion, PartsAndOrder) {
  struct Case {
    std::string version;
    std::optional<std::array<int, 3>> parts;  // nullopt: "invalid agent version"
  } cases[] = {
      {"0.3.25", std::array{0, 3, 25}},
      {"0.0.0", std::array{0, 0, 0}},
      {"9999.9999.9999", std::array{9999, 9999, 9999}},
      {"10.20.30", std::array{10, 20, 30}},
      {"0.3.025", std::nullopt},
      {"00.3.25", std::nullopt},
      {"0.3", std::nullopt},
      {"0.3.25.1", std::nullopt},
      {"10000.0.0", std::nullopt},
      {"0.3.", std::nullopt},
      {".3.25", std::nullopt},
      {"0..25", std::nullopt},
      {"+0.3.25", std::nullopt},
      {"0.3.-1", std::nullopt},
      {" 0.3.25", std::nullopt},
      {"0.3.25 ", std::nullopt},
      {"0.3.2a", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    auto parts = lifecycle::versionParts(c.version);
    if (c.parts) {
      ASSERT_TRUE(parts.ok()) << parts.error().text();
      EXPECT_EQ(*parts, *c.parts);
    } else {
      ASSERT_FALSE(parts.ok());
      EXPECT_EQ(parts.error().text(), "invalid agent version");
    }
  }

  // versionAfter(a, b) is true only when both versions parse and a is strictly greater. Comparison
  // is part by part and numeric, so 0.3.100 beats 0.3.99. Any invalid version on either side gives
  // false, even if it would otherwise compare as greater.
  struct Order {
    const char* a;
    const char* b;
    bool after;
  } orders[] = {
      {"0.3.26", "0.3.25", true},    {"0.4.0", "0.3.25", true},   {"1.0.0", "0.9999.9999", true},
      {"0.3.25", "0.3.25", false},   {"0.3.25", "0.3.26", false}, {"0.3.100", "0.3.99", true},
      {"0.3.025", "0.3.24", false},  {"0.3.26", "0.3", false},    {"10000.0.0", "0.3.25", false},
      {"0.3.26", "0.3.25.1", false},
  };
  for (const Order& o : orders) {
    SCOPED_TRACE(std::string(o.a) + " after " + o.b);
    EXPECT_EQ(lifecycle::versionAfter(o.a, o.b), o.after);
  }
}

// Only the version, architecture and flavour are set, because those are the three members the
// agent's answer is compared against.
TEST(AgentInformation, NamesTheCommandsAgentStrictly) {
  SelfUpdateCommand cmd;
  cmd.Version = "0.3.26";
  cmd.Architecture = "amd64";
  cmd.Flavor = "product";
  // Per the rows: white space after the object (LF, CR LF, repeated newlines) is accepted, while
  // any other text is trailing data. Keys and values are compared case-sensitively. A missing
  // member is not a parse error; it surfaces as an identity mismatch. Empty output counts as "not
  // an object".
  const std::string good =
      R"({"agent_version":"0.3.26","architecture":"amd64","flavor":"product"})";
  struct Case {
    const char* name;
    std::string output;
    std::string want;
  } cases[] = {
      {"exactly the three members", good, "ok"},
      {"a final newline", good + "\n", "ok"},
      {"a final CR LF", good + "\r\n", "ok"},
      // White space after the object is still nothing but white space.
      {"two newlines", good + "\n\n", "ok"},
      {"a second line of text", good + "\nready\n", "trailing command data"},
      {"an extra member",
       R"({"agent_version":"0.3.26","architecture":"amd64","flavor":"product","build":"x"})",
       "json: unknown field \"build\""},
      {"a member twice",
       R"({"agent_version":"0.3.26","agent_version":"0.3.26","architecture":"amd64","flavor":"product"})",
       "duplicate command field"},
      {"a missing member", R"({"agent_version":"0.3.26","architecture":"amd64"})",
       "downloaded agent identity mismatch"},
      {"another flavour", R"({"agent_version":"0.3.26","architecture":"amd64","flavor":"pilot"})",
       "downloaded agent identity mismatch"},
      {"another version", R"({"agent_version":"0.3.25","architecture":"amd64","flavor":"product"})",
       "downloaded agent identity mismatch"},
      {"another architecture",
       R"({"agent_version":"0.3.26","architecture":"AMD64","flavor":"product"})",
       "downloaded agent identity mismatch"},
      {"a key in other case",
       R"({"Agent_Version":"0.3.26","architecture":"amd64","flavor":"product"})",
       "json: unknown field \"Agent_Version\""},
      {"no output", "", "command must be an object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text(lifecycle::validateAgentInformation(c.output, cmd)), c.want);
  }
}

// Bytes that are not all alike, longer than a copy buffer and not a
// multiple of it.
std::string packageBytes(std::size_t n, uint32_t seed = 2463534242u) {
  // Each byte is the low 8 bits of a xorshift32 step (shifts 13, 17, 5). The result depends only
  // on the seed, so the same call always yields the same bytes, and a different seed such as 7
  // yields different bytes of the same length. A seed of zero would give all zeros.
  std::string s(n, '\0');
  uint32_t x = seed;
  for (auto& c : s) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<char>(x & 0xFF);
  }
  return s;
}

using HashSelfFile = dravix::testing::SimMachineTest;

TEST_F(HashSelfFile, DigestOfAtMostOneByteMoreThanTheLargestAgent) {
  sim.makeDirectories("C:\\Agent");
  // 300 KiB plus 5 bytes, a size that is not a round multiple.
  const std::string small = packageBytes(300 * 1024 + 5);
  sim.writeFile("C:\\Agent\\small.exe", small);
  auto got = lifecycle::hashSelfFile("C:\\Agent\\small.exe");
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, sha256Hex(small));

  // A file past the cap hashes like its first 67,108,865 bytes: it can
  // never match the digest of an agent of at most 67,108,864 bytes.
  std::string large = packageBytes(lifecycle::kSelfHashLimit + 4096);
  sim.writeFile("C:\\Agent\\large.exe", large);
  got = lifecycle::hashSelfFile("C:\\Agent\\large.exe");
  ASSERT_TRUE(got.ok()) << got.error().text();
  // The hash of the large file equals the hash of its first kSelfHashLimit bytes, showing that
  // reading stops at the limit.
  large.resize(lifecycle::kSelfHashLimit);
  EXPECT_EQ(*got, sha256Hex(large));
  large.resize(lifecycle::kMaxAgentExecutableSize);
  // Cutting the data to the largest agent size gives a different digest, so the limit reads at
  // least one byte more than any agent may have.
  EXPECT_NE(*got, sha256Hex(large));

  // A missing file keeps the platform's file-not-found code rather than becoming a generic text,
  // so callers can tell it apart.
  got = lifecycle::hashSelfFile("C:\\Agent\\missing.exe");
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().hasCode(platform::kErrorFileNotFound)) << got.error().text();
}

// ---- Downloads from the executor origin ----------------------------------------

constexpr const char* kDir = "C:\\Program Files\\dRAVix\\Agent\\.self-update";
// The file lies in kDir, which SetUp creates. The download therefore only creates the file itself.
constexpr const char* kPackage = "C:\\Program Files\\dRAVix\\Agent\\.self-update\\package.exe";
const std::string kExecutor(dravix::origins::kExecutorOrigin);

// The JSON body of the update poll. jsonFields maps each member to its JSON name for base::json.
struct PollRequest {
  std::string Version;
  std::string Architecture;
  std::string Flavor;
  static constexpr auto jsonFields() {
    using base::json::field;
    return std::make_tuple(field("version", &PollRequest::Version),
                           field("architecture", &PollRequest::Architecture),
                           field("flavor", &PollRequest::Flavor));
  }
};
// The body of an update report, giving the command's ID, what happened and the resulting version.
struct ReportRequest {
  std::string ID;
  std::string Outcome;
  std::string Version;
  static constexpr auto jsonFields() {
    using base::json::field;
    return std::make_tuple(field("id", &ReportRequest::ID),
                           field("outcome", &ReportRequest::Outcome),
                           field("version", &ReportRequest::Version));
  }
};
// The server's answer to a report. It stays false unless the reply sets it.
struct ReportReply {
  bool Accepted = false;
  static constexpr auto jsonFields() {
    return std::make_tuple(base::json::field("accepted", &ReportReply::Accepted));
  }
};

class SelfUpdateDownload : public dravix::testing::SimDevServerTest {
 protected:
  // Each test starts with the simulated server, the staging directory and an issued device
  // identity. The client talks mutual TLS with the device certificate.
  void SetUp() override {
    SimDevServerTest::SetUp();
    // Stops here if the base setup failed, before server() or sim are used.
    if (HasFatalFailure()) return;
    sim.makeDirectories(kDir);

    // The device: its machine key and a certificate from the server's CA.
    auto device = dravix::testing::issueDeviceClient(server(), kDeviceID);
    ASSERT_TRUE(device.ok()) << device.error().text();
    signer_ = std::move(device->signer);
    tls_ = device->tls;
    client_ = std::move(device->client);
  }
  // Releases the client and then the device key before the base class tears down.
  void TearDown() override {
    client_.reset();
    signer_.reset();
    SimDevServerTest::TearDown();
  }

  // Offers `bytes` as version 0.3.26; the command that announces them.
  SelfUpdateCommand offer(const std::string& bytes,
                          devserver::SelfUpdateKnob knob = devserver::SelfUpdateKnob::None) {
    // Registers the package for this device. The knob selects how the server alters the command it
    // signs. The returned command fills in only the version, digest and size, which is all these
    // tests give downloadSelfUpdate.
    server().agentUpdates().offer(kDeviceID, {"0.3.26", "amd64", "product", bytes, knob});
    SelfUpdateCommand cmd;
    cmd.Version = "0.3.26";
    cmd.SHA256 = sha256Hex(bytes);
    cmd.Size = static_cast<int64_t>(bytes.size());
    return cmd;
  }
  // Fetches from the executor origin with the device's TLS settings and writes to kPackage.
  base::Error download(const SelfUpdateCommand& cmd) {
    return lifecycle::downloadSelfUpdate(base::Context::Background(), tls_, kExecutor, kPackage,
                                         cmd);
  }
  // What the agent's poll brings, verified as the update cycle does: at the
  // time the answer arrived, or (`atPollStart`) the time the poll was sent.
  // The server signs in between; a slow poll cannot move a command issued
  // 31 s ahead back into the window when it is judged at the poll's start.
  base::Result<SelfUpdateCommand> pollAndVerify(bool atPollStart = false) {
    auto unixNow = [] {
      return std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
          .count();
    };
    // Taken before the request is sent, so `atPollStart` judges the command by the time the poll
    // left.
    const int64_t sent = unixNow();
    commands::CommandPollReply reply;
    if (auto err = transport::postJSON(base::Context::Background(), *client_, kExecutor,
                                       devserver::kAgentUpdatePollPath, "",
                                       PollRequest{"0.3.25", "amd64", "product"}, reply))
      return err;
    // A reply without a job becomes the "no job" error, which the tests compare as text.
    if (!reply.Job) return base::Error::New("no job");
    // Checks the signer the server sent against the pinned value and only then yields the key the
    // verification uses.
    auto key = commands::nativeCommandKey(reply.Signer, dravix::kCommandSignerPin);
    if (!key.ok()) return key.error();
    const int64_t now = atPollStart ? sent : unixNow();
    // Expired commands are never allowed here, so the server's times are judged strictly.
    return lifecycle::verifySelfUpdate(reply.Job->Payload, reply.Job->Signature, *key,
                                       {kDeviceID, "amd64", "product", "0.3.25"}, now, false);
  }

  std::unique_ptr<identity::cngSigner> signer_;
  transport::TLSSettings tls_;
  std::unique_ptr<platform::HttpClient> client_;
};

// 204,807 bytes, generated once and shared by the download tests.
const std::string kBytes = packageBytes(200 * 1024 + 7);

TEST_F(SelfUpdateDownload, APackageThatDiffersFromItsCommandLeavesNoFile) {
  using devserver::AgentPackageFault;
  const SelfUpdateCommand good = offer(kBytes);
  SelfUpdateCommand otherDigest = good;
  // Same length but other bytes, so the size checks pass and only the digest can differ.
  otherDigest.SHA256 = sha256Hex(packageBytes(kBytes.size(), 7));
  SelfUpdateCommand shorter = good;
  // One byte less than the server will send, so the response length no longer matches the command.
  shorter.Size -= 1;
  struct Case {
    const char* name;
    AgentPackageFault fault;
    SelfUpdateCommand command;
    std::string want;
  } cases[] = {
      {"no Content-Length", AgentPackageFault::NoContentLength, good,
       "agent update size/status mismatch"},
      {"a Content-Length one byte short", AgentPackageFault::WrongLength, good,
       "agent update size/status mismatch"},
      {"a Content-Length other than the command's size", AgentPackageFault::None, shorter,
       "agent update size/status mismatch"},
      {"one byte more than announced", AgentPackageFault::OneByteMore, good,
       "agent update package integrity mismatch"},
      {"a redirect", AgentPackageFault::Redirect, good, "agent update download failed"},
      {"status 500", AgentPackageFault::ServerError, good, "agent update size/status mismatch"},
      {"bytes with another digest", AgentPackageFault::None, otherDigest,
       "agent update package integrity mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server().agentUpdates().setPackageFault(c.fault);
    // The request count must rise by exactly one per case, which shows that each fault is reached
    // once with no retry.
    const std::size_t before = server().agentUpdates().packageRequests(kDeviceID);
    EXPECT_EQ(text(download(c.command)), c.want);
    EXPECT_EQ(server().agentUpdates().packageRequests(kDeviceID), before + 1);
    // Whatever the fault, no package may be left at the target path.
    EXPECT_FALSE(sim.exists(kPackage));
    std::filesystem::remove(sim.hostPath(kPackage));  // so that one fault stays one failure
  }
  // In the redirect case the download fails without ever contacting the redirect's target.
  EXPECT_FALSE(server().redirectTargetContacted());

  server().agentUpdates().setPackageFault(AgentPackageFault::None);
  // With the fault cleared, the same command now succeeds, and the bytes and their digest match
  // what was offered.
  ASSERT_EQ(text(download(good)), "ok");
  EXPECT_EQ(sim.readFile(kPackage), kBytes);
  auto digest = lifecycle::hashSelfFile(kPackage);
  ASSERT_TRUE(digest.ok()) << digest.error().text();
  EXPECT_EQ(*digest, good.SHA256);

  // A file already there is the system's refusal, and stays as it was.
  sim.writeFile(kPackage, "left over");
  auto err = download(good);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.hasCode(platform::kErrorFileExists)) << err.text();
  EXPECT_EQ(sim.readFile(kPackage), "left over");
}

TEST_F(SelfUpdateDownload, TheServersCommandVerifiesAndNamesItsPackage) {
  // Nothing offered: a null job, and the poll is recorded as sent.
  EXPECT_EQ(text(pollAndVerify().error()), "no job");
  // The server records the poll even though it had no job to give.
  ASSERT_EQ(server().agentUpdates().polls().size(), 1u);
  const auto poll = server().agentUpdates().polls().front();
  EXPECT_EQ(poll.deviceID, kDeviceID);
  EXPECT_EQ(poll.version, "0.3.25");
  EXPECT_EQ(poll.architecture, "amd64");
  EXPECT_EQ(poll.flavor, "product");

  offer(kBytes);
  auto cmd = pollAndVerify();
  ASSERT_TRUE(cmd.ok()) << cmd.error().text();
  EXPECT_EQ(cmd->Version, "0.3.26");
  EXPECT_EQ(cmd->Size, static_cast<int64_t>(kBytes.size()));
  // A command that came from the server and passed verification downloads a package whose digest
  // equals its own.
  ASSERT_EQ(text(download(*cmd)), "ok");
  EXPECT_EQ(*lifecycle::hashSelfFile(kPackage), cmd->SHA256);

  // Redelivered until a report for it is accepted; a refused report keeps it.
  auto again = pollAndVerify();
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_EQ(again->ID, cmd->ID);
  // Going by the loop, the next report is refused and the one after it is accepted.
  server().agentUpdates().setAccepted(false, 1);
  for (bool accepted : {false, true}) {
    ReportReply reply;
    ASSERT_FALSE(transport::postJSON(base::Context::Background(), *client_, kExecutor,
                                     devserver::kAgentUpdateReportPath, "",
                                     ReportRequest{cmd->ID, "updated", "0.3.26"}, reply));
    EXPECT_EQ(reply.Accepted, accepted);
  }
  // Once a report has been accepted, the command is no longer delivered.
  EXPECT_EQ(text(pollAndVerify().error()), "no job");
  // The refused report is recorded as well, so there are two reports in all.
  ASSERT_EQ(server().agentUpdates().reports().size(), 2u);
  EXPECT_EQ(server().agentUpdates().reports().back().outcome, "updated");
}

// Each knob makes the server sign one defect. The expected text names which check refuses it.
TEST_F(SelfUpdateDownload, EachCommandKnobIsRefusedForItsReason) {
  using devserver::SelfUpdateKnob;
  struct Case {
    SelfUpdateKnob knob;
    std::string want;
  } cases[] = {
      {SelfUpdateKnob::VersionNotAfter, "invalid agent update target"},
      {SelfUpdateKnob::OtherFlavor, "invalid agent update target"},
      {SelfUpdateKnob::OtherArchitecture, "invalid agent update target"},
      {SelfUpdateKnob::DigestCapitals, "invalid agent update target"},
      {SelfUpdateKnob::Size1023, "invalid agent update target"},
      {SelfUpdateKnob::SizeTooLarge, "invalid agent update target"},
      {SelfUpdateKnob::IssuedAhead, "agent update outside validity window"},
      {SelfUpdateKnob::Expired, "agent update outside validity window"},
      {SelfUpdateKnob::WideWindow, "agent update outside validity window"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.knob));
    offer(kBytes, c.knob);
    // Only the issued-ahead command is judged at the poll's send time. All other cases are judged
    // at the answer's arrival.
    EXPECT_EQ(text(pollAndVerify(c.knob == SelfUpdateKnob::IssuedAhead).error()), c.want);
  }

  // A replayed issue time verifies (refusing it is the update cycle's
  // rule): a new command, issued when the last one was.
  offer(kBytes);
  auto first = pollAndVerify();
  ASSERT_TRUE(first.ok()) << first.error().text();
  // The replayed command must carry a new ID but the earlier issue time. Verification accepts it,
  // so the check for repeated issue times is left to the update cycle.
  offer(kBytes, SelfUpdateKnob::ReplayedIssuedAt);
  auto replayed = pollAndVerify();
  ASSERT_TRUE(replayed.ok()) << replayed.error().text();
  EXPECT_NE(replayed->ID, first->ID);
  EXPECT_EQ(replayed->IssuedAt, first->IssuedAt);
}

}  // namespace
