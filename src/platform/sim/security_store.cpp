/*
 * Keeps each host file's security descriptor as compact JSON in an extended attribute, and
 * computes the descriptors that Windows-style inheritance gives new objects and existing trees.
 * loadSecurity and storeSecurity are the only readers and writers of the attribute. encode and
 * decode convert between SecurityDescriptor and JSON, and a missing attribute reads as
 * defaultDescriptor. inheritedEntries holds the inheritance rules: inheritedSecurity uses it for
 * one new object, reinherit reapplies it down a tree after a DACL change, and applyDefault seeds a
 * fresh machine from kDefaultTree. Every inheriting step reads the parent's stored descriptor, so
 * a parent must be written before its children.
 */
#include "platform/sim/security_store.h"

#include <errno.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/sim/internal.h"
#include "platform/sim/machine.h"
#include "platform/system_error.h"

namespace platform::sim {
namespace {

using base::Ace;
using base::SecurityDescriptor;

// The error storeSecurity reports, through systemError, when asked to store on a symbolic link.
constexpr uint32_t kErrorNotSupported = 50;

// What Windows 10 puts on its own folders. Paths are relative to the machine
// root and compared without regard to case. S-1-15-2-1 is ALL APPLICATION
// PACKAGES, S-1-15-2-2 ALL RESTRICTED APPLICATION PACKAGES.
struct DefaultEntry {
  const char* path;
  const char* sddl;
};
// An sddl string is parsed only when applyDefault reaches its path, and a parse failure becomes
// that call's error. Paths are lower case with forward slashes, to match the key applyDefault
// builds.
constexpr std::array<DefaultEntry, 6> kDefaultTree = {{
    {"drive_c",
     "O:S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464"
     "D:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)(A;CI;0x6;;;AU)"},
    {"drive_c/program files",
     "O:S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464"
     "D:P(A;CI;FA;;;S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464)"
     "(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)(A;OICIIO;GA;;;CO)"
     "(A;OICI;0x1200a9;;;S-1-15-2-1)(A;OICI;0x1200a9;;;S-1-15-2-2)"},
    {"drive_c/program files (x86)",
     "O:S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464"
     "D:P(A;CI;FA;;;S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464)"
     "(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)(A;OICIIO;GA;;;CO)"
     "(A;OICI;0x1200a9;;;S-1-15-2-1)(A;OICI;0x1200a9;;;S-1-15-2-2)"},
    {"drive_c/programdata",
     "O:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICIIO;GA;;;CO)(A;OICI;0x1200a9;;;BU)"
     "(A;CI;0x6;;;BU)"},
    {"drive_c/windows",
     "O:S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464"
     "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)"},
    {"drive_c/windows/system32",
     "O:S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464"
     "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)"},
}};

// The descriptor of an object with no stored attribute: neither protected nor null. Only a
// directory's entries carry OI and CI, so a file created under a directory without an attribute
// still inherits both entries through inheritedEntries.
SecurityDescriptor defaultDescriptor(bool directory) {
  uint8_t flags = directory ? (base::kAceObjectInherit | base::kAceContainerInherit) : 0;
  SecurityDescriptor sd;
  sd.owner = std::string(base::kSidAdministrators);
  sd.daclPresent = true;
  sd.dacl = {
      Ace{base::kAceAccessAllowed, flags, base::kFileAllAccess, std::string(base::kSidLocalSystem)},
      Ace{base::kAceAccessAllowed, flags, base::kFileAllAccess,
          std::string(base::kSidAdministrators)}};
  return sd;
}

// Owner appears only when non-empty. "protected" and "dacl" appear only when a DACL is present,
// with "dacl" null for a null DACL or else an array of [type, flags, mask, sid] in ACE order. A
// descriptor without a DACL and without an owner encodes as {}.
std::string encode(const SecurityDescriptor& sd) {
  nlohmann::json j = nlohmann::json::object();
  if (!sd.owner.empty()) j["owner"] = sd.owner;
  if (sd.daclPresent) {
    j["protected"] = sd.daclProtected;
    if (sd.daclNull) {
      j["dacl"] = nullptr;
    } else {
      nlohmann::json aces = nlohmann::json::array();
      for (const Ace& a : sd.dacl) aces.push_back({a.type, a.flags, a.mask, a.sid});
      j["dacl"] = std::move(aces);
    }
  }
  return j.dump();
}

// Accepts only what encode could produce. A "dacl" key sets daclPresent and then requires a
// boolean "protected". A "protected" key without "dacl" is ignored, and a missing "owner" leaves
// the owner empty.
base::Result<SecurityDescriptor> decode(const std::string& text, const std::string& hostPath) {
  auto damaged = [&] {
    return base::Error::New("stored security descriptor of " + hostPath + " is damaged");
  };
  // With exceptions off, malformed text yields a discarded value, which fails the object check
  // below.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return damaged();
  SecurityDescriptor sd;
  if (auto it = j.find("owner"); it != j.end()) {
    if (!it->is_string()) return damaged();
    sd.owner = it->get<std::string>();
  }
  if (auto it = j.find("dacl"); it != j.end()) {
    sd.daclPresent = true;
    auto prot = j.find("protected");
    if (prot == j.end() || !prot->is_boolean()) return damaged();
    sd.daclProtected = prot->get<bool>();
    if (it->is_null()) {
      sd.daclNull = true;
    } else if (it->is_array()) {
      for (const auto& e : *it) {
        // The range checks make the narrowing casts below lossless: a flags value of 256 is
        // rejected instead of wrapping to 0.
        if (!e.is_array() || e.size() != 4 || !e[0].is_number_unsigned() ||
            !e[1].is_number_unsigned() || !e[2].is_number_unsigned() || !e[3].is_string() ||
            e[0].get<uint64_t>() > 0xFF || e[1].get<uint64_t>() > 0xFF ||
            e[2].get<uint64_t>() > 0xFFFFFFFFu)
          return damaged();
        sd.dacl.push_back(Ace{
            static_cast<uint8_t>(e[0].get<uint64_t>()), static_cast<uint8_t>(e[1].get<uint64_t>()),
            static_cast<uint32_t>(e[2].get<uint64_t>()), e[3].get<std::string>()});
      }
    } else {
      return damaged();
    }
  }
  return sd;
}

// File generic mapping: what GA, GR, GW and GX grant on a file or directory.
uint32_t mapGeneric(uint32_t mask) {
  // Clears the four generic bits, adds their file equivalents and passes every other bit through.
  // For example, kGenericRead plus one specific right gives that right plus kFileGenericRead. A
  // mask without generic bits comes back unchanged, which inheritedEntries uses to decide whether
  // an entry must be split.
  uint32_t out = mask & ~(base::kGenericAll | base::kGenericRead | base::kGenericWrite |
                          base::kGenericExecute);
  if (mask & base::kGenericAll) out |= base::kFileAllAccess;
  if (mask & base::kGenericRead) out |= base::kFileGenericRead;
  if (mask & base::kGenericWrite) out |= base::kFileGenericWrite;
  if (mask & base::kGenericExecute) out |= base::kFileGenericExecute;
  return out;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Stores the explicit default descriptor of `rel`, or the one inherited from
// the parent, on one object of the default tree.
base::Error applyDefault(const std::string& root, const std::string& rel, bool directory) {
  // host is the file to write; key is the case-folded relative path compared against kDefaultTree.
  std::string host = root + "/" + rel;
  std::string key = lower(rel);
  // Any top-level drive_* folder counts as a drive root, so drive_d matches the drive_c entry
  // through the second test below.
  bool driveRoot = key.starts_with("drive_") && key.find('/') == std::string::npos;
  for (const auto& entry : kDefaultTree) {
    if (key == entry.path || (driveRoot && std::string_view(entry.path) == "drive_c")) {
      auto sd = base::parseSddl(entry.sddl);
      if (!sd.ok()) return sd.error();
      return storeSecurity(host, *sd);
    }
  }
  // A path not in the table inherits from its parent's stored descriptor, owned by SYSTEM.
  // applyDefaultTreeSecurity visits parents first, so drive_c/windows/system32/drivers inherits
  // from the System32 descriptor already stored.
  auto parent = loadSecurity(hostParent(host));
  if (!parent.ok()) return parent.error();
  return storeSecurity(host,
                       inheritedSecurity(*parent, std::string(base::kSidLocalSystem), directory));
}

// Returns only inherited entries, in the parent's ACE order. A parent with no DACL or a null DACL
// passes nothing, and inheritedSecurity turns that into the default DACL.
std::vector<Ace> inheritedEntries(const SecurityDescriptor& parent, const std::string& owner,
                                  bool directory) {
  constexpr uint8_t kInheritBits = base::kAceObjectInherit | base::kAceContainerInherit;
  std::vector<Ace> out;
  if (!parent.daclPresent || parent.daclNull) return out;
  // The entry that takes effect on the new object, and the copy that keeps
  // passing the original entry down to the object's own children.
  auto effective = [&](const Ace& a) {
    // The flags become just kAceInherited, so the entry applies to this object and passes nothing
    // further.
    Ace e = a;
    e.flags = base::kAceInherited;
    e.mask = mapGeneric(a.mask);
    if (a.sid == base::kSidCreatorOwner) e.sid = owner;
    out.push_back(std::move(e));
  };
  auto passOn = [&](const Ace& a, uint8_t flags) {
    Ace e = a;
    e.flags = flags | base::kAceInherited;
    out.push_back(std::move(e));
  };
  for (const Ace& a : parent.dacl) {
    bool oi = a.flags & base::kAceObjectInherit;
    bool ci = a.flags & base::kAceContainerInherit;
    bool np = a.flags & base::kAceNoPropagateInherit;
    // A file keeps only OI entries, each in effective form; CI-only entries are for
    // subdirectories.
    if (!directory) {
      if (oi) effective(a);
      continue;
    }
    // Trace for a directory under (A;OICIIO;GA;;;CO): CI is set and NP is not, and the SID is
    // CREATOR OWNER, so the entry differs. The directory then gets an effective full-access entry
    // for owner, plus an OI|CI|IO copy that keeps handing GA for CREATOR OWNER down.
    if (ci) {
      // NP: the entry applies to this directory but is not handed on to its children.
      if (np) {
        effective(a);
        continue;
      }
      // One entry serves both purposes unless the effective form differs
      // (a CREATOR OWNER entry or generic rights): then Windows splits it.
      bool differs = a.sid == base::kSidCreatorOwner || mapGeneric(a.mask) != a.mask;
      if (differs) {
        effective(a);
        passOn(a, static_cast<uint8_t>((a.flags & kInheritBits) | base::kAceInheritOnly));
      } else {
        // Only the OI and CI bits are kept, so an IO from the parent's entry is dropped and one
        // copy both applies here and inherits further.
        passOn(a, a.flags & kInheritBits);
      }
    } else if (oi && !np) {
      // Meant for files: the directory only hands it on to the files in it.
      passOn(a, base::kAceObjectInherit | base::kAceInheritOnly);
    }
  }
  return out;
}

// One step of propagateInheritance. Below the starting object, a descriptor
// that comes out unchanged ends the walk in that branch: nothing under it
// can change either.
base::Error reinherit(const std::string& hostPath, const std::string& hostParent, bool start) {
  namespace fs = std::filesystem;
  // A symbolic link has no descriptor of its own, so it is neither rewritten nor descended into,
  // even at the start.
  struct stat st;
  if (::lstat(hostPath.c_str(), &st) != 0) return errnoError(errno, hostPath);
  if (S_ISLNK(st.st_mode)) return {};
  bool directory = S_ISDIR(st.st_mode);
  auto sd = loadSecurity(hostPath);
  if (!sd.ok()) return sd.error();
  // Only an unprotected, non-null DACL takes inherited entries. Any other object keeps its
  // descriptor, and below the start the branch ends there.
  if (sd->daclPresent && !sd->daclProtected && !sd->daclNull) {
    SecurityDescriptor parent;  // a drive root has none
    if (!hostParent.empty()) {
      auto loaded = loadSecurity(hostParent);
      if (!loaded.ok()) return loaded.error();
      parent = std::move(*loaded);
    }
    // Explicit entries come first in their current order, then the freshly computed inherited
    // ones, so inherited entries from an old parent DACL are replaced.
    SecurityDescriptor next = *sd;
    next.dacl.clear();
    for (const Ace& a : sd->dacl)
      if (!(a.flags & base::kAceInherited)) next.dacl.push_back(a);
    for (Ace& a : inheritedEntries(parent, sd->owner, directory)) next.dacl.push_back(std::move(a));
    // At the start the walk goes on even when nothing changed, because the caller changed this
    // object and its children must be recomputed from it.
    if (next == *sd && !start) return {};
    if (next != *sd)
      if (auto err = storeSecurity(hostPath, next)) return err;
  } else if (!start) {
    return {};
  }
  if (!directory) return {};
  std::error_code ec;
  fs::directory_iterator it(hostPath, ec), end;
  if (ec) return errnoError(ec.value(), hostPath);
  // Each child is recomputed against this object's descriptor as stored above. increment(ec)
  // reports errors without throwing, and an error left in ec after the loop is returned.
  for (; it != end; it.increment(ec)) {
    if (auto err = reinherit(it->path().string(), hostPath, false)) return err;
  }
  if (ec) return errnoError(ec.value(), hostPath);
  return {};
}

}  // namespace

base::Result<SecurityDescriptor> loadSecurity(const std::string& hostPath) {
  struct stat st;
  if (::lstat(hostPath.c_str(), &st) != 0) return errnoError(errno, hostPath);
  // lgetxattr would examine the link itself, so a link always reads as the file form of the
  // default, without inheritance flags.
  if (S_ISLNK(st.st_mode)) return defaultDescriptor(false);
  std::string value;
  while (true) {
    // A size of 0 asks only for the value's length; ENODATA means no descriptor was ever stored.
    ssize_t n = ::lgetxattr(hostPath.c_str(), kSecurityAttribute, nullptr, 0);
    if (n < 0) {
      if (errno == ENODATA) return defaultDescriptor(S_ISDIR(st.st_mode));
      return errnoError(errno, hostPath);
    }
    value.resize(static_cast<size_t>(n));
    ssize_t got = ::lgetxattr(hostPath.c_str(), kSecurityAttribute, value.data(), value.size());
    if (got >= 0) {
      // got can be smaller than n if the value shrank between the two calls.
      value.resize(static_cast<size_t>(got));
      break;
    }
    // ERANGE: the value grew between the two calls; ask again.
    if (errno != ERANGE) return errnoError(errno, hostPath);
  }
  return decode(value, hostPath);
}

base::Error storeSecurity(const std::string& hostPath, const SecurityDescriptor& sd) {
  struct stat st;
  if (::lstat(hostPath.c_str(), &st) != 0) return errnoError(errno, hostPath);
  if (S_ISLNK(st.st_mode)) return systemError(kErrorNotSupported);
  std::string value = encode(sd);
  // Flags 0 let lsetxattr either create the attribute or replace the existing one.
  if (::lsetxattr(hostPath.c_str(), kSecurityAttribute, value.data(), value.size(), 0) != 0)
    return errnoError(errno, hostPath);
  return {};
}

SecurityDescriptor inheritedSecurity(const SecurityDescriptor& parent, const std::string& owner,
                                     bool directory) {
  // The result is never protected. If owner is SYSTEM and nothing is inherited, it holds a single
  // entry, because the second push below is skipped to avoid duplicating SYSTEM.
  SecurityDescriptor sd;
  sd.owner = owner;
  sd.daclPresent = true;
  sd.dacl = inheritedEntries(parent, owner, directory);
  if (sd.dacl.empty()) {
    // Nothing inherited: the creator token's default DACL.
    sd.dacl.push_back(Ace{base::kAceAccessAllowed, 0, base::kFileAllAccess, owner});
    if (owner != base::kSidLocalSystem)
      sd.dacl.push_back(Ace{base::kAceAccessAllowed, 0, base::kFileAllAccess,
                            std::string(base::kSidLocalSystem)});
  }
  return sd;
}

base::Error propagateInheritance(const std::string& hostPath, const std::string& hostParent) {
  // start=true means hostPath's children are always visited, even when its own descriptor comes
  // out unchanged.
  return reinherit(hostPath, hostParent, /*start=*/true);
}

base::Error inheritOnCreate(const std::string& hostChild, const std::string& hostParent,
                            bool directory) {
  struct stat st;
  if (::lstat(hostChild.c_str(), &st) != 0) return errnoError(errno, hostChild);
  // The child is checked first, so a link is skipped without reading the parent.
  if (S_ISLNK(st.st_mode)) return {};
  auto parent = loadSecurity(hostParent);
  if (!parent.ok()) return parent.error();
  // This SID becomes both the owner and the replacement for CREATOR OWNER entries.
  auto owner = creatorOwnerSid();
  if (!owner.ok()) return owner.error();
  return storeSecurity(hostChild, inheritedSecurity(*parent, *owner, directory));
}

base::Result<std::string> creatorOwnerSid() {
  auto m = readMachine();
  if (!m.ok()) return m.error();
  // An elevated LocalSystem token keeps LocalSystem as owner.
  if (m->elevated && m->tokenUser != base::kSidLocalSystem)
    return std::string(base::kSidAdministrators);
  return m->tokenUser;
}

base::Error applyDefaultTreeSecurity(const std::string& root) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator top(root, ec);
  if (ec) return errnoError(ec.value(), root);
  for (const auto& drive : top) {
    std::string name = drive.path().filename().string();
    // is_directory follows links, so is_symlink is tested too, to leave linked drives out.
    if (!lower(name).starts_with("drive_") || !drive.is_directory(ec) || drive.is_symlink(ec))
      continue;
    if (auto err = applyDefault(root, name, true)) return err;
    // Pre-order: a directory is visited before what it holds, so its
    // descriptor is in place when its children inherit from it.
    fs::recursive_directory_iterator it(drive.path(), ec), end;
    if (ec) return errnoError(ec.value(), drive.path().string());
    while (it != end) {
      const fs::path path = it->path();
      std::error_code typeEc;
      fs::file_status status = it->symlink_status(typeEc);
      if (typeEc) return errnoError(typeEc.value(), path.string());
      if (!fs::is_symlink(status)) {
        // The drive folder's name is used as found and the path uses forward slashes, so
        // Drive_C/Windows lower-cases to a kDefaultTree key.
        std::string rel = name + "/" + path.lexically_relative(drive.path()).generic_string();
        if (auto err = applyDefault(root, rel, fs::is_directory(status))) return err;
      }
      it.increment(ec);
      if (ec) return errnoError(ec.value(), path.string());
    }
  }
  return {};
}

}  // namespace platform::sim
