// Signed commands: the envelope the server hands out, the payload it carries,
// and the one verification every receiving stage runs before it looks at a
// command.
//
// Trust rests on the command signer pin alone: the signing key that a poll
// answer names must hash to the pin (nativeCommandKey), the signature must
// verify with it, the payload must be one strictly formed object of this
// protocol, addressed to this device, for the one operation the caller
// handles, with only the policy member that operation may carry, and the
// present time must lie in its short validity window. Verification stores
// and runs nothing; what follows belongs to the caller.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "base/strict_json.h"
#include "packages/release.h"
#include "commands/software_policy.h"

namespace commands {

inline constexpr std::string_view kCommandProtocol = "dravix-native-command-v1";

// The operations, one per receiving stage.
inline constexpr std::string_view kOperationDiagnostics = "diagnostics";
inline constexpr std::string_view kOperationRustDeskUpdate = "rustdesk-update";
inline constexpr std::string_view kOperationRustDeskUpdatePinned = "rustdesk-update-1.5.1";
inline constexpr std::string_view kOperationAccessMSI = "access-msi-install-0.3.7";
inline constexpr std::string_view kOperationSoftwareMSI = "software-msi-v1";
inline constexpr std::string_view kOperationSoftwareEXE = "software-exe-v1";

// Limits of the envelope and the signer key, in characters of their texts
// and bytes of the decoded payload.
inline constexpr std::size_t kMaxPayloadText = 8192;
inline constexpr std::size_t kMaxPayloadBytes = 4096;
inline constexpr std::size_t kMaxSignatureText = 2048;
inline constexpr std::size_t kMaxSignerKeyText = 2048;
inline constexpr std::uint32_t kMinSignerModulusBits = 3072;
// How far the server's clock may run ahead of the device, and the longest
// validity window a command may ask for, in seconds.
inline constexpr std::int64_t kIssueSkewSeconds = 30;
inline constexpr std::int64_t kMaxValiditySeconds = 300;

// The texts of this module.
inline constexpr const char* kSignerKeyTooLarge = "signer key too large";
inline constexpr const char* kSignerPinMismatch = "command signer pin mismatch";
inline constexpr const char* kInvalidSigner = "invalid command signer";
inline constexpr const char* kUntrustedSigner = "untrusted command signer";
inline constexpr const char* kEnvelopeTooLarge = "command envelope too large";
inline constexpr const char* kInvalidPayload = "invalid command payload";
inline constexpr const char* kInvalidSignature = "invalid command signature";
inline constexpr const char* kSignatureRejected = "command signature rejected";
inline constexpr const char* kUnsupportedCommand = "unsupported command or recipient";
inline constexpr const char* kUnexpectedSoftware = "unexpected software policy";
inline constexpr const char* kEXEPolicyMissing = "EXE command lacks release policy";
inline constexpr const char* kUnexpectedEXE = "unexpected EXE policy";
inline constexpr const char* kUnexpectedRelease = "unexpected release policy";
inline constexpr const char* kOutsideWindow = "command outside validity window";
inline constexpr const char* kNotAnObject = base::kStrictNotAnObject;
inline constexpr const char* kDuplicateField = base::kStrictDuplicateField;
inline constexpr const char* kTrailingData = base::kStrictTrailingData;

// One piece of work as it travels: the payload's bytes and the RSA
// signature over them (RSASSA-PKCS1-v1_5 with SHA-256), both in strict
// standard Base64.
struct NativeCommandEnvelope {
  std::string Payload;
  std::string Signature;

  static constexpr auto jsonFields() {
    using base::json::field;
    return std::make_tuple(field("payload", &NativeCommandEnvelope::Payload),
                           field("signature", &NativeCommandEnvelope::Signature));
  }
  friend bool operator==(const NativeCommandEnvelope&, const NativeCommandEnvelope&) = default;
};

// A poll for work: an empty object out; back the envelope, or null when
// there is no work, and the signing key (standard Base64 of its DER
// SubjectPublicKeyInfo) for nativeCommandKey.
struct EmptyRequest {
  static constexpr auto jsonFields() { return std::make_tuple(); }
};
struct CommandPollReply {
  std::optional<NativeCommandEnvelope> Job;
  std::string Signer;

  static constexpr auto jsonFields() {
    using base::json::field;
    return std::make_tuple(field("job", &CommandPollReply::Job, base::json::nullWhenAbsent),
                           field("signer_spki", &CommandPollReply::Signer));
  }
};

// The signed payload.
struct NativeCommand {
  std::string Protocol;        // kCommandProtocol
  std::string ID;              // device-identifier-shaped UUID naming the command
  std::string DeviceID;        // the receiving device
  std::string Operation;       // one of the kOperation* names
  std::int64_t IssuedAt = 0;   // Unix seconds
  std::int64_t ExpiresAt = 0;  // Unix seconds
  // The policy members; each belongs to one operation only.
  std::optional<packages::RustDeskRelease> Release;       // "rustdesk-update"
  std::optional<commands::softwareMSIPolicy> Software;    // "software-msi-v1"
  std::optional<commands::softwareEXEPolicy> Executable;  // "software-exe-v1", required

  static constexpr auto jsonFields() {
    using base::json::field;
    using base::json::omitEmpty;
    return std::make_tuple(
        field("protocol", &NativeCommand::Protocol), field("id", &NativeCommand::ID),
        field("device_id", &NativeCommand::DeviceID), field("operation", &NativeCommand::Operation),
        field("issued_at", &NativeCommand::IssuedAt),
        field("expires_at", &NativeCommand::ExpiresAt),
        field("release", &NativeCommand::Release, omitEmpty),
        field("software", &NativeCommand::Software, omitEmpty),
        field("executable", &NativeCommand::Executable, omitEmpty));
  }
  friend bool operator==(const NativeCommand&, const NativeCommand&) = default;
};

// The command signer's public key, as nativeCommandKey accepted it. A
// default-constructed key is "no key" and verifies nothing.
struct CommandSignerKey {
  std::vector<std::uint8_t> spkiDer;  // DER SubjectPublicKeyInfo
  std::uint32_t modulusBits = 0;
  std::vector<std::uint8_t> exponent;  // big-endian, no leading zero bytes
};

// The key of a poll answer's "signer_spki" (standard Base64 of the DER
// SubjectPublicKeyInfo), accepted only when its SHA-256 in lower-case hex
// equals `pin`. The pin is compared before the key is parsed, so a foreign
// key fails with the pin text whatever it is. Base64 and parse errors are
// returned unchanged.
base::Result<CommandSignerKey> nativeCommandKey(std::string_view signerSPKI, std::string_view pin);

// Verifies one envelope for this device, the one `operation` the caller
// handles, and `now` (Unix seconds). The checks run in a fixed order and the
// first failing one decides the error: signer strength, envelope size,
// payload, signature text, signature, payload reading, protocol and
// recipient, operation, software policy, EXE policy, release policy, validity
// window.
base::Result<NativeCommand> verifyNativeCommandFor(std::string_view payload,
                                                   std::string_view signature,
                                                   std::string_view deviceID,
                                                   const CommandSignerKey& key,
                                                   std::string_view operation, std::int64_t now);

// verifyNativeCommandFor that also hands back the payload it decoded. With
// an error, `decoded` is set when the refusal came after the payload was
// read (from the protocol and recipient check on): the command is then the
// signer's own, only not one this caller may run. Without an error it is
// the verified command.
struct CommandVerification {
  std::optional<NativeCommand> decoded;
  base::Error error;
};
CommandVerification verifyNativeCommandDecoded(std::string_view payload,
                                               std::string_view signature,
                                               std::string_view deviceID,
                                               const CommandSignerKey& key,
                                               std::string_view operation, std::int64_t now);

// The strict reader of signed payloads (base::strictJSON), with the texts
// above.
template <class T>
base::Error strictCommandJSON(std::string_view bytes, T& target) {
  return base::strictJSON(bytes, target);
}

}  // namespace commands
