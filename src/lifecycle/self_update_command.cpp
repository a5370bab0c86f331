/*
 * Verifies, downloads and checks a signed self-update command. verifySelfUpdate bounds and
 * base64-decodes the payload and signature, verifies an RSA signature over the payload's SHA-256
 * digest, parses the JSON strictly and then checks it against the running agent's target and the
 * issue window. downloadSelfUpdate fetches the package into a newly created file, judging the
 * response head before the file exists and hashing the body as it is written, and deletes the file
 * on any failure or mismatch. hashSelfFile and validateAgentInformation let the caller compare an
 * installed file and a new agent's reported identity with the command.
 */
#include "lifecycle/self_update_command.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "base/encoding.h"
#include "base/validators.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/http.h"

namespace lifecycle {

namespace {

// Read chunk for hashSelfFile: 256 KiB.
constexpr std::size_t kReadBuffer = 256 * 1024;

base::Error fail(const char* text) { return base::Error::New(text); }

bool lowerHexDigest(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Every condition must hold: protocol and operation constants, valid IDs, the same device,
// architecture and flavour, a known flavour, a 64-character lowercase hex digest, a size in range
// and a version strictly newer than the running one.
bool validTarget(const SelfUpdateCommand& cmd, const SelfUpdateTarget& target) {
  return cmd.Protocol == kSelfUpdateProtocol && cmd.Operation == kSelfUpdateOperation &&
         base::validDeviceID(cmd.ID) && base::validDeviceID(target.deviceID) &&
         cmd.DeviceID == target.deviceID && cmd.Architecture == target.architecture &&
         (target.flavor == kFlavorProduct || target.flavor == kFlavorPilot) &&
         cmd.Flavor == target.flavor && lowerHexDigest(cmd.SHA256) &&
         cmd.Size >= kMinAgentExecutableSize && cmd.Size <= kMaxAgentExecutableSize &&
         versionAfter(cmd.Version, target.version);
}

// IssuedAt is checked positive before the subtractions, so none overflows.
bool inWindow(const SelfUpdateCommand& cmd, std::int64_t now, bool allowExpired) {
  // A command issued up to kIssueSkewSeconds in the future is accepted; the validity span must be
  // positive and at most kMaxValiditySeconds, and allowExpired skips only the expiry check.
  return cmd.IssuedAt > 0 && cmd.IssuedAt - commands::kIssueSkewSeconds <= now &&
         cmd.ExpiresAt > cmd.IssuedAt &&
         cmd.ExpiresAt - cmd.IssuedAt <= commands::kMaxValiditySeconds &&
         (allowExpired || now < cmd.ExpiresAt);
}

// The destination of a download, created once the answer's head is judged.
struct Destination {
  // Refers to the caller's string, which must outlive this struct.
  const std::string& path;
  std::optional<platform::File> file;

  base::Error create() {
    platform::OpenOptions o;
    o.access = platform::kAccessRead | platform::kAccessWrite | platform::kAccessDelete;
    // CreateNew fails if the file already exists, and share mode 0 keeps other handles out while
    // it is written.
    o.share = 0;
    o.disposition = platform::Disposition::CreateNew;
    auto opened = platform::openFile(path, o);
    if (!opened.ok()) return opened.error();
    file.emplace(std::move(*opened));
    return {};
  }
  // Closes and deletes a created file; `err` is what the caller returns.
  base::Error discard(base::Error err) {
    // Only a file this struct created is deleted; if create never ran, whatever is at `path` is
    // left alone.
    if (file) {
      (void)file->close();
      file.reset();
      (void)platform::deleteFile(path);
    }
    return err;
  }
};

}  // namespace

base::Result<SelfUpdateCommand> verifySelfUpdate(std::string_view payload,
                                                 std::string_view signature,
                                                 const commands::CommandSignerKey& key,
                                                 const SelfUpdateTarget& target, std::int64_t now,
                                                 bool allowExpired) {
  // The envelope limits are checked on the text sizes before anything is decoded.
  if (key.spkiDer.empty() || key.modulusBits < commands::kMinSignerModulusBits ||
      payload.size() > commands::kMaxPayloadText || signature.size() > commands::kMaxSignatureText)
    return fail(kInvalidSignerOrEnvelope);
  auto bytes = base::base64Decode(payload);
  // The payload is bounded again after decoding.
  if (!bytes.ok() || bytes->size() > commands::kMaxPayloadBytes)
    return fail(kInvalidSelfUpdatePayload);
  auto sig = base::base64Decode(signature);
  if (!sig.ok()) return sig.error();
  auto sum = platform::digest(platform::HashAlgorithm::Sha256, *bytes);
  if (!sum.ok()) return sum.error();
  // Any error from the verification rejects the command; the padding passed is a
  // default-constructed SignaturePadding.
  if (platform::verifyRsaSignature(key.spkiDer, platform::HashAlgorithm::Sha256,
                                   platform::SignaturePadding{}, *sum, *sig))
    return fail(kSelfUpdateSignatureRejected);

  SelfUpdateCommand cmd;
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  // The JSON is parsed only after the signature over the raw bytes has been accepted.
  if (auto err = commands::strictCommandJSON(text, cmd)) return err;
  if (!validTarget(cmd, target)) return fail(kInvalidSelfUpdateTarget);
  if (!inWindow(cmd, now, allowExpired)) return fail(kSelfUpdateOutsideWindow);
  return cmd;
}

base::Result<std::array<int, 3>> versionParts(std::string_view version) {
  std::array<int, 3> parts{};
  std::size_t at = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::size_t end = i + 1 < parts.size() ? version.find('.', at) : version.size();
    if (end == std::string_view::npos) return fail(kInvalidAgentVersion);
    const std::string_view number = version.substr(at, end - at);
    // One to four digits; a leading zero only in "0" itself.
    if (number.empty() || number.size() > 4 || (number.size() > 1 && number.front() == '0'))
      return fail(kInvalidAgentVersion);
    int value = 0;
    for (char c : number) {
      if (c < '0' || c > '9') return fail(kInvalidAgentVersion);
      // At most four digits, so the value stays at or below 9999.
      value = value * 10 + (c - '0');
    }
    parts[i] = value;
    at = end + 1;
  }
  return parts;
}

bool versionAfter(std::string_view a, std::string_view b) {
  auto first = versionParts(a);
  auto second = versionParts(b);
  // An unparsable version on either side makes the answer false, which validTarget then refuses.
  if (!first.ok() || !second.ok()) return false;
  // E.g. "1.10.0" is after "1.9.9" because 10 > 9 in the middle part.
  return *first > *second;  // lexicographic, from the left
}

base::Error downloadSelfUpdate(const base::Context& ctx, const transport::TLSSettings& client,
                               std::string_view origin, const std::string& destination,
                               const SelfUpdateCommand& command) {
  auto url = transport::originURL(origin);
  if (!url.ok()) return url.error();

  // The agent's client with the download's own limits: the whole transfer
  // in 120 s, and every redirect refused (a failure to get an answer).
  platform::HttpClientSettings settings;
  settings.identity = client.clientCertificate;
  settings.timeout = kSelfUpdateDownloadLimit;
  settings.maxRedirects = 0;
  settings.redirectPolicy = [](const std::string&, std::size_t) {
    return base::Error::New(kSelfUpdateDownloadFailed);
  };
  auto http = platform::HttpClient::create(settings);
  if (!http.ok()) return http.error();

  const std::int64_t size = command.Size;
  Destination out{destination, std::nullopt};
  auto hasher = platform::Hasher::create(platform::HashAlgorithm::Sha256);
  if (!hasher.ok()) return hasher.error();
  base::Error headError;  // the head's refusal, or the create's error
  bool copyFailed = false;
  std::uint64_t copied = 0;

  platform::HttpRequest request;
  request.method = "GET";
  request.url = url->withPath(kSelfUpdatePackagePath);
  // So that at most size + 1 bytes arrive (no size below zero gets past the
  // head's check).
  request.maxResponseBytes = static_cast<std::size_t>(std::max<std::int64_t>(size, 0));
  // Runs when the head arrives, before any body: status 200 and a Content-Length equal to
  // command.Size are required, and only then is the destination created; the error is handed back
  // to the client.
  request.onHeaders = [&](const platform::HttpResponse& head) -> base::Error {
    if (head.status != 200 || !head.contentLength || size < 0 ||
        *head.contentLength != static_cast<std::uint64_t>(size))
      headError = fail(kSelfUpdateSizeStatusMismatch);
    else
      headError = out.create();
    return headError;
  };
  request.bodySink = [&](const uint8_t* data, std::size_t n) -> base::Error {
    // Writes before hashing; copyFailed records that a sink step failed, whatever the client
    // reports afterwards.
    if (auto err = out.file->write(data, n)) {
      copyFailed = true;
      return err;
    }
    if (auto err = hasher->update({data, n})) {
      copyFailed = true;
      return err;
    }
    copied += n;
    return {};
  };

  auto response = http->get()->exchange(ctx, request);
  // A failed exchange is reported as a plain download failure, and discard removes any created
  // file.
  if (!response.ok()) return out.discard(fail(kSelfUpdateDownloadFailed));
  // A refused head or failed create is reported before the check for a head that never arrived.
  if (headError) return out.discard(headError);
  // A head the client never passed on (no body callback ran either).
  if (!out.file) return fail(kSelfUpdateSizeStatusMismatch);
  auto sum = hasher->finish();
  if (!sum.ok()) return out.discard(sum.error());
  // Size and digest are checked after the transfer; e.g. a body one byte short fails copied !=
  // size even when bodyIncomplete is not set.
  if (copyFailed || response->bodyIncomplete || response->bodyTooLarge || response->stopped ||
      copied != static_cast<std::uint64_t>(size) || base::hexEncode(*sum) != command.SHA256)
    return out.discard(fail(kSelfUpdateIntegrityMismatch));
  // Flush comes before close; a flush failure deletes the file through discard.
  if (auto err = out.file->flush()) return out.discard(err);
  base::Error closed = out.file->close();
  out.file.reset();
  // The file member is already reset, so discard would skip it; the written file is deleted
  // directly.
  if (closed) {
    (void)platform::deleteFile(destination);
    return closed;
  }
  return {};
}

base::Result<std::string> hashSelfFile(const std::string& path) {
  platform::OpenOptions o;
  o.access = platform::kAccessRead;
  o.share = platform::kShareRead;
  // OpenExisting never creates a file; read sharing lets others read it while it is hashed.
  o.disposition = platform::Disposition::OpenExisting;
  auto file = platform::openFile(path, o);
  if (!file.ok()) return file.error();
  auto hasher = platform::Hasher::create(platform::HashAlgorithm::Sha256);
  if (!hasher.ok()) return hasher.error();
  std::vector<uint8_t> buf(kReadBuffer);
  std::uint64_t hashed = 0;
  // At most kSelfHashLimit bytes are hashed, so a longer file is hashed only up to that limit; a
  // zero-byte read ends the loop earlier.
  while (hashed < kSelfHashLimit) {
    const auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), kSelfHashLimit - hashed));
    auto n = file->read(buf.data(), want);
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    if (auto err = hasher->update({buf.data(), *n})) return err;
    hashed += *n;
  }
  auto sum = hasher->finish();
  if (!sum.ok()) return sum.error();
  return base::hexEncode(*sum);
}

base::Error validateAgentInformation(std::string_view output, const SelfUpdateCommand& command) {
  AgentInformation info;
  if (auto err = commands::strictCommandJSON(output, info)) return err;
  // Version, architecture and flavour must all equal the command's.
  if (info.Version != command.Version || info.Architecture != command.Architecture ||
      info.Flavor != command.Flavor)
    return fail(kAgentIdentityMismatch);
  return {};
}

}  // namespace lifecycle
