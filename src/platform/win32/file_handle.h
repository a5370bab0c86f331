// The Win32 handle behind a seam File, for the other seams of this layer
// that hand an open file to the system (the trust provider reads through it).
// Portable code never sees it.
#pragma once

#include <windows.h>

#include "platform/files.h"

namespace platform::win {

// The handle `file` holds, or null when it is not open. `file` keeps owning
// it: the handle is valid as long as `file` stays open.
HANDLE fileHandle(File& file);

}  // namespace platform::win
