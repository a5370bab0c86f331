// The "extsign" OpenSSL 3 provider: an RSA key whose public half is known
// and whose private operation is a callback that signs digests (the machine
// key signer). OpenSSL's TLS client (SSL_CTX_use_certificate +
// SSL_CTX_use_PrivateKey) uses it like any other key, so the private key
// itself never has to exist in this process. The AlgorithmIdentifier it
// announces for a signature (what X509_REQ_sign and friends write) is the
// one encoding of x509/signature.h.
//
// The key signs SHA-256, SHA-384 and SHA-512 digests with PKCS #1 v1.5 or
// PSS padding (MGF1 with the same hash); other digests are refused when the
// operation starts, so a TLS handshake never picks them. It cannot decrypt,
// and its private half cannot be exported.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "platform/crypto.h"
#include "platform/sim/openssl_util.h"

namespace platform::sim {

// Loads the provider into the default library context next to the default
// provider (once per process; later calls return the first outcome).
base::Error loadExtsignProvider();

// What the key and its copies share: the callback and the error of its most
// recent failed call.
class ExtsignSigner;

// A key of the provider.
struct ExtsignKey {
  EvpPkeyPtr pkey;
  std::shared_ptr<ExtsignSigner> signer;

  // The error the callback returned the last time it failed (empty when it
  // has not failed), so a caller can tell why OpenSSL's operation failed.
  base::Error lastSignerError() const;
};

// Makes a key with the RSA public key of `spkiDer` that signs through
// `signer`.
base::Result<ExtsignKey> makeExtsignKey(std::span<const uint8_t> spkiDer, DigestSigner signer);

}  // namespace platform::sim
