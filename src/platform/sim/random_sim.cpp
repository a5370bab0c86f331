/*
 * Fills the buffer from getrandom, looping until all n bytes arrive. A short read advances, EINTR
 * retries, and any other failure returns a read fault.
 */
#include <errno.h>
#include <sys/random.h>

#include "platform/random.h"
#include "platform/system_error.h"

namespace platform {

base::Error randomFill(uint8_t* out, std::size_t n) {
  while (n > 0) {
    ssize_t got = ::getrandom(out, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return base::wrap("random source", systemError(kErrorReadFault));
    }
    out += got;
    n -= static_cast<std::size_t>(got);
  }
  return {};
}

}  // namespace platform
