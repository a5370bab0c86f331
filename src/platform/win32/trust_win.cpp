// Authenticode verdicts from WinVerifyTrustEx with the generic verification
// action. The request is the full 88-byte WINTRUST_DATA of current Windows
// (the SDK of this build declares an older, shorter layout): no user
// interface, no revocation checks, a file subject, "verify" and then always
// "close" with the same request, so the provider's state is released
// whatever the verdict. Windows judges the chain at its own current time.
#include <windows.h>
// windows.h first.
#include <softpub.h>
#include <wintrust.h>

#include <cstddef>

#include "platform/system_error.h"
#include "platform/trust.h"
#include "platform/win32/file_handle.h"
#include "platform/win32/win_util.h"

namespace platform {

namespace {

// WINTRUST_DATA as Windows 8 and later define it.
struct TrustData {
  DWORD cbStruct;
  LPVOID pPolicyCallbackData;
  LPVOID pSIPClientData;
  DWORD dwUIChoice;
  DWORD fdwRevocationChecks;
  DWORD dwUnionChoice;
  WINTRUST_FILE_INFO* pFile;
  DWORD dwStateAction;
  HANDLE hWVTStateData;
  WCHAR* pwszURLReference;
  DWORD dwProvFlags;
  DWORD dwUIContext;
  void* pSignatureSettings;
};
static_assert(sizeof(TrustData) == 88, "WINTRUST_DATA is 88 bytes");
static_assert(sizeof(WINTRUST_FILE_INFO) == 32, "WINTRUST_FILE_INFO is 32 bytes");
static_assert(offsetof(TrustData, dwProvFlags) == offsetof(WINTRUST_DATA, dwProvFlags),
              "the shared prefix matches the SDK's layout");

base::Error statusOf(HRESULT hr) {
  if (hr == S_OK) return {};
  return systemError(static_cast<uint32_t>(hr));
}

}  // namespace

TrustVerdict verifyFileTrust(const std::string& path, File* file, uint32_t providerFlags,
                             WallTime at) {
  (void)at;  // Windows uses its own clock.
  TrustVerdict verdict;
  std::wstring widePath = win::wide(path);

  WINTRUST_FILE_INFO fileInfo{};
  fileInfo.cbStruct = sizeof fileInfo;
  fileInfo.pcwszFilePath = widePath.c_str();
  // With the caller's open handle the provider reads through it, so the
  // bytes it judges are the ones the caller read and holds locked, whatever
  // the path names by now; without one it opens the path itself.
  fileInfo.hFile = file != nullptr ? win::fileHandle(*file) : nullptr;
  fileInfo.pgKnownSubject = nullptr;

  TrustData data{};
  data.cbStruct = sizeof data;
  data.dwUIChoice = WTD_UI_NONE;
  data.fdwRevocationChecks = WTD_REVOKE_NONE;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &fileInfo;
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  data.dwProvFlags = providerFlags;

  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  HWND noWindow = static_cast<HWND>(INVALID_HANDLE_VALUE);
  verdict.verify =
      statusOf(WinVerifyTrustEx(noWindow, &action, reinterpret_cast<WINTRUST_DATA*>(&data)));
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  verdict.close =
      statusOf(WinVerifyTrustEx(noWindow, &action, reinterpret_cast<WINTRUST_DATA*>(&data)));
  return verdict;
}

}  // namespace platform
