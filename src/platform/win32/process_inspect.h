// What other processes may be asked with limited query rights, on a
// process handle: shared by the process seam's methods.
#pragma once

#include <windows.h>

#include <cstdint>
#include <span>
#include <string>

#include "base/result.h"

namespace platform::win {

// QueryFullProcessImageNameW (Win32 form) with room for
// kProcessImageNameUnits units.
base::Result<std::string> fullProcessImageName(HANDLE process);

// NtQueryInformationProcess(ProcessCommandLineInformation) into `buffer`;
// with an empty buffer, the size the system asks for.
base::Result<uint32_t> processCommandLineInformation(HANDLE process, std::span<uint8_t> buffer);

}  // namespace platform::win
