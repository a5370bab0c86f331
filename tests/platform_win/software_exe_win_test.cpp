// Software EXE jobs on the real system: waiting for an installer and every
// process it started in its job, and the path security of an uninstaller.
// The test program stands in for the installer.
#include <windows.h>
// windows.h first.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/context.h"
#include "platform/security.h"
#include "platform/sysinfo.h"
#include "rustdesk_update/vendor_job.h"
#include "software/software_exe.h"
#include "win_test_support.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class WinSoftwareEXE : public wintest::ScratchTest {
 protected:
  // On failure this records a non-fatal EXPECT failure and returns a default vendorJob. The test
  // then carries on with an empty job instead of dereferencing a failed Result.
  rustdesk_update::vendorJob installer(const std::vector<std::string>& args) {
    auto job = rustdesk_update::startVendorProcess(wintest::selfPath(), dir(), args);
    EXPECT_TRUE(job.ok()) << (job.ok() ? "" : job.error().text());
    return job.ok() ? std::move(*job) : rustdesk_update::vendorJob();
  }
  // Renders a result as its number or as "error: " plus text, so one EXPECT_EQ covers both
  // outcomes. For example, 3010 gives "3010".
  static std::string show(const base::Result<uint32_t>& r) {
    return r.ok() ? std::to_string(*r) : "error: " + r.error().text();
  }
};

TEST_F(WinSoftwareEXE, WaitLastsUntilTheChildTheInstallerLeftHasEnded) {
  // The installer starts a child sleeping 1.5 s and exits at once.
  auto job = installer({wintest::kChildSpawn, "1500"});
  const auto began = Clock::now();
  EXPECT_EQ(show(software::waitSoftwareEXE(base::Context::Background(), job)), "0");
  // The installer itself exits at once, so waiting at least 1200 ms shows the wait followed the
  // 1500 ms child. The bound sits below 1500 to leave slack for timer granularity.
  EXPECT_GE(Clock::now() - began, 1200ms);
  // close returns an error value, false on success.
  EXPECT_FALSE(job.close());

  // The main process's code decides.
  auto failing = installer({wintest::kChildExit, "3010"});
  EXPECT_EQ(show(software::waitSoftwareEXE(base::Context::Background(), failing)), "3010");
  EXPECT_FALSE(failing.close());
}

TEST_F(WinSoftwareEXE, ContextEndingFirstLeavesTheRunUnconfirmed) {
  auto job = installer({wintest::kChildSpawn, "60000"});
  const auto began = Clock::now();
  // A 600 ms deadline ends long before the 60 s child, so the wait must give up and report the run
  // as unconfirmed.
  auto ctx = base::Context::Background().withTimeout(600ms);
  EXPECT_EQ(show(software::waitSoftwareEXE(ctx, job)),
            std::string("error: ") + software::kEXECompletionUnconfirmed);
  // The 550 ms lower bound shows the wait ran until the deadline and did not fail early.
  EXPECT_GE(Clock::now() - began, 550ms);
  auto ids = job.pids();
  ASSERT_TRUE(ids.ok()) << ids.error().text();
  // The child is still alive in the job after the timeout. killAndClose ends it so nothing
  // outlives the test.
  EXPECT_FALSE(ids->empty());
  EXPECT_FALSE(job.killAndClose());
}

TEST_F(WinSoftwareEXE, UninstallerPathSecurity) {
  if (wintest::underWine())
    GTEST_SKIP() << "Wine keeps no access lists: it rebuilds them from the Unix mode bits, so "
                    "owners, protected lists and entries for other principals do not survive";
  auto folder = platform::knownFolderPath(platform::KnownFolder::ProgramFilesX64);
  ASSERT_TRUE(folder.ok()) << folder.error().text();
  // The 64-bit Program Files folder is expected to pass the check.
  EXPECT_FALSE(software::verifySoftwarePathACL(*folder));

  const std::string open = path("open");
  ASSERT_FALSE(platform::createDirectoryWithSddl(
      open, "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1301bf;;;BU)"));
  // The two folders differ only in the mask granted to BU. The first is reported as writable; the
  // second, further down, passes.
  EXPECT_EQ(software::verifySoftwarePathACL(open).text(), software::kUninstallerPathWritable);
  const std::string readable = path("readable");
  ASSERT_FALSE(platform::createDirectoryWithSddl(
      readable, "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)"));
  EXPECT_FALSE(software::verifySoftwarePathACL(readable));
}

}  // namespace
