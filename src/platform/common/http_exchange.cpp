/*
 * Carries one HTTPS exchange through its redirects. exchange validates the caller's request once,
 * then loops: each pass checks the address, calls the hop function, and either returns the
 * response or resolves the Location with redirectTarget and goes again, all under one shared time
 * limit. HopReader is fed a status, header lines, the end of the head and body chunks; a new
 * status line resets it, and it remembers whether it ended the transfer on purpose so finish can
 * tell a deliberate stop from a broken transfer. checkClientKey separately compares a stored key's
 * public part with a certificate's.
 */
#include "platform/common/http_exchange.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <utility>
#include <vector>

#include "platform/crypto.h"
#include "platform/keys.h"

namespace platform {

const base::ErrorKind kHttpRequestInvalid{"https request invalid"};
const base::ErrorKind kHttpRedirectRefused{"redirect refused"};
const base::ErrorKind kHttpTransport{"https transport"};

namespace http {

namespace {

// ASCII-only lowering, so the result does not depend on the C locale.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return out;
}

// Trims only spaces and tabs; an all-blank string yields an empty view.
std::string_view trim(std::string_view s) {
  std::size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  std::size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

bool isAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// True when `ref` starts with a scheme and its colon.
bool namesScheme(std::string_view ref) {
  // A letter, then letters, digits, '+', '-' or '.', up to a colon: "a+b:x" is true, while "1a:",
  // "ab/c:" and any string with no colon are false.
  if (ref.empty() || !isAlpha(ref[0])) return false;
  for (std::size_t i = 1; i < ref.size(); ++i) {
    char c = ref[i];
    if (c == ':') return true;
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return false;
}

base::Error unusableLocation() {
  return base::Error::Kind(kHttpRedirectRefused, "https: unusable redirect location");
}

// An absolute address in its parts; `query` keeps its "?" and is empty when
// there is none.
struct Address {
  std::string scheme;
  std::string authority;
  std::string path;
  std::string query;
};

std::optional<Address> splitAddress(std::string_view url) {
  std::size_t colon = url.find("://");
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  Address a;
  a.scheme = std::string(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 3);
  rest = rest.substr(0, rest.find('#'));
  std::size_t end = rest.find_first_of("/?");
  a.authority = std::string(rest.substr(0, end));
  if (a.authority.empty()) return std::nullopt;
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  std::size_t q = rest.find('?');
  a.path = std::string(rest.substr(0, q));
  if (q != std::string_view::npos) a.query = std::string(rest.substr(q));
  return a;
}

// Removes "." and ".." segments (RFC 3986, 5.2.4).
std::string removeDotSegments(std::string path) {
  // Worked: for "/a/c/../d", "/a" then "/c" move to out; "/../" drops "/c" back to "/a"; then "/d"
  // gives "/a/d". Leading "../" and "./" are discarded, and ".." past the root empties out rather
  // than failing.
  std::string out;
  while (!path.empty()) {
    if (path.rfind("../", 0) == 0) {
      path.erase(0, 3);
    } else if (path.rfind("./", 0) == 0) {
      path.erase(0, 2);
    } else if (path.rfind("/./", 0) == 0) {
      path.erase(0, 2);
    } else if (path == "/.") {
      path = "/";
    } else if (path.rfind("/../", 0) == 0 || path == "/..") {
      path = path == "/.." ? "/" : path.substr(3);
      std::size_t last = out.rfind('/');
      out.resize(last == std::string::npos ? 0 : last);
    } else if (path == "." || path == "..") {
      path.clear();
    } else {
      std::size_t next = path.find('/', 1);
      out += path.substr(0, next);
      path = next == std::string::npos ? "" : path.substr(next);
    }
  }
  return out;
}

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

// A token of HTTP (RFC 9110, 5.6.2): a method or a header's name.
bool isToken(std::string_view s) {
  // Empty names are refused; only letters, digits and the listed symbols pass, so separators,
  // spaces and non-ASCII bytes fail.
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (isAlpha(static_cast<char>(c)) || isDigit(static_cast<char>(c))) continue;
    if (std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) == std::string_view::npos)
      return false;
  }
  return true;
}

// Why `url` is no address a request can be made for, or "" when it is an
// absolute https address with a host: no spaces or control characters,
// no user information, and a port (when given) in 1..65535.
std::string urlProblem(std::string_view url) {
  // Checked first, so a space anywhere, the query included, fails before the scheme is parsed.
  if (std::any_of(url.begin(), url.end(),
                  [](unsigned char c) { return c == ' ' || isControl(c); }))
    return "invalid URL: space or control character";
  std::size_t colon = url.find("://");
  if (colon == std::string_view::npos || !namesScheme(url.substr(0, colon + 1)))
    return "invalid URL";
  std::string scheme = lower(url.substr(0, colon));
  if (scheme != "https") return "unsupported protocol \"" + scheme + "\"";
  std::string_view authority = url.substr(colon + 3);
  // The authority ends at the first "/", "?" or "#"; any "@" inside it is refused.
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return "invalid URL: user information";
  std::string_view host = authority, port;
  // A bracketed host is read up to "]", and only ":port" may follow it; otherwise the last colon
  // splits host from port.
  if (!authority.empty() && authority[0] == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return "invalid URL: host";
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return "invalid URL: host";
      port = after.substr(1);
    }
  } else if (std::size_t c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  if (host.empty()) return "invalid URL: no host";
  if (!port.empty()) {
    unsigned long value = 0;
    // Checking before each multiply keeps value bounded: "99999999999" holds 99999 after five
    // digits and fails on the sixth without wrapping.
    for (char c : port) {
      if (!isDigit(c) || value > 65535) return "invalid URL: port";
      value = value * 10 + static_cast<unsigned long>(c - '0');
    }
    // Port 0 and five-digit values above 65535 that got past the loop check are refused here.
    if (value == 0 || value > 65535) return "invalid URL: port";
  }
  return {};
}

// The caller's request as it is, before anything is sent.
base::Error checkRequest(const HttpRequest& request) {
  if (std::string problem = urlProblem(request.url); !problem.empty())
    return requestError(problem);
  if (!isToken(request.method)) return requestError("invalid method");
  // Header values may hold tabs but no other control characters, so a CR or LF cannot end a header
  // line early.
  for (const auto& [name, value] : request.headers) {
    if (!isToken(name)) return requestError("invalid header name");
    if (std::any_of(value.begin(), value.end(),
                    [](unsigned char c) { return c != '\t' && isControl(c); }))
      return requestError("invalid value of header " + name);
  }
  return {};
}

// Only https is spoken, on the first request and on every redirect.
base::Error httpsOnly(const std::string& url) {
  // Checked on every pass because a redirect's absolute Location may name another scheme; unlike
  // urlProblem, this failure is a transport error.
  std::size_t colon = url.find("://");
  if (colon == std::string::npos) return transportError("invalid URL");
  std::string scheme = lower(std::string_view(url).substr(0, colon));
  if (scheme != "https") return transportError("unsupported protocol \"" + scheme + "\"");
  return {};
}

}  // namespace

base::Error transportError(std::string_view text) {
  return base::Error::Kind(kHttpTransport, "https: " + std::string(text));
}

base::Error requestError(std::string_view text) {
  return base::Error::Kind(kHttpRequestInvalid, "https: " + std::string(text));
}

namespace {

base::Error clientKeyError(const base::Error& providerError) {
  // A provider error without a code is treated as kNteFail; only kNteBadKeyset gets the not-found
  // wording, and any other status is printed in hex.
  const uint32_t status = providerError.code().value_or(kNteFail);
  if (status == kNteBadKeyset)
    return base::Error::System(status, "https: client certificate key not found");
  char text[80];
  std::snprintf(text, sizeof text, "https: client certificate key unavailable (CNG status 0x%08x)",
                static_cast<unsigned>(status));
  return base::Error::System(status, text);
}

}  // namespace

base::Error checkClientKey(const std::string& keyName, std::span<const uint8_t> spki) {
  // An empty name fails before any provider is opened.
  if (keyName.empty()) return base::Error::New("https: client certificate key not named");
  auto provider = openStorageProvider(kMsKeyStorageProvider, 0);
  if (!provider.ok()) return clientKeyError(provider.error());
  auto key = openKey(*provider, keyName, 0, kNcryptMachineKeyFlag | kNcryptSilentFlag);
  if (!key.ok()) return clientKeyError(key.error());
  // The exported blob is cut to the size the export reports, never grown past 4096 bytes, then
  // turned into a SubjectPublicKeyInfo and compared byte for byte with spki; a failed conversion
  // is reported as a mismatch too.
  std::vector<uint8_t> blob(4096);
  auto size = exportKey(*key, kBcryptRsaPublicBlob, blob, 0);
  if (!size.ok()) return clientKeyError(size.error());
  blob.resize(std::min<std::size_t>(*size, blob.size()));
  auto keySpki = spkiFromRsaPublicBlob(blob);
  if (!keySpki.ok() || !std::equal(keySpki->begin(), keySpki->end(), spki.begin(), spki.end()))
    return base::Error::New("https: client certificate key does not match the certificate");
  return {};
}

bool isRedirectStatus(int status) {
  // Only these statuses count as redirects here; 300 and 304 reach the caller as final responses.
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

base::Result<std::string> redirectTarget(const std::string& base, const std::string& location) {
  // Any byte at or below space, or DEL, makes the location unusable; a reference that names a
  // scheme is returned unchanged, and httpsOnly judges it on the next pass.
  if (location.empty() || std::any_of(location.begin(), location.end(),
                                      [](unsigned char c) { return c <= 0x20 || c == 0x7F; }))
    return unusableLocation();
  if (namesScheme(location)) return location;
  auto b = splitAddress(base);
  if (!b) return unusableLocation();

  // The reference without its fragment, in its parts (RFC 3986, 5.2.2).
  std::string_view ref = std::string_view(location).substr(0, location.find('#'));
  std::string authority = b->authority;
  // A network-path reference keeps the base scheme but replaces the authority: "//h2/x?y" gives
  // authority "h2" and leaves "/x?y" to split below.
  const bool networkPath = ref.rfind("//", 0) == 0;  // "//host/path": another authority
  if (networkPath) {
    std::size_t end = ref.find_first_of("/?", 2);
    authority = std::string(ref.substr(2, end - 2));
    if (authority.empty()) return unusableLocation();
    ref = end == std::string_view::npos ? std::string_view() : ref.substr(end);
  }
  std::size_t q = ref.find('?');
  std::string path(ref.substr(0, q));
  std::string query = q == std::string_view::npos ? std::string() : std::string(ref.substr(q));

  // Absolute and network paths only lose dot segments. A relative path is joined to the base's
  // directory: base path "/a/b" and "c/../d" give "/a/c/../d", then "/a/d".
  if (networkPath || (!path.empty() && path[0] == '/')) {
    path = removeDotSegments(path);
  } else if (path.empty()) {
    // Only a query, or nothing: the address that was asked.
    path = b->path;
    // A query in the reference replaces the base query; a bare "#frag" keeps both the base path
    // and the base query.
    if (q == std::string_view::npos) query = b->query;
  } else {
    std::string dir = b->path.empty() ? "/" : b->path.substr(0, b->path.rfind('/') + 1);
    path = removeDotSegments(dir + path);
  }
  if (path.empty()) path.push_back('/');
  return b->scheme + "://" + authority + path + query;
}

// Each status line starts the response over, so the headers of an interim 1xx answer do not carry
// into the final one.
void HopReader::status(int code) {
  HttpResponse& r = result_.response;
  r.status = code;
  r.headers.clear();
  r.contentLength.reset();
  headDone_ = false;
}

void HopReader::headerLine(std::string_view line) {
  // Lines without a colon or with a blank name are dropped; names are trimmed and lowered, and a
  // repeated name keeps only its last value.
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  std::string name = lower(trim(line.substr(0, colon)));
  if (name.empty()) return;
  result_.response.headers[name] = std::string(trim(line.substr(colon + 1)));
}

HopReader::Next HopReader::headEnd() {
  HttpResponse& r = result_.response;
  // Answers below 200 leave the head open for the next status line.
  if (r.status < 200) return Next::MoreHead;
  headDone_ = true;
  if (auto cl = r.headers.find("content-length"); cl != r.headers.end()) {
    // Decimal digits only, and few enough for 64 bits.
    const std::string& v = cl->second;
    // Nineteen digits always fit: the largest, 9999999999999999999, is below 2^64, so stoull
    // cannot overflow.
    if (v.empty() || v.size() > 19 || !std::all_of(v.begin(), v.end(), isDigit)) {
      unusable_ = transportError("invalid Content-Length");
      ended_ = true;
      return Next::End;
    }
    r.contentLength = std::stoull(v);
  }
  // A 3xx without a Location is delivered as an ordinary response.
  if (hop_.stopAtRedirect && isRedirectStatus(r.status) && r.headers.count("location") != 0) {
    // The redirect's own body is of no interest.
    result_.redirect = true;
    ended_ = true;
    return Next::End;
  }
  // An onHeaders callback returning true stops the transfer before any body; finish still returns
  // the response, marked stopped.
  if (hop_.request.onHeaders && hop_.request.onHeaders(r)) {
    r.stopped = true;
    ended_ = true;
    return Next::End;
  }
  return Next::Body;
}

bool HopReader::body(const void* data, std::size_t size) {
  if (ended_ || !headDone_) return false;
  HttpResponse& r = result_.response;
  const std::size_t cap = hop_.request.maxResponseBytes;
  // Accepts up to one byte beyond the cap so that overflow can be detected: with cap 10, 8 bytes
  // already taken and a chunk of 5, room is 3, bodyBytes becomes 11 and bodyTooLarge is set. The
  // sink or the body receives that extra byte too.
  const std::size_t room = cap + 1 - std::min<uint64_t>(r.bodyBytes, cap + 1);
  const std::size_t take = std::min(size, room);
  // A sink returning true stops the transfer, and the bytes it was handed are not added to
  // bodyBytes.
  if (hop_.request.bodySink) {
    if (hop_.request.bodySink(static_cast<const uint8_t*>(data), take)) {
      r.stopped = true;
      ended_ = true;
      return false;
    }
  } else {
    r.body.append(static_cast<const char*>(data), take);
  }
  r.bodyBytes += take;
  if (r.bodyBytes > cap) {
    r.bodyTooLarge = true;
    ended_ = true;
    return false;
  }
  return true;
}

base::Result<HopResult> HopReader::finish(base::Error transfer) {
  // A bad Content-Length overrides everything; after that, a deliberate stop wins over any
  // transfer error.
  if (unusable_) return unusable_;
  if (ended_) return std::move(result_);
  if (transfer) {
    // A transfer that fails before the head is complete is an error; after the head, the partial
    // response is returned marked bodyIncomplete.
    if (!headDone_) return transfer;
    result_.response.bodyIncomplete = true;
  }
  return std::move(result_);
}

base::Result<HttpResponse> exchange(const base::Context& ctx, const HttpClientSettings& settings,
                                    const HttpRequest& request, const HopFunction& hop) {
  // follow is true when redirects are allowed or a policy exists; the loop below still decides how
  // many redirects are followed.
  const bool follow = settings.maxRedirects > 0 || static_cast<bool>(settings.redirectPolicy);
  // One time limit for the whole exchange, every hop included; the caller's
  // context bounds it further.
  const base::Context limited = ctx.withTimeout(settings.timeout);
  // Uses the caller's own context error when that context ended; otherwise the cause is
  // settings.timeout running out on limited.
  auto ended = [&] {
    base::Error err = ctx.err();
    return transportError(err ? err.text() : "time limit exceeded");
  };
  // A request that cannot be made says so whatever else holds.
  if (auto err = checkRequest(request)) return err;
  // Method and body can change on a 303, so they are held apart from request for each pass.
  std::string url = request.url;
  std::string method = request.method;
  std::string_view body = request.body;
  // requests counts the requests made, the first included: with maxRedirects 2, requests 1 and 2
  // follow their redirects and a redirect on request 3 is refused.
  for (std::size_t requests = 1;; ++requests) {
    if (limited.done()) return ended();
    if (auto err = httpsOnly(url)) return err;
    // A redirect's target is the server's doing: one no request can be
    // made for is an unusable location, not the caller's fault.
    const bool redirected = requests > 1;
    if (redirected && !urlProblem(url).empty()) return unusableLocation();
    auto answer = hop(limited, Hop{request, url, method, body, follow});
    if (!answer.ok()) {
      // A hop error after the limit has passed is reported as the time limit, not as the hop's own
      // failure.
      if (limited.done()) return ended();
      // On a later pass the URL came from the server's Location, so a request the hop calls
      // invalid is reported as an unusable location.
      if (redirected && answer.error().is(kHttpRequestInvalid)) return unusableLocation();
      return answer.error();
    }
    if (!answer->redirect) return std::move(answer->response);

    if (settings.maxRedirects <= 0 ||
        requests > static_cast<std::size_t>(settings.maxRedirects)) {
      // No hop is left: a policy still names its own reason for a target
      // it refuses anyway, so the caller's text reaches its report.
      if (settings.redirectPolicy) {
        auto target = redirectTarget(url, answer->response.headers["location"]);
        if (target.ok())
          if (auto err = settings.redirectPolicy(*target, requests))
            return base::Error::Kind(kHttpRedirectRefused, "https: " + err.text());
      }
      return base::Error::Kind(kHttpRedirectRefused, "https: redirect refused");
    }
    auto next = redirectTarget(url, answer->response.headers["location"]);
    if (!next.ok()) return next.error();
    if (settings.redirectPolicy) {
      if (auto err = settings.redirectPolicy(*next, requests))
        return base::Error::Kind(kHttpRedirectRefused, "https: " + err.text());
    }
    // A 303 turns the next request into a GET without a body; 301, 302, 307 and 308 keep the
    // method and body.
    if (answer->response.status == 303) {
      method = "GET";
      body = {};
    }
    // The resolved target becomes the base against which the next Location is resolved.
    url = std::move(*next);
  }
}

}  // namespace http

}  // namespace platform
