#include "core/build_info.h"

// Unit tests pass the flavour explicitly; this only satisfies the linker.
core::Flavor core::buildFlavor() { return Flavor::Product; }
