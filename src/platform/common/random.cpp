// Random bytes in a new buffer, from the build's random source.
#include "platform/random.h"

namespace platform {

base::Result<std::vector<uint8_t>> randomBytes(std::size_t n) {
  std::vector<uint8_t> out(n);
  if (auto err = randomFill(out.data(), n)) return err;
  return out;
}

}  // namespace platform
