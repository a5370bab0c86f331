// libFuzzer target: the JSON record codec in its three decoding modes over
// arbitrary text. Decoding must refuse bad input with an error and never
// crash; what one mode accepts must encode, and the encoding must decode
// again (in the same mode) to an equal record; the signed-payload mode may
// only accept what the server-reply mode accepts too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json.h"

namespace {

namespace json = base::json;
using json::field;

struct Release {
  static constexpr bool jsonStrict = true;
  std::string Version, URL;
  std::int64_t Size = 0;
  bool operator==(const Release&) const = default;
  static constexpr auto jsonFields() {
    return std::make_tuple(field("version", &Release::Version), field("url", &Release::URL),
                           field("size", &Release::Size));
  }
};

struct Observation {
  bool Present = false;
  std::string Version;
  bool operator==(const Observation&) const = default;
  static constexpr auto jsonFields() {
    return std::make_tuple(field("present", &Observation::Present),
                           field("version", &Observation::Version, json::omitEmpty));
  }
};

// Every kind of member the codec knows, in the shapes the agent uses.
struct Everything {
  std::string Text;
  std::int64_t Wide = 0;
  std::int32_t Narrow = 0;
  std::uint8_t Byte = 0;
  bool Flag = false;
  json::Bytes Base64;
  json::Bytes Array;
  json::Time At{};
  std::optional<std::int64_t> MaybeNumber;
  std::optional<Observation> Before;
  std::optional<Release> Rel;
  std::vector<Observation> List;
  std::map<std::string, std::string> Labels;
  bool operator==(const Everything&) const = default;
  static constexpr auto jsonFields() {
    return std::make_tuple(
        field("text", &Everything::Text), field("wide", &Everything::Wide),
        field("narrow", &Everything::Narrow, json::omitEmpty),
        field("byte", &Everything::Byte, json::omitEmpty), field("flag", &Everything::Flag),
        field("base64", &Everything::Base64, json::omitEmpty),
        field("array", &Everything::Array, json::bytesAsArray),
        field("at", &Everything::At, json::omitEmpty | json::timeFraction(9)),
        field("maybe", &Everything::MaybeNumber, json::nullWhenAbsent),
        field("before", &Everything::Before, json::omitEmpty),
        field("release", &Everything::Rel, json::omitEmpty),
        field("list", &Everything::List), field("labels", &Everything::Labels, json::omitEmpty));
  }
};

bool decodes(std::string_view text, json::DecodeMode mode, Everything& out) {
  auto err = json::decode(text, out, mode);
  if (!err) return true;
  if (err.text().empty()) std::abort();  // a failure always says what failed
  return false;
}

void roundTrip(const Everything& first, json::DecodeMode mode) {
  auto encoded = json::encode(first);
  if (!encoded.ok()) std::abort();
  Everything again;
  if (auto err = json::decode(*encoded, again, mode)) std::abort();
  if (!(again == first)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Everything local, reply, signedPayload;
  const bool localOk = decodes(text, json::DecodeMode::LocalState, local);
  const bool replyOk = decodes(text, json::DecodeMode::ServerReply, reply);
  const bool signedOk = decodes(text, json::DecodeMode::SignedPayload, signedPayload);
  if (localOk) {
    roundTrip(local, json::DecodeMode::LocalState);
    if (!replyOk) std::abort();  // refusing unknown keys may not accept more
  }
  if (replyOk) roundTrip(reply, json::DecodeMode::ServerReply);
  if (signedOk) {
    roundTrip(signedPayload, json::DecodeMode::SignedPayload);
    if (!replyOk) std::abort();  // stricter may not accept more
  }
  return 0;
}
