/*
 * Opens a tree path for reading on the object itself, with reparse points not followed,
 * directories allowed and full sharing granted.
 */
#include "rustdesk_update/tree_file.h"

namespace rustdesk_update {

base::Result<platform::File> openTreeFile(const std::string& path) {
  platform::OpenOptions options;
  options.access = platform::kAccessRead;
  options.share = platform::kShareRead | platform::kShareWrite | platform::kShareDelete;
  options.disposition = platform::Disposition::OpenExisting;
  options.openReparsePoint = true;
  options.directory = true;
  return platform::openFile(path, options);
}

}  // namespace rustdesk_update
