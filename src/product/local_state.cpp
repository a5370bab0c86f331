#include "product/local_state.h"

#include <algorithm>
#include <vector>

#include "base/encoding.h"
#include "base/winpath.h"
#include "product/layout.h"
#include "product/temporary_file.h"
#include "platform/files.h"
#include "platform/system_error.h"

namespace product {

namespace {

// A new private temporary file beside `target`, open for writing only and
// shared with nobody.
base::Result<TemporaryFile> createTempBeside(const std::string& target) {
  return createTemporaryFile(base::winpath::parent(target), kTempPrefix, "",
                             platform::kAccessWrite, 0);
}

base::Error writeFlushClose(platform::File& f, const std::string& bytes) {
  if (auto err = f.write(bytes.data(), bytes.size())) return err;
  if (auto err = f.flush()) return err;
  return f.close();
}

}  // namespace

namespace detail {

base::Error guardLocalPath(const std::string& path) { return safeLocalPath(path); }

base::Error replaceWithBytes(const std::string& path, const std::string& bytes) {
  auto temp = createTempBeside(path);
  if (!temp.ok()) return temp.error();
  base::Error result = writeFlushClose(temp->file, bytes);
  if (!result) result = replaceLocalFile(temp->path, path);
  discardTemporaryFile(*temp);  // closed on every path before the name goes
  return result;
}

}  // namespace detail

base::Result<std::string> readLocalBytes(const std::string& path) {
  if (auto err = safeLocalPath(path)) return err;
  platform::OpenOptions opts;
  opts.access = platform::kAccessRead;
  // Sharing delete lets the writer replace the file while it is read here,
  // also from another process; this handle keeps reading the old bytes.
  opts.share = platform::kShareRead | platform::kShareDelete;
  opts.disposition = platform::Disposition::OpenExisting;
  auto f = platform::openFile(path, opts);
  if (!f.ok()) return f.error();
  std::string data;
  std::vector<char> buf(16384);
  // At most one byte past the limit is read: enough to tell the file is too
  // large.
  while (data.size() <= kMaxLocalStateBytes) {
    auto n = f->read(buf.data(), std::min(buf.size(), kMaxLocalStateBytes + 1 - data.size()));
    if (!n.ok()) return base::Error::New(kLocalStateTooLarge);
    if (*n == 0) break;
    data.append(buf.data(), *n);
  }
  if (data.size() > kMaxLocalStateBytes) return base::Error::New(kLocalStateTooLarge);
  return data;
}

base::Error localDecodeError(const base::Error& err) {
  if (!err) return err;
  if (err.is(base::json::kTrailingData)) return base::Error::New(kTrailingLocalJSON);
  return base::Error::New(kInvalidLocalJSON);
}

base::Error replaceLocalFile(const std::string& from, const std::string& to) {
  return platform::moveFile(from, to, platform::kMoveReplaceExisting | platform::kMoveWriteThrough);
}

base::Error writeLocalBytes(const std::string& path, const std::string& bytes) {
  if (auto err = safeLocalPath(path)) return err;
  return detail::replaceWithBytes(path, bytes);
}

CreateOnceResult createLocalFileOnce(const std::string& path, const std::string& bytes) {
  using Step = CreateOnceResult::Step;
  if (auto err = safeLocalPath(path)) return {Step::Guard, err};
  auto temp = createTempBeside(path);
  if (!temp.ok()) return {Step::Create, temp.error()};
  CreateOnceResult result;
  if (auto err = writeFlushClose(temp->file, bytes)) {
    result = {Step::Write, err};
  } else if (auto moved = platform::moveFile(temp->path, path, platform::kMoveWriteThrough)) {
    result = {Step::Move, moved};
  }
  discardTemporaryFile(*temp);
  return result;
}

}  // namespace product
