// The HTTPS client on WinHTTP. Server certificates are judged by Windows
// against its own trust stores and the URL's host name; TLS 1.2 is the
// minimum; WinHTTP never follows a redirect itself and never decodes a
// compressed body. Only one hop is made here: redirects, the one time limit
// of the whole exchange and how an answer is taken in are the shared
// exchange's (platform/common/http_exchange.h). A hop ends with the
// exchange's context: a watchdog closes the request handle when it ends,
// which makes the pending WinHTTP call return, and every wait of WinHTTP
// is given only what is left of the limit.
//
// The proxy comes from HTTPS_PROXY / https_proxy and NO_PROXY / no_proxy,
// read here because WinHTTP does not look at them: an http:// proxy (the
// scheme may be left out) with optional user:password for basic
// authentication; loopback hosts never go through it; NO_PROXY lists "*",
// host names (matching the name and its subdomains; a leading "." matches
// subdomains only), optionally with ":port", and IP addresses.
//
// A client certificate is bound to its private key the way schannel needs
// it: the machine key of the Microsoft Software Key Storage Provider that
// the identity names is opened, checked against the certificate's public
// key and named in the certificate's key-provider property, so the
// handshake signature is made by the provider itself (the identity's
// DigestSigner is not called on this platform; the key is the same).
#include <windows.h>
// windows.h first.
#include <ncrypt.h>
#include <wincrypt.h>
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "platform/common/http_exchange.h"
#include "platform/crypto.h"
#include "platform/http.h"
#include "platform/keys.h"
#include "platform/system_error.h"
#include "platform/win32/handle.h"
#include "platform/win32/win_util.h"

namespace platform {

namespace {

using http::transportError;

// The English text of a WinHTTP error from winhttp.dll's own messages, or
// the system's.
std::string winhttpMessage(DWORD code) {
  win::LocalMemory<wchar_t*> buffer;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS,
      GetModuleHandleW(L"winhttp.dll"), code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
      reinterpret_cast<wchar_t*>(buffer.put()), 0, nullptr);
  std::string text;
  if (n != 0 && buffer.valid()) {
    std::wstring w(buffer.get(), n);
    while (!w.empty() && (w.back() == L'\r' || w.back() == L'\n' || w.back() == L' ')) w.pop_back();
    text = win::narrow(w);
  }
  if (text.empty()) text = systemMessage(code);
  return text + " (" + std::to_string(code) + ")";
}

base::Error lastTransportError(const char* step) {
  DWORD code = GetLastError();
  return transportError(std::string(step) + ": " + winhttpMessage(code));
}

// The same for the steps that make the request: WinHTTP refusing its
// address is a request that cannot be made.
base::Error lastRequestError(const char* step) {
  DWORD code = GetLastError();
  std::string text = std::string(step) + ": " + winhttpMessage(code);
  if (code == ERROR_WINHTTP_INVALID_URL || code == ERROR_WINHTTP_UNRECOGNIZED_SCHEME)
    return http::requestError(text);
  return transportError(text);
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string trim(std::string_view s) {
  std::size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  std::size_t e = s.find_last_not_of(" \t");
  return std::string(s.substr(b, e - b + 1));
}

// ---------------------------------------------------------------------------
// URLs.

struct Url {
  std::string scheme;  // lower case
  std::string host;    // as written (brackets removed from IPv6)
  int port = 443;
  std::string pathAndQuery = "/";
};

std::optional<Url> parseUrl(const std::string& text) {
  std::size_t colon = text.find("://");
  if (colon == std::string::npos) return std::nullopt;
  Url u;
  u.scheme = lower(text.substr(0, colon));
  std::string rest = text.substr(colon + 3);
  std::size_t slash = rest.find_first_of("/?#");
  std::string authority = rest.substr(0, slash);
  if (slash != std::string::npos) {
    u.pathAndQuery = rest.substr(slash);
    if (std::size_t hash = u.pathAndQuery.find('#'); hash != std::string::npos) {
      u.pathAndQuery.resize(hash);
    }
    if (u.pathAndQuery.empty() || u.pathAndQuery[0] != '/') u.pathAndQuery = "/" + u.pathAndQuery;
  }
  if (authority.find('@') != std::string::npos || authority.empty()) return std::nullopt;
  std::string hostPort = authority;
  std::string port;
  if (hostPort[0] == '[') {
    std::size_t close = hostPort.find(']');
    if (close == std::string::npos) return std::nullopt;
    u.host = hostPort.substr(1, close - 1);
    if (close + 1 < hostPort.size()) {
      if (hostPort[close + 1] != ':') return std::nullopt;
      port = hostPort.substr(close + 2);
    }
  } else {
    std::size_t c = hostPort.rfind(':');
    u.host = hostPort.substr(0, c);
    if (c != std::string::npos) port = hostPort.substr(c + 1);
  }
  if (u.host.empty()) return std::nullopt;
  u.port = u.scheme == "https" ? 443 : 80;
  if (!port.empty()) {
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), ::isdigit)) return std::nullopt;
    u.port = std::stoi(port);
    if (u.port == 0 || u.port > 65535) return std::nullopt;
  }
  return u;
}

// ---------------------------------------------------------------------------
// Proxy from the environment.

std::string environment(const wchar_t* name) {
  DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return {};
  std::wstring value(n, L'\0');
  n = GetEnvironmentVariableW(name, value.data(), n);
  value.resize(n);
  return win::narrow(value);
}

std::string firstSet(const wchar_t* upper, const wchar_t* lowerName) {
  std::string v = environment(upper);
  return v.empty() ? environment(lowerName) : v;
}

std::string percentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); i++) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

struct Proxy {
  std::wstring server;  // "host:port"
  std::wstring user;
  std::wstring password;
};

bool isLoopback(const std::string& host) {
  if (lower(host) == "localhost" || host == "::1") return true;
  return host.rfind("127.", 0) == 0 &&
         std::all_of(host.begin(), host.end(), [](char c) { return c == '.' || std::isdigit(c); });
}

bool noProxyMatches(const std::string& noProxy, const std::string& hostIn, int port) {
  const std::string host = lower(hostIn);
  std::size_t start = 0;
  while (start <= noProxy.size()) {
    std::size_t comma = noProxy.find(',', start);
    std::string entry = lower(trim(noProxy.substr(start, comma - start)));
    start = comma == std::string::npos ? noProxy.size() + 1 : comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    std::string entryPort;
    if (entry[0] == '[') {
      std::size_t close = entry.find(']');
      if (close == std::string::npos) continue;
      if (close + 2 < entry.size() && entry[close + 1] == ':') entryPort = entry.substr(close + 2);
      entry = entry.substr(1, close - 1);
    } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
      std::size_t c = entry.find(':');
      entryPort = entry.substr(c + 1);
      entry.resize(c);
    }
    if (!entryPort.empty() && entryPort != std::to_string(port)) continue;
    if (entry.rfind("*.", 0) == 0) entry.erase(0, 1);
    if (entry == host) return true;
    if (entry[0] == '.') {
      if (host.size() > entry.size() &&
          host.compare(host.size() - entry.size(), entry.size(), entry) == 0) {
        return true;
      }
    } else if (host.size() > entry.size() + 1 &&
               host.compare(host.size() - entry.size(), entry.size(), entry) == 0 &&
               host[host.size() - entry.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

// The proxy for an https request to host:port, nullopt for a direct
// connection, or an error for a proxy setting this client cannot use.
base::Result<std::optional<Proxy>> proxyFor(const std::string& host, int port) {
  std::string setting = firstSet(L"HTTPS_PROXY", L"https_proxy");
  if (setting.empty() || isLoopback(host)) return std::optional<Proxy>();
  if (noProxyMatches(firstSet(L"NO_PROXY", L"no_proxy"), host, port)) {
    return std::optional<Proxy>();
  }
  if (setting.find("://") == std::string::npos) setting = "http://" + setting;
  std::string scheme = lower(setting.substr(0, setting.find("://")));
  if (scheme != "http") return transportError("unsupported proxy scheme \"" + scheme + "\"");
  std::string rest = setting.substr(setting.find("://") + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  Proxy p;
  if (std::size_t at = rest.rfind('@'); at != std::string::npos) {
    std::string userinfo = rest.substr(0, at);
    rest = rest.substr(at + 1);
    std::size_t c = userinfo.find(':');
    p.user = win::wide(percentDecode(userinfo.substr(0, c)));
    if (c != std::string::npos) p.password = win::wide(percentDecode(userinfo.substr(c + 1)));
  }
  auto u = parseUrl("http://" + rest);
  if (!u) return transportError("invalid proxy address");
  std::string hostText = u->host.find(':') != std::string::npos ? "[" + u->host + "]" : u->host;
  p.server = win::wide(hostText + ":" + std::to_string(u->port));
  return std::optional<Proxy>(std::move(p));
}

// ---------------------------------------------------------------------------
// The client certificate and its machine key.

// Binds the machine key named for the client certificate, once checked to
// be the certificate's, to the certificate context by name in its
// key-provider property. A persisted key is named rather than handed over
// as this process's handle: the handshake's signature is made by schannel,
// which opens the key by that name.
base::Error bindMachineKey(PCCERT_CONTEXT certificate, const std::string& keyName,
                           std::span<const uint8_t> spki) {
  if (auto err = http::checkClientKey(keyName, spki)) return err;
  std::wstring container = win::wide(keyName);
  CRYPT_KEY_PROV_INFO info{};
  info.pwszContainerName = container.data();
  info.pwszProvName = const_cast<wchar_t*>(MS_KEY_STORAGE_PROVIDER);
  info.dwProvType = 0;  // a CNG key storage provider
  info.dwFlags = NCRYPT_MACHINE_KEY_FLAG | NCRYPT_SILENT_FLAG;
  info.dwKeySpec = 0;
  if (!CertSetCertificateContextProperty(certificate, CERT_KEY_PROV_INFO_PROP_ID, 0, &info))
    return base::wrap("https: bind client certificate key", win::lastError());
  return {};
}

// ---------------------------------------------------------------------------
// One exchange.

// A WinHTTP session, shared by the exchanges using it; its connection pool
// closes when the last of them lets it go.
using Session = std::shared_ptr<const win::Internet>;

// A session that connects directly (empty `proxy`) or through the proxy
// named ("host:port"). Whether a request goes through a proxy is decided
// per request above, so a proxy session bypasses nothing.
base::Result<Session> openSession(const std::wstring& proxy) {
  win::Internet h(proxy.empty() ? WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY,
                                              WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0)
                                : WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NAMED_PROXY,
                                              proxy.c_str(), WINHTTP_NO_PROXY_BYPASS, 0));
  if (!h.valid()) return lastTransportError("open session");
  DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
  if (!WinHttpSetOption(h.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols)) {
    // Systems without TLS 1.3 refuse its flag.
    protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
    if (!WinHttpSetOption(h.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols)) {
      return lastTransportError("set TLS versions");
    }
  }
  DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  if (!WinHttpSetOption(h.get(), WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never)) {
    return lastTransportError("disable redirects");
  }
  // HTTP/2 when the server offers it, where the system has it.
  DWORD http2 = WINHTTP_PROTOCOL_FLAG_HTTP2;
  WinHttpSetOption(h.get(), WINHTTP_OPTION_ENABLE_HTTP_PROTOCOL, &http2, sizeof http2);
  return std::make_shared<const win::Internet>(std::move(h));
}

// Owns a request handle and closes it when the hop's context ends first,
// which makes the WinHTTP call in progress fail. Otherwise the handle closes
// when the watch ends.
class Watchdog {
 public:
  Watchdog(const base::Context& ctx, win::Internet request)
      : ctx_(ctx.withCancel()), request_(std::move(request)), handle_(request_.get()) {
    thread_ = std::thread([this] {
      ctx_.waitDone();
      std::lock_guard<std::mutex> lk(mu_);
      if (!finished_) {
        fired_ = true;
        WinHttpCloseHandle(handle_);
      }
    });
  }
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      finished_ = true;
    }
    ctx_.cancel();
    thread_.join();
    // Closed once: by the watch, or here.
    if (fired_)
      (void)request_.release();
    else
      request_.reset();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  base::Context ctx_;
  win::Internet request_;
  const HINTERNET handle_;  // request_'s, readable while the watch may close it
  std::mutex mu_;
  bool finished_ = false;
  bool fired_ = false;
  std::thread thread_;
};

bool setOption(HINTERNET h, DWORD option, const void* value, DWORD size) {
  return WinHttpSetOption(h, option, const_cast<void*>(value), size) != FALSE;
}

// What is left of the hop's context for one WinHTTP wait, in milliseconds
// (0: no limit, for a context without a deadline).
int waitLimitMs(const base::Context& ctx) {
  auto left = ctx.remaining();
  if (!left) return 0;
  return static_cast<int>(std::min<int64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(*left).count() + 1, INT32_MAX));
}

}  // namespace

struct HttpClient::State {
  HttpClientSettings settings;
  std::mutex mu;
  // One session per way out: direct (key "") or through a proxy.
  std::map<std::wstring, Session> sessions;
  win::CertContext clientCert;

  base::Result<Session> sessionFor(const std::wstring& proxy) {
    std::lock_guard<std::mutex> lk(mu);
    auto& slot = sessions[proxy];
    if (!slot) {
      auto s = openSession(proxy);
      if (!s.ok()) return s.error();
      slot = *s;
    }
    return slot;
  }

  base::Result<http::HopResult> hop(const base::Context& ctx, const http::Hop& hop);
};

HttpClient::HttpClient(std::unique_ptr<State> state) : state_(std::move(state)) {}
HttpClient::~HttpClient() = default;

base::Result<std::unique_ptr<HttpClient>> HttpClient::create(const HttpClientSettings& settings) {
  auto state = std::make_unique<State>();
  state->settings = settings;
  if (auto direct = state->sessionFor(L""); !direct.ok()) return direct.error();
  if (settings.identity) {
    const auto& der = settings.identity->certificateDer;
    auto cert = parseCertificate(der);
    if (!cert.ok()) return base::wrap("https: invalid client certificate", cert.error());
    state->clientCert.reset(CertCreateCertificateContext(
        X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size())));
    if (!state->clientCert.valid()) return base::Error::New("https: invalid client certificate");
    if (auto err =
            bindMachineKey(state->clientCert.get(), settings.identity->keyName, cert->spkiDer))
      return err;
  }
  return std::unique_ptr<HttpClient>(new HttpClient(std::move(state)));
}

void HttpClient::closeIdleConnections() {
  // WinHTTP pools connections per session: dropping the sessions closes
  // their pools once the exchanges still using them are done.
  std::lock_guard<std::mutex> lk(state_->mu);
  state_->sessions.clear();
}

base::Result<http::HopResult> HttpClient::State::hop(const base::Context& ctx,
                                                     const http::Hop& hop) {
  auto u = parseUrl(hop.url);
  if (!u) return http::requestError("invalid URL");
  if (u->scheme != "https") return http::requestError("unsupported protocol \"" + u->scheme + "\"");
  auto proxy = proxyFor(u->host, u->port);
  if (!proxy.ok()) return proxy.error();
  auto session = sessionFor(*proxy ? (*proxy)->server : std::wstring());
  if (!session.ok()) return session.error();

  win::Internet connection(WinHttpConnect((*session)->get(), win::wide(u->host).c_str(),
                                          static_cast<INTERNET_PORT>(u->port), 0));
  if (!connection.valid()) return lastRequestError("connect");
  std::wstring verb = win::wide(hop.method);
  std::wstring object = win::wide(u->pathAndQuery);
  win::Internet request(WinHttpOpenRequest(connection.get(), verb.c_str(), object.c_str(), nullptr,
                                           WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                           WINHTTP_FLAG_SECURE));
  if (!request.valid()) return lastRequestError("open request");
  HINTERNET req = request.get();
  DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  DWORD noCookies = WINHTTP_DISABLE_COOKIES;
  bool ok = setOption(req, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never) &&
            setOption(req, WINHTTP_OPTION_DISABLE_FEATURE, &noCookies, sizeof noCookies) &&
            (clientCert.valid() ? setOption(req, WINHTTP_OPTION_CLIENT_CERT_CONTEXT,
                                            clientCert.get(), sizeof(CERT_CONTEXT))
                                : setOption(req, WINHTTP_OPTION_CLIENT_CERT_CONTEXT,
                                            WINHTTP_NO_CLIENT_CERT_CONTEXT, 0));
  if (ok && *proxy && !(*proxy)->user.empty()) {
    ok = WinHttpSetCredentials(req, WINHTTP_AUTH_TARGET_PROXY, WINHTTP_AUTH_SCHEME_BASIC,
                               (*proxy)->user.c_str(), (*proxy)->password.c_str(), nullptr);
  }
  // Each step may take what is left of the exchange; the watchdog ends it
  // exactly at the limit.
  int limitMs = waitLimitMs(ctx);
  ok = ok && WinHttpSetTimeouts(req, limitMs, limitMs, limitMs, limitMs) &&
       setOption(req, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &limitMs, sizeof limitMs);
  if (!ok) return lastTransportError("configure request");

  std::wstring headers;
  for (const auto& [k, v] : hop.request.headers) headers += win::wide(k + ": " + v + "\r\n");

  // From here on the watchdog owns the request handle. A failure after it
  // closed the handle is the context's: the exchange reports that.
  Watchdog watchdog(ctx, std::move(request));
  auto send = [&] {
    return WinHttpSendRequest(
               req, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
               static_cast<DWORD>(headers.size()),
               hop.body.empty() ? WINHTTP_NO_REQUEST_DATA : const_cast<char*>(hop.body.data()),
               static_cast<DWORD>(hop.body.size()), static_cast<DWORD>(hop.body.size()), 0) &&
           WinHttpReceiveResponse(req, nullptr);
  };
  bool sent = send();
  if (sent && *proxy && !(*proxy)->user.empty()) {
    // A proxy that did not take the credentials up front asks for them
    // (407); they are offered once more for basic authentication.
    DWORD code = 0, codeSize = sizeof code;
    if (WinHttpQueryHeaders(req, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                            WINHTTP_HEADER_NAME_BY_INDEX, &code, &codeSize,
                            WINHTTP_NO_HEADER_INDEX) &&
        code == HTTP_STATUS_PROXY_AUTH_REQ) {
      sent = WinHttpSetCredentials(req, WINHTTP_AUTH_TARGET_PROXY, WINHTTP_AUTH_SCHEME_BASIC,
                                   (*proxy)->user.c_str(), (*proxy)->password.c_str(), nullptr) &&
             send();
    }
  }
  http::HopReader reader(hop);
  if (!sent) return reader.finish(lastTransportError("send request"));

  DWORD status = 0, size = sizeof status;
  if (!WinHttpQueryHeaders(req, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
    return reader.finish(lastTransportError("read status"));
  }
  reader.status(static_cast<int>(status));
  size = 0;
  WinHttpQueryHeaders(req, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, nullptr,
                      &size, WINHTTP_NO_HEADER_INDEX);
  std::wstring raw(size / sizeof(wchar_t) + 1, L'\0');
  if (!WinHttpQueryHeaders(req, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                           raw.data(), &size, WINHTTP_NO_HEADER_INDEX)) {
    return reader.finish(lastTransportError("read headers"));
  }
  raw.resize(size / sizeof(wchar_t));
  const std::string text = win::narrow(raw);
  // The first line is the status line, already read as a number.
  std::size_t pos = text.find("\r\n");
  pos = pos == std::string::npos ? text.size() : pos + 2;
  while (pos < text.size()) {
    std::size_t end = text.find("\r\n", pos);
    if (end == std::string::npos) end = text.size();
    reader.headerLine(std::string_view(text).substr(pos, end - pos));
    pos = end + 2;
  }
  if (reader.headEnd() != http::HopReader::Next::Body) return reader.finish({});

  std::vector<char> buffer(64 * 1024);
  while (true) {
    // Where closing the handle does not interrupt a read in progress, the
    // limit still holds: each read may wait only for what is left of it.
    if (auto err = ctx.err()) return reader.finish(transportError(err.text()));
    int leftMs = waitLimitMs(ctx);
    setOption(req, WINHTTP_OPTION_RECEIVE_TIMEOUT, &leftMs, sizeof leftMs);
    // Ask what is there first: a read of more than that may wait for the
    // whole rest of the body on some systems.
    DWORD available = 0;
    if (!WinHttpQueryDataAvailable(req, &available))
      return reader.finish(lastTransportError("read body"));
    if (available == 0) break;
    DWORD got = 0;
    if (!WinHttpReadData(req, buffer.data(),
                         std::min<DWORD>(available, static_cast<DWORD>(buffer.size())), &got)) {
      return reader.finish(lastTransportError("read body"));
    }
    if (got == 0) break;
    if (!reader.body(buffer.data(), got)) break;
  }
  return reader.finish({});
}

base::Result<HttpResponse> HttpClient::exchange(const base::Context& ctx,
                                                const HttpRequest& request) {
  return http::exchange(ctx, state_->settings, request,
                        [this](const base::Context& hopCtx, const http::Hop& hop) {
                          return state_->hop(hopCtx, hop);
                        });
}

}  // namespace platform
