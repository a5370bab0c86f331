// The RustDesk release policy: which version, which asset address, which
// size, which digest and which signing publisher an update may accept.
//
// The record is decoded only as a signed payload (exact keys, unknown keys
// refused) and is strict wherever it is nested, so duplicate keys inside a
// "release" object of a command are refused as well. Every key is always
// written; a key missing from the text leaves its field empty, which the
// release validation then refuses.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "base/json.h"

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

}  // namespace packages
