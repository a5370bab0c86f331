// Files in the machine root that several processes share: locking, whole-file
// replacement, JSON stores, the host map.
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <string>

#include "platform/sim/internal.h"

namespace platform::sim {

namespace {

// The caller passes errno in as err because the close or unlink calls made before building the
// message can overwrite errno.
base::Error hostIoError(const std::string& what, const std::string& path, int err) {
  return base::Error::New("simulated machine: cannot " + what + " " + path + ": " +
                          std::strerror(err));
}

}  // namespace

// Creates root/locks if it is missing, then opens or creates NAME.lock there and blocks until it
// holds an exclusive flock; for example, "hosts" gives root/locks/hosts.lock. Only a failure other
// than EINTR ends the wait, and it closes the descriptor.
base::Result<StoreLock> StoreLock::acquire(const std::string& root, std::string_view name) {
  std::string dir = root + "/locks";
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return hostIoError("create", dir, errno);
  std::string path = dir + "/" + std::string(name) + ".lock";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return hostIoError("open", path, errno);
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    int err = errno;
    ::close(fd);
    return hostIoError("lock", path, err);
  }
  return StoreLock(fd);
}

// The source is left at -1 so its destructor closes nothing and the lock stays with this object.
StoreLock::StoreLock(StoreLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

StoreLock& StoreLock::operator=(StoreLock&& other) noexcept {
  if (this != &other) {
    // Closing the descriptor this object already holds releases its own lock before it takes over
    // the other one.
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

// Closing the descriptor releases the flock.
StoreLock::~StoreLock() {
  if (fd_ >= 0) ::close(fd_);
}

// A missing file (ENOENT) gives an empty optional, not an error. Other files are read in 8 KiB
// chunks until read returns 0, retrying on EINTR.
base::Result<std::optional<std::string>> readHostFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return hostIoError("open", path, errno);
  }
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return hostIoError("read", path, err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(out));
}

// Writes into a new file beside path and renames it over path, so readers see either the whole old
// content or the whole new content. The name joins the pid with a per-process counter, such as
// path.tmp.1234.0 and then path.tmp.1234.1. O_EXCL refuses a name that already exists.
base::Error replaceHostFile(const std::string& path, std::string_view bytes) {
  static std::atomic<unsigned> counter{0};
  std::string tmp =
      path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return hostIoError("create", tmp, errno);
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return hostIoError("write", tmp, err);
    }
    // A short write advances the pointer and the loop writes the rest.
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // A failing close counts as a write failure. The temporary file is removed and path stays as it
  // was.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return hostIoError("write", tmp, err);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return hostIoError("replace", path, err);
  }
  return {};
}

// A missing file yields fallback. Content that does not parse is an error, so a caller such as
// mapHost stops instead of writing over it.
base::Result<nlohmann::json> readJsonStore(const std::string& path, nlohmann::json fallback) {
  auto bytes = readHostFile(path);
  if (!bytes.ok()) return bytes.error();
  if (!bytes->has_value()) return fallback;
  auto j = nlohmann::json::parse(**bytes, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return base::Error::New("simulated machine: damaged store " + path);
  return j;
}

base::Error writeJsonStore(const std::string& path, const nlohmann::json& value) {
  // Written with two-space indentation and a final newline, replacing the whole file.
  return replaceHostFile(path, value.dump(2) + "\n");
}

// A missing map reads as empty. Each value must be an unsigned number from 1 to 65535; one entry
// of 0, 70000 or "80" rejects the whole map.
base::Result<std::map<std::string, uint16_t>> readHostMap(const std::string& root) {
  auto j = readJsonStore(root + "/" + kHostMapFile, nlohmann::json::object());
  if (!j.ok()) return j.error();
  std::map<std::string, uint16_t> out;
  if (!j->is_object()) return base::Error::New("simulated machine: damaged host map");
  for (const auto& [key, value] : j->items()) {
    if (!value.is_number_unsigned() || value.get<uint64_t>() == 0 || value.get<uint64_t>() > 65535)
      return base::Error::New("simulated machine: damaged host map entry " + key);
    out[key] = static_cast<uint16_t>(value.get<uint64_t>());
  }
  return out;
}

// Splits at the last colon, so the host may contain colons. "Db.Local:5432" becomes the key
// "db.local:5432".
base::Error mapHost(const std::string& root, const std::string& hostAndPort, uint16_t localPort) {
  auto colon = hostAndPort.rfind(':');
  unsigned long port = 0;
  bool ok = colon != std::string::npos && colon > 0 && colon + 1 < hostAndPort.size() &&
            hostAndPort.size() - colon - 1 <= 5;
  for (std::size_t i = colon + 1; ok && i < hostAndPort.size(); ++i) {
    ok = std::isdigit(static_cast<unsigned char>(hostAndPort[i])) != 0;
    port = port * 10 + static_cast<unsigned long>(hostAndPort[i] - '0');
  }
  if (!ok || port == 0 || port > 65535)
    return base::Error::New("host map: expected HOST:PORT, got \"" + hostAndPort + "\"");
  if (localPort == 0) return base::Error::New("host map: local port must be 1-65535");
  std::string key = hostAndPort;
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

  // The lock lives until return, so the read, change and write happen as one step across processes
  // and no concurrent update is lost.
  auto lock = StoreLock::acquire(root, "hosts");
  if (!lock.ok()) return lock.error();
  auto j = readJsonStore(root + "/" + kHostMapFile, nlohmann::json::object());
  if (!j.ok()) return j.error();
  (*j)[key] = localPort;
  return writeJsonStore(root + "/" + kHostMapFile, *j);
}

}  // namespace platform::sim
