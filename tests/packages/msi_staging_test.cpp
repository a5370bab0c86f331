// Staging an MSI package into a fresh file on a simulated machine: the
// source is judged through its open handle before anything is copied, and
// the copy is checked again.
#include "packages/msi_staging.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "packages/download.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/sim/testing.h"
#include "platform/system_error.h"
#include "support/sim_machine.h"
#include "support/digest.h"

namespace {

// Source path for every case; each arrangement writes, replaces or links it before staging.
const std::string kSource = "C:\\ProgramData\\Downloads\\package.msi";
const std::string kStaged = "C:\\ProgramData\\State\\software-1.msi";

// Fills n bytes from a fixed formula, so every run stages the same content; e.g. byte 1 is 131 and
// byte 7 is (917 + 1) & 0xFF = 150.
std::string packageBytes(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
  return s;
}

using dravix::testing::sha256Hex;

// Turns a null error into "ok", so one string comparison covers both success and the exact refusal
// text.
std::string textOf(const base::Error& err) { return err ? err.text() : "ok"; }

// 153603 bytes; the pinned size and SHA-256 below are derived from this content, so a correct
// source matches both pins.
const std::string kBytes = packageBytes(150 * 1024 + 3);
const std::string kSha = sha256Hex(kBytes);
const auto kSize = static_cast<int64_t>(kBytes.size());

class MsiStagingTest : public dravix::testing::SimMachineTest {
 protected:
  // The staged file's folder must exist, since stage() only creates the file itself.
  void SetUp() override { sim.makeDirectories("C:\\ProgramData\\State"); }

  // Stages `source` into a fresh kStaged, as the caller does: it creates the
  // destination and closes it afterwards.
  base::Error stage(const std::string& source, int64_t size = kSize,
                    const std::string& sha = kSha) {
    platform::OpenOptions o;
    o.access = platform::kAccessRead | platform::kAccessWrite;
    // CreateNew fails when kStaged already exists, which is why the loops below delete it before
    // the next case.
    o.disposition = platform::Disposition::CreateNew;
    auto dest = platform::openFile(kStaged, o);
    if (!dest.ok()) return dest.error();
    auto err = packages::stagePinnedMSI(*dest, source, size, sha);
    // The destination is closed even when staging failed, and the close itself must succeed, so
    // staged() and deleteFile see a file that no handle holds.
    EXPECT_FALSE(dest->close());
    return err;
  }
  std::string staged() const { return sim.readFile(kStaged); }
};

TEST_F(MsiStagingTest, CopiesAndChecksThePackage) {
  sim.writeFile(kSource, kBytes);
  ASSERT_EQ(textOf(stage(kSource)), "ok");
  EXPECT_EQ(staged(), kBytes);
  // The source was closed: it can be removed at once.
  EXPECT_FALSE(platform::deleteFile(kSource));
}

TEST_F(MsiStagingTest, RefusesUnexpectedInputBeforeCopying) {
  struct Case {
    const char* what;
    std::function<std::string(dravix::testing::SimMachine&)> arrange;  // gives the source
    int64_t size;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"one byte longer",
       [](auto& sim) {
         sim.writeFile(kSource, kBytes + "x");
         return kSource;
       },
       kSize, packages::kUnexpectedMSIInput},
      {"one byte shorter",
       [](auto& sim) {
         sim.writeFile(kSource, kBytes.substr(1));
         return kSource;
       },
       kSize, packages::kUnexpectedMSIInput},
      {"a directory",
       [](auto& sim) {
         sim.makeDirectories("C:\\ProgramData\\Downloads\\dir.msi");
         return std::string("C:\\ProgramData\\Downloads\\dir.msi");
       },
       kSize, packages::kUnexpectedMSIInput},
      {"a directory, size 0",
       [](auto& sim) {
         // With an announced size of 0, a directory still fails the first check, so the refusal
         // does not rest on the size alone.
         sim.makeDirectories("C:\\ProgramData\\Downloads\\dir.msi");
         return std::string("C:\\ProgramData\\Downloads\\dir.msi");
       },
       0, packages::kUnexpectedMSIInput},
      {"a link to the right package",
       [](auto& sim) {
         sim.writeFile(kSource, kBytes);
         // The junction leads to the correct bytes, yet the source is refused: the path itself
         // must be the package file.
         sim.makeJunction("C:\\ProgramData\\Downloads\\link.msi", kSource);
         return std::string("C:\\ProgramData\\Downloads\\link.msi");
       },
       kSize, packages::kUnexpectedMSIInput},
      // An empty file of the announced size 0 passes the first check and
      // fails the count.
      {"empty package",
       [](auto& sim) {
         sim.writeFile(kSource, "");
         return kSource;
       },
       0, packages::kPackageSizeMismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string source = c.arrange(sim);
    EXPECT_EQ(textOf(stage(source, c.size)), c.want);
    // Refused input leaves the freshly created destination empty, because nothing was copied.
    EXPECT_EQ(staged(), "");
    // Success proves the destination exists with no handle left on it, and it clears the way for
    // the next case's CreateNew.
    EXPECT_FALSE(platform::deleteFile(kStaged));
  }
}

TEST_F(MsiStagingTest, WrongContentIsLeftForTheCaller) {
  std::string other = kBytes;
  // Flipping bit 0x40 of the last byte keeps the size at 153603, so only the digest of the
  // finished copy fails.
  other[kBytes.size() - 1] ^= 0x40;
  sim.writeFile(kSource, other);
  EXPECT_EQ(textOf(stage(kSource)), packages::kPackageDigestMismatch);
  // The mismatched copy stays in the staged file; removing it is the caller's job.
  EXPECT_EQ(staged(), other);
}

TEST_F(MsiStagingTest, SystemErrorsPassUnchanged) {
  struct Case {
    const char* what;
    std::function<void(dravix::testing::SimMachine&)> arrange;
    std::string source;
    uint32_t code;
  };
  const std::vector<Case> cases = {
      {"missing source", [](auto&) {}, "C:\\ProgramData\\Downloads\\none.msi",
       platform::kErrorFileNotFound},
      {"missing folder", [](auto&) {}, "C:\\Nowhere\\none.msi", platform::kErrorPathNotFound},
      {"source cannot be opened",
       [](auto& sim) { sim.addFault(std::string(platform::sim::kOpFileOpen), kSource, {}, 5); },
       kSource, platform::kErrorAccessDenied},
      {"source read fails",
       [](auto& sim) { sim.addFault(std::string(platform::sim::kOpFileRead), kSource, {}, 30); },
       kSource, platform::kErrorReadFault},
      {"copy write fails",
       [](auto& sim) { sim.addFault(std::string(platform::sim::kOpFileWrite), kStaged, {}, 112); },
       kSource, platform::kErrorDiskFull},
      {"flush fails",
       [](auto& sim) { sim.addFault(std::string(platform::sim::kOpFileFlush), kStaged, {}, 29); },
       kSource, platform::kErrorWriteFault},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sim.writeFile(kSource, kBytes);
    // Each rule injects a numeric status on one operation and path; the case expects that status
    // back under its platform name.
    c.arrange(sim);
    auto err = stage(c.source);
    // Only the code is compared, so the error text may carry extra context.
    EXPECT_TRUE(err.hasCode(c.code)) << textOf(err);
    // Even when the source is missing, stage() has already created the destination, so deleting it
    // must succeed.
    EXPECT_FALSE(platform::deleteFile(kStaged));
  }
}

}  // namespace
