// Real signatures for command tests: the pinned test signer of the build,
// and keys the agent must refuse (2048 bits, exponent 3, elliptic curve),
// made once per test process with the openssl tool.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "command_signer.h"
#include "commands/command_envelope.h"

namespace commands_test {

inline constexpr const char* kDeviceID = "3f2b8c1e-4d5a-4b6c-8d7e-9f0a1b2c3d4e";
inline constexpr const char* kOtherDeviceID = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";
inline constexpr const char* kCommandID = "c0ffee00-1234-4abc-9def-0123456789ab";

struct TestKeys {
  devserver::CommandSigner pinned;     // the build's command signer (RSA-3072, e = 65537)
  devserver::CommandSigner rsa2048;    // too small
  devserver::CommandSigner exponent3;  // RSA-3072 with e = 3
  std::vector<uint8_t> ecSpki;         // a P-256 key's SubjectPublicKeyInfo
};
// Made at first use; a test failure (and an abort) when the tool fails.
const TestKeys& testKeys();

// The key nativeCommandKey accepts for `signer` when the pin is its own.
commands::CommandSignerKey keyOf(const devserver::CommandSigner& signer);

// An envelope of exactly `payload`, signed by `signer`.
commands::NativeCommandEnvelope signEnvelope(const devserver::CommandSigner& signer,
                                             std::string_view payload);

// The text of a command, members in the usual order; `extra` is inserted
// verbatim before the closing brace (for example `,"release":{...}`).
struct CommandFields {
  std::string protocol = "dravix-native-command-v1";
  std::string id = kCommandID;
  std::string deviceID = kDeviceID;
  std::string operation = "diagnostics";
  int64_t issuedAt = 1000;
  int64_t expiresAt = 1200;
  std::string extra;
};
std::string commandText(const CommandFields& f);

}  // namespace commands_test
