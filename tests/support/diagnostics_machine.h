// A simulated machine with something for every probe of the diagnostic
// details and the update evidence: Windows names, security products in both
// registry views, a firewall policy, pending-reboot signs, services in each
// state, agent and RustDesk processes, fixed and other volumes, adapters,
// events of both channels, an update report and RustDesk logs.
#pragma once

#include <cstdint>

#include "support/sim_machine.h"

namespace dravix::testing {

// Fills the machine. Running services name `runningPid` as their process,
// which must stay alive while they are probed (the test process does).
void populateDiagnosticsMachine(SimMachine& machine, uint32_t runningPid);

}  // namespace dravix::testing
