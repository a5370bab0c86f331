#include "platform/host.h"

namespace platform {

// Windows itself is the host: there is nothing to select first.
base::Error hostReady() { return {}; }

}  // namespace platform
