// The system's version library on the simulated machine: the version
// resource is read from the PE file at the Windows path with the lenient
// walker the system's loader resembles (name 1, neutral language first).
#include <algorithm>

#include "pe/pe_image.h"
#include "platform/files.h"
#include "platform/sim/testing.h"
#include "platform/system_error.h"
#include "platform/version.h"

namespace platform {

namespace sim {
// Fault operations of the version calls; the object is the file's path
// ("\\" for the root query, which has no path).
inline constexpr std::string_view kOpVersionSize = "version.size";
inline constexpr std::string_view kOpVersionInfo = "version.info";
inline constexpr std::string_view kOpVersionQuery = "version.query";
}  // namespace sim

namespace {

// Reads a sim file through the file seam, so share modes and fault rules
// apply as they do to any other reader of the file.
class SimFileReader : public pe::ReaderAt {
 public:
  explicit SimFileReader(File& file) : file_(file) {}
  base::Error readAt(uint64_t offset, uint8_t* out, std::size_t n) override {
    auto pos = file_.seek(static_cast<int64_t>(offset), SeekFrom::Begin);
    if (!pos.ok()) return pos.error();
    std::size_t done = 0;
    while (done < n) {
      auto got = file_.read(out + done, n - done);
      if (!got.ok()) return got.error();
      if (*got == 0) return systemError(kErrorReadFault);
      done += *got;
    }
    return {};
  }

 private:
  File& file_;
};

// The version block of the image at `path`, with the system's error codes.
base::Result<std::vector<uint8_t>> versionBlock(const std::string& path) {
  OpenOptions options;
  options.access = kAccessRead;
  options.share = kShareRead | kShareWrite | kShareDelete;
  auto file = openFile(path, options);
  if (!file.ok()) return file.error();
  auto info = file->info();
  if (!info.ok()) return info.error();
  if (info->attributes & kAttrDirectory) return systemError(kErrorAccessDenied);
  SimFileReader reader(*file);
  auto block = pe::systemVersionBlock(reader, info->size);
  if (!block.ok()) {
    // The walker's codes become the system's errors with their texts.
    if (auto code = block.error().code()) return systemError(*code);
    return block.error();
  }
  return block;
}

}  // namespace

base::Result<uint32_t> fileVersionInfoSize(const std::string& path) {
  if (auto err = sim::checkFault(sim::kOpVersionSize, path)) return err;
  auto block = versionBlock(path);
  if (!block.ok()) return block.error();
  return static_cast<uint32_t>(block->size());
}

base::Result<std::vector<uint8_t>> fileVersionInfo(const std::string& path, uint32_t size) {
  if (auto err = sim::checkFault(sim::kOpVersionInfo, path)) return err;
  auto block = versionBlock(path);
  if (!block.ok()) return block.error();
  if (block->size() > size) block->resize(size);
  return block;
}

base::Result<VersionValue> queryRootVersionValue(const std::vector<uint8_t>& info) {
  if (auto err = sim::checkFault(sim::kOpVersionQuery, "\\")) return err;
  auto value = pe::rootValue(info);
  if (!value.ok()) return systemError(pe::kErrorResourceTypeNotFound);
  return VersionValue{static_cast<int64_t>(value->offset), static_cast<uint32_t>(value->length)};
}

}  // namespace platform
