// Files on the simulated machine: real files under a fresh machine root,
// checked against what Windows answers.
#include "platform/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "platform/sim/security_store.h"
#include "platform/system_error.h"
#include "support/child_process.h"
#include "support/sim_machine.h"

namespace {

using dravix::testing::Child;
using dravix::testing::runChild;
using dravix::testing::SimMachineTest;
using platform::Disposition;
using platform::OpenOptions;

// Fixture for file tests; opts builds OpenOptions from access and share masks, defaulting to
// opening an existing file.
class Files : public SimMachineTest {
 protected:
  static OpenOptions opts(uint32_t access, uint32_t share,
                          Disposition d = Disposition::OpenExisting) {
    OpenOptions o;
    o.access = access;
    o.share = share;
    o.disposition = d;
    return o;
  }
  // Maps an error to its code, giving 0 for a success or a codeless error; the tables below use 0
  // to mean success.
  static uint32_t codeOf(const base::Error& e) { return e.code().value_or(0); }
};

constexpr uint32_t kR = platform::kAccessRead;
constexpr uint32_t kW = platform::kAccessWrite;
constexpr uint32_t kSR = platform::kShareRead;
constexpr uint32_t kSW = platform::kShareWrite;
constexpr uint32_t kSD = platform::kShareDelete;

// CreateNew on an existing file, named with different case, fails with kErrorFileExists and leaves
// the content as it was.
TEST_F(Files, ExistingObjectsGiveFileExistsOrAlreadyExists) {
  sim.writeFile("C:\\ProgramData\\v\\state.json", "{}");
  auto created =
      platform::openFile("C:\\ProgramData\\v\\STATE.json", opts(kW, 0, Disposition::CreateNew));
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(codeOf(created.error()), platform::kErrorFileExists);
  EXPECT_EQ(created.error().text(), "The file exists.");
  EXPECT_EQ(sim.readFile("C:\\ProgramData\\v\\state.json"), "{}");

  // createDirectory gives kErrorAlreadyExists whether the existing object is a directory, reached
  // with different case, or a file.
  EXPECT_EQ(codeOf(platform::createDirectory("C:\\programdata\\V")), platform::kErrorAlreadyExists);
  EXPECT_EQ(codeOf(platform::createDirectory("C:\\ProgramData\\v\\state.json")),
            platform::kErrorAlreadyExists);
  // CreateNew on an existing directory gives kErrorFileExists, not kErrorAlreadyExists.
  auto dirAsFile = platform::openFile("C:\\ProgramData\\v", opts(kW, 0, Disposition::CreateNew));
  EXPECT_EQ(codeOf(dirAsFile.error()), platform::kErrorFileExists);
}

TEST_F(Files, MissingLastComponentIsTwoAndMissingDirectoryIsThree) {
  sim.writeFile("C:\\ProgramData\\file.txt", "x");
  struct Case {
    const char* path;
    uint32_t code;
  };
  // A missing final component gives kErrorFileNotFound; a missing directory, or a file used as a
  // directory, gives kErrorPathNotFound; each of the five calls below must agree.
  for (const auto& c : {Case{"C:\\ProgramData\\missing", platform::kErrorFileNotFound},
                        Case{"C:\\ProgramData\\missing\\x", platform::kErrorPathNotFound},
                        Case{"C:\\ProgramData\\file.txt\\x", platform::kErrorPathNotFound}}) {
    EXPECT_EQ(codeOf(platform::fileAttributes(c.path).error()), c.code) << c.path;
    EXPECT_EQ(codeOf(platform::openFile(c.path, opts(kR, kSR)).error()), c.code) << c.path;
    EXPECT_EQ(codeOf(platform::deleteFile(c.path)), c.code) << c.path;
    EXPECT_EQ(codeOf(platform::removeDirectory(c.path)), c.code) << c.path;
    EXPECT_EQ(codeOf(platform::moveFile(c.path, "C:\\ProgramData\\to", 0)), c.code) << c.path;
  }
  // Creating below a missing directory, or listing one, is "path not found".
  EXPECT_EQ(codeOf(platform::createDirectory("C:\\ProgramData\\missing\\x")),
            platform::kErrorPathNotFound);
  EXPECT_EQ(codeOf(platform::openFile("C:\\ProgramData\\missing\\x",
                                      opts(kW, 0, Disposition::CreateAlways))
                       .error()),
            platform::kErrorPathNotFound);
  EXPECT_EQ(codeOf(platform::listDirectory("C:\\ProgramData\\missing").error()),
            platform::kErrorPathNotFound);
  // Listing a path that names a file gives kErrorDirectory rather than a not-found code.
  EXPECT_EQ(codeOf(platform::listDirectory("C:\\ProgramData\\file.txt").error()),
            platform::kErrorDirectory);
}

TEST_F(Files, DispositionsCreateTruncateOrRefuse) {
  // sizeAfter is 3 when the existing "old" content is kept and 0 when the file is new or
  // truncated.
  struct Case {
    Disposition d;
    bool exists;
    uint32_t code;  // 0: opens
    uint64_t sizeAfter;
  };
  const Case cases[] = {
      {Disposition::CreateNew, false, 0, 0},
      {Disposition::CreateNew, true, platform::kErrorFileExists, 3},
      {Disposition::CreateAlways, false, 0, 0},
      {Disposition::CreateAlways, true, 0, 0},
      {Disposition::OpenExisting, false, platform::kErrorFileNotFound, 0},
      {Disposition::OpenExisting, true, 0, 3},
      {Disposition::OpenAlways, false, 0, 0},
      {Disposition::OpenAlways, true, 0, 3},
      {Disposition::TruncateExisting, false, platform::kErrorFileNotFound, 0},
      {Disposition::TruncateExisting, true, 0, 0},
  };
  int i = 0;
  for (const auto& c : cases) {
    // Each case uses its own path (d0, d1, ...) so files left by earlier cases cannot affect it.
    std::string path = "C:\\ProgramData\\d" + std::to_string(i++);
    if (c.exists) sim.writeFile(path, "old");
    auto f = platform::openFile(path, opts(kR | kW, 0, c.d));
    SCOPED_TRACE(path);
    if (c.code != 0) {
      ASSERT_FALSE(f.ok());
      EXPECT_EQ(codeOf(f.error()), c.code);
    } else {
      ASSERT_TRUE(f.ok()) << f.error().text();
      EXPECT_EQ(f->info()->size, c.sizeAfter);
      // Both newly created and reopened files report only the Archive attribute.
      EXPECT_EQ(f->info()->attributes, platform::kAttrArchive);
      EXPECT_FALSE(f->close());
    }
    // The file exists afterwards when it existed before or when the open succeeded; failures on a
    // missing file must create nothing.
    EXPECT_EQ(sim.exists(path), c.exists || c.code == 0);
  }
}

TEST_F(Files, HandlesReadWriteSeekAppendAndIdentify) {
  const std::string path = "C:\\ProgramData\\log.jsonl";
  {
    auto f = platform::openFile(path, opts(kR | kW, kSR, Disposition::CreateNew));
    ASSERT_TRUE(f.ok());
    ASSERT_FALSE(f->write("hello world", 11));
    // seek returns the new position; the read then takes the 5 bytes left after offset 6, and a
    // second read returns 0 at the end of the file.
    EXPECT_EQ(*f->seek(6, platform::SeekFrom::Begin), 6u);
    char buf[16] = {};
    EXPECT_EQ(*f->read(buf, sizeof buf), 5u);
    EXPECT_EQ(std::string(buf, 5), "world");
    EXPECT_EQ(*f->read(buf, sizeof buf), 0u);
    EXPECT_FALSE(f->flush());
    EXPECT_FALSE(f->close());
  }
  // Append access writes at the end whatever the position.
  auto app =
      platform::openFile(path, opts(platform::kAccessAppend, kSR | kSW, Disposition::OpenAlways));
  ASSERT_TRUE(app.ok());
  ASSERT_TRUE(app->seek(0, platform::SeekFrom::Begin).ok());
  ASSERT_FALSE(app->write("!", 1));
  // A second handle on the same file has the same identity; rights are
  // checked per handle.
  auto reader = platform::openFile(path, opts(kR, kSR | kSW));
  ASSERT_TRUE(reader.ok());
  auto a = app->info(), b = reader->info();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->fileIndex, b->fileIndex);
  EXPECT_EQ(a->volumeSerial, b->volumeSerial);
  EXPECT_EQ(b->links, 1u);
  EXPECT_EQ(b->size, 12u);
  // Rights are per handle: the read-only handle cannot write or flush, and the append handle
  // cannot read.
  EXPECT_EQ(codeOf(reader->write("x", 1)), platform::kErrorAccessDenied);
  EXPECT_EQ(codeOf(reader->flush()), platform::kErrorAccessDenied);
  char c;
  EXPECT_EQ(codeOf(app->read(&c, 1).error()), platform::kErrorAccessDenied);
  EXPECT_EQ(sim.readFile(path), "hello world!");
}

TEST_F(Files, JunctionsReportThemselvesNotTheirTargets) {
  sim.writeFile("C:\\ProgramData\\Real\\inner.txt", "data");
  sim.makeJunction("C:\\ProgramData\\Link", "C:\\ProgramData\\Real");
  sim.writeFile("C:\\ProgramData\\locked.txt", "ro");
  // Making the host file mode 0444 makes the file report the ReadOnly attribute.
  ASSERT_EQ(::chmod(sim.hostPath("C:\\ProgramData\\locked.txt").c_str(), 0444), 0);
  // A junction may point at a file; it then reports ReparsePoint with Archive instead of
  // Directory.
  sim.makeJunction("C:\\ProgramData\\filelink", "C:\\ProgramData\\locked.txt");

  EXPECT_EQ(*platform::fileAttributes("C:\\ProgramData\\Real"), platform::kAttrDirectory);
  EXPECT_EQ(*platform::fileAttributes("C:\\ProgramData\\link"),
            platform::kAttrReparsePoint | platform::kAttrDirectory);
  EXPECT_EQ(*platform::fileAttributes("C:\\ProgramData\\locked.txt"),
            platform::kAttrArchive | platform::kAttrReadOnly);
  EXPECT_EQ(*platform::fileAttributes("C:\\ProgramData\\filelink"),
            platform::kAttrReparsePoint | platform::kAttrArchive);
  // Paths through a junction reach the target's files.
  EXPECT_EQ(*platform::fileAttributes("C:\\ProgramData\\Link\\INNER.txt"), platform::kAttrArchive);

  // Opening the reparse point itself describes the link; a plain open
  // follows it.
  OpenOptions self = opts(0, kSR | kSW | kSD);
  // openReparsePoint opens the junction itself, while the directory flag below follows it to the
  // target; the differing fileIndex shows they are separate objects.
  self.openReparsePoint = true;
  auto link = platform::openFile("C:\\ProgramData\\Link", self);
  ASSERT_TRUE(link.ok()) << link.error().text();
  OpenOptions dir = opts(0, kSR | kSW | kSD);
  dir.directory = true;
  auto target = platform::openFile("C:\\ProgramData\\Link", dir);
  ASSERT_TRUE(target.ok()) << target.error().text();
  auto li = link->info(), ti = target->info();
  ASSERT_TRUE(li.ok() && ti.ok());
  EXPECT_NE(li->attributes & platform::kAttrReparsePoint, 0u);
  EXPECT_EQ(ti->attributes, platform::kAttrDirectory);
  EXPECT_NE(li->fileIndex, ti->fileIndex);
  // Replacing both with empty File objects drops the handles before the junction is removed.
  link = platform::File();
  target = platform::File();

  // A junction is removed as a directory, and only the link goes.
  EXPECT_EQ(codeOf(platform::deleteFile("C:\\ProgramData\\Link")), platform::kErrorAccessDenied);
  EXPECT_FALSE(platform::removeDirectory("C:\\ProgramData\\Link"));
  EXPECT_FALSE(sim.exists("C:\\ProgramData\\Link"));
  EXPECT_EQ(sim.readFile("C:\\ProgramData\\Real\\inner.txt"), "data");
}

TEST_F(Files, MoveRefusesAnExistingTargetUnlessAskedToReplace) {
  sim.writeFile("C:\\ProgramData\\new.json", "new");
  sim.writeFile("C:\\ProgramData\\cur.json", "cur");
  // The target differs from cur.json only by case, so it still counts as existing, and both files
  // keep their content.
  EXPECT_EQ(codeOf(platform::moveFile("C:\\ProgramData\\new.json", "C:\\ProgramData\\CUR.json", 0)),
            platform::kErrorAlreadyExists);
  EXPECT_EQ(sim.readFile("C:\\ProgramData\\new.json"), "new");
  EXPECT_EQ(sim.readFile("C:\\ProgramData\\cur.json"), "cur");

  // With kMoveReplaceExisting the source takes the target's name and content, and the source name
  // is gone.
  ASSERT_FALSE(platform::moveFile("C:\\ProgramData\\new.json", "C:\\ProgramData\\cur.json",
                                  platform::kMoveReplaceExisting | platform::kMoveWriteThrough));
  EXPECT_FALSE(sim.exists("C:\\ProgramData\\new.json"));
  EXPECT_EQ(sim.readFile("C:\\ProgramData\\cur.json"), "new");

  // A directory never replaces or is replaced.
  ASSERT_FALSE(platform::createDirectory("C:\\ProgramData\\dir"));
  // A directory cannot replace a file, and a file cannot replace a directory; both give
  // kErrorAccessDenied.
  EXPECT_EQ(codeOf(platform::moveFile("C:\\ProgramData\\dir", "C:\\ProgramData\\cur.json",
                                      platform::kMoveReplaceExisting)),
            platform::kErrorAccessDenied);
  EXPECT_EQ(codeOf(platform::moveFile("C:\\ProgramData\\cur.json", "C:\\ProgramData\\dir",
                                      platform::kMoveReplaceExisting)),
            platform::kErrorAccessDenied);

  // Renaming to another case of the same name is a rename, not a clash.
  ASSERT_FALSE(platform::moveFile("C:\\ProgramData\\cur.json", "C:\\ProgramData\\CUR.JSON", 0));
  auto list = platform::listDirectory("C:\\ProgramData");
  ASSERT_TRUE(list.ok());
  EXPECT_TRUE(
      std::any_of(list->begin(), list->end(), [](const auto& e) { return e.name == "CUR.JSON"; }));
}

TEST_F(Files, ReplacingMoveIsAtomicForReaders) {
  // A reader polling the target (below the seam, so it holds no handle that
  // would block the move) sees one whole version or the other, never a
  // missing file or a mixture.
  const std::string a(65536, 'a'), b(65536, 'b');
  sim.writeFile("C:\\ProgramData\\state.json", a);
  const std::string host = sim.hostPath("C:\\ProgramData\\state.json");
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  // The reader opens the host path directly with ifstream and counts every read equal to neither
  // version.
  std::thread reader([&] {
    while (!done) {
      std::ifstream in(host, std::ios::binary);
      std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (got != a && got != b) ++torn;
    }
  });
  // Even iterations write b and odd ones write a, so each replacement changes the content,
  // starting with b over the initial a.
  for (int i = 0; i < 200; ++i) {
    sim.writeFile("C:\\ProgramData\\next.tmp", i % 2 ? a : b);
    ASSERT_FALSE(platform::moveFile("C:\\ProgramData\\next.tmp", "C:\\ProgramData\\state.json",
                                    platform::kMoveReplaceExisting));
  }
  done = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  // Every replacing move consumes its source, so no temporary file is left.
  EXPECT_FALSE(sim.exists("C:\\ProgramData\\next.tmp"));
}

TEST_F(Files, AReaderInAnotherProcessAllowsReplaceAndDeleteOnlyWhenItSharesDelete) {
  // Another process holds the file open for reading while this one replaces
  // or deletes it: a handle sharing delete lets both happen, one that does
  // not refuses them as Windows does.
  struct Case {
    const char* share;
    uint32_t replace;  // the code of a replacing move onto the file, 0 when it succeeds
    uint32_t remove;   // the code of deleting it
  };
  const Case cases[] = {
      {"r", platform::kErrorAccessDenied, platform::kErrorSharingViolation},
      {"rw", platform::kErrorAccessDenied, platform::kErrorSharingViolation},
      {"rd", 0, 0},
      {"rwd", 0, 0},
  };
  const std::string path = "C:\\ProgramData\\identity.json";
  const std::string next = "C:\\ProgramData\\identity.tmp";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.share);
    sim.writeFile(path, "old");
    // The probe holds the file open with read access and the given share letters; the "ok" line
    // shows the handle exists before this process acts.
    Child reader({SIM_PROBE, "open", path, "r", c.share, "hold"});
    ASSERT_TRUE(reader.started());
    ASSERT_EQ(reader.readLine(), "ok");
    sim.writeFile(next, "new");
    // Without delete sharing the replacing move is refused and the temporary file stays; with it
    // the move succeeds and consumes the temporary file.
    EXPECT_EQ(codeOf(platform::moveFile(next, path, platform::kMoveReplaceExisting)), c.replace);
    EXPECT_EQ(sim.readFile(path), c.replace == 0 ? "new" : "old");
    EXPECT_EQ(sim.exists(next), c.replace != 0);
    // Deletion follows the same rule, with kErrorSharingViolation when the holder does not share
    // delete.
    EXPECT_EQ(codeOf(platform::deleteFile(path)), c.remove);
    EXPECT_EQ(sim.exists(path), c.remove != 0);
    // Killing and reaping the holder before the next case means no handle from it can affect that
    // case.
    reader.kill();
    reader.wait();
    (void)platform::deleteFile(next);  // clean-up; either may be gone already
    (void)platform::deleteFile(path);
  }
}

TEST_F(Files, DeleteAndRemoveDirectoryFollowWindowsRules) {
  sim.writeFile("C:\\ProgramData\\full\\a.txt", "a");
  // deleteFile on a directory gives kErrorAccessDenied; removeDirectory gives kErrorDirNotEmpty
  // for a non-empty directory, kErrorDirectory for a file, and kErrorAccessDenied for the drive
  // root.
  EXPECT_EQ(codeOf(platform::deleteFile("C:\\ProgramData\\full")), platform::kErrorAccessDenied);
  EXPECT_EQ(codeOf(platform::removeDirectory("C:\\ProgramData\\full")),
            platform::kErrorDirNotEmpty);
  EXPECT_EQ(codeOf(platform::removeDirectory("C:\\ProgramData\\full\\a.txt")),
            platform::kErrorDirectory);
  EXPECT_EQ(codeOf(platform::removeDirectory("C:\\")), platform::kErrorAccessDenied);
  // Deleting the only file, named with different case, empties the directory so removeDirectory
  // then succeeds.
  ASSERT_FALSE(platform::deleteFile("C:\\ProgramData\\FULL\\A.TXT"));
  ASSERT_FALSE(platform::removeDirectory("C:\\ProgramData\\full"));
  EXPECT_FALSE(sim.exists("C:\\ProgramData\\full"));
}

TEST_F(Files, ListingGivesNamesAttributesAndSizesInNameOrder) {
  sim.writeFile("C:\\ProgramData\\L\\b.txt", "12345");
  sim.writeFile("C:\\ProgramData\\L\\A.txt", "");
  sim.makeDirectories("C:\\ProgramData\\L\\c");
  // The lowercase "l" still finds directory "L"; names come back with their stored case.
  auto list = platform::listDirectory("C:\\ProgramData\\l");
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].name, "A.txt");
  EXPECT_EQ((*list)[1].name, "b.txt");
  EXPECT_EQ((*list)[1].size, 5u);
  EXPECT_EQ((*list)[1].attributes, platform::kAttrArchive);
  EXPECT_EQ((*list)[2].name, "c");
  EXPECT_EQ((*list)[2].attributes, platform::kAttrDirectory);
}

TEST_F(Files, LastWriteTimesAreTheHostsAsFileTimes) {
  struct Case {
    const char* path;
    bool directory;
    timespec mtime;
    uint64_t fileTime;
  };
  // Each expected value is kFileTimeUnixEpoch plus seconds times 10^7 plus nanoseconds divided by
  // 100, remainder dropped: for new.toml, 1717243200 * 10^7 + 1234567 plus that epoch gives
  // 133617168001234567, and the 99 ns of old.txt add nothing.
  for (const auto& c : std::vector<Case>{
           {"C:\\ProgramData\\T\\new.toml", false, {1717243200, 123456789}, 133617168001234567},
           {"C:\\ProgramData\\T\\old.txt", false, {946684799, 99}, 125911583990000000},
           {"C:\\ProgramData\\T\\epoch", true, {0, 0}, platform::kFileTimeUnixEpoch},
       }) {
    if (c.directory)
      sim.makeDirectories(c.path);
    else
      sim.writeFile(c.path, "x");
    // utimensat sets access and modification times together to the same value on the host file.
    const timespec times[2] = {c.mtime, c.mtime};
    ASSERT_EQ(::utimensat(AT_FDCWD, sim.hostPath(c.path).c_str(), times, 0), 0) << c.path;

    OpenOptions o = opts(kR, kSR | kSW);
    // Directories must be opened with the directory flag for info to succeed on them.
    o.directory = c.directory;
    auto f = platform::openFile(c.path, o);
    ASSERT_TRUE(f.ok()) << c.path;
    EXPECT_EQ(f->info()->lastWriteTime, c.fileTime) << c.path;
  }
  // Listing reports the same last write times as the open handles, in name order.
  auto list = platform::listDirectory("C:\\ProgramData\\T");
  ASSERT_TRUE(list.ok());
  std::vector<std::pair<std::string, uint64_t>> listed;
  for (const auto& e : *list) listed.emplace_back(e.name, e.lastWriteTime);
  EXPECT_EQ(listed, (std::vector<std::pair<std::string, uint64_t>>{
                        {"epoch", platform::kFileTimeUnixEpoch},
                        {"new.toml", 133617168001234567},
                        {"old.txt", 125911583990000000}}));

  // A write moves it on.
  auto before = platform::openFile("C:\\ProgramData\\T\\old.txt", opts(kW, kSR));
  ASSERT_TRUE(before.ok());
  ASSERT_FALSE(before->write("y", 1));
  EXPECT_GT(before->info()->lastWriteTime, 125911583990000000u);
}

TEST_F(Files, ShareModesDecideWhoMayOpen) {
  struct Case {
    uint32_t access1, share1, access2, share2;
    bool opens;
  };
  // A second open succeeds only when its share mask covers the first handle's access and the
  // first's share mask covers its access; a handle with no access blocks nobody.
  const Case cases[] = {
      {kR, kSR, kR, kSR, true},         // readers sharing reads
      {kR, kSR, kW, kSR | kSW, false},  // the first does not share writing
      {kR, kSR | kSW, kW, kSR, true},   // it does; the second lets the reader be
      {kR, kSR | kSW, kW, kSW, false},  // the second refuses the first's reading
      {kW, kSR, kR, kSR, false},        // the second refuses the first's writing
      {kW, kSR | kSW, kR, kSR | kSW, true},
      {0, 0, kR | kW, 0, true},  // a handle without access blocks nobody
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(i);
    // Each case uses a new file, and both handles close at the end of the iteration.
    std::string path = "C:\\ProgramData\\s" + std::to_string(i++);
    sim.writeFile(path, "content");
    auto first = platform::openFile(path, opts(c.access1, c.share1));
    ASSERT_TRUE(first.ok());
    auto second = platform::openFile(path, opts(c.access2, c.share2));
    EXPECT_EQ(second.ok(), c.opens);
    if (!c.opens) {
      EXPECT_EQ(codeOf(second.error()), platform::kErrorSharingViolation);
      EXPECT_EQ(second.error().text(),
                "The process cannot access the file because it is being used by another process.");
    }
  }
  // A refused truncating open leaves the content alone; deletion needs the
  // delete share.
  const std::string path = "C:\\ProgramData\\held";
  sim.writeFile(path, "content");
  auto held = platform::openFile(path, opts(kR, kSR));
  ASSERT_TRUE(held.ok());
  // A CreateAlways open refused for sharing must not truncate the held file.
  EXPECT_EQ(codeOf(platform::openFile(path, opts(kW, kSR, Disposition::CreateAlways)).error()),
            platform::kErrorSharingViolation);
  EXPECT_EQ(sim.readFile(path), "content");
  // Deleting or moving needs the holder to share delete; after the holder closes, a handle that
  // shares delete lets deletion succeed.
  EXPECT_EQ(codeOf(platform::deleteFile(path)), platform::kErrorSharingViolation);
  EXPECT_EQ(codeOf(platform::moveFile(path, "C:\\ProgramData\\moved", 0)),
            platform::kErrorSharingViolation);
  ASSERT_FALSE(held->close());
  auto shared = platform::openFile(path, opts(kR, kSR | kSD));
  ASSERT_TRUE(shared.ok());
  EXPECT_FALSE(platform::deleteFile(path));
}

TEST_F(Files, ShareModesHoldBetweenProcessesAndEndWithTheProcess) {
  const std::string path = "C:\\ProgramData\\shared.json";
  sim.writeFile(path, "x");
  {
    auto mine = platform::openFile(path, opts(kR, kSR));
    ASSERT_TRUE(mine.ok());
    // This process reads without sharing write, so a child asking for write access fails and
    // prints the code; a reading child succeeds.
    auto writer = runChild({SIM_PROBE, "open", path, "w", "rw"});
    EXPECT_EQ(writer.exitCode, 1);
    EXPECT_EQ(writer.out, "error 32\n");
    auto reader = runChild({SIM_PROBE, "open", path, "r", "r"});
    EXPECT_EQ(reader.exitCode, 0) << reader.out;
  }
  // Another process holds the file exclusively until it dies.
  Child holder({SIM_PROBE, "open", path, "w", "-", "hold"});
  ASSERT_TRUE(holder.started());
  ASSERT_EQ(holder.readLine(), "ok");
  EXPECT_EQ(codeOf(platform::openFile(path, opts(kR, kSR | kSW)).error()),
            platform::kErrorSharingViolation);
  holder.kill();
  EXPECT_EQ(holder.wait(), -1);
  EXPECT_TRUE(platform::openFile(path, opts(kR, kSR | kSW)).ok());
}

TEST_F(Files, NewObjectsTakeTheSecurityTheirParentPassesDown) {
  sim.makeDirectories("C:\\ProgramData\\Guarded");
  base::SecurityDescriptor sd;
  sd.owner = std::string(base::kSidAdministrators);
  sd.daclPresent = true;
  sd.daclProtected = true;
  // The LocalSystem entry is inherited by files and directories; the Users entry carries only
  // object inherit, so it reaches files alone as an effective grant.
  sd.dacl = {{base::kAceAccessAllowed, base::kAceObjectInherit | base::kAceContainerInherit,
              base::kFileAllAccess, std::string(base::kSidLocalSystem)},
             {base::kAceAccessAllowed, base::kAceObjectInherit, base::kFileGenericRead,
              std::string(base::kSidUsers)}};
  // The protected DACL is stored for the directory, so new children inherit from it alone.
  ASSERT_FALSE(platform::sim::storeSecurity(sim.hostPath("C:\\ProgramData\\Guarded"), sd));

  auto f =
      platform::openFile("C:\\ProgramData\\Guarded\\f.txt", opts(kW, 0, Disposition::CreateNew));
  ASSERT_TRUE(f.ok());
  ASSERT_FALSE(platform::createDirectory("C:\\ProgramData\\Guarded\\sub"));
  auto fileSd = platform::sim::loadSecurity(sim.hostPath("C:\\ProgramData\\Guarded\\f.txt"));
  auto dirSd = platform::sim::loadSecurity(sim.hostPath("C:\\ProgramData\\Guarded\\sub"));
  ASSERT_TRUE(fileSd.ok() && dirSd.ok());
  // Counts an ACE as granting only when it allows access, was inherited, and is not inherit-only.
  auto grants = [](const base::SecurityDescriptor& s, std::string_view sid) {
    return std::any_of(s.dacl.begin(), s.dacl.end(), [&](const base::Ace& a) {
      return a.sid == sid && a.type == base::kAceAccessAllowed &&
             !(a.flags & base::kAceInheritOnly) && (a.flags & base::kAceInherited);
    });
  };
  EXPECT_TRUE(grants(*fileSd, base::kSidLocalSystem));
  EXPECT_TRUE(grants(*fileSd, base::kSidUsers));  // OI reaches files
  EXPECT_TRUE(grants(*dirSd, base::kSidLocalSystem));
  // A directory may hold the object-inherit Users entry only as inherit-only, so it grants nothing
  // there.
  EXPECT_FALSE(grants(*dirSd, base::kSidUsers));  // but not directories as effective
}

}  // namespace
