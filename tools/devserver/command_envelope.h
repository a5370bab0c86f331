// Signed command envelopes as the management server builds them: a payload
// (one JSON object, members in canonical order) in standard Base64 with
// padding, an RSASSA-PKCS1-v1_5 SHA-256 signature over the exact payload
// bytes, and the signer's SubjectPublicKeyInfo for the poll reply.
//
// A negative knob (EnvelopeFault) makes the envelope wrong in exactly one
// way, so a device test can show that each check of the agent refuses it.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "command_signer.h"

namespace devserver {

inline constexpr const char* kCommandProtocol = "dravix-native-command-v1";
// Agent updates: their own protocol and operation, and target members
// instead of policy members.
inline constexpr const char* kSelfUpdateProtocol = "dravix-native-self-update-v1";
inline constexpr const char* kSelfUpdateOperation = "agent-update";
// Default validity: issued now, expiring this many seconds after issue.
inline constexpr int64_t kCommandLifetime = 240;

// Each knob departs from a correct envelope in one respect only; everything
// else (pin, sizes, Base64, signature, JSON shape, members, window) stays
// valid for the command's own device and operation.
enum class EnvelopeFault {
  None,
  ForeignKey,         // signed by another RSA-3072 key, "signer_spki" is that key: pin mismatch
  Rsa2048,            // signed by an RSA-2048 key (its own SPKI and pin)
  Exponent3,          // signed by an RSA-3072 key with public exponent 3
  OversizePayload,    // valid JSON padded with spaces to 4,097 bytes
  OversizeSignature,  // signature text over 2,048 characters (zero bytes appended)
  UnpaddedPayload,    // payload Base64 without its "=" padding
  CorruptSignature,   // one bit of the signature flipped
  DuplicateId,        // "id" twice, same value
  TrailingObject,     // the object followed by a second object "{}"
  ArrayPayload,       // the object wrapped in an array
  UnknownMember,      // an extra top-level member "note"
  OtherDevice,        // "device_id" of another (random) device
  OtherProtocol,      // "protocol" "dravix-native-command-v2"
  OtherOperation,     // a valid command for another operation (no policy member)
  ForbiddenMember,    // a policy member the operation may not carry ("release", or
                      // "software" on "rustdesk-update")
  IssuedAhead,        // issued_at = now + 31
  Expired,            // expires_at = now
  WideWindow,         // expires_at - issued_at = 301
  ReusedId,           // the ID of an earlier command with different payload bytes
};

// Shell names: "none", "foreign-key", "rsa-2048", "exponent-3",
// "oversize-payload", "oversize-signature", "unpadded-payload",
// "corrupt-signature", "duplicate-id", "trailing-object", "array-payload",
// "unknown-member", "other-device", "other-protocol", "other-operation",
// "forbidden-member", "issued-ahead", "expired", "window-301", "reused-id".
std::string_view envelopeFaultName(EnvelopeFault fault);
std::optional<EnvelopeFault> envelopeFaultFromName(std::string_view name);
// Every knob, None first.
const std::vector<EnvelopeFault>& allEnvelopeFaults();

// The members of an agent-update payload after "expires_at", written as
// given (a test makes any of them wrong on purpose).
struct SelfUpdateMembers {
  std::string version;
  std::string architecture = "amd64";
  std::string flavor = "product";
  std::string sha256;
  int64_t size = 0;
};

struct CommandSpec {
  std::string deviceID;
  std::string operation;
  std::string id;                    // empty: a new random lower-case UUIDv4
  std::optional<int64_t> issuedAt;   // default: now
  std::optional<int64_t> expiresAt;  // default: issuedAt + kCommandLifetime
  // Set: an agent-update payload ("dravix-native-self-update-v1"; the
  // operation is normally "agent-update"), which carries no policy member.
  std::optional<SelfUpdateMembers> selfUpdate;
  // Policy members as raw JSON text, written verbatim; "" = absent.
  std::string release;
  std::string software;
  std::string executable;
  EnvelopeFault fault = EnvelopeFault::None;
  // ReusedId: the earlier command's payload text; `id` must be that
  // command's ID. The new bytes are guaranteed to differ from these.
  std::string previousPayload;
};

struct Envelope {
  std::string id;
  std::string payloadText;  // the signed bytes
  std::string payload;      // "payload" as sent (Base64)
  std::string signature;    // "signature" as sent (Base64)
  std::string signerSpki;   // "signer_spki" as sent (Base64 DER)
  std::string signerPin;    // lower-case hex SHA-256 of the signer's SPKI
  int64_t issuedAt = 0;
  int64_t expiresAt = 0;

  // {"payload":…,"signature":…}
  nlohmann::json job() const;
  // {"job":{…},"signer_spki":…}
  nlohmann::json pollReply() const;
};

// A new random lower-case UUIDv4 (OpenSSL's random source).
std::string randomUuid();

class EnvelopeBuilder {
 public:
  explicit EnvelopeBuilder(CommandSigner signer) : signer_(std::move(signer)) {}

  // Builds and signs `spec` at `now` (Unix seconds). The throw-away keys of
  // the key knobs are generated once per process, on first use.
  base::Result<Envelope> build(const CommandSpec& spec, int64_t now) const;

  // The signer whose pin the agent holds.
  const CommandSigner& signer() const { return signer_; }

 private:
  CommandSigner signer_;
};

}  // namespace devserver
