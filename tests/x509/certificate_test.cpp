// Certificates the openssl tool made (make_crypto_fixtures.sh): the fields
// the agent reads, the chain policy at given times with this build's
// signature checks, and PEM.
#include "x509/certificate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "x509/chain.h"
#include "x509/fixtures.h"
#include "x509/pem.h"

namespace {

using dravix::testing::systemCrypto;
using dravix::testing::x509Fixture;
using Bytes = std::vector<uint8_t>;

// Copies each character of s as one byte, with no change of encoding.
Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Reinterprets a fixture's raw bytes as text, so the PEM comparisons below are byte-exact, line
// endings included.
std::string textFixture(const std::string& name) {
  auto b = x509Fixture(name);
  return std::string(b.begin(), b.end());
}

// Midnight UTC of the given civil date as an x509::Time; utc(2030, 1, 1) is the first instant of
// that day, the value the dated fixtures' bounds are compared with.
x509::Time utc(int y, unsigned m, unsigned d) {
  using namespace std::chrono;
  return sys_days(year(y) / month(m) / day(d));
}

TEST(Certificate, FieldsOfTheOpensslToolsCertificates) {
  // Expected fields for one fixture; hasEku records whether the extension is present and eku lists
  // its purposes in order, so both are checked.
  struct Case {
    const char* file;
    const char* cn;
    bool ca;
    bool hasEku;
    std::vector<std::string> eku;
  };
  // Fixtures without an EKU extension (root, no-eku, no-constraints, pss-leaf, not-ca) must all
  // report hasEku false and an empty list; only root is a CA.
  const Case cases[] = {
      {"root.der", "Dravix Test Root", true, false, {}},
      {"client.der", "device-01", false, true, {std::string(x509::kEkuClientAuth)}},
      {"server.der", "localhost", false, true, {std::string(x509::kEkuServerAuth)}},
      {"no-eku.der", "no-eku", false, false, {}},
      {"no-constraints.der", "no-constraints", false, false, {}},
      {"any-eku.der", "any-eku", false, true, {std::string(x509::kEkuAny)}},
      {"pss-leaf.der", "pss-leaf", false, false, {}},
      {"not-ca.der", "Not A CA", false, false, {}},
      {"dated-leaf.der",
       "3f2504e0-4f89-41d3-9a0c-0305e82c3301",
       false,
       true,
       {std::string(x509::kEkuClientAuth)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const Bytes der = x509Fixture(c.file);
    auto cert = x509::parseCertificate(der);
    // ASSERT_TRUE returns from the whole test, so one unreadable fixture also skips every fixture
    // after it; the parse error text is printed.
    ASSERT_TRUE(cert.ok()) << cert.error().text();
    // The parsed certificate keeps its input bytes unchanged.
    EXPECT_EQ(cert->der, der);
    EXPECT_EQ(cert->subjectCommonName, c.cn);
    EXPECT_EQ(cert->isCA, c.ca);
    EXPECT_EQ(cert->hasExtendedKeyUsage, c.hasEku);
    EXPECT_EQ(cert->extendedKeyUsage, c.eku);
  }
  auto client = x509::parseCertificate(x509Fixture("client.der"));
  ASSERT_TRUE(client.ok());
  // spkiDer must match, byte for byte, the SubjectPublicKeyInfo the openssl tool extracted from
  // the same certificate.
  EXPECT_EQ(client->spkiDer, x509Fixture("client.spki.der"));

  // Validity in both time forms: UTCTime until 2049, GeneralizedTime after.
  auto leaf = x509::parseCertificate(x509Fixture("dated-leaf.der"));
  ASSERT_TRUE(leaf.ok());
  // dated-leaf is valid for exactly ten days, from 2030-01-01 to 2030-01-11 at midnight; the chain
  // test uses these two instants as its inclusive bounds.
  EXPECT_EQ(leaf->notBefore, utc(2030, 1, 1));
  EXPECT_EQ(leaf->notAfter, utc(2030, 1, 11));
  auto root = x509::parseCertificate(x509Fixture("dated-root.der"));
  ASSERT_TRUE(root.ok());
  // A notAfter of 2060 lies past 2049, so it is read from the GeneralizedTime form, while the
  // leaf's 2030 dates are read from UTCTime.
  EXPECT_EQ(root->notBefore, utc(2020, 1, 1));
  EXPECT_EQ(root->notAfter, utc(2060, 1, 1));
}

TEST(Certificate, DamagedEncodingsAreRefused) {
  const Bytes der = x509Fixture("client.der");
  Bytes trailing = der;
  trailing.push_back(0);
  Bytes truncated(der.begin(), der.end() - 1);
  Bytes longForm = der;  // the outer length rewritten in a longer form
  // Assumes the fixture's outer length uses two octets: 30 82 hi lo becomes 30 83 00 hi lo, the
  // same value spelled with a leading zero octet, which DER forbids.
  longForm.insert(longForm.begin() + 1, 0x83);
  longForm[2] = 0x00;
  // A certificate request is well-formed DER but not shaped like a certificate, and it is reported
  // with the same malformed DER text as a truncated certificate.
  struct Case {
    const char* what;
    Bytes bytes;
    const char* error;
  } cases[] = {
      {"empty", {}, "invalid certificate: empty"},
      {"trailing byte", trailing, "invalid certificate: trailing data"},
      {"truncated", truncated, "invalid certificate: malformed DER"},
      {"non-minimal length", longForm, "invalid certificate: malformed DER"},
      {"a request", x509Fixture("req.der"), "invalid certificate: malformed DER"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto cert = x509::parseCertificate(c.bytes);
    ASSERT_FALSE(cert.ok());
    // Error texts are compared whole, including the "invalid certificate:" prefix that every case
    // shares.
    EXPECT_EQ(cert.error().text(), c.error);
  }
}

TEST(CertificateChain, OneLeafUnderOnePinnedRootAtTheGivenTime) {
  auto client = x509::parseCertificate(x509Fixture("client.der"));
  ASSERT_TRUE(client.ok());
  // One hour after the client's notBefore lies inside its validity whatever day the fixtures were
  // made, so no case depends on the current clock.
  const auto valid = client->notBefore + std::chrono::hours(1);
  const auto day = std::chrono::hours(24);
  const auto second = std::chrono::seconds(1);
  // A day inside dated-leaf's ten-day window, used where the dated-root variants are tested.
  const auto datedValid = utc(2030, 1, 2);
  Bytes tampered = x509Fixture("client.der");
  // Flipping one bit keeps the DER shape, so parsing succeeds and the failure checked below is a
  // signature error, not a reading error.
  tampered[tampered.size() - 10] ^= 0x01;  // inside the signature
  struct Case {
    const char* name;
    const char* leaf;
    const char* root;
    x509::Time at;
    std::string_view eku;
    uint32_t status;  // 0: trusted
  };
  // Validity bounds are inclusive: notBefore and notAfter themselves are trusted, and one second
  // to either side is expired. Failures map to distinct codes for wrong purpose, expiry of leaf or
  // root, chaining, an untrusted root, the issuer's role, an unknown critical extension and a bad
  // signature.
  const Case cases[] = {
      {"client auth leaf", "client.der", "root.der", valid, x509::kEkuClientAuth, 0},
      {"no purpose asked", "client.der", "root.der", valid, "", 0},
      {"server leaf", "server.der", "root.der", valid, x509::kEkuServerAuth, 0},
      {"leaf without EKU is unrestricted", "no-eku.der", "root.der", valid, x509::kEkuClientAuth,
       0},
      {"leaf for any purpose", "any-eku.der", "root.der", valid, x509::kEkuClientAuth, 0},
      {"PSS-signed leaf", "pss-leaf.der", "root.der", valid, "", 0},
      {"the root itself", "root.der", "root.der", valid, "", 0},
      {"first second", "dated-leaf.der", "dated-root.der", utc(2030, 1, 1), x509::kEkuClientAuth,
       0},
      {"last second", "dated-leaf.der", "dated-root.der", utc(2030, 1, 11), x509::kEkuClientAuth,
       0},
      {"wrong purpose", "client.der", "root.der", valid, x509::kEkuServerAuth,
       x509::kCertEWrongUsage},
      {"server-only leaf", "server.der", "root.der", valid, x509::kEkuClientAuth,
       x509::kCertEWrongUsage},
      {"root restricted to another purpose", "under-server-root.der", "server-root.der", valid,
       x509::kEkuClientAuth, x509::kCertEWrongUsage},
      {"before notBefore", "client.der", "root.der", client->notBefore - day, x509::kEkuClientAuth,
       x509::kCertEExpired},
      {"after notAfter", "client.der", "root.der", client->notAfter + day, x509::kEkuClientAuth,
       x509::kCertEExpired},
      {"a second early", "dated-leaf.der", "dated-root.der", utc(2030, 1, 1) - second, "",
       x509::kCertEExpired},
      {"a second late", "dated-leaf.der", "dated-root.der", utc(2030, 1, 11) + second, "",
       x509::kCertEExpired},
      {"root expired", "dated-leaf.der", "dated-root-expired.der", datedValid, "",
       x509::kCertEExpired},
      {"leaf of another root", "foreign.der", "root.der", valid, "", x509::kCertEChaining},
      {"pinned root is another", "client.der", "other-root.der", valid, "", x509::kCertEChaining},
      {"root's name with another key identifier", "client.der", "root-other-key.der", valid, "",
       x509::kCertEChaining},
      {"self-signed leaf", "other-root.der", "root.der", valid, "", x509::kCertEUntrustedRoot},
      {"issuer is no CA", "under-not-ca.der", "not-ca.der", valid, "", x509::kCertERole},
      {"unknown critical extension", "critical-ext.der", "root.der", valid, "", x509::kTrustEFail},
      {"root's name with another key", "dated-leaf.der", "dated-root-other-key.der", datedValid, "",
       x509::kTrustECertSignature},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty eku asks for no purpose; the pinned root is the only trust anchor, and the provider
    // from systemCrypto() performs the signature checks.
    auto err = x509::verifyCertificateChain(systemCrypto(), x509Fixture(c.leaf),
                                            x509Fixture(c.root), c.at, c.eku);
    if (c.status == 0) {
      // The error value tests false on success, and its text is printed if a trusted case fails.
      EXPECT_FALSE(err) << err.text();
    } else {
      EXPECT_EQ(err.code(), c.status) << err.text();
      // The system's text for the status.
      EXPECT_EQ(err.text(), systemCrypto().statusError(c.status).text());
    }
  }
  auto err =
      x509::verifyCertificateChain(systemCrypto(), tampered, x509Fixture("root.der"), valid, "");
  // The tampered client still parses, so the status it gets is the signature failure, not a
  // reading error.
  EXPECT_EQ(err.code(), x509::kTrustECertSignature) << err.text();
  // Unreadable certificates fail with their reading error.
  auto unread =
      x509::verifyCertificateChain(systemCrypto(), {}, x509Fixture("root.der"), valid, "");
  EXPECT_EQ(unread.text(), "invalid certificate: empty");
}

// ---------------------------------------------------------------------------

TEST(Pem, EncodesAsTheOpensslToolDoesAndDecodesBack) {
  const Bytes der = x509Fixture("root.der");
  const std::string opensslPem = textFixture("root.pem");
  // Byte equality means pemEncode must reproduce the tool's output exactly, armour lines and line
  // breaks included.
  EXPECT_EQ(x509::pemEncode(x509::kPemCertificate, der), opensslPem);

  // Text before the first BEGIN line, a CRLF among it, must be skipped; a second block of another
  // type follows directly after the first.
  std::string text = "leading text\r\n" + opensslPem + x509::pemEncode("X", bytesOf("second"));
  // On success the result carries the block's type, its decoded bytes, and end, the offset just
  // past the block.
  auto first = x509::pemDecodeFirst(text);
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_EQ(first->type, x509::kPemCertificate);
  EXPECT_EQ(first->bytes, der);
  // Decoding resumes at first->end; second->end counts from that substring, so being equal to the
  // remaining length shows the block reaches the end of the text.
  auto second = x509::pemDecodeFirst(std::string_view(text).substr(first->end));
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->type, "X");
  EXPECT_EQ(second->bytes, bytesOf("second"));
  EXPECT_EQ(second->end, text.size() - first->end);

  // Line breaks inside the body may be CRLF; an empty body is an empty block.
  auto crlf = x509::pemDecodeFirst(
      "-----BEGIN CERTIFICATE REQUEST-----\r\nAAEC\r\nAw==\r\n-----END CERTIFICATE REQUEST-----");
  ASSERT_TRUE(crlf.ok()) << crlf.error().text();
  EXPECT_EQ(crlf->type, "CERTIFICATE REQUEST");
  // AAEC decodes to 00 01 02 and Aw== to 03; the END line needs no newline after it.
  EXPECT_EQ(crlf->bytes, (Bytes{0, 1, 2, 3}));
  auto empty = x509::pemDecodeFirst("-----BEGIN X-----\n-----END X-----\n");
  ASSERT_TRUE(empty.ok());
  // A block with no body lines decodes to zero bytes instead of failing.
  EXPECT_TRUE(empty->bytes.empty());
}

TEST(Pem, RefusesMalformedBlocks) {
  // Every case must fail: no block, an END of another type, a character outside Base64, a body
  // without its padding, data after padding, and a header line, which is refused instead of
  // skipped.
  std::vector<std::pair<const char*, std::string>> cases = {
      {"nothing", ""},
      {"no block", "just text\n"},
      {"no END line", "-----BEGIN CERTIFICATE-----\nAAEC\n"},
      {"END of another type", "-----BEGIN CERTIFICATE-----\nAAEC\n-----END X509 CRL-----\n"},
      {"not Base64", "-----BEGIN CERTIFICATE-----\nAA*C\n-----END CERTIFICATE-----\n"},
      {"missing padding", "-----BEGIN CERTIFICATE-----\nAAECAw\n-----END CERTIFICATE-----\n"},
      {"data after padding", "-----BEGIN CERTIFICATE-----\nAA==AAEC\n-----END CERTIFICATE-----\n"},
      {"header line",
       "-----BEGIN CERTIFICATE-----\nProc-Type: 4,ENCRYPTED\n\nAAEC\n-----END CERTIFICATE-----\n"},
  };
  for (const auto& [what, text] : cases) {
    // Only the failure is checked, not its message.
    EXPECT_FALSE(x509::pemDecodeFirst(text).ok()) << what;
  }
}

}  // namespace
