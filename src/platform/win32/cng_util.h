// The functions of "ncrypt.dll" the key seam uses. They are resolved on
// first use from the system directory only (never from the application
// folder or the search path).
#pragma once

#include <windows.h>
// windows.h first: the CNG headers rely on its types.
#include <bcrypt.h>
#include <ncrypt.h>

#include "base/result.h"

namespace platform::win {

struct NcryptApi {
  decltype(&::NCryptOpenStorageProvider) openStorageProvider = nullptr;
  decltype(&::NCryptOpenKey) openKey = nullptr;
  decltype(&::NCryptCreatePersistedKey) createPersistedKey = nullptr;
  decltype(&::NCryptGetProperty) getProperty = nullptr;
  decltype(&::NCryptSetProperty) setProperty = nullptr;
  decltype(&::NCryptFinalizeKey) finalizeKey = nullptr;
  decltype(&::NCryptExportKey) exportKey = nullptr;
  decltype(&::NCryptSignHash) signHash = nullptr;
  decltype(&::NCryptFreeObject) freeObject = nullptr;
};

// The bound functions, or ERROR_PROC_NOT_FOUND's system error when the
// library or one of the required functions is missing.
base::Result<const NcryptApi*> ncryptApi();

}  // namespace platform::win
