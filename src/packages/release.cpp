/*
 * Validates a release policy, parses the version strings it holds, builds the official asset
 * address, and configures the HTTP clients that download packages. validate chains
 * parseReleaseVersion, parseProductVersion, officialReleaseURL and lowerHexOf, stopping at the
 * first failure. allowedPackageURL and approvedHost decide where a redirect may lead, and
 * packageRedirect adds a request count. Both client factories pass their settings through
 * makePackageClient, so they share the download time limit.
 */
#include "packages/release.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include "base/encoding.h"
#include "base/strict_json.h"
#include "dravix/release_hosts.h"

namespace packages {
namespace {

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Every dot yields a part, so empty parts survive: "1..2" gives "1", "" and "2"; a trailing dot
// gives an empty last part; and "" gives one empty part. allDigits then refuses the empty parts.
std::vector<std::string_view> splitDots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// The three numbers of a release version written canonically: plain
// decimal, no sign, no leading zero (except "0" itself), nothing else.
std::optional<std::array<uint32_t, 3>> parseReleaseVersion(std::string_view text) {
  auto parts = splitDots(text);
  if (parts.size() != 3) return std::nullopt;
  std::array<uint32_t, 3> out{};
  for (std::size_t i = 0; i < 3; ++i) {
    std::string_view p = parts[i];
    // More than 6 digits exceeds every accepted value and cannot overflow.
    if (!allDigits(p) || p.size() > 6 || (p.size() > 1 && p[0] == '0')) return std::nullopt;
    // The result of from_chars is not checked because the part is already known to be 1 to 6
    // digits, which always converts.
    std::from_chars(p.data(), p.data() + p.size(), out[i]);
  }
  return out;
}

// Requires lower case by a round trip: "AB" decodes but re-encodes as "ab", so it is refused. The
// byte count fixes the length, so 32 bytes means 64 characters.
bool lowerHexOf(std::string_view text, std::size_t bytes) {
  auto decoded = base::hexDecode(text);
  return decoded.ok() && decoded->size() == bytes && base::hexEncode(*decoded) == text;
}

bool approvedHost(std::string_view host) {
  // Hosts are compared exactly and case-sensitively, unlike the scheme.
  if (host == dravix::release_hosts::kReleaseHost) return true;
  for (auto asset : dravix::release_hosts::kAssetHosts)
    if (host == asset) return true;
  return false;
}

base::Result<std::unique_ptr<platform::HttpClient>> makePackageClient(
    platform::HttpClientSettings settings) {
  // The timeout is set here, overriding whatever the caller's settings held.
  settings.timeout = kPackageDownloadLimit;
  return platform::HttpClient::create(settings);
}

}  // namespace

std::optional<std::array<uint16_t, 4>> parseProductVersion(std::string_view text) {
  auto parts = splitDots(text);
  if (parts.size() != 4) return std::nullopt;
  std::array<uint16_t, 4> out{};
  for (std::size_t i = 0; i < 4; ++i) {
    std::string_view p = parts[i];
    if (!allDigits(p) || p.size() > 5) return std::nullopt;
    uint32_t v = 0;
    std::from_chars(p.data(), p.data() + p.size(), v);
    if (v > 65535) return std::nullopt;
    out[i] = static_cast<uint16_t>(v);
  }
  return out;
}

std::string officialReleaseURL(std::string_view version) {
  std::string v(version);
  return "https://" + std::string(dravix::release_hosts::kReleaseHost) +
         "/rustdesk/rustdesk/releases/download/" + v + "/rustdesk-" + v + "-x86_64.exe";
}

base::Error validate(const RustDeskRelease& r) {
  auto version = parseReleaseVersion(r.Version);
  // Beyond the canonical form, the major must be 1, the minor at least 5, and minor and patch must
  // fit in 16 bits so the four-part versions can repeat them.
  if (!version || (*version)[0] != 1 || (*version)[1] < 5 || (*version)[1] > 65535 ||
      (*version)[2] > 65535)
    return base::Error::New(kUnsupportedReleaseVersion);

  for (const std::string* four : {&r.InstalledVersion, &r.ProductVersion}) {
    auto pv = parseProductVersion(*four);
    if (!pv || (*pv)[0] != (*version)[0] || (*pv)[1] != (*version)[1] || (*pv)[2] != (*version)[2])
      return base::Error::New(kReleaseVersionMismatch);
  }

  if (r.URL != officialReleaseURL(r.Version) || r.Size < kMinPackageSize ||
      r.Size > kMaxPackageSize)
    return base::Error::New(kInvalidOfficialReleaseAsset);

  if (!lowerHexOf(r.SHA256, 32) || !lowerHexOf(r.Publisher, 20))
    return base::Error::New(kInvalidReleaseDigest);
  return {};
}

base::Error unmarshalRelease(std::string_view text, RustDeskRelease& out) {
  // Resetting first means a key absent from the text leaves an empty field, not a value left from
  // an earlier use of `out`.
  out = RustDeskRelease{};
  return base::strictJSON(text, out);
}

bool allowedPackageURL(std::string_view url) {
  // Scheme: a letter, then letters, digits, "+", "-" or "."; compared
  // without regard to case, as URL schemes are.
  std::size_t colon = url.find(':');
  // A URL with no colon, or with an empty scheme, is refused.
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string scheme(url.substr(0, colon));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (scheme != "https") return false;
  std::string_view rest = url.substr(colon + 1);
  if (rest.find('#') != std::string_view::npos) return false;  // a fragment
  // Without "//" there is no authority: an opaque URL or a bare path.
  if (rest.substr(0, 2) != "//") return false;
  rest.remove_prefix(2);
  // The authority runs up to the first "/" or "?", so a query is allowed and never reaches the
  // host check.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?"));
  if (authority.find('@') != std::string_view::npos) return false;  // user information
  std::string_view host = authority;
  // The last colon splits off the port: "host:443" and "host:" both keep "host", and any other
  // port is refused.
  std::size_t portColon = authority.rfind(':');
  if (portColon != std::string_view::npos) {
    std::string_view port = authority.substr(portColon + 1);
    host = authority.substr(0, portColon);
    if (!port.empty() && port != "443") return false;
  }
  return approvedHost(host);
}

base::Error packageRedirect(const std::string& target, std::size_t requestsSoFar) {
  // The count is of requests already made, so once it reaches 5 no further redirect is allowed.
  if (requestsSoFar >= 5 || !allowedPackageURL(target))
    return base::Error::New(kUnapprovedPackageRedirect);
  return {};
}

base::Result<std::unique_ptr<platform::HttpClient>> packageHTTPClient() {
  platform::HttpClientSettings settings;
  // packageRedirect does the counting; this is only the client's own guard.
  settings.maxRedirects = 10;
  settings.redirectPolicy = packageRedirect;
  return makePackageClient(std::move(settings));
}

base::Result<std::unique_ptr<platform::HttpClient>> executorPackageHTTPClient(
    const platform::ClientIdentity& identity, std::string redirectRefusal) {
  platform::HttpClientSettings settings;
  settings.identity = identity;
  settings.maxRedirects = 0;
  // Every redirect is refused with the caller's text, and maxRedirects of 0 keeps the client from
  // following one on its own.
  settings.redirectPolicy = [refusal = std::move(redirectRefusal)](const std::string&,
                                                                   std::size_t) {
    return base::Error::New(refusal);
  };
  return makePackageClient(std::move(settings));
}

}  // namespace packages
