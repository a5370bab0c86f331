// RustDesk's configuration trees on a simulated machine: discovery through
// the profile list and the Windows directory, the critical digests, the
// field digests and the names of what changed, and the service settings.
#include "rustdesk_update/config_trees.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/registry.h"
#include "platform/services.h"
#include "platform/system_error.h"
#include "support/sim_machine.h"

namespace {

namespace ru = rustdesk_update;
using dravix::testing::SimMachine;
using dravix::testing::SimMachineTest;
using platform::sim::FaultAction;

// Registry key under HKLM whose subkeys, one per SID, addProfile creates; the listing fault in
// DiscoveryFailures names it with an "HKLM\\" prefix.
constexpr const char* kProfileList = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList";
// Joined straight onto a profile folder to form its configuration tree; the leading backslash is
// the separator, so "C:\\Users\\sim-user" + kConfig gives
// C:\Users\sim-user\AppData\Roaming\RustDesk\config.
constexpr const char* kConfig = "\\AppData\\Roaming\\RustDesk\\config";
// The trees of the profiles a new machine lists, as the list spells them.
const std::string kSystemTree =
    std::string("C:\\Windows\\system32\\config\\systemprofile") + kConfig;
const std::string kLocalServiceTree =
    std::string("C:\\Windows\\ServiceProfiles\\LocalService") + kConfig;
const std::string kNetworkServiceTree =
    std::string("C:\\Windows\\ServiceProfiles\\NetworkService") + kConfig;
// The user profile's tree: the first test expects it after the system and LocalService trees, and
// most other tests plant their files here.
const std::string kUserTree = std::string("C:\\Users\\sim-user") + kConfig;

// One configuration with every fingerprinted key, a key of no interest and
// an "options" table with server keys, the local address and a key of no
// interest.
const std::string kConfigText = R"(id = "123456789"
enc_id = "00enc"
password = "pw"
salt = "s1"
key_pair = [[1, 2], [3]]
encrypted_password = "ep"
custom-rendezvous-server = "rv.example"
relay-server = "relay.example"
api-server = "https://api.example"
key = "pubkey"
allow-remote-config-modification = "Y"
force-always-relay = false
rendezvous_server = "rv.example:21116"
unrelated = 1

[options]
custom-rendezvous-server = "rv.example"
relay-server = "relay.example"
local-ip-addr = "192.168.1.20"
theme = "dark"
)";

// Replaces only the first occurrence of from. When from is missing, a non-fatal failure naming it
// is recorded and the text comes back unchanged, so a case whose search string no longer matches
// fails visibly instead of quietly testing the unchanged configuration.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Creates or opens the profile list subkey for sid with write access in the default registry view
// and, unless image is null, sets its ProfileImagePath; a null image leaves a profile with no path
// at all. A failing ASSERT here ends only this helper, not the calling test.
void addProfile(const std::string& sid, const platform::RegistryValue* image) {
  auto key = platform::createLocalMachineKey(std::string(kProfileList) + "\\" + sid,
                                             platform::kKeyWrite, platform::RegistryView::Default);
  ASSERT_TRUE(key.ok()) << key.error().text();
  if (image != nullptr) {
    ASSERT_FALSE(key->setValue("ProfileImagePath", *image));
  }
}

// Gives "no error" when err holds none, so an EXPECT_EQ against an expected error text shows a
// plain mismatch when the call succeeded.
std::string textOf(const base::Error& err) { return err ? err.text() : "no error"; }

// The sim member is the simulated machine that the files, registry keys and faults planted by each
// test go to.
class ConfigTreesTest : public SimMachineTest {};

// One entry per tree, in the spelling of the profile list: the system tree is expected as
// kSystemTree ("system32") although the folder was made as "System32", and LocalService appears
// once although S-1-5-21-8 names it again in capitals.
TEST_F(ConfigTreesTest, TreesFollowTheProfileListThenTheWindowsDirectoryOnceEach) {
  // The system profile exists once but is reached twice: through the list
  // ("%systemroot%\system32\...") and the Windows directory ("System32").
  sim.makeDirectories("C:\\Windows\\System32\\config\\systemprofile" + std::string(kConfig));
  sim.makeDirectories(kLocalServiceTree);
  sim.makeDirectories(kUserTree);
  sim.makeDirectories(std::string("C:\\Users\\second") + kConfig);
  // Stored with %SystemDrive%; the expected result holds C:\Users\second, so the expansion gives
  // C:.
  auto second = platform::RegistryValue::ExpandString("%SystemDrive%\\Users\\second");
  addProfile("S-1-5-21-7", &second);
  // The LocalService profile once more, in other letters.
  auto again = platform::RegistryValue::String("C:\\WINDOWS\\serviceprofiles\\LOCALSERVICE");
  addProfile("S-1-5-21-8", &again);
  // A profile without a configuration, and NetworkService's: skipped.
  auto empty = platform::RegistryValue::ExpandString("C:\\Users\\empty");
  addProfile("S-1-5-21-9", &empty);

  // The new machine's profiles come first, then the added one; the LocalService duplicate adds
  // nothing, and the empty profile and NetworkService have no configuration folder and are left
  // out.
  auto trees = ru::updateConfigTrees();
  ASSERT_TRUE(trees.ok()) << trees.error().text();
  EXPECT_EQ(*trees, (std::vector<std::string>{kSystemTree, kLocalServiceTree, kUserTree,
                                              std::string("C:\\Users\\second") + kConfig}));
}

// A plain TEST: each pass builds its own SimMachine inside the loop, so its files and faults end
// with that iteration and never reach the next case.
TEST(ConfigTrees, DiscoveryFailures) {
  struct Case {
    const char* name;
    std::function<void(SimMachine&)> arrange;
    std::string text;   // the whole error text, or
    // A nonzero code means only the error code is compared; with code 0 the whole error text must
    // equal text.
    uint32_t code = 0;  // the system code
  };
  const std::vector<Case> cases = {
      {"profile without an image path", [](SimMachine&) { addProfile("S-1-5-21-9", nullptr); }, "",
       platform::kErrorFileNotFound},
      {"image path that is no string",
       [](SimMachine&) {
         // A DWORD where a path string belongs gives a fixed text, not a system code.
         auto number = platform::RegistryValue::Dword(7);
         addProfile("S-1-5-21-9", &number);
       },
       "profile image path is not a string value"},
      {"configuration folder that is a file",
       [](SimMachine& m) { m.writeFile(kUserTree, "not a folder"); }, ru::kConfigNotDirectory},
      {"configuration reached through a junction",
       [](SimMachine& m) {
         // The folder above config is the junction here: config itself is a real directory behind
         // it, yet the path is still refused.
         m.makeDirectories("C:\\Elsewhere\\config");
         m.makeJunction("C:\\Users\\sim-user\\AppData\\Roaming\\RustDesk", "C:\\Elsewhere");
       },
       "reparse path rejected"},
      {"configuration folder that is a junction",
       [](SimMachine& m) {
         m.makeDirectories("C:\\Elsewhere\\config");
         // NetworkService's tree is otherwise absent and skipped; as a junction it is refused
         // instead of being skipped or followed.
         m.makeJunction(kNetworkServiceTree, "C:\\Elsewhere\\config");
       },
       "reparse path rejected"},
      {"configuration folder that cannot be examined",
       [](SimMachine& m) {
         // The attributes query for the LocalService tree fails, and its system code reaches the
         // caller unchanged.
         m.addFault("file.attributes", kLocalServiceTree, FaultAction::Fail,
                    platform::kErrorAccessDenied);
       },
       "", platform::kErrorAccessDenied},
      {"profile list that cannot be listed",
       [](SimMachine& m) {
         // Enumerating the profile list fails before any profile is read, and discovery fails with
         // that code.
         m.addFault("registry.enum", std::string("HKLM\\") + kProfileList, FaultAction::Fail,
                    platform::kErrorAccessDenied);
       },
       "", platform::kErrorAccessDenied},
      {"expansion that fails",
       [](SimMachine& m) {
         // The environment probe fails; discovery returns the probe's code rather than a path.
         m.addFault("system.probe", "environment", FaultAction::Fail, platform::kErrorAccessDenied);
       },
       "", platform::kErrorAccessDenied},
  };
  for (const auto& c : cases) {
    SimMachine machine;
    c.arrange(machine);
    auto trees = ru::updateConfigTrees();
    // ASSERT stops the whole test at the first case that unexpectedly succeeds, since the error
    // accessors below would have nothing to read.
    ASSERT_FALSE(trees.ok()) << c.name;
    if (c.code != 0) {
      EXPECT_EQ(trees.error().code(), c.code) << c.name << ": " << trees.error().text();
    } else {
      EXPECT_EQ(trees.error().text(), c.text) << c.name;
    }
  }
}

// Only files directly in a tree whose names end in .toml, in any letter case, are digested:
// .toml.bak, .txt, the peers subfolder and the folder named folder.toml are skipped. The
// LocalService file's empty id is no identity, yet the call succeeds because RustDesk.TOML in the
// user tree has one.
TEST_F(ConfigTreesTest, OnlyTomlFilesDirectlyInTheTreesAreFingerprinted) {
  sim.writeFile(kUserTree + "\\RustDesk.TOML", "id = \"123456789\"\n");
  sim.writeFile(kUserTree + "\\RustDesk2.toml", "[options]\nrelay-server = \"r\"\n");
  // Not read at all: their broken contents would fail the call.
  sim.writeFile(kUserTree + "\\RustDesk.toml.bak", "broken =");
  sim.writeFile(kUserTree + "\\peers\\x.toml", "broken =");
  sim.writeFile(kUserTree + "\\notes.txt", "broken =");
  sim.makeDirectories(kUserTree + "\\folder.toml");
  sim.writeFile(kLocalServiceTree + "\\.toml", "id = \"\"\n");

  auto digests = ru::criticalConfigurations({kUserTree, kLocalServiceTree});
  ASSERT_TRUE(digests.ok()) << digests.error().text();
  std::vector<std::string> paths;
  for (const auto& [path, digest] : *digests) {
    paths.push_back(path);
    // 64 lowercase hexadecimal characters, the length of a SHA-256 digest written in hex.
    EXPECT_EQ(digest.size(), 64u);
    EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), std::string::npos) << digest;
  }
  EXPECT_EQ(paths,
            (std::vector<std::string>{kUserTree + "\\RustDesk.TOML", kUserTree + "\\RustDesk2.toml",
                                      kLocalServiceTree + "\\.toml"}));

  // A link among the files is refused before it is read.
  sim.writeFile("C:\\Elsewhere\\real.toml", "id = \"1\"\n");
  // A junction named like a configuration file makes the whole call fail instead of being skipped
  // as something that is not a file.
  sim.makeJunction(kUserTree + "\\linked.toml", "C:\\Elsewhere\\real.toml");
  EXPECT_EQ(textOf(ru::criticalConfigurations({kUserTree}).error()), "reparse path rejected");
  // So is a tree that cannot be listed.
  EXPECT_EQ(ru::criticalConfigurations({kNetworkServiceTree}).error().code(),
            platform::kErrorPathNotFound);
}

// An empty id does not count but a following enc_id does; an integer id, an array enc_id and an id
// inside [options] do not.
TEST_F(ConfigTreesTest, AnIdentityIsANonEmptyTopLevelIdOrEncId) {
  struct Case {
    const char* toml;
    bool identity;
  };
  for (const auto& c : std::vector<Case>{
           {"id = \"123456789\"", true},
           {"enc_id = \"00abc\"", true},
           {"id = \"\"\nenc_id = \"x\"", true},
           {"id = \"\"", false},
           {"id = 123456789", false},
           {"enc_id = [\"1\"]", false},
           {"[options]\nid = \"123456789\"", false},
           {"password = \"pw\"", false},
       }) {
    // Both files are rewritten on each pass; RustDesk2.toml never holds an identity, so whether
    // criticalConfigurations succeeds depends on RustDesk.toml alone.
    sim.writeFile(kUserTree + "\\RustDesk.toml", c.toml);
    sim.writeFile(kUserTree + "\\RustDesk2.toml", "rendezvous_server = \"r\"");
    // A single file is digested without error even when it holds no identity; only the collection
    // over trees demands one.
    auto one = ru::criticalConfig(kUserTree + "\\RustDesk.toml");
    ASSERT_TRUE(one.ok()) << c.toml;
    EXPECT_EQ(one->identity, c.identity) << c.toml;
    auto all = ru::criticalConfigurations({kUserTree});
    if (c.identity) {
      EXPECT_TRUE(all.ok()) << c.toml;
    } else {
      EXPECT_EQ(textOf(all.error()), ru::kIdentityNotFound) << c.toml;
    }
  }
  // No configuration file at all: no identity either.
  sim.makeDirectories(kLocalServiceTree);
  // An existing but empty tree and an empty tree list both give the identity error, not a listing
  // error.
  EXPECT_EQ(textOf(ru::criticalConfigurations({kLocalServiceTree}).error()), ru::kIdentityNotFound);
  EXPECT_EQ(textOf(ru::criticalConfigurations({}).error()), ru::kIdentityNotFound);
}

// One file changes after the baseline: what the critical digest, the match
// and the field differences make of it. The file sorts second among the two
// files of the snapshot.
TEST_F(ConfigTreesTest, ChangesAfterTheBaseline) {
  // The untouched first file carries the identity, so every baseline and rewrite still has one;
  // changed sorts after it, which is why every label reads config-2.
  const std::string first = kUserTree + "\\RustDesk.toml";
  const std::string changed = kUserTree + "\\RustDesk2.toml";
  struct Case {
    const char* name;
    std::string after;
    bool criticalSame;
    std::vector<std::string> labels;
  };
  // Everything before the [options] header: the same top-level keys with the options table gone,
  // used by the last case.
  const std::string optionsStart = kConfigText.substr(0, kConfigText.find("[options]"));
  // Same values written otherwise (inline table, single quotes, other order, a comment) change
  // nothing, so digests follow parsed values, not text. The local address gets a label but stays
  // out of the critical digest. Options of no interest share one field, options.other, which is in
  // the critical digest, while top-level keys of no interest are in neither. Labels come in byte
  // order, e.g. options.relay-server before password.
  const std::vector<Case> cases = {
      {"the same values written otherwise",
       "# rewritten\n"
       "options = { theme = 'dark', local-ip-addr = '192.168.1.20', "
       "\"relay-server\" = \"relay.example\", custom-rendezvous-server = \"rv.example\" }\n"
       "rendezvous_server = 'rv.example:21116'\nforce-always-relay = false\n"
       "allow-remote-config-modification = \"Y\"\nkey = \"pubkey\"\n"
       "api-server = \"https://api.example\"\nrelay-server = \"relay.example\"\n"
       "custom-rendezvous-server = \"rv.example\"\nencrypted_password = \"ep\"\n"
       "key_pair = [ [ 1, 2 ], [ 3 ] ]\nsalt = 's1'\npassword = \"pw\"\nenc_id = \"00enc\"\n"
       "id = '123456789'\nunrelated = 1\n",
       true,
       {}},
      {"only the local address",
       replaced(kConfigText, "192.168.1.20", "10.0.0.5"),
       true,
       {"config-2:options.local-ip-addr"}},
      {"a new top-level key and another value of one of no interest",
       replaced(replaced(kConfigText, "unrelated = 1", "unrelated = 2"), "[options]",
                "added = true\n[options]"),
       true,
       {}},
      {"options of no interest changed, added and removed",
       replaced(replaced(kConfigText, "theme = \"dark\"", "lang = \"de\""), "[options]\n",
                "[options]\nzoom = 2\nnested.deep = 1\n"),
       false,
       {"config-2:options.other"}},
      {"fingerprinted values",
       replaced(
           replaced(replaced(kConfigText, "password = \"pw\"", "password = \"new\""),
                    "relay-server = \"relay.example\"\napi", "relay-server = \"r2\"\napi"),
           "[options]\ncustom-rendezvous-server = \"rv.example\"\nrelay-server = \"relay.example\"",
           "[options]\ncustom-rendezvous-server = \"rv.example\"\nrelay-server = \"r2\""),
       false,
       {"config-2:options.relay-server", "config-2:password", "config-2:relay-server"}},
      {"a fingerprinted key removed",
       replaced(kConfigText, "salt = \"s1\"\n", ""),
       false,
       {"config-2:salt"}},
      {"a value of another type",
       replaced(kConfigText, "= false", "= \"false\""),
       false,
       {"config-2:force-always-relay"}},
      {"the options table removed",
       optionsStart,
       false,
       {"config-2:options.custom-rendezvous-server", "config-2:options.local-ip-addr",
        "config-2:options.other", "config-2:options.relay-server"}},
  };
  for (const auto& c : cases) {
    // Restores the baseline at the start of every pass, so each case is measured against the same
    // two files.
    sim.writeFile(first, "id = \"987654321\"\n");
    sim.writeFile(changed, kConfigText);
    auto before = ru::criticalConfigurations({kUserTree});
    ASSERT_TRUE(before.ok()) << before.error().text();
    // The field digests of both files, keyed by path.
    auto snapshot = ru::captureConfigFields(*before);
    ASSERT_EQ(snapshot.size(), 2u);
    // The 13 are kConfigText's top-level keys other than unrelated; the four options are the two
    // server keys, local-ip-addr, and other, which takes theme.
    EXPECT_EQ(snapshot.at(changed).size(), 13u + 4u);  // the thirteen keys and four options
    // configurationsMatch reads the files again and compares them with the digests it is given;
    // straight after the baseline they agree.
    EXPECT_TRUE(ru::configurationsMatch(*before));
    EXPECT_TRUE(ru::configFieldDifferences(snapshot).empty());

    sim.writeFile(changed, c.after);
    auto after = ru::criticalConfig(changed);
    ASSERT_TRUE(after.ok()) << c.name << ": " << after.error().text();
    // A fresh digest of the changed file against its baseline entry; configurationsMatch has to
    // agree with it.
    EXPECT_EQ(after->digest == before->at(changed), c.criticalSame) << c.name;
    EXPECT_EQ(ru::configurationsMatch(*before), c.criticalSame) << c.name;
    EXPECT_EQ(ru::configFieldDifferences(snapshot), c.labels) << c.name;
  }
}

TEST_F(ConfigTreesTest, UnreadableFilesAreNamedNotFatal) {
  for (const char* name : {"a.toml", "b.toml", "c.toml"})
    sim.writeFile(kUserTree + "\\" + name, "id = \"123456789\"\n");
  auto digests = ru::criticalConfigurations({kUserTree});
  ASSERT_TRUE(digests.ok());
  // A file that cannot be read when the snapshot is taken is left out of it.
  ru::CriticalDigests withBroken = *digests;
  // Adds d.toml to the digests by hand; the text then written is an incomplete key-value line, so
  // captureConfigFields cannot parse it and leaves the file out instead of failing.
  withBroken[kUserTree + "\\d.toml"] = std::string(64, '0');
  sim.writeFile(kUserTree + "\\d.toml", "id =");
  auto snapshot = ru::captureConfigFields(withBroken);
  EXPECT_EQ(snapshot.size(), 3u);
  EXPECT_EQ(snapshot.count(kUserTree + "\\d.toml"), 0u);

  // After the snapshot, b.toml (config-2) is deleted and c.toml (config-3) gets a duplicate key
  // and cannot be parsed; both are labelled unreadable, and the unchanged a.toml gives no label.
  ASSERT_FALSE(platform::deleteFile(kUserTree + "\\b.toml"));
  sim.writeFile(kUserTree + "\\c.toml", "id = \"123456789\"\nid = \"again\"\n");
  EXPECT_EQ(ru::configFieldDifferences(snapshot),
            (std::vector<std::string>{"config-2:unreadable", "config-3:unreadable"}));
  // The deleted file makes the recorded digests disagree with the disk, while an empty map has
  // nothing to disagree with and matches.
  EXPECT_FALSE(ru::configurationsMatch(*digests));
  EXPECT_TRUE(ru::configurationsMatch({}));
}

// All forty field digests change, but the labels stop at 32: the twenty of one.toml (config-1) and
// the first twelve of two.toml, 20 + 12 = 32.
TEST_F(ConfigTreesTest, FortyChangedFieldsGiveThirtyTwoLabels) {
  // Twenty fields in each of two files: the thirteen keys and seven options.
  std::string before, after;
  std::vector<std::string> names;
  auto add = [&](const std::string& field) { names.push_back(field); };
  for (const char* key : ru::kIdentityKeys) add(key);
  for (const char* key : ru::kServerKeys) add(key);
  for (const char* key : ru::kServerKeys) add(std::string("options.") + key);
  ASSERT_EQ(names.size(), 20u);
  // Builds a document giving every name the same string value: top-level keys first, then an
  // [options] table with the names that carry the options. prefix.
  auto document = [&](const std::string& value) {
    std::string top, options;
    for (const auto& n : names) {
      // rfind at position 0 matches only a prefix; substr(8) drops the 8 characters of "options.".
      if (n.rfind("options.", 0) == 0)
        options += n.substr(8) + " = \"" + value + "\"\n";
      else
        top += n + " = \"" + value + "\"\n";
    }
    return top + "[options]\n" + options;
  };
  sim.writeFile(kUserTree + "\\one.toml", document("before"));
  sim.writeFile(kUserTree + "\\two.toml", document("before"));
  auto digests = ru::criticalConfigurations({kUserTree});
  ASSERT_TRUE(digests.ok()) << digests.error().text();
  auto snapshot = ru::captureConfigFields(*digests);
  sim.writeFile(kUserTree + "\\one.toml", document("after"));
  sim.writeFile(kUserTree + "\\two.toml", document("after"));

  // Within a file, labels come in byte order of the field name, so the names are sorted before the
  // prefixes are added.
  std::sort(names.begin(), names.end());
  std::vector<std::string> want;
  for (const auto& n : names) want.push_back("config-1:" + n);
  for (std::size_t i = 0; i < 12; ++i) want.push_back("config-2:" + names[i]);
  EXPECT_EQ(ru::configFieldDifferences(snapshot), want);
}

TEST_F(ConfigTreesTest, FilesAreReadWholeUpToTheLimitThroughTheirOwnHandle) {
  const std::string path = kUserTree + "\\RustDesk.toml";
  // The '#' opens a comment and resize pads it with 'x' to exactly kMaxConfigurationBytes, so the
  // file at the limit is still valid TOML; one more 'x' puts it one byte over.
  std::string atLimit = "id = \"123456789\"\n#";
  atLimit.resize(ru::kMaxConfigurationBytes, 'x');
  sim.writeFile(path, atLimit);
  EXPECT_TRUE(ru::criticalConfig(path).ok());
  EXPECT_TRUE(ru::configFieldHashes(path).ok());
  EXPECT_TRUE(ru::criticalConfigurations({kUserTree}).ok());

  // One byte over the limit: all three readers refuse with the same text.
  sim.writeFile(path, atLimit + "x");
  EXPECT_EQ(textOf(ru::criticalConfig(path).error()), ru::kConfigurationTooLarge);
  EXPECT_EQ(textOf(ru::configFieldHashes(path).error()), ru::kConfigurationTooLarge);
  EXPECT_EQ(textOf(ru::criticalConfigurations({kUserTree}).error()), ru::kConfigurationTooLarge);

  // A duplicate key makes the file unparsable; both critical readers give the same fixed text.
  sim.writeFile(path, "id = \"1\"\nid = \"2\"\n");
  EXPECT_EQ(textOf(ru::criticalConfig(path).error()), ru::kConfigurationUnparsable);
  EXPECT_EQ(textOf(ru::criticalConfigurations({kUserTree}).error()), ru::kConfigurationUnparsable);
  // The field digests pass the reader's own description on.
  EXPECT_EQ(textOf(ru::configFieldHashes(path).error()).rfind("TOML: ", 0), 0u);

  // The handle is on the file itself: a link is refused, not followed, and
  // a folder is no configuration file.
  sim.writeFile("C:\\Elsewhere\\real.toml", "id = \"1\"\n");
  sim.makeJunction(kUserTree + "\\linked.toml", "C:\\Elsewhere\\real.toml");
  EXPECT_EQ(textOf(ru::criticalConfig(kUserTree + "\\linked.toml").error()),
            "reparse path rejected");
  EXPECT_EQ(textOf(ru::configFieldHashes(kUserTree + "\\linked.toml").error()),
            "reparse path rejected");
  // The tree folder itself is not a regular file.
  EXPECT_EQ(textOf(ru::criticalConfig(kUserTree).error()), ru::kConfigurationNotRegular);
  // A missing file gives the system code, not a text.
  EXPECT_EQ(ru::criticalConfig(kUserTree + "\\missing.toml").error().code(),
            platform::kErrorFileNotFound);
  // A failing read reaches the caller with its code.
  sim.addFault("file.read", path, FaultAction::Fail, platform::kErrorReadFault);
  EXPECT_EQ(ru::criticalConfig(path).error().code(), platform::kErrorReadFault);
}

// Until a service named RustDesk exists, the system's does-not-exist code comes back.
TEST_F(ConfigTreesTest, ServiceSettings) {
  EXPECT_EQ(ru::currentUpdateSettings().error().code(), platform::kErrorServiceDoesNotExist);

  // Creates the service with every field the settings report, so the expected value can be built
  // from params.
  auto manager = platform::connectServiceManager(platform::ServiceAccess::All);
  ASSERT_TRUE(manager.ok());
  platform::ServiceCreateParams params;
  params.name = "RustDesk";
  params.displayName = "RustDesk Service";
  params.binaryPathName = "\"C:\\Program Files\\RustDesk\\RustDesk.exe\" --service";
  params.startType = platform::ServiceStartType::Auto;
  params.account = "LocalSystem";
  auto service = manager->create(params);
  ASSERT_TRUE(service.ok()) << service.error().text();

  auto plain = ru::currentUpdateSettings();
  ASSERT_TRUE(plain.ok()) << plain.error().text();
  // The binary path exactly as given, the account, the start type as a number (Auto reported as 2)
  // and the delayed flag, false until set.
  EXPECT_EQ(*plain, (ru::UpdateSettings{params.binaryPathName, "LocalSystem", 2, false}));

  // Turning on delayed auto start changes that flag, and equality of settings takes it into
  // account.
  ASSERT_FALSE(service->setDelayedAutoStart(true));
  auto delayed = ru::currentUpdateSettings();
  ASSERT_TRUE(delayed.ok());
  EXPECT_TRUE(delayed->delayedAutoStart);
  EXPECT_FALSE(*delayed == *plain);

  // Each step's failure is returned as it is.
  for (const char* op : {"service.connect", "service.open", "service.config", "service.config2"}) {
    // The connect fault targets the active service database and the rest target the RustDesk
    // service; that the call after the loop succeeds shows none of the four faults is still in
    // force.
    sim.addFault(op, op == std::string("service.connect") ? "ServicesActive" : "RustDesk",
                 FaultAction::Fail, platform::kErrorAccessDenied);
    EXPECT_EQ(ru::currentUpdateSettings().error().code(), platform::kErrorAccessDenied) << op;
  }
  EXPECT_TRUE(ru::currentUpdateSettings().ok());
}

}  // namespace
