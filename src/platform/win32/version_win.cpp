// The system's version library, loaded from the system directory and bound
// by name on first use.
#include <windows.h>

#include "platform/system_error.h"
#include "platform/version.h"
#include "platform/win32/win_util.h"

namespace platform {

namespace {

using GetFileVersionInfoSizeWFn = DWORD(WINAPI*)(LPCWSTR, LPDWORD);
using GetFileVersionInfoWFn = BOOL(WINAPI*)(LPCWSTR, DWORD, DWORD, LPVOID);
using VerQueryValueWFn = BOOL(WINAPI*)(LPCVOID, LPCWSTR, LPVOID*, PUINT);

// The three exports are bound independently, so any of them may be null. Each entry point checks
// only the one it calls.
struct VersionLibrary {
  GetFileVersionInfoSizeWFn size = nullptr;
  GetFileVersionInfoWFn info = nullptr;
  VerQueryValueWFn query = nullptr;
};

const VersionLibrary& versionLibrary() {
  // Built once per process on first use. The three lookups share a single load of the DLL through
  // systemFunction's module cache.
  static const VersionLibrary library{
      win::boundSystemFunction<GetFileVersionInfoSizeWFn>(L"version.dll",
                                                          "GetFileVersionInfoSizeW"),
      win::boundSystemFunction<GetFileVersionInfoWFn>(L"version.dll", "GetFileVersionInfoW"),
      win::boundSystemFunction<VerQueryValueWFn>(L"version.dll", "VerQueryValueW"),
  };
  return library;
}

base::Error missingLibrary() {
  // Every missing export reports ERROR_PROC_NOT_FOUND, wrapped with the library's name.
  return base::wrap("version library", systemError(ERROR_PROC_NOT_FOUND));
}

}  // namespace

base::Result<uint32_t> fileVersionInfoSize(const std::string& path) {
  const auto& lib = versionLibrary();
  if (lib.size == nullptr) return missingLibrary();
  DWORD ignored = 0;
  ::SetLastError(0);
  DWORD size = lib.size(win::wide(path).c_str(), &ignored);
  if (size == 0) {
    DWORD code = ::GetLastError();
    if (code != 0) return systemError(code);
  }
  return static_cast<uint32_t>(size);
}

base::Result<std::vector<uint8_t>> fileVersionInfo(const std::string& path, uint32_t size) {
  const auto& lib = versionLibrary();
  if (lib.info == nullptr) return missingLibrary();
  // The buffer is exactly the caller's size, normally the value fileVersionInfoSize returned.
  std::vector<uint8_t> info(size);
  if (!lib.info(win::wide(path).c_str(), 0, size, info.data())) return win::lastError();
  return info;
}

base::Result<VersionValue> queryRootVersionValue(const std::vector<uint8_t>& info) {
  const auto& lib = versionLibrary();
  if (lib.query == nullptr) return missingLibrary();
  void* value = nullptr;
  UINT length = 0;
  // The root block "\\" holds the fixed version record. An empty buffer, a failed query and a null
  // value are all reported as ERROR_RESOURCE_TYPE_NOT_FOUND.
  if (info.empty() || !lib.query(info.data(), L"\\", &value, &length) || value == nullptr)
    return systemError(ERROR_RESOURCE_TYPE_NOT_FOUND);
  // The value points into info, so its offset within info is returned rather than the pointer.
  // Example: a value at info.data() + 40 gives offset 40. The offset only means something for that
  // same buffer.
  return VersionValue{static_cast<const uint8_t*>(value) - info.data(), length};
}

}  // namespace platform
