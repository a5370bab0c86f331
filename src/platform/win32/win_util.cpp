/*
 * Converts between UTF-8 and UTF-16, turns Windows error values into the program's system errors,
 * and binds exports of system DLLs. Each conversion measures first, then converts into a buffer of
 * the measured size. systemFunction keeps one process-wide list of loaded modules under a mutex;
 * the lock guards only the lookup and loading, not the export lookup. runningUnderWine probes
 * ntdll once and caches the answer.
 */
#include "platform/win32/win_util.h"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/system_error.h"

namespace platform::win {

std::wstring wide(std::string_view text) {
  if (text.empty()) return {};
  // The first call, with no output buffer, only measures the result length; the second call fills
  // a buffer of that length.
  int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  // A failed measurement yields an empty string, the same as empty input.
  if (n <= 0) return {};
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view text) {
  if (text.empty()) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                        nullptr, nullptr);
  return out;
}

std::string narrow(const wchar_t* text) {
  // A null pointer yields an empty string instead of an empty view.
  return text == nullptr ? std::string() : narrow(std::wstring_view(text));
}

base::Error lastError() {
  DWORD code = ::GetLastError();
  // A failed call that left no code still failed.
  return systemError(code == 0 ? ERROR_GEN_FAILURE : code);
}

// The cast keeps the bit pattern. Example: the HRESULT 0x80070005 is negative as a long and
// becomes the code 0x80070005.
base::Error statusError(long status) { return systemError(static_cast<uint32_t>(status)); }

FARPROC systemFunction(const wchar_t* dll, const char* name) {
  // One load per DLL for the process; later calls reuse the module.
  static std::mutex mu;
  // Entries are only ever added, and the handles are never freed, so a module stays loaded for the
  // rest of the process.
  static std::vector<std::pair<std::wstring, HMODULE>> modules;
  HMODULE module = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu);
    // Names are compared without regard to case. A DLL is added only when no match exists, so each
    // name appears at most once.
    for (const auto& [n, m] : modules)
      if (::_wcsicmp(n.c_str(), dll) == 0) module = m;
    if (module == nullptr) {
      module = ::LoadLibraryExW(dll, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
      if (module == nullptr) return nullptr;
      modules.emplace_back(dll, module);
    }
  }
  // Called outside the lock; the module is never unloaded, so its handle stays valid.
  return ::GetProcAddress(module, name);
}

bool runningUnderWine() {
  // Evaluated once, on the first call.
  static const bool wine = [] {
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
  }();
  return wine;
}

}  // namespace platform::win
