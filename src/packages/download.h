// The one path every downloaded package takes: a GET that must deliver
// exactly the announced number of bytes, unencoded, then a SHA-256 check of
// what reached the disk.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "platform/files.h"
#include "platform/http.h"

namespace packages {

inline constexpr const char* kInvalidPackagePolicy = "invalid package policy";
inline constexpr const char* kPackageDownloadFailed = "official package download failed";
inline constexpr const char* kPackageHTTPStatusRejected = "official package HTTP status rejected";
inline constexpr const char* kEncodedPackageResponse = "encoded package response rejected";
inline constexpr const char* kContentLengthMismatch = "download content length mismatch";
inline constexpr const char* kPackageDownloadInterrupted = "package download interrupted";
inline constexpr const char* kDownloadSizeMismatch = "download size mismatch";
inline constexpr const char* kPackageSizeMismatch = "package size mismatch";
inline constexpr const char* kPackageDigestMismatch = "package digest mismatch";

// Downloads `url` into `file` and checks it against `size` and `sha256` (64
// lower-case hex digits). The caller creates `file` empty, open for reading
// and writing, and owns it: on failure it may hold part of the download and
// the caller deletes it. No error carries the server's text or the cause of
// a transport failure; a request that cannot be made for `url` (the
// client's kHttpRequestInvalid) is returned as it is. The body is streamed,
// at most size + 1 bytes of it, and hashed again from the disk after a
// flush.
base::Error downloadPackage(const base::Context& ctx, platform::HttpClient& client,
                            const std::string& url, platform::File& file, std::int64_t size,
                            std::string_view sha256);

// Checks the content of `reader` from its start: `written` (the bytes the
// writer counted) must equal `size` and be positive, and the SHA-256 of at
// most size + 1 bytes read must be `sha256` over exactly `size` bytes. Seek
// and read errors are returned unchanged.
base::Error checkPackageBytes(platform::File& reader, std::int64_t written, std::int64_t size,
                              std::string_view sha256);

}  // namespace packages
