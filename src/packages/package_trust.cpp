/*
 * Checks a downloaded package against a release policy, and derives a signer's publisher
 * thumbprint from a PKCS #7 blob. The verification opens one handle and runs every later step
 * through it: the byte check, the embedded-signature publisher, the product version and the system
 * trust check, so each step sees the same file contents. HandleReader adapts that handle to the
 * positional reads the PE parsers need. publisherFromPKCS7 and embeddedPublisher are the two
 * stages of the publisher step, and trustedInstalledFile asks only the system trust question, by
 * path.
 */
#include "packages/package_trust.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "product/layout.h"
#include "dravix/builtin_release.h"
#include "packages/download.h"
#include "pe/certificate_table.h"
#include "pe/pkcs7.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/system_error.h"
#include "platform/trust.h"
#include "x509/certificate.h"

namespace packages {

namespace {

// Positional reads through the verification handle.
class HandleReader : public pe::ReaderAt {
 public:
  // Holds a reference, so the handle must outlive the reader; every readAt moves the handle's
  // shared file position.
  explicit HandleReader(platform::File& f) : file_(f) {}
  base::Error readAt(uint64_t offset, uint8_t* out, std::size_t n) override {
    // Each read seeks first, so the position left by the byte check or by an earlier readAt does
    // not matter.
    auto pos = file_.seek(static_cast<int64_t>(offset), platform::SeekFrom::Begin);
    if (!pos.ok()) return pos.error();
    // A short read continues from where it stopped; a read returning zero before n bytes are
    // filled ends with an error rather than leaving part of `out` unset.
    while (n > 0) {
      auto got = file_.read(out, n);
      if (!got.ok()) return got.error();
      if (*got == 0) return platform::systemError(38);  // ERROR_HANDLE_EOF
      out += *got;
      n -= *got;
    }
    return {};
  }

 private:
  platform::File& file_;
};

// The system takes paths as NUL-terminated wide strings, so a path with a
// NUL inside cannot be handed over.
base::Error systemPath(const std::string& path) {
  if (path.find('\0') != std::string::npos)
    return platform::systemError(platform::kErrorInvalidParameter);
  return {};
}

}  // namespace

const RustDeskRelease& builtinRustDeskRelease() {
  // Built on the first call and kept for the life of the process; C++ runs this initialization
  // once, even with concurrent callers.
  static const RustDeskRelease release = [] {
    RustDeskRelease r;
    r.Version = "1.5.1";
    r.InstalledVersion = "1.5.1.68";
    r.ProductVersion = "1.5.1.0";
    // The URL is derived from the version, so it always equals the one validate demands.
    r.URL = officialReleaseURL(r.Version);
    r.Size = 26211184;
    r.SHA256 = dravix::kBuiltinReleaseSHA256;
    r.Publisher = dravix::kBuiltinReleasePublisher;
    return r;
  }();
  return release;
}

base::Result<std::string> publisherFromPKCS7(std::span<const uint8_t> der) {
  auto sd = pe::readSignedData(der);
  if (!sd.ok()) return sd.error();
  auto signer = pe::signerIdentity(sd->signerInfos.front());
  if (!signer.ok()) return signer.error();
  // Every certificate in the set must parse, not only the signer's, before one is chosen.
  for (x509::der::Bytes cert : sd->certificates) {
    if (!x509::parseCertificate(cert).ok()) return base::Error::New(pe::kInvalidSignerCertificates);
  }
  auto index = pe::selectSignerCertificate(sd->certificates, *signer);
  if (!index.ok()) return index.error();
  // The thumbprint is the SHA-1 of the chosen certificate's DER bytes, hex-encoded: 20 bytes give
  // 40 characters.
  auto thumbprint = platform::digest(platform::HashAlgorithm::Sha1, sd->certificates[*index]);
  if (!thumbprint.ok()) return thumbprint.error();
  return base::hexEncode(*thumbprint);
}

base::Result<std::string> embeddedPublisher(pe::ReaderAt& file, uint64_t fileSize) {
  auto entry = pe::embeddedSignatureEntry(file, fileSize);
  if (!entry.ok()) return entry.error();
  return publisherFromPKCS7(entry->body);
}

base::Result<std::string> verifyDownloadedReleasePackageWithTrustFlags(
    const std::string& path, uint32_t trustFlags, const RustDeskRelease& release) {
  return verifyDownloadedReleasePackageWithTrustFlags(path, trustFlags, release,
                                                      platform::wallNow());
}

base::Result<std::string> verifyDownloadedReleasePackageWithTrustFlags(
    const std::string& path, uint32_t trustFlags, const RustDeskRelease& release,
    platform::WallTime at) {
  // Policy and path checks come first, so nothing is opened for a policy that validate refuses.
  if (auto err = validate(release)) return err;
  if (auto err = product::safeLocalPath(path)) return err;
  if (auto err = systemPath(path)) return err;

  platform::OpenOptions options;
  options.access = platform::kAccessRead;
  // Sharing only reading keeps others from writing the file while the handle is open, so all later
  // checks see the same bytes.
  options.share = platform::kShareRead;
  options.disposition = platform::Disposition::OpenExisting;
  options.openReparsePoint = true;
  auto opened = platform::openFile(path, options);
  // Every open failure is reported with the one lock text; the system's error is not passed on.
  if (!opened.ok()) return base::Error::New(kPackageCannotBeLocked);
  platform::File& file = *opened;
  if (!file.isOpen()) return base::Error::New(kInvalidPackageHandle);

  auto info = file.info();
  // A failed query is treated like an unsafe kind of file.
  if (!info.ok() ||
      (info->attributes & (platform::kAttrDirectory | platform::kAttrReparsePoint)) != 0)
    return base::Error::New(kUnsafeDownloadedPackage);
  const uint64_t size = info->size;
  // The size taken from the handle, not from the policy, goes to the byte check, which compares it
  // with release.Size.
  if (auto err =
          checkPackageBytes(file, static_cast<std::int64_t>(size), release.Size, release.SHA256))
    return err;

  HandleReader reader(file);
  auto publisher = embeddedPublisher(reader, size);
  // A parse failure and a different thumbprint both give the same mismatch text.
  if (!publisher.ok() || *publisher != release.Publisher)
    return base::Error::New(kPackagePublisherMismatch);

  auto version = pe::packageProductVersion(reader, size);
  if (!version.ok()) return base::Error::New(kProductVersionUnavailable);
  if (*version != release.ProductVersion)
    return base::Error::New(std::string(kProductVersionMismatch) + *version);

  // The same handle is passed so that the system judges the file just checked; a verify error is
  // reported in preference to a close error.
  platform::TrustVerdict verdict = platform::verifyFileTrust(path, &file, trustFlags, at);
  if (verdict.verify) return base::wrap(kAuthenticodeFailed, verdict.verify);
  if (verdict.close) return base::wrap(kAuthenticodeCloseFailed, verdict.close);
  return *publisher;
}

base::Result<std::string> verifyDownloadedPackage(const std::string& path) {
  return verifyDownloadedReleasePackageWithTrustFlags(path, platform::kTrustCacheOnlyUrlRetrieval,
                                                      builtinRustDeskRelease());
}

bool trustedInstalledFile(const std::string& path) {
  return trustedInstalledFile(path, platform::wallNow());
}

bool trustedInstalledFile(const std::string& path, platform::WallTime at) {
  // A path containing a NUL is answered false without asking the system.
  if (systemPath(path)) return false;
  return platform::verifyFileTrust(path, nullptr, platform::kTrustCacheOnlyUrlRetrieval, at)
      .trusted();
}

}  // namespace packages
