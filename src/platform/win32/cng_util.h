// The functions of "ncrypt.dll", shared by the key seam and the HTTPS
// client's certificate binding. They are resolved on first use from the
// system directory only (never from the application folder or the search
// path).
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
  // Optional (null when missing): only the HTTPS client's search for the
  // key of its client certificate uses them.
  decltype(&::NCryptEnumKeys) enumKeys = nullptr;
  decltype(&::NCryptFreeBuffer) freeBuffer = nullptr;
};

// The bound functions, or ERROR_PROC_NOT_FOUND's system error when the
// library or one of the required functions is missing.
base::Result<const NcryptApi*> ncryptApi();

}  // namespace platform::win
