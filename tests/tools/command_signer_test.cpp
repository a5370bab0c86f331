// The development server's command signer against the agent's pin and its
// own signature check: an encoding fault on either side fails here. The
// envelope builder's output is inspected with OpenSSL and a JSON reader of
// the test's own, never with the builder's helpers.
#include "command_signer.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <set>
#include <string>
#include <vector>

#include "command_envelope.h"
#include "dravix/command_signer_pin.h"
#include "platform/crypto.h"

namespace {

// The signer loaded from the default key path must carry exactly the pin compiled into the agent.
// Its signature over a fixed payload must also verify with the agent's own RSA check.
TEST(CommandSigner, FixedTestKeyMatchesTheCompiledPinAndSignsVerifiably) {
  auto signer = devserver::CommandSigner::load(devserver::CommandSigner::defaultKeyPath());
  ASSERT_TRUE(signer.ok()) << signer.error().text();
  EXPECT_EQ(signer->pin(), dravix::kCommandSignerPin);

  const std::string payload = R"({"protocol":"dravix-native-command-v1"})";
  auto sig = signer->sign(payload);
  ASSERT_TRUE(sig.ok()) << sig.error().text();
  // 384 bytes is a 3072-bit RSA signature, which is what the agent's pin stands for.
  EXPECT_EQ(sig->size(), 384u);

  auto digest =
      platform::digest(platform::HashAlgorithm::Sha256,
                       std::span(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
  ASSERT_TRUE(digest.ok());
  // verifyRsaSignature returns an error value, so EXPECT_FALSE here means the signature verified.
  EXPECT_FALSE(platform::verifyRsaSignature(signer->spkiDer(), platform::HashAlgorithm::Sha256, {},
                                            *digest, *sig));
  // The digest of a different one-byte message must not verify against the same signature. The
  // check must answer with the bad-signature code specifically, not with some other error.
  auto other = platform::digest(platform::HashAlgorithm::Sha256,
                                std::span(reinterpret_cast<const uint8_t*>("x"), 1));
  EXPECT_TRUE(platform::verifyRsaSignature(signer->spkiDer(), platform::HashAlgorithm::Sha256, {},
                                           *other, *sig)
                  .hasCode(platform::kNteBadSignature));
}

// A missing key file fails the load. The error text names the unreadable key.
TEST(CommandSigner, RefusesAMissingKeyFile) {
  auto signer = devserver::CommandSigner::load("no-such-key.pem");
  ASSERT_FALSE(signer.ok());
  EXPECT_NE(signer.error().text().find("command signer key unreadable"), std::string::npos);
}

// ---- An independent reader of envelopes ------------------------------------

using devserver::Envelope;
using devserver::EnvelopeFault;

// Fixed device ID and clock, so the expected payload bytes below can be written out literally.
constexpr const char* kDevice = "6f1c2a4e-8d3b-4c5a-9e7f-0a1b2c3d4e5f";
// The reference time for `inspect`: IssuedAhead is judged against kNow + 30 and Expired against
// kNow.
constexpr int64_t kNow = 1'700'000'000;

// OpenSSL's Base64 decoder; `padded` tells whether the text was complete.
std::vector<uint8_t> decodeBase64(std::string text, bool& padded) {
  // `padded` is false when the text length is not a multiple of 4. The text is padded with '='
  // anyway, so an unpadded value still decodes.
  padded = text.size() % 4 == 0;
  while (text.size() % 4 != 0) text.push_back('=');
  // EVP_DecodeBlock writes 3 bytes per 4 characters, counting padding as zero bytes. The extra
  // byte is slack.
  std::vector<uint8_t> out(text.size() / 4 * 3 + 1);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  // A negative result means characters outside Base64. Such input gives an empty vector.
  if (n < 0) return {};
  std::size_t pad = 0;
  // Each trailing '=' made EVP_DecodeBlock emit one zero byte. For example, "QQ==" decodes to 3
  // bytes and pad is 2, leaving 1 real byte.
  for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it) ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

// Computes SHA-256 with OpenSSL directly and writes it as lower-case hex, the form the compiled
// pin uses.
std::string sha256HexOf(const std::vector<uint8_t>& bytes) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  // Appends the high nibble, then the low nibble, of each digest byte.
  for (unsigned int i = 0; i < len; ++i) (out += hex[md[i] >> 4]) += hex[md[i] & 15];
  return out;
}

// Records the command's member names, in order, while building the first JSON
// value.
class TopLevelReader : public nlohmann::detail::json_sax_dom_parser<nlohmann::json> {
 public:
  using Base = nlohmann::detail::json_sax_dom_parser<nlohmann::json>;
  // Passing false to the base parser means a parse error returns false instead of throwing.
  explicit TopLevelReader(nlohmann::json& root) : Base(root, false) {}
  std::vector<std::string> keys;
  // The depth counts open objects and arrays. It is raised before the base call so that `key` sees
  // the depth of the object that owns the key.
  bool start_object(std::size_t n) {
    ++depth_;
    return Base::start_object(n);
  }
  bool end_object() {
    --depth_;
    return Base::end_object();
  }
  bool start_array(std::size_t n) {
    ++depth_;
    // Depth 1 on opening an array means the root value is an array. The flag stays set for the
    // rest of the parse.
    arrayRoot = arrayRoot || depth_ == 1;
    return Base::start_array(n);
  }
  bool end_array() {
    --depth_;
    return Base::end_array();
  }
  bool key(std::string& k) {
    // The command's own members: the root's, or those of an array's object.
    if (depth_ == (arrayRoot ? 2 : 1)) keys.push_back(k);
    return Base::key(k);
  }
  bool arrayRoot = false;

 private:
  int depth_ = 0;
};

// A default Expectation is a "diagnostics" command for kDevice with no earlier command.
struct Expectation {
  std::string deviceID = kDevice;
  std::string operation = "diagnostics";
  std::string previousId;  // an earlier command's ID and bytes (reused-id)
  std::string previousPayload;
};

// `faults` holds the departures a builder knob explains. `problems` holds the ones none explains,
// and a knob test expects that list to stay empty.
struct Findings {
  std::set<EnvelopeFault> faults;
  std::vector<std::string> problems;  // departures no knob explains
};

bool lowerUuid(const std::string& s) {
  // The all-zero UUID is refused outright. Dashes must sit at offsets 8, 13, 18 and 23, and every
  // other character must be a lower-case hex digit.
  if (s.size() != 36 || s == "00000000-0000-0000-0000-000000000000") return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (s[i] == '-')) return false;
    if (!dash && !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
    if (!dash && std::isupper(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

// Every way `env` departs from a valid envelope for `want` at kNow.
Findings inspect(const Envelope& env, const Expectation& want) {
  Findings f;
  auto problem = [&](std::string p) { f.problems.push_back(std::move(p)); };

  // The signer key and its pin.
  bool padded = true;
  // The signer key comes from the envelope's own Base64 SPKI, not from the builder. If it cannot
  // be read, no signature check is possible, so inspection stops.
  std::vector<uint8_t> spki = decodeBase64(env.signerSpki, padded);
  const unsigned char* p = spki.data();
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size()));
  if (!padded || !key) {
    problem("signer_spki unreadable");
    return f;
  }
  BIGNUM* e = nullptr;
  // Reads the RSA public exponent. A key without one gives 0, so it is never taken for exponent 3.
  EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e);
  unsigned long exponent = e ? BN_get_word(e) : 0;
  BN_free(e);
  int bits = EVP_PKEY_get_bits(key);
  // Only a key whose digest differs from the pin is classified. A small key is reported as
  // Rsa2048, then exponent 3, and anything else as a foreign key, so each key knob maps to exactly
  // one fault.
  if (sha256HexOf(spki) != dravix::kCommandSignerPin) {
    if (bits < 3072)
      f.faults.insert(EnvelopeFault::Rsa2048);
    else if (exponent == 3)
      f.faults.insert(EnvelopeFault::Exponent3);
    else
      f.faults.insert(EnvelopeFault::ForeignKey);
  }
  // signerPin must equal the digest of the SPKI actually sent, whichever key that is.
  if (env.signerPin != sha256HexOf(spki)) problem("signerPin is not the SPKI's digest");

  // Payload and signature texts.
  std::vector<uint8_t> payload = decodeBase64(env.payload, padded);
  if (!padded) f.faults.insert(EnvelopeFault::UnpaddedPayload);
  // The text limit applies to the Base64 form and is a problem. The 4,096-byte limit applies to
  // the decoded payload and is the OversizePayload fault.
  if (env.payload.size() > 8192) problem("payload text over 8,192 characters");
  if (payload.size() > 4096) f.faults.insert(EnvelopeFault::OversizePayload);
  std::string text(payload.begin(), payload.end());
  if (text != env.payloadText) problem("payload is not the payload text");
  std::vector<uint8_t> sig = decodeBase64(env.signature, padded);
  if (!padded) problem("signature unpadded");
  // The key size rounded up to whole bytes, e.g. 3072 bits gives 384.
  std::size_t keyBytes = static_cast<std::size_t>((bits + 7) / 8);
  // Past 2,048 characters of Base64 the decoded signature is cut back to the key's length. A valid
  // signature with bytes appended then still verifies, and OversizeSignature stays the only fault.
  if (env.signature.size() > 2048) {
    f.faults.insert(EnvelopeFault::OversizeSignature);
    sig.resize(std::min(sig.size(), keyBytes));
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Verification runs over the decoded payload bytes with SHA-256, independently of the builder's
  // helpers.
  bool verified =
      EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
      EVP_DigestVerify(ctx, sig.data(), sig.size(), payload.data(), payload.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  if (!verified) f.faults.insert(EnvelopeFault::CorruptSignature);

  // The JSON shape.
  nlohmann::json root;
  TopLevelReader reader(root);
  // A non-strict parse reads only the first JSON value, so a payload with trailing data still
  // yields a command to inspect.
  if (!nlohmann::json::sax_parse(text, &reader, nlohmann::json::input_format_t::json, false)) {
    problem("payload is not JSON");
    return f;
  }
  // A strict parse fails when anything follows the first value. That failure is the TrailingObject
  // fault.
  if (!nlohmann::json::accept(text)) f.faults.insert(EnvelopeFault::TrailingObject);
  nlohmann::json cmd = root;
  if (reader.arrayRoot) {
    f.faults.insert(EnvelopeFault::ArrayPayload);
    if (root.size() != 1 || !root[0].is_object()) problem("array does not hold one object");
    // The single object of an array payload is inspected as the command. An empty array becomes an
    // empty object, which then reports its missing members.
    cmd = root.empty() ? nlohmann::json::object() : root[0];
  }
  if (!cmd.is_object()) {
    problem("command is not an object");
    return f;
  }
  // The canonical member order. The first six members are required, and the three policy members
  // may only follow them.
  const std::vector<std::string> order = {"protocol",  "id",        "device_id",
                                          "operation", "issued_at", "expires_at",
                                          "release",   "software",  "executable"};
  std::set<std::string> seen;
  std::size_t last = 0;
  for (const auto& k : reader.keys) {
    // A repeated "id" is the DuplicateId knob. Any other repeated member is a problem, and repeats
    // are left out of the order check.
    if (!seen.insert(k).second) {
      if (k == "id")
        f.faults.insert(EnvelopeFault::DuplicateId);
      else
        problem("duplicate " + k);
      continue;
    }
    auto at = std::find(order.begin(), order.end(), k);
    if (at == order.end()) {
      f.faults.insert(EnvelopeFault::UnknownMember);
      continue;
    }
    std::size_t pos = static_cast<std::size_t>(at - order.begin());
    // A member whose canonical position is before the previous one's breaks the order. For
    // example, "id" after "device_id" has position 1 after position 2.
    if (pos < last) problem("member out of canonical order: " + k);
    last = pos;
  }
  for (std::size_t i = 0; i < 6; ++i)
    if (!seen.count(order[i])) problem("missing " + order[i]);
  // The lookups below assume the required members are present. Any problem found so far ends the
  // inspection.
  if (!f.problems.empty()) return f;

  if (cmd["protocol"] != "dravix-native-command-v1") f.faults.insert(EnvelopeFault::OtherProtocol);
  std::string id = cmd["id"].get<std::string>();
  if (!lowerUuid(id)) problem("id is not a lower-case UUID");
  if (id != env.id) problem("id differs from the envelope's");
  // An earlier command's ID with different bytes is the ReusedId fault. The same ID with the same
  // bytes is only a reproduction and counts as a problem.
  if (!want.previousId.empty() && id == want.previousId) {
    if (text == want.previousPayload)
      problem("same id and same bytes");
    else
      f.faults.insert(EnvelopeFault::ReusedId);
  }
  // A different device is a fault only while its ID is still a well-formed UUID. Otherwise a
  // problem is added as well.
  if (cmd["device_id"] != want.deviceID) {
    f.faults.insert(EnvelopeFault::OtherDevice);
    if (!lowerUuid(cmd["device_id"].get<std::string>())) problem("other device id malformed");
  }
  std::string op = cmd["operation"].get<std::string>();
  if (op != want.operation) f.faults.insert(EnvelopeFault::OtherOperation);
  // The policy members the command's own operation may carry.
  bool forbidden = (cmd.contains("release") && op != "rustdesk-update") ||
                   (cmd.contains("software") && op != "software-msi-v1") ||
                   (cmd.contains("executable") && op != "software-exe-v1");
  if (forbidden) f.faults.insert(EnvelopeFault::ForbiddenMember);

  if (!cmd["issued_at"].is_number_integer() || !cmd["expires_at"].is_number_integer()) {
    problem("times are not integers");
    return f;
  }
  int64_t issued = cmd["issued_at"].get<int64_t>(), expires = cmd["expires_at"].get<int64_t>();
  if (issued != env.issuedAt || expires != env.expiresAt)
    problem("times differ from the envelope's");
  // issued_at must be positive and strictly before expires_at, which is stricter than the window
  // faults below.
  if (issued <= 0 || issued >= expires) problem("issued_at not before expires_at");
  // A 30-second clock allowance: issued at kNow + 30 passes, and kNow + 31 is the IssuedAhead
  // fault.
  if (issued > kNow + 30) f.faults.insert(EnvelopeFault::IssuedAhead);
  if (expires <= kNow) f.faults.insert(EnvelopeFault::Expired);
  // A window of 300 seconds passes, and 301 is WideWindow. The builder's usual window of 240 stays
  // inside it.
  if (expires - issued > 300) f.faults.insert(EnvelopeFault::WideWindow);
  return f;
}

// Every envelope test signs with the same fixed key that the first test checks against the
// compiled pin.
devserver::EnvelopeBuilder defaultBuilder() {
  auto signer = devserver::CommandSigner::load(devserver::CommandSigner::defaultKeyPath());
  EXPECT_TRUE(signer.ok()) << signer.error().text();
  return devserver::EnvelopeBuilder(std::move(*signer));
}

// Expected bytes are pinned exactly: the canonical member order, no whitespace, and expires_at =
// issued_at + 240.
TEST(CommandEnvelope, CorrectEnvelopeHasCanonicalBytesAndVerifiesAgainstThePin) {
  auto builder = defaultBuilder();
  devserver::CommandSpec spec{.deviceID = kDevice, .operation = "diagnostics"};
  spec.id = "0b6d7c1e-2f3a-4b5c-8d9e-aabbccddeeff";
  auto env = builder.build(spec, kNow);
  ASSERT_TRUE(env.ok()) << env.error().text();
  EXPECT_EQ(env->payloadText,
            R"({"protocol":"dravix-native-command-v1","id":"0b6d7c1e-2f3a-4b5c-8d9e-aabbccddeeff",)"
            R"("device_id":"6f1c2a4e-8d3b-4c5a-9e7f-0a1b2c3d4e5f","operation":"diagnostics",)"
            R"("issued_at":1700000000,"expires_at":1700000240})");
  // An empty Expectation means a diagnostics command for kDevice with no earlier command.
  Findings f = inspect(*env, {});
  EXPECT_TRUE(f.faults.empty());
  // The message after `<<` is only evaluated when the check fails, so `front()` is never taken on
  // an empty list.
  EXPECT_TRUE(f.problems.empty()) << f.problems.front();
  EXPECT_EQ(env->signerPin, dravix::kCommandSignerPin);
  // The poll reply wraps the payload and the signature in "job", with the signer's SPKI beside it.
  EXPECT_EQ(env->pollReply(),
            nlohmann::json({{"job", {{"payload", env->payload}, {"signature", env->signature}}},
                            {"signer_spki", env->signerSpki}}));

  // A policy member goes in verbatim, after the times; a fresh ID is a
  // random lower-case UUIDv4.
  const std::string software =
      R"({"action":"install","product_code":"{11111111-2222-3333-4444-555555555555}",)"
      R"("version":"2.0.1","size":3,"sha256":"aa"})";
  auto msi = builder.build({.deviceID = kDevice,
                            .operation = "software-msi-v1",
                            .issuedAt = kNow - 5,
                            .software = software},
                           kNow);
  ASSERT_TRUE(msi.ok()) << msi.error().text();
  EXPECT_TRUE(lowerUuid(msi->id));
  // Offset 14 is the UUID's version digit, so '4' marks a version 4 ID.
  EXPECT_EQ(msi->id[14], '4');
  EXPECT_NE(msi->id, env->id);
  // With issuedAt set to kNow - 5 (1699999995), expires_at follows that time plus 240
  // (1700000235), not kNow + 240. The policy text is appended unchanged as the last member.
  EXPECT_TRUE(msi->payloadText.ends_with(R"("issued_at":1699999995,"expires_at":1700000235,)"
                                         R"("software":)" +
                                         software + "}"));
  f = inspect(*msi, {.operation = "software-msi-v1"});
  EXPECT_TRUE(f.faults.empty());
  EXPECT_TRUE(f.problems.empty()) << f.problems.front();
}

TEST(CommandEnvelope, EachKnobProducesExactlyItsOwnFault) {
  auto builder = defaultBuilder();
  struct Operation {
    std::string name;
    std::string release, software;
  };
  // Each knob is tried under three operations, two of which carry a policy member, so a knob
  // cannot pass only on the bare command.
  const Operation operations[] = {
      {"diagnostics", "", ""},
      {"rustdesk-update",
       R"({"version":"1.6.0","installed_version":"1.6.0.1","product_version":"1.6.0.0",)"
       R"("url":"https://example.invalid/x.exe","size":5,"sha256":"ab","publisher":"cd"})",
       ""},
      {"software-msi-v1", "",
       R"({"action":"remove","product_code":"{11111111-2222-3333-4444-555555555555}",)"
       R"("version":"","size":0,"sha256":""})"},
  };
  for (const auto& op : operations) {
    devserver::CommandSpec base{.deviceID = kDevice, .operation = op.name};
    base.release = op.release;
    base.software = op.software;
    // An earlier, unfaulted command per operation gives the ReusedId knob an ID and bytes to
    // repeat.
    auto earlier = builder.build(base, kNow);
    ASSERT_TRUE(earlier.ok()) << earlier.error().text();
    // The list includes None, for which the expected fault set is empty.
    for (EnvelopeFault fault : devserver::allEnvelopeFaults()) {
      SCOPED_TRACE(op.name + " / " + std::string(devserver::envelopeFaultName(fault)));
      devserver::CommandSpec spec = base;
      spec.fault = fault;
      Expectation want{.operation = op.name};
      if (fault == EnvelopeFault::ReusedId) {
        // Built in the same second as the earlier command: still other bytes.
        spec.id = earlier->id;
        spec.previousPayload = earlier->payloadText;
        want.previousId = earlier->id;
        want.previousPayload = earlier->payloadText;
      }
      auto env = builder.build(spec, kNow);
      ASSERT_TRUE(env.ok()) << env.error().text();
      Findings f = inspect(*env, want);
      EXPECT_TRUE(f.problems.empty()) << f.problems.front();
      std::set<EnvelopeFault> expected;
      if (fault != EnvelopeFault::None) expected.insert(fault);
      EXPECT_EQ(f.faults, expected) << env->payloadText;
      // Each fault's name must map back to the same fault, so names given on the admin shell reach
      // the right knob.
      EXPECT_EQ(devserver::envelopeFaultFromName(devserver::envelopeFaultName(fault)), fault);
    }
  }
}

// Each boundary knob must land exactly one step past its limit, so the agent's limits are tested
// at their edge.
TEST(CommandEnvelope, BoundaryKnobsSitJustPastTheLimits) {
  auto builder = defaultBuilder();
  devserver::CommandSpec spec{.deviceID = kDevice, .operation = "diagnostics"};
  auto sized = [&](EnvelopeFault fault) {
    spec.fault = fault;
    auto env = builder.build(spec, kNow);
    EXPECT_TRUE(env.ok());
    return env.ok() ? *env : Envelope{};
  };
  // 4,097 bytes is one byte past the 4,096-byte payload limit.
  EXPECT_EQ(sized(EnvelopeFault::OversizePayload).payloadText.size(), 4097u);
  // One byte past 2,048 characters needs another whole Base64 group, so the signature text is
  // 2,052 characters long.
  EXPECT_EQ(sized(EnvelopeFault::OversizeSignature).signature.size(), 2052u);
  Envelope ahead = sized(EnvelopeFault::IssuedAhead);
  EXPECT_EQ(ahead.issuedAt, kNow + 31);
  Envelope expired = sized(EnvelopeFault::Expired);
  EXPECT_EQ(expired.expiresAt, kNow);
  Envelope wide = sized(EnvelopeFault::WideWindow);
  EXPECT_EQ(wide.expiresAt - wide.issuedAt, 301);
}

TEST(CommandEnvelope, RefusesSpecsItCannotBuild) {
  auto builder = defaultBuilder();
  struct Case {
    const char* name;
    devserver::CommandSpec spec;
  };
  // Each spec lacks something the builder needs: a device, an operation, a policy member that is
  // JSON, or an earlier command for ReusedId.
  const Case cases[] = {
      {"no device", {.operation = "diagnostics"}},
      {"no operation", {.deviceID = kDevice}},
      {"policy member not JSON",
       {.deviceID = kDevice, .operation = "software-msi-v1", .software = "{\"action\":"}},
      {"reused-id without an earlier command",
       {.deviceID = kDevice, .operation = "diagnostics", .fault = EnvelopeFault::ReusedId}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(builder.build(c.spec, kNow).ok());
  }
  EXPECT_FALSE(devserver::envelopeFaultFromName("no-such-knob").has_value());
}

}  // namespace
