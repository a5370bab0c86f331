// Small OpenSSL helpers of the development server: owning pointers for the
// handles it keeps, and the few conversions every part of it needs.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace devserver {

struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct PKeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;

// "what: <first queued OpenSSL error>", and clears the OpenSSL error queue.
base::Error opensslError(std::string_view what);

std::vector<uint8_t> certificateDer(const X509* cert);
std::string certificatePem(const X509* cert);
base::Result<X509Ptr> parseCertificatePem(std::string_view pem);
base::Result<X509Ptr> parseCertificateDer(const std::vector<uint8_t>& der);

std::string privateKeyPem(const EVP_PKEY* key);
base::Result<PKeyPtr> parsePrivateKeyPem(std::string_view pem);

// A new RSA key from OpenSSL's default provider: in a test process other
// providers (a machine key that signs through a callback) may be loaded too,
// and they cannot generate keys.
base::Result<PKeyPtr> generateRsaKey(int bits);

// Lower-case hex SHA-256 of `data`.
std::string sha256Hex(const void* data, std::size_t size);
inline std::string sha256Hex(const std::vector<uint8_t>& data) {
  return sha256Hex(data.data(), data.size());
}

// The subject's common name (UTF-8), or "" when it has none.
std::string subjectCommonName(const X509* cert);

}  // namespace devserver
