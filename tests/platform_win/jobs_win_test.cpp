// Suspended starts and job objects on the real system, through the seams
// and through the vendor job above them: the test program is its own child.
#include <windows.h>
// windows.h first.
#include <gtest/gtest.h>
#include <tlhelp32.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "platform/command_line.h"
#include "platform/jobs.h"
#include "platform/process.h"
#include "platform/system_error.h"
#include "rustdesk_update/vendor_job.h"
#include "win_test_support.h"

namespace {

using namespace std::chrono_literals;

class WinJobTest : public wintest::ScratchTest {
 protected:
  platform::ProcessOptions self(const std::vector<std::string>& args, bool suspended) {
    platform::ProcessOptions o = wintest::selfOptions(args);
    o.suspended = suspended;
    return o;
  }

  rustdesk_update::vendorJob vendor(const std::vector<std::string>& args) {
    auto job = rustdesk_update::startVendorProcess(wintest::selfPath(), "", args);
    EXPECT_TRUE(job.ok()) << (job.ok() ? "" : job.error().text());
    return job.ok() ? std::move(*job) : rustdesk_update::vendorJob();
  }

  // The job's processes once its main process has ended, without the
  // console hosts: a console program started without a window starts a
  // conhost.exe of its own, which belongs to the job too and ends shortly
  // after its program (those that ended since the listing are left out).
  std::vector<uint32_t> descendants(rustdesk_update::vendorJob& job) {
    EXPECT_TRUE(job.process.wait(base::Context::Background()).ok());
    auto ids = job.pids();
    EXPECT_TRUE(ids.ok()) << (ids.ok() ? "" : ids.error().text());
    if (!ids.ok()) return {};
    std::vector<uint32_t> out;
    HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL ok = ::Process32FirstW(snapshot, &entry); ok; ok = ::Process32NextW(snapshot, &entry))
      if (std::find(ids->begin(), ids->end(), entry.th32ProcessID) != ids->end() &&
          ::_wcsicmp(entry.szExeFile, L"conhost.exe") != 0)
        out.push_back(entry.th32ProcessID);
    ::CloseHandle(snapshot);
    return out;
  }
};

// True when the process ends within `limit`.
bool endsWithin(uint32_t pid, DWORD limitMs) {
  HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (h == nullptr) return true;  // already gone
  DWORD rc = ::WaitForSingleObject(h, limitMs);
  ::CloseHandle(h);
  return rc == WAIT_OBJECT_0;
}

TEST_F(WinJobTest, SuspendedStartJoinsTheJobBeforeItRuns) {
  auto job = platform::Job::create();
  ASSERT_TRUE(job.ok()) << job.error().text();
  ASSERT_FALSE(job->setLimitFlags(platform::kJobLimitKillOnJobClose));
  const std::string out = path("args.txt");
  auto p = platform::createProcess(self({wintest::kChildArgs, out, "ran"}, true));
  ASSERT_TRUE(p.ok()) << p.error().text();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(::GetFileAttributesW(std::wstring(out.begin(), out.end()).c_str()),
            INVALID_FILE_ATTRIBUTES);
  ASSERT_FALSE(job->assign(*p));
  auto ids = job->processIds(8);
  ASSERT_TRUE(ids.ok()) << ids.error().text();
  EXPECT_EQ(ids->assigned, 1u);
  EXPECT_EQ(ids->ids, std::vector<uint32_t>{p->id()});
  ASSERT_FALSE(p->resume());
  EXPECT_EQ(wintest::codeOf(p->resume()), platform::kErrorInvalidHandle);
  ASSERT_EQ(*p->wait(base::Context::Background()), 0u);
  EXPECT_EQ(wintest::readFile(out), "ran\n");
  EXPECT_FALSE(job->close());
}

TEST_F(WinJobTest, ListingGivesBothCountsAndTerminationEmptiesTheJob) {
  auto job = platform::Job::create();
  ASSERT_TRUE(job.ok()) << job.error().text();
  std::vector<platform::Process> members;
  for (int i = 0; i < 2; ++i) {
    auto p = platform::createProcess(self({wintest::kChildSleep, "60000"}, true));
    ASSERT_TRUE(p.ok()) << p.error().text();
    ASSERT_FALSE(job->assign(*p));
    ASSERT_FALSE(p->resume());
    members.push_back(std::move(*p));
  }
  // The members' console hosts may be in the job as well.
  auto all = job->processIds(16);
  ASSERT_TRUE(all.ok()) << all.error().text();
  EXPECT_GE(all->assigned, 2u);
  EXPECT_EQ(all->ids.size(), all->assigned);
  for (const auto& m : members)
    EXPECT_NE(std::find(all->ids.begin(), all->ids.end(), m.id()), all->ids.end());
  auto one = job->processIds(1);
  ASSERT_TRUE(one.ok()) << one.error().text();
  EXPECT_GE(one->assigned, 2u);
  EXPECT_EQ(one->ids.size(), 1u);
  ASSERT_FALSE(job->terminate(7));
  for (auto& m : members) EXPECT_EQ(*m.wait(base::Context::Background()), 7u);
  EXPECT_EQ(job->processIds(8)->assigned, 0u);
}

TEST_F(WinJobTest, ChildOfTheProgramIsListedAndDiesWithTheJob) {
  uint32_t child = 0;
  {
    auto job = vendor({wintest::kChildSpawn, "60000"});
    auto ids = descendants(job);
    ASSERT_EQ(ids.size(), 1u);
    child = ids[0];
    EXPECT_NE(child, job.process.id());
    EXPECT_FALSE(endsWithin(child, 0));
  }  // closing the job kills it
  EXPECT_TRUE(endsWithin(child, 2000));
}

TEST_F(WinJobTest, KillAndCloseEndsEveryProcess) {
  auto job = vendor({wintest::kChildSpawn, "60000"});
  auto ids = descendants(job);
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_FALSE(job.killAndClose());
  EXPECT_FALSE(job.open());
  EXPECT_TRUE(endsWithin(ids[0], 2000));
}

TEST_F(WinJobTest, ReleasedMemberKeepsRunning) {
  auto job = vendor({wintest::kChildSpawn, "60000"});
  auto ids = descendants(job);
  ASSERT_EQ(ids.size(), 1u);
  ASSERT_FALSE(job.release());
  EXPECT_FALSE(job.open());
  EXPECT_FALSE(endsWithin(ids[0], 500));
  HANDLE h = ::OpenProcess(PROCESS_TERMINATE, FALSE, ids[0]);
  ASSERT_NE(h, nullptr);
  ::TerminateProcess(h, 0);
  ::CloseHandle(h);
}

TEST_F(WinJobTest, ArgumentsReachTheProgramIntact) {
  const std::string out = path("vendor args.txt");
  const std::vector<std::string> args = {"with space", "say \"hi\"", "", "trail\\"};
  std::vector<std::string> all = {wintest::kChildArgs, out};
  all.insert(all.end(), args.begin(), args.end());
  auto job = vendor(all);
  EXPECT_TRUE(descendants(job).empty());
  std::string want;
  for (const auto& a : args) want += a + "\n";
  EXPECT_EQ(wintest::readFile(out), want);
  EXPECT_FALSE(job.killAndClose());
}

}  // namespace
