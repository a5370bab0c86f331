// The command-line entry: picks one action from the arguments, runs it and
// returns the process exit code (0 success, 1 failure, 2 usage).
#pragma once

#include <string>
#include <vector>

#include "product/build_info.h"

namespace core {

// Where the entry writes: standard output for reports, standard error for
// plain lines. Each returns false when the write failed.
struct Console {
  virtual ~Console() = default;
  virtual bool out(const std::string& text) = 0;
  virtual bool err(const std::string& text) = 0;
};

// `args` excludes the program name.
int runEntry(const std::vector<std::string>& args, product::Flavor flavor, Console& console);

inline constexpr const char* kUsageLine =
    "Usage: dravix-agent "
    "setup|inventory|diagnostics|migration-check|update-preflight|verify-update-package|"
    "update-pilot|service|install|start|stop|uninstall-service|configure";

}  // namespace core
