// System information from the kernel, the shell's known folders and the
// memory manager. RtlGetVersion and GlobalMemoryStatusEx are bound by name
// on first use.
#include <windows.h>
// windows.h first: the shell headers need its types.
#include <knownfolders.h>
#include <shlobj.h>

#include "platform/sysinfo.h"
#include "platform/system_error.h"
#include "platform/win32/win_util.h"

namespace platform {

namespace {

using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOEXW*);
using GlobalMemoryStatusExFn = BOOL(WINAPI*)(MEMORYSTATUSEX*);
using IsWow64Process2Fn = BOOL(WINAPI*)(HANDLE, USHORT*, USHORT*);

// The system directory's path through one of the size-asking calls.
template <class Call>
base::Result<std::string> directoryFrom(Call call) {
  // Starts with MAX_PATH units. The call returns the copied length without the null when the path
  // fits, or the size it needs with the null when it does not. Example: for a 300-character path
  // the first call returns 301, the buffer grows to 301, and the second call returns 300, which
  // fits.
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    UINT n = call(buffer.data(), static_cast<UINT>(buffer.size()));
    // Zero is the call's only failure value; the thread's last error describes it.
    if (n == 0) return win::lastError();
    // A count below the buffer size can only be a copied length, because a size request would
    // count the null as well.
    if (n < buffer.size()) {
      buffer.resize(n);
      return win::narrow(buffer);
    }
    buffer.resize(n);
  }
}

}  // namespace

base::Result<OsVersion> realOsVersion() {
  // A function-local static is bound once, with thread-safe initialisation. A null result is
  // cached too, so a missing export is never looked up again.
  static const auto rtlGetVersion =
      win::boundSystemFunction<RtlGetVersionFn>(L"ntdll.dll", "RtlGetVersion");
  if (rtlGetVersion == nullptr) return systemError(ERROR_PROC_NOT_FOUND);
  OSVERSIONINFOEXW info{};
  info.dwOSVersionInfoSize = sizeof info;  // 284
  LONG status = rtlGetVersion(&info);
  // Zero is the success status; any other NTSTATUS becomes the error.
  if (status != 0) return win::statusError(status);
  return OsVersion{info.dwMajorVersion, info.dwMinorVersion, info.dwBuildNumber};
}

base::Result<bool> isWow64Process() {
  static const auto isWow64Process2 =
      win::boundSystemFunction<IsWow64Process2Fn>(L"kernel32.dll", "IsWow64Process2");
  // When IsWow64Process2 exists, processMachine is IMAGE_FILE_MACHINE_UNKNOWN for a process that
  // is not under WOW64. Any other value names the emulated machine, so the result is true. Older
  // systems fall back to IsWow64Process.
  if (isWow64Process2 != nullptr) {
    USHORT processMachine = 0, nativeMachine = 0;
    if (!isWow64Process2(::GetCurrentProcess(), &processMachine, &nativeMachine))
      return win::lastError();
    return processMachine != IMAGE_FILE_MACHINE_UNKNOWN;
  }
  BOOL wow64 = FALSE;
  if (!::IsWow64Process(::GetCurrentProcess(), &wow64)) return win::lastError();
  return wow64 != FALSE;
}

base::Result<std::string> knownFolderPath(KnownFolder folder) {
  // Preset so that a value outside the enumerators still asks for Program Files.
  const KNOWNFOLDERID* id = &FOLDERID_ProgramFiles;
  switch (folder) {
    case KnownFolder::ProgramFiles:
      id = &FOLDERID_ProgramFiles;
      break;
    case KnownFolder::ProgramFilesX86:
      id = &FOLDERID_ProgramFilesX86;
      break;
    case KnownFolder::ProgramFilesX64:
      id = &FOLDERID_ProgramFilesX64;
      break;
    case KnownFolder::ProgramData:
      id = &FOLDERID_ProgramData;
      break;
    case KnownFolder::CommonPrograms:
      id = &FOLDERID_CommonPrograms;
      break;
    case KnownFolder::PublicDesktop:
      id = &FOLDERID_PublicDesktop;
      break;
  }
  PWSTR path = nullptr;
  // Flag 0 and a null token ask for the current user's view of the folder without creating it.
  HRESULT hr = ::SHGetKnownFolderPath(*id, 0, nullptr, &path);
  if (FAILED(hr)) {
    ::CoTaskMemFree(path);
    // A Win32 code wrapped in an HRESULT reads as that code.
    if (HRESULT_FACILITY(hr) == FACILITY_WIN32) return systemError(HRESULT_CODE(hr));
    return win::statusError(hr);
  }
  // Converted before the shell-allocated string is freed.
  std::string out = win::narrow(path);
  ::CoTaskMemFree(path);
  return out;
}

base::Result<std::string> systemDirectory() {
  return directoryFrom([](wchar_t* b, UINT n) { return ::GetSystemDirectoryW(b, n); });
}

base::Result<std::string> windowsDirectory() {
  return directoryFrom([](wchar_t* b, UINT n) { return ::GetWindowsDirectoryW(b, n); });
}

base::Result<std::string> expandEnvironmentStrings(const std::string& text) {
  const std::wstring in = win::wide(text);
  // At least MAX_PATH units, and never fewer than the input plus its null.
  std::wstring out(in.size() + 1 < MAX_PATH ? MAX_PATH : in.size() + 1, L'\0');
  for (;;) {
    // The answer counts the terminating null; one larger than the buffer
    // asks for that size.
    DWORD n = ::ExpandEnvironmentStringsW(in.c_str(), out.data(), static_cast<DWORD>(out.size()));
    if (n == 0) return win::lastError();
    // On success n counts the terminating null, so a fitting result has n at most the buffer size,
    // and n - 1 characters are kept. Example: a 300-character expansion into 260 units returns
    // 301; after resizing to 301 the retry returns 301 <= 301, and 300 characters are kept.
    if (n <= out.size()) {
      out.resize(n - 1);
      return win::narrow(out);
    }
    out.resize(n);
  }
}

base::Result<std::string> hostName() {
  // A null buffer with size 0 is expected to fail with ERROR_MORE_DATA and to set size to the
  // needed length, including the null. Any other outcome is returned as the error.
  DWORD size = 0;
  ::GetComputerNameExW(ComputerNameDnsHostname, nullptr, &size);
  if (::GetLastError() != ERROR_MORE_DATA) return win::lastError();
  std::wstring name(size, L'\0');
  if (!::GetComputerNameExW(ComputerNameDnsHostname, name.data(), &size)) return win::lastError();
  // After success, size holds the length without the null, so the resize drops it.
  name.resize(size);
  return win::narrow(name);
}

base::Result<MemoryStatus> memoryStatus() {
  static const auto globalMemoryStatusEx =
      win::boundSystemFunction<GlobalMemoryStatusExFn>(L"kernel32.dll", "GlobalMemoryStatusEx");
  if (globalMemoryStatusEx == nullptr) return systemError(ERROR_PROC_NOT_FOUND);
  MEMORYSTATUSEX status{};
  // The call reads dwLength to know the structure's size and fails if it is unset.
  status.dwLength = sizeof status;
  if (!globalMemoryStatusEx(&status)) return win::lastError();
  return MemoryStatus{status.ullTotalPhys, status.ullAvailPhys};
}

namespace {

// The processors in this process's affinity. Should the query fail, the
// processors of the system.
uint32_t affinityProcessorCount() {
  DWORD_PTR process = 0, system = 0;
  uint32_t n = 0;
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system)) {
    // Each step clears the lowest set bit, so the loop runs once per processor in the mask.
    // Example: mask 0b1011 takes three steps and gives 3.
    for (; process != 0; process &= process - 1) ++n;
  } else {
    SYSTEM_INFO info{};
    ::GetSystemInfo(&info);
    n = static_cast<uint32_t>(info.dwNumberOfProcessors);
  }
  // The result is at least 1, even when the mask or the system reports none.
  return n == 0 ? 1u : n;
}

// Counted while the process starts: a later change of the affinity (by the
// process itself or another) does not change the answer.
const uint32_t processorsAtStart = affinityProcessorCount();

}  // namespace

// Reads the value counted during static initialisation; it never queries again.
uint32_t processorCount() { return processorsAtStart; }

// Milliseconds since the system started, in 64 bits, so it does not wrap the way the 32-bit tick
// count does.
uint64_t tickCount64() { return ::GetTickCount64(); }

base::Result<DiskSpace> diskFreeSpace(const std::string& rootPath) {
  ULARGE_INTEGER availableToCaller{}, total{}, totalFree{};
  if (!::GetDiskFreeSpaceExW(win::wide(rootPath).c_str(), &availableToCaller, &total, &totalFree))
    return win::lastError();
  // Reports the volume's total bytes and its total free bytes.
  return DiskSpace{total.QuadPart, totalFree.QuadPart};
}

base::Result<LogicalDriveStrings> logicalDriveStrings(uint32_t bufferUnits) {
  std::wstring buffer(bufferUnits, L'\0');
  // With zero units a null buffer is passed, which turns the call into a pure size query.
  DWORD n = ::GetLogicalDriveStringsW(bufferUnits, bufferUnits == 0 ? nullptr : buffer.data());
  if (n == 0) return win::lastError();
  LogicalDriveStrings out;
  out.length = n;
  // The call returns the length without the final null when the strings fit, or a larger size when
  // they do not. So text is filled only when n < bufferUnits; otherwise only the length comes back
  // for a retry. The view keeps the nulls that separate the drives.
  if (n < bufferUnits) out.text = win::narrow(std::wstring_view(buffer.data(), n));
  return out;
}

DriveType driveType(const std::string& rootPath) {
  // The system's value is cast straight to DriveType, so DriveType's values must equal the DRIVE_*
  // numbers.
  return static_cast<DriveType>(::GetDriveTypeW(win::wide(rootPath).c_str()));
}

base::Result<std::string> volumeFileSystem(const std::string& rootPath, uint32_t nameBufferUnits) {
  std::wstring name(nameBufferUnits, L'\0');
  if (!::GetVolumeInformationW(win::wide(rootPath).c_str(), nullptr, 0, nullptr, nullptr, nullptr,
                               nameBufferUnits == 0 ? nullptr : name.data(), nameBufferUnits))
    return win::lastError();
  // c_str stops at the first null, which drops the unused tail of the buffer. With zero units the
  // name is empty.
  return win::narrow(name.c_str());
}

}  // namespace platform
