// Package bytes the executor listener serves on
// "GET /v1/native/software-msi/package" and, from a shelf of its own,
// "GET /v1/native/software-exe/package": registered by a test (bytes or a
// file) per device, or for every device, with knobs that make the download
// wrong in one respect each.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace devserver {

inline constexpr const char* kSoftwareMSIPackagePath = "/v1/native/software-msi/package";
inline constexpr const char* kSoftwareEXEPackagePath = "/v1/native/software-exe/package";

enum class PackageFault {
  None,          // 200, the bytes, Content-Length
  WrongSize,     // the bytes without their last byte (Content-Length matching what is sent)
  WrongDigest,   // as many bytes, the last one changed
  EndlessBody,   // the bytes, then more, chunked, until the client hangs up
  GzipEncoding,  // the bytes with "Content-Encoding: gzip"
  Redirect,      // 302 to the redirect-target listener, same path
};
// "none", "wrong-size", "wrong-digest", "endless-body", "gzip", "redirect".
std::optional<PackageFault> packageFaultFromName(const std::string& name);

// What the listener sends for one package request.
struct PackageAnswer {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  bool endless = false;   // keep sending after `body` until the client hangs up
  bool redirect = false;  // 302 to the redirect-target listener
  // Send `body` once in chunks: no Content-Length of the server's own (one
  // among `headers` is sent all the same).
  bool chunked = false;
};

class PackageShelf {
 public:
  // Bytes for `deviceID`, or for every device without bytes of its own when
  // `deviceID` is "".
  void put(const std::string& deviceID, std::string bytes);
  // The file's current content, read now.
  base::Error putFile(const std::string& deviceID, const std::string& path);
  void setFault(PackageFault fault);

  // 404 when nothing is registered for the device.
  PackageAnswer answer(const std::string& deviceID) const;
  // How many package requests each device made.
  std::size_t requests(const std::string& deviceID) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string> bytes_;
  mutable std::map<std::string, std::size_t> requests_;
  PackageFault fault_ = PackageFault::None;
};

}  // namespace devserver
