// Package downloads against the development release host over real TLS on a
// simulated machine: the release and asset hosts reach the host through the
// machine's host map, and its certificate chains to a CA in the machine's
// trust store. Also the streaming GET of the HTTPS client that downloads
// stand on, and the bytes check of a file on disk.
#include "packages/download.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "devserver_fixture.h"
#include "dravix/release_hosts.h"
#include "ossl.h"
#include "packages/release.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/sim/internal.h"
#include "platform/sim/testing.h"
#include "release_host.h"
#include "support/release_fixtures.h"
#include "support/sim_machine.h"
#include "support/digest.h"

namespace {

using devserver::ReleaseAsset;
using devserver::ReleaseHost;
using devserver::testing::TempDir;

// Host names are taken from the shared release host list rather than written here. The tests
// expect redirects among these four names to be followed and any other target refused.
const std::string kRelease(dravix::release_hosts::kReleaseHost);
const std::string kAsset1(dravix::release_hosts::kAssetHosts[0]);
const std::string kAsset2(dravix::release_hosts::kAssetHosts[1]);
const std::string kAsset3(dravix::release_hosts::kAssetHosts[2]);
// The host serves whatever path it is told, so any path works. The redirect chains add ".hop1",
// ".hop2" and so on to it for the steps in between.
const std::string kPath = "/rustdesk/rustdesk/releases/download/1.5.1/rustdesk-1.5.1-x86_64.exe";
const std::string kFile = "C:\\ProgramData\\Downloads\\package.exe";

// Bytes that are not all alike, longer than a copy buffer and not a
// multiple of it.
std::string packageBytes(std::size_t n) {
  // The string is filled in place. Each byte is the low 8 bits of a 32-bit xorshift state, so the
  // same n always gives the same bytes and the same digest.
  std::string s(n, '\0');
  uint32_t x = 2463534242u;
  for (auto& c : s) {
    // Three shift-and-xor steps move the state on. Starting from a fixed seed makes the sequence
    // repeat from run to run.
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<char>(x & 0xFF);
  }
  return s;
}

using dravix::testing::sha256Hex;

// Success becomes the text "ok", so one string column in each case table can hold both the success
// result and the failure texts.
std::string textOf(const base::Error& err) { return err ? err.text() : "ok"; }

// 200 * 1024 + 7 is 204807 bytes. The number is odd, so no buffer size above one divides it, and
// the last read or write is always partial.
const std::string kBytes = packageBytes(200 * 1024 + 7);
const std::string kSha = sha256Hex(kBytes);
// kSha and kSize are the expected digest and length that download passes by default.
const auto kSize = static_cast<int64_t>(kBytes.size());

// One release host for the binary: issuing its certificate is the slow part.
class ReleaseHostTest : public dravix::testing::SimMachineTest {
 protected:
  // The whole suite shares one ReleaseHost, started once and stopped once. Anything a test changes
  // on it must be reset in SetUp.
  static void SetUpTestSuite() { dravix::testing::SuiteReleaseHost::start(); }
  static void TearDownTestSuite() { dravix::testing::SuiteReleaseHost::stop(); }
  static ReleaseHost* host() { return dravix::testing::SuiteReleaseHost::host(); }

  // Steps in order: drop the previous test's routes and request log, restore the CA that a case
  // may have removed, then write the host-name mappings under sim.root(). Last, create the
  // download directory that kFile needs.
  void SetUp() override {
    ASSERT_NE(host(), nullptr);
    host()->clear();
    host()->clearRequests();
    trust(true);
    // hostMap pairs each "host:port" name with the local port. mapHost returns an error on
    // failure, so a false result means the mapping was written.
    for (const auto& [hostPort, port] : host()->hostMap())
      ASSERT_FALSE(platform::sim::mapHost(sim.root(), hostPort, port));
    sim.makeDirectories("C:\\ProgramData\\Downloads");
  }

  // Writes or deletes the host's CA certificate in the simulated machine's trust directory.
  // Without that file the TLS check of the release host fails, and the package client reports
  // kPackageDownloadFailed.
  void trust(bool trusted) {
    std::string path = sim.root() + "/trust/release.pem";
    if (!trusted) {
      std::filesystem::remove(path);
      return;
    }
    std::filesystem::create_directories(sim.root() + "/trust");
    // The temporary stream is flushed and closed at the end of this statement, before any client
    // reads the trust store.
    std::ofstream(path) << host()->caPem();
  }

  // Maps one more name to the release host, as if it lived there.
  void mapAlso(const std::string& hostPort) {
    // Used when a refused redirect target must still be reachable. The refusal then has to come
    // from the redirect rules and not from a failed connection.
    ASSERT_FALSE(platform::sim::mapHost(sim.root(), hostPort, host()->port()));
  }

  // If the open fails, the failure is recorded and a default File is returned. The test goes on,
  // and the download reports its own error.
  static platform::File newFile(const std::string& path = kFile) {
    platform::OpenOptions o;
    o.access = platform::kAccessRead | platform::kAccessWrite;
    o.disposition = platform::Disposition::CreateNew;
    auto f = platform::openFile(path, o);
    EXPECT_TRUE(f.ok()) << f.error().text();
    return f.ok() ? std::move(*f) : platform::File();
  }

  // Downloads `url` into a fresh kFile with the package client.
  base::Error download(const std::string& url, int64_t size = kSize, const std::string& sha = kSha,
                       const base::Context& ctx = base::Context::Background()) {
    // If creating the client fails, its error is returned in place of a download result.
    auto client = packages::packageHTTPClient();
    if (!client.ok()) return client.error();
    platform::File file = newFile();
    auto err = packages::downloadPackage(ctx, **client, url, file, size, sha);
    // The file is closed whether or not the download succeeded. A failing close is reported on its
    // own, so the value returned is only the result of downloadPackage.
    EXPECT_FALSE(file.close());
    return err;
  }

  // Joins host and path of each logged request, in order. A single vector comparison then checks
  // both which URLs were asked and in what sequence.
  std::vector<std::string> requestedHosts() const {
    std::vector<std::string> hosts;
    for (const auto& r : host()->requests()) hosts.push_back(r.host + r.path);
    return hosts;
  }

};


using DownloadTest = ReleaseHostTest;

TEST_F(DownloadTest, DeliversTheExactBytes) {
  host()->serve(kPath, {kBytes});
  // A plain 200 answer must land on disk byte for byte, in one GET that asks for the identity
  // encoding.
  ASSERT_EQ(textOf(download(ReleaseHost::url(kRelease, kPath))), "ok");
  EXPECT_EQ(sim.readFile(kFile), kBytes);
  auto seen = host()->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].host, kRelease);
  EXPECT_EQ(seen[0].method, "GET");
  // The package client asks explicitly for an uncompressed body. The plain client in
  // PackageGetTest sends no Accept-Encoding at all.
  EXPECT_EQ(seen[0].acceptEncoding, "identity");
}

TEST_F(DownloadTest, FollowsAtMostFourRedirectsAcrossTheAssetHosts) {
  host()->serve(kPath, {kBytes});
  // redirectChain returns the URL of the first hop. Four hops go release host, asset 1, asset 2,
  // asset 3, and the file itself is at asset 1: five requests in all.
  const std::string first4 = host()->redirectChain(kPath, 4);
  ASSERT_EQ(textOf(download(first4)), "ok");
  EXPECT_EQ(sim.readFile(kFile), kBytes);
  EXPECT_EQ(requestedHosts(),
            (std::vector<std::string>{kRelease + kPath + ".hop1", kAsset1 + kPath + ".hop2",
                                      kAsset2 + kPath + ".hop3", kAsset3 + kPath + ".hop4",
                                      kAsset1 + kPath}));

  // A fifth redirect is refused, and its target never asked.
  std::filesystem::remove(sim.hostPath(kFile));
  host()->clearRequests();
  // With five hops the chain runs release, asset 1, 2, 3, 1, and the file sits at asset 2. The
  // client makes five requests and refuses the fifth redirect, so asset 2 is never asked for the
  // plain path.
  const std::string first5 = host()->redirectChain(kPath, 5);
  EXPECT_EQ(textOf(download(first5)), packages::kPackageDownloadFailed);
  auto seen = requestedHosts();
  EXPECT_EQ(seen.size(), 5u);
  for (const auto& s : seen) EXPECT_NE(s, kAsset2 + kPath);
}

TEST_F(DownloadTest, UnapprovedRedirectIsADownloadFailure) {
  host()->serve(kPath, {kBytes});
  // Each target would be served if it were followed: the host answers
  // "localhost" and port 8443 of an asset host too.
  mapAlso("localhost:443");
  mapAlso(kAsset1 + ":8443");
  // Each Location breaks a different rule: a host not in the list, the http scheme, a port other
  // than the default, user information, or a fragment. The status codes vary so that 301, 302, 307
  // and 308 are all covered.
  struct Case {
    const char* what;
    std::string location;
    int status;
  };
  const std::vector<Case> cases = {
      {"foreign host", ReleaseHost::url("localhost", kPath), 302},
      {"plain http", "http://" + kAsset1 + kPath, 302},
      {"other port", ReleaseHost::url(kAsset1, kPath, 8443), 301},
      {"user information", "https://user@" + kAsset1 + kPath, 307},
      {"fragment", ReleaseHost::url(kAsset1, kPath) + "#x", 308},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(sim.hostPath(kFile));
    host()->clearRequests();
    // /start on the release host answers with the case's status and Location.
    host()->redirect("/start", c.location, c.status);
    EXPECT_EQ(textOf(download(ReleaseHost::url(kRelease, "/start"))),
              packages::kPackageDownloadFailed);
    // Only /start is logged, which shows the refused target was never requested.
    EXPECT_EQ(requestedHosts(), std::vector<std::string>{kRelease + "/start"});
  }
}

// Each case pairs a server answer with the expected result text and with the number of bytes left
// on disk afterwards.
TEST_F(DownloadTest, AnswersThatMustBeRefused) {
  std::string flipped = kBytes;
  // Flipping one low bit in the middle keeps the length unchanged, so only the digest check can
  // catch it.
  flipped[kBytes.size() / 2] ^= 0x01;
  const std::string gz = ReleaseHost::gzip(kBytes);
  struct Case {
    const char* what;
    ReleaseAsset asset;
    std::string want;
    std::size_t bytesWritten;
  };
  // announcedLength sets the Content-Length sent, apart from the real body length. chunked sends
  // no length, so the client learns the size only by reading.
  auto sized = [](std::string body, std::optional<uint64_t> announced) {
    ReleaseAsset a{std::move(body)};
    a.announcedLength = announced;
    return a;
  };
  auto chunked = [](std::string body) {
    ReleaseAsset a{std::move(body)};
    a.chunked = true;
    return a;
  };
  auto encoded = [](std::string body, std::string encoding) {
    ReleaseAsset a{std::move(body)};
    a.contentEncoding = std::move(encoding);
    return a;
  };
  auto status = [](int code, std::string body) {
    ReleaseAsset a{std::move(body)};
    a.status = code;
    return a;
  };
  ReleaseAsset endless{kBytes};
  endless.endless = true;
  const std::size_t n = kBytes.size();
  // From these cases: a wrong Content-Length is refused before any byte is written. An unannounced
  // body is cut one byte past the expected size (n + 1 on disk). Any encoding other than exact
  // lower-case "identity" is refused before the body. Any status other than 200 is refused,
  // including 206.
  const std::vector<Case> cases = {
      {"chunked, exact", chunked(kBytes), "ok", n},
      {"identity encoding", encoded(kBytes, "identity"), "ok", n},
      {"announces one more", sized(kBytes + "x", n + 1), packages::kContentLengthMismatch, 0},
      {"announces one less", sized(kBytes.substr(1), n - 1), packages::kContentLengthMismatch, 0},
      {"unannounced, one more", chunked(kBytes + "x"), packages::kDownloadSizeMismatch, n + 1},
      {"unannounced, one less", chunked(kBytes.substr(1)), packages::kDownloadSizeMismatch, n - 1},
      {"endless", endless, packages::kDownloadSizeMismatch, n + 1},
      {"cut short", sized(kBytes.substr(1), n), packages::kPackageDownloadInterrupted, n - 1},
      {"one byte changed", sized(flipped, std::nullopt), packages::kPackageDigestMismatch, n},
      {"gzip", encoded(gz, "gzip"), packages::kEncodedPackageResponse, 0},
      {"gzip, unannounced",
       [&] {
         ReleaseAsset a = encoded(gz, "gzip");
         a.chunked = true;
         return a;
       }(),
       packages::kEncodedPackageResponse, 0},
      {"encoding in upper case", encoded(kBytes, "Identity"), packages::kEncodedPackageResponse, 0},
      {"404", status(404, "missing"), packages::kPackageHTTPStatusRejected, 0},
      {"500", status(500, "broken"), packages::kPackageHTTPStatusRejected, 0},
      {"206", status(206, kBytes), packages::kPackageHTTPStatusRejected, 0},
      {"302 without Location", status(302, ""), packages::kPackageHTTPStatusRejected, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(sim.hostPath(kFile));
    host()->serve(kPath, c.asset);
    // The asset is fetched straight from asset host 2, with no redirect in between.
    EXPECT_EQ(textOf(download(ReleaseHost::url(kAsset2, kPath))), c.want);
    EXPECT_EQ(sim.readFile(kFile).size(), c.bytesWritten);
  }
}

TEST_F(DownloadTest, PolicyAndLocalFailures) {
  host()->serve(kPath, {kBytes});
  const std::string url = ReleaseHost::url(kRelease, kPath);
  // A size of zero, a negative size and this large size all give kInvalidPackagePolicy. The empty
  // request log checked afterwards shows they are refused before any request.
  for (int64_t size : {int64_t{0}, int64_t{-1}, int64_t{150000001}}) {
    SCOPED_TRACE(size);
    std::filesystem::remove(sim.hostPath(kFile));
    EXPECT_EQ(textOf(download(url, size)), packages::kInvalidPackagePolicy);
  }
  EXPECT_TRUE(host()->requests().empty());

  // Exactly one of want and code is checked. code is set only where the system error must come
  // back with its number intact.
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string sha;
    std::string want;              // the fixed text, or
    std::optional<uint32_t> code;  // the system error passed on unchanged
  };
  // A write fault becomes the fixed kPackageDownloadInterrupted text, while a flush fault keeps
  // its own code. A missing CA and a wrong digest each give their fixed text.
  const std::vector<Case> cases = {
      {"write fails",
       [&] { sim.addFault(std::string(platform::sim::kOpFileWrite), kFile, {}, 112); }, kSha,
       packages::kPackageDownloadInterrupted, std::nullopt},
      {"flush fails",
       [&] { sim.addFault(std::string(platform::sim::kOpFileFlush), kFile, {}, 29); }, kSha, "",
       29u},
      {"untrusted server", [&] { trust(false); }, kSha, packages::kPackageDownloadFailed,
       std::nullopt},
      {"wrong digest", [] {}, sha256Hex("other"), packages::kPackageDigestMismatch, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(sim.hostPath(kFile));
    c.arrange();
    auto err = download(url, kSize, c.sha);
    ASSERT_TRUE(err);
    if (c.code) {
      EXPECT_TRUE(err.hasCode(*c.code)) << err.text();
    } else {
      EXPECT_EQ(err.text(), c.want);
    }
    // Restores the CA after every case, so the untrusted-server case cannot leak into the cases
    // after it.
    trust(true);
  }

  // A context that has ended gets no response at all.
  auto ctx = base::Context::Background().withCancel();
  ctx.cancel();
  std::filesystem::remove(sim.hostPath(kFile));
  EXPECT_EQ(textOf(download(url, kSize, kSha, ctx)), packages::kPackageDownloadFailed);
}

// A request that cannot be made for the address is returned as it is,
// not as a failed download, and nothing reaches the hosts.
TEST_F(DownloadTest, RequestThatCannotBeMadeIsReturnedAsItIs) {
  host()->serve(kPath, {kBytes});
  struct Case {
    const char* what;
    std::string url;
    const char* text;
  };
  const Case cases[] = {
      {"space in the path", ReleaseHost::url(kRelease, "/a b"),
       "https: invalid URL: space or control character"},
      {"plain http", "http://" + kRelease + kPath, "https: unsupported protocol \"http\""},
      {"no scheme", kRelease + kPath, "https: invalid URL"},
      {"port past 65535", "https://" + kRelease + ":70000" + kPath, "https: invalid URL: port"},
  };
  // Each URL is tried with both a live and a cancelled context. The same invalid-request error and
  // text come back either way, and the host log stays empty.
  auto ended = base::Context::Background().withCancel();
  ended.cancel();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const base::Context& ctx : {base::Context::Background(), ended}) {
      std::filesystem::remove(sim.hostPath(kFile));
      auto err = download(c.url, kSize, kSha, ctx);
      ASSERT_TRUE(err);
      EXPECT_TRUE(err.is(platform::kHttpRequestInvalid)) << err.text();
      EXPECT_EQ(err.text(), c.text);
    }
  }
  EXPECT_TRUE(host()->requests().empty());
}

// The executor's download client presents the device certificate and
// follows no redirect, not even to an approved host.
TEST_F(DownloadTest, ExecutorClientFollowsNoRedirect) {
  // Opens the suite's certificate authority and issues a client certificate for "device", valid
  // from an hour before now to an hour after.
  auto authority =
      devserver::TestAuthority::open(dravix::testing::SuiteReleaseHost::authorityDir(), devserver::DevServer::serverNames());
  ASSERT_TRUE(authority.ok()) << authority.error().text();
  auto key = devserver::generateRsaKey(2048);
  ASSERT_TRUE(key.ok());
  auto now = std::chrono::system_clock::now();
  auto cert = (*authority)
                  ->issueClientCertificate(key->get(), "device", now - std::chrono::hours(1),
                                           now + std::chrono::hours(1));
  ASSERT_TRUE(cert.ok()) << cert.error().text();
  // The release host asks for no client certificate, so nothing is signed.
  platform::ClientIdentity identity{
      cert->der, [](auto, auto, const auto&) {
        return base::Result<std::vector<uint8_t>>(base::Error::New("no signature expected"));
      }};
  // "refused here" is the text this client puts into its refusal of a redirect. It is checked at
  // the end of this test.
  auto client = packages::executorPackageHTTPClient(identity, "refused here");
  ASSERT_TRUE(client.ok()) << client.error().text();

  host()->serve(kPath, {kBytes});
  {
    platform::File file = newFile();
    EXPECT_EQ(
        textOf(packages::downloadPackage(base::Context::Background(), **client,
                                         ReleaseHost::url(kRelease, kPath), file, kSize, kSha)),
        "ok");
  }
  std::filesystem::remove(sim.hostPath(kFile));
  host()->clearRequests();
  // A single hop from the release host to asset host 1. The target is on the approved list, yet it
  // must still be refused.
  const std::string first = host()->redirectChain(kPath, 1);
  platform::File file = newFile();
  EXPECT_EQ(textOf(packages::downloadPackage(base::Context::Background(), **client, first, file,
                                             kSize, kSha)),
            packages::kPackageDownloadFailed);
  EXPECT_EQ(host()->requests().size(), 1u);
  // The refusal is the caller's text.
  platform::HttpRequest get;
  get.method = "GET";
  get.url = first;
  // Calling exchange directly shows the underlying kHttpRedirectRefused error and the caller's
  // text. downloadPackage reports the same refusal only as kPackageDownloadFailed.
  auto answer = (*client)->exchange(base::Context::Background(), get);
  ASSERT_FALSE(answer.ok());
  EXPECT_TRUE(answer.error().is(platform::kHttpRedirectRefused)) << answer.error().text();
  EXPECT_NE(answer.error().text().find("refused here"), std::string::npos) << answer.error().text();
}

// The streaming GET itself: what the client hands its caller.
using PackageGetTest = ReleaseHostTest;

// Collects the streamed body through bodySink, with the cap set as maxResponseBytes. The sink
// captures this, so the Received must outlive the exchange and must not be moved after request()
// is called.
struct Received {
  std::string bytes;
  platform::HttpRequest request(const std::string& url, std::size_t cap) {
    platform::HttpRequest r;
    r.method = "GET";
    r.url = url;
    r.maxResponseBytes = cap;
    r.bodySink = [this](const uint8_t* d, std::size_t n) {
      bytes.append(reinterpret_cast<const char*>(d), n);
      // An empty Error tells the client to keep streaming.
      return base::Error();
    };
    return r;
  }
};

TEST_F(PackageGetTest, BodiesArriveAsSentUpToTheCap) {
  // Default settings: the gzip body reaches the sink still encoded, the header and Content-Length
  // are reported, and body stays empty because the sink took every byte.
  auto client = platform::HttpClient::create({});
  ASSERT_TRUE(client.ok());
  const std::string gz = ReleaseHost::gzip(kBytes);
  ReleaseAsset encoded{gz};
  encoded.contentEncoding = "gzip";
  host()->serve("/gz", encoded);
  Received got;
  auto r = (*client)->exchange(base::Context::Background(),
                               got.request(ReleaseHost::url(kAsset1, "/gz"), 1 << 20));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->headers["content-encoding"], "gzip");
  EXPECT_EQ(r->contentLength, gz.size());
  EXPECT_EQ(got.bytes, gz);  // not decoded
  EXPECT_TRUE(r->body.empty());
  EXPECT_EQ(host()->requests().back().acceptEncoding, "");  // the client asks for nothing

  // An endless body stops one byte past the cap.
  ReleaseAsset endless{"abc"};
  endless.endless = true;
  host()->serve("/endless", endless);
  Received capped;
  r = (*client)->exchange(base::Context::Background(),
                          capped.request(ReleaseHost::url(kAsset1, "/endless"), 100000));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_TRUE(r->bodyTooLarge);
  EXPECT_EQ(r->contentLength, std::nullopt);
  EXPECT_EQ(capped.bytes.size(), 100001u);
  EXPECT_EQ(r->bodyBytes, 100001u);
}

TEST_F(PackageGetTest, HeadersCheckStopsBeforeTheBody) {
  auto client = platform::HttpClient::create({});
  ASSERT_TRUE(client.ok());
  host()->serve("/p", {kBytes});
  Received got;
  auto req = got.request(ReleaseHost::url(kAsset1, "/p"), 1 << 20);
  int seenStatus = 0;
  // Returning an error from onHeaders ends the exchange after the headers. The result is still ok,
  // with stopped set and the announced length available, but the sink receives nothing.
  req.onHeaders = [&](const platform::HttpResponse& head) {
    seenStatus = head.status;
    return base::Error::New("no thanks");
  };
  auto r = (*client)->exchange(base::Context::Background(), req);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(seenStatus, 200);
  EXPECT_TRUE(r->stopped);
  EXPECT_EQ(got.bytes, "");
  EXPECT_EQ(r->contentLength, kBytes.size());
}

TEST_F(PackageGetTest, RedirectsOneHopAtATime) {
  host()->serve("/final", {"done"});
  // The chain: /a answers 302 to a relative /b, /b answers 303 to asset 3's /c, and /c answers 307
  // to asset 2's /final.
  host()->redirect("/a", "/b");  // relative: the same host
  host()->redirect("/b", ReleaseHost::url(kAsset3, "/c"), 303);
  host()->redirect("/c", ReleaseHost::url(kAsset2, "/final"), 307);
  const std::string start = ReleaseHost::url(kAsset1, "/a");

  // Without a policy or hops the 3xx answer comes back as it is.
  {
    auto client = platform::HttpClient::create({});
    ASSERT_TRUE(client.ok());
    Received got;
    // With no redirect policy and no hops allowed, the 302 itself is the result, with Location
    // exactly as sent.
    auto r = (*client)->exchange(base::Context::Background(), got.request(start, 1000));
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->status, 302);
    EXPECT_EQ(r->headers["location"], "/b");
  }

  // The policy sees every absolute target and how many requests were made.
  std::vector<std::pair<std::string, std::size_t>> asked;
  platform::HttpClientSettings follow;
  follow.maxRedirects = 10;
  // The policy receives each target as an absolute URL, with the relative /b resolved against
  // asset host 1. It also receives the number of requests made so far: 1, 2, 3.
  follow.redirectPolicy = [&](const std::string& target, std::size_t requests) {
    asked.emplace_back(target, requests);
    return base::Error();
  };
  auto client = platform::HttpClient::create(follow);
  ASSERT_TRUE(client.ok());
  Received got;
  auto r = (*client)->exchange(base::Context::Background(), got.request(start, 1000));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(got.bytes, "done");  // redirect bodies never reach the sink
  using Hop = std::pair<std::string, std::size_t>;
  EXPECT_EQ(asked, (std::vector<Hop>{{ReleaseHost::url(kAsset1, "/b"), 1},
                                     {ReleaseHost::url(kAsset3, "/c"), 2},
                                     {ReleaseHost::url(kAsset2, "/final"), 3}}));

  // The client's own ceiling and a refusing policy both end the exchange
  // without asking the target.
  struct Case {
    const char* what;
    int maxRedirects;
    bool refuse;
    std::size_t requests;
  };
  // A ceiling of 2 lets /a, /b and /c be asked (three requests) and refuses the third hop. A
  // refusing policy stops after /a. With no hops and a refusing policy, the result is a refusal
  // error, not the plain 302 returned above.
  for (const Case& c : {Case{"ceiling", 2, false, 3}, Case{"policy", 10, true, 1},
                        Case{"refuse with no hops", 0, true, 1}}) {
    SCOPED_TRACE(c.what);
    platform::HttpClientSettings s;
    s.maxRedirects = c.maxRedirects;
    s.redirectPolicy = [&](const std::string&, std::size_t) {
      return c.refuse ? base::Error::New("refused") : base::Error();
    };
    auto limited = platform::HttpClient::create(s);
    ASSERT_TRUE(limited.ok());
    host()->clearRequests();
    Received none;
    auto refused = (*limited)->exchange(base::Context::Background(), none.request(start, 1000));
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(refused.error().is(platform::kHttpRedirectRefused)) << refused.error().text();
    EXPECT_EQ(host()->requests().size(), c.requests);
    EXPECT_EQ(none.bytes, "");
  }
}

// The bytes check on a file of the simulated machine.
using CheckBytesTest = dravix::testing::SimMachineTest;

// written is the count the writer reports and size the expected length. A mismatch between them is
// a size error, and so is a size of zero even when both agree. File content that differs from the
// expected bytes is a digest error.
TEST_F(CheckBytesTest, SizeAndDigestFromTheStart) {
  const std::string data = packageBytes(70000);
  const std::string sha = sha256Hex(data);
  const auto size = static_cast<int64_t>(data.size());
  struct Case {
    const char* what;
    std::string content;
    int64_t written;
    int64_t size;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"exact", data, size, size, "ok"},
      {"count short", data, size - 1, size, packages::kPackageSizeMismatch},
      {"count long", data, size + 1, size, packages::kPackageSizeMismatch},
      {"empty", "", 0, 0, packages::kPackageSizeMismatch},
      {"file longer than its count", data + "x", size, size, packages::kPackageDigestMismatch},
      {"file shorter than its count", data.substr(1), size, size, packages::kPackageDigestMismatch},
      {"changed byte", "X" + data.substr(1), size, size, packages::kPackageDigestMismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sim.writeFile("C:\\Data\\p.bin", c.content);
    auto f = platform::openFile("C:\\Data\\p.bin", {});
    ASSERT_TRUE(f.ok());
    // The position the writer left does not matter.
    ASSERT_TRUE(f->seek(0, platform::SeekFrom::End).ok());
    EXPECT_EQ(textOf(packages::checkPackageBytes(*f, c.written, c.size, sha)), c.want);
  }

  sim.writeFile("C:\\Data\\p.bin", data);
  auto f = platform::openFile("C:\\Data\\p.bin", {});
  ASSERT_TRUE(f.ok());
  // A read fault on the file makes checkPackageBytes return that system code unchanged, not a
  // fixed text.
  sim.addFault(std::string(platform::sim::kOpFileRead), "C:\\Data\\p.bin", {}, 30);
  auto err = packages::checkPackageBytes(*f, size, size, sha);
  EXPECT_TRUE(err.hasCode(30)) << textOf(err);
}

}  // namespace
