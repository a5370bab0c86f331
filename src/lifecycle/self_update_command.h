// The agent's own update, as far as one command goes: the signed
// SelfUpdateCommand and its verification, the order of agent versions that
// forbids a downgrade, the download of the announced executable from the
// executor origin, its digest, and the check that the downloaded program
// names itself as the announced agent.
//
// The command is trusted only through the command signer pin: the caller
// turns the poll answer's signer key into a CommandSignerKey with
// commands::nativeCommandKey before anything here looks at the envelope.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "commands/command_envelope.h"
#include "transport/transport.h"

namespace lifecycle {

inline constexpr std::string_view kSelfUpdateProtocol = "dravix-native-self-update-v1";
inline constexpr std::string_view kSelfUpdateOperation = "agent-update";
inline constexpr std::string_view kSelfUpdatePackagePath = "/v1/native/agent-update/package";

// The flavours that may update themselves.
inline constexpr std::string_view kFlavorProduct = "product";
inline constexpr std::string_view kFlavorPilot = "pilot";

// Bounds of the new executable, in bytes; hashSelfFile reads one byte past
// the upper bound so that a longer file cannot match a digest.
inline constexpr std::int64_t kMinAgentExecutableSize = 1024;
inline constexpr std::int64_t kMaxAgentExecutableSize = 67108864;
inline constexpr std::uint64_t kSelfHashLimit = 67108865;
// Each of the three numbers of an agent version.
inline constexpr int kMaxVersionNumber = 9999;
// The whole download, connection to last byte.
inline constexpr std::chrono::seconds kSelfUpdateDownloadLimit{120};

// The texts of this module.
inline constexpr const char* kInvalidSignerOrEnvelope = "invalid agent update signer or envelope";
inline constexpr const char* kInvalidSelfUpdatePayload = "invalid agent update payload";
inline constexpr const char* kSelfUpdateSignatureRejected = "agent update signature rejected";
inline constexpr const char* kInvalidSelfUpdateTarget = "invalid agent update target";
inline constexpr const char* kSelfUpdateOutsideWindow = "agent update outside validity window";
inline constexpr const char* kInvalidAgentVersion = "invalid agent version";
inline constexpr const char* kSelfUpdateDownloadFailed = "agent update download failed";
inline constexpr const char* kSelfUpdateSizeStatusMismatch = "agent update size/status mismatch";
inline constexpr const char* kSelfUpdateIntegrityMismatch =
    "agent update package integrity mismatch";
inline constexpr const char* kAgentIdentityMismatch = "downloaded agent identity mismatch";

// The signed payload of an agent update.
struct SelfUpdateCommand {
  std::string Protocol;        // kSelfUpdateProtocol
  std::string ID;              // device-identifier-shaped UUID naming the command
  std::string DeviceID;        // the receiving device
  std::string Operation;       // kSelfUpdateOperation
  std::int64_t IssuedAt = 0;   // Unix seconds
  std::int64_t ExpiresAt = 0;  // Unix seconds
  std::string Version;         // the new agent's version, after the running one
  std::string Architecture;    // the running agent's architecture ("amd64")
  std::string Flavor;          // the running agent's flavour
  std::string SHA256;          // 64 lower-case hex digits: the new executable's digest
  std::int64_t Size = 0;       // the new executable's size in bytes

  static constexpr auto jsonFields() {
    using base::json::field;
    using C = SelfUpdateCommand;
    return std::make_tuple(field("protocol", &C::Protocol), field("id", &C::ID),
                           field("device_id", &C::DeviceID), field("operation", &C::Operation),
                           field("issued_at", &C::IssuedAt), field("expires_at", &C::ExpiresAt),
                           field("version", &C::Version), field("architecture", &C::Architecture),
                           field("flavor", &C::Flavor), field("sha256", &C::SHA256),
                           field("size", &C::Size));
  }
  friend bool operator==(const SelfUpdateCommand&, const SelfUpdateCommand&) = default;
};

// What an agent executable prints for its "agent-info" verb.
struct AgentInformation {
  std::string Version;
  std::string Architecture;
  std::string Flavor;

  static constexpr auto jsonFields() {
    using base::json::field;
    return std::make_tuple(field("agent_version", &AgentInformation::Version),
                           field("architecture", &AgentInformation::Architecture),
                           field("flavor", &AgentInformation::Flavor));
  }
  friend bool operator==(const AgentInformation&, const AgentInformation&) = default;
};

// Everything verifySelfUpdate compares the command with.
struct SelfUpdateTarget {
  std::string_view deviceID;
  std::string_view architecture;  // the running agent's
  std::string_view flavor;        // the running agent's: "product" or "pilot"
  std::string_view version;       // the running agent's
};

// Verifies an agent-update envelope (`payload` and `signature` are its two
// texts) signed by `key`, at `now` (Unix seconds). The first failing check
// decides: key and envelope sizes, payload, signature text (its decoding
// error unchanged), signature, strict reading (its error unchanged), target,
// validity window. `allowExpired` accepts a command whose expiry has passed
// (the worker verifies the stored command again after it was staged); every
// other window rule still holds.
base::Result<SelfUpdateCommand> verifySelfUpdate(std::string_view payload,
                                                 std::string_view signature,
                                                 const commands::CommandSignerKey& key,
                                                 const SelfUpdateTarget& target, std::int64_t now,
                                                 bool allowExpired);

// The three numbers of an agent version: exactly three dot-separated
// decimals, each 0 to 9999, written canonically (no sign, no leading zero
// but "0" itself, no spaces).
base::Result<std::array<int, 3>> versionParts(std::string_view version);
// True when both are valid versions and `a` comes after `b`.
bool versionAfter(std::string_view a, std::string_view b);

// Downloads the command's executable from `origin`'s package path into
// `destination`, with a client of the agent's own TLS settings (its device
// certificate), a 120 s limit for the whole download and no redirect
// followed. The answer must be 200 and announce exactly `Size` bytes before
// the destination is created (exclusively: an existing file fails with the
// system's error); then exactly `Size` bytes must arrive with the command's
// digest. On every failure after the destination was created it is closed
// and deleted, so nothing is left behind.
base::Error downloadSelfUpdate(const base::Context& ctx, const transport::TLSSettings& client,
                               std::string_view origin, const std::string& destination,
                               const SelfUpdateCommand& command);

// The lower-case hex SHA-256 of the first 67,108,865 bytes of `path`; open
// and read errors are returned.
base::Result<std::string> hashSelfFile(const std::string& path);

// Reads the new executable's "agent-info" output strictly (one object, no
// unknown or repeated member, nothing but white space after it, so a final
// newline is fine) and requires its version, architecture and flavour to be
// the command's exactly.
base::Error validateAgentInformation(std::string_view output, const SelfUpdateCommand& command);

}  // namespace lifecycle
