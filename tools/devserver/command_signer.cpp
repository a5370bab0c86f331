/*
 * Loads or wraps an RSA private key and derives, once, what poll replies and the agent's pin need:
 * the DER SubjectPublicKeyInfo, its lower-case hex SHA-256 and its Base64 form. sign then makes
 * SHA-256 signatures over the exact payload bytes.
 */
#include "command_signer.h"

#include <openssl/pem.h>

#include <fstream>
#include <sstream>

#include "base/encoding.h"

namespace devserver {

std::string CommandSigner::defaultKeyPath() { return DRAVIX_TEST_COMMAND_SIGNER_KEY; }

base::Result<CommandSigner> CommandSigner::load(const std::string& pemPath) {
  std::ifstream in(pemPath, std::ios::binary);
  if (!in) return base::Error::New("command signer key unreadable: " + pemPath);
  std::stringstream text;
  text << in.rdbuf();
  auto key = parsePrivateKeyPem(text.str());
  if (!key.ok()) return key.error();
  return fromKey(std::move(*key));
}

base::Result<CommandSigner> CommandSigner::fromKey(PKeyPtr key) {
  // Keys that are null or not RSA are refused before anything is derived.
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA)
    return base::Error::New("command signer key is not RSA");
  CommandSigner s;
  unsigned char* der = nullptr;
  // With der null, i2d_PUBKEY allocates the buffer, which is copied and then freed.
  int len = i2d_PUBKEY(key.get(), &der);
  if (len <= 0) return opensslError("command signer public key");
  s.spki_.assign(der, der + len);
  OPENSSL_free(der);
  s.pin_ = sha256Hex(s.spki_.data(), s.spki_.size());
  s.spkiBase64_ = base::base64Encode(s.spki_);
  s.key_ = std::move(key);
  return s;
}

base::Result<std::vector<uint8_t>> CommandSigner::sign(std::string_view payload) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx) return opensslError("sign command");
  std::vector<uint8_t> sig;
  size_t len = 0;
  bool ok =
      EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key_.get()) == 1 &&
      EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(payload.data()),
                     payload.size()) == 1;
  if (ok) {
    sig.resize(len);
    ok =
        EVP_DigestSign(ctx, sig.data(), &len,
                       reinterpret_cast<const unsigned char*>(payload.data()), payload.size()) == 1;
    sig.resize(len);
  }
  EVP_MD_CTX_free(ctx);
  if (!ok) return opensslError("sign command");
  return sig;
}

}  // namespace devserver
