/*
 * Masks and stores request records. Each add turns the record into one JSON line, masks the
 * Authorization value and every registered secret, appends the line to the file, and keeps the
 * full, unmasked record in memory. One mutex guards the secrets, the entries and the file append.
 * maskedLine takes that mutex itself, so add formats the line before taking it.
 */
#include "request_log.h"

#include <openssl/objects.h>

#include <fstream>

namespace devserver {

std::string_view listenerName(Listener listener) {
  switch (listener) {
    case Listener::Enrollment:
      return "enrollment";
    case Listener::Executor:
      return "executor";
    case Listener::RedirectTarget:
      return "redirect-target";
    case Listener::Admin:
      return "admin";
  }
  // Reached only for a value outside the enumerators.
  return "unknown";
}

void RequestLog::addSecret(std::string secret) {
  // An empty text would match at every position, so it is ignored.
  if (secret.empty()) return;
  std::lock_guard lock(mutex_);
  secrets_.push_back(std::move(secret));
}

nlohmann::json RequestLog::maskedJson(const RequestRecord& r) {
  std::string auth;
  if (!r.authorization.empty()) {
    // "Bearer abc" -> "Bearer ***"; a value with no space becomes "***".
    auto space = r.authorization.find(' ');
    auth = space == std::string::npos ? "***" : r.authorization.substr(0, space) + " ***";
  }
  nlohmann::json j = {
      {"time", r.time},
      {"listener", listenerName(r.listener)},
      {"method", r.method},
      {"path", r.path},
      {"authorization", auth},
      {"x_enrollment_protocol", r.enrollmentProtocol},
      {"content_type", r.contentType},
      {"body", r.body},
      {"tls_version", r.tlsVersion},
      {"peer_cn", r.peerCommonName},
      {"peer_cert_sha256", r.peerCertificateSha256},
      {"peer_signature_nid", r.peerSignatureNid},
      {"peer_signature_type", r.peerSignatureNid ? OBJ_nid2sn(r.peerSignatureNid) : ""},
      {"status", r.status},
  };
  return j;
}

std::string RequestLog::maskedLine(const RequestRecord& record) const {
  // Bodies are not guaranteed UTF-8; replace bad bytes rather than fail.
  std::string line =
      maskedJson(record).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::lock_guard lock(mutex_);
  for (const auto& s : secrets_) {
    // The search resumes three characters after the match, just past the inserted "***".
    for (auto at = line.find(s); at != std::string::npos; at = line.find(s, at + 3))
      line.replace(at, s.size(), "***");
  }
  return line;
}

void RequestLog::add(RequestRecord record) {
  std::string line = maskedLine(record);
  std::lock_guard lock(mutex_);
  // The file is opened for each add; if the open fails, the line is lost while the record is still
  // kept in memory.
  std::ofstream out(filePath_, std::ios::app | std::ios::binary);
  out << line << '\n';
  entries_.push_back(std::move(record));
}

std::vector<RequestRecord> RequestLog::entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

std::vector<RequestRecord> RequestLog::entriesFor(Listener listener, std::string_view path) const {
  std::lock_guard lock(mutex_);
  std::vector<RequestRecord> out;
  for (const auto& e : entries_)
    if (e.listener == listener && e.path == path) out.push_back(e);
  return out;
}

std::size_t RequestLog::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

void RequestLog::clearMemory() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

}  // namespace devserver
