// The update backup on a simulated machine: copies with their digests, the
// limits (with small bounds through the internal walker), links inside a
// tree, the manifest that is never overwritten, verification, access lists
// as Windows' SDDL, and the path comparisons.
#include "rustdesk_update/update_backup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/sddl.h"
#include "platform/files.h"
#include "platform/security.h"
#include "platform/system_error.h"
#include "product/layout.h"
#include "support/sim_machine.h"

namespace {

namespace ru = rustdesk_update;
using dravix::testing::SimMachineTest;

// SHA-256 test vectors.
constexpr const char* kSha256Abc =
    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
// Digest of zero bytes, expected for the empty file and for its copy.
constexpr const char* kSha256Empty =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Listed first wherever both trees are backed up, so its copies go under files\0 and the
// configuration tree's under files\1.
constexpr const char* kInstall = "C:\\Program Files\\RustDesk";
constexpr const char* kConfig =
    "C:\\Windows\\ServiceProfiles\\LocalService\\AppData\\Roaming\\RustDesk\\config";
// Backup folder: copies go under files\<tree index>\<path within the tree> and the manifest goes
// to snapshot.json.
constexpr const char* kBackup = "C:\\ProgramData\\dRAVix\\Agent\\backups\\rustdesk\\b1";

// Gives "no error" when err holds none, so comparing with an expected error text shows a readable
// mismatch on success.
std::string textOf(const base::Error& err) { return err ? err.text() : "no error"; }

class UpdateBackupTest : public SimMachineTest {
 protected:
  // A small installation and one configuration tree.
  void plantTrees() {
    // Names chosen so byte order differs from a case-insensitive one: B.txt sorts before a.txt,
    // and the b folder falls between a.txt and empty. An empty file and the nested peers folder
    // cover the other cases.
    sim.writeFile(std::string(kInstall) + "\\rustdesk.exe", "MZ program");
    sim.writeFile(std::string(kInstall) + "\\b\\two.dll", "two");
    sim.writeFile(std::string(kInstall) + "\\B.txt", "capital");
    sim.writeFile(std::string(kInstall) + "\\a.txt", "abc");
    sim.writeFile(std::string(kInstall) + "\\empty", "");
    sim.writeFile(std::string(kConfig) + "\\RustDesk.toml", "id = \"1\"\n");
    sim.writeFile(std::string(kConfig) + "\\peers\\p.toml", "x = 1\n");
  }

  // Path of the copy of rel from the tree-th tree, e.g. copyOf(1, "peers\\p.toml") is kBackup +
  // "\\files\\1\\peers\\p.toml".
  std::string copyOf(int tree, const std::string& rel) const {
    return std::string(kBackup) + "\\files\\" + std::to_string(tree) + "\\" + rel;
  }

  // Appends to or cuts a file below the seams.
  void resize(const std::string& path, bool grow) {
    std::string host = sim.hostPath(path);
    if (grow) {
      // Grow adds four bytes to the end; shrink cuts the file to one byte.
      std::ofstream(host, std::ios::binary | std::ios::app) << "more";
    } else {
      std::filesystem::resize_file(host, 1);
    }
  }
};

TEST_F(UpdateBackupTest, CopyCreatesParentsAndReturnsDigestOfBytesCopied) {
  sim.writeFile("C:\\src\\a.txt", "abc");
  sim.writeFile("C:\\src\\empty", "");
  // Neither C:\dst nor its subfolders exist, so the copy creates them. The digest and size
  // describe the bytes written: "abc" gives kSha256Abc and 3.
  auto copied = ru::copyUpdateFile("C:\\src\\a.txt", "C:\\dst\\deep\\er\\a.txt");
  ASSERT_FALSE(copied.error) << copied.error.text();
  EXPECT_EQ(copied.copied.hash, kSha256Abc);
  EXPECT_EQ(copied.copied.size, 3u);
  EXPECT_EQ(sim.readFile("C:\\dst\\deep\\er\\a.txt"), "abc");

  // An empty source still gives a copy, with the empty digest and size 0.
  auto empty = ru::copyUpdateFile("C:\\src\\empty", "C:\\dst\\empty");
  ASSERT_FALSE(empty.error) << empty.error.text();
  EXPECT_EQ(empty.copied.hash, kSha256Empty);
  EXPECT_EQ(empty.copied.size, 0u);

  // Hashing the copy again gives the digest and size the copy reported.
  auto hashed = ru::hashUpdateFile("C:\\dst\\deep\\er\\a.txt");
  ASSERT_FALSE(hashed.error) << hashed.error.text();
  EXPECT_EQ(hashed.hashed.hash, kSha256Abc);
  EXPECT_EQ(hashed.hashed.size, 3u);
}

TEST_F(UpdateBackupTest, ExistingDestinationFailsWithFileExistsAndStaysUntouched) {
  sim.writeFile("C:\\src\\a.txt", "abc");
  sim.writeFile("C:\\dst\\a.txt", "old content");
  // An existing destination is refused with the FileExists code instead of being replaced.
  auto copied = ru::copyUpdateFile("C:\\src\\a.txt", "C:\\dst\\a.txt");
  EXPECT_TRUE(copied.error.hasCode(platform::kErrorFileExists)) << textOf(copied.error);
  EXPECT_EQ(sim.readFile("C:\\dst\\a.txt"), "old content");
}

TEST_F(UpdateBackupTest, SourceMustBeARegularFileOnAPathWithoutLinks) {
  sim.writeFile("C:\\real\\f.txt", "f");
  sim.makeDirectories("C:\\src\\dir");
  sim.makeJunction("C:\\src\\link.txt", "C:\\real\\f.txt");
  sim.makeJunction("C:\\src\\junction", "C:\\real");
  struct Case {
    const char* source;
    const char* want;
  };
  // A missing file, a missing folder and a folder all count as an unavailable source. A junction
  // as the file, or in a parent folder, is a reparse refusal. No case creates its destination.
  const Case cases[] = {
      {"C:\\src\\missing.txt", ru::kBackupSourceUnavailable},
      {"C:\\nowhere\\missing.txt", ru::kBackupSourceUnavailable},
      {"C:\\src\\dir", ru::kBackupSourceUnavailable},
      {"C:\\src\\link.txt", product::kReparsePathRejected},
      {"C:\\src\\junction\\f.txt", product::kReparsePathRejected},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A distinct destination per case, so a copy left by one case cannot be mistaken for
    // another's.
    std::string dst = "C:\\dst\\" + std::to_string(n++);
    auto copied = ru::copyUpdateFile(c.source, dst);
    EXPECT_EQ(textOf(copied.error), c.want) << c.source;
    EXPECT_FALSE(sim.exists(dst)) << c.source;
  }
  // The destination is held to the same rule.
  auto copied = ru::copyUpdateFile("C:\\real\\f.txt", "C:\\src\\junction\\copy.txt");
  EXPECT_EQ(textOf(copied.error), product::kReparsePathRejected);
  EXPECT_FALSE(sim.exists("C:\\real\\copy.txt"));
}

TEST_F(UpdateBackupTest, PerFileLimitIsInclusive) {
  sim.writeFile("C:\\src\\four", "1234");
  // detail::copyFile takes the per-file limit and an optional hook. A four-byte file copies at
  // limit 4; at limit 3 it is refused before any destination exists.
  auto atLimit = ru::detail::copyFile("C:\\src\\four", "C:\\dst\\a", 4, nullptr);
  EXPECT_FALSE(atLimit.error) << atLimit.error.text();
  EXPECT_EQ(atLimit.copied.size, 4u);
  auto over = ru::detail::copyFile("C:\\src\\four", "C:\\dst\\b", 3, nullptr);
  EXPECT_EQ(textOf(over.error), ru::kBackupFileLimit);
  EXPECT_FALSE(sim.exists("C:\\dst\\b"));
}

TEST_F(UpdateBackupTest, SourceThatGrowsOrShrinksDuringTheCopyFails) {
  for (bool grow : {true, false}) {
    SCOPED_TRACE(grow ? "grows" : "shrinks");
    std::string src = std::string("C:\\src\\") + (grow ? "g" : "s");
    std::string dst = std::string("C:\\dst\\") + (grow ? "g" : "s");
    sim.writeFile(src, "0123456789");
    // The hook gets the source path after its size was taken and resizes the file then. Grow: 10
    // bytes seen, 14 present, so the copy stops after 11. Shrink: only 1 byte is left to read.
    auto copied = ru::detail::copyFile(src, dst, ru::kMaxBackupFileBytes,
                                       [&](const std::string& source) {
                                         EXPECT_EQ(source, src);
                                         resize(src, grow);
                                       });
    EXPECT_EQ(textOf(copied.error), ru::kBackupSourceChanged);
    // At most one byte past the size seen is read.
    EXPECT_EQ(copied.copied.size, grow ? 11u : 1u);
    // The partial copy stays for the caller to remove.
    EXPECT_TRUE(sim.exists(dst));
  }
}

TEST_F(UpdateBackupTest, FailedFlushIsReturnedAndLeavesTheCopy) {
  sim.writeFile("C:\\src\\a.txt", "abc");
  // Flushing the destination fails with disk full. The error carries that code, yet the digest of
  // the bytes already written is still returned.
  sim.addFault(std::string(platform::sim::kOpFileFlush), "C:\\dst\\a.txt",
               platform::sim::FaultAction::Fail, platform::kErrorDiskFull);
  auto copied = ru::copyUpdateFile("C:\\src\\a.txt", "C:\\dst\\a.txt");
  EXPECT_TRUE(copied.error.hasCode(platform::kErrorDiskFull)) << textOf(copied.error);
  EXPECT_EQ(copied.copied.hash, kSha256Abc);
  EXPECT_TRUE(sim.exists("C:\\dst\\a.txt"));
}

// Trees come in the order given. Each record's security text must equal what updateFileSecurity
// reads from its source.
TEST_F(UpdateBackupTest, BackupCopiesTreesInLexicalOrderAndWritesTheManifest) {
  plantTrees();
  auto result = ru::backupUpdateTrees(kBackup, {kInstall, kConfig});
  ASSERT_FALSE(result.error) << result.error.text();

  // Byte order: capitals first; a folder's files at its place in the order.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {std::string(kInstall) + "\\B.txt", copyOf(0, "B.txt")},
      {std::string(kInstall) + "\\a.txt", copyOf(0, "a.txt")},
      {std::string(kInstall) + "\\b\\two.dll", copyOf(0, "b\\two.dll")},
      {std::string(kInstall) + "\\empty", copyOf(0, "empty")},
      {std::string(kInstall) + "\\rustdesk.exe", copyOf(0, "rustdesk.exe")},
      {std::string(kConfig) + "\\RustDesk.toml", copyOf(1, "RustDesk.toml")},
      {std::string(kConfig) + "\\peers\\p.toml", copyOf(1, "peers\\p.toml")},
  };
  // Schema 1 and one record per file; each copy's contents and recorded size match its source.
  ASSERT_EQ(result.backup.Files.size(), expected.size());
  EXPECT_EQ(result.backup.Schema, 1);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& f = result.backup.Files[i];
    EXPECT_EQ(f.Source, expected[i].first);
    EXPECT_EQ(f.Copy, expected[i].second);
    EXPECT_EQ(sim.readFile(f.Copy), sim.readFile(f.Source)) << f.Source;
    EXPECT_EQ(static_cast<std::size_t>(f.Size), sim.readFile(f.Source).size());
    auto security = ru::updateFileSecurity(f.Source);
    ASSERT_TRUE(security.ok());
    EXPECT_EQ(f.Security, *security);
  }
  // Index 1 is a.txt ("abc") and index 3 is the empty file.
  EXPECT_EQ(result.backup.Files[1].Hash, kSha256Abc);
  EXPECT_EQ(result.backup.Files[3].Hash, kSha256Empty);
  // The source's list, inherited from Program Files, in Windows' text.
  EXPECT_TRUE(result.backup.Files[0].Security.starts_with("D:AI(")) << result.backup.Files[0].Security;
  EXPECT_NE(result.backup.Files[0].Security.find("(A;ID;FA;;;SY)"), std::string::npos);

  // The manifest on disk is the compact encoding of what was returned.
  std::string manifest = sim.readFile(std::string(kBackup) + "\\snapshot.json");
  // schema comes before files, and each record holds sha256, size and security in that order, with
  // no spaces.
  auto encoded = base::json::encode(result.backup);
  ASSERT_TRUE(encoded.ok());
  EXPECT_EQ(manifest, *encoded);
  EXPECT_TRUE(manifest.starts_with("{\"schema\":1,\"files\":[{\"source\":")) << manifest;
  EXPECT_NE(manifest.find("\"sha256\":\"" + std::string(kSha256Abc) + "\",\"size\":3,\"security\":\"D:"),
            std::string::npos);

  // Straight after the backup both checks pass: true checks the sources and false the copies, as
  // the next test shows.
  EXPECT_FALSE(ru::verifyUpdateBackup(result.backup.Files, true));
  EXPECT_FALSE(ru::verifyUpdateBackup(result.backup.Files, false));
}

// With no trees the manifest holds an empty files array.
TEST_F(UpdateBackupTest, EmptyBackupWritesAnEmptyList) {
  // The caller makes the backup directory.
  sim.makeDirectories(kBackup);
  auto result = ru::backupUpdateTrees(kBackup, {});
  ASSERT_FALSE(result.error) << result.error.text();
  EXPECT_EQ(sim.readFile(std::string(kBackup) + "\\snapshot.json"), "{\"schema\":1,\"files\":[]}");
}

// verifyUpdateBackup's flag picks what is checked against each record: true the sources, false the
// copies.
TEST_F(UpdateBackupTest, VerifySelectsSourcesOrCopies) {
  plantTrees();
  auto result = ru::backupUpdateTrees(kBackup, {kInstall, kConfig});
  ASSERT_FALSE(result.error) << result.error.text();
  const auto& files = result.backup.Files;

  // A changed source: the copies still verify, the sources do not.
  sim.writeFile(files[1].Source, "abd");
  EXPECT_EQ(textOf(ru::verifyUpdateBackup(files, true)), ru::kBackupOrSourceChanged);
  EXPECT_FALSE(ru::verifyUpdateBackup(files, false));
  // Restoring "abc" makes the sources verify again.
  sim.writeFile(files[1].Source, "abc");
  EXPECT_FALSE(ru::verifyUpdateBackup(files, true));

  // Same digest, other recorded size; a missing copy.
  auto wrongSize = files;
  // A record whose size disagrees fails even though its digest still matches the copy.
  wrongSize[1].Size = 4;
  EXPECT_EQ(textOf(ru::verifyUpdateBackup(wrongSize, false)), ru::kBackupOrSourceChanged);
  // Removing the last copy fails the copy check but not the source check.
  std::filesystem::remove(sim.hostPath(files.back().Copy));
  EXPECT_EQ(textOf(ru::verifyUpdateBackup(files, false)), ru::kBackupOrSourceChanged);
  EXPECT_FALSE(ru::verifyUpdateBackup(files, true));
}

// c-link sorts after B.txt, a.txt and b\two.dll and before empty, so those three are copied and
// recorded before the junction stops the walk. Nothing behind the link is copied and no manifest
// is written.
TEST_F(UpdateBackupTest, JunctionInsideATreeStopsTheBackup) {
  plantTrees();
  sim.writeFile("C:\\elsewhere\\secret.txt", "s");
  sim.makeJunction(std::string(kInstall) + "\\c-link", "C:\\elsewhere");
  auto result = ru::backupUpdateTrees(kBackup, {kInstall, kConfig});
  EXPECT_EQ(textOf(result.error), product::kReparsePathRejected);
  // What came before the link in the order was copied; no manifest.
  EXPECT_EQ(result.backup.Files.size(), 3u);
  EXPECT_FALSE(sim.exists(copyOf(0, "c-link\\secret.txt")));
  EXPECT_FALSE(sim.exists(std::string(kBackup) + "\\snapshot.json"));
}

// The second call, with no trees, fails on the existing snapshot.json and leaves it as it was.
TEST_F(UpdateBackupTest, ManifestIsNeverOverwritten) {
  plantTrees();
  auto first = ru::backupUpdateTrees(kBackup, {kConfig});
  ASSERT_FALSE(first.error) << first.error.text();
  std::string manifest = sim.readFile(std::string(kBackup) + "\\snapshot.json");

  auto second = ru::backupUpdateTrees(kBackup, {});
  EXPECT_TRUE(second.error.hasCode(platform::kErrorFileExists)) << textOf(second.error);
  EXPECT_EQ(sim.readFile(std::string(kBackup) + "\\snapshot.json"), manifest);
  // Copies are never overwritten either.
  auto third = ru::backupUpdateTrees(kBackup, {kConfig});
  // Copying the configuration tree again fails on its first existing copy, so nothing is recorded.
  EXPECT_TRUE(third.error.hasCode(platform::kErrorFileExists)) << textOf(third.error);
  EXPECT_TRUE(third.backup.Files.empty());
}

// Sources of 4, 4, 3 and 1 bytes, 12 in all.
TEST_F(UpdateBackupTest, CountTotalAndManifestLimits) {
  sim.writeFile("C:\\t\\1", "1234");
  sim.writeFile("C:\\t\\2", "1234");
  sim.writeFile("C:\\t\\3", "123");
  sim.writeFile("C:\\t\\4", "1");
  struct Case {
    const char* name;
    // As the cases use them: per-file bytes, file count, total bytes, manifest bytes.
    ru::detail::BackupLimits limits;
    const char* want;
    std::size_t recorded;  // entries in the manifest returned
    int copies;            // copies on disk
  };
  // With a count of 3, the fourth file is refused before copying. The total is checked after each
  // copy: at 11 the first three reach it exactly, and the fourth is copied (12) but not recorded;
  // at 10 the third passes it (11), so it stays on disk unrecorded. A 3-byte file limit stops at
  // the first 4-byte file with nothing copied. A 200-byte manifest limit fails after all four
  // copies.
  const Case cases[] = {
      {"all within", {100, 4, 12, 100000}, "no error", 4, 4},
      {"one file too many", {100, 3, 100, 100000}, ru::kBackupFileCountLimit, 3, 3},
      {"total may be reached exactly", {100, 4, 11, 100000}, ru::kBackupTotalLimit, 3, 4},
      {"total passed by the third", {100, 4, 10, 100000}, ru::kBackupTotalLimit, 2, 3},
      {"one file too large", {3, 4, 100, 100000}, ru::kBackupFileLimit, 0, 0},
      {"manifest too large", {100, 4, 100, 200}, ru::kBackupManifestTooLarge, 4, 4},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new backup folder per case, since copies and manifests are never overwritten.
    std::string dir = "C:\\b\\" + std::to_string(n++);
    auto result = ru::detail::backupTrees(dir, {"C:\\t"}, c.limits);
    EXPECT_EQ(textOf(result.error), c.want);
    EXPECT_EQ(result.backup.Files.size(), c.recorded);
    int copies = 0;
    for (const char* name : {"1", "2", "3", "4"})
      copies += sim.exists(dir + "\\files\\0\\" + name) ? 1 : 0;
    EXPECT_EQ(copies, c.copies);
    // A manifest exists exactly when the backup succeeded.
    EXPECT_EQ(sim.exists(dir + "\\snapshot.json"), !result.error);
  }
}

TEST_F(UpdateBackupTest, WalkAndSecurityErrorsEndTheBackup) {
  plantTrees();
  // Listing install\b fails after B.txt and a.txt, which sort before b, are already recorded.
  sim.addFault(std::string(platform::sim::kOpListDirectory), std::string(kInstall) + "\\b",
               platform::sim::FaultAction::Fail, platform::kErrorAccessDenied);
  auto listed = ru::backupUpdateTrees(kBackup, {kInstall});
  EXPECT_TRUE(listed.error.hasCode(platform::kErrorAccessDenied)) << textOf(listed.error);
  EXPECT_EQ(listed.backup.Files.size(), 2u);

  // Reading the security of RustDesk.toml, the configuration tree's first file, fails before
  // anything from that tree is recorded.
  sim.addFault(std::string(platform::sim::kOpReadSecurity), std::string(kConfig) + "\\RustDesk.toml",
               platform::sim::FaultAction::Fail, platform::kErrorAccessDenied);
  // A new folder, since the first call's copies remain under kBackup.
  auto secured = ru::backupUpdateTrees(std::string(kBackup) + "2", {kConfig});
  EXPECT_TRUE(secured.error.hasCode(platform::kErrorAccessDenied)) << textOf(secured.error);
  EXPECT_TRUE(secured.backup.Files.empty());

  // A missing tree gives one of the two not-found codes.
  auto missing = ru::backupUpdateTrees(std::string(kBackup) + "3", {"C:\\no\\such\\tree"});
  EXPECT_TRUE(missing.error.hasCode(platform::kErrorFileNotFound) ||
              missing.error.hasCode(platform::kErrorPathNotFound))
      << textOf(missing.error);
}

// The protected list replaces the inherited entries with its own: D:P, no ID flags, and exactly
// SYSTEM and Administrators with full access, inherited by files and folders. The owner is left as
// it was.
TEST_F(UpdateBackupTest, ProtectedListReplacesInheritedEntries) {
  sim.writeFile("C:\\ProgramData\\x\\f.txt", "f");
  const std::string path = "C:\\ProgramData\\x\\f.txt";
  auto before = platform::readSecurity(path);
  ASSERT_TRUE(before.ok());
  auto inherited = ru::updateFileSecurity(path);
  ASSERT_TRUE(inherited.ok());
  EXPECT_NE(inherited->find(";ID;"), std::string::npos) << *inherited;

  ASSERT_FALSE(ru::applyUpdateFileSecurity(path, product::kProtectedDirectorySddl));
  auto text = ru::updateFileSecurity(path);
  ASSERT_TRUE(text.ok());
  EXPECT_TRUE(text->starts_with("D:P")) << *text;
  EXPECT_EQ(text->find("ID"), std::string::npos) << *text;
  auto sd = base::parseWindowsSddl(*text);
  ASSERT_TRUE(sd.ok()) << sd.error().text();
  EXPECT_TRUE(sd->daclProtected);
  const std::vector<base::Ace> want = {
      {base::kAceAccessAllowed, base::kAceObjectInherit | base::kAceContainerInherit,
       base::kFileAllAccess, std::string(base::kSidLocalSystem)},
      {base::kAceAccessAllowed, base::kAceObjectInherit | base::kAceContainerInherit,
       base::kFileAllAccess, std::string(base::kSidAdministrators)}};
  EXPECT_EQ(sd->dacl, want);
  // The owner stays.
  auto after = platform::readSecurity(path);
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->owner, before->owner);

  // An inheriting list keeps its own entries and takes the parent's again;
  // Windows' aliases outside the agent's own subset are understood.
  ASSERT_FALSE(ru::applyUpdateFileSecurity(path, "D:(A;;FR;;;AC)"));
  // D:AI: the given entry for AC first, then the inherited SYSTEM entry again.
  text = ru::updateFileSecurity(path);
  ASSERT_TRUE(text.ok());
  EXPECT_TRUE(text->starts_with("D:AI(A;;FR;;;AC)(A;ID;FA;;;SY)")) << *text;
}

// A text without a list (owner only, or D:NO_ACCESS_CONTROL) is refused with
// kBackupDaclUnavailable, and an unknown SID alias with InvalidParameter. None of the three
// changes the file's list.
TEST_F(UpdateBackupTest, TextWithoutAUsableListIsRefused) {
  sim.writeFile("C:\\ProgramData\\x\\f.txt", "f");
  const std::string path = "C:\\ProgramData\\x\\f.txt";
  auto before = ru::updateFileSecurity(path);
  ASSERT_TRUE(before.ok());
  for (const char* sddl : {"O:BA", "D:NO_ACCESS_CONTROL"}) {
    EXPECT_EQ(textOf(ru::applyUpdateFileSecurity(path, sddl)), ru::kBackupDaclUnavailable) << sddl;
  }
  EXPECT_TRUE(ru::applyUpdateFileSecurity(path, "D:(A;;FA;;;nobody)")
                  .hasCode(platform::kErrorInvalidParameter));
  auto after = ru::updateFileSecurity(path);
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(*after, *before);
}

// Paths are compared after cleaning, without regard to case or separator style, and only at
// component boundaries: RustDeskOld is no child of RustDesk, while "..name" is an ordinary name. A
// root contains itself, and a path that climbs out with .. is outside it.
TEST(UpdatePaths, WithinUpdateTree) {
  struct Case {
    const char* root;
    const char* path;
    bool within;
  };
  const Case cases[] = {
      {"C:\\Program Files\\RustDesk", "C:\\Program Files\\RustDesk", true},
      {"C:\\Program Files\\RustDesk", "C:\\Program Files\\RustDesk\\", true},
      {"C:\\Program Files\\RustDesk", "c:\\program files\\rustdesk\\RustDesk.exe", true},
      {"C:\\Program Files\\RustDesk\\", "C:/Program Files/RustDesk/sub/../x.dll", true},
      {"C:\\Program Files\\RustDesk", "C:\\Program Files\\RustDeskOld", false},
      {"C:\\Program Files\\RustDesk", "C:\\Program Files\\RustDeskOld\\x.exe", false},
      {"C:\\Program Files\\RustDesk", "C:\\Program Files", false},
      {"C:\\Program Files\\RustDesk", "C:\\Program Files\\RustDesk\\..\\Other", false},
      {"C:\\Program Files\\RustDesk", "D:\\Program Files\\RustDesk", false},
      {"C:\\Program Files\\RustDesk", "Program Files\\RustDesk", false},
      {"C:\\Program Files\\RustDesk", "C:\\Program Files\\RustDesk\\..name", true},
      {"C:\\", "C:\\anything\\below", true},
      {"\\\\srv\\share", "\\\\SRV\\Share\\dir", true},
      {"\\\\srv\\share", "\\\\srv\\other\\dir", false},
      {"a", "a\\b", true},
      {".", "..\\b", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ru::withinUpdateTree(c.root, c.path), c.within) << c.root << " | " << c.path;
}

// sameUpdatePath cleans both sides and ignores case and separator style, but not spaces or drive
// letters.
TEST(UpdatePaths, SameUpdatePathAndCleaning) {
  EXPECT_TRUE(ru::sameUpdatePath("C:\\Program Files\\RustDesk\\RustDesk.exe",
                                 "c:/program files/rustdesk/./x/../rustdesk.EXE"));
  EXPECT_TRUE(ru::sameUpdatePath("C:\\a\\", "C:\\A"));
  EXPECT_FALSE(ru::sameUpdatePath("C:\\a", "C:\\a b"));
  EXPECT_FALSE(ru::sameUpdatePath("C:\\a", "D:\\a"));

  struct Case {
    const char* in;
    const char* out;
  };
  // An empty path becomes "." and a bare drive "C:.". A .. above a rooted path is dropped
  // (C:\..\..\a gives C:\a) but kept past a drive-relative start (C:a\..\..\b gives C:..\b).
  // Doubled separators, "." and a trailing separator go, and slashes become backslashes, UNC paths
  // included.
  const Case cases[] = {
      {"", "."},
      {"C:", "C:."},
      {"C:\\", "C:\\"},
      {"C:\\..\\..\\a", "C:\\a"},
      {"C:a\\..\\..\\b", "C:..\\b"},
      {"a\\\\b\\.\\c\\", "a\\b\\c"},
      {"\\\\srv\\share", "\\\\srv\\share"},
      {"//srv/share/x/../y", "\\\\srv\\share\\y"},
  };
  for (const auto& c : cases) EXPECT_EQ(ru::detail::cleanPath(c.in), c.out) << c.in;
}

}  // namespace
