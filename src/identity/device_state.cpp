/*
 * Reads, creates and guards the device identity file of a state directory. loadIdentity reads the
 * file or creates it once with a fresh random identifier, and loadCycleIdentity adds the rules
 * that tie it to the migration marker. A missing file is told apart from other failures by the two
 * not-found codes, so only a truly absent file leads to creation or to a false marker answer.
 */
#include "identity/device_state.h"

#include <array>

#include "base/uuid.h"
#include "base/validators.h"
#include "base/winpath.h"
#include "product/local_state.h"
#include "migration/migration_probe.h"
#include "platform/files.h"
#include "platform/random.h"
#include "platform/system_error.h"

namespace identity {

namespace {

bool notFound(const base::Error& err) {
  return err.hasCode(platform::kErrorFileNotFound) || err.hasCode(platform::kErrorPathNotFound);
}

std::string identityPath(const std::string& stateDir) {
  return base::winpath::join(stateDir, kIdentityFile);
}

// Whether the migration marker exists, looking at the name itself (a link
// counts as present and is not followed).
base::Result<bool> markerPresent(const std::string& stateDir) {
  auto attrs =
      platform::fileAttributes(base::winpath::join(stateDir, migration::kMigrationProbeFile));
  if (attrs.ok()) return true;
  if (notFound(attrs.error())) return false;
  return attrs.error();
}

}  // namespace

base::Result<std::string> newDeviceID() {
  auto bytes = platform::randomBytes(16);
  if (!bytes.ok()) return bytes.error();
  // Checked before copying into the fixed 16-byte array: more bytes would write past it, and fewer
  // would leave zeros in the identifier.
  if (bytes->size() != 16) return base::Error::New("random source returned too few bytes");
  std::array<uint8_t, 16> raw{};
  std::copy(bytes->begin(), bytes->end(), raw.begin());
  return base::uuidV4FromBytes(raw);
}

base::Result<DeviceState> loadIdentity(const std::string& stateDir) {
  const std::string path = identityPath(stateDir);
  for (;;) {
    DeviceState state;
    auto err = product::readLocalJSON(path, state);
    if (!err) {
      // A file that exists but has another schema or a malformed identifier is an error and is
      // never replaced by a new identity.
      if (state.Schema != 1 || !base::validDeviceID(state.DeviceID))
        return base::Error::New(kInvalidStoredIdentity);
      return state;
    }
    // Only an absent file leads on to creation; any other read or decode failure is returned, so
    // an existing file is never overwritten.
    if (!notFound(err)) return err;

    auto id = newDeviceID();
    if (!id.ok()) return id.error();
    DeviceState fresh;
    fresh.Schema = 1;
    fresh.DeviceID = *id;
    auto encoded = base::json::encode(fresh);
    if (!encoded.ok()) return encoded.error();
    // Written aside and moved into place without replacing: a crash leaves
    // no file at all, and a refused move means another process created the
    // identity meanwhile, so it is read again from the top.
    auto created = product::createLocalFileOnce(path, *encoded + "\n");
    if (!created.error) return fresh;
    // Only a refused move with an exists code means another process created the file first, so the
    // loop reads that file; a failure at any other step is returned.
    const bool appeared = created.failedStep == product::CreateOnceResult::Step::Move &&
                          (created.error.hasCode(platform::kErrorAlreadyExists) ||
                           created.error.hasCode(platform::kErrorFileExists));
    if (!appeared) return created.error;
  }
}

base::Result<DeviceState> loadCycleIdentity(const std::string& stateDir, bool allowNew) {
  auto marker = markerPresent(stateDir);
  if (!marker.ok()) return marker.error();

  DeviceState state;
  // With a marker present no identity is created even when allowNew is set, and the stored
  // identity must already carry a CSR.
  if (allowNew && !*marker) {
    auto loaded = loadIdentity(stateDir);
    if (!loaded.ok()) return loaded.error();
    state = std::move(*loaded);
  } else {
    if (auto err = product::readLocalJSON(identityPath(stateDir), state)) return err;
    if (state.Schema != 1 || !base::validDeviceID(state.DeviceID) || state.CSR.empty())
      return base::Error::New(kIdentityIncomplete);
  }

  // An imported identity needs the migration probe for its identifier to load; a non-imported
  // identity found together with a marker is refused. A freshly created identity has LegacyKey
  // unset and passes only because no marker was seen.
  if (state.LegacyKey) {
    migration::MigrationProbe probe;
    if (auto err = migration::loadMigrationProbe(stateDir, state.DeviceID, probe)) return err;
  } else if (*marker) {
    return base::Error::New(kMarkerDisagrees);
  }
  return state;
}

base::Error storeIdentity(const std::string& stateDir, const DeviceState& state) {
  return product::writeLocalJSON(identityPath(stateDir), state);
}

}  // namespace identity
