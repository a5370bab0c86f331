// The development server's test certificate authority: a self-signed
// RSA-3072 CA and the TLS server certificate it issued, kept as PEM files in
// the data directory so that restarts present the same authority (and pin).
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/result.h"
#include "ossl.h"

namespace devserver {

struct IssuedCertificate {
  std::vector<uint8_t> der;
  std::string pem;
};

// How a device certificate is made.
struct IssueOptions {
  // The extended key usage extension's value ("clientAuth", "serverAuth");
  // empty: no extension at all.
  std::string extendedKeyUsage = "clientAuth";
  // Signed by a fresh intermediate authority that this authority issued,
  // instead of by this authority itself.
  bool throughIntermediate = false;
};

class TestAuthority {
 public:
  // File names inside the data directory.
  static constexpr const char* kCaCertFile = "ca.pem";
  static constexpr const char* kCaKeyFile = "ca-key.pem";
  static constexpr const char* kServerCertFile = "server.pem";
  static constexpr const char* kServerKeyFile = "server-key.pem";

  // Opens the authority kept in `dataDir`, creating the directory, the CA and
  // the server certificate on first use. A server certificate that does not
  // name every entry of `serverNames` (DNS names or IPv4 literals) is issued
  // again from the same CA; the CA itself is never replaced once it exists.
  static base::Result<std::unique_ptr<TestAuthority>> open(
      const std::string& dataDir, const std::vector<std::string>& serverNames);

  TestAuthority(const TestAuthority&) = delete;
  TestAuthority& operator=(const TestAuthority&) = delete;

  const std::string& caPem() const { return caPem_; }
  const std::vector<uint8_t>& caDer() const { return caDer_; }
  std::string caFile() const { return dataDir_ + "/" + kCaCertFile; }
  // Lower-case hex SHA-256 of the CA certificate's DER: the authority pin.
  const std::string& pin() const { return pin_; }

  X509* caCertificate() const { return caCert_.get(); }
  X509* serverCertificate() const { return serverCert_.get(); }
  EVP_PKEY* serverKey() const { return serverKey_.get(); }

  // A throwaway self-signed authority kept in memory only (RSA-2048): a
  // foreign authority for answers the agent must refuse.
  static base::Result<std::unique_ptr<TestAuthority>> ephemeral(const std::string& commonName);

  // Issues a device certificate for the public key (a DER SubjectPublicKeyInfo,
  // or a key whose public half is used) with subject CN=`commonName`. With
  // `withClientAuthEku` the certificate carries an extended key usage of
  // client authentication only; without it, no EKU extension at all.
  base::Result<IssuedCertificate> issueClientCertificate(
      const std::vector<uint8_t>& spkiDer, const std::string& commonName,
      std::chrono::system_clock::time_point notBefore,
      std::chrono::system_clock::time_point notAfter, bool withClientAuthEku = true) const;
  base::Result<IssuedCertificate> issueClientCertificate(
      EVP_PKEY* publicKey, const std::string& commonName,
      std::chrono::system_clock::time_point notBefore,
      std::chrono::system_clock::time_point notAfter, bool withClientAuthEku = true) const;
  base::Result<IssuedCertificate> issueClientCertificate(
      EVP_PKEY* publicKey, const std::string& commonName,
      std::chrono::system_clock::time_point notBefore,
      std::chrono::system_clock::time_point notAfter, const IssueOptions& options) const;

 private:
  TestAuthority() = default;

  std::string dataDir_;
  X509Ptr caCert_;
  PKeyPtr caKey_;
  X509Ptr serverCert_;
  PKeyPtr serverKey_;
  std::string caPem_;
  std::vector<uint8_t> caDer_;
  std::string pin_;
  mutable std::mutex signMutex_;
};

}  // namespace devserver
