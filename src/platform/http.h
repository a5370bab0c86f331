// One HTTPS exchange at a time, with Windows-client meaning: the system's
// trust store, TLS 1.2 or newer, an optional client certificate whose key
// signs through a callback, redirects under the caller's control, a time
// limit bounded by the context, and the proxy from the process environment.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "platform/crypto.h"

namespace platform {

// A client certificate (the DER leaf alone) and the signer of its key. The
// TLS handshake signs through `sign`: RSA-PSS for TLS 1.3, PKCS #1 v1.5 or
// PSS for TLS 1.2.
struct ClientIdentity {
  std::vector<uint8_t> certificateDer;
  DigestSigner sign;
};

struct HttpClientSettings {
  std::optional<ClientIdentity> identity;
  // Limit of one whole exchange (connect, TLS, send, headers, body); the
  // caller's context deadline bounds it further.
  std::chrono::milliseconds timeout{30000};
  // 0: redirects are never followed; the 3xx answer is returned as it is.
  int maxRedirects = 0;
  // With redirects: the only hosts a redirect may lead to (https, port 443).
  std::vector<std::string> redirectHosts;
};

struct HttpRequest {
  std::string method = "POST";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The body is read up to this many bytes plus one; the response says when
  // more came.
  std::size_t maxResponseBytes = 1 << 20;
};

struct HttpResponse {
  int status = 0;
  // Header names in lower case.
  std::map<std::string, std::string> headers;
  std::string body;
  // True when the body was longer than maxResponseBytes; `body` then holds
  // maxResponseBytes + 1 bytes and the rest was not read.
  bool bodyTooLarge = false;
  // True when the headers came but reading the body failed (connection
  // lost, time limit, cancel): `body` holds what arrived.
  bool bodyIncomplete = false;
};

// Why an exchange produced no response.
extern const base::ErrorKind kHttpRedirectRefused;  // a redirect outside the settings
extern const base::ErrorKind kHttpTransport;        // name, connection, TLS, time, cancel

class HttpClient {
 public:
  struct State;
  static base::Result<std::unique_ptr<HttpClient>> create(const HttpClientSettings& settings);
  ~HttpClient();

  // Sends one request. A response of any status is a success here; failures
  // to get one carry kHttpTransport or kHttpRedirectRefused.
  base::Result<HttpResponse> exchange(const base::Context& ctx, const HttpRequest& request);

  // Releases idle connections.
  void closeIdleConnections();

 private:
  explicit HttpClient(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace platform
