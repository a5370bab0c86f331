// The system's verdict on a file's embedded Authenticode signature, shaped
// after WinVerifyTrustEx with the generic verification action
// (WINTRUST_ACTION_GENERIC_VERIFY_V2): no user interface, no revocation
// checks, a file subject given by path and optionally by an open handle.
// The trust state the first call opens is always released by a second call
// that closes it, and each call's status is reported.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "x509/chain.h"

namespace platform {

// Provider flags of the trust request.
inline constexpr uint32_t kTrustProviderFlagsNone = 0;
// WTD_CACHE_ONLY_URL_RETRIEVAL: nothing is fetched from the network.
inline constexpr uint32_t kTrustCacheOnlyUrlRetrieval = 0x1000;

// Statuses (HRESULT) the trust provider answers with: the certificate
// statuses of a chain,
using x509::kCertEChaining;
using x509::kCertEExpired;
using x509::kCertERole;
using x509::kCertEUntrustedRoot;
using x509::kCertEWrongUsage;
using x509::kTrustECertSignature;
using x509::kTrustEFail;
// and these.
inline constexpr uint32_t kTrustESubjectFormUnknown = 0x800B0003;
inline constexpr uint32_t kTrustESubjectNotTrusted = 0x800B0004;
inline constexpr uint32_t kTrustENoSignature = 0x800B0100;
inline constexpr uint32_t kTrustENoSignerCert = 0x80096002;
inline constexpr uint32_t kTrustEBadDigest = 0x80096010;
inline constexpr uint32_t kNteBadAlgId = 0x80090008;

struct TrustVerdict {
  // The verifying call: empty when the signature is trusted, otherwise the
  // status with the system's text for it.
  base::Error verify;
  // The call that closes the trust state; made whatever `verify` says.
  base::Error close;
  bool trusted() const { return !verify && !close; }
};

// Verifies the signature of the file at `path` (a Windows path). When `file`
// is an open handle on it, the provider reads through that handle, so the
// bytes checked are those the caller holds locked; otherwise it opens the
// path itself (an open failure is a status too). `providerFlags` goes into
// the request unchanged. The certificate chain is judged at `at` where the
// platform lets a caller choose the time (the simulated host); Windows
// judges at its own current time, so product code passes wallNow().
TrustVerdict verifyFileTrust(const std::string& path, File* file, uint32_t providerFlags,
                             WallTime at);

}  // namespace platform
