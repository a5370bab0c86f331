/*
 * Wraps the OpenSSL calls the development server repeats: certificates and private keys move
 * between in-memory handles and PEM or DER text, RSA keys are generated, data is hashed, and a
 * subject's common name is read. PEM passes through memory BIOs in both directions, and the BioPtr
 * deleter frees each one. The writers return an empty result on failure. The parsers return a
 * Result whose error carries the first queued OpenSSL message, taken through opensslError.
 */
#include "ossl.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

namespace devserver {
namespace {

struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// Copies everything written into a memory BIO so far; a BIO holding no data yields "".
std::string drain(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

// The BIO reads straight from `text` without copying it, so `text` must outlive the returned BIO.
BioPtr readOnlyBio(std::string_view text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

}  // namespace

base::Error opensslError(std::string_view what) {
  // Only the first queued error is reported, and the queue is then emptied so stale entries are
  // not blamed for the next failure.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  std::string text(what);
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  return base::Error::New(std::move(text));
}

std::vector<uint8_t> certificateDer(const X509* cert) {
  // A call with a null output only measures the DER length; the second call fills a buffer of
  // exactly that size and advances `p`.
  int n = i2d_X509(cert, nullptr);
  if (n <= 0) return {};
  std::vector<uint8_t> out(static_cast<std::size_t>(n));
  unsigned char* p = out.data();
  i2d_X509(cert, &p);
  return out;
}

std::string certificatePem(const X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), const_cast<X509*>(cert)) != 1) return {};
  return drain(bio.get());
}

base::Result<X509Ptr> parseCertificatePem(std::string_view pem) {
  BioPtr bio = readOnlyBio(pem);
  X509Ptr cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!cert) return opensslError("read PEM certificate");
  return cert;
}

base::Result<X509Ptr> parseCertificateDer(const std::vector<uint8_t>& der) {
  const unsigned char* p = der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // Requiring `p` to reach the end rejects trailing bytes: a 900-byte certificate followed by 4
  // extra bytes fails.
  if (!cert || p != der.data() + der.size()) return opensslError("read DER certificate");
  return cert;
}

std::string privateKeyPem(const EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return {};
  return drain(bio.get());
}

base::Result<PKeyPtr> parsePrivateKeyPem(std::string_view pem) {
  BioPtr bio = readOnlyBio(pem);
  PKeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key) return opensslError("read PEM private key");
  return key;
}

base::Result<PKeyPtr> generateRsaKey(int bits) {
  PKeyPtr key(EVP_PKEY_Q_keygen(nullptr, "provider=default", "RSA", static_cast<size_t>(bits)));
  if (!key) return opensslError("generate RSA key");
  return key;
}

std::string sha256Hex(const void* data, std::size_t size) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data, size, md, &len, EVP_sha256(), nullptr) != 1) return {};
  // Each digest byte becomes two hex digits, high nibble first (0xa7 -> "a7"), so SHA-256's 32
  // bytes give 64 characters.
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 0x0f]);
  }
  return out;
}

std::string subjectCommonName(const X509* cert) {
  const X509_NAME* name = X509_get_subject_name(cert);
  // Starting from -1 finds the first CN entry; any later CN entries are ignored.
  int at = name ? X509_NAME_get_index_by_NID(name, NID_commonName, -1) : -1;
  if (at < 0) return {};
  const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at));
  unsigned char* utf8 = nullptr;
  // The call allocates `utf8`, which is freed once it has been copied into `out`.
  int n = ASN1_STRING_to_UTF8(&utf8, value);
  if (n < 0) return {};
  std::string out(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

}  // namespace devserver
