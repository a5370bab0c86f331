// The development server's enrollment and renewal desk: signs device CSRs
// with the test authority once a device is approved, and renews device
// certificates on the executor origin. Knobs make it answer the ways the
// agent must refuse.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/result.h"
#include "ossl.h"
#include "request_log.h"
#include "test_authority.h"

namespace devserver {

struct Reply;

// How the desk departs from a correct certificate, for enrollment and for
// "issued" renewals alike.
enum class IssueFault {
  None,
  Expired,              // validity ended a day ago
  OtherCommonName,      // subject CN is another device identifier
  OtherKey,             // right CN, a key the device does not hold
  ThroughIntermediate,  // signed by an intermediate; the answer names the root
  OtherAuthority,       // issued by, and answered with, a foreign authority
  ServerAuthOnly,       // EKU server authentication only
};

// What "/v1/device/renew" answers.
enum class RenewalAnswer {
  NotDue,                 // {"state":"not_due"}
  Pending,                // {"state":"pending"}
  Issued,                 // a new certificate expiring strictly later than the caller's
  SameCertificate,        // "issued" with the caller's own certificate
  EarlierExpiry,          // "issued" with a certificate expiring before the caller's
  NotDueWithCertificate,  // "not_due" carrying a certificate
  UnknownState,           // {"state":"revoked"}
};

// Names for the shell: "none", "expired", "other-cn", "other-key",
// "intermediate", "other-authority", "server-auth-only"; and "not_due",
// "pending", "issued", "same-certificate", "earlier-expiry",
// "not_due-with-certificate", "unknown-state".
std::optional<IssueFault> issueFaultFromName(const std::string& name);
std::optional<RenewalAnswer> renewalAnswerFromName(const std::string& name);

class EnrollmentDesk {
 public:
  explicit EnrollmentDesk(const TestAuthority& authority, bool autoApprove);

  // POST /api/executor/enrollment/request (the token was checked before).
  // "pending" until the device is approved, then "approved" with a
  // certificate for the CSR's key, CN = the device identifier.
  Reply enroll(const RequestRecord& request);
  // POST /v1/device/renew on the executor listener; the caller is its client
  // certificate.
  Reply renew(const RequestRecord& request);

  void approve(const std::string& deviceID);
  void setAutoApprove(bool on);
  bool autoApprove() const;
  // Devices that asked and are not approved yet, in the order they first asked.
  std::vector<std::string> pendingDevices() const;
  void setIssueFault(IssueFault fault);
  void setRenewalAnswer(RenewalAnswer answer);
  // Validity of issued certificates, counted from now (default 30 days).
  void setLifetime(std::chrono::seconds lifetime);

 private:
  struct Issued {
    std::string certificatePem;
    std::string authorityPem;
  };
  // A certificate for `key` and `commonName` with the current fault applied.
  // `notAfter` empty: now + lifetime.
  base::Result<Issued> issue(EVP_PKEY* key, const std::string& commonName,
                             std::optional<std::chrono::system_clock::time_point> notAfter);

  const TestAuthority& authority_;
  mutable std::mutex mutex_;
  bool autoApprove_;
  std::set<std::string> approved_;
  std::vector<std::string> pending_;
  IssueFault fault_ = IssueFault::None;
  RenewalAnswer renewal_ = RenewalAnswer::NotDue;
  std::chrono::seconds lifetime_ = std::chrono::hours(24 * 30);
  PKeyPtr otherKey_;
  std::unique_ptr<TestAuthority> otherAuthority_;
};

}  // namespace devserver
