// The migration probe marker: which phase of the move from the legacy agent
// an imported identity is in.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "base/error.h"
#include "base/json.h"

namespace migration {

inline constexpr const char* kMigrationProbeFile = "migration-probe.json";

inline constexpr const char* kPhaseProbe = "probe";
inline constexpr const char* kPhaseActivating = "activating";
inline constexpr const char* kPhaseActive = "active";

inline constexpr const char* kProbeUnavailable =
    "migration probe marker unavailable; activation refused";
inline constexpr const char* kProbeNotAuthorized =
    "imported identity is not authorized for probe-only mode";

// "migration-probe.json" in the state directory.
struct MigrationProbe {
  int64_t Schema = 0;
  std::string Phase;
  std::string DeviceID;
  std::string Nonce;  // lower-case UUID text, fixed for the whole migration

  static constexpr auto jsonFields() {
    using base::json::field;
    return std::make_tuple(
        field("schema", &MigrationProbe::Schema), field("phase", &MigrationProbe::Phase),
        field("device_id", &MigrationProbe::DeviceID), field("nonce", &MigrationProbe::Nonce));
  }
};

// Loads the marker of `stateDir` for the device `deviceID`. Any failure to
// read or decode it is "migration probe marker unavailable; activation
// refused"; a marker of another schema, phase or device, or with a malformed
// nonce, or an invalid expected identifier, is "imported identity is not
// authorized for probe-only mode". `out` holds what was read in both cases.
base::Error loadMigrationProbe(const std::string& stateDir, const std::string& deviceID,
                               MigrationProbe& out);

}  // namespace migration
