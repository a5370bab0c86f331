// Fault operations of the simulated registry (testing.h). The object of a
// key operation is the key's path as the view sees it, with "HKLM\" in front
// ("HKLM\SOFTWARE\WOW6432Node\Microsoft\..." for the 32-bit view of
// "SOFTWARE\Microsoft\..."); a value operation adds "\" and the value name.
#pragma once

#include <string_view>

namespace platform::sim {

inline constexpr std::string_view kOpRegistryOpen = "registry.open";
inline constexpr std::string_view kOpRegistryCreate = "registry.create";
inline constexpr std::string_view kOpRegistryDelete = "registry.delete";
inline constexpr std::string_view kOpRegistryInfo = "registry.info";
inline constexpr std::string_view kOpRegistryEnum = "registry.enum";
inline constexpr std::string_view kOpRegistryQuery = "registry.query";  // object: key\value
inline constexpr std::string_view kOpRegistrySet = "registry.set";      // object: key\value
inline constexpr std::string_view kOpRegistryDeleteValue = "registry.deletevalue";

// The hive's store in the machine root, shared by every process of the
// machine (written whole under the "registry" lock).
inline constexpr const char* kRegistryHiveFile = "registry-hklm.json";

}  // namespace platform::sim
