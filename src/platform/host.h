// The host the agent runs on.
#pragma once

#include "base/error.h"

namespace platform {

// Empty when the platform can serve the agent's verbs. The simulated host
// fails here when no simulated machine is selected; Windows never does.
base::Error hostReady();

}  // namespace platform
