// The lower-case hex SHA-256 of test bytes, through the platform's digest
// (empty when it fails).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "platform/crypto.h"

namespace dravix::testing {

inline std::string sha256Hex(std::string_view bytes) {
  auto sum = platform::digest(
      platform::HashAlgorithm::Sha256,
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  return sum.ok() ? base::hexEncode(*sum) : std::string();
}

}  // namespace dravix::testing
