/*
 * Builds the two install layouts from the shell's Program Files and ProgramData folders and checks
 * the machine and paths before the agent is installed or managed. installedProductLayout picks the
 * pilot or product layout by flavour. ensureProductParentAccess first runs safeLocalPath, then
 * creates the directory with a protected ACL; if the directory already exists, it vets the
 * existing directory's type, owner and DACL instead. managementPreflight checks the Windows
 * version, then WOW64, then elevation, and returns the first failure it meets.
 */
#include "product/layout.h"

#include "base/sddl.h"
#include "base/winpath.h"
#include "platform/files.h"
#include "platform/security.h"
#include "platform/sysinfo.h"
#include "platform/system_error.h"

namespace product {

namespace {

constexpr const char* kNotADirectory = "product parent is not a directory";
constexpr const char* kUntrustedOwner = "untrusted product parent owner; no changes made";
constexpr const char* kNoRestrictiveAcl = "product parent has no restrictive ACL";
constexpr const char* kUninstallerDeny =
    "uninstaller directory has custom deny ACL; no changes made";
constexpr const char* kUnsupportedAcl = "unsupported product parent ACL";
constexpr const char* kSharedParent = "shared product parent needs ACL review; no changes made";
constexpr const char* kWindowsTooOld = "Windows 10 / Server 2016 or newer required";
constexpr const char* kUseNativeInstaller = "use native x64 installer on 64-bit Windows";
constexpr const char* kElevationRequired = "administrator elevation required";

// Read data, read extended attributes, execute, read attributes, read
// control, synchronize: what ordinary users may hold on the uninstaller's
// directory.
constexpr uint32_t kUsersReadExecuteMask = 0x001200A9;

using base::winpath::join;

// Only LocalSystem and the Administrators group count as trusted.
bool trustedAccount(const std::string& sid) {
  return sid == base::kSidLocalSystem || sid == base::kSidAdministrators;
}

}  // namespace

ProductLayout productLayout(const std::string& programFiles, const std::string& programData) {
  ProductLayout l;
  l.InstallDir = join(join(programFiles, "dRAVix"), "Agent");
  l.Executable = join(l.InstallDir, "dravix-agent.exe");
  l.DataDir = join(join(programData, "dRAVix"), "Agent");
  l.ConfigDir = join(l.DataDir, "config");
  l.StateDir = join(l.DataDir, "state");
  l.LogsDir = join(l.DataDir, "logs");
  l.BackupsDir = join(l.DataDir, "backups");
  l.EnrollmentConfigPath = join(l.ConfigDir, "enrollment.json");
  return l;
}

ProductLayout pilotLayout(const std::string& programFiles) {
  ProductLayout l;
  l.InstallDir = join(programFiles, "dRAVixNativePilot");
  l.Executable = join(l.InstallDir, "dravix-agent-native.exe");
  // The pilot keeps its data, configuration and state in the install directory itself.
  l.DataDir = l.InstallDir;
  l.ConfigDir = l.InstallDir;
  l.StateDir = l.InstallDir;
  l.LogsDir = join(l.InstallDir, "logs");
  l.BackupsDir = join(l.InstallDir, "backups");
  l.EnrollmentConfigPath = join(l.InstallDir, "enrollment-config.json");
  return l;
}

base::Result<ProductLayout> installedProductLayout(Flavor flavor) {
  // Both folders are fetched for either flavour, so a ProgramData failure also fails the pilot,
  // even though the pilot layout never uses ProgramData.
  auto programFiles = platform::knownFolderPath(platform::KnownFolder::ProgramFiles);
  if (!programFiles.ok()) return programFiles.error();
  auto programData = platform::knownFolderPath(platform::KnownFolder::ProgramData);
  if (!programData.ok()) return programData.error();
  if (flavor == Flavor::Pilot) return pilotLayout(*programFiles);
  return productLayout(*programFiles, *programData);
}

base::Error safeLocalPath(const std::string& path) {
  auto cwd = platform::currentDirectory();
  if (!cwd.ok()) return cwd.error();
  // A relative path is resolved against the current directory.
  auto full = base::winpath::absolute(path, *cwd);
  if (!full.ok()) return full.error();
  std::string current = *full;
  // Walks from the full path up to the root, stopping when parent() returns the same path. Missing
  // components are accepted, so a path that does not exist yet passes. Any attribute error other
  // than "not found" is returned.
  for (;;) {
    auto attrs = platform::fileAttributes(current);
    if (attrs.ok()) {
      // An existing reparse point at any level rejects the whole path.
      if (*attrs & platform::kAttrReparsePoint) return base::Error::New(kReparsePathRejected);
    } else if (!attrs.error().hasCode(platform::kErrorFileNotFound) &&
               !attrs.error().hasCode(platform::kErrorPathNotFound)) {
      return attrs.error();
    }
    std::string up = base::winpath::parent(current);
    if (up == current) return base::Error();
    current = up;
  }
}

base::Error protectedPilotDirectory(const std::string& path) {
  return platform::createDirectoryWithSddl(path, kProtectedDirectorySddl);
}

base::Error ensureProductParentAccess(const std::string& path, bool uninstallerDirectory) {
  // The path is checked before anything is created on it.
  if (auto err = safeLocalPath(path)) return err;
  auto created = protectedPilotDirectory(path);
  // A freshly created directory already carries the protected ACL. Only "already exists" goes on
  // to vetting; any other creation error is returned.
  if (!created) return base::Error();
  if (!created.hasCode(platform::kErrorAlreadyExists)) return created;

  auto attrs = platform::fileAttributes(path);
  // A failure to read the attributes is also reported as "not a directory".
  if (!attrs.ok() || !(*attrs & platform::kAttrDirectory)) return base::Error::New(kNotADirectory);

  auto sd = platform::readSecurity(path);
  if (!sd.ok()) return sd.error();
  if (sd->owner.empty() || !trustedAccount(sd->owner)) return base::Error::New(kUntrustedOwner);
  // A missing or null DACL restricts nobody, so it is rejected.
  if (!sd->daclPresent || sd->daclNull) return base::Error::New(kNoRestrictiveAcl);

  // Deny entries pass, except on the uninstaller directory. Any type other than allow or deny is
  // unsupported. Allow entries for trusted accounts pass, and on the uninstaller directory Users
  // may hold a nonzero mask within the read-and-execute mask. Example: mask 0xA9 passes, while
  // 0xAB fails because bit 0x2 lies outside. Every other entry makes the parent shared.
  for (const auto& ace : sd->dacl) {
    if (ace.type == base::kAceAccessDenied) {
      if (uninstallerDirectory) return base::Error::New(kUninstallerDeny);
      continue;
    }
    if (ace.type != base::kAceAccessAllowed) return base::Error::New(kUnsupportedAcl);
    if (trustedAccount(ace.sid)) continue;
    if (uninstallerDirectory && ace.sid == base::kSidUsers && ace.mask != 0 &&
        (ace.mask & ~kUsersReadExecuteMask) == 0)
      continue;
    return base::Error::New(kSharedParent);
  }
  return base::Error();
}

base::Error managementPreflight() {
  // The checks run in order: version, then WOW64, then elevation. Any major version below 10 is
  // too old.
  auto version = platform::realOsVersion();
  if (!version.ok()) return version.error();
  if (version->major < 10) return base::Error::New(kWindowsTooOld);
  auto wow64 = platform::isWow64Process();
  if (!wow64.ok()) return wow64.error();
  if (*wow64) return base::Error::New(kUseNativeInstaller);
  auto elevated = platform::tokenElevated();
  if (!elevated.ok()) return elevated.error();
  if (!*elevated) return base::Error::New(kElevationRequired);
  return base::Error();
}

}  // namespace product
