// Files on the simulated machine, with Windows meaning.
//
// Share modes. Every open handle describes itself with shared open-file-
// description (OFD) locks on single bytes far beyond any real file size:
// one byte per access it holds (read, write, delete) and one per access it
// refuses to share. A new handle conflicts when another handle refuses an
// access it asks for, or holds an access it refuses to share. OFD locks
// belong to the open file, not to the process, so they work between threads,
// between processes, follow the file through renames and vanish when the last
// descriptor closes, also when a process dies. A flock on the file serialises
// the test-and-set of two handles opening at the same moment.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "base/winpath.h"
#include "platform/files.h"
#include "platform/sim/internal.h"
#include "platform/sim/process_internal.h"
#include "platform/sim/security_store.h"
#include "platform/sim/testing.h"
#include "platform/system_error.h"

namespace platform {

namespace {

using sim::errnoError;
using sim::ErrnoUse;
using sim::ResolvedPath;

// ---- share-mode locks ----

constexpr off_t kLockBase = off_t{1} << 62;
enum LockByte : off_t {
  kHoldsRead = 0,
  kHoldsWrite = 1,
  kHoldsDelete = 2,
  kDeniesRead = 3,
  kDeniesWrite = 4,
  kDeniesDelete = 5,
  kLockBytes = 6,
};

// True when a handle other than the one behind `fd` holds the byte.
bool othersHold(int fd, off_t byte) {
  struct flock fl = {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = kLockBase + byte;
  fl.l_len = 1;
  if (::fcntl(fd, F_OFD_GETLK, &fl) != 0) return false;
  return fl.l_type != F_UNLCK;
}

int takeByte(int fd, off_t byte) {
  struct flock fl = {};
  fl.l_type = F_RDLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = kLockBase + byte;
  fl.l_len = 1;
  return ::fcntl(fd, F_OFD_SETLK, &fl) == 0 ? 0 : errno;
}

// The access classes of share checks: append counts as write.
struct Wants {
  bool read, write, del;
};
Wants wantsOf(uint32_t access) {
  return {(access & kAccessRead) != 0, (access & (kAccessWrite | kAccessAppend)) != 0,
          (access & kAccessDelete) != 0};
}

class FlockGuard {
 public:
  explicit FlockGuard(int fd) : fd_(fd) {
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~FlockGuard() { ::flock(fd_, LOCK_UN); }

 private:
  int fd_;
};

// Checks `access`/`share` against the other handles of the file behind
// `lockFd` (a readable descriptor) and, when they agree, records this
// handle's own bytes. Returns 0 or a Win32 code.
uint32_t claimShare(int lockFd, uint32_t access, uint32_t share) {
  Wants want = wantsOf(access);
  // A handle without read, write or delete access (attributes only) is
  // neither checked nor recorded, whatever its share mode.
  if (!want.read && !want.write && !want.del) return 0;
  FlockGuard guard(lockFd);
  if ((want.read && othersHold(lockFd, kDeniesRead)) ||
      (want.write && othersHold(lockFd, kDeniesWrite)) ||
      (want.del && othersHold(lockFd, kDeniesDelete)) ||
      (!(share & kShareRead) && othersHold(lockFd, kHoldsRead)) ||
      (!(share & kShareWrite) && othersHold(lockFd, kHoldsWrite)) ||
      (!(share & kShareDelete) && othersHold(lockFd, kHoldsDelete)))
    return kErrorSharingViolation;
  std::vector<off_t> bytes;
  if (want.read) bytes.push_back(kHoldsRead);
  if (want.write) bytes.push_back(kHoldsWrite);
  if (want.del) bytes.push_back(kHoldsDelete);
  if (!(share & kShareRead)) bytes.push_back(kDeniesRead);
  if (!(share & kShareWrite)) bytes.push_back(kDeniesWrite);
  if (!(share & kShareDelete)) bytes.push_back(kDeniesDelete);
  for (off_t b : bytes)
    if (int err = takeByte(lockFd, b)) return sim::win32FromErrno(err, "");
  return 0;
}

// Whether a handle open on an existing object refuses to share delete: the
// check of DeleteFileW, RemoveDirectoryW and MoveFileExW on the object itself
// and on a target a move replaces.
bool openHandlesRefuseDelete(const std::string& host) {
  int fd = ::open(host.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;  // a link, or gone: no handles to consult
  bool refuse = false;
  {
    FlockGuard guard(fd);
    refuse = othersHold(fd, kDeniesDelete);
  }
  ::close(fd);
  return refuse;
}

// ---- attributes ----

// A link stands for a junction or symbolic link: it reports the reparse
// attribute and its own kind, a directory link (or one whose target is gone,
// as a dangling junction still is a directory) as a directory.
uint32_t linkAttributes(const std::string& host) {
  struct stat target;
  bool file = ::stat(host.c_str(), &target) == 0 && !S_ISDIR(target.st_mode);
  return kAttrReparsePoint | (file ? kAttrArchive : kAttrDirectory);
}

// The host's modification time as a FILETIME; times before 1601 (which
// Windows cannot keep) are 0.
uint64_t lastWriteTime(const struct stat& st) {
  const int64_t seconds = static_cast<int64_t>(st.st_mtim.tv_sec);
  const int64_t since1601 =
      seconds + static_cast<int64_t>(kFileTimeUnixEpoch / kFileTimeTicksPerSecond);
  if (since1601 < 0) return 0;
  return static_cast<uint64_t>(since1601) * kFileTimeTicksPerSecond +
         static_cast<uint64_t>(st.st_mtim.tv_nsec) / 100;
}

uint32_t attributesOf(const struct stat& st, const std::string& host) {
  if (S_ISLNK(st.st_mode)) return linkAttributes(host);
  if (S_ISDIR(st.st_mode)) return kAttrDirectory;
  uint32_t attrs = kAttrArchive;
  if ((st.st_mode & 0222) == 0) attrs |= kAttrReadOnly;
  return attrs;
}

bool isVolumeRoot(const ResolvedPath& p) { return p.windows.size() == 3; }

// Fault check first, then resolution, as every operation begins.
base::Result<ResolvedPath> begin(std::string_view op, const std::string& path) {
  auto abs = sim::absoluteWindowsPath(path);
  if (!abs.ok()) return abs.error();
  if (auto err = sim::checkFault(op, *abs)) return err;
  return sim::mapWindowsPath(*abs);
}

}  // namespace

// ---- File ----

struct File::Impl {
  int fd = -1;
  // A readable descriptor of the same open file that carries the share
  // locks, when `fd` is write-only (a read lock needs a readable file).
  int lockFd = -1;
  std::string path;  // absolute Windows path: the object of fault rules
  std::string host;
  uint32_t access = 0;
  bool reparse = false;  // the link itself (O_PATH)
  bool directory = false;

  ~Impl() { release(); }
  int release() {
    int rc = 0;
    if (lockFd >= 0) ::close(lockFd);
    if (fd >= 0) rc = ::close(fd) == 0 ? 0 : errno;
    fd = lockFd = -1;
    return rc;
  }
};

File::File() = default;
File::~File() = default;
File::File(File&&) noexcept = default;
File& File::operator=(File&&) noexcept = default;
File::File(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

bool File::isOpen() const { return impl_ && impl_->fd >= 0; }

base::Result<std::size_t> File::read(void* buf, std::size_t n) {
  if (!isOpen()) return systemError(kErrorInvalidHandle);
  if (auto err = sim::checkFault(sim::kOpFileRead, impl_->path)) return err;
  if (!(impl_->access & kAccessRead) || impl_->reparse) return systemError(kErrorAccessDenied);
  if (impl_->directory) return systemError(1);  // ReadFile on a directory handle
  for (;;) {
    ssize_t got = ::read(impl_->fd, buf, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return errnoError(errno, impl_->host);
  }
}

base::Error File::write(const void* buf, std::size_t n) {
  if (!isOpen()) return systemError(kErrorInvalidHandle);
  if (auto err = sim::checkFault(sim::kOpFileWrite, impl_->path)) return err;
  if (!(impl_->access & (kAccessWrite | kAccessAppend)) || impl_->reparse || impl_->directory)
    return systemError(kErrorAccessDenied);
  const char* p = static_cast<const char*>(buf);
  while (n > 0) {
    ssize_t put = ::write(impl_->fd, p, n);
    if (put < 0) {
      if (errno == EINTR) continue;
      return errnoError(errno, impl_->host);
    }
    p += put;
    n -= static_cast<std::size_t>(put);
  }
  return {};
}

base::Result<uint64_t> File::seek(int64_t offset, SeekFrom from) {
  if (!isOpen()) return systemError(kErrorInvalidHandle);
  if (impl_->reparse) return systemError(kErrorInvalidHandle);
  int whence = from == SeekFrom::Begin ? SEEK_SET : from == SeekFrom::Current ? SEEK_CUR : SEEK_END;
  off_t pos = ::lseek(impl_->fd, static_cast<off_t>(offset), whence);
  if (pos < 0) return systemError(errno == EINVAL ? 131 : sim::win32FromErrno(errno, impl_->host));
  return static_cast<uint64_t>(pos);
}

base::Error File::flush() {
  if (!isOpen()) return systemError(kErrorInvalidHandle);
  if (auto err = sim::checkFault(sim::kOpFileFlush, impl_->path)) return err;
  // FlushFileBuffers needs write access.
  if (!(impl_->access & (kAccessWrite | kAccessAppend)) || impl_->reparse)
    return systemError(kErrorAccessDenied);
  if (::fsync(impl_->fd) != 0) return errnoError(errno, impl_->host);
  return {};
}

base::Result<FileInfo> File::info() {
  if (!isOpen()) return systemError(kErrorInvalidHandle);
  struct stat st;
  if (::fstat(impl_->fd, &st) != 0) return errnoError(errno, impl_->host);
  FileInfo fi;
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
    fi.type = FileType::Char;
    return fi;
  }
  if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) {
    fi.type = FileType::Pipe;
    return fi;
  }
  fi.attributes = attributesOf(st, impl_->host);
  fi.size = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
  fi.volumeSerial = static_cast<uint32_t>(st.st_dev);
  fi.fileIndex = static_cast<uint64_t>(st.st_ino);
  fi.links = static_cast<uint32_t>(st.st_nlink);
  fi.lastWriteTime = lastWriteTime(st);
  return fi;
}

base::Error File::close() {
  if (!isOpen()) return systemError(kErrorInvalidHandle);
  // The handle is gone whatever the answer, as with CloseHandle.
  base::Error fault = sim::checkFault(sim::kOpFileClose, impl_->path);
  int rc = impl_->release();
  if (fault) return fault;
  if (rc != 0) return errnoError(rc, impl_->host);
  return {};
}

// ---- openFile ----

namespace {

base::Result<File> openLink(const ResolvedPath& p, const OpenOptions& o) {
  if (o.disposition == Disposition::CreateNew) return systemError(kErrorFileExists);
  auto impl = std::make_unique<File::Impl>();
  impl->fd = ::open(p.host.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (impl->fd < 0) return errnoError(errno, p.host);
  impl->path = p.windows;
  impl->host = p.host;
  impl->access = o.access;
  impl->reparse = true;
  return File(std::move(impl));
}

}  // namespace

base::Result<File> openFile(const std::string& path, const OpenOptions& options) {
  auto p = begin(sim::kOpFileOpen, path);
  if (!p.ok()) return p.error();
  const uint32_t knownAccess = kAccessRead | kAccessWrite | kAccessAppend | kAccessDelete;
  const uint32_t knownShare = kShareRead | kShareWrite | kShareDelete;
  if ((options.access & ~knownAccess) || (options.share & ~knownShare))
    return systemError(kErrorInvalidParameter);
  Wants want = wantsOf(options.access);
  if (options.disposition == Disposition::TruncateExisting && !want.write)
    return systemError(kErrorInvalidParameter);

  struct stat st;
  bool exists = ::lstat(p->host.c_str(), &st) == 0;
  if (exists && S_ISLNK(st.st_mode) && options.openReparsePoint) return openLink(*p, options);
  if (exists && S_ISLNK(st.st_mode)) exists = ::stat(p->host.c_str(), &st) == 0;

  auto impl = std::make_unique<File::Impl>();
  impl->path = p->windows;
  impl->host = p->host;
  impl->access = options.access;
  bool created = false;
  bool truncate = false;

  if (exists && S_ISDIR(st.st_mode)) {
    // A directory opens only with backup semantics, and only as it is.
    if (options.disposition == Disposition::CreateNew) return systemError(kErrorFileExists);
    if (!options.directory || options.disposition == Disposition::CreateAlways ||
        options.disposition == Disposition::TruncateExisting)
      return systemError(kErrorAccessDenied);
    impl->fd = ::open(p->host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (impl->fd < 0) return errnoError(errno, p->host);
    impl->directory = true;
  } else {
    int mode = want.read && want.write ? O_RDWR : want.write ? O_WRONLY : O_RDONLY;
    if ((options.access & kAccessAppend) && !(options.access & kAccessWrite)) mode |= O_APPEND;
    mode |= O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    const Disposition d = options.disposition;
    const bool mayCreate = d == Disposition::CreateNew || d == Disposition::CreateAlways ||
                           d == Disposition::OpenAlways;
    // Create exclusively first so that we know whether this call made the
    // file (it then takes its security from the parent); a file that appears
    // or vanishes in between is retried once.
    for (int attempt = 0; attempt < 2 && impl->fd < 0; ++attempt) {
      if (mayCreate) {
        impl->fd = ::open(p->host.c_str(), mode | O_CREAT | O_EXCL, 0644);
        if (impl->fd >= 0) {
          created = true;
          break;
        }
        if (errno != EEXIST || d == Disposition::CreateNew)
          return errnoError(errno, p->host, ErrnoUse::CreateFile);
      }
      impl->fd = ::open(p->host.c_str(), mode);
      if (impl->fd < 0 && !(errno == ENOENT && mayCreate)) return errnoError(errno, p->host);
    }
    if (impl->fd < 0) return errnoError(ENOENT, p->host);
    if (::fstat(impl->fd, &st) == 0 && S_ISDIR(st.st_mode)) return systemError(kErrorAccessDenied);
    ::fcntl(impl->fd, F_SETFL, ::fcntl(impl->fd, F_GETFL) & ~O_NONBLOCK);
    truncate = !created && (d == Disposition::CreateAlways || d == Disposition::TruncateExisting);
    if ((mode & O_ACCMODE) == O_WRONLY) {
      impl->lockFd =
          ::open(("/proc/self/fd/" + std::to_string(impl->fd)).c_str(), O_RDONLY | O_CLOEXEC);
      if (impl->lockFd < 0) return errnoError(errno, p->host);
    }
  }

  if (created) {
    if (auto err = sim::inheritOnCreate(p->host, sim::hostParent(p->host), false)) {
      impl->release();
      ::unlink(p->host.c_str());
      return err;
    }
  }
  if (uint32_t code =
          claimShare(impl->lockFd >= 0 ? impl->lockFd : impl->fd, options.access, options.share)) {
    impl->release();
    if (created) ::unlink(p->host.c_str());
    return systemError(code);
  }
  // Truncation waits for the share check: a refused open changes nothing.
  if (truncate && ::ftruncate(impl->fd, 0) != 0) return errnoError(errno, p->host);
  return File(std::move(impl));
}

// ---- name operations ----

base::Result<uint32_t> fileAttributes(const std::string& path) {
  auto p = begin(sim::kOpFileAttributes, path);
  if (!p.ok()) return p.error();
  struct stat st;
  if (::lstat(p->host.c_str(), &st) != 0) return errnoError(errno, p->host);
  return attributesOf(st, p->host);
}

base::Error createDirectory(const std::string& path) {
  auto p = begin(sim::kOpCreateDirectory, path);
  if (!p.ok()) return p.error();
  if (::mkdir(p->host.c_str(), 0755) != 0) {
    // A missing parent is "path not found" here even when the grandparent
    // exists: the directory itself is what was asked for.
    if (errno == ENOENT) return systemError(kErrorPathNotFound);
    return errnoError(errno, p->host);
  }
  if (auto err = sim::inheritOnCreate(p->host, sim::hostParent(p->host), true)) {
    ::rmdir(p->host.c_str());
    return err;
  }
  return {};
}

base::Error moveFile(const std::string& from, const std::string& to, uint32_t flags) {
  auto src = begin(sim::kOpFileMove, from);
  if (!src.ok()) return src.error();
  if (auto err = sim::checkFault(sim::kOpFileMoveTo, to)) return err;
  auto dst = sim::resolvePath(to);
  if (!dst.ok()) return dst.error();
  if (flags & ~(kMoveReplaceExisting | kMoveWriteThrough))
    return systemError(kErrorInvalidParameter);

  struct stat sst;
  if (::lstat(src->host.c_str(), &sst) != 0) return errnoError(errno, src->host);
  if (isVolumeRoot(*src) || isVolumeRoot(*dst)) return systemError(kErrorAccessDenied);
  if (src->drive != dst->drive) return systemError(17);
  const bool srcIsDir = S_ISDIR(sst.st_mode);
  if (!S_ISLNK(sst.st_mode) && openHandlesRefuseDelete(src->host))
    return systemError(kErrorSharingViolation);

  std::string target = dst->host;
  struct stat dstat;
  if (::lstat(target.c_str(), &dstat) == 0) {
    if (dstat.st_dev == sst.st_dev && dstat.st_ino == sst.st_ino &&
        sim::hostParent(target) == sim::hostParent(src->host)) {
      // The target names the source itself in other letters: a rename that
      // changes only the case of the name.
      target = sim::hostParent(target) + "/" + base::winpath::baseName(dst->windows);
      if (::rename(src->host.c_str(), target.c_str()) != 0) return errnoError(errno, src->host);
    } else {
      if (!(flags & kMoveReplaceExisting)) return systemError(kErrorAlreadyExists);
      if (srcIsDir || S_ISDIR(dstat.st_mode)) return systemError(kErrorAccessDenied);
      // A replaced target may be open by handles that all share delete: they
      // keep reading the replaced file (a POSIX-semantics rename). One handle
      // that does not share delete refuses the replace.
      if (openHandlesRefuseDelete(target) || sim::imageInUse(dst->windows, target))
        return systemError(kErrorAccessDenied);
      if (::rename(src->host.c_str(), target.c_str()) != 0) return errnoError(errno, target);
    }
  } else if (flags & kMoveReplaceExisting) {
    if (::rename(src->host.c_str(), target.c_str()) != 0) return errnoError(errno, target);
  } else {
    // No replacing, also against a target that appears meanwhile.
    if (::renameat2(AT_FDCWD, src->host.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
      int err = errno;
      if (err != EINVAL) return errnoError(err, target);
      // A file system without RENAME_NOREPLACE: link + unlink for files.
      if (srcIsDir) {
        if (::rename(src->host.c_str(), target.c_str()) != 0) return errnoError(errno, target);
      } else {
        if (::link(src->host.c_str(), target.c_str()) != 0) return errnoError(errno, target);
        ::unlink(src->host.c_str());
      }
    }
  }

  if (flags & kMoveWriteThrough) {
    for (const auto& dir : {sim::hostParent(target), sim::hostParent(src->host)}) {
      int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) return errnoError(errno, dir);
      int rc = ::fsync(fd);
      int err = errno;
      ::close(fd);
      if (rc != 0) return errnoError(err, dir);
    }
  }
  return {};
}

base::Error deleteFile(const std::string& path) {
  auto p = begin(sim::kOpFileDelete, path);
  if (!p.ok()) return p.error();
  struct stat st;
  if (::lstat(p->host.c_str(), &st) != 0) return errnoError(errno, p->host);
  // Directories, and links that stand for junctions, need RemoveDirectory;
  // read-only files refuse deletion.
  uint32_t attrs = attributesOf(st, p->host);
  if ((attrs & kAttrDirectory) || (attrs & kAttrReadOnly)) return systemError(kErrorAccessDenied);
  if (!S_ISLNK(st.st_mode) && openHandlesRefuseDelete(p->host))
    return systemError(kErrorSharingViolation);
  // The image of a running process.
  if (!S_ISLNK(st.st_mode) && sim::imageInUse(p->windows, p->host))
    return systemError(kErrorAccessDenied);
  if (::unlink(p->host.c_str()) != 0) return errnoError(errno, p->host);
  return {};
}

base::Error removeDirectory(const std::string& path) {
  auto p = begin(sim::kOpRemoveDirectory, path);
  if (!p.ok()) return p.error();
  struct stat st;
  if (::lstat(p->host.c_str(), &st) != 0) return errnoError(errno, p->host);
  if (isVolumeRoot(*p)) return systemError(kErrorAccessDenied);
  if (S_ISLNK(st.st_mode)) {
    // Removing a junction removes the link, never what it points to.
    if (!(linkAttributes(p->host) & kAttrDirectory)) return systemError(kErrorDirectory);
    if (::unlink(p->host.c_str()) != 0) return errnoError(errno, p->host);
    return {};
  }
  if (!S_ISDIR(st.st_mode)) return systemError(kErrorDirectory);
  if (openHandlesRefuseDelete(p->host))
    return systemError(kErrorSharingViolation);
  if (::rmdir(p->host.c_str()) != 0) {
    if (errno == ENOTEMPTY || errno == EEXIST) return systemError(kErrorDirNotEmpty);
    return errnoError(errno, p->host);
  }
  return {};
}

base::Result<std::vector<DirectoryEntry>> listDirectory(const std::string& path) {
  auto p = begin(sim::kOpListDirectory, path);
  if (!p.ok()) return p.error();
  DIR* dir = ::opendir(p->host.c_str());
  if (dir == nullptr) {
    // FindFirstFileW("<path>\*"): a missing directory is a missing path, a
    // file where a directory should be an invalid directory name.
    if (errno == ENOENT) return systemError(kErrorPathNotFound);
    if (errno == ENOTDIR) return systemError(kErrorDirectory);
    return errnoError(errno, p->host);
  }
  std::vector<DirectoryEntry> out;
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (::fstatat(::dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    DirectoryEntry entry;
    entry.attributes = attributesOf(st, p->host + "/" + name);
    entry.size = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
    entry.lastWriteTime = lastWriteTime(st);
    entry.name = std::move(name);
    out.push_back(std::move(entry));
  }
  ::closedir(dir);
  // NTFS lists names in the order of their upper-case forms.
  auto upper = [](const std::string& s) {
    std::string u = s;
    for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return u;
  };
  std::sort(out.begin(), out.end(), [&](const DirectoryEntry& a, const DirectoryEntry& b) {
    return upper(a.name) < upper(b.name);
  });
  return out;
}

}  // namespace platform
