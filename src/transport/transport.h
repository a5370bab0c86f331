// The agent's exchanges with the management server: one HTTPS POST of a
// JSON document answered by one JSON document.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "platform/http.h"

namespace transport {

inline constexpr const char* kInvalidOrigin = "invalid HTTPS origin";
inline constexpr const char* kInvalidRequestPayload = "invalid request payload";
inline constexpr const char* kCouldNotCreateRequest = "could not create request";
inline constexpr const char* kRequestFailed = "HTTPS request failed";
inline constexpr const char* kServerRejected = "server rejected request";
inline constexpr const char* kInvalidResponseSize = "invalid response size";
inline constexpr const char* kInvalidJSONResponse = "invalid JSON response";

inline constexpr std::size_t kMaxBodyBytes = 1048576;

// The not-found rejection: a 404 answer. Its text is "server rejected
// request"; callers tell it from other rejections with `err.is(kNotFound)`.
extern const base::ErrorKind kNotFound;

// An absolute https URL with a host, an optional port, no user
// information, no query or fragment, and an empty path or "/".
struct OriginURL {
  std::string host;  // as written (IPv6 in brackets)
  std::string port;  // empty when none
  // "https://host[:port]" followed by `path`.
  std::string withPath(std::string_view path) const;
};
base::Result<OriginURL> originURL(std::string_view text);

// The TLS side of a client: no certificate (enrollment origin) or the device
// certificate with the machine key signer (executor origin).
struct TLSSettings {
  std::optional<platform::ClientIdentity> clientCertificate;
};

// A client for one operation (an agent cycle, a migration step).
base::Result<std::unique_ptr<platform::HttpClient>> newAgentHTTPClient(const TLSSettings& tls);

namespace detail {
// The exchange behind postJSON: `body` is the encoded request; on success the
// answer's body is returned for decoding.
base::Result<std::string> postBody(const base::Context& ctx, platform::HttpClient& client,
                                   std::string_view origin, std::string_view path,
                                   std::string_view bearerToken,
                                   const base::Result<std::string>& body);
}  // namespace detail

// POSTs `request` to `path` on `origin` and fills `response` from a 200
// answer. `bearerToken` is empty for the executor origin.
template <class Req, class Resp>
base::Error postJSON(const base::Context& ctx, platform::HttpClient& client,
                     std::string_view origin, std::string_view path, std::string_view bearerToken,
                     const Req& request, Resp& response) {
  auto body = detail::postBody(ctx, client, origin, path, bearerToken, base::json::encode(request));
  if (!body.ok()) return body.error();
  if (base::json::decode(*body, response, base::json::DecodeMode::ServerReply))
    return base::Error::New(kInvalidJSONResponse);
  return base::Error();
}

}  // namespace transport
