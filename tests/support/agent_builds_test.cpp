// The stripped agent builds the update tests install, and the check that
// says when a build cannot be an agent update.
#include "support/agent_builds.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/child_process.h"

namespace {

using dravix::testing::agentUpdateUnfit;

TEST(AgentBuildsTest, SizeBoundsOfAnAgentUpdate) {
  char dir[] = "/tmp/agent-builds-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  struct Case {
    long long size;  // -1: no file
    bool fits;
  };
  for (const Case c : {Case{-1, false}, Case{0, false}, Case{1023, false}, Case{1024, true},
                       Case{64ll << 20, true}, Case{(64ll << 20) + 1, false}}) {
    SCOPED_TRACE(c.size);
    const std::string path = std::string(dir) + "/build-" + std::to_string(c.size) + ".exe";
    if (c.size >= 0) {
      FILE* f = std::fopen(path.c_str(), "wb");
      ASSERT_NE(f, nullptr);
      std::fclose(f);
      ASSERT_EQ(::truncate(path.c_str(), c.size), 0);  // sparse: no bytes written
    }
    const std::string why = agentUpdateUnfit(path);
    EXPECT_EQ(why.empty(), c.fits) << why;
    if (!c.fits) {
      EXPECT_NE(why.find(path), std::string::npos) << why;
    }
    if (c.size >= 0) std::remove(path.c_str());
  }
  ::rmdir(dir);
}

// Each build reports its own version, or the test says why this preset's
// build cannot be installed as an update.
TEST(AgentBuildsTest, EachBuildRunsAsItsVersion) {
  struct Case {
    const char* path;
    const char* version;
  };
  std::string unfit;
  for (const Case c : {Case{DRAVIX_AGENT_BUILD_CURRENT, DRAVIX_AGENT_VERSION_CURRENT},
                       Case{DRAVIX_AGENT_BUILD_NEXT, DRAVIX_AGENT_VERSION_NEXT}}) {
    SCOPED_TRACE(c.path);
    if (auto why = agentUpdateUnfit(c.path); !why.empty()) {
      unfit += why + "; ";
      continue;
    }
    auto run = dravix::testing::runChild({c.path, "agent-info"});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_NE(run.out.find(std::string("\"agent_version\":\"") + c.version + "\""),
              std::string::npos)
        << run.out;
  }
  if (!unfit.empty()) GTEST_SKIP() << unfit;
}

}  // namespace
