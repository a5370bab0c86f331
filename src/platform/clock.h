// Time as the agent sees it: wall time in UTC, monotonic time, and pauses.
#pragma once

#include <chrono>

#include "base/context.h"
#include "base/error.h"

namespace platform {

using WallTime = std::chrono::system_clock::time_point;

// The current time in UTC.
WallTime wallNow();
// A clock that never goes back; deadlines and elapsed times use it.
base::MonoTime monotonicNow();

// A fixed pause of the agent (the time between passes, poll periods). Ends
// early with the context's error when the context ends. The simulated host
// may shorten pauses by a machine-wide factor; bounded waits that must keep
// real time use Context::wait instead.
base::Error pause(const base::Context& ctx, std::chrono::nanoseconds d);

}  // namespace platform
