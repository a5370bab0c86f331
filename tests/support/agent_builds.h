// The agent builds the update tests install, one over the other: the normal
// agent and the test-only newer one, both stripped (CMake makes them in
// DRAVIX_AGENT_BUILDS_DIR and passes their paths as DRAVIX_AGENT_BUILD_CURRENT
// and DRAVIX_AGENT_BUILD_NEXT). An agent update carries 1,024 to 67,108,864
// bytes; a build of a preset past that (sanitizers) cannot be one, and a test
// that installs it as an update skips, saying why:
//   if (auto why = agentUpdateUnfit(path); !why.empty()) GTEST_SKIP() << why;
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

namespace dravix::testing {

inline constexpr uint64_t kAgentUpdateMinimumSize = 1024;
inline constexpr uint64_t kAgentUpdateMaximumSize = 64ull * 1024 * 1024;

// Why the build at `path` cannot be an agent update; empty when it can.
inline std::string agentUpdateUnfit(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "no agent build at " + path;
  const auto size = static_cast<uint64_t>(st.st_size);
  if (size < kAgentUpdateMinimumSize || size > kAgentUpdateMaximumSize)
    return "the agent build " + path + " has " + std::to_string(size) +
           " bytes, outside the 1024..67108864 bytes of an agent update";
  return {};
}

}  // namespace dravix::testing
