// Where the simulated host keeps security descriptors: an extended
// attribute on each Linux file or directory, so renames carry it along and
// deletes remove it, as on NTFS.
#pragma once

#include <string>

#include "base/error.h"
#include "base/result.h"
#include "base/sddl.h"

namespace platform::sim {

// Reads the stored descriptor of a host path. A file with none reads as
// owned by Administrators with a DACL granting SYSTEM and Administrators
// full access.
base::Result<base::SecurityDescriptor> loadSecurity(const std::string& hostPath);
base::Error storeSecurity(const std::string& hostPath, const base::SecurityDescriptor& sd);

// Gives a newly created object the entries its parent passes down (OI to
// files, CI to directories, with IO/NP handled as Windows does, CREATOR
// OWNER replaced by the owner) and makes the calling token its owner
// (Administrators for an elevated administrator, else the token user).
base::Error inheritOnCreate(const std::string& hostChild, const std::string& hostParent,
                            bool directory);

// The SID that owns objects the current process creates.
base::Result<std::string> creatorOwnerSid();

}  // namespace platform::sim
