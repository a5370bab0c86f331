/*
 * Encodes this build's version, architecture and flavor name as an AgentInformation JSON record.
 */
#include "core/agent_info.h"

namespace core {

std::string agentInfoReport(product::Flavor flavor) {
  lifecycle::AgentInformation info{std::string(product::agentVersion()),
                                   std::string(product::kArchitecture),
                                   std::string(product::flavorName(flavor))};
  auto text = base::json::encode(info);
  // An encoding failure gives an empty string, not an error.
  return text.ok() ? *text : std::string();
}

}  // namespace core
