/*
 * Builds and checks the device certificate material. createDeviceCSR makes a signing request from
 * the signer's key and verifies it, requestEnrollment posts it with the one-time token, and
 * validateEnrollment accepts a returned certificate only when the authority pin, subject, key and
 * chain all match. renewIdentity runs the same checks on the stored certificate, posts a renewal
 * request with no data, and on an issued reply stores the new certificate before it records the
 * renewal status.
 */
#include "identity/enrollment.h"

#include "base/encoding.h"
#include "base/time_format.h"
#include "base/validators.h"
#include "base/winpath.h"
#include "product/local_state.h"
#include "transport/transport.h"
#include "x509/chain.h"
#include "x509/pem.h"
#include "x509/request.h"

namespace identity {

namespace {

// Has no fields, so the renewal post sends a body that carries no data.
struct EmptyRequest {
  static constexpr auto jsonFields() { return std::make_tuple(); }
};

// The DER of the single "CERTIFICATE" block of `text`: text before the block
// is ignored, only white space may follow it.
base::Result<std::vector<uint8_t>> singleCertificateBlock(std::string_view text) {
  // Text before the first block is skipped, but a second block, or anything other than white space
  // after the first block's end, makes the text invalid.
  auto block = x509::pemDecodeFirst(text);
  if (!block.ok() || block->type != x509::kPemCertificate ||
      !base::onlyWhiteSpace(text.substr(block->end)))
    return base::Error::New("not one certificate block");
  return std::move(block->bytes);
}

}  // namespace

base::Result<std::string> createDeviceCSR(const std::string& deviceID, cngSigner* signer) {
  if (!base::validDeviceID(deviceID) || signer == nullptr)
    return base::Error::New(kInvalidCSRIdentity);
  auto spki = publicKeySPKI(signer->Public());
  // Each failure while building the request becomes this one error, and the underlying cause is
  // not passed on.
  if (!spki.ok()) return base::Error::New(kCSRSigningFailed);
  const auto crypto = platform::systemCrypto();
  auto der = x509::createCertificateRequest(crypto, deviceID, *spki, signer->digestSigner(),
                                            x509::HashAlgorithm::Sha256, {});
  if (!der.ok()) return base::Error::New(kCSRSigningFailed);
  auto parsed = x509::parseCertificateRequest(*der);
  // The new request is parsed and its signature checked before it is handed out, so a signer that
  // produced a bad signature is caught here and not at the server.
  if (!parsed.ok() || x509::verifyCertificateRequest(crypto, *der))
    return base::Error::New(kInvalidCSRSignature);
  return x509::pemEncode(x509::kPemCertificateRequest, *der);
}

base::Error requestEnrollment(const base::Context& ctx, platform::HttpClient& client,
                              std::string_view origin, std::string_view token,
                              const std::string& deviceID, const std::string& csr,
                              const std::string& hostname, const std::string& rustdeskID,
                              int64_t serverID, EnrollmentResponse& response) {
  // All fields are checked before any network call; a server ID of zero or less is refused.
  if (token.empty() || deviceID.empty() || csr.empty() || hostname.empty() || rustdeskID.empty() ||
      serverID <= 0)
    return base::Error::New(kIncompleteEnrollment);
  EnrollmentRequest request{deviceID, csr, hostname, rustdeskID, serverID};
  if (auto err = transport::postJSON(ctx, client, origin, kEnrollmentPath, token, request, response))
    return err;
  if (response.State != kEnrollmentPending && response.State != kEnrollmentApproved)
    return base::Error::New(kUnexpectedEnrollmentState);
  return base::Error();
}

base::Result<x509::Certificate> validateEnrollment(std::string_view state,
                                                   std::string_view certificatePEM,
                                                   std::string_view authorityPEM,
                                                   const std::string& deviceID,
                                                   std::string_view authorityPin, cngSigner* signer,
                                                   platform::WallTime now) {
  if (state != kEnrollmentApproved || signer == nullptr)
    return base::Error::New(kEnrollmentNotApproved);

  auto authorityDer = singleCertificateBlock(authorityPEM);
  if (!authorityDer.ok()) return base::Error::New(kInvalidAuthorityPEM);
  auto hash = platform::digest(platform::HashAlgorithm::Sha256, *authorityDer);
  // The pin is compared as an exact string with hexEncode's output, so a pin in another letter
  // case or with separators does not match.
  if (!hash.ok() || base::hexEncode(*hash) != authorityPin)
    return base::Error::New(kAuthorityPinMismatch);
  auto authority = x509::parseCertificate(*authorityDer);
  if (!authority.ok() || !authority->isCA) return base::Error::New(kInvalidAuthority);

  auto certificateDer = singleCertificateBlock(certificatePEM);
  if (!certificateDer.ok()) return base::Error::New(kInvalidCertificatePEM);
  auto certificate = x509::parseCertificate(*certificateDer);
  if (!certificate.ok() || certificate->subjectCommonName != deviceID)
    return base::Error::New(kWrongDeviceCertificate);

  auto signerKey = publicKeySPKI(signer->Public());
  // The certificate's key must be byte-equal to the signer's SPKI, so the certificate belongs to
  // the key this device holds.
  if (!signerKey.ok() || certificate->spkiDer != *signerKey)
    return base::Error::New(kCertificateKeyMismatch);

  // A non-empty error from chain verification means refusal, and its detail is replaced by one
  // fixed message.
  if (x509::verifyCertificateChain(platform::systemCrypto(), *certificateDer, *authorityDer, now,
                                   x509::kEkuClientAuth))
    return base::Error::New(kUntrustedDeviceCertificate);
  return std::move(*certificate);
}

base::Error writeRenewalStatus(const std::string& stateDir, const renewalStatus& status) {
  return product::writeLocalJSON(base::winpath::join(stateDir, kRenewalStatusFile), status);
}

base::Result<RenewalOutcome> renewIdentity(const base::Context& ctx, platform::HttpClient& client,
                                           std::string_view executorOrigin,
                                           const std::string& stateDir, cngSigner* signer,
                                           const DeviceState& identity,
                                           std::string_view authorityPin, platform::WallTime now) {
  // The stored certificate goes through the full enrollment checks first, with the approved state
  // passed in so the state check passes. A stored certificate that no longer validates at `now`
  // stops renewal before any request is sent.
  auto stored = validateEnrollment(kEnrollmentApproved, identity.Certificate, identity.Authority,
                                   identity.DeviceID, authorityPin, signer, now);
  if (!stored.ok()) return stored.error();

  renewalReply reply;
  if (auto err = transport::postJSON(ctx, client, executorOrigin, kRenewPath, "", EmptyRequest{}, reply))
    return err;

  // The status starts with the server's state and the stored certificate's expiry; only an issued
  // reply changes them.
  renewalStatus status{reply.State, base::formatRFC3339(now),
                       base::formatRFC3339(stored->notAfter)};
  RenewalOutcome outcome;
  outcome.identity = identity;

  if (reply.State == kRenewalIssued) {
    auto renewed = validateEnrollment(kEnrollmentApproved, reply.Certificate, identity.Authority,
                                      identity.DeviceID, authorityPin, signer, now);
    if (!renewed.ok()) return renewed.error();
    // A reply with the same DER, or with a notAfter equal to or before the stored one, is refused
    // before anything is written to disk.
    if (renewed->der == stored->der || renewed->notAfter <= stored->notAfter)
      return base::Error::New(kRenewalNotExtended);
    outcome.identity.Certificate = reply.Certificate;
    // The identity is written before the status. A failed identity write leaves the status file
    // unchanged, while a failed status write leaves the new certificate stored and the call still
    // returns an error.
    if (auto err = storeIdentity(stateDir, outcome.identity)) return err;
    status.State = kRenewalSaved;
    status.ValidUntil = base::formatRFC3339(renewed->notAfter);
    if (auto err = writeRenewalStatus(stateDir, status)) return err;
    outcome.renewed = std::move(*renewed);
    return outcome;
  }
  if (reply.State == kRenewalNotDue || reply.State == kRenewalPending) {
    // A certificate sent with not_due or pending is refused, and no status is written.
    if (!reply.Certificate.empty()) return base::Error::New(kUnexpectedRenewalCertificate);
    if (auto err = writeRenewalStatus(stateDir, status)) return err;
    return outcome;
  }
  // Any other state returns an error without writing a status.
  return base::Error::New(kUnexpectedRenewalState);
}

}  // namespace identity
