#include "product/build_info.h"

// Unit tests pass the flavour explicitly; this only satisfies the linker.
product::Flavor product::buildFlavor() { return Flavor::Product; }
