/*
 * Fixes this build's flavor as Product, which main passes on.
 */
#include "product/build_info.h"

product::Flavor product::buildFlavor() { return product::Flavor::Product; }
