// The device's machine key: a non-exportable 3072-bit RSA key persisted in
// the key storage provider, held through a signer that offers the public
// key and signs digests.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "product/build_info.h"
#include "identity/device_state.h"
#include "platform/crypto.h"
#include "platform/keys.h"

namespace identity {

inline constexpr const char* kInvalidDeviceIdentity = "invalid device identity";
inline constexpr const char* kAmbiguousKeyNamespace = "ambiguous key namespace";
inline constexpr const char* kKeyExportable = "key is exportable or export policy unavailable";
inline constexpr const char* kInvalidBlobSize = "invalid CNG public blob size";
inline constexpr const char* kBlobOverflow = "CNG blob overflow";
inline constexpr const char* kInvalidPublicBlob = "invalid RSA public blob";
inline constexpr const char* kInvalidPublicDimensions = "invalid RSA public dimensions";
inline constexpr const char* kUnexpectedExponent = "unexpected RSA exponent";
inline constexpr const char* kInvalidModulus = "invalid RSA modulus";
inline constexpr const char* kSignerUnavailable = "CNG signer unavailable";
inline constexpr const char* kUnsupportedHash = "unsupported signature hash";
inline constexpr const char* kUnsupportedSaltLength = "unsupported PSS salt length";
inline constexpr const char* kInvalidSignatureLength = "invalid signature length";

inline constexpr std::string_view kAgentKeyPrefix = "dRAVixAgent-";
inline constexpr std::string_view kPilotKeyPrefix = "dRAVixNativePilot-";
inline constexpr std::string_view kLegacyKeyPrefix = "dRAVixExecutor-";

struct RSAPublicKey {
  std::vector<uint8_t> modulus;  // big-endian, 384 bytes
  uint32_t exponent = 0;
  bool operator==(const RSAPublicKey&) const = default;
};

// The hash a digest was made with, and the padding to sign it with.
struct SignOptions {
  platform::HashAlgorithm hash = platform::HashAlgorithm::Sha256;
  platform::SignaturePadding padding;
};

// The DER SubjectPublicKeyInfo of a public key (for certificates, requests
// and comparing a certificate with the machine key).
base::Result<std::vector<uint8_t>> publicKeySPKI(const RSAPublicKey& key);

// "CNG status 0x%08x" for a provider failure; success stays success.
base::Error ncError(const base::Error& providerError);

// Checks and parses an RSAPUBLICBLOB of a 3072-bit key with exponent 65537.
base::Result<RSAPublicKey> parseRSAPublicBlob(const std::vector<uint8_t>& blob);

class cngSigner {
 public:
  // `keyName`: the machine key's name in the key storage provider.
  cngSigner(platform::KeyHandle key, std::string keyName);
  ~cngSigner();
  cngSigner(const cngSigner&) = delete;
  cngSigner& operator=(const cngSigner&) = delete;

  const RSAPublicKey& Public() const { return public_; }
  // The name the key was opened by, which a TLS stack that opens the key
  // itself needs.
  const std::string& KeyName() const { return keyName_; }
  // Signs an already computed digest. `options` null: "CNG signer
  // unavailable". PSS always uses a salt of the hash's size.
  base::Result<std::vector<uint8_t>> Sign(const std::vector<uint8_t>& digest,
                                          const SignOptions* options);
  // This signer as the callback TLS and certificate requests sign through.
  // The signer must outlive the callback.
  platform::DigestSigner digestSigner();
  // Frees the key handle; safe to call more than once.
  void Close();

 private:
  friend base::Result<std::unique_ptr<cngSigner>> openNamespacedMachineSigner(const std::string&,
                                                                              bool, bool, bool);
  base::Error loadPublic();

  std::mutex mu;
  platform::KeyHandle handle;
  const std::string keyName_;
  RSAPublicKey public_;
};

// Opens (or, where allowed, creates) the machine key of a device. The legacy
// namespace is never created.
base::Result<std::unique_ptr<cngSigner>> openNamespacedMachineSigner(const std::string& deviceID,
                                                                     bool create, bool legacyKey,
                                                                     bool pilotKey);

// The signer of a stored device state, in the namespace its marks and the
// agent's flavour choose.
base::Result<std::unique_ptr<cngSigner>> openDeviceSigner(bool create, const DeviceState& state,
                                                          product::Flavor flavor);

// The legacy agent's key; never created.
base::Result<std::unique_ptr<cngSigner>> openLegacyMachineSigner(const std::string& deviceID);

}  // namespace identity
