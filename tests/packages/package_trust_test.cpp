// Package verification on a simulated machine with real signed images:
// the fixed test publisher's good image and its malformed variants (built by
// tools/fixtures), the machine's trust folder holding the test authority,
// and the sim's real Authenticode check.
#include "packages/package_trust.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "base/encoding.h"
#include "product/layout.h"
#include "dravix/builtin_release.h"
#include "packages/release.h"
#include "pe/certificate_table.h"
#include "pe/pkcs7.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/sim/testing.h"
#include "platform/sim/trust_testing.h"
#include "platform/system_error.h"
#include "platform/trust.h"
#include "support/child_process.h"
#include "support/sim_machine.h"
#include "x509/der.h"
#include "x509/pem.h"
#include "support/digest.h"

namespace {

using packages::RustDeskRelease;
using Bytes = std::vector<uint8_t>;

const std::string kPackage = "C:\\ProgramData\\Downloads\\rustdesk-1.5.1-x86_64.exe";

// Reads a file from the build host, not from the simulated machine; a file that cannot be opened
// is recorded as a failure and yields an empty string.
std::string readHost(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
std::string signedFixture(const std::string& name) {
  return readHost(std::string(SIGNED_FIXTURE_DIR) + "/" + name + ".exe");
}
// Returns a path in the signed fixture folder, not the file's content.
std::string signedKey(const std::string& name) {
  return std::string(SIGNED_FIXTURE_DIR) + "/" + name;
}
std::string testKey(const std::string& name) { return std::string(TEST_KEYS_DIR) + "/" + name; }
Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The SHA-1 fingerprint that the openssl tool prints for a certificate, in
// the thumbprint's form.
std::string opensslThumbprint(const std::string& pem) {
  // Runs the openssl command, keeps the hex digits after the first '=' and lowercases them; e.g. a
  // printed "AB:01:…" becomes "ab01…". A SHA-1 fingerprint has 40 hex digits, which the size check
  // enforces.
  auto r = dravix::testing::runChild(
      {OPENSSL_TOOL, "x509", "-in", pem, "-noout", "-fingerprint", "-sha1"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::string out;
  for (char c : r.out.substr(r.out.find('=') + 1))
    if (std::isxdigit(static_cast<unsigned char>(c))) out += static_cast<char>(std::tolower(c));
  EXPECT_EQ(out.size(), 40u) << r.out;
  return out;
}

using dravix::testing::sha256Hex;

// Decodes the first PEM block of a host file into a certificate; it is used here for the leaf's
// notAfter.
x509::Certificate certificateOf(const std::string& pemPath) {
  auto block = x509::pemDecodeFirst(readHost(pemPath));
  EXPECT_TRUE(block.ok());
  auto cert = x509::parseCertificate(block->bytes);
  EXPECT_TRUE(cert.ok());
  return *cert;
}

// Prefixes success with "ok ", so a thumbprint and a refusal text compare in one string, e.g. "ok
// " followed by 40 hex digits.
std::string textOf(const base::Result<std::string>& r) {
  return r.ok() ? "ok " + *r : r.error().text();
}

// The certificates made at build time are valid from the build on, the
// fixed ones from 2025 to 2045: checks run at the current time unless a
// test is about time.
platform::WallTime checkTime() { return platform::wallNow(); }

class PackageTrustTest : public dravix::testing::SimMachineTest {
 protected:
  void SetUp() override {
    // The trust folder under the sim's root holds the machine's trusted authorities; placing the
    // test authority there lets the leaf's signatures chain to a trusted root.
    std::filesystem::create_directories(sim.root() + "/trust");
    std::filesystem::copy_file(testKey("codesign-ca.pem"), sim.root() + "/trust/codesign-ca.pem");
    // The leaf's thumbprint is the publisher pin of every good policy and the value that a good
    // verification returns.
    leaf_ = opensslThumbprint(testKey("codesign-leaf.pem"));
  }

  // Puts `bytes` at the package path and returns a valid policy naming their
  // size and digest, `publisher` and product version 1.5.1.0.
  RustDeskRelease place(const std::string& bytes, const std::string& publisher) {
    sim.writeFile(kPackage, bytes);
    RustDeskRelease r;
    r.Version = "1.5.1";
    r.InstalledVersion = "1.5.1.68";
    r.ProductVersion = "1.5.1.0";
    r.URL = packages::officialReleaseURL("1.5.1");
    // Size and digest come from the bytes just written, so these checks pass and each case reaches
    // the later signature steps.
    r.Size = static_cast<int64_t>(bytes.size());
    r.SHA256 = sha256Hex(bytes);
    r.Publisher = publisher;
    return r;
  }

  base::Result<std::string> verify(const RustDeskRelease& r, platform::WallTime at = checkTime()) {
    // Checks the file at kPackage with trust flags 0x1000 against the policy at the given time;
    // success carries the signer's thumbprint.
    return packages::verifyDownloadedReleasePackageWithTrustFlags(kPackage, 0x1000, r, at);
  }

  std::string leaf_;
};

TEST_F(PackageTrustTest, GoodPackageGivesItsSignersThumbprint) {
  const std::string bytes = signedFixture("good");
  auto r = verify(place(bytes, leaf_));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(*r, leaf_);
  // Verification reads the package without altering it.
  EXPECT_EQ(sim.readFile(kPackage), bytes);
  // Zero bytes after the PKCS #7 inside the entry are padding.
  EXPECT_EQ(textOf(verify(place(signedFixture("zero_padded"), leaf_))), "ok " + leaf_);
  // Trust flags 0 (first installation) and the clock's own time work alike.
  EXPECT_EQ(textOf(packages::verifyDownloadedReleasePackageWithTrustFlags(kPackage, 0,
                                                                          place(bytes, leaf_))),
            "ok " + leaf_);
}

// Every refused artefact, with its policy naming the artefact's own size
// and digest, so that each one reaches the step that refuses it.
TEST_F(PackageTrustTest, RefusedArtefacts) {
  // Structural faults of the image and a foreign signer all surface under this one text; the
  // pe-level tests below tell them apart.
  const std::string mismatch = packages::kPackagePublisherMismatch;
  // Authenticode failures are reported as this prefix followed by the system's text, with the
  // system's status as the error code.
  const std::string authenticode = std::string(packages::kAuthenticodeFailed) + ": ";
  struct Case {
    const char* what;
    std::string bytes;
    std::string publisher;
    std::string text;   // exact text, or the prefix when `code` is set
    uint32_t code = 0;  // the system's status under the prefix
  } cases[] = {
      {"unsigned", readHost(std::string(PE_FIXTURE_DIR) + "/rustdesk.exe"), leaf_, mismatch},
      {"another publisher", signedFixture("other_publisher"), leaf_, mismatch},
      {"two signers", signedFixture("two_signers"), leaf_, mismatch},
      {"second table entry", signedFixture("second_entry"), leaf_, mismatch},
      {"truncated table", signedFixture("truncated_table"), leaf_, mismatch},
      {"non-zero after PKCS #7", signedFixture("nonzero_padded"), leaf_, mismatch},
      {"not a PE image", "MZ but nothing more", leaf_, mismatch},
      {"product version", signedFixture("wrong_version"), leaf_,
       "package product version mismatch: 1.5.1.1"},
      {"no version resource", readHost(std::string(PE_FIXTURE_DIR) + "/no_version.exe"), leaf_,
       mismatch},
      {"tampered after signing", signedFixture("tampered"), leaf_, authenticode,
       platform::kTrustEBadDigest},
      {"untrusted root", signedFixture("untrusted"),
       opensslThumbprint(signedKey("untrusted-publisher.pem")), authenticode,
       platform::kCertEUntrustedRoot},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // In the untrusted-root case, the pin is the untrusted publisher's own thumbprint, so the
    // publisher comparison passes and the refusal comes from Authenticode; the tampered image is
    // likewise pinned to its own digest and to the leaf.
    auto r = verify(place(c.bytes, c.publisher));
    ASSERT_FALSE(r.ok());
    if (c.code) {
      // rfind(text, 0) == 0 tests for a prefix, since the rest is the system's own message.
      EXPECT_EQ(r.error().text().rfind(c.text, 0), 0u) << r.error().text();
      EXPECT_EQ(r.error().code(), c.code);
    } else {
      // Cases without a code must match exactly; e.g. the product-version refusal ends with the
      // version read from the image, 1.5.1.1.
      EXPECT_EQ(r.error().text(), c.text);
    }
    EXPECT_EQ(sim.readFile(kPackage), c.bytes);  // never changed
  }
}

TEST_F(PackageTrustTest, PolicyAndBytesComeFirst) {
  const std::string bytes = signedFixture("good");
  RustDeskRelease r = place(bytes, leaf_);
  RustDeskRelease badVersion = r;
  // A leading zero fails validation, so the file is never read.
  badVersion.Version = "1.05.1";
  EXPECT_EQ(textOf(verify(badVersion)), packages::kUnsupportedReleaseVersion);
  RustDeskRelease longer = r;
  longer.Size += 1;
  EXPECT_EQ(textOf(verify(longer)), "package size mismatch");
  RustDeskRelease otherDigest = r;
  // Swapping character 10 between '0' and '1' keeps a valid lowercase hex string, so the record
  // passes validation and fails only against the file's real digest.
  otherDigest.SHA256[10] = otherDigest.SHA256[10] == '0' ? '1' : '0';
  EXPECT_EQ(textOf(verify(otherDigest)), "package digest mismatch");
  // A tampered image with the policy of the good one fails on its bytes,
  // before its signature is looked at.
  sim.writeFile(kPackage, signedFixture("tampered"));
  EXPECT_EQ(textOf(verify(r)), "package digest mismatch");
  // A missing file cannot be locked.
  RustDeskRelease missing = r;
  // A missing file is reported as unlockable, not with the file system's not-found status.
  EXPECT_EQ(textOf(packages::verifyDownloadedReleasePackageWithTrustFlags(
                "C:\\ProgramData\\Downloads\\absent.exe", 0x1000, missing, checkTime())),
            packages::kPackageCannotBeLocked);
}

TEST_F(PackageTrustTest, SignerJudgedAtTheGivenTime) {
  RustDeskRelease r = place(signedFixture("good"), leaf_);
  const auto notAfter = certificateOf(testKey("codesign-leaf.pem")).notAfter;
  // Times a day on each side of the leaf's notAfter show that the given time, not the clock,
  // decides the certificate's validity.
  EXPECT_TRUE(verify(r, notAfter - std::chrono::hours(24)).ok());
  auto late = verify(r, notAfter + std::chrono::hours(24));
  ASSERT_FALSE(late.ok());
  // Past notAfter, the system's expired status comes back under the Authenticode prefix.
  EXPECT_EQ(late.error().code(), platform::kCertEExpired);
  EXPECT_EQ(late.error().text().rfind(std::string(packages::kAuthenticodeFailed) + ": ", 0), 0u);
}

TEST_F(PackageTrustTest, MachineWithoutTheAuthorityRefusesTheRoot) {
  // Without the trust folder the test authority is no longer trusted, so the otherwise good image
  // fails at its root.
  std::filesystem::remove_all(sim.root() + "/trust");
  auto r = verify(place(signedFixture("good"), leaf_));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), platform::kCertEUntrustedRoot);
}

TEST_F(PackageTrustTest, TrustStateIsAlwaysClosed) {
  RustDeskRelease r = place(signedFixture("good"), leaf_);
  const std::string object = "C:\\ProgramData\\Downloads\\rustdesk-1.5.1-x86_64.exe";
  // Only the closing call fails.
  sim.addFault(std::string(platform::sim::kOpTrustClose), object, platform::sim::FaultAction::Fail,
               0x80070006);
  // Verification itself succeeds here, yet a failed close turns the whole result into an error.
  auto closing = verify(r);
  ASSERT_FALSE(closing.ok());
  EXPECT_EQ(closing.error().text().rfind(std::string(packages::kAuthenticodeCloseFailed) + ": ", 0),
            0u)
      << closing.error().text();
  // The close's system status is kept as the error code.
  EXPECT_EQ(closing.error().code(), 0x80070006u);

  // Both fail: the verifying call's error is reported, and the closing call
  // was still made (its rule is spent).
  sim.addFault(std::string(platform::sim::kOpTrustVerify), object, platform::sim::FaultAction::Fail,
               platform::kTrustESubjectNotTrusted);
  sim.addFault(std::string(platform::sim::kOpTrustClose), object, platform::sim::FaultAction::Fail,
               0x80070006);
  auto both = verify(r);
  ASSERT_FALSE(both.ok());
  EXPECT_EQ(both.error().text(), std::string(packages::kAuthenticodeFailed) +
                                     ": The subject is not trusted for the specified action.");
  auto left = platform::sim::listFaults();
  ASSERT_TRUE(left.ok());
  EXPECT_TRUE(left->empty());
}

TEST_F(PackageTrustTest, LinkAtThePackagePathIsRefused) {
  const std::string target = "C:\\ProgramData\\Elsewhere\\real.exe";
  sim.writeFile(target, signedFixture("good"));
  RustDeskRelease r = place(signedFixture("good"), leaf_);
  std::filesystem::remove(sim.hostPath(kPackage));
  sim.makeJunction(kPackage, target);
  // safeLocalPath refuses the junction, and verification must return that very text, so the path
  // check runs before the file is judged.
  auto guard = product::safeLocalPath(kPackage);
  ASSERT_TRUE(guard);
  EXPECT_EQ(textOf(verify(r)), guard.text());
  // The link's target is left untouched.
  EXPECT_EQ(sim.readFile(target), signedFixture("good"));
}

TEST_F(PackageTrustTest, FileHeldForWritingCannotBeLocked) {
  RustDeskRelease r = place(signedFixture("good"), leaf_);
  // A separate probe process opens the package and keeps it open for writing until its input
  // closes.
  dravix::testing::Child writer({SIM_PROBE, "open", kPackage, "rw", "rwd", "hold"});
  // Waiting for "ok" ensures the handle is open before verification starts.
  ASSERT_EQ(writer.readLine(), "ok");
  EXPECT_EQ(textOf(verify(r)), packages::kPackageCannotBeLocked);
  writer.closeInput();
  EXPECT_EQ(writer.wait(), 0);
  // Once the holder exits, the same policy passes, so the refusal came only from the open writer.
  EXPECT_TRUE(verify(r).ok());
}

// While another process verifies (held inside the trust check by a hang
// rule), nobody can open the package for writing, delete or rename it.
TEST_F(PackageTrustTest, NoWriterDuringTheCheck) {
  RustDeskRelease r = place(signedFixture("good"), leaf_);
  // The hang rule stops the verifier inside the trust check while it holds the package open.
  sim.addFault(std::string(platform::sim::kOpTrustVerify), kPackage,
               platform::sim::FaultAction::Hang);
  dravix::testing::Child verifier({PACKAGE_VERIFY_PROBE, kPackage, std::to_string(r.Size), r.SHA256,
                                   r.Publisher, r.ProductVersion});
  // The rule is spent just before the verifier hangs with its handle open.
  for (int i = 0; i < 600; ++i) {
    // Polls every 50 ms, at most 600 times (about 30 s), until the rule is consumed or the
    // verifier exits.
    auto rules = platform::sim::listFaults();
    ASSERT_TRUE(rules.ok());
    if (rules->empty() || !verifier.running()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The verifier must still be running, parked in the hang, for the checks below to mean anything.
  ASSERT_TRUE(verifier.running());

  platform::OpenOptions write;
  write.access = platform::kAccessWrite;
  // Asking for every share mode shows that the refusal comes from the verifier's handle, which
  // denies writing, deletion and renaming to others.
  write.share = platform::kShareRead | platform::kShareWrite | platform::kShareDelete;
  auto opened = platform::openFile(kPackage, write);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().code(), platform::kErrorSharingViolation);
  EXPECT_TRUE(platform::deleteFile(kPackage).hasCode(platform::kErrorSharingViolation));
  EXPECT_TRUE(platform::moveFile(kPackage, "C:\\ProgramData\\Downloads\\moved.exe", 0)
                  .hasCode(platform::kErrorSharingViolation));

  verifier.kill();
  verifier.wait();
  // Killing the verifier releases its handle, after which writing is allowed again.
  EXPECT_TRUE(platform::openFile(kPackage, write).ok());
}

TEST_F(PackageTrustTest, InstalledFileTrust) {
  const std::string installed = "C:\\Program Files\\RustDesk\\rustdesk.exe";
  sim.writeFile(installed, signedFixture("good"));
  // With and without an explicit time, the good installed image is trusted.
  EXPECT_TRUE(packages::trustedInstalledFile(installed, checkTime()));
  EXPECT_TRUE(packages::trustedInstalledFile(installed));
  sim.addFault(std::string(platform::sim::kOpTrustClose), installed,
               platform::sim::FaultAction::Fail, 0x80070006);
  // A failing close makes the file untrusted, as it does for package verification.
  EXPECT_FALSE(packages::trustedInstalledFile(installed, checkTime()));
  sim.writeFile(installed, signedFixture("tampered"));
  EXPECT_FALSE(packages::trustedInstalledFile(installed, checkTime()));
  sim.writeFile(installed, readHost(std::string(PE_FIXTURE_DIR) + "/rustdesk.exe"));
  // An unsigned image is untrusted, and so is a path that does not exist.
  EXPECT_FALSE(packages::trustedInstalledFile(installed, checkTime()));
  EXPECT_FALSE(packages::trustedInstalledFile("C:\\Program Files\\RustDesk\\absent.exe"));
  // No publisher is compared: another trusted publisher is fine.
  sim.writeFile(installed, signedFixture("other_publisher"));
  EXPECT_TRUE(packages::trustedInstalledFile(installed, checkTime()));
}

// The built-in release's constants describe the stand-in release made at
// build time, which passes the whole check.
TEST_F(PackageTrustTest, BuiltinRelease) {
  const RustDeskRelease& b = packages::builtinRustDeskRelease();
  // validate returns a null error for the built-in record.
  EXPECT_FALSE(packages::validate(b));
  EXPECT_EQ(b.Size, 26211184);
  // The file named by BUILTIN_RELEASE_FILE is built with the tests; its size and SHA-256 must
  // match both the record and the compiled-in constant.
  const std::string bytes = readHost(BUILTIN_RELEASE_FILE);
  ASSERT_EQ(bytes.size(), 26211184u);
  EXPECT_EQ(b.SHA256, sha256Hex(bytes));
  EXPECT_EQ(b.SHA256, dravix::kBuiltinReleaseSHA256);
  // The built-in publisher pin is the test leaf's thumbprint.
  EXPECT_EQ(b.Publisher, leaf_);
  sim.writeFile(kPackage, bytes);
  // Called without a policy, verification accepts this file and returns the leaf's thumbprint.
  EXPECT_EQ(textOf(packages::verifyDownloadedPackage(kPackage)), "ok " + leaf_);
}

// ---- Publisher extraction without a machine -------------------------------

TEST(EmbeddedPublisher, ReadsTheCertificateTableStrictly) {
  // Called directly on bytes, publisher extraction gives each fixture its own error, where
  // verification reports them all as a publisher mismatch.
  struct Case {
    const char* what;
    std::string bytes;
    std::string text;
  } cases[] = {
      {"good", signedFixture("good"), "ok " + opensslThumbprint(testKey("codesign-leaf.pem"))},
      {"other publisher", signedFixture("other_publisher"),
       "ok " + opensslThumbprint(signedKey("other-publisher.pem"))},
      {"zero padding", signedFixture("zero_padded"),
       "ok " + opensslThumbprint(testKey("codesign-leaf.pem"))},
      {"not an image", "plain text", pe::kInvalidPePackage},
      {"unsigned", readHost(std::string(PE_FIXTURE_DIR) + "/rustdesk.exe"),
       pe::kInvalidCertificateTable},
      {"table past the end", signedFixture("truncated_table"), pe::kInvalidCertificateTable},
      {"second entry", signedFixture("second_entry"), pe::kUnsupportedCertificateTable},
      {"two signers", signedFixture("two_signers"), pe::kAmbiguousPkcs7Signer},
      {"non-zero trailing bytes", signedFixture("nonzero_padded"), pe::kTrailingPkcs7Data},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes b = bytesOf(c.bytes);
    // The reader serves the bytes from memory, so no simulated file is involved.
    pe::BytesReaderAt reader(b);
    EXPECT_EQ(textOf(packages::embeddedPublisher(reader, b.size())), c.text);
  }
}

// Table entries with a changed header: revision, type, a length that does
// not fill the table.
TEST(EmbeddedPublisher, EntryHeaderRules) {
  Bytes good = bytesOf(signedFixture("good"));
  pe::BytesReaderAt goodReader(good);
  // imageLayout gives the certificate table's file offset and the offset of the directory entry
  // that points at it; each case edits one of the two.
  auto layout = pe::imageLayout(goodReader, good.size());
  ASSERT_TRUE(layout.ok());
  // The table entry starts with a 4-byte little-endian length, a 2-byte revision and a 2-byte
  // type, so byte 5 is the revision's high byte and byte 6 is the type's low byte.
  const std::size_t table = layout->certificates.address;
  // The directory entry holds the table's 4-byte offset followed by its 4-byte size, both
  // little-endian.
  const std::size_t entry = layout->certificateEntryOffset;
  struct Case {
    const char* what;
    std::function<void(Bytes&)> change;
    std::string text;
  } cases[] = {
      {"revision 0x0100", [&](Bytes& b) { b[table + 5] = 0x01; }, pe::kUnsupportedCertificateTable},
      {"type 1", [&](Bytes& b) { b[table + 6] = 0x01; }, pe::kUnsupportedCertificateTable},
      {"entry length 7",
       [&](Bytes& b) {
         // A length of 7 is shorter than the entry's own 8-byte header, so it cannot fill the
         // table.
         b[table] = 7;
         b[table + 1] = b[table + 2] = b[table + 3] = 0;
       },
       pe::kUnsupportedCertificateTable},
      {"table offset 0", [&](Bytes& b) { std::fill_n(b.begin() + entry, 4, 0); },
       pe::kInvalidCertificateTable},
      {"table size 4",
       [&](Bytes& b) {
         // A size of 4 is too small to hold even one entry header.
         b[entry + 4] = 4;
         std::fill_n(b.begin() + entry + 5, 3, 0);
       },
       pe::kInvalidCertificateTable},
      {"table size over 1 MiB", [&](Bytes& b) { b[entry + 6] = 0x20; },
       pe::kInvalidCertificateTable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case edits a fresh copy of the good image. In the last case, byte 6 of the directory
    // entry holds bits 16–23 of the size, so 0x20 there makes the size at least 0x20 × 65536 =
    // 2,097,152 bytes, above the 1 MiB limit.
    Bytes b = good;
    c.change(b);
    pe::BytesReaderAt reader(b);
    EXPECT_EQ(textOf(packages::embeddedPublisher(reader, b.size())), c.text);
  }
}

// ---- PKCS #7 rebuilt with one part changed --------------------------------

Bytes cat(const std::vector<Bytes>& parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes copy(x509::der::Bytes b) { return Bytes(b.begin(), b.end()); }

// Splits DER content into its consecutive elements, keeping each one whole with its tag and
// length.
std::vector<Bytes> membersOf(x509::der::Bytes content) {
  std::vector<Bytes> out;
  x509::der::Reader r(content);
  while (!r.empty()) out.push_back(copy(r.next()->whole));
  return out;
}

// The good image's SignedData taken apart: its fields (version, digest
// algorithms, content info, certificates, signer infos), the certificates
// and the single SignerInfo's fields.
struct Parts {
  Bytes contentType;
  std::vector<Bytes> fields;
  std::vector<Bytes> certificates;
  std::vector<Bytes> signerFields;

  // Walks ContentInfo to its contentType and explicit [0], then into SignedData, and takes
  // fields[3] as the certificates and fields[4] as the SignerInfo set; this relies on the good
  // image having a certificates field and nothing else before the signer infos.
  static Parts of(const Bytes& pkcs7) {
    Parts p;
    auto ci = x509::der::parseWhole(pkcs7).value();
    x509::der::Reader r(ci.content);
    p.contentType = copy(r.next()->whole);
    auto sd = x509::der::parseWhole(r.next()->content).value();
    p.fields = membersOf(sd.content);
    p.certificates = membersOf(x509::der::parseWhole(p.fields[3])->content);
    auto set = x509::der::parseWhole(p.fields[4]).value();
    p.signerFields = membersOf(x509::der::parseWhole(set.content)->content);
    return p;
  }
  // Re-encodes every enclosing element with fresh lengths, so a part of any size can be swapped
  // in; signerTag replaces the outer tag of the single SignerInfo, and withCertificates false
  // leaves out the certificates field.
  Bytes build(uint8_t signerTag = x509::der::kSequence, bool withCertificates = true) const {
    std::vector<Bytes> f = {fields[0], fields[1], fields[2]};
    if (withCertificates)
      f.push_back(x509::der::encodeElement(x509::der::contextConstructed(0), cat(certificates)));
    f.push_back(x509::der::encodeElement(x509::der::kSet,
                                         x509::der::encodeElement(signerTag, cat(signerFields))));
    return x509::der::encodeElement(
        x509::der::kSequence,
        cat({contentType,
             x509::der::encodeElement(x509::der::contextConstructed(0),
                                      x509::der::encodeElement(x509::der::kSequence, cat(f)))}));
  }
};

TEST(PublisherFromPKCS7, RulesOfTheSignerWalk) {
  Bytes image = bytesOf(signedFixture("good"));
  pe::BytesReaderAt reader(image);
  auto entry = pe::embeddedSignatureEntry(reader, image.size());
  ASSERT_TRUE(entry.ok());
  // The entry may end in alignment zeros; the walk gets the exact encoding.
  Bytes pkcs7 = copy(x509::der::Reader(entry->body).next()->whole);
  const Parts good = Parts::of(pkcs7);
  ASSERT_EQ(good.certificates.size(), 2u);  // the publisher and its authority
  const std::string leaf = opensslThumbprint(testKey("codesign-leaf.pem"));
  // DER orders the SET of certificates by their encodings: find the leaf.
  auto sha1 = platform::digest(platform::HashAlgorithm::Sha1, good.certificates[0]);
  ASSERT_TRUE(sha1.ok());
  // Matching the first certificate's SHA-1 against the openssl thumbprint decides which of the two
  // is the leaf.
  const bool leafFirst = base::hexEncode(*sha1) == leaf;
  const Bytes& leafCert = good.certificates[leafFirst ? 0 : 1];
  const Bytes& caCert = good.certificates[leafFirst ? 1 : 0];
  const Bytes dataOid = {0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x01};

  // Applies one change to a copy of the good parts and returns its re-encoded DER, leaving good
  // intact for the next case.
  auto with = [&](auto change) {
    Parts p = good;
    return change(p);
  };
  struct Case {
    const char* what;
    Bytes der;
    std::string text;
  } cases[] = {
      {"as signed", good.build(), "ok " + leaf},
      {"zero padding", cat({good.build(), Bytes(16, 0)}), "ok " + leaf},
      {"non-zero trailing byte", cat({good.build(), Bytes{0, 1}}), pe::kTrailingPkcs7Data},
      {"certificates in another order", with([&](Parts& p) {
         p.certificates = {good.certificates[1], good.certificates[0]};
         return p.build();
       }),
       "ok " + leaf},
      {"data instead of signed data", with([&](Parts& p) {
         p.contentType = dataOid;
         return p.build();
       }),
       pe::kInvalidPkcs7Content},
      {"not DER", Bytes{0x30, 0x84, 0xff}, pe::kInvalidPkcs7Content},
      {"signed data version 3", with([&](Parts& p) {
         p.fields[0] = {0x02, 0x01, 0x03};
         return p.build();
       }),
       pe::kAmbiguousPkcs7Signer},
      {"no certificates field", good.build(x509::der::kSequence, false), pe::kAmbiguousPkcs7Signer},
      {"signer info as a SET", good.build(x509::der::kSet), pe::kInvalidSignerInfo},
      {"signer version 3", with([&](Parts& p) {
         p.signerFields[0] = {0x02, 0x01, 0x03};
         return p.build();
       }),
       pe::kUnsupportedSignerVersion},
      {"subject key identifier instead of issuer and serial", with([&](Parts& p) {
         p.signerFields[1] = {0x80, 0x02, 0x01, 0x02};
         return p.build();
       }),
       pe::kMissingSignerIdentity},
      {"a certificate that is no X.509", with([&](Parts& p) {
         p.certificates.push_back({0x30, 0x03, 0x02, 0x01, 0x01});
         return p.build();
       }),
       pe::kInvalidSignerCertificates},
      {"signer certificate twice", with([&](Parts& p) {
         p.certificates.push_back(leafCert);
         return p.build();
       }),
       pe::kDuplicateSignerCertificate},
      {"only the authority", with([&](Parts& p) {
         p.certificates = {caCert};
         return p.build();
       }),
       pe::kSignerCertificateAbsent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Reordered certificates still yield the leaf, so the signer is matched through the SignerInfo
    // and not by position; zeros after the encoding pass, but any other trailing byte does not.
    EXPECT_EQ(textOf(packages::publisherFromPKCS7(c.der)), c.text);
  }
}

}  // namespace
