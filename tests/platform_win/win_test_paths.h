// Where the Windows tests find the fixtures made at build time and where
// they leave files for checks on the build host. CMake passes the host paths;
// under Wine the host's root is drive Z:, elsewhere the environment variables
// DRAVIX_WIN_FIXTURES and DRAVIX_WIN_OUTPUT name the folders.
#pragma once

#include <cstdlib>
#include <string>

#include "platform/win32/win_util.h"

namespace dravix::wintest {

inline std::string hostFolder(const char* variable, const char* built) {
  if (const char* set = std::getenv(variable); set != nullptr && *set != '\0') return set;
  return platform::win::runningUnderWine() ? std::string("Z:") + built : std::string(built);
}

inline std::string fixturePath(const std::string& name) {
  return hostFolder("DRAVIX_WIN_FIXTURES", DRAVIX_WIN_FIXTURES) + "/" + name;
}

inline std::string outputPath(const std::string& name) {
  return hostFolder("DRAVIX_WIN_OUTPUT", DRAVIX_WIN_OUTPUT) + "/" + name;
}

}  // namespace dravix::wintest
