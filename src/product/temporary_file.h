// Private temporary files: a new name in a given directory, created
// exclusively, so no other file is ever opened or replaced by mistake.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/files.h"

namespace product {

struct TemporaryFile {
  std::string path;
  platform::File file;
};

// Creates "<dir>\<prefix><16 random hex digits><suffix>" with CREATE_NEW
// and the given access and sharing. A name that exists already is tried
// again with new random digits, a few times; any other failure is returned
// as it is.
base::Result<TemporaryFile> createTemporaryFile(const std::string& dir, std::string_view prefix,
                                                std::string_view suffix, uint32_t access,
                                                uint32_t share);

// Closes the file when still open and deletes it. Used on paths whose
// outcome is decided already, so neither error is of use to the caller.
void discardTemporaryFile(TemporaryFile& t);

}  // namespace product
