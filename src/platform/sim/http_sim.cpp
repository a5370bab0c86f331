// The simulated host's HTTPS client: libcurl with OpenSSL. The "Windows
// trust store" is the machine's trust folder, host names reach local
// servers through the machine's host map while TLS still checks the
// original name, and a client certificate's key signs through the extsign
// provider, so the machine key never has to exist in this process.
#include <curl/curl.h>
#include <dirent.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/http.h"
#include "platform/sim/extsign_provider.h"
#include "platform/sim/internal.h"
#include "platform/sim/machine.h"

namespace platform {

const base::ErrorKind kHttpRedirectRefused{"redirect refused"};
const base::ErrorKind kHttpTransport{"https transport"};

namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

base::Error transportError(const std::string& text) {
  return base::Error::Kind(kHttpTransport, "https: " + text);
}

// Every PEM file in the machine's trust folder, concatenated.
base::Result<std::string> trustBundle(const std::string& root) {
  std::string dir = root + "/" + sim::kTrustDirectory;
  std::string bundle;
  DIR* d = opendir(dir.c_str());
  if (!d) return bundle;  // an empty store trusts nothing
  std::vector<std::string> names;
  while (auto* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    auto text = sim::readHostFile(dir + "/" + n);
    if (!text.ok()) return text.error();
    if (*text) bundle += **text + "\n";
  }
  return bundle;
}

struct Transfer {
  const base::Context* ctx = nullptr;
  const HttpRequest* request = nullptr;
  HttpResponse response;
  // Set before the transfer: a redirect answer is not delivered but ends the
  // transfer at its headers, so that the caller can decide on the next hop.
  bool followRedirects = false;
  bool headersDone = false;  // the blank line after the final headers came
  bool redirect = false;     // the final headers are a redirect to follow
  bool badLength = false;    // a Content-Length that is not a number
};

bool isRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Content-Length: decimal digits only.
std::optional<uint64_t> parseLength(const std::string& text, bool& bad) {
  if (text.empty() || text.size() > 19 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    bad = true;
    return std::nullopt;
  }
  return std::stoull(text);
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (t->redirect || t->response.stopped) return 0;
  const std::size_t cap = t->request->maxResponseBytes;
  std::size_t room = cap + 1 - std::min<uint64_t>(t->response.bodyBytes, cap + 1);
  std::size_t take = std::min(len, room);
  if (t->request->bodySink) {
    if (t->request->bodySink(reinterpret_cast<const uint8_t*>(data), take)) {
      t->response.stopped = true;
      return 0;
    }
  } else {
    t->response.body.append(data, take);
  }
  t->response.bodyBytes += take;
  if (t->response.bodyBytes > cap) {
    t->response.bodyTooLarge = true;
    return 0;  // stops the transfer; the caller knows why
  }
  return len;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  std::string line(data, len);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  if (line.empty()) {
    // The end of a header block; an interim (1xx) answer is followed by
    // another status line, which clears this again.
    if (t->response.status < 200) return len;
    t->headersDone = true;
    auto cl = t->response.headers.find("content-length");
    if (cl != t->response.headers.end())
      t->response.contentLength = parseLength(cl->second, t->badLength);
    if (t->badLength) return 0;
    if (t->followRedirects && isRedirectStatus(t->response.status) &&
        t->response.headers.count("location")) {
      t->redirect = true;
      return 0;  // the redirect's own body is of no interest
    }
    if (t->request->onHeaders && t->request->onHeaders(t->response)) {
      t->response.stopped = true;
      return 0;
    }
    return len;
  }
  if (line.rfind("HTTP/", 0) == 0) {
    // A new response (an interim one came before it).
    t->headersDone = false;
    t->response.headers.clear();
    t->response.contentLength.reset();
    auto sp = line.find(' ');
    t->response.status = sp == std::string::npos ? 0 : std::atoi(line.c_str() + sp + 1);
    return len;
  }
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
    t->response.headers[name] = value;
  }
  return len;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->ctx->done() ? 1 : 0;
}

}  // namespace

struct HttpClient::State {
  HttpClientSettings settings;
  std::string root;
  std::string trust;
  std::optional<sim::ExtsignKey> key;
  sim::X509Ptr certificate;
  std::mutex mu;
  std::vector<CURL*> idle;  // handles kept for their connections

  ~State() {
    for (CURL* h : idle) curl_easy_cleanup(h);
  }

  CURL* take() {
    std::lock_guard<std::mutex> lk(mu);
    if (idle.empty()) return curl_easy_init();
    CURL* h = idle.back();
    idle.pop_back();
    curl_easy_reset(h);
    return h;
  }
  void give(CURL* h) {
    std::lock_guard<std::mutex> lk(mu);
    idle.push_back(h);
  }

  // Puts the client certificate and its callback key into each new TLS
  // context libcurl makes.
  static CURLcode onSslContext(CURL*, void* sslctx, void* user) {
    auto* s = static_cast<State*>(user);
    auto* ctx = static_cast<SSL_CTX*>(sslctx);
    if (s->certificate) {
      if (SSL_CTX_use_certificate(ctx, s->certificate.get()) != 1 ||
          SSL_CTX_use_PrivateKey(ctx, s->key->pkey.get()) != 1)
        return CURLE_SSL_CERTPROBLEM;
    }
    return CURLE_OK;
  }
};

HttpClient::HttpClient(std::unique_ptr<State> state) : state_(std::move(state)) {}
HttpClient::~HttpClient() = default;

base::Result<std::unique_ptr<HttpClient>> HttpClient::create(const HttpClientSettings& settings) {
  globalInit();
  auto root = sim::machineRoot();
  if (!root.ok()) return root.error();
  auto state = std::make_unique<State>();
  state->settings = settings;
  state->root = *root;
  auto trust = trustBundle(*root);
  if (!trust.ok()) return trust.error();
  state->trust = std::move(*trust);
  if (settings.identity) {
    const auto& der = settings.identity->certificateDer;
    const unsigned char* p = der.data();
    state->certificate.reset(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!state->certificate || p != der.data() + der.size())
      return base::Error::New("https: invalid client certificate");
    auto cert = parseCertificate(der);
    if (!cert.ok()) return cert.error();
    auto key = sim::makeExtsignKey(cert->spkiDer, settings.identity->sign);
    if (!key.ok()) return key.error();
    state->key = std::move(*key);
  }
  return std::unique_ptr<HttpClient>(new HttpClient(std::move(state)));
}

void HttpClient::closeIdleConnections() {
  std::lock_guard<std::mutex> lk(state_->mu);
  for (CURL* h : state_->idle) curl_easy_cleanup(h);
  state_->idle.clear();
}

namespace {

struct SList {
  curl_slist* list = nullptr;
  ~SList() { curl_slist_free_all(list); }
  void add(const std::string& s) { list = curl_slist_append(list, s.c_str()); }
};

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
  CURLU* u = curl_url();
  std::string target;
  char* full = nullptr;
  bool ok = u && curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
            curl_url_set(u, CURLUPART_URL, location.c_str(), 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_URL, &full, 0) == CURLUE_OK && full;
  if (ok) target = full;
  curl_free(full);
  curl_url_cleanup(u);
  if (!ok) return base::Error::Kind(kHttpRedirectRefused, "https: unusable redirect location");
  return target;
}

}  // namespace

base::Result<HttpResponse> HttpClient::exchange(const base::Context& ctx,
                                                const HttpRequest& request) {
  auto hostMap = sim::readHostMap(state_->root);
  if (!hostMap.ok()) return hostMap.error();
  SList connectTo;
  for (const auto& [hostPort, local] : *hostMap)
    connectTo.add(hostPort + ":127.0.0.1:" + std::to_string(local));

  const HttpClientSettings& settings = state_->settings;
  const bool follow = settings.maxRedirects > 0 || settings.redirectPolicy;
  // One time limit for the whole exchange, redirects included.
  const auto deadline = base::MonoClock::now() + settings.timeout;
  std::string url = request.url;
  std::string method = request.method;
  for (std::size_t requests = 1;; ++requests) {
    if (auto err = ctx.err()) return transportError(err.text());
    auto limit =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - base::MonoClock::now());
    if (auto left = ctx.remaining())
      limit = std::min(limit, std::chrono::duration_cast<std::chrono::milliseconds>(*left));
    if (limit.count() <= 0) return transportError("time limit exceeded");

    Transfer t;
    t.ctx = &ctx;
    t.request = &request;
    t.followRedirects = follow;
    SList headers;
    for (const auto& [k, v] : request.headers) headers.add(k + ": " + v);
    headers.add("Expect:");

    CURL* h = state_->take();
    char errbuf[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // No CURLOPT_ACCEPT_ENCODING: bodies are never decoded.
    curl_easy_setopt(h, CURLOPT_SSLVERSION, (long)CURL_SSLVERSION_TLSv1_2);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    curl_blob ca{state_->trust.data(), state_->trust.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &ca);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &State::onSslContext);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, state_.get());
    curl_easy_setopt(h, CURLOPT_CONNECT_TO, connectTo.list);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    if (method == "POST") {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, (curl_off_t)request.body.size());
    } else if (method == "GET") {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    CURLcode rc = curl_easy_perform(h);
    state_->give(h);

    if (t.badLength) return transportError("invalid Content-Length");
    if (t.redirect) {
      if (settings.maxRedirects <= 0 || static_cast<int>(requests) > settings.maxRedirects)
        return base::Error::Kind(kHttpRedirectRefused, "https: redirect refused");
      auto next = redirectTarget(url, t.response.headers["location"]);
      if (!next.ok()) return next.error();
      if (settings.redirectPolicy) {
        if (auto err = settings.redirectPolicy(*next, requests))
          return base::Error::Kind(kHttpRedirectRefused, "https: " + err.text());
      }
      if (t.response.status == 303) method = "GET";
      url = *next;
      continue;
    }
    // The transfer ended on purpose: by the caller, or at the size cap.
    if (rc == CURLE_WRITE_ERROR && (t.response.stopped || t.response.bodyTooLarge))
      return t.response;
    if (rc != CURLE_OK && t.headersDone) {
      t.response.bodyIncomplete = true;
      return t.response;
    }
    if (rc != CURLE_OK) {
      std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(rc);
      if (auto signerErr = state_->key ? state_->key->lastSignerError() : base::Error())
        detail += " (" + signerErr.text() + ")";
      return transportError(detail);
    }
    return t.response;
  }
}

}  // namespace platform
