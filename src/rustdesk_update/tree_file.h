// Opening a file of RustDesk's trees (its configuration files, the files of
// its installation) to read it as it is.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"
#include "platform/files.h"

namespace rustdesk_update {

// FILE_ATTRIBUTE_DEVICE: a device opened by name.
inline constexpr uint32_t kAttrDevice = 0x40;

// Opens the object at `path` for reading: the object itself, never what a
// reparse point there leads to, sharing read, write and delete (RustDesk
// keeps its own access; what it changes meanwhile shows in what is read).
// A directory opens too, so that the caller refuses it by kind (from the
// handle's information) rather than by an access error.
base::Result<platform::File> openTreeFile(const std::string& path);

}  // namespace rustdesk_update
