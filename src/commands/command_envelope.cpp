#include "commands/command_envelope.h"

#include <algorithm>

#include "base/encoding.h"
#include "base/json_value.h"
#include "base/validators.h"
#include "platform/crypto.h"
#include "x509/keys.h"

namespace commands {

namespace {

base::Error fail(const char* text) { return base::Error::New(text); }

base::Error syntaxError() {
  return base::Error::Kind(base::json::kSyntaxError, base::json::kSyntaxError.name);
}

// A public exponent is usable when it is odd and above 2.
bool usableExponent(const std::vector<std::uint8_t>& e) {
  if (e.empty() || (e.back() & 1) == 0) return false;
  return e.size() > 1 || e.front() > 2;
}

// A walk over the top level of a payload's text. It finds where each member
// name and value begins and ends; the codec judges each piece, so this walk
// never decides on its own that a piece is well formed.
class TopLevelWalk {
 public:
  explicit TopLevelWalk(std::string_view text) : s_(text) {}

  base::Error run() {
    skipSpace();
    if (at_end() || s_[i_] != '{') return fail(kNotAnObject);
    ++i_;
    skipSpace();
    if (!at_end() && s_[i_] == '}') {
      ++i_;
      return trailing();
    }
    std::vector<std::string> seen;
    for (;;) {
      if (at_end() || s_[i_] != '"') return syntaxError();
      const std::size_t keyStart = i_;
      if (!skipString()) return syntaxError();
      std::string name;
      if (auto err = base::json::decode(s_.substr(keyStart, i_ - keyStart), name,
                                        base::json::DecodeMode::ServerReply))
        return err;
      if (std::find(seen.begin(), seen.end(), name) != seen.end()) return fail(kDuplicateField);
      seen.push_back(std::move(name));

      skipSpace();
      if (at_end() || s_[i_] != ':') return syntaxError();
      ++i_;
      skipSpace();
      const std::size_t valueStart = i_;
      skipValue();
      if (i_ == valueStart) return syntaxError();
      base::json::Value value;
      if (auto err = base::json::decode(s_.substr(valueStart, i_ - valueStart), value,
                                        base::json::DecodeMode::ServerReply))
        return err;

      skipSpace();
      if (at_end()) return syntaxError();
      if (s_[i_] == ',') {
        ++i_;
        skipSpace();
        continue;
      }
      if (s_[i_] != '}') return syntaxError();
      ++i_;
      return trailing();
    }
  }

 private:
  bool at_end() const { return i_ >= s_.size(); }

  void skipSpace() {
    while (!at_end() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }

  // From an opening quote to just past the closing one; false when the text
  // ends first.
  bool skipString() {
    ++i_;
    while (!at_end()) {
      const char c = s_[i_++];
      if (c == '\\') {
        if (at_end()) return false;
        ++i_;
      } else if (c == '"') {
        return true;
      }
    }
    return false;
  }

  // Past one value: a string, a bracketed run (to its matching close, or the
  // end of the text), or a run of the characters that literals and numbers
  // are made of.
  void skipValue() {
    if (at_end()) return;
    const char c = s_[i_];
    if (c == '"') {
      skipString();
      return;
    }
    if (c == '{' || c == '[') {
      int depth = 0;
      while (!at_end()) {
        const char d = s_[i_];
        if (d == '"') {
          if (!skipString()) return;
          continue;
        }
        ++i_;
        if (d == '{' || d == '[') ++depth;
        if ((d == '}' || d == ']') && --depth == 0) return;
      }
      return;
    }
    while (!at_end()) {
      const char d = s_[i_];
      const bool literal = (d >= 'a' && d <= 'z') || (d >= 'A' && d <= 'Z') ||
                           (d >= '0' && d <= '9') || d == '-' || d == '+' || d == '.';
      if (!literal) return;
      ++i_;
    }
  }

  base::Error trailing() {
    skipSpace();
    if (!at_end()) return fail(kTrailingData);
    return {};
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

namespace detail {

base::Error checkCommandText(std::string_view bytes) { return TopLevelWalk(bytes).run(); }

base::Error commandDecodeError(base::Error err) {
  if (err.is(base::json::kDuplicateField)) return fail(kDuplicateField);
  if (err.is(base::json::kTrailingData)) return fail(kTrailingData);
  return err;
}

}  // namespace detail

base::Result<CommandSignerKey> nativeCommandKey(std::string_view signerSPKI, std::string_view pin) {
  if (signerSPKI.size() > kMaxSignerKeyText) return fail(kSignerKeyTooLarge);
  auto der = base::base64Decode(signerSPKI);
  if (!der.ok()) return der.error();
  auto sum = platform::digest(platform::HashAlgorithm::Sha256, *der);
  if (!sum.ok()) return sum.error();
  if (base::hexEncode(*sum) != pin) return fail(kSignerPinMismatch);
  auto info = x509::publicKeyInfo(*der);
  if (!info.ok()) return info.error();
  if (!info->rsa || info->modulusBits < kMinSignerModulusBits) return fail(kInvalidSigner);
  return CommandSignerKey{std::move(*der), info->modulusBits, std::move(info->exponent)};
}

base::Result<NativeCommand> verifyNativeCommandFor(std::string_view payload,
                                                   std::string_view signature,
                                                   std::string_view deviceID,
                                                   const CommandSignerKey& key,
                                                   std::string_view operation, std::int64_t now) {
  if (key.spkiDer.empty() || key.modulusBits < kMinSignerModulusBits ||
      !usableExponent(key.exponent))
    return fail(kUntrustedSigner);
  if (payload.size() > kMaxPayloadText || signature.size() > kMaxSignatureText)
    return fail(kEnvelopeTooLarge);
  auto bytes = base::base64Decode(payload);
  if (!bytes.ok() || bytes->size() > kMaxPayloadBytes) return fail(kInvalidPayload);
  auto sig = base::base64Decode(signature);
  if (!sig.ok()) return fail(kInvalidSignature);
  auto sum = platform::digest(platform::HashAlgorithm::Sha256, *bytes);
  if (!sum.ok()) return sum.error();
  if (platform::verifyRsaSignature(key.spkiDer, platform::HashAlgorithm::Sha256,
                                   platform::SignaturePadding{}, *sum, *sig))
    return fail(kSignatureRejected);

  NativeCommand cmd;
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (auto err = strictCommandJSON(text, cmd)) return err;

  if (cmd.Protocol != kCommandProtocol || !base::validDeviceID(cmd.ID) ||
      !base::validDeviceID(deviceID) || cmd.DeviceID != deviceID)
    return fail(kUnsupportedCommand);
  if (cmd.Operation != operation) return fail(kUnsupportedCommand);
  if (cmd.Software && operation != kOperationSoftwareMSI) return fail(kUnexpectedSoftware);
  if (operation == kOperationSoftwareEXE) {
    if (!cmd.Executable) return fail(kEXEPolicyMissing);
    if (auto err = software::validateSoftwareEXEPolicy(*cmd.Executable)) return err;
  } else if (cmd.Executable) {
    return fail(kUnexpectedEXE);
  }
  if (cmd.Release && operation != kOperationRustDeskUpdate) return fail(kUnexpectedRelease);

  // Whole seconds; IssuedAt is positive before the subtractions, so none of
  // them can overflow.
  const bool inWindow = cmd.IssuedAt > 0 && cmd.IssuedAt - kIssueSkewSeconds <= now &&
                        now < cmd.ExpiresAt && cmd.IssuedAt < cmd.ExpiresAt &&
                        cmd.ExpiresAt - cmd.IssuedAt <= kMaxValiditySeconds;
  if (!inWindow) return fail(kOutsideWindow);
  return cmd;
}

}  // namespace commands
