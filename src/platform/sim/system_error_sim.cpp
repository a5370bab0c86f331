// System error texts and the translation of Linux errno values into the
// Win32 codes Windows gives for the same situation.
#include <errno.h>
#include <sys/stat.h>

#include <string>

#include "platform/sim/internal.h"
#include "platform/system_error.h"
#include "platform/system_message_table.h"

namespace platform {

std::string systemMessage(uint32_t code) {
  for (const auto& m : kSystemMessages)
    if (m.code == code) return m.text;
  return unknownSystemMessage(code);
}

namespace sim {

uint32_t win32FromErrno(int err, const std::string& hostPath, ErrnoUse use) {
  switch (err) {
    case ENOENT: {
      // Windows tells a missing last component (2) from a missing directory
      // on the way to it (3).
      struct stat st;
      std::string parent = hostParent(hostPath);
      if (::stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return kErrorFileNotFound;
      return kErrorPathNotFound;
    }
    case ENOTDIR:
      return kErrorPathNotFound;
    case EEXIST:
      return use == ErrnoUse::CreateFile ? kErrorFileExists : kErrorAlreadyExists;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS:
      return kErrorAccessDenied;
    case ENOTEMPTY:
      return kErrorDirNotEmpty;
    case ENOSPC:
    case EDQUOT:
      return kErrorDiskFull;
    case EBUSY:
    case ETXTBSY:
      return kErrorSharingViolation;
    case ENAMETOOLONG:
      return 206;
    case EINVAL:
      return kErrorInvalidParameter;
    case EBADF:
      return kErrorInvalidHandle;
    case EXDEV:
      return 17;
    case ENOMEM:
      return 8;
    case EMFILE:
    case ENFILE:
      return 4;
    case ELOOP:
      return 1921;
    case EIO:
      return 1117;
    default:
      return 31;
  }
}

base::Error errnoError(int err, const std::string& hostPath, ErrnoUse use) {
  return systemError(win32FromErrno(err, hostPath, use));
}

}  // namespace sim

}  // namespace platform
