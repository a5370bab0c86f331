// Test certificates and keys made with OpenSSL directly (independent of the
// code under test), and a digest signer backed by a key of the simulated
// key storage provider.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "platform/crypto.h"
#include "platform/keys.h"
#include "platform/sim/extsign_provider.h"

namespace dravix::testing {

using platform::sim::EvpPkeyPtr;
using platform::sim::X509Ptr;

// An RSA key from OpenSSL. Keys of one size are generated once per process
// and shared (`index` picks one of several).
EVP_PKEY* sharedRsaKey(int bits, int index = 0);
// The same key as PKCS #8 PEM.
std::string pemOf(EVP_PKEY* key);
// A key's DER SubjectPublicKeyInfo.
std::vector<uint8_t> spkiOf(EVP_PKEY* key);

struct CertSpec {
  std::string commonName;
  EVP_PKEY* subjectKey = nullptr;
  // Issuer: nullptr for a self-signed certificate.
  X509* issuer = nullptr;
  EVP_PKEY* issuerKey = nullptr;
  std::time_t notBefore = 0;
  std::time_t notAfter = 0;
  bool basicConstraints = false;  // add the extension
  bool ca = false;                // its cA flag
  // Extended key usage in OpenSSL's config syntax ("clientAuth,serverAuth");
  // empty: no extension.
  std::string eku;
  std::string subjectAltName;  // "DNS:localhost"; empty: none
};

X509Ptr makeCertificate(const CertSpec& spec);
std::vector<uint8_t> derOf(X509* cert);
// A certificate for the public key of a DER PKCS #10 request.
X509Ptr issueFromRequest(const std::vector<uint8_t>& csrDer, X509* issuer, EVP_PKEY* issuerKey,
                         std::time_t notBefore, std::time_t notAfter, const std::string& eku);

// A digest signer over a key handle of the seam, shaped as the agent's
// machine key signer uses it: PKCS #1 v1.5 with the hash's identifier, or
// PSS with a salt of the hash's size. Each call is counted in `calls` (when
// given) with its hash and padding.
struct SignerCall {
  platform::HashAlgorithm hash;
  platform::SignaturePadding padding;
};
platform::DigestSigner seamSigner(const platform::KeyHandle& key,
                                  std::vector<SignerCall>* calls = nullptr);

// Opens a machine key of the seam by name (a test failure when it cannot).
platform::KeyHandle openMachineKey(const std::string& name);
// The RSAPUBLICBLOB of an open key.
std::vector<uint8_t> exportPublicBlob(const platform::KeyHandle& key);

}  // namespace dravix::testing
