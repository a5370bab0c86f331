#include "packages/msi_staging.h"

#include <algorithm>
#include <vector>

#include "packages/download.h"

namespace packages {
namespace {

constexpr std::size_t kCopyBuffer = 64 * 1024;
// FILE_ATTRIBUTE_DEVICE: a device opened by name.
constexpr uint32_t kAttrDevice = 0x40;

}  // namespace

base::Error stagePinnedMSI(platform::File& destination, const std::string& source,
                           std::int64_t size, std::string_view sha256) {
  platform::OpenOptions options;
  options.access = platform::kAccessRead;
  // Others may keep the package open for writing; what they change after
  // this point is caught by the check of the copy.
  options.share = platform::kShareRead | platform::kShareWrite;
  options.disposition = platform::Disposition::OpenExisting;
  // A link is judged as itself, and a directory opens so that it can be
  // refused by kind rather than by an access error.
  options.openReparsePoint = true;
  options.directory = true;
  auto in = platform::openFile(source, options);
  if (!in.ok()) return in.error();

  auto info = in->info();
  if (!info.ok()) return info.error();
  const uint32_t notRegular = platform::kAttrDirectory | platform::kAttrReparsePoint | kAttrDevice;
  if ((info->attributes & notRegular) != 0 || info->size != static_cast<uint64_t>(size))
    return base::Error::New(kUnexpectedMSIInput);

  std::vector<uint8_t> buf(kCopyBuffer);
  const uint64_t limit = static_cast<uint64_t>(size) + 1;
  uint64_t copied = 0;
  while (copied < limit) {
    std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(buf.size(), limit - copied));
    auto n = in->read(buf.data(), want);
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    if (auto err = destination.write(buf.data(), *n)) return err;
    copied += *n;
  }
  if (auto err = checkPackageBytes(destination, static_cast<std::int64_t>(copied), size, sha256))
    return err;
  return destination.flush();
}

}  // namespace packages
