// The "agent-info" report.
#pragma once

#include <string>

#include "lifecycle/self_update_command.h"
#include "product/build_info.h"

namespace core {

// The compact JSON of this build's lifecycle::AgentInformation for `flavor`:
// what the agent update reads back from a downloaded executable.
std::string agentInfoReport(product::Flavor flavor);

}  // namespace core
