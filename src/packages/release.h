// The RustDesk release policy: which version, which asset address, which
// size, which digest and which signing publisher an update may accept.
//
// The record is decoded only as a signed payload (exact keys, unknown keys
// refused) and is strict wherever it is nested, so duplicate keys inside a
// "release" object of a command are refused as well. Every key is always
// written; a key missing from the text leaves its field empty, which the
// release validation then refuses.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "platform/http.h"

namespace packages {

struct RustDeskRelease {
  // Release version: three dot-separated numbers, the first being 1.
  std::string Version;
  // Four-part product version the installed executable shows afterwards.
  std::string InstalledVersion;
  // Four-part product version in the downloaded package's version resource.
  std::string ProductVersion;
  // The release asset's address.
  std::string URL;
  // Exact package size in bytes.
  std::int64_t Size = 0;
  // SHA-256 of the package, 64 lower-case hexadecimal characters.
  std::string SHA256;
  // SHA-1 thumbprint of the package's signing certificate, 40 lower-case
  // hexadecimal characters.
  std::string Publisher;

  static constexpr bool jsonStrict = true;
  static constexpr auto jsonFields() {
    using base::json::field;
    return std::make_tuple(
        field("version", &RustDeskRelease::Version),
        field("installed_version", &RustDeskRelease::InstalledVersion),
        field("product_version", &RustDeskRelease::ProductVersion),
        field("url", &RustDeskRelease::URL), field("size", &RustDeskRelease::Size),
        field("sha256", &RustDeskRelease::SHA256), field("publisher", &RustDeskRelease::Publisher));
  }
  friend bool operator==(const RustDeskRelease&, const RustDeskRelease&) = default;
};

// Texts of the release validation, in the order of its checks.
inline constexpr const char* kUnsupportedReleaseVersion = "unsupported release version";
inline constexpr const char* kReleaseVersionMismatch = "release version mismatch";
inline constexpr const char* kInvalidOfficialReleaseAsset = "invalid official release asset";
inline constexpr const char* kInvalidReleaseDigest = "invalid release digest";
// A redirect the package client refuses.
inline constexpr const char* kUnapprovedPackageRedirect = "unapproved package redirect";

// Package sizes, in bytes, that a policy may name.
inline constexpr std::int64_t kMinPackageSize = 1;
inline constexpr std::int64_t kMaxPackageSize = 150000000;

// The whole-download limit of a package client.
inline constexpr std::chrono::seconds kPackageDownloadLimit{120};

// Checks a release policy; the first failing check gives the error:
//  1. `Version` is three canonical decimal numbers "1.M.P", M 5..65535,
//     P at most 65535;
//  2. both four-part versions parse and start with those three numbers;
//  3. `URL` is exactly officialReleaseURL(Version) and `Size` is in
//     kMinPackageSize..kMaxPackageSize;
//  4. `SHA256` and `Publisher` are lower-case hex of 32 and 20 bytes.
base::Error validate(const RustDeskRelease& release);

// Decodes a release policy from the text of one JSON object with the strict
// reader of signed payloads (base::strictJSON, and its texts): duplicate,
// unknown or differently spelt keys and trailing data are refused. The
// result is not validated.
base::Error unmarshalRelease(std::string_view text, RustDeskRelease& out);

// A four-part product version "a.b.c.d": each part 1 to 5 ASCII digits with a
// value of at most 65535; anything else gives nullopt.
std::optional<std::array<std::uint16_t, 4>> parseProductVersion(std::string_view text);

// "https://<release host>/rustdesk/rustdesk/releases/download/<v>/rustdesk-<v>-x86_64.exe"
std::string officialReleaseURL(std::string_view version);

// Whether a redirect may lead to `url`: scheme https, no user information, no
// fragment, not opaque, no port or port 443, and a host that is exactly the
// release host or one of its asset hosts. A query is allowed.
bool allowedPackageURL(std::string_view url);

// The redirect policy of package downloads: the redirect is allowed while
// fewer than five requests were made (at most four redirects) and only to an
// allowed address; otherwise kUnapprovedPackageRedirect. The first address of
// a download is not checked here: callers validate it beforehand.
base::Error packageRedirect(const std::string& target, std::size_t requestsSoFar);

// A new client for anonymous package downloads: TLS 1.2 or newer with the
// system's roots, the proxy of the environment, no decoding of compressed
// bodies, kPackageDownloadLimit for each whole download, and packageRedirect
// deciding every redirect. Each download makes its own.
base::Result<std::unique_ptr<platform::HttpClient>> packageHTTPClient();

// A package client that presents the device certificate (downloads from the
// executor origin): the same limits, but it follows no redirect at all; a
// redirect is refused with `redirectRefusal` and ends the download as a
// failure to get a response.
base::Result<std::unique_ptr<platform::HttpClient>> executorPackageHTTPClient(
    const platform::ClientIdentity& identity, std::string redirectRefusal);

}  // namespace packages
