/*
 * Validates the policy members that software commands carry before anything acts on them. The MSI
 * policy needs a braced product code. For installs it also needs a version, a size of 1 to
 * 150000000 and a 64-character lower-case hex SHA-256. An optional download URL is allowed only
 * with install and must point at a release download on the release host. The EXE policy adds a
 * detection profile: registry view, uninstall key, switch lists, and an uninstaller path under the
 * Program Files root matching that view. Each check returns the text of its first failing rule,
 * and the small character helpers are shared by all of them.
 */
#include "commands/software_policy.h"

#include "base/encoding.h"
#include "dravix/release_hosts.h"

namespace commands {

namespace {

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlnum(char c) { return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Takes `prefix` off the front of `rest`.
bool take(std::string_view& rest, std::string_view prefix) {
  if (rest.substr(0, prefix.size()) != prefix) return false;
  rest.remove_prefix(prefix.size());
  return true;
}

// The part of `rest` up to the next "/", removed together with the "/".
bool segment(std::string_view& rest, std::string_view& out) {
  // With no slash left, this returns false and leaves `rest` and `out` unchanged.
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return false;
  out = rest.substr(0, slash);
  rest.remove_prefix(slash + 1);
  return true;
}

// 2 to 4 dot-separated decimal numbers.
bool dottedVersion(std::string_view text) {
  // Each '.' closes a number and needs digits before it; the end closes the last one. "1.2.3"
  // counts 3, while "1..2", ".1", "1." and "7" fail.
  int numbers = 0;
  std::size_t digits = 0;
  for (char c : text) {
    if (isDigit(c)) {
      ++digits;
    } else if (c == '.' && digits > 0) {
      ++numbers;
      digits = 0;
    } else {
      return false;
    }
  }
  if (digits == 0) return false;
  ++numbers;
  return numbers >= 2 && numbers <= 4;
}

bool validSourceURL(std::string_view url) {
  if (url.size() > kMaxMSISourceURL) return false;
  std::string_view rest = url, owner, repository, version;
  if (!take(rest, "https://") || !take(rest, dravix::release_hosts::kReleaseHost) ||
      !take(rest, "/"))
    return false;
  if (!segment(rest, owner) || owner.empty()) return false;
  for (char c : owner)
    if (!isAlnum(c) && c != '_' && c != '-') return false;
  if (!segment(rest, repository) || repository.empty()) return false;
  // A repository name may contain dots and dashes but must not start with either.
  if (!isAlnum(repository[0]) && repository[0] != '_') return false;
  for (char c : repository)
    if (!isAlnum(c) && c != '_' && c != '.' && c != '-') return false;
  if (!take(rest, "releases/download/") || !segment(rest, version)) return false;
  // One leading 'v' is dropped from the tag, so both v1.2.3 and 1.2.3 pass.
  if (!version.empty() && version[0] == 'v') version.remove_prefix(1);
  if (!dottedVersion(version)) return false;
  // The file name: what is left, ending in ".msi" after at least one
  // character of its own.
  if (rest.size() <= 4 || rest.substr(rest.size() - 4) != ".msi") return false;
  // The file name admits no '/', so .../download/v1.2/setup.msi passes while
  // .../download/v1.2/x/setup.msi fails.
  for (char c : rest)
    if (!isAlnum(c) && c != '_' && c != '.' && c != '-') return false;
  return true;
}

bool lowerHexDigest(std::string_view text) {
  // Uppercase hex is refused here even though hexDecode might accept it.
  if (text.size() != 64) return false;
  for (char c : text)
    if (!isDigit(c) && !(c >= 'a' && c <= 'f')) return false;
  auto bytes = base::hexDecode(text);
  return bytes.ok() && bytes->size() == 32;
}

}  // namespace

bool validMSIProductCode(std::string_view t) {
  // Shape {8-4-4-4-12}: 38 characters, with dashes at indices 9, 14, 19 and 24 and hex digits of
  // either case between them.
  if (t.size() != 38 || t.front() != '{' || t.back() != '}') return false;
  for (std::size_t i = 1; i < 37; ++i) {
    const bool dash = i == 9 || i == 14 || i == 19 || i == 24;
    if (dash ? t[i] != '-' : !isHex(t[i])) return false;
  }
  return true;
}

base::Error validateSoftwareMSIPolicy(const softwareMSIPolicy& policy) {
  if (!validMSIProductCode(policy.ProductCode)) return base::Error::New(kInvalidMSIProductCode);
  // The URL is checked before the action, so a remove that carries a URL fails with the
  // download-source text rather than passing.
  if (!policy.SourceURL.empty() &&
      (policy.Action != "install" || !validSourceURL(policy.SourceURL)))
    return base::Error::New(kInvalidMSIDownloadSource);
  // Remove needs only the product code; version, size and hash are not checked for it.
  if (policy.Action == "remove") return {};
  if (policy.Action != "install") return base::Error::New(kUnsupportedMSIOperation);
  if (policy.Version.empty() || policy.Size < 1 || policy.Size > 150000000 ||
      !lowerHexDigest(policy.SHA256))
    return base::Error::New(kInvalidMSIReleaseMetadata);
  return {};
}

namespace {

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// CON, PRN, AUX, NUL, COM<digit> or LPT<digit>, alone or before a ".", in
// any letter case: Windows maps such a name to a device in every folder.
bool reservedDeviceName(std::string_view text) {
  std::string head;
  // Only the first four characters matter, upper-cased: "com1.txt" gives COM1 followed by '.', so
  // it is reserved, while "console" gives CONS and fails at its fourth character.
  for (std::size_t i = 0; i < text.size() && i < 4; ++i) head += upper(text[i]);
  std::size_t length = 0;
  if (head.starts_with("CON") || head.starts_with("PRN") || head.starts_with("AUX") ||
      head.starts_with("NUL"))
    length = 3;
  else if ((head.starts_with("COM") || head.starts_with("LPT")) && head.size() == 4 &&
           isDigit(head[3]))
    length = 4;
  else
    return false;
  return text.size() == length || text[length] == '.';
}

bool validSwitch(std::string_view text) {
  // Example: "/S" and "-quiet" pass; "--quiet" fails because its second character is not a letter,
  // and a 34-character switch is too long.
  if (text.size() < 2 || text.size() > 33) return false;
  if ((text[0] != '-' && text[0] != '/') || !isLetter(text[1])) return false;
  for (char c : text.substr(2))
    if (!isAlnum(c) && c != '_' && c != '-') return false;
  return true;
}

// 2 to 4 dot-separated decimal numbers, at most 32 characters.
bool validEXEVersion(std::string_view text) { return text.size() <= 32 && dottedVersion(text); }

bool endsWithExe(std::string_view name) {
  if (name.size() < 4) return false;
  std::string tail;
  for (char c : name.substr(name.size() - 4)) tail += upper(c);
  return tail == ".EXE";
}

}  // namespace

bool validEXEPathPart(std::string_view text) {
  // A path part starts with a letter or digit, and the check below refuses one ending in '.' or '
  // '.
  if (text.empty() || text.size() > 80 || !isAlnum(text.front())) return false;
  for (char c : text)
    if (!isAlnum(c) && c != ' ' && c != '.' && c != '_' && c != '-') return false;
  if (text.back() == '.' || text.back() == ' ') return false;
  return !reservedDeviceName(text);
}

bool validEXEArguments(const std::vector<std::string>& list) {
  // One to eight switches, each checked by validSwitch; an empty list fails.
  if (list.empty() || list.size() > 8) return false;
  for (const auto& element : list)
    if (!validSwitch(element)) return false;
  return true;
}

base::Error validateSoftwareEXEProfile(const softwareEXEProfile& profile) {
  if (profile.Schema != 1 || profile.Scope != "machine" ||
      (profile.RegistryView != "64" && profile.RegistryView != "32") ||
      (!validEXEPathPart(profile.UninstallKey) && !validMSIProductCode(profile.UninstallKey)))
    return base::Error::New(kUnsupportedEXEDetectionProfile);
  if (!validEXEArguments(profile.InstallArgs) || !validEXEArguments(profile.Uninstaller.Args))
    return base::Error::New(kInvalidEXEArguments);
  const auto& path = profile.Uninstaller.Path;
  // The 32-bit registry view requires the uninstaller under program_files_x86, and the 64-bit view
  // under program_files.
  const char* root = profile.RegistryView == "32" ? "program_files_x86" : "program_files";
  // The uninstaller path has 2 to 5 segments, each a valid path part, and its last one must end in
  // .exe in any letter case.
  if (profile.Uninstaller.Root != root || path.size() < 2 || path.size() > 5)
    return base::Error::New(kInvalidEXEUninstallPath);
  for (const auto& segment : path)
    if (!validEXEPathPart(segment)) return base::Error::New(kInvalidEXEUninstallPathSegment);
  if (!endsWithExe(path.back())) return base::Error::New(kEXEUninstallerNotExecutable);
  return {};
}

base::Error validateSoftwareEXEPolicy(const softwareEXEPolicy& policy) {
  // Checks run as action, then metadata, then profile; unlike MSI, an EXE remove still needs a
  // valid hash, size and version.
  if (policy.Action != "install" && policy.Action != "remove")
    return base::Error::New(kUnsupportedEXEOperation);
  if (!lowerHexDigest(policy.SHA256) || policy.Size < 1 || policy.Size > 150000000 ||
      !validEXEVersion(policy.Version))
    return base::Error::New(kInvalidEXEReleaseMetadata);
  return validateSoftwareEXEProfile(policy.Profile);
}

}  // namespace commands
