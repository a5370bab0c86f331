// The HTTPS client's shared policy, which both builds run over their own
// hops: where a redirect leads, what each hop of an exchange is asked to
// send, the https-only rule, the one time limit of the whole exchange, and
// how a hop's answer is taken in. The hops here are scripted; the real ones
// meet real servers in the transport and download tests (and under Wine).
#include "platform/common/http_exchange.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace {

using platform::HttpClientSettings;
using platform::HttpRequest;
using platform::HttpResponse;
using platform::http::Hop;
using platform::http::HopReader;
using platform::http::HopResult;
using std::chrono::milliseconds;

TEST(RedirectTarget, ResolvesAgainstTheAddressAsked) {
  const std::string base = "https://Host.test:8443/dir/a?x=1#top";
  struct Case {
    const char* location;
    const char* want;  // nullptr: refused
  };
  const Case cases[] = {
      {"/b", "https://Host.test:8443/b"},
      {"b", "https://Host.test:8443/dir/b"},
      {"../up?q", "https://Host.test:8443/up?q"},
      {"./c/./d/../e", "https://Host.test:8443/dir/c/e"},
      {"/../../x", "https://Host.test:8443/x"},
      {"?y=2", "https://Host.test:8443/dir/a?y=2"},
      {"#frag", "https://Host.test:8443/dir/a?x=1"},
      {"b#frag", "https://Host.test:8443/dir/b"},
      {"//other.test/p/../q?z", "https://other.test/q?z"},
      {"//other.test", "https://other.test/"},
      // A Location naming a scheme is passed on exactly as written.
      {"HTTP://Elsewhere.test/x/../y", "HTTP://Elsewhere.test/x/../y"},
      {"https://a.test:1/p#f", "https://a.test:1/p#f"},
      {"", nullptr},
      {"/a b", nullptr},
      {"/a\tb", nullptr},
      {"/line\r\nX-Injected: 1", nullptr},
      {"//", nullptr},
      {"///path", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    auto target = platform::http::redirectTarget(base, c.location);
    if (c.want == nullptr) {
      ASSERT_FALSE(target.ok()) << *target;
      EXPECT_TRUE(target.error().is(platform::kHttpRedirectRefused)) << target.error().text();
    } else {
      ASSERT_TRUE(target.ok()) << target.error().text();
      EXPECT_EQ(*target, c.want);
    }
  }
  // A base without a path resolves as if it were "/".
  auto fromOrigin = platform::http::redirectTarget("https://h.test", "x");
  ASSERT_TRUE(fromOrigin.ok());
  EXPECT_EQ(*fromOrigin, "https://h.test/x");
}

// A scripted answer, taken in through the shared reader as a real hop does.
struct Answer {
  int status = 200;
  std::vector<std::string> headerLines;
  std::string body;
};

struct AskedHop {
  std::string url;
  std::string method;
  std::string body;
  bool stopAtRedirect;
};

base::Result<HopResult> answer(const Hop& hop, const Answer& a) {
  HopReader reader(hop);
  reader.status(a.status);
  for (const auto& line : a.headerLines) reader.headerLine(line);
  if (reader.headEnd() == HopReader::Next::Body) reader.body(a.body.data(), a.body.size());
  return reader.finish({});
}

// Hops that answer from a script in order and record what they were asked.
struct ScriptedHops {
  std::vector<Answer> script;
  std::vector<AskedHop> asked;

  platform::http::HopFunction function() {
    return [this](const base::Context&, const Hop& hop) -> base::Result<HopResult> {
      asked.push_back({hop.url, hop.method, std::string(hop.body), hop.stopAtRedirect});
      if (asked.size() > script.size()) return platform::http::transportError("unscripted hop");
      return answer(hop, script[asked.size() - 1]);
    };
  }
};

Answer redirect(int status, std::string location) {
  return Answer{status, {"Location: " + location}, "moved"};
}

TEST(HttpExchange, EachRedirectKeepsOrDropsTheMethodAndBody) {
  ScriptedHops hops;
  hops.script = {redirect(302, "/2"), redirect(307, "/3"), redirect(303, "/4"), redirect(308, "/5"),
                 Answer{200, {}, "done"}};
  HttpClientSettings settings;
  settings.maxRedirects = 10;
  HttpRequest request;
  request.url = "https://h.test/1";
  request.body = "payload";
  auto r =
      platform::http::exchange(base::Context::Background(), settings, request, hops.function());
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->body, "done");
  // A 303 turns the request into a GET without a body, and it stays one.
  const std::vector<std::tuple<std::string, std::string, std::string>> want = {
      {"https://h.test/1", "POST", "payload"},
      {"https://h.test/2", "POST", "payload"},
      {"https://h.test/3", "POST", "payload"},
      {"https://h.test/4", "GET", ""},
      {"https://h.test/5", "GET", ""}};
  ASSERT_EQ(hops.asked.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(hops.asked[i].url, std::get<0>(want[i]));
    EXPECT_EQ(hops.asked[i].method, std::get<1>(want[i]));
    EXPECT_EQ(hops.asked[i].body, std::get<2>(want[i]));
    EXPECT_TRUE(hops.asked[i].stopAtRedirect);
  }
}

TEST(HttpExchange, OnlyHttpsIsAsked) {
  struct Case {
    const char* name;
    std::string url;
    std::string location;  // where the first answer redirects; empty: none
    std::size_t hops;      // hops made before the exchange fails
    const base::ErrorKind& kind;
  };
  // The caller's own address cannot be asked at all; a redirect elsewhere
  // is a failure to get an answer.
  const Case cases[] = {
      {"plain http", "http://h.test/", "", 0, platform::kHttpRequestInvalid},
      {"no scheme", "h.test/x", "", 0, platform::kHttpRequestInvalid},
      {"redirect to plain http", "https://h.test/", "http://h.test/", 1, platform::kHttpTransport},
      {"redirect to another scheme", "HTTPS://h.test/", "ftp://h.test/f", 1,
       platform::kHttpTransport},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedHops hops;
    hops.script = {redirect(301, c.location)};
    std::vector<std::string> policySaw;
    HttpClientSettings settings;
    settings.maxRedirects = 1;
    settings.redirectPolicy = [&](const std::string& target, std::size_t) {
      policySaw.push_back(target);
      return base::Error();
    };
    HttpRequest request;
    request.url = c.url;
    auto r =
        platform::http::exchange(base::Context::Background(), settings, request, hops.function());
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is(c.kind)) << r.error().text();
    EXPECT_EQ(hops.asked.size(), c.hops);
    EXPECT_EQ(policySaw,
              c.hops == 0 ? std::vector<std::string>{} : std::vector<std::string>{c.location});
  }
}

// A request that cannot be made fails before its first hop, whatever the
// context; its text names what is wrong. The same flaw in a redirect's
// target is the server's, a refused redirect.
TEST(HttpExchange, RequestsThatCannotBeMade) {
  struct Case {
    const char* name;
    std::string url;
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    const char* text;  // nullptr: the request is made
  };
  using Headers = std::vector<std::pair<std::string, std::string>>;
  const std::string ok = "https://h.test/p?q=1";
  const Case cases[] = {
      {"space in the path", "https://h.test/a b", "GET", {},
       "https: invalid URL: space or control character"},
      {"line break in the URL", "https://h.test/a\r\nX: 1", "GET", {},
       "https: invalid URL: space or control character"},
      {"no host", "https:///p", "GET", {}, "https: invalid URL: no host"},
      {"no host before the port", "https://:443/p", "GET", {}, "https: invalid URL: no host"},
      {"user information", "https://user:pw@h.test/", "GET", {},
       "https: invalid URL: user information"},
      {"port zero", "https://h.test:0/", "GET", {}, "https: invalid URL: port"},
      {"port past 65535", "https://h.test:65536/", "GET", {}, "https: invalid URL: port"},
      {"port not a number", "https://h.test:44x/", "GET", {}, "https: invalid URL: port"},
      {"unclosed IPv6 literal", "https://[::1/p", "GET", {}, "https: invalid URL: host"},
      {"other scheme", "ftp://h.test/f", "GET", {}, "https: unsupported protocol \"ftp\""},
      {"relative reference", "/only/a/path", "GET", {}, "https: invalid URL"},
      {"empty method", ok, "", {}, "https: invalid method"},
      {"method with a space", ok, "GE T", {}, "https: invalid method"},
      {"header name with a colon", ok, "GET", Headers{{"X:Y", "1"}},
       "https: invalid header name"},
      {"empty header name", ok, "GET", Headers{{"", "1"}}, "https: invalid header name"},
      {"header value with a line break", ok, "GET", Headers{{"X-A", "1\r\nX-Injected: 2"}},
       "https: invalid value of header X-A"},
      {"header value with NUL", ok, "GET", Headers{{"X-A", std::string("a\0b", 3)}},
       "https: invalid value of header X-A"},
      // Made as given.
      {"upper-case scheme, port and query", "HTTPS://h.test:65535/p?q", "GET", {}, nullptr},
      {"IPv6 literal with a port", "https://[::1]:8443/", "POST", {}, nullptr},
      {"empty port", "https://h.test:/", "GET", {}, nullptr},
      {"tab and non-ASCII in a value", ok, "PATCH", Headers{{"X-A", "a\tb \xC3\xA9"}}, nullptr},
  };
  base::Context cancelled = base::Context::Background().withCancel();
  cancelled.cancel();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedHops hops;
    hops.script = {Answer{}};
    HttpRequest request;
    request.url = c.url;
    request.method = c.method;
    request.headers = c.headers;
    auto r = platform::http::exchange(base::Context::Background(), {}, request, hops.function());
    if (c.text == nullptr) {
      EXPECT_TRUE(r.ok()) << r.error().text();
      EXPECT_EQ(hops.asked.size(), 1u);
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is(platform::kHttpRequestInvalid)) << r.error().text();
    EXPECT_EQ(r.error().text(), c.text);
    EXPECT_TRUE(hops.asked.empty());
    // Even an ended context does not hide it.
    auto late = platform::http::exchange(cancelled, {}, request, hops.function());
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.error().text(), c.text);
  }

  // A redirect's target that no request can be made for, found here or by
  // the build's hop: a refused redirect after the one hop.
  HttpClientSettings follow;
  follow.maxRedirects = 3;
  for (const char* location : {"https://h.test:99999/x", "https://user@h.test/x"}) {
    SCOPED_TRACE(location);
    ScriptedHops hops;
    hops.script = {redirect(302, location), Answer{}};
    HttpRequest request;
    request.url = ok;
    auto r = platform::http::exchange(base::Context::Background(), follow, request,
                                      hops.function());
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is(platform::kHttpRedirectRefused)) << r.error().text();
    EXPECT_EQ(hops.asked.size(), 1u);
  }
  // A hop whose library refuses the request: after the first hop's
  // redirect, or at once.
  bool redirectFirst = true;
  std::size_t made = 0;
  auto refusingHop = [&](const base::Context&, const Hop& hop) -> base::Result<HopResult> {
    if (++made == 1 && redirectFirst) return answer(hop, redirect(302, "/next"));
    return platform::http::requestError("the library refuses it");
  };
  HttpRequest request;
  request.url = ok;
  auto refused = platform::http::exchange(base::Context::Background(), follow, request, refusingHop);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().is(platform::kHttpRedirectRefused)) << refused.error().text();
  EXPECT_EQ(made, 2u);
  // On the first hop it is the caller's request, passed on as it is.
  redirectFirst = false;
  made = 0;
  auto first = platform::http::exchange(base::Context::Background(), follow, request, refusingHop);
  ASSERT_FALSE(first.ok());
  EXPECT_TRUE(first.error().is(platform::kHttpRequestInvalid)) << first.error().text();
  EXPECT_EQ(first.error().text(), "https: the library refuses it");
}

TEST(HttpExchange, OneTimeLimitForTheWholeExchange) {
  const milliseconds limit(400);
  const milliseconds firstHop(150);
  HttpClientSettings settings;
  settings.timeout = limit;
  settings.maxRedirects = 5;
  HttpRequest request;
  request.method = "GET";
  request.url = "https://h.test/slow";

  // The first hop takes part of the limit; the second gets only the rest,
  // and its failure once the limit has passed is the limit's.
  std::vector<std::chrono::nanoseconds> left;
  auto hop = [&](const base::Context& ctx, const Hop& h) -> base::Result<HopResult> {
    EXPECT_TRUE(ctx.remaining().has_value());
    left.push_back(ctx.remaining().value_or(std::chrono::nanoseconds::max()));
    if (left.size() == 1) {
      EXPECT_FALSE(ctx.wait(firstHop));
      return answer(h, redirect(302, "/again"));
    }
    ctx.waitDone();
    HopReader reader(h);
    return reader.finish(platform::http::transportError("connection reset"));
  };
  const auto start = base::MonoClock::now();
  auto r = platform::http::exchange(base::Context::Background(), settings, request, hop);
  const auto took = base::MonoClock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(platform::kHttpTransport));
  EXPECT_EQ(r.error().text(), "https: time limit exceeded");
  ASSERT_EQ(left.size(), 2u);
  EXPECT_LE(left[0], limit);
  EXPECT_LE(left[1], limit - firstHop);
  EXPECT_GE(took, limit);
  EXPECT_LT(took, limit + std::chrono::seconds(5));

  // An answer whose body the limit cut short is still the answer.
  auto cutShort = [&](const base::Context& ctx, const Hop& h) -> base::Result<HopResult> {
    HopReader reader(h);
    reader.status(200);
    reader.headerLine("Content-Length: 10");
    EXPECT_EQ(reader.headEnd(), HopReader::Next::Body);
    EXPECT_TRUE(reader.body("abc", 3));
    ctx.waitDone();
    return reader.finish(platform::http::transportError("timed out"));
  };
  auto partial = platform::http::exchange(base::Context::Background(), settings, request, cutShort);
  ASSERT_TRUE(partial.ok()) << partial.error().text();
  EXPECT_TRUE(partial->bodyIncomplete);
  EXPECT_EQ(partial->body, "abc");
  EXPECT_EQ(partial->contentLength, 10u);
}

TEST(HttpExchange, TheCallersContextBoundsTheExchange) {
  HttpClientSettings settings;  // the default limit, far longer than the caller's
  HttpRequest request;
  request.url = "https://h.test/";

  // A caller's deadline shorter than the client's limit is what a hop gets.
  std::optional<std::chrono::nanoseconds> left;
  auto waits = [&](const base::Context& ctx, const Hop& h) -> base::Result<HopResult> {
    left = ctx.remaining();
    ctx.waitDone();
    HopReader reader(h);
    return reader.finish(platform::http::transportError("aborted"));
  };
  auto r = platform::http::exchange(base::Context::Background().withTimeout(milliseconds(100)),
                                    settings, request, waits);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "https: context deadline exceeded");
  ASSERT_TRUE(left.has_value());
  EXPECT_LE(*left, milliseconds(100));

  // Cancelled during a hop, or before the first one.
  base::Context cancellable = base::Context::Background().withCancel();
  auto cancels = [&](const base::Context& ctx, const Hop& h) -> base::Result<HopResult> {
    cancellable.cancel();
    EXPECT_TRUE(ctx.done());
    HopReader reader(h);
    return reader.finish(platform::http::transportError("aborted"));
  };
  r = platform::http::exchange(cancellable, settings, request, cancels);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(platform::kHttpTransport));
  EXPECT_EQ(r.error().text(), "https: context canceled");
  ScriptedHops none;
  r = platform::http::exchange(cancellable, settings, request, none.function());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "https: context canceled");
  EXPECT_TRUE(none.asked.empty());

  // Any other failure of a hop is passed on as it is.
  ScriptedHops failing;  // no script: the hop fails at once
  r = platform::http::exchange(base::Context::Background(), settings, request, failing.function());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "https: unscripted hop");
}

TEST(HopReader, TakesInTheFinalAnswer) {
  HttpRequest request;
  Hop hop{request, "https://h.test/", "GET", {}, true};

  // An interim answer and its headers are dropped; names are kept in lower
  // case, values without surrounding blanks, and the last of a repeated
  // header wins.
  HopReader reader(hop);
  reader.status(100);
  reader.headerLine("X-Interim: yes");
  EXPECT_EQ(reader.headEnd(), HopReader::Next::MoreHead);
  reader.status(200);
  reader.headerLine("Content-TYPE : \t text/plain \t");
  reader.headerLine("X-Twice: first");
  reader.headerLine("x-twice: second");
  reader.headerLine("not a header");
  EXPECT_EQ(reader.headEnd(), HopReader::Next::Body);
  auto r = reader.finish({});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->response.headers, (std::map<std::string, std::string>{{"content-type", "text/plain"},
                                                                     {"x-twice", "second"}}));

  // Content-Length is decimal digits that fit 64 bits, or the answer is
  // unusable.
  for (const char* bad : {"12a", "-1", " ", "+5", "0x10", "12 13", "99999999999999999999"}) {
    SCOPED_TRACE(bad);
    HopReader lengths(hop);
    lengths.status(200);
    lengths.headerLine(std::string("Content-Length: ") + bad);
    EXPECT_EQ(lengths.headEnd(), HopReader::Next::End);
    auto refused = lengths.finish({});
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(refused.error().is(platform::kHttpTransport)) << refused.error().text();
  }

  // A failed transfer before the final headers is the hop's failure.
  HopReader early(hop);
  early.status(100);
  EXPECT_EQ(early.headEnd(), HopReader::Next::MoreHead);
  auto failed = early.finish(platform::http::transportError("connection reset"));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "https: connection reset");
}

}  // namespace
