/*
 * Loads "migration-probe.json" and accepts it only with schema 1, a known phase, this device's
 * identifier and a valid nonce. A read failure and a rejection give different errors.
 */
#include "migration/migration_probe.h"

#include "base/validators.h"
#include "base/winpath.h"
#include "product/local_state.h"

namespace migration {

namespace {

bool knownPhase(const std::string& phase) {
  return phase == kPhaseProbe || phase == kPhaseActivating || phase == kPhaseActive;
}

}  // namespace

base::Error loadMigrationProbe(const std::string& stateDir, const std::string& deviceID,
                               MigrationProbe& out) {
  // Reset first, so nothing from the caller's earlier value survives a failed read.
  out = MigrationProbe{};
  if (product::readLocalJSON(base::winpath::join(stateDir, kMigrationProbeFile), out))
    return base::Error::New(kProbeUnavailable);
  if (out.Schema != 1 || !knownPhase(out.Phase) || out.DeviceID != deviceID ||
      !base::validDeviceID(deviceID) || !base::validDeviceID(out.Nonce))
    return base::Error::New(kProbeNotAuthorized);
  return base::Error();
}

}  // namespace migration
