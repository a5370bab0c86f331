// A byte source, such as standard input, read in bounded amounts.
#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"
#include "base/result.h"

namespace base {

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to `n` bytes; 0 at the end of the input.
  virtual Result<std::size_t> read(char* buf, std::size_t n) = 0;
};

// Reads until the end of the input or until more than `limit` bytes came,
// whichever is first: the result then holds limit + 1 bytes, which tells the
// caller the input was too large without reading all of it.
Result<std::string> readAtMost(Reader& in, std::size_t limit);

// A Reader over a string, for tests and in-memory input.
class StringReader : public Reader {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  Result<std::size_t> read(char* buf, std::size_t n) override;

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

}  // namespace base
