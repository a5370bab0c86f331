// Lock recovery on a simulated machine: real backups of a small
// installation and its configuration, a status file written by hand as a
// repair outside the agent would leave it, and the refusals that keep the
// lock; then the difference labels drawn from the newest backup.
#include "rustdesk_update/update_recovery.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "platform/system_error.h"
#include "product/layout.h"
#include "product/local_state.h"
#include "rustdesk_update/config_trees.h"
#include "rustdesk_update/update_backup.h"
#include "support/sim_machine.h"

namespace {

namespace ru = rustdesk_update;
using dravix::testing::SimMachine;
using platform::sim::FaultAction;

// The simulated installation and its LocalService configuration tree, which the backups copy and
// recovery checks.
const std::string kInstall = "C:\\Program Files\\RustDesk";
const std::string kExe = kInstall + "\\RustDesk.exe";
const std::string kDll = kInstall + "\\librustdesk.dll";
const std::string kTree =
    "C:\\Windows\\ServiceProfiles\\LocalService\\AppData\\Roaming\\RustDesk\\config";
const std::string kToml = kTree + "\\RustDesk.toml";
const std::string kPeerToml = kTree + "\\peers\\abc.toml";
const product::ProductLayout kLayout = product::productLayout("C:\\Program Files", "C:\\ProgramData");
const std::string kParent = kLayout.BackupsDir + "\\rustdesk";
// A backup folder named with the required prefix, sitting directly under kParent. Recovery moves
// the lock into it as kVerifiedLock.
const std::string kBackup = kParent + "\\rustdesk-update-4f2a91";
const std::string kLock = kLayout.StateDir + "\\native-update.lock";
const std::string kVerifiedLock = kBackup + "\\verified-rollback.lock";
const std::string kStatus = kLayout.StateDir + "\\update-status.json";
const std::string kVersion = "1.5.0.7";

// The labels name the keys that differ, with table keys written as "options.key".
const std::string kConfigText = R"(id = "123456789"
password = "pw"
salt = "s1"
relay-server = "relay.example"

[options]
custom-rendezvous-server = "rv.example"
local-ip-addr = "192.168.1.20"
)";

// Turns an empty error into "no error", so it compares as one string with the refusal texts.
std::string textOf(const base::Error& err) { return err ? err.text() : "no error"; }

// A Windows path inside a JSON string.
std::string jsonPath(const std::string& path) {
  std::string out;
  for (char c : path) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// The status a repair outside the agent leaves, written by hand.
std::string statusText(const std::string& outcome, const std::string& backup,
                       bool preserved = true, const std::string& previous = kVersion,
                       const std::string& installed = kVersion) {
  return R"({"tool":"dRAVix native RustDesk update pilot","agent_version":"0.9.0",)"
         R"("outcome":")" +
         outcome + R"(","previous_version":")" + previous + R"(","installed_version":")" +
         installed + R"(","backup":")" + jsonPath(backup) +
         R"(","configuration_preserved":)" + (preserved ? "true" : "false") + "}";
}

// Every file and directory of drive C: with its content, below the seams.
std::map<std::string, std::string> driveContents(const SimMachine& m) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  const fs::path root = m.hostPath("C:\\");
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    std::string rel = fs::relative(e.path(), root).string();
    if (e.is_symlink() || e.is_directory()) {
      out[rel] = e.is_symlink() ? "<link>" : "<dir>";
      continue;
    }
    std::ifstream in(e.path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    out[rel] = bytes.str();
  }
  return out;
}

// Sets a directory's last-write time below the seams, in whole seconds.
void setWriteTime(const SimMachine& m, const std::string& path, std::time_t seconds) {
  const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, m.hostPath(path).c_str(), times, 0), 0) << path;
}

// Writes three program files and three configuration files: two at the top of the tree and one
// under peers.
void plantInstallation(SimMachine& m) {
  m.writeFile(kExe, "MZ RustDesk 1.5.0.7");
  m.writeFile(kDll, "MZ library");
  m.writeFile(kInstall + "\\lang\\pl.json", "{}");
  m.writeFile(kToml, kConfigText);
  m.writeFile(kTree + "\\RustDesk2.toml", "[options]\nrelay-server = \"relay.example\"\n");
  m.writeFile(kPeerToml, "password = \"peer\"\n");
}

// A backup of the installation and the configuration tree.
void makeBackup(const std::string& dir) {
  // Tree 0 is the installation and tree 1 is the configuration, in the order given; copyOf uses
  // these indexes.
  auto made = ru::backupUpdateTrees(dir, {kInstall, kTree});
  ASSERT_FALSE(made.error) << made.error.text();
}

ru::updateBackup readManifest(const SimMachine& m, const std::string& dir) {
  ru::updateBackup manifest;
  // The decode uses LocalState mode, which the refusal cases show rejects unknown keys and files
  // over 64 KiB.
  auto err = base::json::decode(m.readFile(dir + "\\snapshot.json"), manifest,
                                base::json::DecodeMode::LocalState);
  EXPECT_FALSE(err) << textOf(err);
  return manifest;
}

void writeManifest(SimMachine& m, const std::string& dir, const ru::updateBackup& manifest) {
  auto encoded = base::json::encode(manifest);
  ASSERT_TRUE(encoded.ok()) << encoded.error().text();
  m.writeFile(dir + "\\snapshot.json", *encoded);
}

// Changes every record of the manifest whose source is `source`.
void editRecord(SimMachine& m, const std::string& source,
                const std::function<void(ru::updateBackupFile&)>& edit) {
  // Always edits the kBackup manifest, and fails the test if no record has the given source.
  auto manifest = readManifest(m, kBackup);
  bool found = false;
  for (auto& f : manifest.Files) {
    if (f.Source != source) continue;
    edit(f);
    found = true;
  }
  ASSERT_TRUE(found) << source;
  writeManifest(m, kBackup, manifest);
}

// Changes one byte of a file below the seams, keeping its size.
void flipByte(SimMachine& m, const std::string& path) {
  std::string bytes = m.readFile(path);
  ASSERT_FALSE(bytes.empty()) << path;
  // Flipping bit 0x20 of the middle byte keeps the size, so only a content hash can catch the
  // change.
  bytes[bytes.size() / 2] ^= 0x20;
  m.writeFile(path, bytes);
}

std::string copyOf(const std::string& dir, int tree, const std::string& rel) {
  // For example, copyOf(kBackup, 0, "librustdesk.dll") gives kBackup + "\files\0\librustdesk.dll".
  return dir + "\\files\\" + std::to_string(tree) + "\\" + rel;
}

// A machine left by an unconfirmed update that a repair rolled back: the
// installation as backed up, a recoverable status and the lock.
void plantRecoverable(SimMachine& m) {
  // The backup is made after the files are written, so its records match the installation. The
  // status and the lock come last.
  plantInstallation(m);
  makeBackup(kBackup);
  m.writeFile(kStatus, statusText(ru::kOutcomeRolledBackRequiresInspection, kBackup));
  m.writeFile(kLock, "");
}

base::Error recover() {
  return ru::recoverVerifiedUpdateLock(kLayout.StateDir, kLayout.BackupsDir, kExe, kVersion);
}

// The expectations show that the backup path is cleaned of separators, "." and "..". After
// cleaning, it must be a direct child of kParent, with the parent in exact case and a lower-case
// "rustdesk-update-" prefix. The outcome, preserved configuration and both versions must also
// match.
TEST(UpdateRecovery, ReportRecoverableOnlyForAConfirmedRollbackBesideTheOtherBackups) {
  ru::UpdatePilotReport good;
  good.Outcome = ru::kOutcomeRolledBackRequiresInspection;
  good.ConfigurationPreserved = true;
  good.PreviousVersion = kVersion;
  good.InstalledVersion = kVersion;
  good.Backup = kBackup;
  struct Case {
    const char* name;
    std::function<void(ru::UpdatePilotReport&)> change;
    bool recoverable;
  };
  const std::vector<Case> cases = {
      {"as written", [](ru::UpdatePilotReport&) {}, true},
      {"trailing separator", [](ru::UpdatePilotReport& r) { r.Backup += "\\"; }, true},
      {"forward slashes",
       [](ru::UpdatePilotReport& r) {
         std::replace(r.Backup.begin(), r.Backup.end(), '\\', '/');
       },
       true},
      {"a detour that cleans away",
       [](ru::UpdatePilotReport& r) { r.Backup = kParent + "\\x\\..\\.\\rustdesk-update-4f2a91"; },
       true},
      {"the normal unconfirmed outcome",
       [](ru::UpdatePilotReport& r) { r.Outcome = ru::kOutcomeRequiresInspection; }, false},
      {"updated", [](ru::UpdatePilotReport& r) { r.Outcome = ru::kOutcomeUpdated; }, false},
      {"configuration not preserved",
       [](ru::UpdatePilotReport& r) { r.ConfigurationPreserved = false; }, false},
      {"previous version other",
       [](ru::UpdatePilotReport& r) { r.PreviousVersion = "1.5.0.6"; }, false},
      {"installed version other",
       [](ru::UpdatePilotReport& r) { r.InstalledVersion = "1.5.1.68"; }, false},
      {"parent in other letters",
       [](ru::UpdatePilotReport& r) {
         r.Backup = kLayout.BackupsDir + "\\RustDesk\\rustdesk-update-4f2a91";
       },
       false},
      {"backup outside the parent",
       [](ru::UpdatePilotReport& r) { r.Backup = "C:\\ProgramData\\rustdesk-update-4f2a91"; },
       false},
      {"backup one level too deep",
       [](ru::UpdatePilotReport& r) { r.Backup = kBackup + "\\rustdesk-update-x"; }, false},
      {"the parent itself", [](ru::UpdatePilotReport& r) { r.Backup = kParent; }, false},
      {"climbing out after the name",
       [](ru::UpdatePilotReport& r) { r.Backup = kBackup + "\\..\\..\\rustdesk-update-x"; },
       false},
      {"name without the prefix",
       [](ru::UpdatePilotReport& r) { r.Backup = kParent + "\\manual-4f2a91"; }, false},
      {"prefix in other letters",
       [](ru::UpdatePilotReport& r) { r.Backup = kParent + "\\RustDesk-Update-4f2a91"; },
       false},
      {"relative backup",
       [](ru::UpdatePilotReport& r) { r.Backup = "rustdesk\\rustdesk-update-4f2a91"; }, false},
      {"no backup", [](ru::UpdatePilotReport& r) { r.Backup.clear(); }, false},
  };
  for (const auto& c : cases) {
    ru::UpdatePilotReport report = good;
    c.change(report);
    EXPECT_EQ(ru::rollbackReportRecoverable(kVersion, kParent, report), c.recoverable) << c.name;
  }
  // The expected parent is cleaned too.
  EXPECT_TRUE(ru::rollbackReportRecoverable(kVersion, kParent + "\\", good));
  // The expected version that the caller passes must equal the versions in the report.
  EXPECT_FALSE(ru::rollbackReportRecoverable("1.5.0.8", kParent, good));
}

TEST(UpdateRecovery, VerifiedBackupTakesTheLock) {
  struct Case {
    const char* name;
    std::function<void(SimMachine&)> arrange;
  };
  const std::vector<Case> cases = {
      {"intact backup", [](SimMachine&) {}},
      {"over a lock an earlier recovery left",
       [](SimMachine& m) { m.writeFile(kVerifiedLock, "an earlier lock"); }},
      {"backup named with a detour",
       [](SimMachine& m) {
         m.writeFile(kStatus, statusText(ru::kOutcomeRolledBackRequiresInspection,
                                         kParent + "\\x\\..\\rustdesk-update-4f2a91\\"));
       }},
      // The configuration may move on after a rollback; only program files
      // must be the ones backed up.
      {"configuration changed since", [](SimMachine& m) { flipByte(m, kToml); }},
      {"executable named in other letters",
       [](SimMachine& m) {
         editRecord(m, kExe, [](ru::updateBackupFile& f) {
           f.Source = "C:\\PROGRAM FILES\\rustdesk\\rustdesk.EXE";
         });
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimMachine m;
    plantRecoverable(m);
    // Distinctive lock content shows that recovery moves this file rather than creating a new one.
    m.writeFile(kLock, "lock of the failed attempt");
    c.arrange(m);
    auto before = driveContents(m);

    EXPECT_EQ(textOf(recover()), "no error");
    EXPECT_FALSE(m.exists(kLock));
    ASSERT_TRUE(m.exists(kVerifiedLock));
    EXPECT_EQ(m.readFile(kVerifiedLock), "lock of the failed attempt");
    // Nothing else moved.
    auto after = driveContents(m);
    // Host-relative paths use forward slashes. The lock leaves the state folder and appears only
    // inside the backup; every other entry must match the snapshot.
    const std::string lockRel = "ProgramData/dRAVix/Agent/state/native-update.lock";
    const std::string verifiedRel =
        "ProgramData/dRAVix/Agent/backups/rustdesk/rustdesk-update-4f2a91/verified-rollback.lock";
    ASSERT_EQ(before.erase(lockRel), 1u);
    // Plain erase, not asserted, because only the "earlier lock" case has this file beforehand.
    before.erase(verifiedRel);
    ASSERT_EQ(after.erase(verifiedRel), 1u);
    EXPECT_EQ(before, after);
  }
}

TEST(UpdateRecovery, EveryRefusalKeepsTheLockAndChangesNothing) {
  struct Case {
    const char* name;
    std::function<void(SimMachine&)> arrange;
    // A case expects either the exact text or, when code is nonzero, a system code on the error.
    std::string text;   // the whole error text, or
    uint32_t code = 0;  // the system code
  };
  const std::string outside = "C:\\ProgramData\\elsewhere\\rustdesk-update-77";
  const std::string unprefixed = kParent + "\\manual-77";
  // Every case starts from a recoverable machine, so each refusal comes from its own arrangement
  // alone.
  const std::vector<Case> cases = {
      {"no status", [](SimMachine& m) { std::filesystem::remove(m.hostPath(kStatus)); },
       ru::kPreviousReportUnavailable},
      {"status that is not JSON", [](SimMachine& m) { m.writeFile(kStatus, "{\"outcome\":"); },
       ru::kPreviousReportUnavailable},
      {"status with a key of its own",
       [](SimMachine& m) {
         std::string text = statusText(ru::kOutcomeRolledBackRequiresInspection, kBackup);
         text.insert(1, "\"repaired_by\":\"x\",");
         m.writeFile(kStatus, text);
       },
       ru::kPreviousReportUnavailable},
      {"the normal unconfirmed outcome",
       [](SimMachine& m) {
         m.writeFile(kStatus, statusText(ru::kOutcomeRequiresInspection, kBackup));
       },
       ru::kRollbackNotConfirmed},
      {"configuration not preserved",
       [](SimMachine& m) {
         m.writeFile(kStatus,
                     statusText(ru::kOutcomeRolledBackRequiresInspection, kBackup, false));
       },
       ru::kRollbackNotConfirmed},
      {"another version installed now",
       [](SimMachine& m) {
         m.writeFile(kStatus, statusText(ru::kOutcomeRolledBackRequiresInspection, kBackup, true,
                                         "1.5.0.6", "1.5.0.6"));
       },
       ru::kRollbackNotConfirmed},
      // Intact backups, only in the wrong place or under the wrong name.
      {"backup outside the backups",
       [&](SimMachine& m) {
         makeBackup(outside);
         m.writeFile(kStatus, statusText(ru::kOutcomeRolledBackRequiresInspection, outside));
       },
       ru::kRollbackNotConfirmed},
      {"backup without the prefix",
       [&](SimMachine& m) {
         makeBackup(unprefixed);
         m.writeFile(kStatus, statusText(ru::kOutcomeRolledBackRequiresInspection, unprefixed));
       },
       ru::kRollbackNotConfirmed},
      {"parent in other letters",
       [](SimMachine& m) {
         m.writeFile(kStatus,
                     statusText(ru::kOutcomeRolledBackRequiresInspection,
                                kLayout.BackupsDir + "\\RUSTDESK\\rustdesk-update-4f2a91"));
       },
       ru::kRollbackNotConfirmed},
      {"backup through a junction",
       [](SimMachine& m) {
         m.makeDirectories("C:\\Elsewhere");
         m.makeJunction(kParent + "\\rustdesk-update-linked", "C:\\Elsewhere");
         m.writeFile(kStatus, statusText(ru::kOutcomeRolledBackRequiresInspection,
                                         kParent + "\\rustdesk-update-linked"));
       },
       product::kReparsePathRejected},
      {"no manifest",
       [](SimMachine& m) { std::filesystem::remove(m.hostPath(kBackup + "\\snapshot.json")); },
       "", platform::kErrorFileNotFound},
      {"manifest of schema 2",
       [](SimMachine& m) {
         auto manifest = readManifest(m, kBackup);
         manifest.Schema = 2;
         writeManifest(m, kBackup, manifest);
       },
       ru::kInvalidRollbackSnapshot},
      {"manifest without a schema",
       [](SimMachine& m) {
         auto manifest = readManifest(m, kBackup);
         auto encoded = base::json::encode(manifest);
         ASSERT_TRUE(encoded.ok());
         std::string text = *encoded;
         // The encoder puts the schema first. Removing its 12 characters, `{"schema":1,`, and
         // restoring the brace leaves valid JSON with no schema key.
         ASSERT_EQ(text.rfind("{\"schema\":1,", 0), 0u) << text;
         m.writeFile(kBackup + "\\snapshot.json", "{" + text.substr(12));
       },
       ru::kInvalidRollbackSnapshot},
      {"manifest of no files",
       [](SimMachine& m) { writeManifest(m, kBackup, ru::updateBackup{}); },
       ru::kInvalidRollbackSnapshot},
      {"manifest over 64 KiB",
       [](SimMachine& m) {
         // Appending 65536 spaces guarantees a file over 64 KiB while the JSON stays valid.
         m.writeFile(kBackup + "\\snapshot.json",
                     m.readFile(kBackup + "\\snapshot.json") + std::string(65536, ' '));
       },
       product::kLocalStateTooLarge},
      {"manifest with a key of its own",
       [](SimMachine& m) {
         std::string text = m.readFile(kBackup + "\\snapshot.json");
         text.insert(1, "\"made_by\":\"x\",");
         m.writeFile(kBackup + "\\snapshot.json", text);
       },
       product::kInvalidLocalJSON},
      {"copy beside the copies",
       [](SimMachine& m) {
         editRecord(m, kDll, [](ru::updateBackupFile& f) { f.Copy = kBackup + "\\snapshot.json"; });
       },
       ru::kRollbackCopyOutside},
      {"copy climbing out of the copies",
       [](SimMachine& m) {
         editRecord(m, kDll, [](ru::updateBackupFile& f) {
           f.Copy = kBackup + "\\files\\0\\..\\..\\..\\other\\librustdesk.dll";
         });
       },
       ru::kRollbackCopyOutside},
      {"copy in a look-alike folder",
       [](SimMachine& m) {
         editRecord(m, kDll,
                    [](ru::updateBackupFile& f) { f.Copy = kBackup + "\\files2\\librustdesk.dll"; });
       },
       ru::kRollbackCopyOutside},
      {"copy given relative",
       [](SimMachine& m) {
         editRecord(m, kDll, [](ru::updateBackupFile& f) { f.Copy = "files\\0\\librustdesk.dll"; });
       },
       ru::kRollbackCopyOutside},
      {"source outside the product",
       [](SimMachine& m) {
         m.writeFile("C:\\Windows\\System32\\drivers\\etc\\hosts", "127.0.0.1 localhost");
         editRecord(m, kDll, [](ru::updateBackupFile& f) {
           f.Source = "C:\\Windows\\System32\\drivers\\etc\\hosts";
         });
       },
       ru::kRollbackSourceOutside},
      {"source beside the installation",
       [](SimMachine& m) {
         editRecord(m, kDll, [](ru::updateBackupFile& f) {
           f.Source = "C:\\Program Files\\RustDeskOld\\librustdesk.dll";
         });
       },
       ru::kRollbackSourceOutside},
      {"one changed byte in a copy",
       [](SimMachine& m) { flipByte(m, copyOf(kBackup, 0, "librustdesk.dll")); },
       ru::kRollbackIntegrityMismatch},
      {"one changed byte in a configuration copy",
       [](SimMachine& m) { flipByte(m, copyOf(kBackup, 1, "RustDesk.toml")); },
       ru::kRollbackIntegrityMismatch},
      {"a copy gone",
       [](SimMachine& m) {
         std::filesystem::remove(m.hostPath(copyOf(kBackup, 0, "lang\\pl.json")));
       },
       ru::kRollbackIntegrityMismatch},
      {"a recorded size that is wrong",
       [](SimMachine& m) { editRecord(m, kDll, [](ru::updateBackupFile& f) { f.Size += 1; }); },
       ru::kRollbackIntegrityMismatch},
      {"one changed byte in an installed library", [](SimMachine& m) { flipByte(m, kDll); },
       ru::kRestoredFilesChanged},
      {"an installed file gone",
       [](SimMachine& m) { std::filesystem::remove(m.hostPath(kInstall + "\\lang\\pl.json")); },
       ru::kRestoredFilesChanged},
      {"installation listed without its executable",
       [](SimMachine& m) {
         auto manifest = readManifest(m, kBackup);
         std::erase_if(manifest.Files,
                       [](const ru::updateBackupFile& f) { return f.Source == kExe; });
         ASSERT_FALSE(manifest.Files.empty());
         writeManifest(m, kBackup, manifest);
       },
       ru::kInstalledExecutableAbsent},
      {"configuration trees that cannot be found",
       [](SimMachine& m) {
         // Finding the configuration trees fails with access denied, and that system code reaches
         // the caller.
         m.addFault("file.attributes", kTree, FaultAction::Fail, platform::kErrorAccessDenied);
       },
       "", platform::kErrorAccessDenied},
      {"a lock that cannot be moved",
       [](SimMachine& m) {
         m.addFault("file.move", kLock, FaultAction::Fail, platform::kErrorAccessDenied);
       },
       "", platform::kErrorAccessDenied},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimMachine m;
    plantRecoverable(m);
    c.arrange(m);
    auto before = driveContents(m);

    base::Error err = recover();
    if (c.code != 0) {
      EXPECT_TRUE(err.hasCode(c.code)) << textOf(err);
    } else {
      EXPECT_EQ(textOf(err), c.text);
    }
    EXPECT_TRUE(m.exists(kLock));
    // A refusal leaves every file as it was, the original lock included.
    EXPECT_EQ(driveContents(m), before);
  }
}

// Two backups of one configuration: "rustdesk-update-a" made while the
// password differed from now, "rustdesk-update-b" while the salt did.
void plantTwoBackups(SimMachine& m) {
  // Backup a is taken while the password reads "old password", and backup b while the salt reads
  // "old salt". The current file is then restored, so the single label shows which backup was
  // chosen.
  plantInstallation(m);
  auto backupWith = [&](const std::string& name, const std::string& from, const std::string& to) {
    std::string changed = kConfigText;
    changed.replace(changed.find(from), from.size(), to);
    m.writeFile(kToml, changed);
    makeBackup(kParent + "\\" + name);
  };
  backupWith("rustdesk-update-a", "\"pw\"", "\"old password\"");
  backupWith("rustdesk-update-b", "\"s1\"", "\"old salt\"");
  m.writeFile(kToml, kConfigText);
}

std::vector<std::string> labels() {
  return ru::recoveryConfigDifferences(kLayout.BackupsDir, {kTree});
}

// A later write time wins over a later name. With equal times, "rustdesk-update-a" comes first by
// path. An unprefixed directory and a prefixed plain file are ignored even though they are newest.
TEST(RecoveryConfigDifferences, NewestBackupByWriteTimeThenByPath) {
  // The three configuration files sort as RustDesk.toml, RustDesk2.toml,
  // peers\abc.toml: the main file is config-1.
  struct Case {
    const char* name;
    std::time_t a;
    std::time_t b;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"later written wins over the later name", 2000000000, 1900000000, {"config-1:password"}},
      {"later name written later", 1900000000, 2000000000, {"config-1:salt"}},
      {"equal times: first path", 2000000000, 2000000000, {"config-1:password"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimMachine m;
    plantTwoBackups(m);
    // Newer entries that are no candidates.
    m.makeDirectories(kParent + "\\manual-copy");
    m.writeFile(kParent + "\\rustdesk-update-file", "not a directory");
    setWriteTime(m, kParent + "\\manual-copy", 2100000000);
    setWriteTime(m, kParent + "\\rustdesk-update-file", 2100000000);
    setWriteTime(m, kParent + "\\rustdesk-update-a", c.a);
    setWriteTime(m, kParent + "\\rustdesk-update-b", c.b);
    EXPECT_EQ(labels(), c.want);
  }
}

TEST(RecoveryConfigDifferences, TomlFilesAnywhereBelowTheTreesAreCompared) {
  SimMachine m;
  plantInstallation(m);
  makeBackup(kBackup);
  // A changed option, a changed file below the tree, a file removed, and
  // files that are no configuration of a tree (not compared, so no label).
  std::string text = kConfigText;
  // "rv.example" is 10 characters, so only the rendezvous server value changes and config-1 gets
  // exactly one label.
  text.replace(text.find("rv.example"), 10, "rv2.example");
  m.writeFile(kToml, text);
  m.writeFile(kPeerToml, "password = \"changed\"\n");
  std::filesystem::remove(m.hostPath(kTree + "\\RustDesk2.toml"));
  m.writeFile(kInstall + "\\lang\\pl.json", "{\"changed\":1}");
  m.writeFile(kTree + "\\notes.txt", "changed");
  // RustDesk2.toml is missing, so it is labelled unreadable. The .json and .txt files are not
  // configuration and get no label.
  EXPECT_EQ(labels(), (std::vector<std::string>{"config-1:options.custom-rendezvous-server",
                                                "config-2:unreadable", "config-3:password"}));
  // Only the trees given count.
  EXPECT_EQ(ru::recoveryConfigDifferences(kLayout.BackupsDir, {kTree + "\\peers"}),
            (std::vector<std::string>{"config-1:password"}));
}

TEST(RecoveryConfigDifferences, EntryLimitOfTheBackupParent) {
  for (int fillers : {62, 63}) {
    SCOPED_TRACE(fillers);
    SimMachine m;
    plantTwoBackups(m);
    for (int i = 0; i < fillers; ++i) m.makeDirectories(kParent + "\\other-" + std::to_string(i));
    setWriteTime(m, kParent + "\\rustdesk-update-a", 2000000000);
    setWriteTime(m, kParent + "\\rustdesk-update-b", 1900000000);
    // Two backups plus 62 fillers make 64 entries, which still give labels. With 63 fillers the 65
    // entries give none at all.
    if (fillers + 2 <= 64) {
      EXPECT_EQ(labels(), (std::vector<std::string>{"config-1:password"}));
    } else {
      EXPECT_TRUE(labels().empty());
    }
  }
}

TEST(RecoveryConfigDifferences, AnyDoubtGivesNoLabels) {
  struct Case {
    const char* name;
    std::function<void(SimMachine&)> arrange;
  };
  // Wraps a manifest edit as an arrangement that reads, changes and writes back the kBackup
  // manifest.
  auto edit = [](const std::function<void(ru::updateBackup&)>& change) {
    return [change](SimMachine& m) {
      auto manifest = readManifest(m, kBackup);
      change(manifest);
      writeManifest(m, kBackup, manifest);
    };
  };
  // Applies a record change only to the main configuration file's entries.
  auto editToml = [&](const std::function<void(ru::updateBackupFile&)>& change) {
    return edit([change](ru::updateBackup& manifest) {
      for (auto& f : manifest.Files)
        if (f.Source == kToml) change(f);
    });
  };
  const std::vector<Case> cases = {
      {"no backup parent",
       [](SimMachine& m) { std::filesystem::remove_all(m.hostPath(kParent)); }},
      {"a parent that cannot be listed",
       [](SimMachine& m) {
         m.addFault("file.list", kParent, FaultAction::Fail, platform::kErrorAccessDenied);
       }},
      {"no backup directory",
       [](SimMachine& m) {
         std::filesystem::rename(m.hostPath(kBackup), m.hostPath(kParent) + "/manual-4f2a91");
       }},
      {"backup that is a junction",
       [](SimMachine& m) {
         std::filesystem::rename(m.hostPath(kBackup), m.hostPath("C:\\ProgramData") + "/real");
         m.makeJunction(kBackup, "C:\\ProgramData\\real");
       }},
      {"manifest of schema 2", edit([](ru::updateBackup& b) { b.Schema = 2; })},
      {"manifest of no files", edit([](ru::updateBackup& b) { b.Files.clear(); })},
      {"manifest over 64 KiB",
       [](SimMachine& m) {
         m.writeFile(kBackup + "\\snapshot.json",
                     m.readFile(kBackup + "\\snapshot.json") + std::string(65536, ' '));
       }},
      {"changed configuration copy",
       [](SimMachine& m) { flipByte(m, copyOf(kBackup, 0, "RustDesk.toml")); }},
      {"configuration copy outside the copies",
       editToml([](ru::updateBackupFile& f) { f.Copy = kBackup + "\\snapshot.json"; })},
      {"configuration recorded over 4 MiB",
       editToml([](ru::updateBackupFile& f) { f.Size = 4194305; })},
      {"configuration copy that cannot be parsed",
       [&](SimMachine& m) {
         std::string copy = copyOf(kBackup, 0, "RustDesk.toml");
         m.writeFile(copy, "id = ");
         // The copy is rehashed and its record updated, so integrity checks pass and only parsing
         // can fail.
         auto hashed = ru::hashUpdateFile(copy);
         ASSERT_FALSE(hashed.error);
         editToml([&](ru::updateBackupFile& f) {
           f.Hash = hashed.hashed.hash;
           f.Size = static_cast<int64_t>(hashed.hashed.size);
         })(m);
       }},
      {"one file recorded twice, in other letters",
       edit([](ru::updateBackup& b) {
         // Adds a second record for the same file under an upper-case name, which the comparison
         // must treat as a doubt.
         for (const auto& f : b.Files) {
           if (f.Source != kToml) continue;
           ru::updateBackupFile again = f;
           again.Source = kTree + "\\RUSTDESK.TOML";
           b.Files.push_back(again);
           break;
         }
       })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimMachine m;
    plantInstallation(m);
    // Only the configuration tree: its files are what the labels read.
    auto made = ru::backupUpdateTrees(kBackup, {kTree});
    ASSERT_FALSE(made.error) << made.error.text();
    // A new id makes a difference that shows as a label before each arrangement.
    m.writeFile(kToml, "id = \"987654321\"\n");
    ASSERT_FALSE(labels().empty()) << "the arranged difference shows before the change";
    c.arrange(m);
    EXPECT_TRUE(labels().empty());
  }
}

TEST(RecoveryConfigDifferences, AtMost32ConfigurationFiles) {
  // Only peers files exist; 100.toml sorts first, so its changed password is config-1. With 32
  // files it is labelled; at 33 nothing is.
  for (int files : {32, 33}) {
    SCOPED_TRACE(files);
    SimMachine m;
    for (int i = 0; i < files; ++i)
      m.writeFile(kTree + "\\peers\\" + std::to_string(100 + i) + ".toml", "password = \"p\"\n");
    auto made = ru::backupUpdateTrees(kBackup, {kTree});
    ASSERT_FALSE(made.error) << made.error.text();
    m.writeFile(kTree + "\\peers\\100.toml", "password = \"q\"\n");
    if (files <= 32) {
      EXPECT_EQ(labels(), (std::vector<std::string>{"config-1:password"}));
    } else {
      EXPECT_TRUE(labels().empty());
    }
  }
}

}  // namespace
