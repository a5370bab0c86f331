// The file seam on the real Win32 file API: dispositions, share modes, moves,
// directories and their error codes.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "base/context.h"
#include "platform/command_line.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/system_error.h"
#include "platform/win32/file_handle.h"
#include "platform/win32/win_util.h"
#include "win_test_support.h"

namespace {

using platform::Disposition;
using platform::OpenOptions;
using wintest::codeOf;

class WinFilesTest : public wintest::ScratchTest {
 protected:
  // Sets the three fields the tests vary and leaves the rest of OpenOptions at its defaults,
  // including directory, which DirectoriesAndListing turns on by hand.
  static OpenOptions options(uint32_t access, uint32_t share, Disposition d) {
    OpenOptions o;
    o.access = access;
    o.share = share;
    o.disposition = d;
    return o;
  }
};

TEST_F(WinFilesTest, DispositionsAndShareModes) {
  const std::string file = path("state.json");
  auto created =
      platform::openFile(file, options(platform::kAccessWrite, 0, Disposition::CreateNew));
  ASSERT_TRUE(created.ok()) << created.error().text();
  // write returns an error that is false on success, hence ASSERT_FALSE.
  ASSERT_FALSE(created->write("abc", 3));

  // A second creator and a second opener while the first holds it unshared.
  EXPECT_EQ(codeOf(platform::openFile(file, options(platform::kAccessWrite, platform::kShareRead,
                                                    Disposition::CreateNew))),
            platform::kErrorFileExists);
  // The second opener shares read and write, but the holder shares nothing, so the system still
  // refuses it with a sharing violation.
  EXPECT_EQ(codeOf(platform::openFile(
                file, options(platform::kAccessRead, platform::kShareRead | platform::kShareWrite,
                              Disposition::OpenExisting))),
            platform::kErrorSharingViolation);
  // Closing releases the unshared hold so the opens below can reach the file.
  ASSERT_FALSE(created->close());

  // Missing last component (2) against a missing folder on the way (3).
  EXPECT_EQ(codeOf(platform::openFile(
                path("absent.json"), options(platform::kAccessRead, 0, Disposition::OpenExisting))),
            platform::kErrorFileNotFound);
  EXPECT_EQ(codeOf(platform::openFile(path("absent\\x.json"), options(platform::kAccessRead, 0,
                                                                      Disposition::OpenExisting))),
            platform::kErrorPathNotFound);

  // TruncateExisting empties, OpenAlways keeps.
  auto kept = platform::openFile(
      file, options(platform::kAccessRead | platform::kAccessWrite, 0, Disposition::OpenAlways));
  // OpenAlways on the existing file keeps its 3 bytes; the file has a single hard link and is not
  // a directory.
  ASSERT_TRUE(kept.ok());
  auto info = kept->info();
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->size, 3u);
  EXPECT_EQ(info->links, 1u);
  EXPECT_EQ(info->attributes & platform::kAttrDirectory, 0u);
  // Replacing kept with an empty File releases its unshared handle; without this the truncating
  // open would hit a sharing violation.
  kept = platform::File();
  auto truncated =
      platform::openFile(file, options(platform::kAccessWrite, 0, Disposition::TruncateExisting));
  ASSERT_TRUE(truncated.ok());
  // TruncateExisting needs the file to exist and cuts it to zero bytes.
  EXPECT_EQ(truncated->info()->size, 0u);
}

TEST_F(WinFilesTest, AppendWritesLandAtTheEnd) {
  const std::string file = path("agent.jsonl");
  wintest::writeFile(file, "first\n");
  auto log = platform::openFile(
      file, options(platform::kAccessAppend, platform::kShareRead, Disposition::OpenAlways));
  ASSERT_TRUE(log.ok()) << log.error().text();
  // With append access, moving the position back to 0 does not change where writes land: "second"
  // still follows "first".
  ASSERT_TRUE(log->seek(0, platform::SeekFrom::Begin).ok());
  ASSERT_FALSE(log->write("second\n", 7));
  ASSERT_FALSE(log->flush());
  ASSERT_FALSE(log->close());
  EXPECT_EQ(wintest::readFile(file), "first\nsecond\n");
}

TEST_F(WinFilesTest, ReadSeekAndEnd) {
  const std::string file = path("data.bin");
  wintest::writeFile(file, "0123456789");
  auto f = platform::openFile(
      file, options(platform::kAccessRead, platform::kShareRead, Disposition::OpenExisting));
  ASSERT_TRUE(f.ok());
  // Four bytes back from the end of a 10-byte file is position 6.
  auto pos = f->seek(-4, platform::SeekFrom::End);
  ASSERT_TRUE(pos.ok());
  EXPECT_EQ(*pos, 6u);
  char buf[16] = {};
  auto got = f->read(buf, sizeof buf);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(std::string(buf, *got), "6789");
  // A read at the end returns zero bytes as success, not as an error.
  got = f->read(buf, sizeof buf);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, 0u);
  // Writing through a read-only handle is the system's access denial.
  EXPECT_EQ(codeOf(f->write("x", 1)), platform::kErrorAccessDenied);
}

TEST_F(WinFilesTest, MoveReplacesOnlyWhenAsked) {
  const std::string from = path("new.json"), to = path("state.json");
  wintest::writeFile(from, "new");
  wintest::writeFile(to, "old");
  // Without kMoveReplaceExisting an existing target refuses the move and keeps "old".
  EXPECT_EQ(codeOf(platform::moveFile(from, to, platform::kMoveWriteThrough)),
            platform::kErrorAlreadyExists);
  EXPECT_EQ(wintest::readFile(to), "old");
  ASSERT_FALSE(
      platform::moveFile(from, to, platform::kMoveReplaceExisting | platform::kMoveWriteThrough));
  EXPECT_EQ(wintest::readFile(to), "new");
  // The successful move took the source away, so a second move fails with file not found even when
  // it may replace.
  EXPECT_EQ(codeOf(platform::fileAttributes(from)), platform::kErrorFileNotFound);
  EXPECT_EQ(codeOf(platform::moveFile(from, to, platform::kMoveReplaceExisting)),
            platform::kErrorFileNotFound);
}

TEST_F(WinFilesTest, AReplaceSucceedsUnderAReaderThatSharesDelete) {
  if (wintest::underWine()) {
    GTEST_SKIP() << "Wine 8 refuses to replace any open file (5) whatever its share mode, and "
                    "has no POSIX-semantics rename (FileRenameInfoEx answers 87)";
  }
  const std::string from = path("new.json"), to = path("state.json");
  struct Case {
    uint32_t share;
    bool replaced;
  };
  // A reader sharing only read blocks the replace, while one that also shares delete lets it
  // through.
  const Case cases[] = {
      {platform::kShareRead, false},
      {platform::kShareRead | platform::kShareDelete, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.share);
    // Both files are written again each round because a successful replace uses up the source.
    wintest::writeFile(to, "old");
    wintest::writeFile(from, "new");
    auto reader = platform::openFile(to, options(platform::kAccessRead, c.share,
                                                 Disposition::OpenExisting));
    ASSERT_TRUE(reader.ok()) << reader.error().text();
    auto err = platform::moveFile(from, to, platform::kMoveReplaceExisting |
                                                platform::kMoveWriteThrough);
    // A false err means the move succeeded, which must match the case's expectation.
    EXPECT_EQ(!err, c.replaced) << err.text();
    char buf[8] = {};
    auto n = reader->read(buf, sizeof buf);
    ASSERT_TRUE(n.ok());
    // In both cases the open reader still sees the bytes it opened, even after its path was
    // replaced.
    EXPECT_EQ(std::string(buf, *n), "old") << "the reader keeps the bytes it opened";
    // The reader is closed before the path is read back, so the check sees what the path now
    // holds.
    reader = platform::File();
    EXPECT_EQ(wintest::readFile(to), c.replaced ? "new" : "old");
    (void)platform::deleteFile(from);  // clean-up; gone already where it replaced
  }
}

TEST_F(WinFilesTest, DirectoriesAndListing) {
  const std::string sub = path("logs");
  ASSERT_FALSE(platform::createDirectory(sub));
  EXPECT_EQ(codeOf(platform::createDirectory(sub)), platform::kErrorAlreadyExists);
  EXPECT_EQ(codeOf(platform::createDirectory(path("a\\b"))), platform::kErrorPathNotFound);
  auto attributes = platform::fileAttributes(sub);
  ASSERT_TRUE(attributes.ok());
  EXPECT_NE(*attributes & platform::kAttrDirectory, 0u);

  // A folder opens only with backup semantics.
  OpenOptions dir = options(platform::kAccessRead, platform::kShareRead | platform::kShareWrite,
                            Disposition::OpenExisting);
  // Without the directory flag the folder does not open; setting it makes the open use backup
  // semantics.
  EXPECT_FALSE(platform::openFile(sub, dir).ok());
  dir.directory = true;
  auto opened = platform::openFile(sub, dir);
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  EXPECT_NE(opened->info()->attributes & platform::kAttrDirectory, 0u);
  opened = platform::File();

  // Non-ASCII names survive the way through UTF-16 and back.
  const std::string unicodeName =
      "gr\xC3\xB6\xC3\x9F"
      "e-\xCE\xA9.txt";
  // The name is written in UTF-8 escapes and must come back from the listing with exactly the same
  // bytes.
  wintest::writeFile(sub + "\\" + unicodeName, "12345");
  ASSERT_FALSE(platform::createDirectory(sub + "\\inner"));
  auto entries = platform::listDirectory(sub);
  ASSERT_TRUE(entries.ok()) << entries.error().text();
  // Exactly two entries means the listing leaves out the . and .. entries.
  ASSERT_EQ(entries->size(), 2u);
  bool sawFile = false, sawDir = false;
  for (const auto& e : *entries) {
    if (e.name == unicodeName) {
      sawFile = true;
      EXPECT_EQ(e.size, 5u);
      EXPECT_EQ(e.attributes & platform::kAttrDirectory, 0u);
    }
    if (e.name == "inner") sawDir = (e.attributes & platform::kAttrDirectory) != 0;
  }
  EXPECT_TRUE(sawFile);
  EXPECT_TRUE(sawDir);

  EXPECT_EQ(codeOf(platform::listDirectory(path("absent"))), platform::kErrorPathNotFound);
  // A directory that still has entries cannot be removed; the cleanup then goes file first, then
  // the inner folder, then the folder itself.
  EXPECT_EQ(codeOf(platform::removeDirectory(sub)), platform::kErrorDirNotEmpty);
  ASSERT_FALSE(platform::deleteFile(sub + "\\" + unicodeName));
  ASSERT_FALSE(platform::removeDirectory(sub + "\\inner"));
  ASSERT_FALSE(platform::removeDirectory(sub));
  // Once removed, even an attribute query reports the folder as not found.
  EXPECT_EQ(codeOf(platform::fileAttributes(sub)), platform::kErrorFileNotFound);
}

TEST_F(WinFilesTest, LastWriteTimesFromTheHandleAndTheListing) {
  const std::string sub = path("times");
  ASSERT_FALSE(platform::createDirectory(sub));
  const std::string file = sub + "\\RustDesk2.toml";
  wintest::writeFile(file, "x = 1\n");
  // 2024-06-01T12:00:00.1234567Z, set through the system's own call.
  constexpr uint64_t kWhen = 133617168001234567;
  auto opened = platform::openFile(file, options(platform::kAccessWrite | platform::kAccessRead,
                                                 platform::kShareRead, Disposition::OpenExisting));
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  // FILETIME takes the tick count as a low and a high 32-bit half.
  FILETIME ft{static_cast<DWORD>(kWhen & 0xFFFFFFFF), static_cast<DWORD>(kWhen >> 32)};
  // The time is set through the raw handle, opened with write access for this, so the seam's
  // reading is checked against the system's own call.
  ASSERT_TRUE(::SetFileTime(platform::win::fileHandle(*opened), nullptr, nullptr, &ft));
  // The value comes back to the last 100 ns tick, so neither the handle nor the listing rounds it.
  EXPECT_EQ(opened->info()->lastWriteTime, kWhen);
  opened = platform::File();

  auto entries = platform::listDirectory(sub);
  ASSERT_TRUE(entries.ok()) << entries.error().text();
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].lastWriteTime, kWhen);
}

// Windows refuses to replace or delete the image of a running process.
TEST_F(WinFilesTest, TheImageOfARunningProcessCannotBeReplaced) {
  const std::string image = path("image.exe"), other = path("other.exe");
  ASSERT_TRUE(::CopyFileW(platform::win::wide(wintest::selfPath()).c_str(),
                          platform::win::wide(image).c_str(), TRUE));
  wintest::writeFile(other, "other");
  platform::ProcessOptions o;
  o.imagePath = image;
  // The child is this test binary in sleep mode, alive for long enough that both attempts below
  // happen while its image is in use.
  o.commandLine = platform::quoteCommandLineArgument(image) + " " + wintest::kChildSleep + " 60000";
  auto child = platform::createProcess(o);
  ASSERT_TRUE(child.ok()) << child.error().text();
  // Both codes are taken before the child is ended, so the checks run only afterwards and a failed
  // expectation never leaves the child running.
  const uint32_t replaced =
      codeOf(platform::moveFile(other, image, platform::kMoveReplaceExisting));
  const uint32_t deleted = codeOf(platform::deleteFile(image));
  ASSERT_FALSE(child->terminate(1));
  // Waiting for the ended child frees its image before the final move and delete, which must then
  // succeed.
  ASSERT_TRUE(child->wait(base::Context::Background()).ok());
  if (wintest::underWine() && replaced != platform::kErrorAccessDenied)
    GTEST_SKIP() << "Wine does not lock a running image: replacing it gave " << replaced
                 << ", deleting it " << deleted;
  EXPECT_EQ(replaced, platform::kErrorAccessDenied);
  EXPECT_EQ(deleted, platform::kErrorAccessDenied);
  // Once the process has ended, both work.
  EXPECT_EQ(codeOf(platform::moveFile(other, image, platform::kMoveReplaceExisting)), 0u);
  EXPECT_EQ(codeOf(platform::deleteFile(image)), 0u);
}

TEST(WinSystemErrorTest, EnglishTextsByCode) {
  // The shared table's texts, and the system's own for codes outside it.
  EXPECT_EQ(platform::systemMessage(2), "The system cannot find the file specified.");
  EXPECT_EQ(platform::systemMessage(1060),
            "The specified service does not exist as an installed service.");
  EXPECT_EQ(platform::systemError(32).code(), 32u);
  const std::string other = platform::systemMessage(1168);  // ERROR_NOT_FOUND
  EXPECT_FALSE(other.empty());
  // For a code outside the table the system's own text is used, and its trailing line break must
  // be removed.
  EXPECT_NE(other.back(), '\n');
  // A code the system has no text for is written as "Unknown error" with the code in eight
  // upper-case hex digits.
  EXPECT_EQ(platform::systemMessage(0xDEAD0001), "Unknown error (0xDEAD0001).");
}

}  // namespace
