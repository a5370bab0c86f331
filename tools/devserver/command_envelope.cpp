/*
 * Builds signed command envelopes for devices and can make each one wrong in a single chosen way.
 * EnvelopeBuilder::build validates the spec and fixes the ID and validity window, with the time
 * faults overriding it. payloadFor then writes the payload text by hand, so member order,
 * duplicates and trailing text stay under its control. Those exact bytes are signed, either by the
 * pinned signer or by a throw-away signer cached per process, and payload and signature are
 * Base64-encoded. The fault name table is the one source for name lookups and for the list of all
 * faults.
 */
#include "command_envelope.h"

#include <openssl/bn.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "base/encoding.h"
#include "base/uuid.h"

namespace devserver {
namespace {

constexpr std::size_t kMaxPayloadBytes = 4096;
constexpr std::size_t kMaxSignatureChars = 2048;
// IssuedAhead puts issued_at one second past this tolerance (now + 31). WideWindow makes the
// window one second wider than kMaxWindow (301 s).
constexpr int64_t kSkewTolerance = 30;
constexpr int64_t kMaxWindow = 300;

// Ordered by enum value, so iterating it yields the faults in declaration order with None first.
// It is built on first call.
const std::map<EnvelopeFault, std::string_view>& faultNames() {
  static const std::map<EnvelopeFault, std::string_view> names = {
      {EnvelopeFault::None, "none"},
      {EnvelopeFault::ForeignKey, "foreign-key"},
      {EnvelopeFault::Rsa2048, "rsa-2048"},
      {EnvelopeFault::Exponent3, "exponent-3"},
      {EnvelopeFault::OversizePayload, "oversize-payload"},
      {EnvelopeFault::OversizeSignature, "oversize-signature"},
      {EnvelopeFault::UnpaddedPayload, "unpadded-payload"},
      {EnvelopeFault::CorruptSignature, "corrupt-signature"},
      {EnvelopeFault::DuplicateId, "duplicate-id"},
      {EnvelopeFault::TrailingObject, "trailing-object"},
      {EnvelopeFault::ArrayPayload, "array-payload"},
      {EnvelopeFault::UnknownMember, "unknown-member"},
      {EnvelopeFault::OtherDevice, "other-device"},
      {EnvelopeFault::OtherProtocol, "other-protocol"},
      {EnvelopeFault::OtherOperation, "other-operation"},
      {EnvelopeFault::ForbiddenMember, "forbidden-member"},
      {EnvelopeFault::IssuedAhead, "issued-ahead"},
      {EnvelopeFault::Expired, "expired"},
      {EnvelopeFault::WideWindow, "window-301"},
      {EnvelopeFault::ReusedId, "reused-id"},
  };
  return names;
}

// A release policy of the right shape, for the forbidden-member knob: the
// agent decodes it strictly before it refuses its presence.
constexpr const char* kSampleRelease =
    R"({"version":"1.5.1","installed_version":"1.5.1.68","product_version":"1.5.1.0",)"
    R"("url":"https://release.dravix-agent.test/rustdesk/rustdesk/releases/download/1.5.1/)"
    R"(rustdesk-1.5.1-x86_64.exe","size":26211184,)"
    R"("sha256":"0000000000000000000000000000000000000000000000000000000000000001",)"
    R"("publisher":"0000000000000000000000000000000000000001"})";
// The sample software member, used by the forbidden-member knob only for the one operation that
// may not carry it.
constexpr const char* kSampleSoftware =
    R"({"action":"remove","product_code":"{00000000-0000-0000-0000-000000000001}",)"
    R"("version":"","size":0,"sha256":""})";

enum class KeyKind { Foreign, Rsa2048, Exponent3 };

base::Result<PKeyPtr> generate(int bits, unsigned long exponent) {
  // The default provider explicitly: a test process may also have a provider
  // loaded that signs for the agent's machine key and cannot generate keys.
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", "provider=default");
  EVP_PKEY* key = nullptr;
  BIGNUM* e = BN_new();
  // Each step runs only if the one before returned 1, so the first failure stops the chain and
  // leaves ok false.
  bool ok = ctx && e && BN_set_word(e, exponent) == 1 && EVP_PKEY_keygen_init(ctx) == 1 &&
            EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, bits) == 1 &&
            EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx, e) == 1 && EVP_PKEY_generate(ctx, &key) == 1;
  BN_free(e);
  EVP_PKEY_CTX_free(ctx);
  if (!ok) {
    EVP_PKEY_free(key);
    return opensslError("generate throw-away command signer key");
  }
  return PKeyPtr(key);
}

// The throw-away signers, made once per process (RSA key generation is slow).
base::Result<const CommandSigner*> throwAwaySigner(KeyKind kind) {
  static std::mutex mutex;
  static std::map<KeyKind, std::unique_ptr<CommandSigner>> made;
  // The lock covers both the lookup and the slow generation, so concurrent first callers for one
  // kind wait instead of making two keys. Entries are never erased, so returned pointers stay
  // valid for the process.
  std::lock_guard lock(mutex);
  auto it = made.find(kind);
  if (it != made.end()) return it->second.get();
  // Foreign differs from the pinned key only in its key material (3072 bits, exponent 65537).
  // Rsa2048 changes only the size, and Exponent3 only the exponent.
  auto key = kind == KeyKind::Rsa2048     ? generate(2048, RSA_F4)
             : kind == KeyKind::Exponent3 ? generate(3072, 3)
                                          : generate(3072, RSA_F4);
  // A failed generation caches nothing, so a later call tries again.
  if (!key.ok()) return key.error();
  auto signer = CommandSigner::fromKey(std::move(*key));
  if (!signer.ok()) return signer.error();
  auto owned = std::make_unique<CommandSigner>(std::move(*signer));
  const CommandSigner* out = owned.get();
  made.emplace(kind, std::move(owned));
  return out;
}

// Quotes and escapes text as a JSON string literal by letting the library serialize it.
std::string jsonString(std::string_view text) { return nlohmann::json(std::string(text)).dump(); }

bool validRawJson(const std::string& text) { return nlohmann::json::accept(text); }

// The operation a command is moved to by OtherOperation: one that takes no
// policy member, so the command is valid, just for another stage.
std::string otherOperation(const std::string& operation) {
  return operation == "diagnostics" ? "rustdesk-update-1.5.1" : "diagnostics";
}

// Builds the payload by concatenation rather than through a JSON value. This fixes member order
// and allows the duplicate, trailing and array shapes a serializer would not emit. Order:
// protocol, id, device_id, operation, issued_at, expires_at, agent-update members, policy members,
// then the extra member.
std::string payloadFor(const CommandSpec& spec, const std::string& id, int64_t issuedAt,
                       int64_t expiresAt) {
  const EnvelopeFault f = spec.fault;
  std::string deviceID = f == EnvelopeFault::OtherDevice ? randomUuid() : spec.deviceID;
  const bool selfUpdate = spec.selfUpdate.has_value();
  // OtherProtocol keeps the payload kind but uses the v2 string of that kind's protocol.
  std::string protocol =
      f == EnvelopeFault::OtherProtocol
          ? (selfUpdate ? "dravix-native-self-update-v2" : "dravix-native-command-v2")
      : selfUpdate ? std::string(kSelfUpdateProtocol)
                   : std::string(kCommandProtocol);
  std::string operation = spec.operation;
  std::string release = spec.release, software = spec.software, executable = spec.executable;
  // The policy members are dropped too, because the substitute operation takes none; keeping them
  // would add a second fault.
  if (f == EnvelopeFault::OtherOperation) {
    operation = otherOperation(spec.operation);
    release.clear();
    software.clear();
    executable.clear();
  }
  // A spec for any other operation gets the sample release. A spec for the compared operation
  // keeps its own members and gains the sample software member.
  if (f == EnvelopeFault::ForbiddenMember) {
    if (spec.operation != "rustdesk-update")
      release = kSampleRelease;
    else
      software = kSampleSoftware;
  }
  std::string text = "{\"protocol\":" + jsonString(protocol) + ",\"id\":" + jsonString(id);
  if (f == EnvelopeFault::DuplicateId) text += ",\"id\":" + jsonString(id);
  text += ",\"device_id\":" + jsonString(deviceID) + ",\"operation\":" + jsonString(operation) +
          ",\"issued_at\":" + std::to_string(issuedAt) +
          ",\"expires_at\":" + std::to_string(expiresAt);
  if (selfUpdate) {
    const SelfUpdateMembers& m = *spec.selfUpdate;
    text += ",\"version\":" + jsonString(m.version) +
            ",\"architecture\":" + jsonString(m.architecture) +
            ",\"flavor\":" + jsonString(m.flavor) + ",\"sha256\":" + jsonString(m.sha256) +
            ",\"size\":" + std::to_string(m.size);
  }
  // Empty means absent. build has already checked each raw text as valid JSON.
  if (!release.empty()) text += ",\"release\":" + release;
  if (!software.empty()) text += ",\"software\":" + software;
  if (!executable.empty()) text += ",\"executable\":" + executable;
  if (f == EnvelopeFault::UnknownMember) text += ",\"note\":\"unexpected\"";
  text += "}";
  switch (f) {
    case EnvelopeFault::TrailingObject:
      text += "{}";
      break;
    case EnvelopeFault::ArrayPayload:
      text = "[" + text + "]";
      break;
    case EnvelopeFault::OversizePayload:
      // White space inside the object keeps it valid JSON.
      if (text.size() <= kMaxPayloadBytes)
        text.insert(text.size() - 1, kMaxPayloadBytes + 1 - text.size(), ' ');
      break;
    case EnvelopeFault::UnpaddedPayload:
      // Base64 of a length divisible by three has no padding to leave out.
      if (text.size() % 3 == 0) text.insert(text.size() - 1, " ");
      break;
    default:
      break;
  }
  return text;
}

// A byte view over the string's storage, valid only while that string lives unchanged.
std::span<const uint8_t> bytesOf(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

std::string_view envelopeFaultName(EnvelopeFault fault) {
  auto it = faultNames().find(fault);
  return it == faultNames().end() ? "?" : it->second;
}

std::optional<EnvelopeFault> envelopeFaultFromName(std::string_view name) {
  // Linear scan of the table; an unknown name gives nullopt.
  for (const auto& [fault, text] : faultNames())
    if (text == name) return fault;
  return std::nullopt;
}

const std::vector<EnvelopeFault>& allEnvelopeFaults() {
  static const std::vector<EnvelopeFault> all = [] {
    std::vector<EnvelopeFault> v;
    for (const auto& [fault, name] : faultNames()) v.push_back(fault);
    return v;
  }();
  return all;
}

std::string randomUuid() {
  std::array<uint8_t, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    // OpenSSL's generator does not fail once seeded; a constant would give
    // colliding IDs, so refuse loudly instead.
    std::abort();
  }
  return base::uuidV4FromBytes(bytes);
}

nlohmann::json Envelope::job() const { return {{"payload", payload}, {"signature", signature}}; }

nlohmann::json Envelope::pollReply() const { return {{"job", job()}, {"signer_spki", signerSpki}}; }

base::Result<Envelope> EnvelopeBuilder::build(const CommandSpec& spec, int64_t now) const {
  const EnvelopeFault f = spec.fault;
  if (spec.deviceID.empty() || spec.operation.empty())
    return base::Error::New("command: device ID and operation are required");
  // Each present policy member must be valid JSON, and an agent-update spec may carry none.
  for (const std::string* raw : {&spec.release, &spec.software, &spec.executable}) {
    if (!raw->empty() && !validRawJson(*raw))
      return base::Error::New("command: a policy member is not valid JSON");
    if (!raw->empty() && spec.selfUpdate)
      return base::Error::New("command: an agent update carries no policy member");
  }
  if (f == EnvelopeFault::ReusedId && (spec.id.empty() || spec.previousPayload.empty()))
    return base::Error::New("command: reused-id needs the earlier command's ID and payload");

  Envelope env;
  env.id = spec.id.empty() ? randomUuid() : spec.id;
  // Defaults with now = 1000: issued at 1000, expiring at 1240.
  int64_t issuedAt = spec.issuedAt.value_or(now);
  int64_t expiresAt = spec.expiresAt.value_or(issuedAt + kCommandLifetime);
  // The time faults override even explicit spec times. At now = 1000, IssuedAhead gives
  // 1031..1240, Expired gives 760..1000, and WideWindow gives 1000..1301.
  switch (f) {
    case EnvelopeFault::IssuedAhead:
      issuedAt = now + kSkewTolerance + 1;
      expiresAt = now + kCommandLifetime;
      break;
    case EnvelopeFault::Expired:
      issuedAt = now - kCommandLifetime;
      expiresAt = now;
      break;
    case EnvelopeFault::WideWindow:
      issuedAt = now;
      expiresAt = now + kMaxWindow + 1;
      break;
    default:
      break;
  }
  env.payloadText = payloadFor(spec, env.id, issuedAt, expiresAt);
  // Same ID and same times rebuild identical bytes when the earlier command came from the same
  // second. Lowering issued_at to, say, 999..1240 changes them.
  if (f == EnvelopeFault::ReusedId && env.payloadText == spec.previousPayload) {
    // Same second as the earlier command: move the issue time back by one;
    // a window of 241 s is still valid.
    --issuedAt;
    env.payloadText = payloadFor(spec, env.id, issuedAt, expiresAt);
  }
  env.issuedAt = issuedAt;
  env.expiresAt = expiresAt;

  const CommandSigner* signer = &signer_;
  if (f == EnvelopeFault::ForeignKey || f == EnvelopeFault::Rsa2048 ||
      f == EnvelopeFault::Exponent3) {
    auto other = throwAwaySigner(f == EnvelopeFault::ForeignKey ? KeyKind::Foreign
                                 : f == EnvelopeFault::Rsa2048  ? KeyKind::Rsa2048
                                                                : KeyKind::Exponent3);
    if (!other.ok()) return other.error();
    signer = *other;
  }
  // The signature covers the unencoded payload text, so stripping Base64 padding later leaves it
  // valid for the decoded bytes.
  auto sig = signer->sign(env.payloadText);
  if (!sig.ok()) return sig.error();
  // Flips the lowest bit of the middle byte.
  if (f == EnvelopeFault::CorruptSignature) (*sig)[sig->size() / 2] ^= 0x01;
  if (f == EnvelopeFault::OversizeSignature) {
    // 1,537 bytes encode to 2,052 characters.
    std::size_t bytes = kMaxSignatureChars / 4 * 3 + 1;
    // An RSA-3072 signature has 384 bytes, so zeros are appended up to 1,537.
    if (sig->size() < bytes) sig->resize(bytes, 0);
  }
  env.payload = base::base64Encode(bytesOf(env.payloadText));
  if (f == EnvelopeFault::UnpaddedPayload)
    while (!env.payload.empty() && env.payload.back() == '=') env.payload.pop_back();
  env.signature = base::base64Encode(*sig);
  // SPKI and pin follow the signer actually used, so with ForeignKey the reply carries a key whose
  // pin differs from the pinned one.
  env.signerSpki = signer->spkiBase64();
  env.signerPin = signer->pin();
  return env;
}

}  // namespace devserver
