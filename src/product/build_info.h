// Build constants of this executable.
#pragma once

#include <string_view>

namespace product {

// The agent version this executable was built as: the project's version
// for the agents, a test build's own version for the test-only update
// target. Each agent executable links the definition of its version;
// everything else (libraries' tests, tools) gets the project's version from
// the product library.
std::string_view agentVersion();
inline constexpr std::string_view kArchitecture = "amd64";

enum class Flavor { Product, Pilot };

// The flavour fixed when this executable was built. Code that depends on the
// flavour takes it as an argument; only the entry point reads this.
Flavor buildFlavor();

std::string_view flavorName(Flavor f);
// "dRAVixNativePilot" for the pilot, "dRAVixAgent" otherwise.
std::string_view serviceName(Flavor f);

}  // namespace product
