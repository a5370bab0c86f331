/*
 * Binds the ncrypt.dll functions of NcryptApi once per process and hands out one shared table.
 * Binding stops at the first missing name. From then on every call reports ERROR_PROC_NOT_FOUND,
 * so callers never receive a partly bound table.
 */
#include "platform/win32/cng_util.h"

#include <mutex>

#include "platform/system_error.h"
#include "platform/win32/win_util.h"

namespace platform::win {

namespace {

template <class F>
bool bind(const char* name, F& out) {
  out = boundSystemFunction<F>(L"ncrypt.dll", name);
  return out != nullptr;
}

}  // namespace

base::Result<const NcryptApi*> ncryptApi() {
  static NcryptApi api;
  static bool complete = false;
  static std::once_flag once;
  std::call_once(once, [] {
    complete =
        bind("NCryptOpenStorageProvider", api.openStorageProvider) &&
        bind("NCryptOpenKey", api.openKey) &&
        bind("NCryptCreatePersistedKey", api.createPersistedKey) &&
        bind("NCryptGetProperty", api.getProperty) && bind("NCryptSetProperty", api.setProperty) &&
        bind("NCryptFinalizeKey", api.finalizeKey) && bind("NCryptExportKey", api.exportKey) &&
        bind("NCryptSignHash", api.signHash) && bind("NCryptFreeObject", api.freeObject);
  });
  if (!complete) return systemError(ERROR_PROC_NOT_FOUND);
  return &api;
}

}  // namespace platform::win
