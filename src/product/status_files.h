// The status files each pass of the agent service leaves in the state
// directory. The service host writes them; the update worker reads them as
// the new agent's sign of life.
#pragma once

#include <string>
#include <tuple>

#include "base/json.h"
#include "base/time_format.h"

namespace product {

// The inventory of the last pass (inventory::Inventory).
inline constexpr const char* kInventoryFileName = "inventory.json";
// The outcome of the last cycle (ConnectionStatus).
inline constexpr const char* kConnectionStatusFileName = "connection-status.json";

inline constexpr const char* kConnectionConnected = "connected";
inline constexpr const char* kConnectionRetryRequired = "retry-required";

// "connection-status.json".
struct ConnectionStatus {
  std::string State;  // kConnectionConnected or kConnectionRetryRequired
  base::TimePoint CheckedAt;
  std::string Error;

  static constexpr auto jsonFields() {
    using base::json::field;
    return std::make_tuple(field("state", &ConnectionStatus::State),
                           field("checked_at", &ConnectionStatus::CheckedAt),
                           field("error", &ConnectionStatus::Error, base::json::omitEmpty));
  }
};

}  // namespace product
