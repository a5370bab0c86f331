// Files with Windows meaning. Paths are Windows paths in UTF-8
// ("C:\\ProgramData\\dRAVix"); errors carry Win32 codes (system_error.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace platform {

// File attributes (GetFileAttributesW).
inline constexpr uint32_t kAttrReadOnly = 0x1;
inline constexpr uint32_t kAttrHidden = 0x2;
inline constexpr uint32_t kAttrDirectory = 0x10;
inline constexpr uint32_t kAttrArchive = 0x20;
inline constexpr uint32_t kAttrNormal = 0x80;
inline constexpr uint32_t kAttrReparsePoint = 0x400;

// The attributes of the object at `path`. A reparse point (junction or
// symbolic link) reports its own attributes, not its target's.
base::Result<uint32_t> fileAttributes(const std::string& path);

// Access rights and share modes (CreateFileW).
inline constexpr uint32_t kAccessRead = 0x1;
inline constexpr uint32_t kAccessWrite = 0x2;
inline constexpr uint32_t kAccessAppend = 0x4;  // FILE_APPEND_DATA: writes go to the end
inline constexpr uint32_t kAccessDelete = 0x8;
inline constexpr uint32_t kShareRead = 0x1;
inline constexpr uint32_t kShareWrite = 0x2;
inline constexpr uint32_t kShareDelete = 0x4;

enum class Disposition {
  CreateNew,         // fails with 80 when the file exists
  CreateAlways,      // creates or truncates
  OpenExisting,      // fails with 2/3 when missing
  OpenAlways,        // opens or creates
  TruncateExisting,  // opens and truncates; fails when missing
};

struct OpenOptions {
  uint32_t access = kAccessRead;
  uint32_t share = kShareRead;
  Disposition disposition = Disposition::OpenExisting;
  // FILE_FLAG_OPEN_REPARSE_POINT: open a reparse point itself.
  bool openReparsePoint = false;
  // FILE_FLAG_BACKUP_SEMANTICS: allows opening a directory.
  bool directory = false;
};

// What kind of object a handle is open on (GetFileType).
enum class FileType {
  Disk,     // a file or directory on a volume
  Char,     // a character device (NUL, CON, a serial port)
  Pipe,     // a pipe or a socket
  Unknown,
};

// A time as Windows keeps it for files (FILETIME): 100-nanosecond intervals
// since 1601-01-01 UTC.
inline constexpr uint64_t kFileTimeTicksPerSecond = 10'000'000;
// The FILETIME of the Unix epoch, 1970-01-01 UTC.
inline constexpr uint64_t kFileTimeUnixEpoch = 116'444'736'000'000'000;

// What GetFileInformationByHandle tells, and GetFileType. A handle on
// anything but a disk object has only its type: the other fields stay zero.
struct FileInfo {
  FileType type = FileType::Disk;
  uint32_t attributes = 0;
  uint64_t size = 0;
  uint32_t volumeSerial = 0;
  uint64_t fileIndex = 0;
  uint32_t links = 0;
  uint64_t lastWriteTime = 0;  // FILETIME
};

enum class SeekFrom { Begin, Current, End };

// An open file. Share modes are enforced against other handles, also in
// other processes (error 32). The handle closes when the object goes away;
// close() reports the error of closing.
class File {
 public:
  File();
  ~File();
  File(File&&) noexcept;
  File& operator=(File&&) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  bool isOpen() const;
  // Reads up to `n` bytes; 0 at the end of the file.
  base::Result<std::size_t> read(void* buf, std::size_t n);
  // Writes all `n` bytes.
  base::Error write(const void* buf, std::size_t n);
  base::Result<uint64_t> seek(int64_t offset, SeekFrom from);
  // FlushFileBuffers.
  base::Error flush();
  base::Result<FileInfo> info();
  base::Error close();

  struct Impl;
  explicit File(std::unique_ptr<Impl> impl);

 private:
  // The implementations' own access to the system handle, for other seams
  // of the platform layer that hand an open file to the system.
  friend struct FileAccess;
  std::unique_ptr<Impl> impl_;
};

// Opens or creates a file. A new file takes the security its directory
// passes down and is owned by the calling token.
base::Result<File> openFile(const std::string& path, const OpenOptions& options);

// Creates one directory (not its parents); 183 when it exists. It takes the
// security its parent passes down.
base::Error createDirectory(const std::string& path);

// MoveFileExW flags.
inline constexpr uint32_t kMoveReplaceExisting = 0x1;
inline constexpr uint32_t kMoveWriteThrough = 0x8;
// Moves a file or directory. Without kMoveReplaceExisting an existing target
// fails the move (183 for Windows' MoveFileEx). The moved object keeps its
// security.
base::Error moveFile(const std::string& from, const std::string& to, uint32_t flags);

base::Error deleteFile(const std::string& path);
// Removes an empty directory (145 when not empty).
base::Error removeDirectory(const std::string& path);

struct DirectoryEntry {
  std::string name;
  uint32_t attributes = 0;
  uint64_t size = 0;
  uint64_t lastWriteTime = 0;  // FILETIME
};
// The entries of a directory, without "." and "..".
base::Result<std::vector<DirectoryEntry>> listDirectory(const std::string& path);

// The current directory of this process.
base::Result<std::string> currentDirectory();

}  // namespace platform
