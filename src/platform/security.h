// File security with Windows meaning: owners, discretionary access lists,
// SDDL, well-known SIDs and the process token.
#pragma once

#include <string>

#include "base/error.h"
#include "base/result.h"
#include "base/sddl.h"

namespace platform {

// The owner and the discretionary access list of a file or directory
// (GetNamedSecurityInfoW with OWNER and DACL).
base::Result<base::SecurityDescriptor> readSecurity(const std::string& path);

// Creates one directory whose security descriptor is given as SDDL
// (CreateDirectoryW with SECURITY_ATTRIBUTES); 183 when it exists.
base::Error createDirectoryWithSddl(const std::string& path, const std::string& sddl);

// Sets the discretionary access list (and, when present, the owner) of an
// existing object; `sd.daclProtected` chooses a protected list or one that
// also inherits from the parent.
base::Error writeSecurity(const std::string& path, const base::SecurityDescriptor& sd);

// The process token.
base::Result<bool> tokenElevated();
base::Result<std::string> tokenUserSid();

}  // namespace platform
