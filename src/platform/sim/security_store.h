// Where the simulated host keeps security descriptors: an extended
// attribute on each Linux file or directory, so renames carry it along and
// deletes remove it, as on NTFS.
#pragma once

#include <string>

#include "base/error.h"
#include "base/result.h"
#include "base/sddl.h"

namespace platform::sim {

// The extended attribute holding a descriptor (compact JSON).
inline constexpr const char* kSecurityAttribute = "user.dravix.sd";

// Reads the stored descriptor of a host path (the object itself; a symbolic
// link is not followed). A file with none, and every symbolic link (reparse
// point; Linux gives links no user attributes), reads as owned by
// Administrators with a DACL granting SYSTEM and Administrators full access
// (inherited by files and subdirectories when the object is a directory).
// A missing object fails with 2, a missing parent with 3.
base::Result<base::SecurityDescriptor> loadSecurity(const std::string& hostPath);
// Replaces the stored descriptor of a host path. A symbolic link cannot hold
// one: storing on it fails with 50.
base::Error storeSecurity(const std::string& hostPath, const base::SecurityDescriptor& sd);

// The descriptor Windows gives a new object under a parent with `parent`'s
// DACL: a file takes the entries marked OI, a directory those marked CI
// (still inheritable unless NP) and those marked OI only (as inherit-only);
// every copy is marked inherited; generic rights are mapped to file rights
// on the entries that take effect, and CREATOR OWNER becomes `owner` there.
// When the parent passes nothing down, the object gets the token's default
// DACL (the owner and SYSTEM full access). The result is not protected.
base::SecurityDescriptor inheritedSecurity(const base::SecurityDescriptor& parent,
                                           const std::string& owner, bool directory);

// Recomputes the inherited entries of an existing object from its parent's
// DACL, keeping its explicit entries (unless its DACL is protected or null),
// and carries the change down to everything below it, as
// SetNamedSecurityInfo does after a DACL changes. An empty `hostParent`
// stands for a drive root, which inherits nothing.
base::Error propagateInheritance(const std::string& hostPath, const std::string& hostParent);

// Gives a newly created object the entries its parent passes down
// (inheritedSecurity) and makes the calling token its owner
// (creatorOwnerSid). A symbolic link is left alone.
base::Error inheritOnCreate(const std::string& hostChild, const std::string& hostParent,
                            bool directory);

// The SID that owns objects the current process creates: Administrators for
// an elevated administrator, LocalSystem for a LocalSystem process, else the
// token user.
base::Result<std::string> creatorOwnerSid();

// Sets the owners and DACLs of a new machine's default tree under `root`
// (the machine root): C:\, Program Files, Program Files (x86), ProgramData,
// Windows and Windows\System32 get Windows 10's explicit descriptors; every
// other existing file and directory inherits from its parent, owned by
// SYSTEM. Folders that do not exist are skipped; other drives get the
// descriptor of C:\.
base::Error applyDefaultTreeSecurity(const std::string& root);

}  // namespace platform::sim
