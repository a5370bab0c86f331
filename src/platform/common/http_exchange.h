// The HTTPS client's policy, one for every build: which answers are
// redirects, whether and where one is followed, the count of hops, the one
// time limit of the whole exchange, the https-only rule, and how an answer
// is taken in (header names, Content-Length, the header check, the body cap
// and the sink). A build supplies only the transfer of one hop: one request
// and its answer, never following a redirect, read through a HopReader.
//
// For the implementations of platform/http.h only; callers use HttpClient.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "platform/http.h"

namespace platform::http {

// A failure to get an answer (kHttpTransport), "https: " + text.
base::Error transportError(std::string_view text);

// A request that cannot be made as given (kHttpRequestInvalid),
// "https: " + text. The exchange checks the caller's request before its
// first hop; a build's hop says so too when its own library refuses to make
// the request. For a redirect's target that is a refused redirect instead.
base::Error requestError(std::string_view text);

// Opens the machine key `keyName` of the software key storage provider and
// checks that it holds the public key `spki` (the client certificate's).
// Failures are in the client's own words with the provider's status as
// their code, never the system's text for it: "https: client certificate
// key not found" (no key of that name), "... unavailable (CNG status
// 0x...)" (any other status), "... does not match the certificate".
base::Error checkClientKey(const std::string& keyName, std::span<const uint8_t> spki);

// 301, 302, 303, 307 and 308.
bool isRedirectStatus(int status);

// The absolute address a Location names: as written when it names a
// scheme, else resolved against `base`, the address that was asked (its
// scheme and authority kept as written there). A fragment is dropped. An
// empty Location, or one with spaces or control characters, is refused with
// kHttpRedirectRefused.
base::Result<std::string> redirectTarget(const std::string& base, const std::string& location);

// One request of an exchange.
struct Hop {
  const HttpRequest& request;  // headers, body cap, header check and sink
  std::string url;             // an https address
  std::string method;
  std::string_view body;        // nothing after a 303 turned the request into a GET
  bool stopAtRedirect = false;  // a redirect answer ends the hop at its headers
};

struct HopResult {
  HttpResponse response;
  bool redirect = false;  // a redirect to follow; its body was not read
};

// Takes in one hop's answer as its transfer delivers it, and says what the
// transfer does next.
class HopReader {
 public:
  explicit HopReader(const Hop& hop) : hop_(hop) {}

  // The status of an answer. An interim (1xx) answer may come before the
  // final one; a new status drops the headers taken in so far.
  void status(int code);
  // One header line without its line break, "Name: value". The name is
  // kept in lower case and the value without surrounding blanks; a repeated
  // header keeps its last value; a line without a colon is ignored.
  void headerLine(std::string_view line);

  enum class Next {
    Body,      // read the body
    MoreHead,  // that was an interim answer: the final one follows
    End,       // end the transfer here (a redirect to follow, the header
               // check refused, or the answer is unusable)
  };
  // The end of an answer's headers.
  Next headEnd();

  // Body bytes, in order. False when the transfer must stop: the body went
  // past the cap (the one byte past it was kept) or the sink refused.
  bool body(const void* data, std::size_t size);

  // The hop's outcome once the transfer ended. `transfer` is why the
  // transfer failed, if it did: once the final headers were in, that only
  // marks the body incomplete; before, it is the hop's failure. A transfer
  // this reader ended (a redirect, a refusal, the cap) is not a failure.
  base::Result<HopResult> finish(base::Error transfer);

  const HttpResponse& response() const { return result_.response; }

 private:
  const Hop& hop_;
  HopResult result_;
  base::Error unusable_;  // the answer cannot be used (its Content-Length)
  bool headDone_ = false;
  bool ended_ = false;  // this reader ended the transfer
};

// One request and its answer, without following a redirect. The context is
// the exchange's (the caller's, bounded by the client's time limit): the
// hop ends when it ends. A hop fails only when no answer came.
using HopFunction =
    std::function<base::Result<HopResult>(const base::Context& ctx, const Hop& hop)>;

// The exchange of HttpClient::exchange over one build's hops.
base::Result<HttpResponse> exchange(const base::Context& ctx, const HttpClientSettings& settings,
                                    const HttpRequest& request, const HopFunction& hop);

}  // namespace platform::http
