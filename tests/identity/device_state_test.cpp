// The identity store on a simulated machine: creation, the stored record's
// checks, the guarded loader with the migration marker, crash safety and two
// processes creating the identity at once.
#include "identity/device_state.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/validators.h"
#include "migration/migration_probe.h"
#include "platform/files.h"
#include "platform/system_error.h"
#include "support/child_process.h"
#include "support/sim_machine.h"

namespace {

// A lowercase version-4 identifier: index 14 holds the version digit '4' and index 19 the variant
// digit '8', so it passes the same shape checks a freshly created identifier must pass.
constexpr const char* kDeviceID = "5d4c3b2a-1f0e-4d9c-8b7a-6f5e4d3c2b1a";
constexpr const char* kNonce = "9a8b7c6d-5e4f-4a3b-9c2d-1e0f9a8b7c6d";

class DeviceStateTest : public dravix::testing::SimMachineTest {
 protected:
  const std::string dir = "C:\\ProgramData\\dRAVix\\Agent\\state";
  const std::string identityPath = dir + "\\identity.json";
  const std::string markerPath = dir + "\\migration-probe.json";
  void SetUp() override { sim.makeDirectories(dir); }

  void storeIdentity(const std::string& json) { sim.writeFile(identityPath, json); }
  // Builds a stored record with keys in a fixed order, e.g. identityJSON(true, true) gives
  // {"schema":1,"legacy_key":true,"device_id":"5d4c…","csr":"x"}; the CSR value is only a
  // placeholder for its presence.
  static std::string identityJSON(bool legacy, bool withCSR, const std::string& id = kDeviceID) {
    std::string s = "{\"schema\":1";
    if (legacy) s += ",\"legacy_key\":true";
    s += ",\"device_id\":\"" + id + "\"";
    if (withCSR) s += ",\"csr\":\"" + std::string("x") + "\"";
    return s + "}";
  }
  // The schema goes in unquoted, so passing "2" yields the JSON number 2 rather than a string.
  static std::string markerJSON(const std::string& schema, const std::string& phase,
                                const std::string& id, const std::string& nonce) {
    return "{\"schema\":" + schema + ",\"phase\":\"" + phase + "\",\"device_id\":\"" + id +
           "\",\"nonce\":\"" + nonce + "\"}";
  }
  // Loads the identity in a separate process, so an Exit fault ends that child instead of the
  // test, and two children can race on creation.
  dravix::testing::ChildResult loadInChild() {
    return dravix::testing::runChild({IDENTITY_LOADER, dir});
  }
};

TEST_F(DeviceStateTest, CreatesAVersion4IdentifierOnceAndLoadsItAfterwards) {
  auto first = identity::loadIdentity(dir);
  ASSERT_TRUE(first.ok()) << first.error().text();
  const std::string& id = first->DeviceID;
  ASSERT_TRUE(base::validDeviceID(id)) << id;
  // Index 14 is the version digit and index 19 the variant, which must be one of 8, 9, a or b in
  // lowercase.
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
  // A new record holds only schema and device_id, with no legacy key or CSR, and ends in a
  // newline.
  EXPECT_EQ(sim.readFile(identityPath), "{\"schema\":1,\"device_id\":\"" + id + "\"}\n");

  auto again = identity::loadIdentity(dir);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *first);
  // No temporary file is left beside it.
  auto entries = platform::listDirectory(dir);
  ASSERT_TRUE(entries.ok());
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].name, "identity.json");
}

TEST_F(DeviceStateTest, StoredRecordsThatAreRefused) {
  struct Case {
    std::string json;
    const char* want;
  };
  // Wrong schema, an uppercase identifier, an all-zero identifier or no identifier fail the
  // identity's own checks, while empty text or an unknown extra field already fail JSON parsing.
  std::vector<Case> cases = {
      {"{\"schema\":2,\"device_id\":\"" + std::string(kDeviceID) + "\"}",
       identity::kInvalidStoredIdentity},
      {"{\"schema\":1,\"device_id\":\"5D4C3B2A-1F0E-4D9C-8B7A-6F5E4D3C2B1A\"}",
       identity::kInvalidStoredIdentity},
      {"{\"schema\":1,\"device_id\":\"00000000-0000-0000-0000-000000000000\"}",
       identity::kInvalidStoredIdentity},
      {"{\"schema\":1}", identity::kInvalidStoredIdentity},
      {"", "invalid local JSON"},
      {"{\"schema\":1,\"device_id\":\"" + std::string(kDeviceID) + "\",\"other\":1}",
       "invalid local JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    storeIdentity(c.json);
    auto got = identity::loadIdentity(dir);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), c.want);
    EXPECT_EQ(sim.readFile(identityPath), c.json);  // never replaced
  }
}

// A marker file blocks creation even when new identities are allowed; a legacy key requires the
// marker for this device; an identity without a CSR is refused whether or not a marker is present.
TEST_F(DeviceStateTest, GuardedLoaderRules) {
  const std::string good = markerJSON("1", "probe", kDeviceID, kNonce);
  struct Case {
    const char* name;
    std::string identity;  // empty: no file
    std::string marker;    // empty: no marker
    bool allowNew;
    std::string want;  // empty: loads
  };
  std::vector<Case> cases = {
      {"new allowed", "", "", true, ""},
      {"no identity, no token", "", "", false, "The system cannot find the file specified."},
      {"no identity, marker present", "", good, true, "The system cannot find the file specified."},
      {"no CSR, no token", identityJSON(false, false), "", false, identity::kIdentityIncomplete},
      {"no CSR, marker", identityJSON(false, false), good, true, identity::kIdentityIncomplete},
      {"complete", identityJSON(false, true), "", false, ""},
      {"marker without legacy key", identityJSON(false, true), good, true,
       identity::kMarkerDisagrees},
      {"legacy without marker", identityJSON(true, true), "", true, migration::kProbeUnavailable},
      {"legacy, no CSR, new allowed", identityJSON(true, false), "", true,
       migration::kProbeUnavailable},
      {"legacy with its marker", identityJSON(true, true), good, false, ""},
      {"legacy, marker of another device", identityJSON(true, true),
       markerJSON("1", "active", "6e5d4c3b-2a1f-4e0d-9c8b-7a6f5e4d3c2b", kNonce), false,
       migration::kProbeNotAuthorized},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)platform::deleteFile(identityPath);  // absent in the first case
    (void)platform::deleteFile(markerPath);
    if (!c.identity.empty()) storeIdentity(c.identity);
    if (!c.marker.empty()) sim.writeFile(markerPath, c.marker);
    auto got = identity::loadCycleIdentity(dir, c.allowNew);
    if (c.want.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_TRUE(base::validDeviceID(got->DeviceID));
    } else {
      ASSERT_FALSE(got.ok());
      // Matched as a substring because the expected text may sit inside a longer message, such as
      // the system's file-not-found text.
      EXPECT_NE(got.error().text().find(c.want), std::string::npos) << got.error().text();
    }
    // Only an allowed creation makes a file.
    if (c.identity.empty()) {
      EXPECT_EQ(sim.exists(identityPath), c.want.empty());
    }
  }
}

TEST_F(DeviceStateTest, AMarkerIsSeenWithoutFollowingALink) {
  storeIdentity(identityJSON(false, true));
  // A junction to nowhere still counts as a marker.
  sim.makeJunction(markerPath, "C:\\ProgramData\\nowhere");
  // Creation is allowed here, yet the marker beside a non-legacy identity still refuses loading.
  auto got = identity::loadCycleIdentity(dir, true);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), identity::kMarkerDisagrees);
}

// A plain test with its own machine; a case that names no error expects loading to succeed, and
// the expected identifier defaults to kDeviceID.
TEST(MigrationProbe, MarkerChecks) {
  dravix::testing::SimMachine sim;
  const std::string dir = "C:\\ProgramData\\dRAVix\\Agent\\state";
  const std::string path = dir + "\\migration-probe.json";
  sim.makeDirectories(dir);
  auto marker = [](const std::string& schema, const std::string& phase, const std::string& id,
                   const std::string& nonce) {
    return "{\"schema\":" + schema + ",\"phase\":\"" + phase + "\",\"device_id\":\"" + id +
           "\",\"nonce\":\"" + nonce + "\"}";
  };
  struct Case {
    std::string text;  // empty: no file
    std::string expected = kDeviceID;
    const char* want = nullptr;
  };
  const std::string upperNonce = "9A8B7C6D-5E4F-4A3B-9C2D-1E0F9A8B7C6D";
  // Only the phases probe, activating and active pass; missing, unparsable or trailing text is
  // unavailable, while a wrong schema, phase case, uppercase or empty nonce, empty identifier or
  // another device's identifier is not authorized.
  std::vector<Case> cases = {
      {marker("1", "probe", kDeviceID, kNonce)},
      {marker("1", "activating", kDeviceID, kNonce)},
      {marker("1", "active", kDeviceID, kNonce)},
      {"", kDeviceID, migration::kProbeUnavailable},
      {"{", kDeviceID, migration::kProbeUnavailable},
      {marker("1", "probe", kDeviceID, kNonce) + "x", kDeviceID, migration::kProbeUnavailable},
      {marker("2", "probe", kDeviceID, kNonce), kDeviceID, migration::kProbeNotAuthorized},
      {marker("1", "staged", kDeviceID, kNonce), kDeviceID, migration::kProbeNotAuthorized},
      {marker("1", "Probe", kDeviceID, kNonce), kDeviceID, migration::kProbeNotAuthorized},
      {marker("1", "probe", kDeviceID, upperNonce), kDeviceID, migration::kProbeNotAuthorized},
      {marker("1", "probe", kDeviceID, ""), kDeviceID, migration::kProbeNotAuthorized},
      {marker("1", "probe", "", kNonce), "", migration::kProbeNotAuthorized},
      {marker("1", "probe", kDeviceID, kNonce), "6e5d4c3b-2a1f-4e0d-9c8b-7a6f5e4d3c2b",
       migration::kProbeNotAuthorized},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    (void)platform::deleteFile(path);  // absent in the first case
    if (!c.text.empty()) sim.writeFile(path, c.text);
    migration::MigrationProbe probe;
    auto err = migration::loadMigrationProbe(dir, c.expected, probe);
    if (!c.want) {
      EXPECT_FALSE(err) << err.text();
      // On success the nonce is kept exactly as stored.
      EXPECT_EQ(probe.Nonce, kNonce);
    } else {
      EXPECT_EQ(err.text(), c.want);
    }
  }
}

TEST_F(DeviceStateTest, ACrashBeforeTheMoveLeavesNoIdentityAndTheNextAttemptSucceeds) {
  // Each of the three steps before the record is in place is made to end the child in turn; none
  // of them may leave an identity behind.
  for (const char* op : {"file.write", "file.flush", "file.move"}) {
    SCOPED_TRACE(op);
    sim.addFault(op, dir + "\\*", platform::sim::FaultAction::Exit);
    auto crashed = loadInChild();
    // The test expects exit code 99 from a child ended by an Exit fault.
    EXPECT_EQ(crashed.exitCode, 99) << crashed.err;
    EXPECT_FALSE(sim.exists(identityPath));
  }
  // The final child is expected to create the identity normally.
  auto next = loadInChild();
  ASSERT_EQ(next.exitCode, 0) << next.err;
  // The first 36 characters of the child's output are the identifier (32 hex digits and 4 dashes);
  // the rest is its newline.
  EXPECT_NE(sim.readFile(identityPath).find(next.out.substr(0, 36)), std::string::npos);
  auto loaded = identity::loadIdentity(dir);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->DeviceID + "\n", next.out);
}

TEST_F(DeviceStateTest, ARefusedMoveLoadsTheIdentityThatAppeared) {
  // The move is refused as if another process had just created the file:
  // loading starts again and ends with an identity on disk.
  sim.addFault("file.move", dir + "\\*", platform::sim::FaultAction::Fail,
               platform::kErrorAlreadyExists);
  // After the refused move the loader tries again and returns the identity it finds on disk.
  auto got = identity::loadIdentity(dir);
  ASSERT_TRUE(got.ok()) << got.error().text();
  auto again = identity::loadIdentity(dir);
  ASSERT_TRUE(again.ok());
  // The second call only loads, so it must return the same identifier.
  EXPECT_EQ(again->DeviceID, got->DeviceID);
  // Other failures are returned, and leave nothing.
  ASSERT_FALSE(platform::deleteFile(identityPath));
  sim.addFault("file.flush", dir + "\\*", platform::sim::FaultAction::Fail,
               platform::kErrorDiskFull);
  auto failed = identity::loadIdentity(dir);
  ASSERT_FALSE(failed.ok());
  // The error keeps the platform code rather than only its text.
  EXPECT_TRUE(failed.error().hasCode(platform::kErrorDiskFull));
  EXPECT_FALSE(sim.exists(identityPath));
}

TEST_F(DeviceStateTest, TwoProcessesCreatingAtOnceEndWithOneIdentifier) {
  // Several rounds give the two racing processes more than one chance to interleave differently.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    (void)platform::deleteFile(identityPath);  // absent in the first round
    dravix::testing::Child a({IDENTITY_LOADER, dir});
    dravix::testing::Child b({IDENTITY_LOADER, dir});
    // Both children are running before either line is read, so their creations can overlap.
    std::string idA = a.readLine(), idB = b.readLine();
    EXPECT_EQ(a.wait(), 0);
    EXPECT_EQ(b.wait(), 0);
    ASSERT_TRUE(base::validDeviceID(idA)) << idA;
    // Both processes must report the same identifier, and the file must hold that single record:
    // one creation wins and the other loads its result.
    EXPECT_EQ(idA, idB);
    EXPECT_EQ(sim.readFile(identityPath), "{\"schema\":1,\"device_id\":\"" + idA + "\"}\n");
  }
}

}  // namespace
