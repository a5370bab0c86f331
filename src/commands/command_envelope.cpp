/*
 * Turns a pinned signer key text into a CommandSignerKey, and verifies signed command envelopes
 * against that key. nativeCommandKey decodes the Base64 key and hashes its DER bytes. It compares
 * the hex digest with the pin before it parses anything, then keeps only RSA keys of at least
 * kMinSignerModulusBits. verifyNativeCommandDecoded checks that key again and bounds and decodes
 * the envelope. It then checks the signature over the SHA-256 of the payload bytes, reads the
 * payload strictly, and tests recipient, operation, policy members and validity window, stopping
 * at the first failure. verifyNativeCommandFor keeps only the command or the error.
 */
#include "commands/command_envelope.h"

#include <algorithm>

#include "base/encoding.h"
#include "base/json_value.h"
#include "base/validators.h"
#include "platform/crypto.h"
#include "x509/keys.h"

namespace commands {

namespace {

// Each refusal here wraps one of the header's fixed texts in a new error.
base::Error fail(const char* text) { return base::Error::New(text); }

// A public exponent is usable when it is odd and above 2.
bool usableExponent(const std::vector<std::uint8_t>& e) {
  // The exponent is big-endian, so its last byte holds the low bit: an even value such as bytes 01
  // 00 00 fails here.
  if (e.empty() || (e.back() & 1) == 0) return false;
  // With no leading zero bytes, any exponent of two or more bytes is at least 256; a single byte
  // must exceed 2, so {0x01} fails and {0x03} passes.
  return e.size() > 1 || e.front() > 2;
}

}  // namespace

base::Result<CommandSignerKey> nativeCommandKey(std::string_view signerSPKI, std::string_view pin) {
  // The text is bounded before decoding, so an oversized key is refused without decoding or
  // hashing it.
  if (signerSPKI.size() > kMaxSignerKeyText) return fail(kSignerKeyTooLarge);
  auto der = base::base64Decode(signerSPKI);
  if (!der.ok()) return der.error();
  auto sum = platform::digest(platform::HashAlgorithm::Sha256, *der);
  if (!sum.ok()) return sum.error();
  // Comparing the digest before parsing means a key that does not match the pin never reaches the
  // parser.
  if (base::hexEncode(*sum) != pin) return fail(kSignerPinMismatch);
  auto info = x509::publicKeyInfo(*der);
  if (!info.ok()) return info.error();
  // Non-RSA keys and moduli below kMinSignerModulusBits are refused with the same text.
  if (!info->rsa || info->modulusBits < kMinSignerModulusBits) return fail(kInvalidSigner);
  return CommandSignerKey{std::move(*der), info->modulusBits, std::move(info->exponent)};
}

CommandVerification verifyNativeCommandDecoded(std::string_view payload,
                                               std::string_view signature,
                                               std::string_view deviceID,
                                               const CommandSignerKey& key,
                                               std::string_view operation, std::int64_t now) {
  CommandVerification out;
  // Each refusal records the error on `out` and returns it, so `decoded` keeps whatever was set
  // before the refusal.
  auto refuse = [&](const char* text) {
    out.error = fail(text);
    return out;
  };
  // The key is checked again because a default-constructed CommandSignerKey, with empty DER and
  // zero bits, must verify nothing.
  if (key.spkiDer.empty() || key.modulusBits < kMinSignerModulusBits ||
      !usableExponent(key.exponent))
    return refuse(kUntrustedSigner);
  if (payload.size() > kMaxPayloadText || signature.size() > kMaxSignatureText)
    return refuse(kEnvelopeTooLarge);
  auto bytes = base::base64Decode(payload);
  // The decoded payload has its own, tighter bound: 8192 Base64 characters can decode to 6144
  // bytes, yet only 4096 are allowed.
  if (!bytes.ok() || bytes->size() > kMaxPayloadBytes) return refuse(kInvalidPayload);
  auto sig = base::base64Decode(signature);
  if (!sig.ok()) return refuse(kInvalidSignature);
  // The signature is checked over this SHA-256 digest of the decoded bytes, not over the Base64
  // text.
  auto sum = platform::digest(platform::HashAlgorithm::Sha256, *bytes);
  if (!sum.ok()) {
    out.error = sum.error();
    return out;
  }
  if (platform::verifyRsaSignature(key.spkiDer, platform::HashAlgorithm::Sha256,
                                   platform::SignaturePadding{}, *sum, *sig))
    return refuse(kSignatureRejected);

  NativeCommand cmd;
  // The decoded bytes are viewed as text without copying; `bytes` lives until the function
  // returns.
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (auto err = strictCommandJSON(text, cmd)) {
    out.error = err;
    return out;
  }
  // From here the payload is the signer's own object: the caller may look
  // at it even when a later check refuses it.
  out.decoded = cmd;

  // Both IDs must be well formed before they are compared, so two equal malformed IDs still fail.
  if (cmd.Protocol != kCommandProtocol || !base::validDeviceID(cmd.ID) ||
      !base::validDeviceID(deviceID) || cmd.DeviceID != deviceID)
    return refuse(kUnsupportedCommand);
  if (cmd.Operation != operation) return refuse(kUnsupportedCommand);
  // Each policy member is allowed only with its own operation; software-exe additionally requires
  // its member and validates it.
  if (cmd.Software && operation != kOperationSoftwareMSI) return refuse(kUnexpectedSoftware);
  if (operation == kOperationSoftwareEXE) {
    if (!cmd.Executable) return refuse(kEXEPolicyMissing);
    if (auto err = commands::validateSoftwareEXEPolicy(*cmd.Executable)) {
      out.error = err;
      return out;
    }
  } else if (cmd.Executable) {
    return refuse(kUnexpectedEXE);
  }
  if (cmd.Release && operation != kOperationRustDeskUpdate) return refuse(kUnexpectedRelease);

  // Whole seconds; IssuedAt is positive before the subtractions, so none of
  // them can overflow.
  const bool inWindow = cmd.IssuedAt > 0 && cmd.IssuedAt - kIssueSkewSeconds <= now &&
                        now < cmd.ExpiresAt && cmd.IssuedAt < cmd.ExpiresAt &&
                        cmd.ExpiresAt - cmd.IssuedAt <= kMaxValiditySeconds;
  // Example: IssuedAt 1000 and ExpiresAt 1300 accept now from 970 up to 1299; ExpiresAt 1301
  // exceeds the 300-second limit and is refused.
  if (!inWindow) return refuse(kOutsideWindow);
  return out;
}

base::Result<NativeCommand> verifyNativeCommandFor(std::string_view payload,
                                                   std::string_view signature,
                                                   std::string_view deviceID,
                                                   const CommandSignerKey& key,
                                                   std::string_view operation, std::int64_t now) {
  // On success `decoded` is set, because the only error-free return comes after it is assigned; on
  // error the decoded command is dropped.
  auto verified = verifyNativeCommandDecoded(payload, signature, deviceID, key, operation, now);
  if (verified.error) return verified.error;
  return std::move(*verified.decoded);
}

}  // namespace commands
