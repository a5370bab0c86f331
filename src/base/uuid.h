// Version-4 UUID text. Randomness is the caller's: it comes from the
// platform's random source, which base does not reach.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace base {

// Formats 16 random bytes as a version-4, variant-1 UUID in lower case
// ("xxxxxxxx-xxxx-4xxx-[89ab]xxx-xxxxxxxxxxxx"). The version nibble and the
// two variant bits are overwritten; the other 122 bits are the input's.
std::string uuidV4FromBytes(std::span<const uint8_t, 16> random);

}  // namespace base
