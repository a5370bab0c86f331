// File security with Windows meaning: owners, discretionary access lists,
// SDDL, well-known SIDs and the process token.
#pragma once

#include <string>

#include "base/error.h"
#include "base/result.h"
#include "base/sddl.h"

namespace platform {

// The owner and the discretionary access list of a file or directory
// (GetNamedSecurityInfoW with OWNER and DACL). Like every call here, it acts
// on the target of a reparse point in the last place of the path.
base::Result<base::SecurityDescriptor> readSecurity(const std::string& path);

// Creates one directory whose security descriptor is given as SDDL
// (CreateDirectoryW with SECURITY_ATTRIBUTES); 183 when it exists, 3 when
// its parent does not, 87 for SDDL outside the subset base::parseSddl reads.
// Without an owner in the SDDL the calling token owns it; without a DACL it
// inherits from its parent.
base::Error createDirectoryWithSddl(const std::string& path, const std::string& sddl);

// Sets the discretionary access list (and, when present, the owner) of an
// existing object; `sd.daclProtected` chooses a protected list or one that
// also inherits from the parent (whose inherited entries then come from the
// parent, not from `sd`). The objects below take what the new list passes
// down.
base::Error writeSecurity(const std::string& path, const base::SecurityDescriptor& sd);

// The discretionary access list of a file or directory alone, as Windows
// writes it in SDDL (GetNamedSecurityInfoW with DACL only, then
// ConvertSecurityDescriptorToStringSecurityDescriptorW): "D:" with the
// control flags P (protected) and AI (auto-inherited), entries with their ID
// (inherited) flags, Windows' SID aliases (SY, BA, AC, ...) and right names.
base::Result<std::string> readDaclSddl(const std::string& path);

// What applyDaclSddl found in its text.
enum class DaclApplied {
  Protected,   // set as a protected list
  Inheriting,  // set as a list that also inherits from the parent
  Absent,      // the text has no DACL: nothing was changed
  Null,        // the text's DACL is NULL: nothing was changed
};

// Replaces the discretionary access list of an existing object with the one
// in `sddl`, which Windows converts with its whole grammar
// (ConvertStringSecurityDescriptorToSecurityDescriptorW; a conversion error
// is returned). A list the text marks protected is set protected
// (PROTECTED_DACL_SECURITY_INFORMATION), any other one inheriting
// (UNPROTECTED_DACL_SECURITY_INFORMATION); owner, group and audit list are
// not touched. Acts on the target of a reparse point in the last place.
base::Result<DaclApplied> applyDaclSddl(const std::string& path, const std::string& sddl);

// The process token.
base::Result<bool> tokenElevated();
base::Result<std::string> tokenUserSid();

}  // namespace platform
