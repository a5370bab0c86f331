/*
 * Streams a package over GET straight into the caller's file, rejecting a bad status, encoding or
 * length as soon as the headers arrive, and judging the final answer again. The bytes are counted
 * as they are written and then flushed. checkPackageBytes then re-reads the file from its start
 * and compares its SHA-256 with the expected one.
 */
#include "packages/download.h"

#include <algorithm>
#include <span>
#include <vector>

#include "base/encoding.h"
#include "packages/release.h"
#include "platform/crypto.h"

namespace packages {
namespace {

constexpr std::size_t kCopyBuffer = 256 * 1024;

// The answer's status and headers, judged before any body is written.
base::Error judgeHead(const platform::HttpResponse& head, std::int64_t size) {
  // Only 200 is accepted; any other status, 206 included, is rejected.
  if (head.status != 200) return base::Error::New(kPackageHTTPStatusRejected);
  auto encoding = head.headers.find("content-encoding");
  // A missing Content-Encoding header is accepted as unencoded.
  if (encoding != head.headers.end() && encoding->second != "identity")
    return base::Error::New(kEncodedPackageResponse);
  // A missing Content-Length is allowed; the counted bytes are checked after the transfer.
  if (head.contentLength && *head.contentLength != static_cast<uint64_t>(size))
    return base::Error::New(kContentLengthMismatch);
  return {};
}

}  // namespace

base::Error downloadPackage(const base::Context& ctx, platform::HttpClient& client,
                            const std::string& url, platform::File& file, std::int64_t size,
                            std::string_view sha256) {
  if (size < kMinPackageSize || size > kMaxPackageSize)
    return base::Error::New(kInvalidPackagePolicy);

  platform::HttpRequest request;
  request.method = "GET";
  request.url = url;
  request.headers = {{"Accept-Encoding", "identity"}};
  request.maxResponseBytes = static_cast<std::size_t>(size);  // so at most size + 1 arrive
  base::Error writeError;
  std::int64_t copied = 0;
  request.onHeaders = [size](const platform::HttpResponse& head) { return judgeHead(head, size); };
  // Keeping writeError separate lets a failed disk write be reported as an interruption even
  // though the exchange itself may return an answer.
  request.bodySink = [&](const uint8_t* data, std::size_t n) {
    if (auto err = file.write(data, n)) {
      writeError = err;
      return err;
    }
    copied += static_cast<std::int64_t>(n);
    return base::Error();
  };

  auto response = client.exchange(ctx, request);
  if (!response.ok()) {
    // A request that cannot be made is returned as it is; every failure to
    // get an answer is the download's, without its cause.
    if (response.error().is(platform::kHttpRequestInvalid)) return response.error();
    return base::Error::New(kPackageDownloadFailed);
  }
  if (auto err = judgeHead(*response, size)) return err;
  if (writeError || response->bodyIncomplete) return base::Error::New(kPackageDownloadInterrupted);
  // With size 1000, a body of 999 or 1001 bytes gives this error.
  if (copied != size) return base::Error::New(kDownloadSizeMismatch);
  if (auto err = file.flush()) return err;
  return checkPackageBytes(file, copied, size, sha256);
}

base::Error checkPackageBytes(platform::File& reader, std::int64_t written, std::int64_t size,
                              std::string_view sha256) {
  if (written != size || written <= 0) return base::Error::New(kPackageSizeMismatch);
  auto start = reader.seek(0, platform::SeekFrom::Begin);
  if (!start.ok()) return start.error();
  auto hasher = platform::Hasher::create(platform::HashAlgorithm::Sha256);
  if (!hasher.ok()) return hasher.error();
  std::vector<uint8_t> buf(kCopyBuffer);
  // Reading up to size + 1 bytes detects a file that is longer than expected: with size 1000, a
  // 1001-byte file gives hashed 1001 and is rejected.
  const uint64_t limit = static_cast<uint64_t>(size) + 1;
  uint64_t hashed = 0;
  while (hashed < limit) {
    std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(buf.size(), limit - hashed));
    auto n = reader.read(buf.data(), want);
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    if (auto err = hasher->update(std::span<const uint8_t>(buf.data(), *n))) return err;
    hashed += *n;
  }
  auto sum = hasher->finish();
  if (!sum.ok()) return sum.error();
  // The digests are compared as text, so `sha256` must use the same letter case that hexEncode
  // produces.
  if (hashed != static_cast<uint64_t>(size) || base::hexEncode(*sum) != sha256)
    return base::Error::New(kPackageDigestMismatch);
  return {};
}

}  // namespace packages
