// A system error: the code and the build's English text for it.
#include "platform/system_error.h"

namespace platform {

base::Error systemError(uint32_t code) { return base::Error::System(code, systemMessage(code)); }

}  // namespace platform
