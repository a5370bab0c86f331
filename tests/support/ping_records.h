// The ping exchange as tests and benchmarks speak it: an empty request and
// the executor's {"device_id", "authenticated"} answer.
#pragma once

#include <string>
#include <tuple>

#include "base/json.h"

namespace dravix::testing {

struct Ping {
  static constexpr auto jsonFields() { return std::make_tuple(); }
};

struct PingReply {
  std::string DeviceID;
  bool Authenticated = false;
  static constexpr auto jsonFields() {
    using base::json::field;
    return std::make_tuple(field("device_id", &PingReply::DeviceID),
                           field("authenticated", &PingReply::Authenticated));
  }
};

}  // namespace dravix::testing
