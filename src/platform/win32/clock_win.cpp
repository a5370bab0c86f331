#include "platform/clock.h"

namespace platform {

// The C++ clocks are the system's: system_clock is GetSystemTimePreciseAsFileTime,
// steady_clock is QueryPerformanceCounter.
WallTime wallNow() { return std::chrono::system_clock::now(); }

base::MonoTime monotonicNow() { return base::MonoClock::now(); }

base::Error pause(const base::Context& ctx, std::chrono::nanoseconds d) { return ctx.wait(d); }

}  // namespace platform
