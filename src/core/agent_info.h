// The "agent-info" report.
#pragma once

#include <string>
#include <tuple>

#include "base/json.h"
#include "product/build_info.h"

namespace core {

struct AgentInformation {
  std::string Version;
  std::string Architecture;
  std::string Flavor;

  static constexpr auto jsonFields() {
    using base::json::field;
    return std::make_tuple(field("agent_version", &AgentInformation::Version),
                           field("architecture", &AgentInformation::Architecture),
                           field("flavor", &AgentInformation::Flavor));
  }
};

// The compact JSON of this build's AgentInformation for `flavor`.
std::string agentInfoReport(product::Flavor flavor);

}  // namespace core
