/*
 * Keeps package bytes by device ID, one active fault and a per-device request counter, all under
 * one mutex. Tests fill the shelf with put or putFile and choose a fault with setFault. The
 * listener calls answer for each download: it counts the request, falls back to the "" entry, and
 * alters its own copy of the bytes as the fault requires. requests reads the counter back.
 */
#include "package_shelf.h"

#include <fstream>
#include <sstream>

namespace devserver {

// Names must match exactly, including case; any other text gives nullopt.
std::optional<PackageFault> packageFaultFromName(const std::string& name) {
  static const std::map<std::string, PackageFault> names = {
      {"none", PackageFault::None},
      {"wrong-size", PackageFault::WrongSize},
      {"wrong-digest", PackageFault::WrongDigest},
      {"endless-body", PackageFault::EndlessBody},
      {"gzip", PackageFault::GzipEncoding},
      {"redirect", PackageFault::Redirect},
  };
  auto it = names.find(name);
  if (it == names.end()) return std::nullopt;
  return it->second;
}

void PackageShelf::put(const std::string& deviceID, std::string bytes) {
  std::lock_guard lock(mutex_);
  bytes_[deviceID] = std::move(bytes);
}

base::Error PackageShelf::putFile(const std::string& deviceID, const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Error::New("package file unreadable: " + path);
  std::ostringstream content;
  content << in.rdbuf();
  // bad() catches a read error partway through; an empty file still registers, as empty bytes.
  if (in.bad()) return base::Error::New("package file unreadable: " + path);
  put(deviceID, content.str());
  return {};
}

void PackageShelf::setFault(PackageFault fault) {
  std::lock_guard lock(mutex_);
  fault_ = fault;
}

PackageAnswer PackageShelf::answer(const std::string& deviceID) const {
  std::lock_guard lock(mutex_);
  // Counted before the lookup, so requests that end in 404 are counted too.
  ++requests_[deviceID];
  auto it = bytes_.find(deviceID);
  // A device without bytes of its own falls back to the shelf-wide entry stored under "".
  if (it == bytes_.end()) it = bytes_.find("");
  PackageAnswer a;
  if (it == bytes_.end()) {
    a.status = 404;
    a.body = R"({"error":"no package"})";
    a.headers.emplace_back("Content-Type", "application/json");
    return a;
  }
  a.body = it->second;
  a.headers.emplace_back("Content-Type", "application/octet-stream");
  switch (fault_) {
    case PackageFault::None:
      break;
    case PackageFault::WrongSize:
      // Empty bytes stay empty under both WrongSize and WrongDigest.
      if (!a.body.empty()) a.body.pop_back();
      break;
    case PackageFault::WrongDigest:
      // Flipping the lowest bit keeps the length the same: a last byte of 0x41 becomes 0x40.
      if (!a.body.empty()) a.body.back() = static_cast<char>(a.body.back() ^ 0x01);
      break;
    case PackageFault::EndlessBody:
      a.endless = true;
      break;
    case PackageFault::GzipEncoding:
      a.headers.emplace_back("Content-Encoding", "gzip");
      break;
    case PackageFault::Redirect:
      a.redirect = true;
      // The body is dropped, leaving only the status and the flag for the caller to act on.
      a.status = 302;
      a.body.clear();
      break;
  }
  return a;
}

std::size_t PackageShelf::requests(const std::string& deviceID) const {
  std::lock_guard lock(mutex_);
  auto it = requests_.find(deviceID);
  return it == requests_.end() ? 0 : it->second;
}

}  // namespace devserver
