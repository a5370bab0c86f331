// The TLS client key of the agent is a machine key of the simulated key
// storage provider, reached through the external signer provider. A plain
// OpenSSL server on loopback requires a client certificate from a test
// authority and reports what it saw of the client's handshake signature.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "platform/crypto.h"
#include "platform/keys.h"
#include "platform/sim/extsign_provider.h"
#include "platform/sim/keys_testing.h"
#include "platform/test_pki.h"
#include "support/sim_machine.h"
#include "x509/request.h"

namespace {

using namespace dravix::testing;
using platform::HashAlgorithm;
using platform::RsaPadding;

// Name under which SetUp plants the device key; the sign fault targets it too.
constexpr const char* kKeyName = "dRAVixAgent-0b6a51c4-8d8e-4c36-9a6f-2f0e1f3b9a10";
// Passed into the certificate request, so the server must see it as the client's common name.
constexpr const char* kDeviceId = "0b6a51c4-8d8e-4c36-9a6f-2f0e1f3b9a10";

// One deleter serves both SSL_CTX and SSL through overloads.
struct SslCtxFree {
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
  void operator()(SSL* p) const { SSL_free(p); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;
using SslPtr = std::unique_ptr<SSL, SslCtxFree>;

// Twenty-second timeouts on both directions make a stalled handshake fail the test instead of
// blocking it.
void setTimeouts(int fd) {
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// What the server saw of one handshake.
struct ServerView {
  bool accepted = false;
  std::string peerCommonName;
  int version = 0;
  // Filled by SSL_get_peer_signature_type_nid; it stays NID_undef when the server never accepts.
  int signatureType = NID_undef;  // NID_rsaEncryption (PKCS #1 v1.5) or NID_rsassaPss
  // NID of the hash in the client's handshake signature, for example NID_sha384.
  int signatureHash = NID_undef;
};

// Each test runs real TLS handshakes over loopback with a client key whose signatures come from
// the simulated provider's machine key.
class TlsClientKey : public SimMachineTest {
 protected:
  // The authority and server certificates are built once per suite. They are released into raw
  // pointers that TearDownTestSuite frees.
  static void SetUpTestSuite() {
    caKey = sharedRsaKey(2048, 0);
    serverKey = sharedRsaKey(2048, 1);
    std::time_t now = std::time(nullptr);
    ca = makeCertificate({.commonName = "Test Device Authority",
                          .subjectKey = caKey,
                          .notBefore = now - 3600,
                          .notAfter = now + 86400,
                          .basicConstraints = true,
                          .ca = true})
             .release();
    // The localhost SAN is what lets the client's SSL_set1_host check pass.
    serverCert = makeCertificate({.commonName = "localhost",
                                  .subjectKey = serverKey,
                                  .issuer = ca,
                                  .issuerKey = caKey,
                                  .notBefore = now - 3600,
                                  .notAfter = now + 86400,
                                  .basicConstraints = true,
                                  .eku = "serverAuth",
                                  .subjectAltName = "DNS:localhost"})
                     .release();
  }
  static void TearDownTestSuite() {
    X509_free(ca);
    X509_free(serverCert);
  }

  // The device key lives in the simulated provider; its certificate is
  // issued by the test authority from a request signed through it.
  void SetUp() override {
    // The CSR is signed through a seamSigner without a call log. Only the extsign key's signer
    // records into `calls`, so the log holds handshake signatures alone. The test authority issues
    // a clientAuth certificate for the request's key.
    ASSERT_FALSE(platform::sim::plantKey(kKeyName, {.privateKeyPem = pemOf(sharedRsaKey(3072))}));
    key = openMachineKey(kKeyName);
    auto spki = x509::spkiFromRsaPublicBlob(exportPublicBlob(key));
    ASSERT_TRUE(spki.ok()) << spki.error().text();
    auto csr =
        x509::createCertificateRequest(platform::systemCrypto(), kDeviceId, *spki, seamSigner(key));
    ASSERT_TRUE(csr.ok()) << csr.error().text();
    std::time_t now = std::time(nullptr);
    clientCert = issueFromRequest(*csr, ca, caKey, now - 3600, now + 86400, "clientAuth");
    ASSERT_TRUE(clientCert);
    auto ext = platform::sim::makeExtsignKey(*spki, seamSigner(key, &calls));
    ASSERT_TRUE(ext.ok()) << ext.error().text();
    clientKey = std::move(*ext);
  }

  // One handshake: the server asks for a client certificate signed with
  // one of `requestSigalgs` (OpenSSL's default list when empty); the client
  // speaks TLS 1.2 up to `clientMaxVersion`. True when the client got the
  // server's answer after the handshake.
  bool handshake(int clientMaxVersion, const std::string& requestSigalgs, ServerView* seen) {
    // Binding to port 0 lets the system choose a port; getsockname writes it back into addr, which
    // the client then connects to.
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t alen = sizeof addr;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &alen) != 0) {
      ADD_FAILURE() << "loopback listener";
      ::close(listener);
      return false;
    }

    // The thread captures by reference and writes into *seen. join() below must finish before
    // `seen` is read or the locals go away.
    std::thread server([&] {
      int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      setTimeouts(fd);
      SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
      SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
      SSL_CTX_use_certificate(ctx.get(), serverCert);
      SSL_CTX_use_PrivateKey(ctx.get(), serverKey);
      X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx.get()), ca);
      // The server demands a client certificate and ends the handshake when none is sent.
      SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
      if (!requestSigalgs.empty()) {
        EXPECT_EQ(SSL_CTX_set1_client_sigalgs_list(ctx.get(), requestSigalgs.c_str()), 1);
      }
      SslPtr ssl(SSL_new(ctx.get()));
      SSL_set_fd(ssl.get(), fd);
      // A view is recorded only when the handshake succeeded and the chain verified against the
      // test authority.
      if (SSL_accept(ssl.get()) == 1 && SSL_get_verify_result(ssl.get()) == X509_V_OK) {
        seen->accepted = true;
        seen->version = SSL_version(ssl.get());
        SSL_get_peer_signature_type_nid(ssl.get(), &seen->signatureType);
        SSL_get_peer_signature_nid(ssl.get(), &seen->signatureHash);
        if (X509* peer = SSL_get0_peer_certificate(ssl.get())) {
          char cn[256] = {};
          X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, cn, sizeof cn);
          seen->peerCommonName = cn;
        }
        // This "ok" is what the client's read waits for, so the client reports success only after
        // the server accepted.
        SSL_write(ssl.get(), "ok", 2);
        SSL_shutdown(ssl.get());
      }
      // Clears this thread's OpenSSL error queue so failures here don't show up in later checks.
      ERR_clear_error();
      ::close(fd);
    });

    bool answered = false;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    setTimeouts(fd);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
      SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
      // The server allows up to TLS 1.3, so this cap decides which version is negotiated.
      SSL_CTX_set_max_proto_version(ctx.get(), clientMaxVersion);
      X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx.get()), ca);
      SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
      EXPECT_EQ(SSL_CTX_use_certificate(ctx.get(), clientCert.get()), 1);
      // The private key is the extsign key. check_private_key compares it with the certificate's
      // public key, so a wrong SPKI fails here.
      EXPECT_EQ(SSL_CTX_use_PrivateKey(ctx.get(), clientKey.pkey.get()), 1);
      EXPECT_EQ(SSL_CTX_check_private_key(ctx.get()), 1);
      SslPtr ssl(SSL_new(ctx.get()));
      SSL_set1_host(ssl.get(), "localhost");
      SSL_set_fd(ssl.get(), fd);
      char buf[2] = {};
      // The read needs exactly the two bytes "ok"; a short read or other bytes leave answered
      // false.
      answered = SSL_connect(ssl.get()) == 1 && SSL_read(ssl.get(), buf, 2) == 2 &&
                 std::string(buf, 2) == "ok";
    }
    ERR_clear_error();
    ::close(fd);
    // The listener stays open until the server thread has returned from accept4.
    server.join();
    ::close(listener);
    return answered;
  }

  // Suite-wide objects shared by every test of the fixture; each test gets its own device key,
  // certificate and call log.
  static inline EVP_PKEY* caKey = nullptr;
  static inline EVP_PKEY* serverKey = nullptr;
  static inline X509* ca = nullptr;
  static inline X509* serverCert = nullptr;

  platform::KeyHandle key;
  X509Ptr clientCert;
  std::vector<SignerCall> calls;
  // Wraps the SPKI and the recording signer; lastSignerError keeps the signer's most recent
  // failure.
  platform::sim::ExtsignKey clientKey;
};

// For each case, the server's requested signature algorithms and the version cap determine the
// padding and hash. Exactly one signer call must carry the same choice.
TEST_F(TlsClientKey, HandshakesSignThroughTheMachineKey) {
  struct Case {
    const char* what;
    int maxVersion;
    std::string requestSigalgs;
    int wantType;
    int wantHashNid;
    HashAlgorithm wantHash;
    RsaPadding wantPadding;
  };
  std::vector<Case> cases = {
      {"TLS 1.3", TLS1_3_VERSION, "", NID_rsassaPss, NID_sha256, HashAlgorithm::Sha256,
       RsaPadding::Pss},
      {"TLS 1.3 SHA-512", TLS1_3_VERSION, "rsa_pss_rsae_sha512", NID_rsassaPss, NID_sha512,
       HashAlgorithm::Sha512, RsaPadding::Pss},
      {"TLS 1.2 PKCS1 SHA-256", TLS1_2_VERSION, "RSA+SHA256", NID_rsaEncryption, NID_sha256,
       HashAlgorithm::Sha256, RsaPadding::Pkcs1v15},
      {"TLS 1.2 PKCS1 SHA-384", TLS1_2_VERSION, "RSA+SHA384", NID_rsaEncryption, NID_sha384,
       HashAlgorithm::Sha384, RsaPadding::Pkcs1v15},
      {"TLS 1.2 PKCS1 SHA-512", TLS1_2_VERSION, "RSA+SHA512", NID_rsaEncryption, NID_sha512,
       HashAlgorithm::Sha512, RsaPadding::Pkcs1v15},
      {"TLS 1.2 PSS", TLS1_2_VERSION, "rsa_pss_rsae_sha384", NID_rsassaPss, NID_sha384,
       HashAlgorithm::Sha384, RsaPadding::Pss},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    calls.clear();
    ServerView seen;
    EXPECT_TRUE(handshake(c.maxVersion, c.requestSigalgs, &seen));
    ASSERT_TRUE(seen.accepted);
    // Since the server allows up to 1.3, the negotiated version equals the client's cap.
    EXPECT_EQ(seen.version, c.maxVersion);
    EXPECT_EQ(seen.peerCommonName, kDeviceId);
    EXPECT_EQ(seen.signatureType, c.wantType);
    EXPECT_EQ(seen.signatureHash, c.wantHashNid);
    // One signature per handshake, made by the machine key; TLS asks for a
    // PSS salt as long as the hash.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].hash, c.wantHash);
    EXPECT_EQ(calls[0].padding.scheme, c.wantPadding);
    if (c.wantPadding == RsaPadding::Pss) {
      // The signer receives kPssSaltEqualsHash rather than a byte count; seamSigner turns it into
      // the hash's size.
      EXPECT_EQ(calls[0].padding.pssSaltLength, platform::kPssSaltEqualsHash);
    }
  }
}

// Covers a handshake with no usable signature algorithm, and a provider refusal on the one
// signature attempt.
TEST_F(TlsClientKey, HandshakeFailsWhenTheKeyCannotSign) {
  // TLS 1.3 has no PKCS #1 v1.5 handshake signature.
  ServerView seen;
  // The only algorithm the server requests can't be used at 1.3, so the handshake fails before any
  // signature is made.
  EXPECT_FALSE(handshake(TLS1_3_VERSION, "RSA+SHA256", &seen));
  EXPECT_FALSE(seen.accepted);
  EXPECT_TRUE(calls.empty());

  // A provider failure ends the handshake and is kept for the caller.
  sim.addFault(std::string(platform::sim::kOpKeySign), kKeyName, platform::sim::FaultAction::Fail,
               platform::kNtePerm, 1);
  ServerView refused;
  EXPECT_FALSE(handshake(TLS1_3_VERSION, "", &refused));
  EXPECT_FALSE(refused.accepted);
  EXPECT_EQ(calls.size(), 1u);
  // The provider's error code survives the failed handshake on the extsign key.
  EXPECT_EQ(clientKey.lastSignerError().code(), platform::kNtePerm);
}

}  // namespace
