// Build constants of this executable.
#pragma once

#include <string_view>

namespace product {

inline constexpr std::string_view kAgentVersion = "0.3.25";
inline constexpr std::string_view kArchitecture = "amd64";

enum class Flavor { Product, Pilot };

// The flavour fixed when this executable was built. Code that depends on the
// flavour takes it as an argument; only the entry point reads this.
Flavor buildFlavor();

std::string_view flavorName(Flavor f);
// "dRAVixNativePilot" for the pilot, "dRAVixAgent" otherwise.
std::string_view serviceName(Flavor f);

}  // namespace product
