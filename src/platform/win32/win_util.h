// Helpers shared by the Win32 implementations of the seams: UTF-8 and UTF-16
// at the boundary, the calling thread's last error, owned handles (handle.h),
// and DLLs bound by name from the system directory.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/win32/handle.h"

namespace platform::win {

// UTF-8 to UTF-16 and back. Invalid UTF-8 turns into U+FFFD, as the system's
// own conversion does; an embedded null is kept.
std::wstring wide(std::string_view text);
std::string narrow(std::wstring_view text);
std::string narrow(const wchar_t* text);

// The system error for GetLastError() of the calling thread.
base::Error lastError();
// The system error for an HRESULT or NTSTATUS value.
base::Error statusError(long status);

// A function of a system DLL, bound by name on first use. The DLL is loaded
// from the system directory only, so a DLL of the same name next to the
// executable or in the current directory is never picked up. Null when the
// DLL or the function is missing; the DLL stays loaded for the process.
FARPROC systemFunction(const wchar_t* dll, const char* name);

template <class F>
F boundSystemFunction(const wchar_t* dll, const char* name) {
  return reinterpret_cast<F>(reinterpret_cast<void*>(systemFunction(dll, name)));
}

// True when this process runs under Wine (ntdll exports wine_get_version).
bool runningUnderWine();

}  // namespace platform::win
