// Key storage on the Windows key storage provider (NCrypt). The functions
// come from "ncrypt.dll" in the system directory, bound on first use. The
// wrappers pass the caller's names, flags and buffers through unchanged and
// report the provider's SECURITY_STATUS; only what the seam promises beyond
// NCrypt is checked here: no private blob ever leaves, and freeing an empty
// handle is an invalid-handle status.
#include <cstring>
#include <optional>

#include "platform/keys.h"
#include "platform/system_error.h"
#include "platform/win32/cng_util.h"
#include "platform/win32/handle.h"
#include "platform/win32/win_util.h"

namespace platform {

using win::ncryptApi;

// Text for an NCrypt status comes from the same system message lookup used for any other system
// error code.
std::string ncryptStatusText(uint32_t status) { return systemMessage(status); }

// Wraps a status as a system error carrying both the numeric code and its message text; the
// wrappers below also use it for their own invalid-handle, parameter, permission and type checks.
base::Error ncryptError(uint32_t status) {
  return base::Error::System(status, ncryptStatusText(status));
}

// Holds the provider handle that openStorageProvider fills; it is passed as the parent handle to
// openKey and createPersistedKey.
struct ProviderHandle::State {
  win::NcryptObject handle;
};

// Holds one key handle from openKey or createPersistedKey; each key operation below reaches it
// through state().
struct KeyHandle::State {
  win::NcryptObject handle;
};

ProviderHandle::ProviderHandle() = default;
ProviderHandle::ProviderHandle(std::unique_ptr<State> state) : state_(std::move(state)) {}
ProviderHandle::ProviderHandle(ProviderHandle&&) noexcept = default;
ProviderHandle& ProviderHandle::operator=(ProviderHandle&&) noexcept = default;
ProviderHandle::~ProviderHandle() = default;

KeyHandle::KeyHandle() = default;
KeyHandle::KeyHandle(std::unique_ptr<State> state) : state_(std::move(state)) {}
KeyHandle::KeyHandle(KeyHandle&&) noexcept = default;
KeyHandle& KeyHandle::operator=(KeyHandle&&) noexcept = default;
KeyHandle::~KeyHandle() = default;

namespace {

// ERROR_SUCCESS maps to an empty error so the result can sit directly in an if-condition; any
// other status, including positive informational ones, becomes an error.
base::Error statusError(SECURITY_STATUS status) {
  return status == ERROR_SUCCESS ? base::Error() : ncryptError(static_cast<uint32_t>(status));
}

// Names compared exactly and case-sensitively against the requested blob type; exportKey refuses
// each of them before the provider is asked to export anything.
bool isPrivateBlob(std::string_view type) {
  return type == kBcryptRsaPrivateBlob || type == kBcryptRsaFullPrivateBlob ||
         type == kNcryptPkcs8PrivateKeyBlob || type == "PRIVATEBLOB" || type == "RSAPRIVATEKEYBLOB";
}

// The key's 4-byte "Export Policy", or nullopt when it cannot be read.
std::optional<uint32_t> exportPolicyOf(const win::NcryptApi& api, NCRYPT_KEY_HANDLE key) {
  // The size must come back as exactly 4 bytes: a shorter or longer answer, or any failing status,
  // yields nullopt, and exportKey then falls back to its generic refusal.
  DWORD value = 0, size = 0;
  SECURITY_STATUS st = api.getProperty(key, NCRYPT_EXPORT_POLICY_PROPERTY,
                                       reinterpret_cast<PBYTE>(&value), sizeof value, &size, 0);
  if (st != ERROR_SUCCESS || size != sizeof value) return std::nullopt;
  return value;
}

}  // namespace

// The DLL is bound before anything else, so a missing ncrypt surfaces as the loader's error rather
// than as a provider status.
base::Result<ProviderHandle> openStorageProvider(std::string_view providerName, uint32_t flags) {
  auto api = ncryptApi();
  if (!api.ok()) return api.error();
  std::wstring name = win::wide(providerName);
  auto state = std::make_unique<ProviderHandle::State>();
  if (auto err =
          statusError((*api)->openStorageProvider(state->handle.put(), name.c_str(), flags))) {
    (void)state->handle.release();  // no handle after a failure: nothing to free
    return err;
  }
  return ProviderHandle(std::move(state));
}

base::Result<KeyHandle> openKey(const ProviderHandle& provider, std::string_view keyName,
                                uint32_t legacyKeySpec, uint32_t flags) {
  // Checks run in a fixed order: an empty provider is an invalid-handle error even when ncrypt
  // cannot load, and an empty key name is refused as an invalid parameter before the provider sees
  // it.
  if (!provider.valid()) return ncryptError(kNteInvalidHandle);
  auto api = ncryptApi();
  if (!api.ok()) return api.error();
  if (keyName.empty()) return ncryptError(kNteInvalidParameter);
  std::wstring name = win::wide(keyName);
  auto state = std::make_unique<KeyHandle::State>();
  if (auto err = statusError((*api)->openKey(provider.state()->handle.get(), state->handle.put(),
                                             name.c_str(), legacyKeySpec, flags))) {
    (void)state->handle.release();  // no handle after a failure: nothing to free
    return err;
  }
  return KeyHandle(std::move(state));
}

base::Result<KeyHandle> createPersistedKey(const ProviderHandle& provider,
                                           std::string_view algorithm, std::string_view keyName,
                                           uint32_t legacyKeySpec, uint32_t flags) {
  if (!provider.valid()) return ncryptError(kNteInvalidHandle);
  auto api = ncryptApi();
  if (!api.ok()) return api.error();
  // As in openKey, an empty name is refused here; the created key still has to go through
  // finalizeKey before it can be used.
  if (keyName.empty()) return ncryptError(kNteInvalidParameter);
  std::wstring alg = win::wide(algorithm);
  std::wstring name = win::wide(keyName);
  auto state = std::make_unique<KeyHandle::State>();
  if (auto err = statusError((*api)->createPersistedKey(provider.state()->handle.get(),
                                                        state->handle.put(), alg.c_str(),
                                                        name.c_str(), legacyKeySpec, flags))) {
    (void)state->handle.release();  // no handle after a failure: nothing to free
    return err;
  }
  return KeyHandle(std::move(state));
}

// Bytes, size and flags pass straight to the provider; the const_cast only satisfies the
// provider's non-const parameter type.
base::Error setKeyProperty(KeyHandle& key, std::string_view property,
                           std::span<const uint8_t> value, uint32_t flags) {
  if (!key.valid()) return ncryptError(kNteInvalidHandle);
  auto api = ncryptApi();
  if (!api.ok()) return api.error();
  std::wstring name = win::wide(property);
  return statusError((*api)->setProperty(key.state()->handle.get(), name.c_str(),
                                         const_cast<PBYTE>(value.data()),
                                         static_cast<DWORD>(value.size()), flags));
}

base::Error setKeyProperty(KeyHandle& key, std::string_view property, uint32_t value,
                           uint32_t flags) {
  // The value is laid out least significant byte first, so 0x00000003 becomes {03, 00, 00, 00}
  // before going through the span overload.
  const uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                            static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
  return setKeyProperty(key, property, std::span<const uint8_t>(bytes, 4), flags);
}

base::Result<uint32_t> getKeyProperty(const KeyHandle& key, std::string_view property,
                                      std::span<uint8_t> output, uint32_t flags) {
  if (!key.valid()) return ncryptError(kNteInvalidHandle);
  auto api = ncryptApi();
  if (!api.ok()) return api.error();
  std::wstring name = win::wide(property);
  DWORD size = 0;
  // An empty output passes a null buffer, so the provider only reports in size how many bytes the
  // property needs; that size is the result in both cases.
  if (auto err = statusError((*api)->getProperty(
          key.state()->handle.get(), name.c_str(), output.empty() ? nullptr : output.data(),
          static_cast<DWORD>(output.size()), &size, flags))) {
    return err;
  }
  return static_cast<uint32_t>(size);
}

base::Error finalizeKey(KeyHandle& key, uint32_t flags) {
  if (!key.valid()) return ncryptError(kNteInvalidHandle);
  auto api = ncryptApi();
  if (!api.ok()) return api.error();
  return statusError((*api)->finalizeKey(key.state()->handle.get(), flags));
}

base::Result<uint32_t> exportKey(const KeyHandle& key, std::string_view blobType,
                                 std::span<uint8_t> output, uint32_t flags) {
  if (!key.valid()) return ncryptError(kNteInvalidHandle);
  auto api = ncryptApi();
  if (!api.ok()) return api.error();
  if (isPrivateBlob(blobType)) {
    // Private material is never handed out through this seam; a key whose
    // policy forbids export says so, as the provider would.
    auto policy = exportPolicyOf(**api, key.state()->handle.get());
    // Only a readable policy with neither allow-export flag set gives the permission error; an
    // unreadable policy, or one that allows export, still ends in not-supported below.
    if (policy && (*policy & (kNcryptAllowExportFlag | kNcryptAllowPlaintextExportFlag)) == 0) {
      return ncryptError(kNtePerm);
    }
    return ncryptError(kNteNotSupported);
  }
  // Apart from the RSA public blob, any type name is a bad-type error, so the provider is only
  // ever asked for that one blob.
  if (blobType != kBcryptRsaPublicBlob) return ncryptError(kNteBadType);
  DWORD size = 0;
  // As with properties, an empty output turns this into a size query whose answer is returned.
  if (auto err = statusError((*api)->exportKey(key.state()->handle.get(), 0, BCRYPT_RSAPUBLIC_BLOB,
                                               nullptr, output.empty() ? nullptr : output.data(),
                                               static_cast<DWORD>(output.size()), &size, flags))) {
    return err;
  }
  return static_cast<uint32_t>(size);
}

base::Result<uint32_t> signHash(const KeyHandle& key, const PaddingInfo* padding,
                                std::span<const uint8_t> hash, std::span<uint8_t> signature,
                                uint32_t flags) {
  if (!key.valid()) return ncryptError(kNteInvalidHandle);
  auto api = ncryptApi();
  if (!api.ok()) return api.error();
  // Declared outside the branch so the pointer stored in the padding struct stays valid through
  // the signHash call below.
  std::wstring algorithm;
  BCRYPT_PKCS1_PADDING_INFO pkcs1{};
  BCRYPT_PSS_PADDING_INFO pss{};
  void* info = nullptr;
  // Without padding the provider gets null; with it, the kBcryptPadPss bit in flags picks the PSS
  // struct with its salt length, otherwise the PKCS#1 struct.
  if (padding != nullptr) {
    algorithm = win::wide(padding->algorithm);
    if ((flags & kBcryptPadPss) != 0) {
      pss.pszAlgId = algorithm.c_str();
      pss.cbSalt = padding->saltLength;
      info = &pss;
    } else {
      pkcs1.pszAlgId = algorithm.c_str();
      info = &pkcs1;
    }
  }
  // With an empty signature span the provider only reports the signature size, which is returned.
  DWORD size = 0;
  if (auto err = statusError((*api)->signHash(
          key.state()->handle.get(), info, const_cast<PBYTE>(hash.data()),
          static_cast<DWORD>(hash.size()), signature.empty() ? nullptr : signature.data(),
          static_cast<DWORD>(signature.size()), &size, flags))) {
    return err;
  }
  return static_cast<uint32_t>(size);
}

base::Error freeObject(ProviderHandle& provider) {
  if (!provider.valid()) return ncryptError(kNteInvalidHandle);
  // Moving the handle out first empties the caller's ProviderHandle even when ncrypt fails to load
  // below.
  ProviderHandle released = std::move(provider);
  auto api = ncryptApi();
  if (!api.ok()) return api.error();
  // release() takes the handle out of its holder and hands it to the provider's free call.
  return statusError((*api)->freeObject(released.state()->handle.release()));
}

base::Error freeObject(KeyHandle& key) {
  if (!key.valid()) return ncryptError(kNteInvalidHandle);
  // The handle is released whatever the outcome, so a failing free never
  // leaves a usable handle behind.
  KeyHandle released = std::move(key);
  auto api = ncryptApi();
  if (!api.ok()) return api.error();
  return statusError((*api)->freeObject(released.state()->handle.release()));
}

}  // namespace platform
