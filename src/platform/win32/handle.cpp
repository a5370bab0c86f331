/*
 * Frees a key-storage object through the ncrypt library bound by name, doing nothing when that
 * library cannot be bound.
 */
#include "platform/win32/handle.h"

#include "platform/win32/cng_util.h"

namespace platform::win {

void NcryptObjectTraits::close(Value h) noexcept {
  if (auto api = ncryptApi(); api.ok()) (*api)->freeObject(h);
}

}  // namespace platform::win
