// Enrollment and renewal of the device certificate: the signing request made
// with the machine key, the request to the enrollment origin, the checks on
// what the server returns, and the renewal asked for on every cycle.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "identity/device_state.h"
#include "identity/signer.h"
#include "platform/clock.h"
#include "platform/crypto.h"
#include "platform/http.h"
#include "x509/certificate.h"

namespace identity {

inline constexpr const char* kEnrollmentPath = "/api/executor/enrollment/request";
inline constexpr const char* kRenewPath = "/v1/device/renew";
inline constexpr const char* kRenewalStatusFile = "renewal-status.json";

inline constexpr const char* kEnrollmentPending = "pending";
inline constexpr const char* kEnrollmentApproved = "approved";
inline constexpr const char* kRenewalIssued = "issued";
inline constexpr const char* kRenewalNotDue = "not_due";
inline constexpr const char* kRenewalPending = "pending";
inline constexpr const char* kRenewalSaved = "saved-awaiting-confirmation";
inline constexpr const char* kRenewalConfirmed = "confirmed";

inline constexpr const char* kInvalidCSRIdentity = "invalid CSR identity";
inline constexpr const char* kCSRSigningFailed = "CSR signing failed";
inline constexpr const char* kInvalidCSRSignature = "invalid CSR signature";
inline constexpr const char* kIncompleteEnrollment = "incomplete enrollment";
inline constexpr const char* kUnexpectedEnrollmentState = "unexpected enrollment state";
inline constexpr const char* kEnrollmentNotApproved = "enrollment not approved";
inline constexpr const char* kInvalidAuthorityPEM = "invalid authority PEM";
inline constexpr const char* kAuthorityPinMismatch = "authority pin mismatch";
inline constexpr const char* kInvalidAuthority = "invalid authority";
inline constexpr const char* kInvalidCertificatePEM = "invalid certificate PEM";
inline constexpr const char* kWrongDeviceCertificate = "wrong device certificate";
inline constexpr const char* kCertificateKeyMismatch = "certificate key mismatch";
inline constexpr const char* kUntrustedDeviceCertificate = "untrusted device certificate";
inline constexpr const char* kRenewalNotExtended = "renewal did not extend certificate validity";
inline constexpr const char* kUnexpectedRenewalCertificate = "unexpected renewal certificate";
inline constexpr const char* kUnexpectedRenewalState = "unexpected renewal state";

struct EnrollmentRequest {
  std::string DeviceID;
  std::string CSR;
  std::string Hostname;
  std::string RustDeskID;
  int64_t InitialServerID = 0;

  static constexpr auto jsonFields() {
    using base::json::field;
    return std::make_tuple(field("device_id", &EnrollmentRequest::DeviceID),
                           field("csr_text", &EnrollmentRequest::CSR),
                           field("hostname", &EnrollmentRequest::Hostname),
                           field("rustdesk_id", &EnrollmentRequest::RustDeskID),
                           field("initial_server_id", &EnrollmentRequest::InitialServerID));
  }
};

struct EnrollmentResponse {
  std::string State;
  std::string Certificate;  // PEM
  std::string Authority;    // PEM

  static constexpr auto jsonFields() {
    using base::json::field;
    return std::make_tuple(field("state", &EnrollmentResponse::State),
                           field("certificate", &EnrollmentResponse::Certificate),
                           field("authority", &EnrollmentResponse::Authority));
  }
};

struct renewalReply {
  std::string State;
  std::string Certificate;

  static constexpr auto jsonFields() {
    using base::json::field;
    return std::make_tuple(field("state", &renewalReply::State),
                           field("certificate", &renewalReply::Certificate, base::json::omitEmpty));
  }
};

// "renewal-status.json". Times are RFC 3339 UTC to the second.
struct renewalStatus {
  std::string State;
  std::string CheckedAt;
  std::string ValidUntil;

  static constexpr auto jsonFields() {
    using base::json::field;
    return std::make_tuple(field("state", &renewalStatus::State),
                           field("checked_at", &renewalStatus::CheckedAt),
                           field("valid_until", &renewalStatus::ValidUntil));
  }
};

// A PKCS #10 request with subject CN=`deviceID` for the signer's key, signed
// with SHA-256 and PKCS #1 v1.5 and verified before it is returned as PEM.
base::Result<std::string> createDeviceCSR(const std::string& deviceID, cngSigner* signer);

// Sends the enrollment request with the one-time token as bearer token.
// `response` holds whatever was decoded, also when an error is returned. The
// state is "pending" or "approved"; certificate and authority may be empty
// while pending.
base::Error requestEnrollment(const base::Context& ctx, platform::HttpClient& client,
                              std::string_view origin, std::string_view token,
                              const std::string& deviceID, const std::string& csr,
                              const std::string& hostname, const std::string& rustdeskID,
                              int64_t serverID, EnrollmentResponse& response);

// Checks an approved certificate and its authority, in this order: the
// authority is one PEM certificate whose DER hashes to `authorityPin` and is
// a certificate authority; the certificate is one PEM certificate for
// `deviceID` and the signer's key, chaining directly to the authority, valid
// at `now` and usable for client authentication (a certificate without an
// extended key usage extension is unrestricted). Returns it parsed.
base::Result<x509::Certificate> validateEnrollment(std::string_view state,
                                                   std::string_view certificatePEM,
                                                   std::string_view authorityPEM,
                                                   const std::string& deviceID,
                                                   std::string_view authorityPin, cngSigner* signer,
                                                   platform::WallTime now);

struct RenewalOutcome {
  // The new certificate when the server issued one (already stored).
  std::optional<x509::Certificate> renewed;
  // The identity as stored after the call.
  DeviceState identity;
};

// Asks the executor origin for a renewal once. An issued certificate is
// validated against the stored authority, must differ from the stored one
// and expire later; it is stored in "identity.json", then "renewal-status
// .json" records it as awaiting confirmation. "not_due" and "pending" only
// record the status with the stored certificate's expiry.
base::Result<RenewalOutcome> renewIdentity(const base::Context& ctx, platform::HttpClient& client,
                                           std::string_view executorOrigin,
                                           const std::string& stateDir, cngSigner* signer,
                                           const DeviceState& identity,
                                           std::string_view authorityPin, platform::WallTime now);

// Replaces "renewal-status.json" of `stateDir`.
base::Error writeRenewalStatus(const std::string& stateDir, const renewalStatus& status);

}  // namespace identity
