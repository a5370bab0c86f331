// A simulated machine with something for every probe of the diagnostic
// details and the update evidence: Windows names, security products in both
// registry views, a firewall policy, pending-reboot signs, services in each
// state, agent and RustDesk processes, fixed and other volumes, adapters,
// events of both channels, an update report and RustDesk logs.
#pragma once

#include <cstdint>
#include <string>

#include "platform/services.h"
#include "support/sim_machine.h"

namespace dravix::testing {

// Sets a registered service's state in the manager's store, with `pid` as
// its process (which must stay alive while the service is probed).
void setServiceState(SimMachine& machine, const std::string& name, platform::ServiceState state,
                     uint32_t pid);

// Fills the machine. Running services name `runningPid` as their process,
// which must stay alive while they are probed (the test process does).
void populateDiagnosticsMachine(SimMachine& machine, uint32_t runningPid);

}  // namespace dravix::testing
