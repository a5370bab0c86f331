/*
 * Creates a new file in a given directory under a fresh random name and opens it only if that name
 * does not exist yet; discardTemporaryFile later closes it and deletes it by the same path.
 */
#include "product/temporary_file.h"

#include "base/encoding.h"
#include "base/winpath.h"
#include "platform/random.h"
#include "platform/system_error.h"

namespace product {

namespace {
// How often a temporary name is tried before the creation error is kept.
constexpr int kTemporaryNameAttempts = 8;
}  // namespace

base::Result<TemporaryFile> createTemporaryFile(const std::string& dir, std::string_view prefix,
                                                std::string_view suffix, uint32_t access,
                                                uint32_t share) {
  base::Error last;
  // Only a name clash loops back for new digits. A failed random draw or any other open error ends
  // the search at once, and after eight clashes the last clash error is returned.
  for (int i = 0; i < kTemporaryNameAttempts; ++i) {
    auto random = platform::randomBytes(8);
    if (!random.ok()) return random.error();
    TemporaryFile t;
    t.path = base::winpath::join(
        dir, std::string(prefix) + base::hexEncode(*random) + std::string(suffix));
    platform::OpenOptions o;
    o.access = access;
    o.share = share;
    o.disposition = platform::Disposition::CreateNew;
    auto f = platform::openFile(t.path, o);
    if (f.ok()) {
      t.file = std::move(*f);
      return t;
    }
    last = f.error();
    if (!last.hasCode(platform::kErrorFileExists)) return last;
  }
  return last;
}

void discardTemporaryFile(TemporaryFile& t) {
  if (t.file.isOpen()) (void)t.file.close();
  (void)platform::deleteFile(t.path);
}

}  // namespace product
