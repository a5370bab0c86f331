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
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return false;
  out = rest.substr(0, slash);
  rest.remove_prefix(slash + 1);
  return true;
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
  if (!isAlnum(repository[0]) && repository[0] != '_') return false;
  for (char c : repository)
    if (!isAlnum(c) && c != '_' && c != '.' && c != '-') return false;
  if (!take(rest, "releases/download/") || !segment(rest, version)) return false;
  if (!version.empty() && version[0] == 'v') version.remove_prefix(1);
  int numbers = 0;
  std::size_t digits = 0;
  for (char c : version) {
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
  if (numbers < 2 || numbers > 4) return false;
  // The file name: what is left, ending in ".msi" after at least one
  // character of its own.
  if (rest.size() <= 4 || rest.substr(rest.size() - 4) != ".msi") return false;
  for (char c : rest)
    if (!isAlnum(c) && c != '_' && c != '.' && c != '-') return false;
  return true;
}

bool lowerHexDigest(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!isDigit(c) && !(c >= 'a' && c <= 'f')) return false;
  auto bytes = base::hexDecode(text);
  return bytes.ok() && bytes->size() == 32;
}

}  // namespace

bool validMSIProductCode(std::string_view t) {
  if (t.size() != 38 || t.front() != '{' || t.back() != '}') return false;
  for (std::size_t i = 1; i < 37; ++i) {
    const bool dash = i == 9 || i == 14 || i == 19 || i == 24;
    if (dash ? t[i] != '-' : !isHex(t[i])) return false;
  }
  return true;
}

base::Error validateSoftwareMSIPolicy(const softwareMSIPolicy& policy) {
  if (!validMSIProductCode(policy.ProductCode)) return base::Error::New(kInvalidMSIProductCode);
  if (!policy.SourceURL.empty() &&
      (policy.Action != "install" || !validSourceURL(policy.SourceURL)))
    return base::Error::New(kInvalidMSIDownloadSource);
  if (policy.Action == "remove") return {};
  if (policy.Action != "install") return base::Error::New(kUnsupportedMSIOperation);
  if (policy.Version.empty() || policy.Size < 1 || policy.Size > 150000000 ||
      !lowerHexDigest(policy.SHA256))
    return base::Error::New(kInvalidMSIReleaseMetadata);
  return {};
}

base::Error validateSoftwareEXEPolicy(const softwareEXEPolicy&) {
  return base::Error::New(kEXEDeploymentUnavailable);
}

}  // namespace commands
