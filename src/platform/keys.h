// Key storage with the meaning of the Windows key storage provider (NCrypt):
// a provider handle, persisted keys opened or created by name, 4-byte key
// properties, finalization, public-key export as a BCRYPT RSAPUBLICBLOB and
// signing of a precomputed hash. Private key material never leaves through
// this seam: there is no private export at all.
//
// Errors carry the provider's SECURITY_STATUS as their code (for example
// 0x80090016 for a key that does not exist) and the system's English text
// for it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "x509/keys.h"

namespace platform {

// SECURITY_STATUS values the agent meets.
inline constexpr uint32_t kNteBadData = 0x80090005;
inline constexpr uint32_t kNteBadAlgId = 0x80090008;
inline constexpr uint32_t kNteBadFlags = 0x80090009;
inline constexpr uint32_t kNteBadType = 0x8009000A;
inline constexpr uint32_t kNteBadKeyState = 0x8009000B;
inline constexpr uint32_t kNteNoMemory = 0x8009000E;
inline constexpr uint32_t kNteExists = 0x8009000F;
inline constexpr uint32_t kNtePerm = 0x80090010;
inline constexpr uint32_t kNteNotFound = 0x80090011;
inline constexpr uint32_t kNteBadProvider = 0x80090013;
inline constexpr uint32_t kNteBadKeyset = 0x80090016;
inline constexpr uint32_t kNteFail = 0x80090020;
inline constexpr uint32_t kNteInvalidHandle = 0x80090026;
inline constexpr uint32_t kNteInvalidParameter = 0x80090027;
inline constexpr uint32_t kNteBufferTooSmall = 0x80090028;
inline constexpr uint32_t kNteNotSupported = 0x80090029;

// The English system text of a SECURITY_STATUS (FormatMessage without the
// trailing line break), and an Error carrying both.
std::string ncryptStatusText(uint32_t status);
base::Error ncryptError(uint32_t status);

inline constexpr std::string_view kMsKeyStorageProvider = "Microsoft Software Key Storage Provider";
inline constexpr std::string_view kRsaAlgorithm = "RSA";

// Flags (dwFlags).
inline constexpr uint32_t kNcryptMachineKeyFlag = 0x20;    // NCRYPT_MACHINE_KEY_FLAG
inline constexpr uint32_t kNcryptSilentFlag = 0x40;        // NCRYPT_SILENT_FLAG
inline constexpr uint32_t kNcryptOverwriteKeyFlag = 0x80;  // NCRYPT_OVERWRITE_KEY_FLAG
inline constexpr uint32_t kBcryptPadPkcs1 = 0x2;           // BCRYPT_PAD_PKCS1
inline constexpr uint32_t kBcryptPadPss = 0x8;             // BCRYPT_PAD_PSS

// Legacy key specs (dwLegacyKeySpec); the agent passes 0.
inline constexpr uint32_t kAtKeyExchange = 1;
inline constexpr uint32_t kAtSignature = 2;

// Property names; every one of them is a 4-byte little-endian value.
inline constexpr std::string_view kNcryptLengthProperty = "Length";
inline constexpr std::string_view kNcryptExportPolicyProperty = "Export Policy";
inline constexpr std::string_view kNcryptKeyUsageProperty = "Key Usage";

// "Export Policy" bits.
inline constexpr uint32_t kNcryptAllowExportFlag = 0x1;
inline constexpr uint32_t kNcryptAllowPlaintextExportFlag = 0x2;
inline constexpr uint32_t kNcryptAllowArchivingFlag = 0x4;
inline constexpr uint32_t kNcryptAllowPlaintextArchivingFlag = 0x8;

// "Key Usage" bits.
inline constexpr uint32_t kNcryptAllowDecryptFlag = 0x1;
inline constexpr uint32_t kNcryptAllowSigningFlag = 0x2;
inline constexpr uint32_t kNcryptAllowKeyAgreementFlag = 0x4;
inline constexpr uint32_t kNcryptAllowAllUsages = 0x00FFFFFF;

// Export blob types.
inline constexpr std::string_view kBcryptRsaPublicBlob = "RSAPUBLICBLOB";
inline constexpr std::string_view kBcryptRsaPrivateBlob = "RSAPRIVATEBLOB";
inline constexpr std::string_view kBcryptRsaFullPrivateBlob = "RSAFULLPRIVATEBLOB";
inline constexpr std::string_view kNcryptPkcs8PrivateKeyBlob = "PKCS8_PRIVATEKEY";

// The public blob's layout (BCRYPT_RSAKEY_BLOB) is described and read in
// x509/keys.h.
inline constexpr uint32_t kBcryptRsaPublicMagic = x509::kRsaPublicBlobMagic;
inline constexpr std::size_t kBcryptRsaKeyBlobHeaderSize = x509::kRsaBlobHeaderSize;

// Hash algorithm identifiers of the padding information.
inline constexpr std::string_view kBcryptSha1Algorithm = "SHA1";
inline constexpr std::string_view kBcryptSha256Algorithm = "SHA256";
inline constexpr std::string_view kBcryptSha384Algorithm = "SHA384";
inline constexpr std::string_view kBcryptSha512Algorithm = "SHA512";

// BCRYPT_PKCS1_PADDING_INFO (algorithm only) or BCRYPT_PSS_PADDING_INFO
// (algorithm and salt length); which one is meant follows from the padding
// flag of the call.
struct PaddingInfo {
  std::string algorithm;    // pszAlgId
  uint32_t saltLength = 0;  // cbSalt, PSS only
};

// An NCRYPT_PROV_HANDLE. Freed when it goes out of scope.
class ProviderHandle {
 public:
  struct State;
  ProviderHandle();
  explicit ProviderHandle(std::unique_ptr<State> state);
  ProviderHandle(ProviderHandle&&) noexcept;
  ProviderHandle& operator=(ProviderHandle&&) noexcept;
  ~ProviderHandle();

  bool valid() const { return state_ != nullptr; }
  State* state() const { return state_.get(); }

 private:
  std::unique_ptr<State> state_;
};

// An NCRYPT_KEY_HANDLE. Freed when it goes out of scope. One handle may be
// used from several threads.
class KeyHandle {
 public:
  struct State;
  KeyHandle();
  explicit KeyHandle(std::unique_ptr<State> state);
  KeyHandle(KeyHandle&&) noexcept;
  KeyHandle& operator=(KeyHandle&&) noexcept;
  ~KeyHandle();

  bool valid() const { return state_ != nullptr; }
  State* state() const { return state_.get(); }

 private:
  std::unique_ptr<State> state_;
};

// NCryptOpenStorageProvider.
base::Result<ProviderHandle> openStorageProvider(std::string_view providerName, uint32_t flags);

// NCryptOpenKey: opens a persisted key. kNteBadKeyset when no key of that
// name exists in the chosen scope (machine keys with kNcryptMachineKeyFlag,
// otherwise the current user's). Key names compare ignoring ASCII case.
base::Result<KeyHandle> openKey(const ProviderHandle& provider, std::string_view keyName,
                                uint32_t legacyKeySpec, uint32_t flags);

// NCryptCreatePersistedKey: a key object that is not usable until it is
// finalized. kNteExists when a key of that name already exists and
// kNcryptOverwriteKeyFlag is not given.
base::Result<KeyHandle> createPersistedKey(const ProviderHandle& provider,
                                           std::string_view algorithm, std::string_view keyName,
                                           uint32_t legacyKeySpec, uint32_t flags);

// NCryptSetProperty. Properties can be set only before finalization; after
// it they are read-only (kNtePerm).
base::Error setKeyProperty(KeyHandle& key, std::string_view property,
                           std::span<const uint8_t> value, uint32_t flags);
// The same with a 4-byte little-endian value.
base::Error setKeyProperty(KeyHandle& key, std::string_view property, uint32_t value,
                           uint32_t flags);

// NCryptGetProperty. With an empty `output` it reports the size the value
// needs; otherwise it fills `output` and reports the bytes written
// (kNteBufferTooSmall when they do not fit).
base::Result<uint32_t> getKeyProperty(const KeyHandle& key, std::string_view property,
                                      std::span<uint8_t> output, uint32_t flags);

// NCryptFinalizeKey: generates and persists a created key. kNteExists when
// another process persisted a key of the same name in the meantime.
base::Error finalizeKey(KeyHandle& key, uint32_t flags);

// NCryptExportKey without an export key. Only public blob types are
// offered. With an empty `output` it reports the size; otherwise it fills
// `output` and reports the bytes written.
base::Result<uint32_t> exportKey(const KeyHandle& key, std::string_view blobType,
                                 std::span<uint8_t> output, uint32_t flags);

// NCryptSignHash: signs an already computed hash. `flags` holds exactly one
// of kBcryptPadPkcs1 (the DigestInfo of `padding->algorithm` is added) and
// kBcryptPadPss (salt of `padding->saltLength` bytes), optionally with
// kNcryptSilentFlag. With an empty `signature` it reports the signature
// size; otherwise it fills `signature` and reports the bytes written.
base::Result<uint32_t> signHash(const KeyHandle& key, const PaddingInfo* padding,
                                std::span<const uint8_t> hash, std::span<uint8_t> signature,
                                uint32_t flags);

// NCryptFreeObject. The handle is empty afterwards; freeing an empty handle
// fails with kNteInvalidHandle.
base::Error freeObject(ProviderHandle& provider);
base::Error freeObject(KeyHandle& key);

}  // namespace platform
