// The server's command signer: an RSA key whose public half the agent pins.
// Envelopes carry RSASSA-PKCS1-v1_5 signatures with SHA-256 over the payload
// bytes; poll answers carry the key's DER SubjectPublicKeyInfo.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "ossl.h"

namespace devserver {

class CommandSigner {
 public:
  // Loads a PEM private key (the fixed test key by default).
  static base::Result<CommandSigner> load(const std::string& pemPath);
  // Takes an RSA private key already in memory (the throw-away keys of the
  // negative envelope knobs).
  static base::Result<CommandSigner> fromKey(PKeyPtr key);
  // The key the development server signs with unless told otherwise.
  static std::string defaultKeyPath();

  const std::vector<uint8_t>& spkiDer() const { return spki_; }
  // Lower-case hex SHA-256 of the SubjectPublicKeyInfo: the agent's pin.
  const std::string& pin() const { return pin_; }
  // The SubjectPublicKeyInfo in standard Base64: a poll reply's "signer_spki".
  const std::string& spkiBase64() const { return spkiBase64_; }
  base::Result<std::vector<uint8_t>> sign(std::string_view payload) const;

 private:
  PKeyPtr key_;
  std::vector<uint8_t> spki_;
  std::string pin_;
  std::string spkiBase64_;
};

}  // namespace devserver
