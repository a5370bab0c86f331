// The agent's chain policy: one leaf under one pinned root, no
// intermediates, judged at an explicit time. Failures carry the certificate
// trust status Windows reports for the same fault, with the system's text
// for it; the signature itself is checked by the system (SystemCrypto).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "base/error.h"
#include "x509/signature.h"
#include "x509/times.h"

namespace x509 {

// Certificate trust statuses (HRESULT).
inline constexpr uint32_t kCertEExpired = 0x800B0101;
inline constexpr uint32_t kCertERole = 0x800B0103;
inline constexpr uint32_t kCertEUntrustedRoot = 0x800B0109;
inline constexpr uint32_t kCertEChaining = 0x800B010A;
inline constexpr uint32_t kTrustEFail = 0x800B010B;
inline constexpr uint32_t kCertEWrongUsage = 0x800B0110;
inline constexpr uint32_t kTrustECertSignature = 0x80096004;

// Verifies that `leafDer` chains to `rootDer` as the only trust anchor, with
// no intermediates, every certificate valid at `at`, and, when `ekuPurpose`
// is not empty, usable for that purpose: each certificate of the chain that
// has an extended key usage extension lists the purpose or any purpose (one
// without the extension is unrestricted). A certificate that cannot be read
// fails with its reading error; a chain that does not hold fails with the
// status of the first check it fails, in this order:
//   - the root presented as the leaf is a chain of one trusted element;
//   - otherwise the leaf must name the root as its issuer (and match its key
//     identifier; a root whose key usage excludes certificate signing
//     cannot issue): kCertEUntrustedRoot for a self-issued leaf, else
//     kCertEChaining;
//   - an unknown critical extension in either: kTrustEFail;
//   - a root that may not act as an authority: kCertERole;
//   - a root outside its validity: kCertEExpired;
//   - signature algorithms that differ inside and outside the leaf's signed
//     part, one that is not understood, or a signature that does not verify
//     with the root's key: kTrustECertSignature;
//   - a leaf outside its validity: kCertEExpired;
//   - a purpose the leaf, then the root, does not allow: kCertEWrongUsage.
base::Error verifyCertificateChain(const SystemCrypto& crypto, std::span<const uint8_t> leafDer,
                                   std::span<const uint8_t> rootDer, Time at,
                                   std::string_view ekuPurpose);

}  // namespace x509
