// Operating-system errors: a Win32 code (or HRESULT/NTSTATUS) with the
// English system text Windows prints for it, the same on every build.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace platform {

inline constexpr uint32_t kErrorFileNotFound = 2;
inline constexpr uint32_t kErrorPathNotFound = 3;
inline constexpr uint32_t kErrorAccessDenied = 5;
inline constexpr uint32_t kErrorInvalidHandle = 6;
inline constexpr uint32_t kErrorNotReady = 21;
inline constexpr uint32_t kErrorBadLength = 24;  // an information query's buffer is too small
inline constexpr uint32_t kErrorWriteFault = 29;
inline constexpr uint32_t kErrorReadFault = 30;
inline constexpr uint32_t kErrorSharingViolation = 32;
inline constexpr uint32_t kErrorLockViolation = 33;
inline constexpr uint32_t kErrorFileExists = 80;
inline constexpr uint32_t kErrorInvalidParameter = 87;
inline constexpr uint32_t kErrorDiskFull = 112;
inline constexpr uint32_t kErrorInvalidName = 123;
inline constexpr uint32_t kErrorDirNotEmpty = 145;
inline constexpr uint32_t kErrorAlreadyExists = 183;
inline constexpr uint32_t kErrorNoMoreItems = 259;  // the end of an enumeration
inline constexpr uint32_t kErrorDirectory = 267;  // "The directory name is invalid."

// The system's English text for `code` (as FormatMessage prints it, without
// the trailing line break).
std::string systemMessage(uint32_t code);

// An Error carrying `code` and its system text.
base::Error systemError(uint32_t code);

}  // namespace platform
