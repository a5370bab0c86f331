// Signed command envelopes with real RSA signatures: the signer pin, every
// verification check with its text, and the order in which the checks
// decide when several fail.
#include "commands/command_envelope.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/encoding.h"
#include "commands/signing.h"
#include "dravix/command_signer_pin.h"
#include "x509/keys.h"

namespace {

using commands::NativeCommandEnvelope;
using commands_test::CommandFields;
using commands_test::commandText;
using commands_test::kDeviceID;
using commands_test::keyOf;
using commands_test::signEnvelope;
using commands_test::testKeys;

// Release policy text spliced in as the "release" member; the return test reads its installed
// version and size back after verification.
const std::string kRelease =
    R"({"version":"1.5.1","installed_version":"1.5.1.68","product_version":"1.5.1.0",)"
    R"("url":"https://example.invalid/r.exe","size":26211184,"sha256":"00","publisher":"11"})";
// Software policy text for the "software" member, which only the software-msi-v1 operation
// accepts.
const std::string kSoftware =
    R"({"action":"install","product_code":"{12345678-1234-1234-1234-123456789ABC}",)"
    R"("version":"2.0","size":10,"sha256":"ab"})";
// EXE policy text for the "executable" member, with a 64-character hash and an uninstall key that
// kExecutableCON replaces.
const std::string kExecutable =
    R"({"action":"install","version":"1.0","size":1,"sha256":")" + std::string(64, 'e') +
    R"(","profile":{"schema":1,)"
    R"("scope":"machine","registry_view":"64","uninstall_key":"App","install_args":["/S"],)"
    R"("uninstaller":{"root":"program_files","path":["App","u.exe"],"args":["/S"]}}})";
// The same policy with a device name for the uninstall key.
const std::string kExecutableCON = [] {
  // The search includes the following install arguments, so only the uninstall key matches, not
  // the uninstaller's path element; replacing 5 characters swaps the quoted three-letter name for
  // "\"CON\"".
  std::string s = kExecutable;
  return s.replace(s.find("\"App\",\"install"), 5, "\"CON\"");
}();

// Builds command text from default fields after the caller changes some of them, so each case
// states only what differs from a valid command.
std::string text(std::function<void(CommandFields&)> change) {
  CommandFields f;
  change(f);
  return commandText(f);
}

// ---------------------------------------------------------------------------
// nativeCommandKey

TEST(NativeCommandKey, AcceptsThePinnedSignerAndReadsItsKey) {
  const auto& pinned = testKeys().pinned;
  // The test key must match the built-in pin, or every verification test below would fail for the
  // wrong reason; its exponent bytes 01 00 01 are 65537.
  ASSERT_EQ(pinned.pin(), dravix::kCommandSignerPin);
  auto key =
      commands::nativeCommandKey(base::base64Encode(pinned.spkiDer()), dravix::kCommandSignerPin);
  ASSERT_TRUE(key.ok()) << key.error().text();
  EXPECT_EQ(key->spkiDer, pinned.spkiDer());
  EXPECT_EQ(key->modulusBits, 3072u);
  EXPECT_EQ(key->exponent, (std::vector<uint8_t>{0x01, 0x00, 0x01}));
}

// The cases fix the order of steps. Text length comes first, so over 2048 characters is refused
// even with a matching pin. Then come Base64 decoding, an exact pin comparison, and last the key's
// type and size, so a matching pin alone never admits a 2048-bit or elliptic-curve key.
TEST(NativeCommandKey, RefusesWithTheTextOfTheFirstFailingStep) {
  const auto& k = testKeys();
  const std::string pin(dravix::kCommandSignerPin);
  const std::vector<uint8_t> notAKey{0x30, 0x03, 0x02, 0x01, 0x05};
  // Hex of the SHA-256 of the DER bytes, giving a foreign key a matching pin so that the case
  // reaches the later key checks.
  auto pinOf = [](std::span<const uint8_t> der) {
    return base::hexEncode(*platform::digest(platform::HashAlgorithm::Sha256, der));
  };
  struct Case {
    const char* name;
    std::string spki;
    std::string pin;
    std::string error;  // exact text, or a prefix ending in "*"
  } cases[] = {
      {"text over 2048 characters, even with a matching pin", std::string(2052, 'A'), pin,
       "signer key too large"},
      {"Base64 without its padding", "QUI", pin, "base64: *"},
      {"Base64 with a character outside the alphabet", "QU*=", pin, "base64: *"},
      {"a foreign 2048-bit key against the build pin", base::base64Encode(k.rsa2048.spkiDer()), pin,
       "command signer pin mismatch"},
      {"a 2048-bit key matching its pin", base::base64Encode(k.rsa2048.spkiDer()), k.rsa2048.pin(),
       "invalid command signer"},
      {"an elliptic-curve key matching its pin", base::base64Encode(k.ecSpki), pinOf(k.ecSpki),
       "invalid command signer"},
      {"bytes that are no key, matching their pin", base::base64Encode(notAKey), pinOf(notAKey),
       "invalid public key*"},
      {"pin in upper case", base::base64Encode(k.pinned.spkiDer()),
       [&] {
         // An upper-cased copy of the correct pin shows that pins compare exactly, not
         // case-folded.
         std::string up = pin;
         for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return up;
       }(),
       "command signer pin mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = commands::nativeCommandKey(c.spki, c.pin);
    ASSERT_FALSE(key.ok());
    // A trailing "*" turns the expected text into a prefix: rfind(prefix, 0) looks only at
    // position 0, so it returns 0 exactly when the error starts with the prefix.
    if (c.error.back() == '*')
      EXPECT_EQ(key.error().text().rfind(c.error.substr(0, c.error.size() - 1), 0), 0u)
          << key.error().text();
    else
      EXPECT_EQ(key.error().text(), c.error);
  }
}

// The SubjectPublicKeyInfo of a 3072-bit RSA key with the given public
// exponent (the modulus need not factor: only the key's form is read).
std::vector<uint8_t> spkiWithExponent(const std::vector<uint8_t>& exponent) {
  // 384 bytes times 8 gives 3072 bits, and the first byte 0xC1 has its top bit set, so no leading
  // bit is lost from the count.
  std::vector<uint8_t> modulus(384, 0x01);
  modulus.front() = 0xC1;
  return x509::rsaPublicKeyInfo(modulus, exponent);
}

TEST(NativeCommandKey, LeavesTheExponentToVerification) {
  // The key step reads any exponent; verification accepts an odd one above
  // 2 (3 and 65537) and refuses the rest before it looks at the envelope.
  const auto& e3 = testKeys().exponent3;
  auto key3 = commands::nativeCommandKey(base::base64Encode(e3.spkiDer()), e3.pin());
  ASSERT_TRUE(key3.ok()) << key3.error().text();
  EXPECT_EQ(key3->exponent, std::vector<uint8_t>{3});
  // Signing with the exponent-3 key and verifying with it shows that exponent 3 passes, so the
  // refusals in the loop come from the exponent alone.
  auto env = signEnvelope(e3, commandText({}));
  auto cmd = commands::verifyNativeCommandFor(env.Payload, env.Signature, kDeviceID, *key3,
                                              "diagnostics", 1000);
  EXPECT_TRUE(cmd.ok()) << cmd.error().text();

  // Exponents 1, 2 and 65536 (bytes 01 00 00) are read unchanged by nativeCommandKey() with a
  // matching pin, yet verification refuses each with the signer text.
  for (const auto& exponent : std::vector<std::vector<uint8_t>>{{1}, {2}, {0x01, 0x00, 0x00}}) {
    SCOPED_TRACE(base::hexEncode(exponent));
    const auto spki = spkiWithExponent(exponent);
    const auto pin = base::hexEncode(*platform::digest(platform::HashAlgorithm::Sha256, spki));
    auto key = commands::nativeCommandKey(base::base64Encode(spki), pin);
    ASSERT_TRUE(key.ok()) << key.error().text();
    EXPECT_EQ(key->modulusBits, 3072u);
    EXPECT_EQ(key->exponent, exponent);
    auto refused = commands::verifyNativeCommandFor(env.Payload, env.Signature, kDeviceID, *key,
                                                    "diagnostics", 1000);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text(), "untrusted command signer");
  }
}

// ---------------------------------------------------------------------------
// verifyNativeCommandFor

struct VerifyCase {
  const char* name;
  std::string payload;  // the JSON text signed by the pinned key
  std::string error;    // empty: verification passes
  // Defaults describe the common case, so an aggregate-initialised case lists fields only up to
  // the last one it changes, in declaration order.
  std::string operation = "diagnostics";
  int64_t now = 1000;
  // Changes the envelope after signing.
  std::function<void(NativeCommandEnvelope&)> tamper = nullptr;
  // The device ID the caller verifies for, kept apart from the one inside the payload so that a
  // case can set both.
  std::string deviceID = kDeviceID;
};

// The key is read once, and each case is signed afresh so that its tamper step starts from a valid
// envelope. An empty error means the case must pass; otherwise the text must match exactly, and an
// unexpected pass is reported by itself.
void runCases(const std::vector<VerifyCase>& cases) {
  const auto key = keyOf(testKeys().pinned);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = signEnvelope(testKeys().pinned, c.payload);
    if (c.tamper) c.tamper(env);
    auto cmd = commands::verifyNativeCommandFor(env.Payload, env.Signature, c.deviceID, key,
                                                c.operation, c.now);
    if (c.error.empty())
      EXPECT_TRUE(cmd.ok()) << cmd.error().text();
    else if (cmd.ok())
      ADD_FAILURE() << "passed, expected \"" << c.error << "\"";
    else
      EXPECT_EQ(cmd.error().text(), c.error);
  }
}

// The default fields give IssuedAt 1000 and ExpiresAt 1200; only Release is filled because only
// the release member was given.
TEST(VerifyNativeCommand, ReturnsTheCommandWithItsPolicy) {
  const auto key = keyOf(testKeys().pinned);
  auto env = signEnvelope(testKeys().pinned, text([](auto& f) {
                            f.operation = "rustdesk-update";
                            f.extra = ",\"release\":" + kRelease;
                          }));
  auto cmd = commands::verifyNativeCommandFor(env.Payload, env.Signature, kDeviceID, key,
                                              "rustdesk-update", 1000);
  ASSERT_TRUE(cmd.ok()) << cmd.error().text();
  EXPECT_EQ(cmd->ID, commands_test::kCommandID);
  EXPECT_EQ(cmd->DeviceID, kDeviceID);
  EXPECT_EQ(cmd->IssuedAt, 1000);
  EXPECT_EQ(cmd->ExpiresAt, 1200);
  ASSERT_TRUE(cmd->Release);
  EXPECT_EQ(cmd->Release->InstalledVersion, "1.5.1.68");
  EXPECT_EQ(cmd->Release->Size, 26211184);
  EXPECT_FALSE(cmd->Software || cmd->Executable);
}

// The decoded form hands back the signer's payload with a refusal that came
// after reading it, and nothing before that point.
TEST(VerifyNativeCommand, DecodedFormKeepsTheSignedPayloadOfALaterRefusal) {
  const auto key = keyOf(testKeys().pinned);
  struct Case {
    const char* name;
    std::string payload;
    std::function<void(NativeCommandEnvelope&)> tamper;
    std::string operation;
    std::string error;  // empty: passes
    bool decoded;
  };
  const std::string withRelease = text([](auto& f) {
    f.operation = "rustdesk-update";
    f.extra = ",\"release\":" + kRelease;
  });
  const std::string expiredWithRelease = text([](auto& f) {
    f.operation = "rustdesk-update";
    f.issuedAt = 500;
    f.expiresAt = 800;
    f.extra = ",\"release\":" + kRelease;
  });
  // Signature and parse failures come before decoding, so no command comes back for them; the
  // wrong operation and the expired window are judged after decoding.
  const std::vector<Case> cases = {
      {"verified", withRelease, nullptr, "rustdesk-update", "", true},
      {"release on the legacy operation", withRelease, nullptr, "rustdesk-update-1.5.1",
       "unsupported command or recipient", true},
      {"expired", expiredWithRelease, nullptr, "rustdesk-update",
       "command outside validity window", true},
      {"signature rejected", withRelease,
       [](NativeCommandEnvelope& e) { e.Signature[10] = e.Signature[10] == 'A' ? 'B' : 'A'; },
       "rustdesk-update", "command signature rejected", false},
      {"unreadable payload", "[1]", nullptr, "rustdesk-update", "command must be an object",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = signEnvelope(testKeys().pinned, c.payload);
    if (c.tamper) c.tamper(env);
    auto v = commands::verifyNativeCommandDecoded(env.Payload, env.Signature, kDeviceID, key,
                                                  c.operation, 1000);
    // An empty expected text means the decoded form must report no error either.
    EXPECT_EQ(v.error.text(), c.error);
    ASSERT_EQ(v.decoded.has_value(), c.decoded);
    if (c.decoded) {
      ASSERT_TRUE(v.decoded->Release);
      EXPECT_EQ(v.decoded->Release->InstalledVersion, "1.5.1.68");
    }
    // The plain form must give the same text for every case, so both entry points share one order
    // of checks.
    auto plain = commands::verifyNativeCommandFor(env.Payload, env.Signature, kDeviceID, key,
                                                  c.operation, 1000);
    EXPECT_EQ(plain.ok() ? std::string() : plain.error().text(), c.error);
  }
}

// The decoded payload is limited to 4096 bytes, and the Base64 texts to 8192 characters for the
// payload and 2048 for the signature. Base64 must be canonical: padding present, unused trailing
// bits zero, no line breaks.
TEST(VerifyNativeCommand, EnvelopeSignatureAndPayloadChecks) {
  const std::string ok = commandText({});
  // The command with white space after it, so that its Base64 ends in
  // padding.
  auto withPadding = [](std::string t) {
    while (t.size() % 3 == 0) t += ' ';
    // A length divisible by 3 encodes with no "=", so spaces are added until it is not; for
    // example, 300 bytes become 301, whose encoding ends in "==".
    return t;
  };
  // A valid command padded with white space inside the object to exactly
  // `size` bytes.
  auto padded = [&](std::size_t size) {
    std::string t = ok;
    // Spaces right after the opening brace keep the JSON valid while the length grows by size
    // minus the command's own length; size must not be smaller than that length.
    t.insert(1, size - ok.size(), ' ');
    return t;
  };
  runCases({
      {"a valid command", ok, ""},
      {"payload of exactly 4096 bytes", padded(4096), ""},
      {"payload of 4097 bytes", padded(4097), "invalid command payload"},
      {"payload text over 8192 characters", ok, "command envelope too large", "diagnostics", 1000,
       [](auto& e) { e.Payload = std::string(8196, 'A'); }},
      {"signature text over 2048 characters", ok, "command envelope too large", "diagnostics", 1000,
       [](auto& e) { e.Signature = std::string(2052, 'A'); }},
      {"payload Base64 without its padding", withPadding(ok), "invalid command payload",
       "diagnostics", 1000,
       [](auto& e) {
         // Proves the padding to strip is there, so the case really tests unpadded Base64 rather
         // than an unchanged payload.
         ASSERT_EQ(e.Payload.back(), '=');
         while (e.Payload.back() == '=') e.Payload.pop_back();
       }},
      {"payload Base64 with non-zero trailing bits", withPadding(ok), "invalid command payload",
       "diagnostics", 1000,
       [](auto& e) {
         // Before padding the last character carries unused bits, all zero
         // in the one accepted spelling; set the lowest.
         const std::string alphabet =
             "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
         const auto pad = e.Payload.find('=');
         ASSERT_NE(pad, std::string::npos);
         char& last = e.Payload[pad - 1];
         // The next alphabet character raises the 6-bit value by one, and since the unused low
         // bits were zero, only the lowest bit changes; for example, "A" (0) becomes "B" (1).
         last = alphabet[alphabet.find(last) + 1];
       }},
      {"signature Base64 with a line break", ok, "invalid command signature", "diagnostics", 1000,
       [](auto& e) { e.Signature.insert(64, "\n"); }},
      {"signature by a foreign key", ok, "command signature rejected", "diagnostics", 1000,
       [](auto& e) { e.Signature = signEnvelope(testKeys().rsa2048, "x").Signature; }},
      {"signature with one bit flipped", ok, "command signature rejected", "diagnostics", 1000,
       [](auto& e) {
         // One bit flipped at byte 100 keeps the Base64 valid and the length unchanged, so the
         // refusal comes from the RSA check itself.
         auto sig = *base::base64Decode(e.Signature);
         sig[100] ^= 0x01;
         e.Signature = base::base64Encode(sig);
       }},
      {"payload changed after signing", ok, "command signature rejected", "diagnostics", 1000,
       [](auto& e) {
         auto bytes = *base::base64Decode(e.Payload);
         // The closing brace becomes a space, so the bytes no longer match the signature, which
         // fails before the broken JSON would be read.
         bytes.back() = ' ';
         e.Payload = base::base64Encode(bytes);
       }},
  });
}

// Names are compared after unescaping, and errors are reported in text order: a duplicate before a
// syntax error wins, and a syntax error before a duplicate wins. Names match case-sensitively,
// integers must be written without an exponent, policies follow the same rules, and a null policy
// counts as absent.
TEST(VerifyNativeCommand, StrictPayloadReading) {
  const std::string ok = commandText({});
  // Without its braces the body can follow an extra member placed in front of all the valid ones.
  const std::string body = ok.substr(1, ok.size() - 2);  // the members without braces
  runCases({
      {"\"id\" given twice", "{\"id\":\"x\"," + body + "}", "duplicate command field"},
      {"a name repeated through an escape", "{\"\\u0069d\":\"x\"," + body + "}",
       "duplicate command field"},
      {"a duplicate before a later syntax error", "{\"id\":\"x\"," + body + ",",
       "duplicate command field"},
      {"a syntax error before a later duplicate", "{\"note\":tru," + body + "}",
       "json: syntax error"},
      {"a second object after the first", ok + ok, "trailing command data"},
      {"white space after the object", ok + " \r\n\t", ""},
      {"an array", "[" + ok + "]", "command must be an object"},
      {"a string", "\"{}\"", "command must be an object"},
      {"nothing", "", "command must be an object"},
      {"only white space", "  \n", "command must be an object"},
      {"an unknown member", "{\"note\":\"hello\"," + body + "}", "json: unknown field \"note\""},
      {"a member name in other letter case", "{\"ID\":\"x\"," + body + "}",
       "json: unknown field \"ID\""},
      {"an integer written with an exponent", std::string(ok).replace(ok.find("1000"), 4, "1e3"),
       "json: wrong type for field \"issued_at\""},
      {"an unknown member inside the release policy", text([](auto& f) {
         f.operation = "rustdesk-update";
         f.extra = ",\"release\":{\"channel\":\"beta\"}";
       }),
       "json: unknown field \"channel\"", "rustdesk-update"},
      {"a duplicate inside the release policy", text([](auto& f) {
         f.operation = "rustdesk-update";
         f.extra = ",\"release\":{\"size\":1,\"size\":2}";
       }),
       "duplicate command field", "rustdesk-update"},
      {"a null release policy counts as absent",
       text([](auto& f) { f.extra = ",\"release\":null"; }), ""},
  });
}

// The device ID on both sides, the protocol and the ID's form (lower case, not all zero) share one
// refusal text. Each policy is accepted only with its own operation, and a refused EXE policy
// passes its own text through.
TEST(VerifyNativeCommand, RecipientOperationAndPolicyMembers) {
  runCases({
      {"another device", text([](auto& f) { f.deviceID = commands_test::kOtherDeviceID; }),
       "unsupported command or recipient"},
      {"another protocol", text([](auto& f) { f.protocol = "dravix-native-command-v2"; }),
       "unsupported command or recipient"},
      {"an ID in upper case", text([](auto& f) { f.id = "C0FFEE00-1234-4ABC-9DEF-0123456789AB"; }),
       "unsupported command or recipient"},
      {"the all-zero ID", text([](auto& f) { f.id = "00000000-0000-0000-0000-000000000000"; }),
       "unsupported command or recipient"},
      {"an invalid device ID of the caller, even when equal",
       text([](auto& f) { f.deviceID = "device"; }), "unsupported command or recipient",
       "diagnostics", 1000, nullptr, "device"},
      {"another operation", commandText({}), "unsupported command or recipient", "rustdesk-update"},
      {"a diagnostics command with a release policy",
       text([](auto& f) { f.extra = ",\"release\":" + kRelease; }), "unexpected release policy"},
      {"a pinned update command with a release policy", text([](auto& f) {
         f.operation = "rustdesk-update-1.5.1";
         f.extra = ",\"release\":" + kRelease;
       }),
       "unexpected release policy", "rustdesk-update-1.5.1"},
      {"a software policy outside software-msi-v1",
       text([](auto& f) { f.extra = ",\"software\":" + kSoftware; }), "unexpected software policy"},
      {"a software-msi-v1 command with its policy", text([](auto& f) {
         f.operation = "software-msi-v1";
         f.extra = ",\"software\":" + kSoftware;
       }),
       "", "software-msi-v1"},
      {"an EXE policy outside software-exe-v1",
       text([](auto& f) { f.extra = ",\"executable\":" + kExecutable; }), "unexpected EXE policy"},
      {"a software-exe-v1 command without its EXE policy",
       text([](auto& f) { f.operation = "software-exe-v1"; }), "EXE command lacks release policy",
       "software-exe-v1"},
      {"a software-exe-v1 command with its policy", text([](auto& f) {
         f.operation = "software-exe-v1";
         f.extra = ",\"executable\":" + kExecutable;
       }),
       "", "software-exe-v1"},
      {"a software-exe-v1 command gets the EXE policy's own verdict", text([](auto& f) {
         f.operation = "software-exe-v1";
         f.extra = ",\"executable\":" + kExecutableCON;
       }),
       commands::kUnsupportedEXEDetectionProfile, "software-exe-v1"},
  });
}

// At now = 1000, issuance may be up to 30 s ahead, expiry must be after now, the span at most 300
// s, the issue time positive and before expiry. For example, 800 to 1100 spans 300 s and passes,
// while 800 to 1101 fails.
TEST(VerifyNativeCommand, ValidityWindowAtNow1000) {
  auto window = [](int64_t issued, int64_t expires) {
    return text([=](auto& f) {
      f.issuedAt = issued;
      f.expiresAt = expires;
    });
  };
  const std::string outside = "command outside validity window";
  runCases({
      {"issued 30 s ahead", window(1030, 1100), ""},
      {"issued 31 s ahead", window(1031, 1100), outside},
      {"expires now", window(900, 1000), outside},
      {"expires one second later", window(900, 1001), ""},
      {"a window of 300 s", window(800, 1100), ""},
      {"a window of 301 s", window(800, 1101), outside},
      {"issued at 0", window(0, 1100), outside},
      {"issued at a negative time", window(-5, 1100), outside},
      {"issued after it expires", window(1010, 1005), outside},
      {"issued when it expires", window(1005, 1005), outside},
  });
}

// With several faults, the earliest check decides. The order is envelope size, payload Base64,
// signature Base64, signature, JSON reading, then recipient and operation. After those, the
// software policy is judged before the EXE policy, the EXE policy with its content before the
// release policy, and every policy before the validity window.
TEST(VerifyNativeCommand, TheEarlierCheckDecides) {
  const std::string ok = commandText({});
  runCases({
      {"oversize signature and undecodable payload", ok, "command envelope too large",
       "diagnostics", 1000,
       [](auto& e) {
         e.Payload = "***";
         e.Signature = std::string(2052, 'A');
       }},
      {"undecodable payload and signature", ok, "invalid command payload", "diagnostics", 1000,
       [](auto& e) {
         e.Payload = "***";
         e.Signature = "***";
       }},
      {"undecodable signature over a payload that is no object", "[]", "invalid command signature",
       "diagnostics", 1000, [](auto& e) { e.Signature = "***"; }},
      {"a wrong signature over a payload that is no object", "[]", "command signature rejected",
       "diagnostics", 1000,
       [](auto& e) { e.Signature = signEnvelope(testKeys().pinned, "{}").Signature; }},
      {"an unknown member for another device", text([](auto& f) {
         f.deviceID = commands_test::kOtherDeviceID;
         f.extra = ",\"note\":1";
       }),
       "json: unknown field \"note\""},
      {"another device and an expired window", text([](auto& f) {
         f.deviceID = commands_test::kOtherDeviceID;
         f.expiresAt = 999;
       }),
       "unsupported command or recipient"},
      {"software and release policy on diagnostics",
       text([](auto& f) { f.extra = ",\"release\":" + kRelease + ",\"software\":" + kSoftware; }),
       "unexpected software policy"},
      {"EXE and release policy on diagnostics", text([](auto& f) {
         f.extra = ",\"release\":" + kRelease + ",\"executable\":" + kExecutable;
       }),
       "unexpected EXE policy"},
      {"a refused EXE policy and a release policy", text([](auto& f) {
         f.operation = "software-exe-v1";
         f.extra = ",\"release\":" + kRelease + ",\"executable\":" + kExecutableCON;
       }),
       commands::kUnsupportedEXEDetectionProfile, "software-exe-v1"},
      {"a refused EXE policy outside the window", text([](auto& f) {
         f.operation = "software-exe-v1";
         f.extra = ",\"executable\":" + kExecutableCON;
         f.issuedAt = 5000;
         f.expiresAt = 5100;
       }),
       commands::kUnsupportedEXEDetectionProfile, "software-exe-v1"},
      {"a valid EXE policy outside the window", text([](auto& f) {
         f.operation = "software-exe-v1";
         f.extra = ",\"executable\":" + kExecutable;
         f.issuedAt = 5000;
         f.expiresAt = 5100;
       }),
       "command outside validity window", "software-exe-v1"},
      {"a release policy outside the window", text([](auto& f) {
         f.extra = ",\"release\":" + kRelease;
         f.issuedAt = 5000;
         f.expiresAt = 5100;
       }),
       "unexpected release policy"},
  });
}

TEST(VerifyNativeCommand, RefusesAKeyItWasNotGiven) {
  // A signature can only be checked against a pinned, strong key; an empty
  // key or one below 3072 bits is refused before the envelope is read.
  auto env = signEnvelope(testKeys().pinned, commandText({}));
  auto strong = keyOf(testKeys().pinned);
  // Each key is a copy of the strong one with a single property spoiled, so its refusal can only
  // come from that property.
  auto small = strong;
  small.modulusBits = 2048;
  auto even = strong;
  even.exponent = {0x01, 0x00, 0x00};
  // A default-constructed key is refused with the same text as the 2048-bit key and the one with
  // an even exponent.
  for (const auto& key : {commands::CommandSignerKey{}, small, even}) {
    auto cmd = commands::verifyNativeCommandFor(env.Payload, env.Signature, kDeviceID, key,
                                                "diagnostics", 1000);
    ASSERT_FALSE(cmd.ok());
    EXPECT_EQ(cmd.error().text(), "untrusted command signer");
  }
}

}  // namespace
