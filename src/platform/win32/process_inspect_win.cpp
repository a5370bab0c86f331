// Other processes: Tool Help snapshots, and the image name and command line
// of a process opened with limited query rights. The native command-line
// query is bound from ntdll on first use, with the conversion of its status.
#include <windows.h>
// windows.h first.
#include <tlhelp32.h>

#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/system_error.h"
#include "platform/win32/handle.h"
#include "platform/win32/process_inspect.h"
#include "platform/win32/win_util.h"

namespace platform {

namespace win {

namespace {

// ProcessCommandLineInformation (Windows 8.1 and later).
constexpr ULONG kProcessCommandLineInformation = 60;
// Statuses that, for a probe with no buffer, still leave the needed length in the returned count;
// processCommandLineInformation accepts them as success only in that case.
constexpr LONG kStatusInfoLengthMismatch = static_cast<LONG>(0xC0000004);
constexpr LONG kStatusBufferTooSmall = static_cast<LONG>(0xC0000023);
constexpr LONG kStatusBufferOverflow = static_cast<LONG>(0x80000005);

using NtQueryInformationProcessFn = LONG(NTAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);
using RtlNtStatusToDosErrorFn = ULONG(NTAPI*)(LONG);

// The Win32 error for an NTSTATUS, through the system's own table.
base::Error ntStatusError(LONG status) {
  // Bound once on the first call; the static keeps the function pointer for the rest of the
  // process.
  static const auto convert =
      boundSystemFunction<RtlNtStatusToDosErrorFn>(L"ntdll.dll", "RtlNtStatusToDosError");
  // When the conversion cannot be bound, the raw NTSTATUS is reported through statusError instead.
  if (convert == nullptr) return statusError(status);
  return systemError(static_cast<uint32_t>(convert(status)));
}

}  // namespace

base::Result<std::string> fullProcessImageName(HANDLE process) {
  // size goes in as the buffer's capacity in characters and comes back as the number written
  // without the terminator, which the resize then trims the string to.
  std::wstring buffer(kProcessImageNameUnits, L'\0');
  DWORD size = static_cast<DWORD>(buffer.size());
  if (!::QueryFullProcessImageNameW(process, 0, buffer.data(), &size)) return lastError();
  buffer.resize(size);
  return narrow(buffer);
}

base::Result<uint32_t> processCommandLineInformation(HANDLE process, std::span<uint8_t> buffer) {
  static const auto query = boundSystemFunction<NtQueryInformationProcessFn>(
      L"ntdll.dll", "NtQueryInformationProcess");
  // A missing export is reported as ERROR_PROC_NOT_FOUND.
  if (query == nullptr) return systemError(ERROR_PROC_NOT_FOUND);
  ULONG returned = 0;
  const LONG status = query(process, kProcessCommandLineInformation,
                            buffer.empty() ? nullptr : buffer.data(),
                            static_cast<ULONG>(buffer.size()), &returned);
  // A probe with an empty buffer returns the needed size in bytes, and a second call with a buffer
  // that large gets the data; with a non-empty buffer these same statuses are errors.
  if (buffer.empty() && (status == kStatusInfoLengthMismatch || status == kStatusBufferTooSmall ||
                         status == kStatusBufferOverflow))
    return static_cast<uint32_t>(returned);
  // Any negative status fails, including warning statuses such as kStatusBufferOverflow, which are
  // negative as a LONG.
  if (status < 0) return ntStatusError(status);
  return static_cast<uint32_t>(returned);
}

}  // namespace win

struct ProcessSnapshot::Impl {
  win::FileHandle snapshot;
  // False until the first next(), so the first call uses Process32FirstW and every later one
  // Process32NextW.
  bool started = false;
};

ProcessSnapshot::ProcessSnapshot() = default;
ProcessSnapshot::~ProcessSnapshot() = default;
ProcessSnapshot::ProcessSnapshot(ProcessSnapshot&&) noexcept = default;
ProcessSnapshot& ProcessSnapshot::operator=(ProcessSnapshot&&) noexcept = default;
ProcessSnapshot::ProcessSnapshot(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

base::Result<ProcessSnapshot> ProcessSnapshot::take() {
  win::FileHandle h(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!h.valid()) return win::lastError();
  auto impl = std::make_unique<Impl>();
  impl->snapshot = std::move(h);
  return ProcessSnapshot(std::move(impl));
}

base::Result<ProcessEntry> ProcessSnapshot::next() {
  if (!impl_ || !impl_->snapshot.valid()) return systemError(kErrorInvalidHandle);
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  const BOOL ok = impl_->started ? ::Process32NextW(impl_->snapshot.get(), &entry)
                                 : ::Process32FirstW(impl_->snapshot.get(), &entry);
  // Set even when the call fails, so a failed first call is not retried with Process32FirstW.
  impl_->started = true;
  // The end of the list also comes back as an error taken from the last-error value.
  if (!ok) return win::lastError();
  // Forces a terminator even if the name filled the whole field.
  entry.szExeFile[MAX_PATH - 1] = L'\0';
  return ProcessEntry{entry.th32ProcessID, entry.th32ParentProcessID,
                      win::narrow(entry.szExeFile)};
}

base::Result<uint32_t> processSessionId(uint32_t id) {
  DWORD session = 0;
  if (!::ProcessIdToSessionId(id, &session)) return win::lastError();
  return static_cast<uint32_t>(session);
}

}  // namespace platform
