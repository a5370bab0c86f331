/*
 * Reads input in bounded chunks: readAtMost requests at most limit + 1 bytes in total, and
 * StringReader serves its string from a moving position.
 */
#include "base/io.h"

#include <algorithm>
#include <cstring>

namespace base {

Result<std::string> readAtMost(Reader& in, std::size_t limit) {
  std::string out;
  char buf[16384];
  while (out.size() <= limit) {
    // The request shrinks toward limit + 1. For example, with limit 10 and 8 bytes held, want is
    // 3, so the loop stops at 11 bytes.
    std::size_t want = std::min(sizeof buf, limit + 1 - out.size());
    auto n = in.read(buf, want);
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

Result<std::size_t> StringReader::read(char* buf, std::size_t n) {
  std::size_t k = std::min(n, data_.size() - pos_);
  std::memcpy(buf, data_.data() + pos_, k);
  pos_ += k;
  return k;
}

}  // namespace base
