// One HTTPS exchange at a time, with Windows-client meaning: the system's
// trust store, TLS 1.2 or newer, an optional client certificate whose key
// signs through a callback, redirects under the caller's control, a time
// limit bounded by the context, and the proxy from the process environment.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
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

// A client certificate (the DER leaf alone), the signer of its key, and
// the name of that key among the machine keys of the software key storage
// provider. Where the TLS stack signs in this process (the sim), the
// handshake signs through `sign`: RSA-PSS for TLS 1.3, PKCS #1 v1.5 or PSS
// for TLS 1.2. Windows' TLS stack signs with the machine key itself, so
// there the name is required. A named key is opened by its name (never
// searched for among the machine keys) and must hold the certificate's
// public key; otherwise no client is made ("https: client certificate key
// not named", "... not found", "... unavailable (CNG status 0x...)", "...
// does not match the certificate": the provider's status is the code, its
// system text is left out).
struct ClientIdentity {
  std::vector<uint8_t> certificateDer;
  DigestSigner sign;
  std::string keyName;
};

// Asked before each redirect is followed. `target` is the absolute address
// the answer's Location names (a relative reference is resolved against the
// address that was asked; one that names a scheme is passed as written);
// `requestsSoFar` counts the requests of this exchange made so far,
// the first one included (1 at the first redirect). An error refuses the
// redirect: the exchange then fails with kHttpRedirectRefused, and the target
// is never contacted.
using RedirectPolicy =
    std::function<base::Error(const std::string& target, std::size_t requestsSoFar)>;

struct HttpClientSettings {
  std::optional<ClientIdentity> identity;
  // Limit of one whole exchange (connect, TLS, send, headers, body, and every
  // redirect hop together); the caller's context deadline bounds it further.
  std::chrono::milliseconds timeout{30000};
  // Redirects (301, 302, 303, 307 and 308 with a Location header). The
  // client never lets its TLS library follow them: it handles one hop at a
  // time itself.
  //  - no policy and maxRedirects 0: the 3xx answer is returned as it is;
  //  - otherwise each redirect is refused (kHttpRedirectRefused) once
  //    maxRedirects hops were followed, or when the policy refuses it; a
  //    refusing policy with maxRedirects 0 makes every redirect a failure.
  // A followed 303 continues with GET; the other codes keep the method.
  int maxRedirects = 0;
  RedirectPolicy redirectPolicy;
};

struct HttpResponse;

// Receives the final answer's body piece by piece instead of
// HttpResponse::body. An error stops the transfer at once (the exchange
// still returns the response, with `stopped` set; the sink's owner keeps its
// own error).
using BodySink = std::function<base::Error(const uint8_t* data, std::size_t size)>;

// Sees the final answer's status and headers (after every followed redirect)
// before any byte of its body reaches the sink or `body`. An error ends the
// exchange there: no body is read, and the response returns with `stopped`.
using HeadersCheck = std::function<base::Error(const HttpResponse& head)>;

struct HttpRequest {
  std::string method = "POST";
  std::string url;
  // Sent as given. The client adds no Accept-Encoding of its own and never
  // decodes a compressed body: a body arrives exactly as the server sent it.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The body is read up to this many bytes plus one; the response says when
  // more came (with a sink too: it receives at most this many plus one).
  std::size_t maxResponseBytes = 1 << 20;
  // Optional streaming of the final answer (see above); without a sink the
  // body is collected in HttpResponse::body.
  HeadersCheck onHeaders;
  BodySink bodySink;
};

struct HttpResponse {
  int status = 0;
  // Header names in lower case; a repeated header keeps its last value.
  std::map<std::string, std::string> headers;
  // The length the answer announced (Content-Length), or nullopt when it
  // announced none (a chunked body, or one that ends with the connection).
  std::optional<uint64_t> contentLength;
  // The body when the request had no sink.
  std::string body;
  // Bytes of the body received (given to the sink, or kept in `body`).
  uint64_t bodyBytes = 0;
  // True when the body was longer than maxResponseBytes: maxResponseBytes + 1
  // bytes were received and the rest was not read.
  bool bodyTooLarge = false;
  // True when the headers came but reading the body failed (connection
  // lost, time limit, cancel): what arrived was received.
  bool bodyIncomplete = false;
  // True when onHeaders or the sink ended the transfer.
  bool stopped = false;
};

// Why an exchange produced no response.
extern const base::ErrorKind kHttpRequestInvalid;   // the request cannot be made as given
extern const base::ErrorKind kHttpRedirectRefused;  // a redirect outside the settings
extern const base::ErrorKind kHttpTransport;        // name, connection, TLS, time, cancel

class HttpClient {
 public:
  struct State;
  static base::Result<std::unique_ptr<HttpClient>> create(const HttpClientSettings& settings);
  ~HttpClient();

  // Sends one request and follows redirects as the settings allow. A
  // response of any status is a success here; failures to get one carry
  // kHttpTransport or kHttpRedirectRefused. A request that cannot be made
  // as given fails with kHttpRequestInvalid before anything is sent: its
  // URL is not an absolute https address with a host (control characters
  // and spaces, user information and a port outside 1..65535 included),
  // its method is not a token, or a header's name is not a token or its
  // value holds a control character other than tab. The proxy comes from
  // the process environment (HTTPS_PROXY, NO_PROXY).
  base::Result<HttpResponse> exchange(const base::Context& ctx, const HttpRequest& request);

  // Releases idle connections.
  void closeIdleConnections();

 private:
  explicit HttpClient(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace platform
