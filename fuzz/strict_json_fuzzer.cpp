// libFuzzer target: the strict reader of signed payloads over arbitrary text,
// with a record shaped like a signed command (nested strict release policy,
// optional policy members). It must refuse bad input with an error and never
// crash; whatever it accepts the codec's signed-payload mode accepts too with
// the same record, the record encodes, and the encoding reads back strictly to
// an equal record. A text that does not open with an object is never accepted.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/json.h"
#include "base/strict_json.h"

namespace {

namespace json = base::json;
using json::field;

struct Release {
  static constexpr bool jsonStrict = true;
  std::string Version, URL, SHA256, Publisher;
  std::int64_t Size = 0;
  bool operator==(const Release&) const = default;
  static constexpr auto jsonFields() {
    return std::make_tuple(field("version", &Release::Version), field("url", &Release::URL),
                           field("size", &Release::Size), field("sha256", &Release::SHA256),
                           field("publisher", &Release::Publisher));
  }
};

struct Software {
  std::string Name;
  json::Bytes Digest;
  bool operator==(const Software&) const = default;
  static constexpr auto jsonFields() {
    return std::make_tuple(field("name", &Software::Name),
                           field("digest", &Software::Digest, json::bytesAsArray));
  }
};

struct Command {
  std::string Protocol, ID, DeviceID, Operation;
  std::int64_t IssuedAt = 0, ExpiresAt = 0;
  std::optional<Release> Rel;
  std::optional<Software> Soft;
  bool operator==(const Command&) const = default;
  static constexpr auto jsonFields() {
    return std::make_tuple(
        field("protocol", &Command::Protocol), field("id", &Command::ID),
        field("device_id", &Command::DeviceID), field("operation", &Command::Operation),
        field("issued_at", &Command::IssuedAt), field("expires_at", &Command::ExpiresAt),
        field("release", &Command::Rel, json::omitEmpty),
        field("software", &Command::Soft, json::omitEmpty));
  }
};

bool opensWithObject(std::string_view text) {
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    return c == '{';
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Command strict;
  auto err = base::strictJSON(text, strict);
  if (err) {
    if (err.text().empty()) std::abort();  // a refusal always says why
    return 0;
  }
  if (!opensWithObject(text)) std::abort();
  Command plain;
  if (json::decode(text, plain, json::DecodeMode::SignedPayload)) std::abort();
  if (!(plain == strict)) std::abort();
  auto encoded = json::encode(strict);
  if (!encoded.ok()) std::abort();
  Command again;
  if (base::strictJSON(*encoded, again)) std::abort();
  if (!(again == strict)) std::abort();
  return 0;
}
