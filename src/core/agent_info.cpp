#include "core/agent_info.h"

namespace core {

std::string agentInfoReport(Flavor flavor) {
  AgentInformation info{std::string(kAgentVersion), std::string(kArchitecture),
                        std::string(flavorName(flavor))};
  auto text = base::json::encode(info);
  return text.ok() ? *text : std::string();
}

}  // namespace core
