// The update backup on the real system: copies and digests through the
// file handles, a small tree backed up and verified, and access lists
// read and set as Windows' own SDDL text.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "base/sddl.h"
#include "platform/files.h"
#include "platform/security.h"
#include "platform/system_error.h"
#include "rustdesk_update/update_backup.h"
#include "win_test_support.h"

namespace {

namespace ru = rustdesk_update;
using wintest::codeOf;

// The hex digest expected for the three bytes abc. Each file whose digest is checked in these
// tests holds exactly that content, so one fixed string checks both the copied bytes and the
// hashing.
constexpr const char* kSha256Abc =
    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// Gives assertion messages and equality checks a text for a successful error too, so a success
// reads as "no error" instead of whatever an empty error's text would be.
std::string textOf(const base::Error& err) { return err ? err.text() : "no error"; }

// Each test gets its own fresh scratch folder, so path() names files there and nothing carries
// over from one test to the next.
class WinUpdateBackupTest : public wintest::ScratchTest {};

TEST_F(WinUpdateBackupTest, CopyAndHashThroughTheHandles) {
  wintest::writeFile(path("a.txt"), "abc");
  // The out\deep folders do not exist in the fresh scratch folder, so the copy creates them
  // itself; it reports the digest and size of what it copied, here 3 bytes.
  auto copied = ru::copyUpdateFile(path("a.txt"), path("out\\deep\\a.txt"));
  ASSERT_FALSE(copied.error) << copied.error.text();
  EXPECT_EQ(copied.copied.hash, kSha256Abc);
  EXPECT_EQ(copied.copied.size, 3u);
  EXPECT_EQ(wintest::readFile(path("out\\deep\\a.txt")), "abc");

  // Hashing the copy separately confirms the bytes on disk match what the copy reported.
  auto hashed = ru::hashUpdateFile(path("out\\deep\\a.txt"));
  ASSERT_FALSE(hashed.error) << hashed.error.text();
  EXPECT_EQ(hashed.hashed.hash, kSha256Abc);

  // The destination is never replaced: the system's file-exists error.
  wintest::writeFile(path("old.txt"), "old");
  auto again = ru::copyUpdateFile(path("a.txt"), path("old.txt"));
  EXPECT_EQ(codeOf(again.error), platform::kErrorFileExists) << textOf(again.error);
  // The refused copy left the existing content alone.
  EXPECT_EQ(wintest::readFile(path("old.txt")), "old");

  // A directory or a missing file is no source.
  ASSERT_FALSE(platform::createDirectory(path("dir")));
  // A directory and a missing path give the same kBackupSourceUnavailable text, and they are
  // compared by text rather than by system code.
  EXPECT_EQ(textOf(ru::copyUpdateFile(path("dir"), path("d1")).error), ru::kBackupSourceUnavailable);
  EXPECT_EQ(textOf(ru::copyUpdateFile(path("none"), path("d2")).error),
            ru::kBackupSourceUnavailable);
}

// The kind of object a handle is open on, which the backup's source check
// relies on: a file is a disk object, the null device a character device.
TEST_F(WinUpdateBackupTest, HandleKinds) {
  wintest::writeFile(path("a.txt"), "abc");
  platform::OpenOptions options;
  auto file = platform::openFile(path("a.txt"), options);
  ASSERT_TRUE(file.ok()) << file.error().text();
  auto info = file->info();
  ASSERT_TRUE(info.ok()) << info.error().text();
  EXPECT_EQ(info->type, platform::FileType::Disk);
  EXPECT_EQ(info->size, 3u);

  // The null device opens like a file through its Win32 device path but reports the Char type and
  // no attributes, the kind of source the backup must turn away.
  auto device = platform::openFile("\\\\.\\NUL", options);
  ASSERT_TRUE(device.ok()) << device.error().text();
  auto deviceInfo = device->info();
  ASSERT_TRUE(deviceInfo.ok()) << deviceInfo.error().text();
  EXPECT_EQ(deviceInfo->type, platform::FileType::Char);
  EXPECT_EQ(deviceInfo->attributes, 0u);
}

TEST_F(WinUpdateBackupTest, TreeBackedUpAndVerified) {
  // The three files are spread over a subfolder so the manifest shows its order: a.txt at index 0,
  // the 300000-byte b.bin at 1 and sub\c.txt at 2.
  for (const char* d : {"tree", "tree\\sub", "backup"}) ASSERT_FALSE(platform::createDirectory(path(d)));
  wintest::writeFile(path("tree\\b.bin"), std::string(300000, 'x'));
  wintest::writeFile(path("tree\\a.txt"), "abc");
  wintest::writeFile(path("tree\\sub\\c.txt"), "c");
  auto result = ru::backupUpdateTrees(path("backup"), {path("tree")});
  ASSERT_FALSE(result.error) << result.error.text();
  ASSERT_EQ(result.backup.Files.size(), 3u);
  // Copies go under backup\files\0 and keep their path relative to the tree.
  EXPECT_EQ(result.backup.Files[0].Copy, path("backup\\files\\0\\a.txt"));
  EXPECT_EQ(result.backup.Files[0].Hash, kSha256Abc);
  EXPECT_EQ(result.backup.Files[1].Size, 300000);
  EXPECT_EQ(result.backup.Files[2].Source, path("tree\\sub\\c.txt"));
  for (const auto& f : result.backup.Files)
    EXPECT_TRUE(f.Security.starts_with("D:")) << f.Security;
  // Both calls pass while nothing has changed. Only the call with true is then checked after a.txt
  // is rewritten as abd, and it reports kBackupOrSourceChanged.
  EXPECT_FALSE(ru::verifyUpdateBackup(result.backup.Files, true));
  EXPECT_FALSE(ru::verifyUpdateBackup(result.backup.Files, false));
  wintest::writeFile(path("tree\\a.txt"), "abd");
  EXPECT_EQ(textOf(ru::verifyUpdateBackup(result.backup.Files, true)), ru::kBackupOrSourceChanged);

  // A second backup into the same directory stops at the manifest.
  auto second = ru::backupUpdateTrees(path("backup"), {});
  // Even with no trees, the second run fails with the file-exists code, so the manifest is created
  // before any tree is read.
  EXPECT_EQ(codeOf(second.error), platform::kErrorFileExists) << textOf(second.error);
}

TEST_F(WinUpdateBackupTest, DaclTextWithoutAUsableListIsRefused) {
  wintest::writeFile(path("f.txt"), "f");
  // An owner-only text with no DACL part gives kBackupDaclUnavailable. A trustee name that cannot
  // be resolved gives a nonzero system code instead.
  EXPECT_EQ(textOf(ru::applyUpdateFileSecurity(path("f.txt"), "O:BA")), ru::kBackupDaclUnavailable);
  EXPECT_NE(codeOf(ru::applyUpdateFileSecurity(path("f.txt"), "D:(A;;FA;;;nobody)")), 0u);
  // The NULL-DACL case comes last because GTEST_SKIP ends the test at this point under Wine.
  if (wintest::underWine())
    GTEST_SKIP() << "Wine converts D:NO_ACCESS_CONTROL to an empty DACL instead of a NULL one";
  EXPECT_EQ(textOf(ru::applyUpdateFileSecurity(path("f.txt"), "D:NO_ACCESS_CONTROL")),
            ru::kBackupDaclUnavailable);
}

TEST_F(WinUpdateBackupTest, ProtectedDaclRoundTrip) {
  wintest::writeFile(path("f.txt"), "f");
  auto before = ru::updateFileSecurity(path("f.txt"));
  ASSERT_TRUE(before.ok()) << before.error().text();
  ASSERT_TRUE(before->starts_with("D:")) << *before;
  // Windows' own aliases, which the agent's subset refuses, are converted.
  ASSERT_FALSE(ru::applyUpdateFileSecurity(path("f.txt"), "D:(A;;FR;;;AC)(A;;FA;;;SY)"));
  // P marks the list protected and OICI sets inheritance flags on each entry; the read-back must
  // show both entries full access, not inherited, with SYSTEM first and Administrators second.
  ASSERT_FALSE(ru::applyUpdateFileSecurity(path("f.txt"), "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"));
  if (wintest::underWine())
    GTEST_SKIP() << "Wine rebuilds the DACL from Unix mode bits: protection and entries are not "
                    "kept as set";
  auto text = ru::updateFileSecurity(path("f.txt"));
  ASSERT_TRUE(text.ok()) << text.error().text();
  EXPECT_TRUE(text->starts_with("D:P")) << *text;
  // The returned text is checked by its parsed structure rather than compared as a string.
  auto sd = base::parseWindowsSddl(*text);
  ASSERT_TRUE(sd.ok()) << *text;
  EXPECT_TRUE(sd->daclProtected);
  ASSERT_EQ(sd->dacl.size(), 2u) << *text;
  for (const auto& ace : sd->dacl) {
    // The entries were set on the file directly, so neither may carry the inherited flag from the
    // scratch folder.
    EXPECT_EQ(ace.flags & base::kAceInherited, 0) << *text;
    EXPECT_EQ(ace.mask, base::kFileAllAccess) << *text;
  }
  EXPECT_EQ(sd->dacl[0].sid, base::kSidLocalSystem);
  EXPECT_EQ(sd->dacl[1].sid, base::kSidAdministrators);
}

}  // namespace
