// Test hooks of the simulated key storage provider: fault operation names,
// keys planted with chosen properties or a chosen public blob, and the count
// of keys created through the seam.
//
// The store lives in the machine root: "<root>/keys/machine/" and
// "<root>/keys/user/" hold one JSON file per key (name, properties, the
// private key as PKCS #8 PEM, test overrides); "<root>/keys/creations.json"
// counts finalized creations per key.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "platform/keys.h"

namespace platform::sim {

// Fault operation names; the object is the key name as the caller spelled
// it (the provider name for kOpKeyProvider).
inline constexpr std::string_view kOpKeyProvider = "key.provider";
inline constexpr std::string_view kOpKeyOpen = "key.open";
inline constexpr std::string_view kOpKeyCreate = "key.create";
inline constexpr std::string_view kOpKeySetProperty = "key.setproperty";
inline constexpr std::string_view kOpKeyGetProperty = "key.getproperty";
inline constexpr std::string_view kOpKeyFinalize = "key.finalize";
inline constexpr std::string_view kOpKeyExport = "key.export";
inline constexpr std::string_view kOpKeySign = "key.sign";
inline constexpr std::string_view kOpKeyFree = "key.free";

struct PlantedKey {
  // The key: a PKCS #8 PEM private key, or, when empty, a new key of `bits`.
  std::string privateKeyPem;
  uint32_t bits = 3072;
  uint32_t exportPolicy = 0;
  uint32_t keyUsage = kNcryptAllowSigningFlag;
  bool machineKey = true;
  // When not empty, an RSAPUBLICBLOB export returns these bytes instead of
  // the key's own blob (a damaged or unexpected blob).
  std::vector<uint8_t> publicBlob;
  // The export call that fills the buffer reports this many bytes more than
  // it wrote (a provider that overruns its caller's buffer).
  uint32_t exportOverreport = 0;
};

// Stores a finalized key under `keyName`, replacing any key of that name.
// It does not count as a creation.
base::Error plantKey(std::string_view keyName, const PlantedKey& key);

// How many times a key of this name was created (finalized) through the
// seam on the selected machine.
base::Result<uint32_t> keyCreations(std::string_view keyName, bool machineKey = true);

// A new RSA private key as PKCS #8 PEM, to plant one key under several names
// without generating each.
base::Result<std::string> generateRsaPrivateKeyPem(uint32_t bits);

}  // namespace platform::sim
