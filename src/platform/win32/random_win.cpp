// The system-preferred random generator of CNG.
#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>

#include <algorithm>
#include <limits>

#include "platform/random.h"
#include "platform/win32/win_util.h"

namespace platform {

base::Error randomFill(uint8_t* out, std::size_t n) {
  while (n > 0) {
    ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(n, std::numeric_limits<ULONG>::max()));
    NTSTATUS status = ::BCryptGenRandom(nullptr, out, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status < 0) return base::wrap("random source", win::statusError(status));
    out += chunk;
    n -= chunk;
  }
  return {};
}

}  // namespace platform
