/*
 * Keeps a development certificate authority in a data directory and issues TLS certificates from
 * it. open loads the authority's key and certificate, or creates both, and derives their PEM, DER
 * and SHA-256 pin. It then reuses a stored server certificate only when that certificate matches
 * its key, was issued by this authority and names every requested host; otherwise it issues and
 * stores a new one. issueClientCertificate signs certificates for callers' public keys, optionally
 * through a fresh intermediate, with signing serialised on signMutex_. ephemeral builds an
 * authority that lives in memory only. Every certificate is built by buildCertificate, and every
 * file is written through writeFile.
 */
#include "test_authority.h"

#include <openssl/bn.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace devserver {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

constexpr int kAuthorityBits = 3072;
constexpr int kServerBits = 2048;
constexpr auto kHour = std::chrono::hours(1);
constexpr auto kYear = std::chrono::hours(24 * 365);

base::Result<std::string> readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Error::New("cannot read " + path.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Writes through a temporary name and renames, so a crash never leaves a
// half-written key or certificate behind. Keys are readable by the owner only.
base::Error writeFile(const fs::path& path, const std::string& data, bool secret) {
  // "server-key.pem" is first written as "server-key.pem.tmp".
  fs::path tmp = path;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return base::Error::New("cannot write " + tmp.string());
    if (secret) {
      std::error_code ec;
      // Permissions are narrowed before any data is written, so the key is never readable by
      // others, not even briefly.
      fs::permissions(tmp, fs::perms::owner_read | fs::perms::owner_write, ec);
      if (ec) return base::Error::New("cannot restrict " + tmp.string() + ": " + ec.message());
    }
    out << data;
    out.flush();
    if (!out) return base::Error::New("cannot write " + tmp.string());
  }
  std::error_code ec;
  // The rename replaces an existing file at `path`.
  fs::rename(tmp, path, ec);
  if (ec) return base::Error::New("cannot rename to " + path.string() + ": " + ec.message());
  return {};
}

base::Result<PKeyPtr> generateRsa(int bits) { return generateRsaKey(bits); }

// A random positive 127-bit serial number.
base::Error setRandomSerial(X509* cert) {
  // With 127 random bits, the value stays below 2^127 and fits a 16-byte DER INTEGER without a
  // sign byte.
  std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(BN_new(), BN_free);
  if (!bn || BN_rand(bn.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1)
    return opensslError("random serial");
  if (!BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert))) return opensslError("set serial");
  return {};
}

base::Error addExtension(X509* cert, X509V3_CTX* ctx, int nid, const std::string& value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str());
  // The error names the extension and its value, for example "extension subjectAltName=DNS:x".
  if (!ext) return opensslError("extension " + std::string(OBJ_nid2sn(nid)) + "=" + value);
  int ok = X509_add_ext(cert, ext, -1);
  // Freed here whether or not adding it succeeded.
  X509_EXTENSION_free(ext);
  if (ok != 1) return opensslError("add extension");
  return {};
}

struct Extension {
  int nid;
  std::string value;
};

// Builds and signs a version-3 certificate. `issuer`/`issuerKey` null means
// self-signed with `subjectKey`. The subject key identifier goes first so the
// authority key identifier of a self-signed certificate can refer to it.
base::Result<X509Ptr> buildCertificate(const std::string& commonName, EVP_PKEY* subjectKey,
                                       X509* issuer, EVP_PKEY* issuerKey,
                                       Clock::time_point notBefore, Clock::time_point notAfter,
                                       const std::vector<Extension>& extensions) {
  X509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1)
    return opensslError("new certificate");
  if (auto err = setRandomSerial(cert.get())) return err;
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(commonName.c_str()),
                                 static_cast<int>(commonName.size()), -1, 0) != 1)
    return opensslError("subject name");
  // For a self-signed certificate, the issuer name is its own subject name.
  X509_NAME* issuerName = issuer ? X509_get_subject_name(issuer) : name;
  if (X509_set_issuer_name(cert.get(), issuerName) != 1) return opensslError("issuer name");
  if (!ASN1_TIME_set(X509_getm_notBefore(cert.get()), Clock::to_time_t(notBefore)) ||
      !ASN1_TIME_set(X509_getm_notAfter(cert.get()), Clock::to_time_t(notAfter)))
    return opensslError("validity");
  if (X509_set_pubkey(cert.get(), subjectKey) != 1) return opensslError("public key");

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context's issuer is the issuing certificate, or the new certificate itself when
  // self-signed; "keyid:always" takes the authority key identifier from there.
  X509V3_set_ctx(&ctx, issuer ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
  if (auto err = addExtension(cert.get(), &ctx, NID_subject_key_identifier, "hash")) return err;
  if (auto err = addExtension(cert.get(), &ctx, NID_authority_key_identifier, "keyid:always"))
    return err;
  for (const auto& e : extensions)
    if (auto err = addExtension(cert.get(), &ctx, e.nid, e.value)) return err;

  // Signs with SHA-256 using the issuer's key, or the subject's own key when self-signed.
  if (X509_sign(cert.get(), issuerKey ? issuerKey : subjectKey, EVP_sha256()) <= 0)
    return opensslError("sign certificate");
  return cert;
}

bool isIpv4Literal(const std::string& name) {
  return !name.empty() && name.find_first_not_of("0123456789.") == std::string::npos;
}

bool namesAll(X509* cert, const std::vector<std::string>& names) {
  for (const auto& n : names) {
    // Both checks return 1 only on a match, so any other result, errors included, means the name
    // is not covered.
    int ok = isIpv4Literal(n) ? X509_check_ip_asc(cert, n.c_str(), 0)
                              : X509_check_host(cert, n.c_str(), n.size(), 0, nullptr);
    if (ok != 1) return false;
  }
  return true;
}

base::Error issueServerCertificate(const fs::path& dir, X509* ca, EVP_PKEY* caKey,
                                   const std::vector<std::string>& names, X509Ptr& certOut,
                                   PKeyPtr& keyOut) {
  auto key = generateRsa(kServerBits);
  if (!key.ok()) return key.error();
  std::string san;
  for (const auto& n : names) {
    if (!san.empty()) san += ",";
    san += (isIpv4Literal(n) ? "IP:" : "DNS:") + n;
  }
  auto now = Clock::now();
  // The CN is the first name. Validity starts an hour back, to allow for clock skew, and runs for
  // ten years.
  auto cert = buildCertificate(names.empty() ? "devserver" : names.front(), key->get(), ca, caKey,
                               now - kHour, now + 10 * kYear,
                               {{NID_basic_constraints, "critical,CA:FALSE"},
                                {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
                                {NID_ext_key_usage, "serverAuth"},
                                {NID_subject_alt_name, san}});
  if (!cert.ok()) return cert.error();
  // Writes the key before the certificate, in the same order as the authority's own files.
  if (auto err = writeFile(dir / TestAuthority::kServerKeyFile, privateKeyPem(key->get()), true))
    return err;
  if (auto err =
          writeFile(dir / TestAuthority::kServerCertFile, certificatePem(cert->get()), false))
    return err;
  certOut = std::move(*cert);
  keyOut = std::move(*key);
  return {};
}

}  // namespace

base::Result<std::unique_ptr<TestAuthority>> TestAuthority::open(
    const std::string& dataDir, const std::vector<std::string>& serverNames) {
  fs::path dir(dataDir);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return base::Error::New("cannot create data directory " + dataDir + ": " + ec.message());

  std::unique_ptr<TestAuthority> a(new TestAuthority());
  a->dataDir_ = dataDir;

  bool haveCert = fs::exists(dir / kCaCertFile), haveKey = fs::exists(dir / kCaKeyFile);
  // Exactly one of the two files present is an error; no new authority is generated over the
  // remaining one.
  if (haveCert != haveKey)
    return base::Error::New("data directory " + dataDir + " holds only half of the authority (" +
                            (haveCert ? kCaKeyFile : kCaCertFile) + " is missing)");
  if (haveCert) {
    auto certPem = readFile(dir / kCaCertFile);
    if (!certPem.ok()) return certPem.error();
    auto keyPem = readFile(dir / kCaKeyFile);
    if (!keyPem.ok()) return keyPem.error();
    auto cert = parseCertificatePem(*certPem);
    if (!cert.ok()) return base::wrap("authority certificate", cert.error());
    auto key = parsePrivateKeyPem(*keyPem);
    if (!key.ok()) return base::wrap("authority key", key.error());
    // A certificate paired with another key is refused rather than used.
    if (X509_check_private_key(cert->get(), key->get()) != 1)
      return opensslError("authority key does not match its certificate");
    a->caCert_ = std::move(*cert);
    a->caKey_ = std::move(*key);
  } else {
    auto key = generateRsa(kAuthorityBits);
    if (!key.ok()) return key.error();
    auto now = Clock::now();
    auto cert = buildCertificate("dravix-agent development CA", key->get(), nullptr, nullptr,
                                 now - 24 * kHour, now + 20 * kYear,
                                 {{NID_basic_constraints, "critical,CA:TRUE"},
                                  {NID_key_usage, "critical,keyCertSign,cRLSign"}});
    if (!cert.ok()) return cert.error();
    // Key first: a certificate without its key is refused on the next start.
    if (auto err = writeFile(dir / kCaKeyFile, privateKeyPem(key->get()), true)) return err;
    if (auto err = writeFile(dir / kCaCertFile, certificatePem(cert->get()), false)) return err;
    a->caCert_ = std::move(*cert);
    a->caKey_ = std::move(*key);
  }
  a->caPem_ = certificatePem(a->caCert_.get());
  a->caDer_ = certificateDer(a->caCert_.get());
  // The pin is the lower-case hex SHA-256 of the authority certificate's DER.
  a->pin_ = sha256Hex(a->caDer_);

  // Reuse the server certificate when it is ours and still names every host.
  if (fs::exists(dir / kServerCertFile) && fs::exists(dir / kServerKeyFile)) {
    auto certPem = readFile(dir / kServerCertFile);
    auto keyPem = readFile(dir / kServerKeyFile);
    // Any read, parse or check failure here falls through to issuing a new certificate, unlike
    // failures with the authority files, which end open.
    if (certPem.ok() && keyPem.ok()) {
      auto cert = parseCertificatePem(*certPem);
      auto key = parsePrivateKeyPem(*keyPem);
      if (cert.ok() && key.ok() && X509_check_private_key(cert->get(), key->get()) == 1 &&
          X509_check_issued(a->caCert_.get(), cert->get()) == X509_V_OK &&
          namesAll(cert->get(), serverNames)) {
        a->serverCert_ = std::move(*cert);
        a->serverKey_ = std::move(*key);
      }
    }
  }
  if (!a->serverCert_) {
    if (auto err = issueServerCertificate(dir, a->caCert_.get(), a->caKey_.get(), serverNames,
                                          a->serverCert_, a->serverKey_))
      return base::wrap("server certificate", err);
  }
  return a;
}

base::Result<IssuedCertificate> TestAuthority::issueClientCertificate(
    const std::vector<uint8_t>& spkiDer, const std::string& commonName, Clock::time_point notBefore,
    Clock::time_point notAfter, bool withClientAuthEku) const {
  const unsigned char* p = spkiDer.data();
  PKeyPtr key(d2i_PUBKEY(nullptr, &p, static_cast<long>(spkiDer.size())));
  // Trailing bytes after the SubjectPublicKeyInfo are rejected.
  if (!key || p != spkiDer.data() + spkiDer.size())
    return opensslError("read SubjectPublicKeyInfo");
  return issueClientCertificate(key.get(), commonName, notBefore, notAfter, withClientAuthEku);
}

base::Result<IssuedCertificate> TestAuthority::issueClientCertificate(
    EVP_PKEY* publicKey, const std::string& commonName, Clock::time_point notBefore,
    Clock::time_point notAfter, bool withClientAuthEku) const {
  IssueOptions options;
  // false clears the extended key usage from the default options, so the certificate carries no
  // such extension.
  if (!withClientAuthEku) options.extendedKeyUsage.clear();
  return issueClientCertificate(publicKey, commonName, notBefore, notAfter, options);
}

base::Result<IssuedCertificate> TestAuthority::issueClientCertificate(
    EVP_PKEY* publicKey, const std::string& commonName, Clock::time_point notBefore,
    Clock::time_point notAfter, const IssueOptions& options) const {
  if (!publicKey) return base::Error::New("issue client certificate: no public key");
  if (notAfter <= notBefore)
    return base::Error::New("issue client certificate: not-after must follow not-before");
  std::vector<Extension> ext = {{NID_basic_constraints, "critical,CA:FALSE"},
                                {NID_key_usage, "critical,digitalSignature"}};
  // An empty usage string leaves the extended key usage extension out entirely.
  if (!options.extendedKeyUsage.empty())
    ext.push_back({NID_ext_key_usage, options.extendedKeyUsage});

  X509* issuer = caCert_.get();
  EVP_PKEY* issuerKey = caKey_.get();
  X509Ptr intermediate;
  PKeyPtr intermediateKey;
  // A new intermediate is made for each call: a fresh 2048-bit key and validity one hour wider
  // than the leaf's on both sides, signed by the authority. It is not returned; the result holds
  // only the leaf certificate.
  if (options.throughIntermediate) {
    auto key = generateRsa(kServerBits);
    if (!key.ok()) return base::wrap("issue client certificate", key.error());
    // This lock covers only the intermediate's signing and is released at the end of the block,
    // before the lock below is taken.
    std::lock_guard lock(signMutex_);
    auto cert = buildCertificate("dravix-agent development intermediate", key->get(), caCert_.get(),
                                 caKey_.get(), notBefore - kHour, notAfter + kHour,
                                 {{NID_basic_constraints, "critical,CA:TRUE"},
                                  {NID_key_usage, "critical,keyCertSign,cRLSign"}});
    if (!cert.ok()) return base::wrap("issue client certificate", cert.error());
    intermediate = std::move(*cert);
    intermediateKey = std::move(*key);
    issuer = intermediate.get();
    issuerKey = intermediateKey.get();
  }
  std::lock_guard lock(signMutex_);
  auto cert = buildCertificate(commonName, publicKey, issuer, issuerKey, notBefore, notAfter, ext);
  if (!cert.ok()) return base::wrap("issue client certificate", cert.error());
  // Returns the leaf's DER and PEM.
  return IssuedCertificate{certificateDer(cert->get()), certificatePem(cert->get())};
}

// Builds the same CA shape as open with a 2048-bit key, writes nothing to disk, leaves dataDir_
// empty and issues no server certificate.
base::Result<std::unique_ptr<TestAuthority>> TestAuthority::ephemeral(
    const std::string& commonName) {
  auto key = generateRsa(kServerBits);
  if (!key.ok()) return key.error();
  auto now = Clock::now();
  auto cert =
      buildCertificate(commonName, key->get(), nullptr, nullptr, now - 24 * kHour, now + 20 * kYear,
                       {{NID_basic_constraints, "critical,CA:TRUE"},
                        {NID_key_usage, "critical,keyCertSign,cRLSign"}});
  if (!cert.ok()) return cert.error();
  std::unique_ptr<TestAuthority> a(new TestAuthority());
  a->caCert_ = std::move(*cert);
  a->caKey_ = std::move(*key);
  a->caPem_ = certificatePem(a->caCert_.get());
  a->caDer_ = certificateDer(a->caCert_.get());
  a->pin_ = sha256Hex(a->caDer_);
  return a;
}

}  // namespace devserver
