// A cryptographic random source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace platform {

base::Error randomFill(uint8_t* out, std::size_t n);
base::Result<std::vector<uint8_t>> randomBytes(std::size_t n);

}  // namespace platform
