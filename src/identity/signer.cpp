/*
 * Wraps a persisted machine RSA key of the key storage provider as a signer.
 * openNamespacedMachineSigner builds the key name from a namespace prefix and the device ID, opens
 * the key as a machine key, creates and finalizes it when it is missing and creation is allowed,
 * and refuses any key whose export policy is not none. It then hands the handle to a cngSigner,
 * whose loadPublic exports the public blob and checks it through parseRSAPublicBlob.
 * cngSigner::Sign holds a mutex and signs a digest in two provider calls, one for the size and one
 * for the bytes. openDeviceSigner and openLegacyMachineSigner choose the namespace from the device
 * state and flavour.
 */
#include "identity/signer.h"

#include <cstdio>

#include "base/validators.h"
#include "x509/keys.h"

namespace identity {

namespace {

// Key size in bits; 3072 / 8 gives the 384 bytes of kModulusBytes and kSignatureBytes.
constexpr uint32_t kKeyLength = 3072;
constexpr uint32_t kModulusBytes = 384;
constexpr uint32_t kSignatureBytes = 384;
constexpr uint32_t kExportPolicyNone = 0;
// Bounds on the blob size the provider reports, checked before a buffer of that size is allocated.
constexpr uint32_t kMinBlobSize = 24;
constexpr uint32_t kMaxBlobSize = 4096;

// Little-endian read of four bytes starting at `at`; the caller supplies at least four. E.g. {1,
// 0, 0, 0} gives 1.
uint32_t le32(const std::vector<uint8_t>& b, std::size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
         uint32_t(b[at + 3]) << 24;
}

bool supportedHash(platform::HashAlgorithm h) {
  return h == platform::HashAlgorithm::Sha256 || h == platform::HashAlgorithm::Sha384 ||
         h == platform::HashAlgorithm::Sha512;
}

}  // namespace

base::Result<std::vector<uint8_t>> publicKeySPKI(const RSAPublicKey& key) {
  // Big-endian four bytes of the exponent: 65537 becomes 00 01 00 01.
  const uint8_t exponent[4] = {uint8_t(key.exponent >> 24), uint8_t(key.exponent >> 16),
                               uint8_t(key.exponent >> 8), uint8_t(key.exponent)};
  return x509::rsaPublicKeyInfo(key.modulus, exponent);
}

base::Error ncError(const base::Error& providerError) {
  // A success is returned unchanged.
  if (!providerError) return providerError;
  auto code = providerError.code();
  // An error without a numeric code passes through as it is.
  if (!code) return providerError;
  char text[32];
  // Eight hex digits with leading zeros, e.g. code 0x1 gives "CNG status 0x00000001".
  std::snprintf(text, sizeof text, "CNG status 0x%08x", static_cast<unsigned>(*code));
  return base::Error::System(*code, text);
}

base::Result<RSAPublicKey> parseRSAPublicBlob(const std::vector<uint8_t>& blob) {
  auto read = x509::readRsaPublicBlob(blob);
  if (!read.ok()) {
    // Only a blob that is not an RSA public blob at all gets kInvalidPublicBlob; every other read
    // failure is reported as bad dimensions.
    return base::Error::New(read.error().is(x509::kNotRsaPublicBlob) ? kInvalidPublicBlob
                                                                     : kInvalidPublicDimensions);
  }
  // The exponent may have at most 4 bytes so it fits the uint32_t built below; the modulus must be
  // exactly 384 bytes.
  if (read->bitLength != kKeyLength || read->exponent.size() > 4 ||
      read->modulus.size() != kModulusBytes)
    return base::Error::New(kInvalidPublicDimensions);
  uint32_t exponent = 0;
  // Big-endian accumulation: bytes 01 00 01 give 0x10001 = 65537.
  for (uint8_t b : read->exponent) exponent = exponent << 8 | b;
  if (exponent != 65537) return base::Error::New(kUnexpectedExponent);
  RSAPublicKey key;
  key.exponent = exponent;
  key.modulus = std::move(read->modulus);
  // Exactly 3072 significant bits, and odd.
  if (!(key.modulus.front() & 0x80) || !(key.modulus.back() & 1))
    return base::Error::New(kInvalidModulus);
  return key;
}

cngSigner::cngSigner(platform::KeyHandle key, std::string keyName)
    : handle(std::move(key)), keyName_(std::move(keyName)) {}

cngSigner::~cngSigner() { Close(); }

void cngSigner::Close() {
  // Takes the same mutex as Sign, so the handle is not freed while a signature is being made.
  std::lock_guard<std::mutex> lk(mu);
  // Nothing can be done about a handle that does not close; it goes with
  // the process.
  if (handle.valid()) (void)platform::freeObject(handle);
}

base::Error cngSigner::loadPublic() {
  // The first export passes an empty buffer and only asks for the blob's size.
  auto size = platform::exportKey(handle, platform::kBcryptRsaPublicBlob, {}, 0);
  if (!size.ok()) return ncError(size.error());
  if (*size < kMinBlobSize || *size > kMaxBlobSize) return base::Error::New(kInvalidBlobSize);
  std::vector<uint8_t> blob(*size);
  auto written = platform::exportKey(handle, platform::kBcryptRsaPublicBlob, blob, 0);
  if (!written.ok()) return ncError(written.error());
  // The second call must not report more than the buffer it was given; a shorter blob is trimmed
  // to what was written.
  if (*written > blob.size()) return base::Error::New(kBlobOverflow);
  blob.resize(*written);
  auto key = parseRSAPublicBlob(blob);
  if (!key.ok()) return key.error();
  // public_ is set only when the whole blob parses; on failure it keeps its default.
  public_ = std::move(*key);
  return base::Error();
}

base::Result<std::vector<uint8_t>> cngSigner::Sign(const std::vector<uint8_t>& digest,
                                                   const SignOptions* options) {
  std::lock_guard<std::mutex> lk(mu);
  // Checked under the lock, so a Close on another thread is seen here.
  if (!handle.valid() || options == nullptr) return base::Error::New(kSignerUnavailable);
  const std::size_t hashBytes = platform::hashSize(options->hash);
  // The digest length must match the hash: 32 bytes for SHA-256, 48 for SHA-384, 64 for SHA-512.
  if (!supportedHash(options->hash) || digest.size() != hashBytes)
    return base::Error::New(kUnsupportedHash);
  platform::PaddingInfo padding;
  padding.algorithm = std::string(platform::hashAlgorithmName(options->hash));
  uint32_t flags = platform::kNcryptSilentFlag;
  if (options->padding.scheme == platform::RsaPadding::Pss) {
    int32_t salt = options->padding.pssSaltLength;
    // Auto, equals-hash and an explicit salt equal to the hash size are accepted, and all three
    // sign with a salt of hashBytes; e.g. SHA-384 with salt 48 passes, salt 32 is refused.
    if (salt != platform::kPssSaltAuto && salt != platform::kPssSaltEqualsHash &&
        salt != static_cast<int32_t>(hashBytes))
      return base::Error::New(kUnsupportedSaltLength);
    padding.saltLength = static_cast<uint32_t>(hashBytes);
    flags |= platform::kBcryptPadPss;
  } else {
    // Any scheme other than PSS signs with PKCS#1 v1.5 padding.
    flags |= platform::kBcryptPadPkcs1;
  }
  // The first call, with no output buffer, returns the signature size, which must be 384 for a
  // 3072-bit key.
  auto size = platform::signHash(handle, &padding, digest, {}, flags);
  if (!size.ok()) return ncError(size.error());
  if (*size != kSignatureBytes) return base::Error::New(kInvalidSignatureLength);
  std::vector<uint8_t> sig(kSignatureBytes);
  // The second call signs into the 384-byte buffer; a write of any other length is refused rather
  // than trimmed.
  auto written = platform::signHash(handle, &padding, digest, sig, flags);
  if (!written.ok()) return ncError(written.error());
  if (*written != kSignatureBytes) return base::Error::New(kInvalidSignatureLength);
  return sig;
}

platform::DigestSigner cngSigner::digestSigner() {
  // Captures `this` by pointer and copies the span into a vector on each call; the callback owns
  // nothing.
  return [this](platform::HashAlgorithm alg, std::span<const uint8_t> digest,
                const platform::SignaturePadding& padding) {
    SignOptions options{alg, padding};
    return Sign(std::vector<uint8_t>(digest.begin(), digest.end()), &options);
  };
}

base::Result<std::unique_ptr<cngSigner>> openNamespacedMachineSigner(const std::string& deviceID,
                                                                     bool create, bool legacyKey,
                                                                     bool pilotKey) {
  // The device ID is checked before any provider call, since it becomes part of the key name.
  if (!base::validDeviceID(deviceID)) return base::Error::New(kInvalidDeviceIdentity);
  // The provider handle is freed when this function returns, on every path.
  auto provider = platform::openStorageProvider(platform::kMsKeyStorageProvider, 0);
  if (!provider.ok()) return ncError(provider.error());

  // Legacy wins over pilot; with neither set, the agent prefix is used.
  std::string_view prefix = legacyKey  ? kLegacyKeyPrefix
                            : pilotKey ? kPilotKeyPrefix
                                       : kAgentKeyPrefix;
  std::string name = std::string(prefix) + deviceID;
  // Creation is never allowed in the legacy namespace, even when `create` is set.
  bool mayCreate = create && !legacyKey;

  auto key = platform::openKey(*provider, name, 0,
                               platform::kNcryptMachineKeyFlag | platform::kNcryptSilentFlag);
  // Only a missing-keyset failure leads to creation; any other open failure is returned through
  // ncError below.
  if (!key.ok() && key.error().hasCode(platform::kNteBadKeyset) && mayCreate) {
    key = platform::createPersistedKey(*provider, platform::kRsaAlgorithm, name, 0,
                                       platform::kNcryptMachineKeyFlag);
    if (key.ok()) {
      // Length, export policy and usage are set in that order, each only if the previous one
      // succeeded, and all before finalizeKey.
      base::Error err =
          platform::setKeyProperty(*key, platform::kNcryptLengthProperty, kKeyLength, 0);
      if (!err)
        err = platform::setKeyProperty(*key, platform::kNcryptExportPolicyProperty,
                                       kExportPolicyNone, 0);
      if (!err)
        err = platform::setKeyProperty(*key, platform::kNcryptKeyUsageProperty,
                                       platform::kNcryptAllowSigningFlag, 0);
      if (err) {
        (void)platform::freeObject(*key);  // the failure returned says more
        return ncError(err);
      }
      if (auto fin = platform::finalizeKey(*key, platform::kNcryptSilentFlag)) {
        (void)platform::freeObject(*key);  // the failure returned says more
        return ncError(fin);
      }
    }
  }
  if (!key.ok()) return ncError(key.error());

  // The export policy is read back whether the key was just created or already existed, so an
  // existing exportable key is refused too.
  uint8_t policy[4] = {};
  auto got = platform::getKeyProperty(*key, platform::kNcryptExportPolicyProperty, policy, 0);
  // The property must come back as exactly 4 bytes holding 0 as a little-endian value.
  if (!got.ok() || *got != 4 || le32({policy, policy + 4}, 0) != kExportPolicyNone) {
    (void)platform::freeObject(*key);  // the refusal returned says more
    return base::Error::New(kKeyExportable);
  }

  // The signer now owns the handle; from here a failure closes it through Close instead of
  // freeObject.
  auto signer = std::make_unique<cngSigner>(std::move(*key), name);
  if (auto err = signer->loadPublic()) {
    signer->Close();
    return err;
  }
  return signer;
}

base::Result<std::unique_ptr<cngSigner>> openDeviceSigner(bool create, const DeviceState& state,
                                                          product::Flavor flavor) {
  // Both marks set cannot choose one namespace, so the call fails before any key is opened.
  if (state.NativePilotKey && state.LegacyKey) return base::Error::New(kAmbiguousKeyNamespace);
  // Pilot comes from the stored mark or the running flavour; a set LegacyKey still takes
  // precedence inside openNamespacedMachineSigner.
  bool pilot = state.NativePilotKey || flavor == product::Flavor::Pilot;
  return openNamespacedMachineSigner(state.DeviceID, create, state.LegacyKey, pilot);
}

base::Result<std::unique_ptr<cngSigner>> openLegacyMachineSigner(const std::string& deviceID) {
  // With create false and legacyKey true the key is only opened, never created.
  return openNamespacedMachineSigner(deviceID, false, true, false);
}

}  // namespace identity
