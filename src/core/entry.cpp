#include "core/entry.h"

#include <nlohmann/json.hpp>

namespace core {

int runEntry(const std::vector<std::string>& args, Flavor flavor, Console& console) {
  if (args.size() == 1 && args[0] == "agent-info") {
    nlohmann::ordered_json j;
    j["agent_version"] = kAgentVersion;
    j["architecture"] = kArchitecture;
    j["flavor"] = flavorName(flavor);
    console.out(j.dump() + "\n");
    return 0;
  }
  console.err(std::string(kUsageLine) + "\n");
  return 2;
}

}  // namespace core
