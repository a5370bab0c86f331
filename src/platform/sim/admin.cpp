// Administration of a simulated machine: the trust store, side files of
// fixtures and machine-wide mutexes. The description, the host map and the
// fault rules live with the stores they share with the seams (machine.cpp,
// store.cpp, faults.cpp).
#include "platform/sim/admin.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "platform/sim/internal.h"

namespace platform::sim {

// Copies a host PEM file into the root's trust directory under its base name: "/tmp/certs/ca.pem"
// becomes root + "/" + kTrustDirectory + "/ca.pem". An empty optional from readHostFile is
// reported as "no such file".
base::Error trustCertificate(const std::string& root, const std::string& pemPath) {
  auto pem = readHostFile(pemPath);
  if (!pem.ok()) return pem.error();
  if (!pem->has_value()) return base::Error::New("no such file: " + pemPath);
  // Only the begin marker is looked for; the rest of the text is not checked.
  if ((*pem)->find("-----BEGIN CERTIFICATE-----") == std::string::npos)
    return base::Error::New(pemPath + " holds no PEM certificate");
  auto slash = pemPath.find_last_of('/');
  std::string name = slash == std::string::npos ? pemPath : pemPath.substr(slash + 1);
  std::string dir = root + "/" + kTrustDirectory;
  // An existing trust directory is fine; any other mkdir failure stops before the write.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
    return base::Error::New("cannot create " + dir);
  return replaceHostFile(dir + "/" + name, **pem);
}

base::Result<nlohmann::json> readRootJson(const std::string& root, std::string_view name,
                                          nlohmann::json fallback) {
  return readJsonStore(root + "/" + std::string(name), std::move(fallback));
}

base::Error writeRootJson(const std::string& root, std::string_view name,
                          const nlohmann::json& value) {
  return writeJsonStore(root + "/" + std::string(name), value);
}

base::Error updateRootJson(const std::string& root, std::string_view name,
                           nlohmann::json fallback,
                           const std::function<base::Error(nlohmann::json&)>& change) {
  // The lock named "file-" plus the store name is held across the read, the change and the write.
  // A change that returns an error leaves the file unwritten.
  auto lock = StoreLock::acquire(root, "file-" + std::string(name));
  if (!lock.ok()) return lock.error();
  auto j = readRootJson(root, name, std::move(fallback));
  if (!j.ok()) return j.error();
  if (auto err = change(*j)) return err;
  return writeRootJson(root, name, *j);
}

// An empty optional means another descriptor holds the lock (EWOULDBLOCK). A mutex means success,
// and the mutex owns the descriptor. Any other failure is an error.
base::Result<std::optional<MachineMutex>> MachineMutex::tryAcquire(const std::string& root,
                                                                   std::string_view name) {
  auto failed = [](const std::string& what, const std::string& path, int err) {
    return base::Error::New("simulated machine: cannot " + what + " " + path + ": " +
                            std::strerror(err));
  };
  std::string dir = root + "/locks";
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return failed("create", dir, errno);
  std::string path = dir + "/" + std::string(name) + ".lock";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return failed("open", path, errno);
  int rc;
  // LOCK_NB keeps flock from waiting; it is retried only when a signal interrupts it.
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // errno is saved first because close may overwrite it.
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return std::optional<MachineMutex>();
    return failed("lock", path, err);
  }
  return std::optional<MachineMutex>(MachineMutex(fd));
}

// -1 marks a moved-from mutex, so its destructor closes nothing.
MachineMutex::MachineMutex(MachineMutex&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

MachineMutex& MachineMutex::operator=(MachineMutex&& other) noexcept {
  if (this != &other) {
    // Closing the old descriptor releases the lock this object held before it takes over the
    // other's.
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

// Closing the descriptor releases the lock.
MachineMutex::~MachineMutex() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace platform::sim
