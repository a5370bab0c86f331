// Proof that a downloaded RustDesk package is the one a release policy
// names, made in one pass under one handle that keeps others from changing
// the file: its bytes (size and SHA-256), the publisher of its embedded
// signature (the SHA-1 thumbprint of the signing certificate), the product
// version of its version resource, and the system's trust in its signature.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/result.h"
#include "packages/release.h"
#include "pe/pe_image.h"
#include "platform/clock.h"

namespace packages {

// Texts of the package verification, in the order of its steps.
inline constexpr const char* kPackageCannotBeLocked = "package cannot be locked for verification";
inline constexpr const char* kInvalidPackageHandle = "invalid package handle";
inline constexpr const char* kUnsafeDownloadedPackage = "unsafe downloaded package";
inline constexpr const char* kPackagePublisherMismatch = "package publisher mismatch";
inline constexpr const char* kProductVersionUnavailable = "package product version unavailable";
inline constexpr const char* kProductVersionMismatch = "package product version mismatch: ";
inline constexpr const char* kAuthenticodeFailed = "package Authenticode verification failed";
inline constexpr const char* kAuthenticodeCloseFailed =
    "package Authenticode verification failed (closing trust state)";

// The built-in release: RustDesk 1.5.1, whose digest and publisher are
// build constants (dravix/builtin_release.h).
const RustDeskRelease& builtinRustDeskRelease();

// The publisher thumbprint (40 lower-case hex digits) of the certificate
// that the single signer of a PKCS #7 SignedData designates. Errors are the
// texts of pe/pkcs7.h, and kInvalidSignerCertificates when a certificate
// does not parse as X.509.
base::Result<std::string> publisherFromPKCS7(std::span<const uint8_t> der);

// The publisher thumbprint of a PE file's embedded signature, read from its
// certificate table (the texts of pe/certificate_table.h, read errors
// unchanged, then publisherFromPKCS7's).
base::Result<std::string> embeddedPublisher(pe::ReaderAt& file, uint64_t fileSize);

// Verifies the package at `path` (a Windows path) against `release`, in
// this order, the first failure ending it:
//  1. the release validates (its error unchanged);
//  2. the path passes the reparse-point guard and converts to the system's
//     form (errors unchanged);
//  3. it opens for reading, sharing only reading, as an existing file, a
//     reparse point itself rather than its target (kPackageCannotBeLocked,
//     kInvalidPackageHandle); every later step reads through this handle;
//  4. through the handle: neither a directory nor a reparse point
//     (kUnsafeDownloadedPackage);
//  5. its size and SHA-256 match (the bytes check's texts);
//  6. its embedded publisher matches (any failure: kPackagePublisherMismatch);
//  7. its product version matches (kProductVersionUnavailable, or
//     kProductVersionMismatch followed by the version found);
//  8. the system trusts its signature, asked with `trustFlags` through the
//     handle; the trust state is always closed afterwards. The system's
//     error is wrapped by kAuthenticodeFailed, or by
//     kAuthenticodeCloseFailed when only the closing failed.
// The handle is closed on every way out; the file is never changed.
// Returns the publisher thumbprint.
base::Result<std::string> verifyDownloadedReleasePackageWithTrustFlags(
    const std::string& path, uint32_t trustFlags, const RustDeskRelease& release);

// The same, with the signature's certificates judged at `at` where the
// platform allows a chosen time (tests; see platform/trust.h).
base::Result<std::string> verifyDownloadedReleasePackageWithTrustFlags(
    const std::string& path, uint32_t trustFlags, const RustDeskRelease& release,
    platform::WallTime at);

// The built-in release with cache-only trust retrieval (0x1000).
base::Result<std::string> verifyDownloadedPackage(const std::string& path);

// Whether the system trusts the signature of an installed file, asked by
// path alone with cache-only retrieval; true only when the verifying and
// the closing call both succeed. No publisher is compared.
bool trustedInstalledFile(const std::string& path);
bool trustedInstalledFile(const std::string& path, platform::WallTime at);

}  // namespace packages
