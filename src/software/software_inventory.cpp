#include "software/software_inventory.h"

namespace software {}  // namespace software
