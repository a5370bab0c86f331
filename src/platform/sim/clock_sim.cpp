#include "platform/clock.h"
#include "platform/sim/machine.h"

namespace platform {

WallTime wallNow() { return std::chrono::system_clock::now(); }

base::MonoTime monotonicNow() { return base::MonoClock::now(); }

// The machine's pause divisor shortens the agent's fixed pauses so that
// tests can run many passes in seconds; wall and monotonic time stay real.
base::Error pause(const base::Context& ctx, std::chrono::nanoseconds d) {
  if (auto m = sim::readMachine(); m.ok() && m->pauseDivisor > 1) d /= m->pauseDivisor;
  return ctx.wait(d);
}

}  // namespace platform
