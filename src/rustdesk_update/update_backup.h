// The backup taken before the vendor updater changes RustDesk: every file of
// the installation folder and of the configuration trees copied into a
// fresh backup directory, with a manifest "snapshot.json" of each file's
// digest, size and access list; and the file primitives the update, the
// installation and the migration share (copy with digest, digest, access
// lists, path comparison).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/result.h"

namespace rustdesk_update {

inline constexpr const char* kBackupSourceUnavailable = "backup source unavailable";
inline constexpr const char* kBackupSourceChanged = "backup source changed";
inline constexpr const char* kBackupFileLimit = "backup file limit";
inline constexpr const char* kBackupFileCountLimit = "backup file count limit";
inline constexpr const char* kBackupTotalLimit = "backup total limit";
inline constexpr const char* kBackupManifestTooLarge = "backup manifest too large";
inline constexpr const char* kBackupOrSourceChanged = "backup or source changed";
inline constexpr const char* kBackupDaclUnavailable = "backup DACL unavailable";

inline constexpr uint64_t kMaxBackupFileBytes = 536870912;     // 512 MiB
inline constexpr uint64_t kMaxBackupFiles = 4096;
inline constexpr uint64_t kMaxBackupTotalBytes = 2147483648;   // 2 GiB
inline constexpr uint64_t kMaxBackupManifestBytes = 2097152;  // 2 MiB

// The manifest's name in the backup directory, and the folder of the copies.
inline constexpr const char* kBackupManifestName = "snapshot.json";
inline constexpr const char* kBackupFilesFolder = "files";

struct updateBackupFile {
  std::string Source;    // absolute path of the source file
  std::string Copy;      // absolute path of the copy
  std::string Hash;      // 64 lower-case hex digits: SHA-256 of the bytes copied
  int64_t Size = 0;      // bytes copied
  std::string Security;  // the source's DACL as SDDL, with its protection flags
  bool operator==(const updateBackupFile&) const = default;
  static constexpr auto jsonFields() {
    using base::json::field;
    return std::make_tuple(
        field("source", &updateBackupFile::Source), field("copy", &updateBackupFile::Copy),
        field("sha256", &updateBackupFile::Hash), field("size", &updateBackupFile::Size),
        field("security", &updateBackupFile::Security));
  }
};

// The manifest, "snapshot.json" in the backup directory.
struct updateBackup {
  int Schema = 1;
  std::vector<updateBackupFile> Files;  // in copy order
  bool operator==(const updateBackup&) const = default;
  static constexpr auto jsonFields() {
    using base::json::field;
    return std::make_tuple(field("schema", &updateBackup::Schema),
                           field("files", &updateBackup::Files));
  }
};

struct CopiedFile {
  std::string hash;  // 64 lower-case hex digits
  uint64_t size = 0;
};

// Copies `source` to `destination` (which must not exist; its missing
// parents are created) and returns the digest and number of the bytes
// copied, read once for both. The source is read through a handle on the
// file itself, which must be a regular file of at most 512 MiB; a source
// that grows or shrinks while it is copied fails with "backup source
// changed". The copy is flushed to the disk before success. A partly
// written destination stays after a failure: the caller removes it.
//
// The copy carries a digest and count even with most errors (the bytes that
// were copied), as the update run reports them.
struct CopyResult {
  CopiedFile copied;
  base::Error error;
};
CopyResult copyUpdateFile(const std::string& source, const std::string& destination);

// The digest of a file's content and the number of bytes read (at most
// 512 MiB and one byte), with the read error if any.
struct HashResult {
  CopiedFile hashed;
  base::Error error;
};
HashResult hashUpdateFile(const std::string& path);

// Copies every file of the trees (in order; tree i's file at relative path R
// goes to <backupDir>\files\<i>\<R>), walking each in lexical order without
// following links (any link or junction stops the backup with "reparse path
// rejected"), then writes the manifest "snapshot.json", never over an
// existing one. Returns the manifest built so far with the first error;
// nothing already copied is removed.
struct BackupResult {
  updateBackup backup;
  base::Error error;
};
BackupResult backupUpdateTrees(const std::string& backupDir, const std::vector<std::string>& trees);

// No error when every listed file (the sources with `sources` set, else the
// copies) still has its recorded digest and size; else "backup or source
// changed".
base::Error verifyUpdateBackup(const std::vector<updateBackupFile>& files, bool sources);

// The DACL of a file or directory as SDDL, with its protection flags.
base::Result<std::string> updateFileSecurity(const std::string& path);

// Replaces the DACL of `path` with the one in `sddl`: protected when the
// text says so ("D:P..."), else inheriting from the parent. Owner, group
// and audit list stay. A text without a DACL, or with a NULL one, fails with
// "backup DACL unavailable".
base::Error applyUpdateFileSecurity(const std::string& path, const std::string& sddl);

// Creates `dir` and its missing parents, outermost first; each new one takes
// the security its parent passes down. An existing ancestor ends the climb,
// whatever it is: creating below something that is not a directory then
// fails with the system's own error. One made meanwhile by another writer
// counts as made.
base::Error createUpdateDirectories(const std::string& dir);

// True when the paths are equal after a lexical cleaning, ignoring case.
bool sameUpdatePath(const std::string& a, const std::string& b);

// True when `path` is `root` or lies below it, compared after a lexical
// cleaning and ignoring case ("C:\RustDeskOld" is not within "C:\RustDesk").
bool withinUpdateTree(const std::string& root, const std::string& path);

namespace detail {

// The bounds of a backup; the public functions use the constants above.
struct BackupLimits {
  uint64_t fileBytes = kMaxBackupFileBytes;
  uint64_t files = kMaxBackupFiles;
  uint64_t totalBytes = kMaxBackupTotalBytes;
  uint64_t manifestBytes = kMaxBackupManifestBytes;
};

// Called once a copy's source and destination are open, before the first
// byte is read (tests change the source there).
using CopyHook = std::function<void(const std::string& source)>;

CopyResult copyFile(const std::string& source, const std::string& destination,
                    uint64_t fileLimit, const CopyHook& hook);
BackupResult backupTrees(const std::string& backupDir, const std::vector<std::string>& trees,
                         const BackupLimits& limits);

// The lexical cleaning of a Windows path: "/" becomes
// "\", repeated separators and "." collapse, ".." removes the element before
// it (never the root), an empty path is ".".
std::string cleanPath(const std::string& path);

}  // namespace detail

}  // namespace rustdesk_update
