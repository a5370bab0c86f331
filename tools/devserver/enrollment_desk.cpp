/*
 * Implements the enrollment desk. enroll parses the JSON body, checks that the CSR is self-signed
 * with CN equal to the device identifier, and parks unapproved devices in a pending list unless
 * auto-approve is on. Otherwise it signs the CSR's key through issue. renew reads the caller's
 * client certificate from the request and answers according to the current RenewalAnswer,
 * reissuing for the same key and CN at a chosen expiry where needed. One mutex guards approvals,
 * knobs, lifetime and the lazily made foreign key and authority. issue copies the fault and
 * lifetime under that lock and signs outside it.
 */
#include "enrollment_desk.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <ctime>
#include <map>

#include "devserver.h"

namespace devserver {
namespace {

using Clock = std::chrono::system_clock;
// kHour backdates notBefore on every issued certificate and shifts renewal expiries. kDay sets the
// Expired window and the renewal offsets.
constexpr auto kHour = std::chrono::hours(1);
constexpr auto kDay = std::chrono::hours(24);

// The identifier certificates of the "other-cn" fault name.
constexpr const char* kOtherDeviceA = "6b1e2c3d-4f5a-4b6c-9d7e-8f9a0b1c2d3e";
constexpr const char* kOtherDeviceB = "7c2f3d4e-5a6b-4c7d-8e9f-0a1b2c3d4e5f";

// Every validation failure becomes a 400 whose JSON "error" carries the reason text.
Reply badRequest(const std::string& why) { return {400, {{"error", why}}}; }

// Deleter so a unique_ptr can own the parsed request and free it on every early return.
struct ReqFree {
  void operator()(X509_REQ* p) const { X509_REQ_free(p); }
};

// The enrollment request as the wire carries it.
struct WireEnrollment {
  std::string deviceID, csr, hostname, rustdeskID;
  // Filled only with a positive integer; readEnrollment rejects zero, negatives and non-integers.
  int64_t serverID = 0;
};

// Parsing without exceptions yields a discarded value on bad JSON, which fails the object test.
// Each of the four string fields must be present, a string and non-empty, and the error names the
// first one missing. initial_server_id must be an integer above zero, so 0, -3 or "5" are refused.
base::Result<WireEnrollment> readEnrollment(const std::string& body) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_object()) return base::Error::New("body is not a JSON object");
  WireEnrollment w;
  for (auto [key, out] : {std::pair<const char*, std::string*>{"device_id", &w.deviceID},
                          {"csr_text", &w.csr},
                          {"hostname", &w.hostname},
                          {"rustdesk_id", &w.rustdeskID}}) {
    if (!j.contains(key) || !j[key].is_string() || j[key].get<std::string>().empty())
      return base::Error::New(std::string("missing \"") + key + "\"");
    *out = j[key].get<std::string>();
  }
  if (!j.contains("initial_server_id") || !j["initial_server_id"].is_number_integer() ||
      j["initial_server_id"].get<int64_t>() <= 0)
    return base::Error::New("missing \"initial_server_id\"");
  w.serverID = j["initial_server_id"].get<int64_t>();
  return w;
}

// The public key of a PEM request whose signature verifies and whose
// subject CN is `commonName`.
base::Result<PKeyPtr> csrKey(const std::string& pem, const std::string& commonName) {
  // The memory BIO reads the PEM text in place, so pem must outlive bio; both are freed on every
  // return.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), int(pem.size())),
                                                BIO_free);
  std::unique_ptr<X509_REQ, ReqFree> req(
      bio ? PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!req) return opensslError("read CSR");
  PKeyPtr key(X509_REQ_get_pubkey(req.get()));
  // Verifying with the request's own public key proves the sender holds the matching private key.
  if (!key || X509_REQ_verify(req.get(), key.get()) != 1) return opensslError("verify CSR");
  X509_NAME* name = X509_REQ_get_subject_name(req.get());
  // Searching from -1 finds the first CN entry only; later CN entries are never compared.
  int at = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (at < 0) return base::Error::New("CSR has no common name");
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at)));
  // A failed conversion gives an empty CN. readEnrollment forces a non-empty device identifier, so
  // that request is refused below.
  std::string cn = n >= 0 ? std::string(reinterpret_cast<char*>(utf8), size_t(n)) : "";
  OPENSSL_free(utf8);
  if (cn != commonName) return base::Error::New("CSR common name is not the device identifier");
  return key;
}

// ASN1_TIME_to_tm yields a UTC broken-down time, so timegm, not mktime, turns it into a time
// point.
Clock::time_point notAfterOf(const X509* cert) {
  std::tm tm{};
  ASN1_TIME_to_tm(X509_get0_notAfter(cert), &tm);
  return Clock::from_time_t(timegm(&tm));
}

}  // namespace

// Unknown names give nullopt so a caller can refuse them instead of falling back to a default.
std::optional<IssueFault> issueFaultFromName(const std::string& name) {
  static const std::map<std::string, IssueFault> kNames = {
      {"none", IssueFault::None},
      {"expired", IssueFault::Expired},
      {"other-cn", IssueFault::OtherCommonName},
      {"other-key", IssueFault::OtherKey},
      {"intermediate", IssueFault::ThroughIntermediate},
      {"other-authority", IssueFault::OtherAuthority},
      {"server-auth-only", IssueFault::ServerAuthOnly},
  };
  auto it = kNames.find(name);
  if (it == kNames.end()) return std::nullopt;
  return it->second;
}

std::optional<RenewalAnswer> renewalAnswerFromName(const std::string& name) {
  static const std::map<std::string, RenewalAnswer> kNames = {
      {"not_due", RenewalAnswer::NotDue},
      {"pending", RenewalAnswer::Pending},
      {"issued", RenewalAnswer::Issued},
      {"same-certificate", RenewalAnswer::SameCertificate},
      {"earlier-expiry", RenewalAnswer::EarlierExpiry},
      {"not_due-with-certificate", RenewalAnswer::NotDueWithCertificate},
      {"unknown-state", RenewalAnswer::UnknownState},
  };
  auto it = kNames.find(name);
  if (it == kNames.end()) return std::nullopt;
  return it->second;
}

EnrollmentDesk::EnrollmentDesk(const TestAuthority& authority, bool autoApprove)
    : authority_(authority), autoApprove_(autoApprove) {}

// Approving also works for a device that never asked: its first enroll then issues at once.
void EnrollmentDesk::approve(const std::string& deviceID) {
  std::lock_guard lock(mutex_);
  approved_.insert(deviceID);
  pending_.erase(std::remove(pending_.begin(), pending_.end(), deviceID), pending_.end());
}

void EnrollmentDesk::setAutoApprove(bool on) {
  std::lock_guard lock(mutex_);
  autoApprove_ = on;
}

bool EnrollmentDesk::autoApprove() const {
  std::lock_guard lock(mutex_);
  return autoApprove_;
}

std::vector<std::string> EnrollmentDesk::pendingDevices() const {
  std::lock_guard lock(mutex_);
  return pending_;
}

void EnrollmentDesk::setIssueFault(IssueFault fault) {
  std::lock_guard lock(mutex_);
  fault_ = fault;
}

void EnrollmentDesk::setRenewalAnswer(RenewalAnswer answer) {
  std::lock_guard lock(mutex_);
  renewal_ = answer;
}

void EnrollmentDesk::setLifetime(std::chrono::seconds lifetime) {
  std::lock_guard lock(mutex_);
  lifetime_ = lifetime;
}

// Default validity runs from an hour ago to notAfter, or to now + lifetime when notAfter is empty.
// The fault can replace the dates, the CN, the key or the signer.
base::Result<EnrollmentDesk::Issued> EnrollmentDesk::issue(
    EVP_PKEY* key, const std::string& commonName, std::optional<Clock::time_point> notAfter) {
  IssueFault fault;
  std::chrono::seconds lifetime;
  {
    std::lock_guard lock(mutex_);
    fault = fault_;
    lifetime = lifetime_;
  }
  auto now = Clock::now();
  Clock::time_point from = now - kHour;
  Clock::time_point until = notAfter.value_or(now + lifetime);
  std::string cn = commonName;
  IssueOptions options;
  const TestAuthority* signer = &authority_;
  switch (fault) {
    case IssueFault::None:
      break;
    case IssueFault::Expired:
      // Expired overrides any notAfter given by renew as well, so renewals also come back expired.
      from = now - 2 * kDay;
      until = now - kDay;
      break;
    case IssueFault::OtherCommonName:
      // Swapping between two fixed identifiers guarantees a CN different from the request's.
      // Device A gets B, and any other device gets A.
      cn = commonName == kOtherDeviceA ? kOtherDeviceB : kOtherDeviceA;
      break;
    case IssueFault::OtherKey: {
      std::lock_guard lock(mutex_);
      // Made once, on first use, and reused for every later OtherKey issue. Creating it under the
      // lock prevents two threads from making two keys.
      if (!otherKey_) {
        auto key = generateRsaKey(2048);
        if (!key.ok()) return key.error();
        otherKey_ = std::move(*key);
      }
      // Only this local pointer changes; the caller's key is untouched.
      key = otherKey_.get();
      break;
    }
    case IssueFault::ThroughIntermediate:
      options.throughIntermediate = true;
      break;
    case IssueFault::OtherAuthority: {
      std::lock_guard lock(mutex_);
      // Created once, like otherKey_, so all foreign certificates share one foreign root.
      if (!otherAuthority_) {
        auto other = TestAuthority::ephemeral("foreign development CA");
        if (!other.ok()) return other.error();
        otherAuthority_ = std::move(*other);
      }
      signer = otherAuthority_.get();
      break;
    }
    case IssueFault::ServerAuthOnly:
      options.extendedKeyUsage = "serverAuth";
      break;
  }
  auto cert = signer->issueClientCertificate(key, cn, from, until, options);
  if (!cert.ok()) return cert.error();
  // The authority PEM comes from the actual signer, so OtherAuthority answers with the foreign
  // root.
  return Issued{cert->pem, signer->caPem()};
}

// Body and CSR are checked before approval, so malformed requests never enter the pending list.
Reply EnrollmentDesk::enroll(const RequestRecord& request) {
  auto wire = readEnrollment(request.body);
  if (!wire.ok()) return badRequest(wire.error().text());
  auto key = csrKey(wire->csr, wire->deviceID);
  if (!key.ok()) return badRequest("invalid CSR: " + key.error().text());
  {
    std::lock_guard lock(mutex_);
    // With auto-approve off, device X asking twice gets "pending" both times but appears once in
    // pending_. After approve(X), its next request is signed.
    if (!autoApprove_ && !approved_.count(wire->deviceID)) {
      if (std::find(pending_.begin(), pending_.end(), wire->deviceID) == pending_.end())
        pending_.push_back(wire->deviceID);
      return {200, {{"state", "pending"}}};
    }
  }
  // Signing happens outside the lock held just above; issue takes the lock itself.
  auto issued = issue(key->get(), wire->deviceID, std::nullopt);
  if (!issued.ok()) return {500, {{"error", issued.error().text()}}};
  return {200,
          {{"state", "approved"},
           {"certificate", issued->certificatePem},
           {"authority", issued->authorityPem}}};
}

Reply EnrollmentDesk::renew(const RequestRecord& request) {
  // The identity comes only from the TLS peer certificate. A missing or unparsable one answers 401
  // before any knob is read.
  auto current = parseCertificateDer(request.peerCertificateDer);
  if (!current.ok()) return {401, {{"error", "no client certificate"}}};
  RenewalAnswer answer;
  {
    std::lock_guard lock(mutex_);
    answer = renewal_;
  }
  const std::string cn = subjectCommonName(current->get());
  // The key is borrowed from current, which outlives every issuedReply call below.
  EVP_PKEY* key = X509_get0_pubkey(current->get());
  const Clock::time_point oldExpiry = notAfterOf(current->get());
  // Renewed certificates keep the caller's key and CN, and the current issue fault still applies.
  auto issuedReply = [&](const std::string& state, Clock::time_point notAfter) -> Reply {
    auto issued = issue(key, cn, notAfter);
    if (!issued.ok()) return {500, {{"error", issued.error().text()}}};
    return {200, {{"state", state}, {"certificate", issued->certificatePem}}};
  };
  switch (answer) {
    case RenewalAnswer::NotDue:
      return {200, {{"state", "not_due"}}};
    case RenewalAnswer::Pending:
      return {200, {{"state", "pending"}}};
    case RenewalAnswer::UnknownState:
      return {200, {{"state", "revoked"}}};
    case RenewalAnswer::SameCertificate:
      return {200, {{"state", "issued"}, {"certificate", certificatePem(current->get())}}};
    case RenewalAnswer::EarlierExpiry:
      // One hour before the caller's own expiry, yet labelled "issued".
      return issuedReply("issued", oldExpiry - kHour);
    case RenewalAnswer::NotDueWithCertificate:
      // A day past the old expiry, while the state still says "not_due".
      return issuedReply("not_due", oldExpiry + kDay);
    case RenewalAnswer::Issued: {
      std::chrono::seconds lifetime;
      {
        std::lock_guard lock(mutex_);
        lifetime = lifetime_;
      }
      // Always strictly later than the certificate it replaces.
      return issuedReply("issued", std::max(Clock::now() + lifetime, oldExpiry + kDay));
    }
  }
  // The switch names every listed answer; this line runs only for a value outside them.
  return {500, {{"error", "unhandled renewal answer"}}};
}

}  // namespace devserver
