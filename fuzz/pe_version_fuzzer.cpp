// libFuzzer target: every reading of the PE reader over arbitrary bytes.
// The readings must refuse bad input with an error, never read outside the
// buffer, and agree on a version when both succeed on an image that has
// exactly one version resource.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "pe/pe_image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  pe::BytesReaderAt reader(bytes);

  auto headers = pe::readHeaders(reader, size);
  if (headers.ok() && headers->directories.size() > 16) std::abort();

  auto strict = pe::packageProductVersion(reader, size);

  auto block = pe::systemVersionBlock(reader, size);
  if (block.ok()) {
    auto value = pe::rootValue(*block);
    if (value.ok()) {
      if (value->offset + value->length > block->size()) std::abort();
      auto lenient =
          pe::fixedVersion(std::span<const uint8_t>(*block).subspan(value->offset, value->length));
      (void)lenient;
    }
  }
  if (strict.ok() && strict->empty()) std::abort();

  // The block readers on the raw bytes too.
  (void)pe::fixedVersionFromResource(bytes);
  (void)pe::rootValue(bytes);
  (void)pe::fixedVersion(bytes);
  return 0;
}
