// The image of a running process on the sim: Windows refuses to delete it or
// to move another file over it (5) until the process ends; renaming it away
// is allowed, and the lock follows the file.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/files.h"
#include "platform/process.h"
#include "platform/sim/programs.h"
#include "platform/system_error.h"
#include "support/sim_machine.h"

namespace {

const std::string kDir = "C:\\Program Files\\Helper";

class ImageLockTest : public dravix::testing::SimMachineTest {
 protected:
  platform::Process startWaiting(const std::string& image) {
    platform::ProcessOptions o;
    o.imagePath = image;
    o.commandLine = "\"" + image + "\" wait";
    auto p = platform::createProcess(o);
    EXPECT_TRUE(p.ok()) << p.error().text();
    return std::move(*p);
  }
  void end(platform::Process& p) {
    ASSERT_FALSE(p.terminate(1));
    ASSERT_TRUE(p.wait(base::Context::Background()).ok());
  }
};

TEST_F(ImageLockTest, ARunningImageCannotBeReplacedOrDeleted) {
  struct Case {
    const char* name;
    bool runsAsItself;  // an executable copied onto the drive, else a mapped program
  };
  for (const Case c : {Case{"copied executable", true}, Case{"mapped program", false}}) {
    SCOPED_TRACE(c.name);
    const std::string image = kDir + "\\" + (c.runsAsItself ? "copied.exe" : "mapped.exe");
    const std::string other = kDir + "\\other.exe";
    if (c.runsAsItself) {
      sim.makeDirectories(kDir);
      std::filesystem::copy_file(SERVICE_HELPER, sim.hostPath(image));
    } else {
      sim.writeFile(image, "image");
      ASSERT_FALSE(platform::sim::addProgram(image, SERVICE_HELPER));
    }
    sim.writeFile(other, "other");
    auto p = startWaiting(image);

    EXPECT_TRUE(platform::deleteFile(image).hasCode(platform::kErrorAccessDenied));
    EXPECT_TRUE(platform::moveFile(other, image, platform::kMoveReplaceExisting)
                    .hasCode(platform::kErrorAccessDenied));
    EXPECT_TRUE(platform::deleteFile(kDir + "\\" + (c.runsAsItself ? "COPIED.EXE" : "MAPPED.EXE"))
                    .hasCode(platform::kErrorAccessDenied));
    EXPECT_TRUE(sim.exists(other));
    if (c.runsAsItself) {
      // Renamed away, the running file stays locked under its new name and
      // its old name is free.
      const std::string aside = kDir + "\\previous.exe";
      ASSERT_FALSE(platform::moveFile(image, aside, 0));
      EXPECT_TRUE(platform::deleteFile(aside).hasCode(platform::kErrorAccessDenied));
      ASSERT_FALSE(platform::moveFile(other, image, platform::kMoveReplaceExisting));
      sim.writeFile(other, "other");
      EXPECT_TRUE(platform::moveFile(other, aside, platform::kMoveReplaceExisting)
                      .hasCode(platform::kErrorAccessDenied));
      end(p);
      EXPECT_FALSE(platform::moveFile(other, aside, platform::kMoveReplaceExisting));
      EXPECT_FALSE(platform::deleteFile(aside));
    } else {
      end(p);
      EXPECT_FALSE(platform::moveFile(other, image, platform::kMoveReplaceExisting));
      EXPECT_EQ(sim.readFile(image), "other");
    }
    EXPECT_FALSE(platform::deleteFile(image));
  }
}

}  // namespace
