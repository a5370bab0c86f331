// The simulated host's HTTPS client: libcurl with OpenSSL. The "Windows
// trust store" is the machine's trust folder, host names reach local
// servers through the machine's host map while TLS still checks the
// original name, and a client certificate's key signs through the extsign
// provider, so the machine key never has to exist in this process (a key
// the identity names is checked to be the certificate's all the same).
//
// Only one hop is made here; redirects, the time limit of the whole
// exchange and how an answer is taken in are the shared exchange's
// (platform/common/http_exchange.h).
#include <curl/curl.h>
#include <dirent.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/common/http_exchange.h"
#include "platform/http.h"
#include "platform/sim/extsign_provider.h"
#include "platform/sim/internal.h"
#include "platform/sim/machine.h"

namespace platform {

namespace {

struct CurlFree {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlHandle = std::unique_ptr<CURL, CurlFree>;
using CurlList = std::unique_ptr<curl_slist, CurlFree>;

struct DirClose {
  void operator()(DIR* d) const { closedir(d); }
};

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Appends one string to a curl list; a list that cannot grow is kept.
void append(CurlList& list, const std::string& s) {
  if (curl_slist* grown = curl_slist_append(list.get(), s.c_str())) {
    (void)list.release();  // now part of `grown`
    list.reset(grown);
  }
}

// Every PEM file in the machine's trust folder, concatenated.
base::Result<std::string> trustBundle(const std::string& root) {
  std::string dir = root + "/" + sim::kTrustDirectory;
  std::string bundle;
  std::vector<std::string> names;
  {
    std::unique_ptr<DIR, DirClose> d(opendir(dir.c_str()));
    if (!d) return bundle;  // an empty store trusts nothing
    while (auto* e = readdir(d.get())) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
  }
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    auto text = sim::readHostFile(dir + "/" + n);
    if (!text.ok()) return text.error();
    if (*text) bundle += **text + "\n";
  }
  return bundle;
}

// One transfer's state for libcurl's callbacks.
struct Transfer {
  const base::Context* ctx = nullptr;
  http::HopReader* reader = nullptr;
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  return t->reader->body(data, len) ? len : 0;  // 0 stops the transfer
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (line.empty()) return t->reader->headEnd() == http::HopReader::Next::End ? 0 : len;
  if (line.rfind("HTTP/", 0) == 0) {
    // A status line: a new answer (an interim one may have come before).
    std::size_t sp = line.find(' ');
    int status = 0;
    for (std::size_t i = sp == std::string_view::npos ? line.size() : sp + 1;
         i < line.size() && line[i] >= '0' && line[i] <= '9' && status < 1000; ++i)
      status = status * 10 + (line[i] - '0');
    t->reader->status(status);
    return len;
  }
  t->reader->headerLine(line);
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
  std::vector<CurlHandle> idle;  // handles kept for their connections

  CurlHandle take() {
    std::lock_guard<std::mutex> lk(mu);
    if (idle.empty()) return CurlHandle(curl_easy_init());
    CurlHandle h = std::move(idle.back());
    idle.pop_back();
    curl_easy_reset(h.get());
    return h;
  }
  void give(CurlHandle h) {
    std::lock_guard<std::mutex> lk(mu);
    idle.push_back(std::move(h));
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

  base::Result<http::HopResult> hop(const base::Context& ctx, const http::Hop& hop,
                                    curl_slist* connectTo);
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
    // The handshake signs through the callback here; a key named for the
    // certificate must still be the certificate's, as on Windows.
    if (!settings.identity->keyName.empty()) {
      if (auto err = http::checkClientKey(settings.identity->keyName, cert->spkiDer)) return err;
    }
    auto key = sim::makeExtsignKey(cert->spkiDer, settings.identity->sign);
    if (!key.ok()) return key.error();
    state->key = std::move(*key);
  }
  return std::unique_ptr<HttpClient>(new HttpClient(std::move(state)));
}

void HttpClient::closeIdleConnections() {
  std::lock_guard<std::mutex> lk(state_->mu);
  state_->idle.clear();
}

base::Result<http::HopResult> HttpClient::State::hop(const base::Context& ctx, const http::Hop& hop,
                                                     curl_slist* connectTo) {
  http::HopReader reader(hop);
  Transfer t{&ctx, &reader};
  CurlList headers;
  for (const auto& [k, v] : hop.request.headers) append(headers, k + ": " + v);
  append(headers, "Expect:");

  // What is left of the exchange's limit, at least one millisecond (zero
  // would mean none to libcurl).
  long limitMs = 1;
  if (auto left = ctx.remaining()) {
    limitMs = std::max<long>(
        limitMs, static_cast<long>(std::chrono::ceil<std::chrono::milliseconds>(*left).count()));
  }

  CurlHandle h = take();
  if (!h) return http::transportError("cannot start a transfer");
  CURL* c = h.get();
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_URL, hop.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // No CURLOPT_ACCEPT_ENCODING: bodies are never decoded.
  curl_easy_setopt(c, CURLOPT_SSLVERSION, (long)CURL_SSLVERSION_TLSv1_2);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  curl_blob ca{trust.data(), trust.size(), CURL_BLOB_NOCOPY};
  curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &ca);
  curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, &State::onSslContext);
  curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, this);
  curl_easy_setopt(c, CURLOPT_CONNECT_TO, connectTo);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, limitMs);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  if (hop.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, hop.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, (curl_off_t)hop.body.size());
  } else if (hop.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  }

  CURLcode rc = curl_easy_perform(c);
  give(std::move(h));

  base::Error failure;
  if (rc != CURLE_OK) {
    std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    if (rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL)
      return http::requestError(detail);  // libcurl would not make this request
    if (auto signerErr = key ? key->lastSignerError() : base::Error())
      detail += " (" + signerErr.text() + ")";
    failure = http::transportError(detail);
  }
  return reader.finish(failure);
}

base::Result<HttpResponse> HttpClient::exchange(const base::Context& ctx,
                                                const HttpRequest& request) {
  auto hostMap = sim::readHostMap(state_->root);
  if (!hostMap.ok()) return hostMap.error();
  CurlList connectTo;
  for (const auto& [hostPort, local] : *hostMap)
    append(connectTo, hostPort + ":127.0.0.1:" + std::to_string(local));
  return http::exchange(ctx, state_->settings, request,
                        [&](const base::Context& hopCtx, const http::Hop& hop) {
                          return state_->hop(hopCtx, hop, connectTo.get());
                        });
}

}  // namespace platform
