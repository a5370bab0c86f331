// The HTTPS client on WinHTTP. Server certificates are judged by Windows
// against its own trust stores and the URL's host name; TLS 1.2 is the
// minimum; WinHTTP never follows a redirect itself (one hop at a time here,
// under the caller's settings) and never decodes a compressed body. The
// whole exchange, redirects included, is bounded by one time limit and the
// caller's context: a watchdog closes the request handle when either ends,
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
// it: the machine key of the Microsoft Software Key Storage Provider whose
// public key is the certificate's is found among the machine keys and named
// in the certificate's key-provider property, so the handshake signature is
// made by the provider itself (the identity's DigestSigner is not called on
// this platform; the key is the same).
#include <windows.h>
// windows.h first.
#include <wincrypt.h>
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "platform/crypto.h"
#include "platform/http.h"
#include "platform/keys.h"
#include "platform/system_error.h"
#include "platform/win32/cng_util.h"
#include "platform/win32/win_util.h"

namespace platform {

const base::ErrorKind kHttpRedirectRefused{"redirect refused"};
const base::ErrorKind kHttpTransport{"https transport"};

namespace {

base::Error transportError(const std::string& text) {
  return base::Error::Kind(kHttpTransport, "https: " + text);
}

// The English text of a WinHTTP error from winhttp.dll's own messages, or
// the system's.
std::string winhttpMessage(DWORD code) {
  wchar_t* buffer = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS,
      GetModuleHandleW(L"winhttp.dll"), code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
      reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (n != 0 && buffer != nullptr) {
    std::wstring w(buffer, n);
    while (!w.empty() && (w.back() == L'\r' || w.back() == L'\n' || w.back() == L' ')) w.pop_back();
    text = win::narrow(w);
  }
  if (buffer != nullptr) LocalFree(buffer);
  if (text.empty()) text = systemMessage(code);
  return text + " (" + std::to_string(code) + ")";
}

base::Error lastTransportError(const char* step) {
  return transportError(std::string(step) + ": " + winhttpMessage(GetLastError()));
}

struct Internet {
  HINTERNET h = nullptr;
  explicit Internet(HINTERNET handle = nullptr) : h(handle) {}
  Internet(const Internet&) = delete;
  Internet& operator=(const Internet&) = delete;
  ~Internet() {
    if (h != nullptr) WinHttpCloseHandle(h);
  }
};

bool isRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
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

// Removes "." and ".." segments (RFC 3986, 5.2.4).
std::string removeDotSegments(std::string path) {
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

// The absolute address a Location names: as written when it names a
// scheme, else resolved against the address that was asked.
base::Result<std::string> redirectTarget(const std::string& base, const std::string& location) {
  std::size_t i = 0;
  while (i < location.size() && (std::isalnum(static_cast<unsigned char>(location[i])) ||
                                 location[i] == '+' || location[i] == '-' || location[i] == '.'))
    ++i;
  if (i > 0 && i < location.size() && location[i] == ':' &&
      std::isalpha(static_cast<unsigned char>(location[0])))
    return location;
  auto b = parseUrl(base);
  if (!b || location.empty()) {
    return base::Error::Kind(kHttpRedirectRefused, "https: unusable redirect location");
  }
  std::string origin = b->scheme + "://" +
                       (b->host.find(':') != std::string::npos ? "[" + b->host + "]" : b->host) +
                       ":" + std::to_string(b->port);
  if (location.rfind("//", 0) == 0) return b->scheme + ":" + location;
  std::string basePath = b->pathAndQuery.substr(0, b->pathAndQuery.find('?'));
  std::string ref = location.substr(0, location.find('#'));
  std::string query;
  if (std::size_t q = ref.find('?'); q != std::string::npos) {
    query = ref.substr(q);
    ref.resize(q);
  }
  std::string path;
  if (ref.empty()) {
    path = basePath;
    if (query.empty())
      query = b->pathAndQuery.find('?') != std::string::npos
                  ? b->pathAndQuery.substr(b->pathAndQuery.find('?'))
                  : "";
  } else if (ref[0] == '/') {
    path = removeDotSegments(ref);
  } else {
    path = removeDotSegments(basePath.substr(0, basePath.rfind('/') + 1) + ref);
  }
  return origin + path + query;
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

// The name of the machine key whose public key is `spki`.
base::Result<std::wstring> machineKeyFor(std::span<const uint8_t> spki) {
  auto api = win::ncryptApi();
  if (!api.ok()) return api.error();
  if ((*api)->enumKeys == nullptr || (*api)->freeBuffer == nullptr) {
    return systemError(ERROR_PROC_NOT_FOUND);
  }
  NCRYPT_PROV_HANDLE provider = 0;
  SECURITY_STATUS st = (*api)->openStorageProvider(&provider, MS_KEY_STORAGE_PROVIDER, 0);
  if (st != ERROR_SUCCESS) return ncryptError(static_cast<uint32_t>(st));
  void* enumState = nullptr;
  std::optional<std::wstring> found;
  SECURITY_STATUS last = ERROR_SUCCESS;
  while (!found) {
    NCryptKeyName* name = nullptr;
    last = (*api)->enumKeys(provider, nullptr, &name, &enumState,
                            NCRYPT_MACHINE_KEY_FLAG | NCRYPT_SILENT_FLAG);
    if (last != ERROR_SUCCESS) break;
    if (name->pszAlgid != nullptr && std::wstring_view(name->pszAlgid) == BCRYPT_RSA_ALGORITHM) {
      NCRYPT_KEY_HANDLE key = 0;
      if ((*api)->openKey(provider, &key, name->pszName, 0,
                          NCRYPT_MACHINE_KEY_FLAG | NCRYPT_SILENT_FLAG) == ERROR_SUCCESS) {
        DWORD size = 0;
        std::vector<uint8_t> blob(4096);
        if ((*api)->exportKey(key, 0, BCRYPT_RSAPUBLIC_BLOB, nullptr, blob.data(),
                              static_cast<DWORD>(blob.size()), &size, 0) == ERROR_SUCCESS &&
            size <= blob.size()) {
          blob.resize(size);
          auto keySpki = spkiFromRsaPublicBlob(blob);
          if (keySpki.ok() &&
              std::equal(keySpki->begin(), keySpki->end(), spki.begin(), spki.end())) {
            found = name->pszName;
          }
        }
        (*api)->freeObject(key);
      }
    }
    (*api)->freeBuffer(name);
  }
  if (enumState != nullptr) (*api)->freeBuffer(enumState);
  (*api)->freeObject(provider);
  if (found) return *found;
  if (last != static_cast<SECURITY_STATUS>(NTE_NO_MORE_ITEMS)) {
    return base::wrap("https: client certificate key", ncryptError(static_cast<uint32_t>(last)));
  }
  return base::Error::New("https: no machine key matches the client certificate");
}

struct CertContext {
  PCCERT_CONTEXT ctx = nullptr;
  ~CertContext() {
    if (ctx != nullptr) CertFreeCertificateContext(ctx);
  }
};

// ---------------------------------------------------------------------------
// One exchange.

struct Session {
  HINTERNET h = nullptr;
  ~Session() {
    if (h != nullptr) WinHttpCloseHandle(h);
  }
};

// A session that connects directly (empty `proxy`) or through the proxy
// named ("host:port"). Whether a request goes through a proxy is decided
// per request above, so a proxy session bypasses nothing.
base::Result<std::shared_ptr<Session>> openSession(const std::wstring& proxy) {
  auto s = std::make_shared<Session>();
  s->h = proxy.empty() ? WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                     WINHTTP_NO_PROXY_BYPASS, 0)
                       : WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxy.c_str(),
                                     WINHTTP_NO_PROXY_BYPASS, 0);
  if (s->h == nullptr) return lastTransportError("open session");
  DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
  if (!WinHttpSetOption(s->h, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols)) {
    // Systems without TLS 1.3 refuse its flag.
    protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
    if (!WinHttpSetOption(s->h, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols)) {
      return lastTransportError("set TLS versions");
    }
  }
  DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  if (!WinHttpSetOption(s->h, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never)) {
    return lastTransportError("disable redirects");
  }
  // HTTP/2 when the server offers it, where the system has it.
  DWORD http2 = WINHTTP_PROTOCOL_FLAG_HTTP2;
  WinHttpSetOption(s->h, WINHTTP_OPTION_ENABLE_HTTP_PROTOCOL, &http2, sizeof http2);
  return s;
}

// Closes the request handle when the exchange's context ends first, which
// makes the WinHTTP call in progress fail.
class Watchdog {
 public:
  Watchdog(const base::Context& ctx, HINTERNET request)
      : ctx_(ctx.withCancel()), request_(request) {
    thread_ = std::thread([this] {
      ctx_.waitDone();
      std::lock_guard<std::mutex> lk(mu_);
      if (!finished_) {
        fired_ = true;
        WinHttpCloseHandle(request_);
      }
    });
  }
  // Ends the watch; returns whether the watchdog closed the handle.
  bool finish() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      finished_ = true;
    }
    ctx_.cancel();
    thread_.join();
    return fired_;
  }
  bool fired() {
    std::lock_guard<std::mutex> lk(mu_);
    return fired_;
  }

 private:
  base::Context ctx_;
  HINTERNET request_;
  std::mutex mu_;
  bool finished_ = false;
  bool fired_ = false;
  std::thread thread_;
};

struct HopResult {
  HttpResponse response;
  bool redirect = false;  // a redirect answer to follow
  base::Error error;      // no response
};

bool setOption(HINTERNET h, DWORD option, const void* value, DWORD size) {
  return WinHttpSetOption(h, option, const_cast<void*>(value), size) != FALSE;
}

}  // namespace

struct HttpClient::State {
  HttpClientSettings settings;
  std::mutex mu;
  // One session per way out: direct (key "") or through a proxy.
  std::map<std::wstring, std::shared_ptr<Session>> sessions;
  CertContext clientCert;

  base::Result<std::shared_ptr<Session>> sessionFor(const std::wstring& proxy) {
    std::lock_guard<std::mutex> lk(mu);
    auto& slot = sessions[proxy];
    if (!slot) {
      auto s = openSession(proxy);
      if (!s.ok()) return s.error();
      slot = *s;
    }
    return slot;
  }

  HopResult hop(const base::Context& ctx, const HttpRequest& request, const std::string& url,
                const std::string& method, bool follow);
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
    state->clientCert.ctx = CertCreateCertificateContext(
        X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
    if (state->clientCert.ctx == nullptr)
      return base::Error::New("https: invalid client certificate");
    auto keyName = machineKeyFor(cert->spkiDer);
    if (!keyName.ok()) return keyName.error();
    CRYPT_KEY_PROV_INFO info{};
    info.pwszContainerName = keyName->data();
    info.pwszProvName = const_cast<wchar_t*>(MS_KEY_STORAGE_PROVIDER);
    info.dwProvType = 0;  // a CNG key storage provider
    info.dwFlags = NCRYPT_MACHINE_KEY_FLAG | NCRYPT_SILENT_FLAG;
    info.dwKeySpec = 0;
    if (!CertSetCertificateContextProperty(state->clientCert.ctx, CERT_KEY_PROV_INFO_PROP_ID, 0,
                                           &info)) {
      return base::wrap("https: bind client certificate key", win::lastError());
    }
  }
  return std::unique_ptr<HttpClient>(new HttpClient(std::move(state)));
}

void HttpClient::closeIdleConnections() {
  // WinHTTP pools connections per session: dropping the sessions closes
  // their pools once the exchanges still using them are done.
  std::lock_guard<std::mutex> lk(state_->mu);
  state_->sessions.clear();
}

HopResult HttpClient::State::hop(const base::Context& ctx, const HttpRequest& request,
                                 const std::string& url, const std::string& method, bool follow) {
  HopResult out;
  auto u = parseUrl(url);
  if (!u) {
    out.error = transportError("invalid URL");
    return out;
  }
  if (u->scheme != "https") {
    out.error = transportError("unsupported protocol \"" + u->scheme + "\"");
    return out;
  }
  auto proxy = proxyFor(u->host, u->port);
  if (!proxy.ok()) {
    out.error = proxy.error();
    return out;
  }
  auto sessionRef = sessionFor(*proxy ? (*proxy)->server : std::wstring());
  if (!sessionRef.ok()) {
    out.error = sessionRef.error();
    return out;
  }
  std::shared_ptr<Session> session = *sessionRef;

  Internet connection(WinHttpConnect(session->h, win::wide(u->host).c_str(),
                                     static_cast<INTERNET_PORT>(u->port), 0));
  if (connection.h == nullptr) {
    out.error = lastTransportError("connect");
    return out;
  }
  std::wstring verb = win::wide(method);
  std::wstring object = win::wide(u->pathAndQuery);
  HINTERNET req =
      WinHttpOpenRequest(connection.h, verb.c_str(), object.c_str(), nullptr, WINHTTP_NO_REFERER,
                         WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE);
  if (req == nullptr) {
    out.error = lastTransportError("open request");
    return out;
  }
  DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  DWORD noCookies = WINHTTP_DISABLE_COOKIES;
  bool ok = setOption(req, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never) &&
            setOption(req, WINHTTP_OPTION_DISABLE_FEATURE, &noCookies, sizeof noCookies) &&
            (clientCert.ctx != nullptr ? setOption(req, WINHTTP_OPTION_CLIENT_CERT_CONTEXT,
                                                   clientCert.ctx, sizeof(CERT_CONTEXT))
                                       : setOption(req, WINHTTP_OPTION_CLIENT_CERT_CONTEXT,
                                                   WINHTTP_NO_CLIENT_CERT_CONTEXT, 0));
  if (ok && *proxy && !(*proxy)->user.empty()) {
    ok = WinHttpSetCredentials(req, WINHTTP_AUTH_TARGET_PROXY, WINHTTP_AUTH_SCHEME_BASIC,
                               (*proxy)->user.c_str(), (*proxy)->password.c_str(), nullptr);
  }
  // Each step may take what is left of the exchange; the watchdog ends it
  // exactly at the limit.
  int limitMs = 0;
  if (auto left = ctx.remaining()) {
    limitMs = static_cast<int>(std::min<int64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(*left).count() + 1, INT32_MAX));
  }
  ok = ok && WinHttpSetTimeouts(req, limitMs, limitMs, limitMs, limitMs) &&
       setOption(req, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &limitMs, sizeof limitMs);
  if (!ok) {
    out.error = lastTransportError("configure request");
    WinHttpCloseHandle(req);
    return out;
  }

  std::wstring headers;
  for (const auto& [k, v] : request.headers) headers += win::wide(k + ": " + v + "\r\n");

  Watchdog watchdog(ctx, req);
  auto failure = [&](const char* step) {
    DWORD code = GetLastError();
    if (watchdog.fired()) {
      base::Error err = ctx.err();
      return transportError(err ? err.text() : "time limit exceeded");
    }
    return transportError(std::string(step) + ": " + winhttpMessage(code));
  };
  auto done = [&] {
    if (!watchdog.finish()) WinHttpCloseHandle(req);
  };

  // A redirect that turned the request into a GET leaves the body behind.
  const std::string_view body =
      method == "GET" && request.method != "GET" ? std::string_view() : request.body;
  auto send = [&] {
    return WinHttpSendRequest(
               req, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
               static_cast<DWORD>(headers.size()),
               body.empty() ? WINHTTP_NO_REQUEST_DATA : const_cast<char*>(body.data()),
               static_cast<DWORD>(body.size()), static_cast<DWORD>(body.size()), 0) &&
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
  if (!sent) {
    out.error = failure("send request");
    done();
    return out;
  }

  HttpResponse& r = out.response;
  DWORD status = 0, size = sizeof status;
  if (!WinHttpQueryHeaders(req, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
    out.error = failure("read status");
    done();
    return out;
  }
  r.status = static_cast<int>(status);
  size = 0;
  WinHttpQueryHeaders(req, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, nullptr,
                      &size, WINHTTP_NO_HEADER_INDEX);
  std::wstring raw(size / sizeof(wchar_t) + 1, L'\0');
  if (!WinHttpQueryHeaders(req, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                           raw.data(), &size, WINHTTP_NO_HEADER_INDEX)) {
    out.error = failure("read headers");
    done();
    return out;
  }
  raw.resize(size / sizeof(wchar_t));
  std::string text = win::narrow(raw);
  bool first = true;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t end = text.find("\r\n", pos);
    std::string line = text.substr(pos, end - pos);
    pos = end == std::string::npos ? text.size() : end + 2;
    if (first) {  // the status line
      first = false;
      continue;
    }
    std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    r.headers[lower(trim(line.substr(0, colon)))] = trim(line.substr(colon + 1));
  }
  if (auto cl = r.headers.find("content-length"); cl != r.headers.end()) {
    const std::string& v = cl->second;
    if (v.empty() || v.size() > 19 || !std::all_of(v.begin(), v.end(), ::isdigit)) {
      out.error = transportError("invalid Content-Length");
      done();
      return out;
    }
    r.contentLength = std::stoull(v);
  }
  if (follow && isRedirectStatus(r.status) && r.headers.count("location")) {
    out.redirect = true;
    done();
    return out;
  }
  if (request.onHeaders) {
    if (request.onHeaders(r)) {
      r.stopped = true;
      done();
      return out;
    }
  }

  const std::size_t cap = request.maxResponseBytes;
  std::vector<char> buffer(64 * 1024);
  while (true) {
    // Where closing the handle does not interrupt a read in progress, the
    // limit still holds: each read may wait only for what is left of it.
    auto left = ctx.remaining();
    if (ctx.done() || !left) {
      r.bodyIncomplete = true;
      break;
    }
    int leftMs = static_cast<int>(std::min<int64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(*left).count() + 1, INT32_MAX));
    setOption(req, WINHTTP_OPTION_RECEIVE_TIMEOUT, &leftMs, sizeof leftMs);
    // Ask what is there first: a read of more than that may wait for the
    // whole rest of the body on some systems.
    DWORD available = 0;
    if (!WinHttpQueryDataAvailable(req, &available)) {
      r.bodyIncomplete = true;
      break;
    }
    if (available == 0) break;
    DWORD got = 0;
    if (!WinHttpReadData(req, buffer.data(),
                         std::min<DWORD>(available, static_cast<DWORD>(buffer.size())), &got)) {
      r.bodyIncomplete = true;
      break;
    }
    if (got == 0) break;
    std::size_t room = cap + 1 - std::min<uint64_t>(r.bodyBytes, cap + 1);
    std::size_t take = std::min<std::size_t>(got, room);
    if (request.bodySink) {
      if (request.bodySink(reinterpret_cast<const uint8_t*>(buffer.data()), take)) {
        r.stopped = true;
        break;
      }
    } else {
      r.body.append(buffer.data(), take);
    }
    r.bodyBytes += take;
    if (r.bodyBytes > cap) {
      r.bodyTooLarge = true;
      break;
    }
  }
  done();
  return out;
}

base::Result<HttpResponse> HttpClient::exchange(const base::Context& ctx,
                                                const HttpRequest& request) {
  const HttpClientSettings& settings = state_->settings;
  const bool follow = settings.maxRedirects > 0 || settings.redirectPolicy;
  // One time limit for the whole exchange, redirects included.
  base::Context limited = ctx.withTimeout(settings.timeout);
  std::string url = request.url;
  std::string method = request.method;
  for (std::size_t requests = 1;; ++requests) {
    if (auto err = limited.err()) {
      return transportError(ctx.err() ? ctx.err().text() : "time limit exceeded");
    }
    HopResult hop = state_->hop(limited, request, url, method, follow);
    if (hop.error) {
      if (limited.err() && !ctx.err()) return transportError("time limit exceeded");
      return hop.error;
    }
    if (!hop.redirect) return std::move(hop.response);
    if (settings.maxRedirects <= 0 || static_cast<int>(requests) > settings.maxRedirects) {
      return base::Error::Kind(kHttpRedirectRefused, "https: redirect refused");
    }
    auto next = redirectTarget(url, hop.response.headers["location"]);
    if (!next.ok()) return next.error();
    if (settings.redirectPolicy) {
      if (auto err = settings.redirectPolicy(*next, requests)) {
        return base::Error::Kind(kHttpRedirectRefused, "https: " + err.text());
      }
    }
    if (hop.response.status == 303) method = "GET";
    url = *next;
  }
}

}  // namespace platform
