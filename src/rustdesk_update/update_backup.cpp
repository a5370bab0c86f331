/*
 * Backs up directory trees file by file and checks the backup later. backupTrees walks each tree
 * by sorted names and copies every file below backupDir's files folder, under the tree's index.
 * For each file it records source, copy, SHA-256, size and DACL, and a running total shared by all
 * trees enforces the limits. The first error returns the partial record; only when all trees
 * succeed is the record written as the JSON manifest. copyFile refuses a source that is a
 * directory, a device or a reparse point, and reads one byte past its size to catch change.
 * verifyUpdateBackup rehashes copies or sources against the record, and cleanPath and
 * withinUpdateTree compare paths lexically.
 */
#include "rustdesk_update/update_backup.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "base/encoding.h"
#include "base/winpath.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/security.h"
#include "platform/system_error.h"
#include "product/layout.h"
#include "rustdesk_update/tree_file.h"

namespace rustdesk_update {

namespace {

// Big enough that a large file costs few calls, small enough to stay cheap.
constexpr std::size_t kCopyBuffer = 1 << 20;

// A read buffer no larger than the bytes wanted, left uninitialised: a
// backup of many small files would otherwise spend its time clearing
// memory it never reads.
class CopyBuffer {
 public:
  // At most 1 MiB: copyFile gives a 300-byte file a 301-byte buffer, and a 5 MiB file one 1 MiB
  // buffer reused across reads.
  explicit CopyBuffer(uint64_t want)
      : size_(static_cast<std::size_t>(std::min<uint64_t>(want, kCopyBuffer))),
        data_(new char[size_]) {}
  char* data() { return data_.get(); }
  std::size_t size() const { return size_; }

 private:
  // Must stay declared before data_, whose initialiser reads size_; members initialise in
  // declaration order.
  std::size_t size_;
  std::unique_ptr<char[]> data_;
};

bool notFound(const base::Error& err) {
  return err.hasCode(platform::kErrorFileNotFound) || err.hasCode(platform::kErrorPathNotFound);
}

// A SHA-256 over bytes that arrive in pieces; the digest of what was fed
// is available whatever happened before.
class Digest {
 public:
  // Must succeed before update or hex, which dereference hasher_ without checking it.
  base::Error start() {
    auto h = platform::Hasher::create(platform::HashAlgorithm::Sha256);
    if (!h.ok()) return h.error();
    hasher_.emplace(std::move(*h));
    return {};
  }
  base::Error update(const char* data, std::size_t n) {
    return hasher_->update(std::span(reinterpret_cast<const uint8_t*>(data), n));
  }
  base::Result<std::string> hex() {
    auto d = hasher_->finish();
    if (!d.ok()) return d.error();
    return base::hexEncode(*d);
  }

 private:
  std::optional<platform::Hasher> hasher_;
};

// Creates the missing directories above `path`, outermost first.
base::Error createParents(const std::string& path) {
  // For destination C:\b\files\0\x\y.txt this makes any missing level up to C:\b\files\0\x.
  return createUpdateDirectories(base::winpath::parent(path));
}

// The source, opened on the file itself (a link is not followed) and checked
// there to be a regular file; its size.
struct OpenSource {
  platform::File file;
  uint64_t size = 0;
};
base::Result<OpenSource> openSource(const std::string& path, uint64_t fileLimit) {
  // A change RustDesk makes while the copy runs shows in the count.
  auto file = openTreeFile(path);
  if (!file.ok()) {
    // Only a missing file or path becomes kBackupSourceUnavailable; other open errors keep their
    // own code.
    if (notFound(file.error())) return base::Error::New(kBackupSourceUnavailable);
    return file.error();
  }
  auto info = file->info();
  // A failed info query, a handle whose type is not Disk, or a reparse point, directory or device
  // attribute all read as unavailable.
  if (!info.ok() || info->type != platform::FileType::Disk ||
      (info->attributes &
       (platform::kAttrReparsePoint | platform::kAttrDirectory | kAttrDevice)) != 0)
    return base::Error::New(kBackupSourceUnavailable);
  // Inclusive limit: a file of exactly fileLimit bytes is copied; one byte more is refused before
  // any destination exists.
  if (info->size > fileLimit) return base::Error::New(kBackupFileLimit);
  return OpenSource{std::move(*file), info->size};
}

// The elements of a cleaned path after its volume, and whether it starts
// at the volume's root.
struct PathElements {
  std::string volume;
  bool rooted = false;
  // Split on backslashes only, which cleanPath guarantees; no empty pieces, and ".." only as
  // leading elements of a relative path.
  std::vector<std::string> elements;
};

// The length of a path's volume: "C:" or "\\server\share".
std::size_t volumeLength(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z')))
    return 2;
  // Example: \\srv\share\x scans "srv" to index 5, then "share" to index 11, returning 11.
  if (path.size() >= 3 && base::winpath::isSeparator(path[0]) &&
      base::winpath::isSeparator(path[1]) && !base::winpath::isSeparator(path[2])) {
    // \\server\share: two names after the leading pair.
    std::size_t i = 2;
    while (i < path.size() && !base::winpath::isSeparator(path[i])) ++i;
    // A server without a share, or an empty share as in \\srv\\x, yields no volume at all.
    if (i + 1 >= path.size() || base::winpath::isSeparator(path[i + 1])) return 0;
    ++i;
    while (i < path.size() && !base::winpath::isSeparator(path[i])) ++i;
    return i;
  }
  return 0;
}

PathElements splitPath(const std::string& path) {
  std::string clean = detail::cleanPath(path);
  std::size_t vol = volumeLength(clean);
  PathElements out;
  out.volume = clean.substr(0, vol);
  std::string_view rest = std::string_view(clean).substr(vol);
  // A UNC volume alone stands for its root.
  out.rooted = (!rest.empty() && rest[0] == '\\') || (rest.empty() && vol > 2);
  // Without this, a path cleaned to "." would carry "." as an element and match nothing below a
  // relative root.
  if (rest == ".") return out;
  std::size_t i = 0;
  while (i < rest.size()) {
    if (rest[i] == '\\') {
      ++i;
      continue;
    }
    std::size_t end = rest.find('\\', i);
    if (end == std::string_view::npos) end = rest.size();
    out.elements.emplace_back(rest.substr(i, end - i));
    i = end;
  }
  return out;
}

// Walks one tree in lexical order without following links and backs up its
// files; `rel` is the path below the tree ("" for the tree itself).
class TreeWalk {
 public:
  // The first tree's files land below backupDir, kBackupFilesFolder, 0; total is shared by
  // reference across every walk of one backup.
  TreeWalk(const std::string& backupDir, std::size_t position, const std::string& tree,
           const detail::BackupLimits& limits, updateBackup& backup, uint64_t& total)
      : copies_(base::winpath::join(backupDir, kBackupFilesFolder, std::to_string(position))),
        tree_(tree),
        limits_(limits),
        backup_(backup),
        total_(total) {}

  // Recurses through directory back into entry for each child; the first error anywhere ends the
  // whole walk.
  base::Error entry(const std::string& rel) {
    std::string path = rel.empty() ? tree_ : base::winpath::join(tree_, rel);
    if (auto err = product::safeLocalPath(path)) return err;
    auto attrs = platform::fileAttributes(path);
    if (!attrs.ok()) return attrs.error();
    if (*attrs & platform::kAttrDirectory) return directory(path, rel);
    return file(path, rel);
  }

 private:
  base::Error directory(const std::string& path, const std::string& rel) {
    auto list = platform::listDirectory(path);
    if (!list.ok()) return list.error();
    std::vector<std::string> names;
    names.reserve(list->size());
    for (const auto& e : *list) names.push_back(e.name);
    // std::string order compares bytes, so "B" precedes "a"; this fixes the order of Files and
    // which limit is hit first.
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      if (auto err = entry(rel.empty() ? name : base::winpath::join(rel, name))) return err;
    }
    return {};
  }

  base::Error file(const std::string& path, const std::string& rel) {
    // Checked before copying: with files = 2, the third file fails before any of it is written.
    if (backup_.Files.size() >= limits_.files) return base::Error::New(kBackupFileCountLimit);
    // A tree that is a single file is copied to the position folder path itself.
    std::string copy = rel.empty() ? copies_ : base::winpath::join(copies_, rel);
    auto copied = detail::copyFile(path, copy, limits_.fileBytes, nullptr);
    if (copied.error) return copied.error;
    total_ += copied.copied.size;
    // The total grows before the check, so the file that passes totalBytes is already copied when
    // kBackupTotalLimit returns, yet goes unrecorded.
    if (total_ > limits_.totalBytes) return base::Error::New(kBackupTotalLimit);
    auto security = updateFileSecurity(path);
    if (!security.ok()) return security.error();
    // Appended only after copy, limit and DACL read all succeed, so each entry is complete.
    backup_.Files.push_back(updateBackupFile{path, copy, copied.copied.hash,
                                             static_cast<int64_t>(copied.copied.size),
                                             std::move(*security)});
    return {};
  }

  std::string copies_;
  std::string tree_;
  const detail::BackupLimits& limits_;
  updateBackup& backup_;
  uint64_t& total_;
};

}  // namespace

namespace detail {

// Even on failure the result carries the digest and count of what was read; read, write or digest
// errors outrank a size change, which outranks flush, then close.
CopyResult copyFile(const std::string& source, const std::string& destination,
                    uint64_t fileLimit, const CopyHook& hook) {
  if (auto err = product::safeLocalPath(source)) return {{}, err};
  if (auto err = product::safeLocalPath(destination)) return {{}, err};
  auto src = openSource(source, fileLimit);
  if (!src.ok()) return {{}, src.error()};
  // Parents are made only after the source checks out, so a missing or oversized source creates no
  // directories.
  if (auto err = createParents(destination)) return {{}, err};
  platform::OpenOptions options;
  options.access = platform::kAccessWrite;
  options.share = platform::kShareRead;
  // CreateNew refuses an existing destination: a backup never overwrites a file.
  options.disposition = platform::Disposition::CreateNew;
  auto dst = platform::openFile(destination, options);
  if (!dst.ok()) return {{}, dst.error()};
  Digest digest;
  if (auto err = digest.start()) return {{}, err};
  // The hook, when set, runs with the source path once both files are open and the digest started,
  // before any read.
  if (hook) hook(source);

  // One byte past the size seen is enough to tell a file that grew.
  const uint64_t want = src->size + 1;
  CopyBuffer buf(want);
  base::Error err;
  uint64_t count = 0;
  while (count < want) {
    auto n = src->file.read(buf.data(), static_cast<std::size_t>(std::min<uint64_t>(
                                            buf.size(), want - count)));
    if (!n.ok()) {
      err = n.error();
      break;
    }
    // Zero bytes is end of file; a source that shrank stops here short of its size.
    if (*n == 0) break;
    if ((err = dst->write(buf.data(), *n))) break;
    if ((err = digest.update(buf.data(), *n))) break;
    count += *n;
  }
  // Example: size 10 seen, want 11; a file grown to 15 bytes gives count 11, one shrunk to 8 gives
  // 8, both kBackupSourceChanged.
  if (!err && count != src->size) err = base::Error::New(kBackupSourceChanged);
  if (!err) err = dst->flush();
  // The source was only read: an error of closing it tells nothing.
  (void)src->file.close();
  // Closed even after an error; its close error counts only when nothing failed earlier.
  base::Error closeErr = dst->close();
  if (!err) err = std::move(closeErr);

  auto hex = digest.hex();
  if (!hex.ok()) return {{"", count}, err ? err : hex.error()};
  return {{std::move(*hex), count}, err};
}

// Any tree error returns the backup gathered so far and writes no manifest.
BackupResult backupTrees(const std::string& backupDir, const std::vector<std::string>& trees,
                         const BackupLimits& limits) {
  BackupResult result;
  // One total for all trees: totalBytes bounds the whole backup, not each tree.
  uint64_t total = 0;
  for (std::size_t i = 0; i < trees.size(); ++i) {
    TreeWalk walk(backupDir, i, trees[i], limits, result.backup, total);
    if ((result.error = walk.entry(""))) return result;
  }

  auto encoded = base::json::encode(result.backup);
  if (!encoded.ok()) {
    result.error = encoded.error();
    return result;
  }
  // The limit applies to the encoded JSON and is checked before the manifest file exists, so an
  // oversized one never reaches disk.
  if (encoded->size() > limits.manifestBytes) {
    result.error = base::Error::New(kBackupManifestTooLarge);
    return result;
  }
  std::string manifest = base::winpath::join(backupDir, kBackupManifestName);
  if ((result.error = product::safeLocalPath(manifest))) return result;
  platform::OpenOptions options;
  options.access = platform::kAccessWrite;
  options.share = platform::kShareRead;
  options.disposition = platform::Disposition::CreateNew;
  auto file = platform::openFile(manifest, options);
  if (!file.ok()) {
    result.error = file.error();
    return result;
  }
  base::Error err = file->write(encoded->data(), encoded->size());
  if (!err) err = file->flush();
  base::Error closeErr = file->close();
  // A write or flush error outranks the close error; the file is closed either way.
  result.error = err ? std::move(err) : std::move(closeErr);
  return result;
}

// Lexical only: "C:/a/./b/../c" becomes "C:\a\c", and forward slashes after the volume come out as
// backslashes.
std::string cleanPath(const std::string& path) {
  std::size_t vol = volumeLength(path);
  std::string volume = path.substr(0, vol);
  std::replace(volume.begin(), volume.end(), '/', '\\');
  std::string_view rest = std::string_view(path).substr(vol);
  if (rest.empty()) {
    // A UNC volume alone stays as it is; "C:" is the current directory there.
    if (vol > 2) return volume;
    return volume + ".";
  }
  bool rooted = base::winpath::isSeparator(rest[0]);
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < rest.size()) {
    if (base::winpath::isSeparator(rest[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < rest.size() && !base::winpath::isSeparator(rest[end])) ++end;
    std::string_view element = rest.substr(i, end - i);
    i = end;
    if (element == ".") continue;
    if (element == "..") {
      // A ".." cancels the previous element unless that is itself ".."; with nothing to cancel, a
      // rooted path drops it and a relative one keeps it, so "../../x" stays.
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(element);
      }
      continue;
    }
    out.push_back(element);
  }
  std::string result = volume;
  if (rooted) result += '\\';
  for (std::size_t k = 0; k < out.size(); ++k) {
    if (k > 0) result += '\\';
    result += out[k];
  }
  // A relative path that cancels out, such as "a/..", becomes "." or, after a drive, "C:." instead
  // of empty.
  if (!rooted && out.empty()) result += '.';
  return result;
}

}  // namespace detail

CopyResult copyUpdateFile(const std::string& source, const std::string& destination) {
  return detail::copyFile(source, destination, kMaxBackupFileBytes, nullptr);
}

HashResult hashUpdateFile(const std::string& path) {
  if (auto err = product::safeLocalPath(path)) return {{}, err};
  platform::OpenOptions options;
  options.access = platform::kAccessRead;
  options.share = platform::kShareRead | platform::kShareWrite | platform::kShareDelete;
  options.disposition = platform::Disposition::OpenExisting;
  options.openReparsePoint = true;
  auto file = platform::openFile(path, options);
  if (!file.ok()) return {{}, file.error()};
  // A handle reporting the reparse-point attribute is refused with kReparsePathRejected before any
  // byte is read.
  if (auto info = file->info(); info.ok() && (info->attributes & platform::kAttrReparsePoint))
    return {{}, base::Error::New(product::kReparsePathRejected)};
  Digest digest;
  if (auto err = digest.start()) return {{}, err};

  // Reading stops one byte past kMaxBackupFileBytes, so an oversize file reports that count and a
  // digest of only that prefix.
  const uint64_t want = kMaxBackupFileBytes + 1;
  CopyBuffer buf(kCopyBuffer);
  base::Error err;
  uint64_t count = 0;
  while (count < want) {
    auto n = file->read(buf.data(), static_cast<std::size_t>(std::min<uint64_t>(
                                        buf.size(), want - count)));
    if (!n.ok()) {
      err = n.error();
      break;
    }
    if (*n == 0) break;
    if ((err = digest.update(buf.data(), *n))) break;
    count += *n;
  }
  // Only read: an error of closing tells nothing about the content.
  (void)file->close();
  auto hex = digest.hex();
  if (!hex.ok()) return {{"", count}, err ? err : hex.error()};
  return {{std::move(*hex), count}, err};
}

BackupResult backupUpdateTrees(const std::string& backupDir,
                               const std::vector<std::string>& trees) {
  return detail::backupTrees(backupDir, trees, detail::BackupLimits{});
}

// Stops at the first file whose hash fails or whose digest or size differs, returning only
// kBackupOrSourceChanged; an empty list passes.
base::Error verifyUpdateBackup(const std::vector<updateBackupFile>& files, bool sources) {
  for (const auto& f : files) {
    auto hashed = hashUpdateFile(sources ? f.Source : f.Copy);
    if (hashed.error || hashed.hashed.hash != f.Hash ||
        hashed.hashed.size != static_cast<uint64_t>(f.Size))
      return base::Error::New(kBackupOrSourceChanged);
  }
  return {};
}

base::Result<std::string> updateFileSecurity(const std::string& path) {
  return platform::readDaclSddl(path);
}

base::Error applyUpdateFileSecurity(const std::string& path, const std::string& sddl) {
  auto applied = platform::applyDaclSddl(path, sddl);
  if (!applied.ok()) return applied.error();
  // Absent and Null outcomes count as failure; only the others count as applied.
  if (*applied == platform::DaclApplied::Absent || *applied == platform::DaclApplied::Null)
    return base::Error::New(kBackupDaclUnavailable);
  return {};
}

// Example: with C:\a present, C:\a\b\c collects C:\a\b\c then C:\a\b, and creates them in reverse.
base::Error createUpdateDirectories(const std::string& dir) {
  std::vector<std::string> missing;
  for (std::string d = dir; !d.empty();) {
    auto attrs = platform::fileAttributes(d);
    if (attrs.ok()) break;
    if (!notFound(attrs.error())) return attrs.error();
    missing.push_back(d);
    std::string up = base::winpath::parent(d);
    // A parent equal to its input marks the top, ending the climb when no level exists.
    if (up == d) break;
    d = std::move(up);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    base::Error err = platform::createDirectory(*it);
    // Another writer may have made it meanwhile.
    if (err && !err.hasCode(platform::kErrorAlreadyExists)) return err;
  }
  return {};
}

// Both are cleaned first, so "C:/a/./b" and "C:\a\b\" compare equal.
bool sameUpdatePath(const std::string& a, const std::string& b) {
  return base::winpath::equalFold(detail::cleanPath(a), detail::cleanPath(b));
}

// Compares whole elements, not text: C:\rust holds C:\rust\x and itself, but not C:\rustdesk\f.
bool withinUpdateTree(const std::string& root, const std::string& path) {
  PathElements top = splitPath(root);
  PathElements target = splitPath(path);
  if (top.rooted != target.rooted || !base::winpath::equalFold(top.volume, target.volume))
    return false;
  std::size_t common = 0;
  while (common < top.elements.size() && common < target.elements.size() &&
         base::winpath::equalFold(top.elements[common], target.elements[common]))
    ++common;
  // Elements of the root left over: the path lies beside or above it.
  if (common < top.elements.size()) return false;
  // What remains of the path must not climb out of the root.
  return common == target.elements.size() || target.elements[common] != "..";
}

}  // namespace rustdesk_update
