#include "core/build_info.h"

core::Flavor core::buildFlavor() { return Flavor::Product; }
