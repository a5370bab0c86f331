// The device's identity on disk: "identity.json" in the state directory,
// bound to the machine key. It moves forward only: identifier, then the
// certificate signing request, then the certificate and its authority.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "base/error.h"
#include "base/json.h"
#include "base/result.h"

namespace identity {

inline constexpr const char* kIdentityFile = "identity.json";

inline constexpr const char* kInvalidStoredIdentity = "invalid stored identity";
inline constexpr const char* kIdentityIncomplete =
    "existing identity incomplete; new identity creation forbidden";
inline constexpr const char* kMarkerDisagrees = "migration marker and existing identity disagree";

// Invariants of a stored identity: Schema is 1 and DeviceID valid; never both
// key marks; the CSR, once set, is never replaced; Certificate and Authority
// are set together; Certificate is replaced only by renewal.
struct DeviceState {
  int64_t Schema = 0;
  bool NativePilotKey = false;  // the key lives in the pilot namespace
  bool LegacyKey = false;       // imported; the key is the legacy agent's and never created
  std::string DeviceID;
  std::string CSR;          // PEM "CERTIFICATE REQUEST"
  std::string Certificate;  // PEM "CERTIFICATE": the device certificate
  std::string Authority;    // PEM "CERTIFICATE": its issuer

  static constexpr auto jsonFields() {
    using base::json::field;
    using base::json::omitEmpty;
    return std::make_tuple(field("schema", &DeviceState::Schema),
                           field("native_pilot_key", &DeviceState::NativePilotKey, omitEmpty),
                           field("legacy_key", &DeviceState::LegacyKey, omitEmpty),
                           field("device_id", &DeviceState::DeviceID),
                           field("csr", &DeviceState::CSR, omitEmpty),
                           field("certificate", &DeviceState::Certificate, omitEmpty),
                           field("authority", &DeviceState::Authority, omitEmpty));
  }
  bool operator==(const DeviceState&) const = default;
};

// A new device identifier: a version-4 UUID from the system's random source.
base::Result<std::string> newDeviceID();

// Loads the identity of `stateDir`, creating one with a new identifier when
// none exists. The first file appears whole or not at all; when another
// process creates it meanwhile, that one is loaded.
base::Result<DeviceState> loadIdentity(const std::string& stateDir);

// The guarded loader: creates a new identity only with `allowNew` and no
// migration marker; otherwise the stored identity must exist with a CSR. An
// imported identity (LegacyKey) needs a marker that matches it; any other
// identity must have none.
base::Result<DeviceState> loadCycleIdentity(const std::string& stateDir, bool allowNew);

// Replaces "identity.json" of `stateDir` as a whole.
base::Error storeIdentity(const std::string& stateDir, const DeviceState& state);

}  // namespace identity
