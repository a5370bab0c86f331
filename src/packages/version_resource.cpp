/*
 * Reads the product version of an installed executable through the system's version calls. The
 * path is first checked for conversion to UTF-16, then the size of the version buffer is queried
 * and capped, and the buffer is read. Finally the root value's fixed block is located and handed
 * to fixedVersion for formatting. Each stage has its own error text.
 */
#include "packages/version_resource.h"

#include <span>

#include "platform/version.h"

namespace packages {

namespace {

// True when `text` converts to a NUL-terminated UTF-16 string: well-formed
// UTF-8 (no overlong forms, no surrogates) without an embedded NUL.
bool convertsToWide(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == 0) return false;
    std::size_t extra = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      extra = 1;
      cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      extra = 2;
      cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut short by the end of the text is refused.
    if (i + extra >= text.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto d = static_cast<unsigned char>(text[i + k]);
      if ((d & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3f);
    }
    // These are the lowest code points each length may encode: 0xC0 0x80 decodes to 0, which is
    // below 0x80, and is refused as overlong, while 0xC3 0xA9 decodes to 0xE9 and passes.
    static constexpr uint32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMinimum[extra] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += extra + 1;
  }
  return true;
}

}  // namespace

base::Result<std::string> readVersion(const std::string& path) {
  if (!convertsToWide(path)) return base::Error::New(kInvalidExecutablePath);

  auto size = platform::fileVersionInfoSize(path);
  if (!size.ok() || *size == 0 || *size > kMaxVersionInfoSize)
    return base::Error::New(kVersionResourceUnavailable);

  auto info = platform::fileVersionInfo(path, *size);
  if (!info.ok()) return base::Error::New(kCouldNotReadVersionResource);

  auto value = platform::queryRootVersionValue(*info);
  // The fixed block must lie wholly inside the returned buffer.
  if (!value.ok() || value->length < pe::kFixedFileInfoSize || value->offset < 0 ||
      static_cast<uint64_t>(value->offset) + value->length > info->size())
    return base::Error::New(kInvalidVersionResource);

  return fixedVersion(std::span<const uint8_t>(*info).subspan(
      static_cast<std::size_t>(value->offset), pe::kFixedFileInfoSize));
}

}  // namespace packages
