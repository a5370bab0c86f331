// PEM text: one DER structure as Base64 between BEGIN and END lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace x509 {

// PEM block types the agent handles.
inline constexpr std::string_view kPemCertificate = "CERTIFICATE";
inline constexpr std::string_view kPemCertificateRequest = "CERTIFICATE REQUEST";

struct PemBlock {
  std::string type;            // the text between "-----BEGIN " and "-----"
  std::vector<uint8_t> bytes;  // the decoded body
  std::size_t end = 0;         // offset in the input just past the block's END line
};

// Decodes the first PEM block of `text`. Text before the block is ignored;
// what follows starts at `end`. The block must have matching BEGIN and END
// lines, no header lines, and a body of standard padded Base64 (line breaks
// and spaces between the characters are allowed).
base::Result<PemBlock> pemDecodeFirst(std::string_view text);

// Encodes `bytes` as one PEM block: BEGIN line, Base64 lines of 64
// characters, END line, each ending in "\n".
std::string pemEncode(std::string_view type, std::span<const uint8_t> bytes);

}  // namespace x509
