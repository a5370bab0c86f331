/*
 * Reports host readiness as the error, if any, from looking up the simulated machine's root.
 */
#include "platform/host.h"
#include "platform/sim/machine.h"

namespace platform {

base::Error hostReady() { return sim::machineRoot().error(); }

}  // namespace platform
