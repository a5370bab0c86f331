#include "transport/transport.h"

namespace transport {

// The kind postBody attaches to a 404 answer, so a caller can tell "not found" from other
// kServerRejected answers.
const base::ErrorKind kNotFound{"not found"};

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Only ASCII letters, digits, '-', '.' and '_' pass; any other byte, non-ASCII included, makes the
// origin invalid.
bool validHostChar(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.' ||
         c == '_';
}

// Checks only the brackets and the character set (hex digits, ':' and '.'), not the address
// structure; the shortest accepted form is four characters, e.g. "[::]".
bool validIPv6Literal(std::string_view s) {
  if (s.size() < 4 || s.front() != '[' || s.back() != ']') return false;
  for (char c : s.substr(1, s.size() - 2))
    if (!(isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.'))
      return false;
  return true;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? char(a[i] + 32) : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

// A request path must be absolute and carry no white space or control
// characters, or no request can be built from it.
bool validRequestPath(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  // '#' is refused as well because it would start a fragment; '?' passes.
  for (unsigned char c : path)
    if (c <= 0x20 || c == 0x7F || c == '#') return false;
  return true;
}

}  // namespace

// The scheme is always written lowercase, whatever case the origin text used; `path` is appended
// unchanged, so callers check it first.
std::string OriginURL::withPath(std::string_view path) const {
  std::string url = "https://" + host;
  if (!port.empty()) url += ":" + port;
  url += path;
  return url;
}

base::Result<OriginURL> originURL(std::string_view text) {
  const auto invalid = [] { return base::Error::New(kInvalidOrigin); };
  constexpr std::string_view kScheme = "https://";
  // The scheme is compared case-insensitively.
  if (text.size() < kScheme.size() || !equalsIgnoreCase(text.substr(0, kScheme.size()), kScheme))
    return invalid();
  std::string_view rest = text.substr(kScheme.size());
  // The authority ends at the first '/', '?' or '#'.
  std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (!tail.empty() && tail != "/") return invalid();  // a longer path, a query or a fragment
  // Any '@' means user information, which is refused.
  if (authority.find('@') != std::string_view::npos) return invalid();

  OriginURL url;
  std::string_view host = authority, port;
  // Bracketed IPv6: "[::1]:8443" gives host "[::1]", brackets kept, and port "8443"; a trailing
  // ':' with no digits is refused.
  if (!authority.empty() && authority.front() == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return invalid();
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return invalid();
      port = after.substr(1);
      if (port.empty()) return invalid();
    }
    if (!validIPv6Literal(host)) return invalid();
  } else {
    // The first colon splits host from port; "h:1:2" yields port "1:2", which the digit check
    // below refuses.
    std::size_t colon = authority.find(':');
    if (colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
      if (port.empty()) return invalid();
    }
    if (host.empty()) return invalid();
    for (char c : host)
      if (!validHostChar(c)) return invalid();
  }
  if (!port.empty()) {
    // Five digits at most keeps `value` far from unsigned overflow. E.g. "00443" gives 443 and is
    // accepted, with the port string kept as "00443"; "0" and "65536" are refused.
    if (port.size() > 5) return invalid();
    unsigned value = 0;
    for (char c : port) {
      if (!isDigit(c)) return invalid();
      value = value * 10 + unsigned(c - '0');
    }
    if (value == 0 || value > 65535) return invalid();
  }
  url.host = std::string(host);
  url.port = std::string(port);
  return url;
}

// Each client gets a 30-second timeout and follows no redirects; the certificate is absent for the
// enrollment origin.
base::Result<std::unique_ptr<platform::HttpClient>> newAgentHTTPClient(const TLSSettings& tls) {
  platform::HttpClientSettings settings;
  settings.identity = tls.clientCertificate;
  settings.timeout = std::chrono::seconds(30);
  settings.maxRedirects = 0;
  return platform::HttpClient::create(settings);
}

namespace detail {

base::Result<std::string> postBody(const base::Context& ctx, platform::HttpClient& client,
                                   std::string_view origin, std::string_view path,
                                   std::string_view bearerToken,
                                   const base::Result<std::string>& body) {
  auto url = originURL(origin);
  if (!url.ok()) return url.error();
  // A failed encoding or a body over kMaxBodyBytes (1048576) is refused before any connection is
  // made.
  if (!body.ok() || body->size() > kMaxBodyBytes) return base::Error::New(kInvalidRequestPayload);
  if (!validRequestPath(path)) return base::Error::New(kCouldNotCreateRequest);

  platform::HttpRequest request;
  request.method = "POST";
  request.url = url->withPath(path);
  request.body = *body;
  request.maxResponseBytes = kMaxBodyBytes;
  request.headers.emplace_back("Content-Type", "application/json");
  // The authorization and protocol headers are only sent when a token is given (the executor
  // origin passes none).
  if (!bearerToken.empty()) {
    request.headers.emplace_back("Authorization", "Bearer " + std::string(bearerToken));
    request.headers.emplace_back("X-Enrollment-Protocol", "3");
  }

  auto answer = client.exchange(ctx, request);
  if (!answer.ok()) {
    // A request the client refuses to make (a bearer token with a line
    // break, say) is the caller's fault; anything else is no response.
    if (answer.error().is(platform::kHttpRequestInvalid))
      return base::Error::New(kCouldNotCreateRequest);
    return base::Error::New(kRequestFailed);
  }
  // A redirect status with a Location header counts as a failed request; the same status without
  // one falls through to kServerRejected.
  const int status = answer->status;
  const bool redirect =
      (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) &&
      answer->headers.count("location");
  if (redirect) return base::Error::New(kRequestFailed);
  if (status == 404) return base::Error::Kind(kNotFound, kServerRejected);
  if (status != 200) return base::Error::New(kServerRejected);
  // The size check comes after the status checks, so a 404 with an oversized body is still
  // reported as not found.
  if (answer->bodyTooLarge || answer->bodyIncomplete) return base::Error::New(kInvalidResponseSize);
  return std::move(answer->body);
}

}  // namespace detail

}  // namespace transport
