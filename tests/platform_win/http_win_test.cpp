// The WinHTTP client against the HTTPS test server on the build host
// (https_test_server.py, started by CTest before this binary), with the
// test root added to the machine's trusted root store of the Wine prefix:
// exchanges, redirects one hop at a time, body caps and sinks, bodies as
// sent, malformed answers and time limits.
#include <windows.h>
// windows.h first.
#include <gtest/gtest.h>
#include <ncrypt.h>
#include <wincrypt.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/encoding.h"
#include "platform/http.h"
#include "platform/keys.h"
#include "platform/win32/win_util.h"
#include "platform_win/win_test_paths.h"

namespace {

using platform::HttpClient;
using platform::HttpClientSettings;
using platform::HttpRequest;
using platform::HttpResponse;

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class WinHttps : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!platform::win::runningUnderWine()) return;
    // The prefix is the test's own machine: trust the test root there.
    std::string root = readText(dravix::wintest::fixturePath("root.der"));
    HCERTSTORE store =
        CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"ROOT");
    ASSERT_NE(store, nullptr);
    ASSERT_TRUE(CertAddEncodedCertificateToStore(
        store, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(root.data()),
        static_cast<DWORD>(root.size()), CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
    CertCloseStore(store, 0);
  }

  void SetUp() override {
    if (!platform::win::runningUnderWine()) {
      GTEST_SKIP() << "runs under Wine on the build host, next to its HTTPS test server";
    }
    port_ = readText(dravix::wintest::outputPath("https.port"));
    ASSERT_FALSE(port_.empty()) << "the HTTPS test server is not running";
  }

  std::string url(const std::string& path) const { return "https://localhost:" + port_ + path; }

  static std::unique_ptr<HttpClient> client(HttpClientSettings settings = {}) {
    auto c = HttpClient::create(settings);
    EXPECT_TRUE(c.ok()) << c.error().text();
    return c.ok() ? std::move(*c) : nullptr;
  }

  static base::Result<HttpResponse> get(HttpClient& c, const std::string& url,
                                        std::size_t cap = 1 << 20) {
    HttpRequest r;
    r.method = "GET";
    r.url = url;
    r.maxResponseBytes = cap;
    return c.exchange(base::Context::Background(), r);
  }

  std::string port_;
};

TEST_F(WinHttps, PostCarriesTheBodyAndTheCallersHeadersOnly) {
  auto c = client();
  ASSERT_TRUE(c);
  HttpRequest r;
  r.url = url("/echo");
  r.body = R"({"device":"01"})";
  r.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer token-1"}};
  {
    auto resp = c->exchange(base::Context::Background(), r);
    ASSERT_TRUE(resp.ok()) << resp.error().text();
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->body, r.body);
    EXPECT_EQ(resp->bodyBytes, r.body.size());
    EXPECT_EQ(resp->contentLength, r.body.size());
    EXPECT_FALSE(resp->bodyTooLarge || resp->bodyIncomplete || resp->stopped);
    EXPECT_EQ(resp->headers["x-got-method"], "POST");
    EXPECT_EQ(resp->headers["x-got-content-type"], "application/json");
    EXPECT_EQ(resp->headers["x-got-authorization"], "Bearer token-1");
    EXPECT_EQ(resp->headers["x-got-accept-encoding"], "none");
  }
  c->closeIdleConnections();
  auto again = c->exchange(base::Context::Background(), r);
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_EQ(again->status, 200);
}

TEST_F(WinHttps, RedirectsFollowOnlyAsTheSettingsSay) {
  std::vector<std::pair<std::string, std::size_t>> asked;
  auto recording = [&](const std::string& target, std::size_t n) {
    asked.emplace_back(target, n);
    return base::Error();
  };
  auto refusing = [](const std::string&, std::size_t) { return base::Error::New("not allowed"); };
  struct Case {
    const char* name;
    std::string path;
    int maxRedirects;
    platform::RedirectPolicy policy;
    int status;  // 0: refused as a redirect, -1: a transport failure
    const char* method;
  };
  const std::string absolute = url("/echo");
  const Case cases[] = {
      {"not followed by default", "/redirect/302?to=/echo", 0, nullptr, 302, nullptr},
      {"refused by the policy", "/redirect/302?to=/echo", 5, refusing, 0, nullptr},
      {"refusing policy without hops", "/redirect/307?to=/echo", 0, refusing, 0, nullptr},
      {"302 keeps the method", "/redirect/302?to=/echo", 1, nullptr, 200, "POST"},
      {"307 keeps the method", "/redirect/307?to=" + absolute, 1, recording, 200, "POST"},
      {"303 turns into GET", "/redirect/303?to=../echo", 1, nullptr, 200, "GET"},
      {"one hop too many", "/redirect/302?to=/redirect/302", 1, nullptr, 0, nullptr},
      {"no Location is an answer", "/redirect/302?to=none", 3, nullptr, 302, nullptr},
      {"plain http is not spoken", "/redirect/302?to=http://localhost:1/echo", 1, nullptr, -1,
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClientSettings s;
    s.maxRedirects = c.maxRedirects;
    s.redirectPolicy = c.policy;
    auto http = client(s);
    ASSERT_TRUE(http);
    HttpRequest r;
    r.url = url(c.path);
    r.body = "payload";
    auto resp = http->exchange(base::Context::Background(), r);
    if (c.status == 0) {
      ASSERT_FALSE(resp.ok());
      EXPECT_TRUE(resp.error().is(platform::kHttpRedirectRefused)) << resp.error().text();
      continue;
    }
    if (c.status == -1) {
      ASSERT_FALSE(resp.ok());
      EXPECT_TRUE(resp.error().is(platform::kHttpTransport)) << resp.error().text();
      continue;
    }
    ASSERT_TRUE(resp.ok()) << resp.error().text();
    EXPECT_EQ(resp->status, c.status);
    if (c.method != nullptr) {
      EXPECT_EQ(resp->headers["x-got-method"], c.method);
      EXPECT_EQ(resp->body, std::string(c.method) == "GET" ? "" : "payload");
    }
  }
  ASSERT_EQ(asked.size(), 1u) << "the policy saw the 307 hop once";
  EXPECT_EQ(asked[0].first, absolute);
  EXPECT_EQ(asked[0].second, 1u);
}

TEST_F(WinHttps, BodiesStopOneBytePastTheCap) {
  auto c = client();
  ASSERT_TRUE(c);
  struct Case {
    std::string path;
    std::size_t cap;
    bool tooLarge;
  };
  const Case cases[] = {
      {"/bytes/100", 100, false},   {"/bytes/101", 100, true},    {"/bytes/0", 0, false},
      {"/chunked/100", 100, false}, {"/chunked/5000", 100, true}, {"/bytes/200000", 150000, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.path);
    auto resp = get(*c, url(k.path), k.cap);
    ASSERT_TRUE(resp.ok()) << resp.error().text();
    EXPECT_EQ(resp->bodyTooLarge, k.tooLarge);
    EXPECT_EQ(resp->body.size(), k.tooLarge ? k.cap + 1 : k.cap);
    EXPECT_EQ(resp->bodyBytes, resp->body.size());
  }
}

TEST_F(WinHttps, SinkAndHeaderCheckSeeTheFinalAnswer) {
  auto c = client();
  ASSERT_TRUE(c);
  std::string sunk;
  HttpRequest r;
  r.method = "GET";
  r.url = url("/chunked/3000");
  r.maxResponseBytes = 2500;
  r.bodySink = [&](const uint8_t* data, std::size_t n) {
    sunk.append(reinterpret_cast<const char*>(data), n);
    return base::Error();
  };
  auto resp = c->exchange(base::Context::Background(), r);
  ASSERT_TRUE(resp.ok()) << resp.error().text();
  EXPECT_TRUE(resp->body.empty());
  EXPECT_EQ(sunk, std::string(2501, 'y'));
  EXPECT_TRUE(resp->bodyTooLarge);

  // A sink error stops the transfer at once.
  std::size_t calls = 0;
  r.bodySink = [&](const uint8_t*, std::size_t) {
    ++calls;
    return base::Error::New("disk full");
  };
  resp = c->exchange(base::Context::Background(), r);
  ASSERT_TRUE(resp.ok());
  EXPECT_TRUE(resp->stopped);
  EXPECT_EQ(calls, 1u);

  // The header check refuses before any body byte is read.
  sunk.clear();
  r.bodySink = [&](const uint8_t* data, std::size_t n) {
    sunk.append(reinterpret_cast<const char*>(data), n);
    return base::Error();
  };
  int seenStatus = 0;
  r.onHeaders = [&](const HttpResponse& head) {
    seenStatus = head.status;
    return base::Error::New("unexpected length");
  };
  resp = c->exchange(base::Context::Background(), r);
  ASSERT_TRUE(resp.ok());
  EXPECT_TRUE(resp->stopped);
  EXPECT_EQ(seenStatus, 200);
  EXPECT_TRUE(sunk.empty());
}

TEST_F(WinHttps, BodiesArriveExactlyAsSent) {
  auto c = client();
  ASSERT_TRUE(c);
  auto resp = get(*c, url("/gzip"));
  ASSERT_TRUE(resp.ok()) << resp.error().text();
  EXPECT_EQ(resp->headers["content-encoding"], "gzip");
  ASSERT_GE(resp->body.size(), 2u);
  EXPECT_EQ(static_cast<uint8_t>(resp->body[0]), 0x1F) << "not decompressed";
  EXPECT_EQ(static_cast<uint8_t>(resp->body[1]), 0x8B);
  EXPECT_EQ(resp->contentLength, resp->body.size());
}

TEST_F(WinHttps, FailuresToGetAnAnswerAreTransportErrors) {
  auto c = client();
  ASSERT_TRUE(c);
  base::Context cancelled = base::Context::Background().withCancel();
  cancelled.cancel();
  struct Case {
    const char* name;
    std::string url;
    base::Context ctx;
  };
  const Case cases[] = {
      {"invalid Content-Length", url("/badlength"), base::Context::Background()},
      {"nobody listening", "https://127.0.0.1:1/echo", base::Context::Background()},
      {"cancelled context", url("/echo"), cancelled},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    HttpRequest r;
    r.url = k.url;
    auto resp = c->exchange(k.ctx, r);
    ASSERT_FALSE(resp.ok());
    EXPECT_TRUE(resp.error().is(platform::kHttpTransport)) << resp.error().text();
  }
}

// A request that cannot be made as given fails before anything is sent,
// as the caller's own fault and not as a failure to get an answer.
TEST_F(WinHttps, RequestsThatCannotBeMadeAreNotSent) {
  auto c = client();
  ASSERT_TRUE(c);
  struct Case {
    const char* name;
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    const char* text;
  };
  const Case cases[] = {
      {"plain http", "http://localhost:" + port_ + "/echo", {},
       "https: unsupported protocol \"http\""},
      {"not a URL", "localhost/echo", {}, "https: invalid URL"},
      {"user information", "https://agent@localhost:" + port_ + "/echo", {},
       "https: invalid URL: user information"},
      {"header value with a line break", url("/echo"), {{"X-A", "1\r\nAuthorization: x"}},
       "https: invalid value of header X-A"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    HttpRequest r;
    r.url = k.url;
    r.headers = k.headers;
    auto resp = c->exchange(base::Context::Background(), r);
    ASSERT_FALSE(resp.ok());
    EXPECT_TRUE(resp.error().is(platform::kHttpRequestInvalid)) << resp.error().text();
    EXPECT_EQ(resp.error().text(), k.text);
  }
}

TEST_F(WinHttps, TheWholeExchangeIsBoundedByTheLimitAndTheContext) {
  HttpClientSettings s;
  s.timeout = std::chrono::milliseconds(1500);
  auto c = client(s);
  ASSERT_TRUE(c);
  // No answer at all: the exchange fails.
  auto stalled = get(*c, url("/stall"));
  ASSERT_FALSE(stalled.ok());
  EXPECT_TRUE(stalled.error().is(platform::kHttpTransport)) << stalled.error().text();
  // The headers came, the body did not finish: what arrived is returned.
  auto slow = get(*c, url("/slow"));
  ASSERT_TRUE(slow.ok()) << slow.error().text();
  EXPECT_EQ(slow->status, 200);
  EXPECT_TRUE(slow->bodyIncomplete);
  EXPECT_LT(slow->body.size(), 1000u);
  // The caller's deadline bounds the exchange further.
  auto unlimited = client();
  ASSERT_TRUE(unlimited);
  HttpRequest r;
  r.method = "GET";
  r.url = url("/stall");
  auto bounded =
      unlimited->exchange(base::Context::Background().withTimeout(std::chrono::seconds(1)), r);
  ASSERT_FALSE(bounded.ok());
  EXPECT_TRUE(bounded.error().is(platform::kHttpTransport)) << bounded.error().text();
}

// Sets an environment variable of this process for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const wchar_t* name, const std::string& value) : name_(name) {
    SetEnvironmentVariableW(name, value.empty() ? nullptr : platform::win::wide(value).c_str());
  }
  ~ScopedEnv() { SetEnvironmentVariableW(name_, nullptr); }

 private:
  const wchar_t* name_;
};

struct ProxyCase {
  const char* name;
  const wchar_t* variable;
  std::string proxy;
  std::string noProxy;
  std::string url;
  std::string tunnel;  // the last CONNECT line the proxy logs; empty: none
  bool answered;
};

class WinHttpsProxy : public WinHttps {
 protected:
  void SetUp() override {
    WinHttps::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    proxyPort_ = readText(dravix::wintest::outputPath("https.port.proxy"));
    ASSERT_FALSE(proxyPort_.empty());
  }

  std::string proxied(const char* host) const {
    return std::string("https://") + host + ".dravix.test:" + port_ + "/echo";
  }
  std::string connectLine(const char* host, const std::string& auth) const {
    return std::string("CONNECT ") + host + ".dravix.test:" + port_ + " " + auth;
  }

  void check(const ProxyCase& c) {
    SCOPED_TRACE(c.name);
    const std::string logPath = dravix::wintest::outputPath("https.port.proxy-log");
    ScopedEnv proxy(c.variable, c.proxy);
    ScopedEnv noProxy(L"NO_PROXY", c.noProxy);
    auto http = client();
    ASSERT_TRUE(http);
    const std::string before = readText(logPath);
    HttpRequest r;
    r.method = "GET";
    r.url = c.url;
    auto resp = http->exchange(base::Context::Background(), r);
    if (c.answered) {
      ASSERT_TRUE(resp.ok()) << resp.error().text();
      EXPECT_EQ(resp->status, 200);
    } else {
      ASSERT_FALSE(resp.ok());
      EXPECT_TRUE(resp.error().is(platform::kHttpTransport)) << resp.error().text();
    }
    // The last CONNECT the proxy saw (a proxy asking for credentials sees
    // one without them first, unless they were offered up front).
    std::string seen = readText(logPath).substr(before.size());
    if (std::size_t cut = seen.rfind('\n', seen.size() >= 2 ? seen.size() - 2 : 0);
        cut != std::string::npos && cut + 1 < seen.size()) {
      seen = seen.substr(cut + 1);
    }
    EXPECT_EQ(seen, c.tunnel.empty() ? "" : c.tunnel + "\n");
  }

  std::string proxyPort_;
};

TEST_F(WinHttpsProxy, ChosenFromTheEnvironmentPerHost) {
  const std::string proxyUrl = "http://127.0.0.1:" + proxyPort_;
  const ProxyCase cases[] = {
      {"upper-case name", L"HTTPS_PROXY", proxyUrl, "", proxied("proxied"),
       connectLine("proxied", "none"), true},
      {"lower-case name, no scheme", L"https_proxy", "127.0.0.1:" + proxyPort_, "",
       proxied("proxied"), connectLine("proxied", "none"), true},
      {"NO_PROXY for another port", L"HTTPS_PROXY", proxyUrl, "proxied.dravix.test:1",
       proxied("proxied"), connectLine("proxied", "none"), true},
      {"NO_PROXY domain", L"HTTPS_PROXY", proxyUrl, "example.org, .dravix.test", proxied("proxied"),
       "", false},
      {"NO_PROXY star", L"HTTPS_PROXY", proxyUrl, "*", proxied("proxied"), "", false},
      {"loopback is never proxied", L"HTTPS_PROXY", proxyUrl, "", url("/echo"), "", true},
      {"unusable proxy scheme", L"HTTPS_PROXY", "socks5://127.0.0.1:" + proxyPort_, "",
       proxied("proxied"), "", false},
  };
  for (const auto& c : cases) check(c);
}

TEST_F(WinHttpsProxy, CredentialsFromTheProxyAddress) {
  if (platform::win::runningUnderWine()) {
    GTEST_SKIP() << "Wine's WinHTTP ends the exchange with 12157 when a proxy answers CONNECT "
                    "with 407, instead of returning the 407 for credentials to be offered";
  }
  const std::string credentials = "agent:p@ss";
  const std::string basic =
      "Basic " + base::base64Encode(std::span<const uint8_t>(
                     reinterpret_cast<const uint8_t*>(credentials.data()), credentials.size()));
  check({"credentials for a proxy that asks", L"HTTPS_PROXY",
         "http://agent:p%40ss@127.0.0.1:" + proxyPort_, "", proxied("auth"),
         connectLine("auth", basic), true});
}

// The client certificate's key is the machine key its identity names; a
// client is made only when that key opens by its name. The provider's own
// text for the failure stays out of the client's.
TEST_F(WinHttps, ClientCertificateNeedsTheMachineKeyItNames) {
  HttpClientSettings s;
  s.identity = platform::ClientIdentity{};
  std::string der = readText(dravix::wintest::fixturePath("client.der"));
  s.identity->certificateDer.assign(der.begin(), der.end());

  auto unnamed = HttpClient::create(s);
  ASSERT_FALSE(unnamed.ok());
  EXPECT_EQ(unnamed.error().text(), "https: client certificate key not named");

  s.identity->keyName = "dravix-win-test-no-such-key";
  auto missing = HttpClient::create(s);
  ASSERT_FALSE(missing.ok());
  // Windows says the key set does not exist; Wine's provider opens no key
  // by name at all.
  const uint32_t status = missing.error().code().value_or(0);
  if (platform::win::runningUnderWine()) {
    EXPECT_EQ(status, platform::kNteNotSupported);
    EXPECT_EQ(missing.error().text(),
              "https: client certificate key unavailable (CNG status 0x80090029)");
  } else {
    EXPECT_EQ(status, platform::kNteBadKeyset);
    EXPECT_EQ(missing.error().text(), "https: client certificate key not found");
  }
  EXPECT_EQ(missing.error().text().find(platform::ncryptStatusText(status)), std::string::npos);

  s.identity->certificateDer = {0x30, 0x00};
  EXPECT_FALSE(HttpClient::create(s).ok());
}

// On Windows: a machine key made here and a certificate of its own bind by
// the key's name, and a certificate of another key is refused.
TEST(WinHttpsClientKey, BoundByTheNameItIsOpenedBy) {
  if (platform::win::runningUnderWine()) {
    GTEST_SKIP() << "Wine's key storage provider opens no persisted key by name (0x80090029), "
                    "and its schannel refuses client certificates whose key is an NCrypt key "
                    "(0x8009030D): binding the machine key and a mutual-TLS exchange with it "
                    "need Windows";
  }
  char unique[48];
  std::snprintf(unique, sizeof unique, "dravix-win-test-client-%08lx%08lx", GetTickCount(),
                GetCurrentProcessId());
  const std::string name = unique;
  auto provider = platform::openStorageProvider(platform::kMsKeyStorageProvider, 0);
  ASSERT_TRUE(provider.ok()) << provider.error().text();
  auto key = platform::createPersistedKey(*provider, platform::kRsaAlgorithm, name, 0,
                                          platform::kNcryptMachineKeyFlag);
  ASSERT_TRUE(key.ok()) << key.error().text();
  ASSERT_FALSE(platform::setKeyProperty(*key, platform::kNcryptLengthProperty, 2048u, 0));
  ASSERT_FALSE(platform::finalizeKey(*key, platform::kNcryptSilentFlag));
  key = platform::KeyHandle();

  // A self-signed certificate of that key, made by the system.
  auto openKey = platform::win::boundSystemFunction<decltype(&NCryptOpenKey)>(L"ncrypt.dll",
                                                                              "NCryptOpenKey");
  auto openProvider = platform::win::boundSystemFunction<decltype(&NCryptOpenStorageProvider)>(
      L"ncrypt.dll", "NCryptOpenStorageProvider");
  auto deleteKey = platform::win::boundSystemFunction<decltype(&NCryptDeleteKey)>(
      L"ncrypt.dll", "NCryptDeleteKey");
  auto freeObject = platform::win::boundSystemFunction<decltype(&NCryptFreeObject)>(
      L"ncrypt.dll", "NCryptFreeObject");
  ASSERT_TRUE(openKey && openProvider && deleteKey && freeObject);
  NCRYPT_PROV_HANDLE prov = 0;
  ASSERT_EQ(openProvider(&prov, MS_KEY_STORAGE_PROVIDER, 0), 0);
  NCRYPT_KEY_HANDLE h = 0;
  const std::wstring wname = platform::win::wide(name);
  ASSERT_EQ(openKey(prov, &h, wname.c_str(), 0, NCRYPT_MACHINE_KEY_FLAG | NCRYPT_SILENT_FLAG), 0);
  BYTE subject[256];
  DWORD subjectSize = sizeof subject;
  ASSERT_TRUE(CertStrToNameW(X509_ASN_ENCODING, L"CN=device-bound", CERT_X500_NAME_STR, nullptr,
                             subject, &subjectSize, nullptr));
  CERT_NAME_BLOB subjectBlob{subjectSize, subject};
  CRYPT_ALGORITHM_IDENTIFIER sha256{const_cast<char*>(szOID_RSA_SHA256RSA), {0, nullptr}};
  PCCERT_CONTEXT self =
      CertCreateSelfSignCertificate(h, &subjectBlob, 0, nullptr, &sha256, nullptr, nullptr, nullptr);
  ASSERT_NE(self, nullptr) << GetLastError();
  std::vector<uint8_t> selfDer(self->pbCertEncoded, self->pbCertEncoded + self->cbCertEncoded);
  CertFreeCertificateContext(self);

  HttpClientSettings s;
  s.identity = platform::ClientIdentity{selfDer, {}, name};
  auto bound = HttpClient::create(s);
  EXPECT_TRUE(bound.ok()) << bound.error().text();

  std::string other = readText(dravix::wintest::fixturePath("client.der"));
  s.identity->certificateDer.assign(other.begin(), other.end());
  auto foreign = HttpClient::create(s);
  ASSERT_FALSE(foreign.ok());
  EXPECT_EQ(foreign.error().text(), "https: client certificate key does not match the certificate");

  deleteKey(h, 0);  // frees the handle too
  freeObject(prov);
}

}  // namespace
