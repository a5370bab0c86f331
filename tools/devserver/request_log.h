// Every request the development server answered: kept in memory with all
// details for test assertions, and appended to a JSON-lines file in the data
// directory with secrets masked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace devserver {

enum class Listener { Enrollment, Executor, RedirectTarget, Admin };

// "enrollment", "executor", "redirect-target", "admin".
std::string_view listenerName(Listener listener);

struct RequestRecord {
  Listener listener = Listener::Executor;
  std::string time;  // RFC 3339 UTC, when the request arrived
  std::string method;
  std::string path;
  // The headers that matter, verbatim ("" when absent).
  std::string authorization;
  std::string enrollmentProtocol;
  std::string contentType;
  std::string body;
  // TLS facts of the connection that carried the request.
  std::string tlsVersion;                   // "TLSv1.2", "TLSv1.3"
  std::string peerCommonName;               // client certificate's subject CN
  std::string peerCertificateSha256;        // lower-case hex over the client certificate's DER
  std::vector<uint8_t> peerCertificateDer;  // the client certificate itself (not logged)
  int peerSignatureNid = 0;  // NID of the client's handshake signature type, 0 when none
  int status = 0;            // the status answered
};

class RequestLog {
 public:
  // File name inside the data directory.
  static constexpr const char* kFileName = "requests.jsonl";

  explicit RequestLog(std::string filePath) : filePath_(std::move(filePath)) {}

  // Texts that never reach the file (bearer tokens): every occurrence in a
  // line is replaced by "***".
  void addSecret(std::string secret);

  void add(RequestRecord record);
  std::vector<RequestRecord> entries() const;
  // The requests for one path on one listener, oldest first.
  std::vector<RequestRecord> entriesFor(Listener listener, std::string_view path) const;
  std::size_t size() const;
  // Forgets the in-memory entries; the file keeps its lines.
  void clearMemory();

  const std::string& filePath() const { return filePath_; }

  // The on-disk form of `record`: the Authorization value becomes
  // "Bearer ***" (or "***" for other schemes).
  static nlohmann::json maskedJson(const RequestRecord& record);
  // Like maskedJson, dumped to one line, with every secret masked as well.
  std::string maskedLine(const RequestRecord& record) const;

 private:
  std::string filePath_;
  mutable std::mutex mutex_;
  std::vector<std::string> secrets_;
  std::vector<RequestRecord> entries_;
};

}  // namespace devserver
