#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/security.h"
#include "platform/sim/internal.h"
#include "platform/sim/machine.h"
#include "platform/sim/process_internal.h"
#include "platform/sim/security_store.h"
#include "platform/sim/testing.h"
#include "platform/system_error.h"

namespace platform {
namespace {

struct SecurityObject {
  std::string host;    // the Linux object the call acts on
  std::string parent;  // the directory it inherits from; "" for a drive root
};

// The object a security call on `path` acts on. Like GetNamedSecurityInfoW
// and SetNamedSecurityInfoW, which open without FILE_FLAG_OPEN_REPARSE_POINT,
// a reparse point in the last place is followed to its target.
base::Result<SecurityObject> securityObject(const std::string& path) {
  auto resolved = sim::resolvePath(path);
  if (!resolved.ok()) return resolved.error();
  SecurityObject out{resolved->host, ""};
  struct stat st;
  if (::lstat(out.host.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    char* target = ::realpath(out.host.c_str(), nullptr);
    if (target == nullptr) return sim::errnoError(errno, out.host);
    out.host = target;
    ::free(target);
  }
  // A drive root's Linux parent is the machine root, which passes nothing.
  std::string parent = sim::hostParent(out.host);
  struct stat a, b;
  bool isRoot = ::stat(parent.c_str(), &a) == 0 && ::stat(resolved->root.c_str(), &b) == 0 &&
                a.st_dev == b.st_dev && a.st_ino == b.st_ino;
  if (!isRoot) out.parent = parent;
  return out;
}

}  // namespace

base::Result<base::SecurityDescriptor> readSecurity(const std::string& path) {
  if (auto err = sim::checkFault(sim::kOpReadSecurity, path)) return err;
  auto object = securityObject(path);
  if (!object.ok()) return object.error();
  return sim::loadSecurity(object->host);
}

base::Error createDirectoryWithSddl(const std::string& path, const std::string& sddl) {
  if (auto err = sim::checkFault(sim::kOpCreateDirectory, path)) return err;
  // The descriptor is converted before anything is created, as
  // ConvertStringSecurityDescriptorToSecurityDescriptorW runs first.
  auto requested = base::parseSddl(sddl);
  if (!requested.ok())
    return base::wrap(requested.error().text(), systemError(kErrorInvalidParameter));
  auto host = sim::hostPath(path);
  if (!host.ok()) return host.error();

  if (::mkdir(host->c_str(), 0777) != 0) return sim::errnoError(errno, *host);
  auto finish = [&]() -> base::Error {
    base::SecurityDescriptor sd = *requested;
    if (sd.owner.empty()) {
      auto owner = sim::creatorOwnerSid();
      if (!owner.ok()) return owner.error();
      sd.owner = *owner;
    }
    if (!sd.daclPresent) {
      // No DACL given: the directory inherits, as with no descriptor at all.
      auto parent = sim::loadSecurity(sim::hostParent(*host));
      if (!parent.ok()) return parent.error();
      sd.dacl = sim::inheritedSecurity(*parent, sd.owner, true).dacl;
      sd.daclPresent = true;
    }
    return sim::storeSecurity(*host, sd);
  };
  if (auto err = finish()) {
    // Windows creates the directory and its descriptor in one step: never
    // leave one behind with a descriptor other than the one asked for.
    ::rmdir(host->c_str());
    return err;
  }
  return {};
}

base::Error writeSecurity(const std::string& path, const base::SecurityDescriptor& sd) {
  if (auto err = sim::checkFault(sim::kOpWriteSecurity, path)) return err;
  auto object = securityObject(path);
  if (!object.ok()) return object.error();
  auto current = sim::loadSecurity(object->host);
  if (!current.ok()) return current.error();

  base::SecurityDescriptor next = *current;
  if (!sd.owner.empty()) next.owner = sd.owner;
  if (sd.daclPresent) {
    next.daclPresent = true;
    next.daclNull = sd.daclNull;
    next.daclProtected = sd.daclProtected;
    next.dacl = sd.daclNull ? std::vector<base::Ace>{} : sd.dacl;
  }
  if (auto err = sim::storeSecurity(object->host, next)) return err;
  if (!sd.daclPresent) return {};
  // An unprotected list keeps the caller's explicit entries and takes its
  // inherited ones from the parent (never from the caller); either way the
  // objects below take what the new list passes down.
  return sim::propagateInheritance(object->host, object->parent);
}

base::Result<std::string> readDaclSddl(const std::string& path) {
  if (auto err = sim::checkFault(sim::kOpReadSecurity, path)) return err;
  auto object = securityObject(path);
  if (!object.ok()) return object.error();
  auto sd = sim::loadSecurity(object->host);
  if (!sd.ok()) return sd.error();
  return base::formatWindowsDacl(*sd);
}

base::Result<DaclApplied> applyDaclSddl(const std::string& path, const std::string& sddl) {
  // The text is converted first; the fault rules of setting the list are
  // those of writeSecurity below.
  auto requested = base::parseWindowsSddl(sddl);
  if (!requested.ok())
    return base::wrap(requested.error().text(), systemError(kErrorInvalidParameter));
  if (!requested->daclPresent) return DaclApplied::Absent;
  if (requested->daclNull) return DaclApplied::Null;
  // Only the list is set; the entries the text marks inherited are not the
  // object's own and are dropped (an inheriting list takes its inherited
  // entries from the parent).
  base::SecurityDescriptor sd;
  sd.daclPresent = true;
  sd.daclProtected = requested->daclProtected;
  for (const base::Ace& a : requested->dacl)
    if (!(a.flags & base::kAceInherited)) sd.dacl.push_back(a);
  if (auto err = writeSecurity(path, sd)) return err;
  return sd.daclProtected ? DaclApplied::Protected : DaclApplied::Inheriting;
}

base::Result<bool> tokenElevated() {
  if (auto err = sim::checkFault(sim::kOpSystemProbe, "token.elevation")) return err;
  auto m = sim::readMachine();
  if (!m.ok()) return m.error();
  return m->elevated;
}

base::Result<std::string> tokenUserSid() {
  if (auto err = sim::checkFault(sim::kOpSystemProbe, "token.user")) return err;
  return sim::processTokenUser();
}

}  // namespace platform
