// Files through the Win32 file API. Share modes, dispositions and error codes
// are the system's own; this layer only converts paths and flags.
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "platform/system_error.h"
#include "platform/win32/file_handle.h"
#include "platform/win32/handle.h"
#include "platform/win32/win_util.h"

namespace platform {

// The handle's empty value is INVALID_HANDLE_VALUE. A default-constructed or moved-from File has
// no Impl at all, and a closed one keeps its Impl with an empty handle.
struct File::Impl {
  win::FileHandle handle;
};

// The single path by which fileHandle, a free function, reaches a File's impl_.
struct FileAccess {
  static File::Impl* impl(File& file) { return file.impl_.get(); }
};

namespace win {

HANDLE fileHandle(File& file) {
  File::Impl* impl = FileAccess::impl(file);
  // Both "no Impl" and "empty handle" come out as null, so callers never have to test for
  // INVALID_HANDLE_VALUE.
  return impl != nullptr && impl->handle.valid() ? impl->handle.get() : nullptr;
}

}  // namespace win

namespace {

// Joins the two 32-bit halves into one count of 100-nanosecond ticks. For example, high 1 and low
// 2 give 0x100000002.
uint64_t fileTime(const FILETIME& t) {
  return (uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime;
}

}  // namespace

// Defaulted here, where Impl is a complete type, because destroying or assigning the
// unique_ptr<Impl> needs that type complete.
File::File() = default;
File::~File() = default;
File::File(File&&) noexcept = default;
File& File::operator=(File&&) noexcept = default;
File::File(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// After close() the Impl remains but its handle is empty, so both checks are needed.
bool File::isOpen() const { return impl_ != nullptr && impl_->handle.valid(); }

base::Result<std::size_t> File::read(void* buf, std::size_t n) {
  if (!isOpen()) return systemError(kErrorInvalidHandle);
  // ReadFile takes a DWORD count, so a larger request is cut down. A 5 GiB request reads at most
  // 4294967295 bytes, and the caller sees a short count. A successful read of 0 bytes is the end
  // of the file.
  DWORD want = static_cast<DWORD>(std::min<std::size_t>(n, std::numeric_limits<DWORD>::max()));
  DWORD got = 0;
  if (!::ReadFile(impl_->handle.get(), buf, want, &got, nullptr)) {
    // A pipe whose writer is gone reads as the end, as a file's end does.
    if (::GetLastError() == ERROR_BROKEN_PIPE) return std::size_t{0};
    return win::lastError();
  }
  return static_cast<std::size_t>(got);
}

base::Error File::write(const void* buf, std::size_t n) {
  if (!isOpen()) return systemError(kErrorInvalidHandle);
  const auto* p = static_cast<const char*>(buf);
  while (n > 0) {
    // Writes in pieces of at most 1 GiB and loops on partial writes. For 3 GiB plus 5 bytes, that
    // is three full pieces and then 5 bytes.
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(n, 1u << 30));
    DWORD done = 0;
    if (!::WriteFile(impl_->handle.get(), p, chunk, &done, nullptr)) return win::lastError();
    // A call that succeeds but writes nothing would make this loop spin forever, so it ends the
    // write as a fault.
    if (done == 0) return systemError(kErrorWriteFault);
    p += done;
    n -= done;
  }
  return {};
}

base::Result<uint64_t> File::seek(int64_t offset, SeekFrom from) {
  if (!isOpen()) return systemError(kErrorInvalidHandle);
  // Any SeekFrom other than Begin or Current seeks from the end.
  DWORD method = from == SeekFrom::Begin     ? FILE_BEGIN
                 : from == SeekFrom::Current ? FILE_CURRENT
                                             : FILE_END;
  LARGE_INTEGER distance;
  distance.QuadPart = offset;
  LARGE_INTEGER position{};
  if (!::SetFilePointerEx(impl_->handle.get(), distance, &position, method))
    return win::lastError();
  // This is the new absolute position, so seek(0, SeekFrom::Current) reports where the file is
  // without moving it.
  return static_cast<uint64_t>(position.QuadPart);
}

base::Error File::flush() {
  if (!isOpen()) return systemError(kErrorInvalidHandle);
  if (!::FlushFileBuffers(impl_->handle.get())) return win::lastError();
  return {};
}

base::Result<FileInfo> File::info() {
  if (!isOpen()) return systemError(kErrorInvalidHandle);
  FileInfo out;
  ::SetLastError(NO_ERROR);
  // Character devices and pipes return with only their type filled in. Only disk files go on to
  // read the size, index and times below.
  switch (::GetFileType(impl_->handle.get())) {
    case FILE_TYPE_DISK:
      break;
    case FILE_TYPE_CHAR:
      out.type = FileType::Char;
      return out;
    case FILE_TYPE_PIPE:
      out.type = FileType::Pipe;
      return out;
    default:
      // FILE_TYPE_UNKNOWN is also the answer of a failed call.
      if (::GetLastError() != NO_ERROR) return win::lastError();
      out.type = FileType::Unknown;
      return out;
  }
  BY_HANDLE_FILE_INFORMATION i{};
  if (!::GetFileInformationByHandle(impl_->handle.get(), &i)) return win::lastError();
  out.attributes = i.dwFileAttributes;
  out.size = (uint64_t{i.nFileSizeHigh} << 32) | i.nFileSizeLow;
  out.volumeSerial = i.dwVolumeSerialNumber;
  // Together with volumeSerial, this index identifies the file on its volume. That lets two paths
  // be recognised as the same file.
  out.fileIndex = (uint64_t{i.nFileIndexHigh} << 32) | i.nFileIndexLow;
  out.links = i.nNumberOfLinks;
  out.lastWriteTime = fileTime(i.ftLastWriteTime);
  return out;
}

base::Error File::close() {
  // Closing a File that is not open succeeds, so close() may be called again.
  if (impl_ == nullptr || !impl_->handle.valid()) return {};
  // Releases before CloseHandle, so the holder never closes this handle a second time, even when
  // CloseHandle fails.
  HANDLE h = impl_->handle.release();
  if (!::CloseHandle(h)) return win::lastError();
  return {};
}

base::Result<uint32_t> fileAttributes(const std::string& path) {
  DWORD attributes = ::GetFileAttributesW(win::wide(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return win::lastError();
  return static_cast<uint32_t>(attributes);
}

base::Result<File> openFile(const std::string& path, const OpenOptions& options) {
  // Any flag bit this layer does not know makes the open fail before any system call is made.
  const uint32_t knownAccess = kAccessRead | kAccessWrite | kAccessAppend | kAccessDelete;
  const uint32_t knownShare = kShareRead | kShareWrite | kShareDelete;
  if ((options.access & ~knownAccess) != 0 || (options.share & ~knownShare) != 0)
    return systemError(kErrorInvalidParameter);
  DWORD access = 0;
  if (options.access & kAccessRead) access |= GENERIC_READ;
  if (options.access & kAccessWrite) access |= GENERIC_WRITE;
  // Append data without write data: every write lands at the end.
  if (options.access & kAccessAppend) access |= FILE_APPEND_DATA | SYNCHRONIZE;
  if (options.access & kAccessDelete) access |= DELETE;
  DWORD share = 0;
  if (options.share & kShareRead) share |= FILE_SHARE_READ;
  if (options.share & kShareWrite) share |= FILE_SHARE_WRITE;
  if (options.share & kShareDelete) share |= FILE_SHARE_DELETE;
  // A disposition value outside the listed cases keeps OPEN_EXISTING.
  DWORD disposition = OPEN_EXISTING;
  switch (options.disposition) {
    case Disposition::CreateNew:
      disposition = CREATE_NEW;
      break;
    case Disposition::CreateAlways:
      disposition = CREATE_ALWAYS;
      break;
    case Disposition::OpenExisting:
      disposition = OPEN_EXISTING;
      break;
    case Disposition::OpenAlways:
      disposition = OPEN_ALWAYS;
      break;
    case Disposition::TruncateExisting:
      disposition = TRUNCATE_EXISTING;
      break;
  }
  DWORD flags = FILE_ATTRIBUTE_NORMAL;
  // Opens the reparse point itself rather than the file it leads to.
  if (options.openReparsePoint) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  // CreateFileW opens a directory only with backup semantics.
  if (options.directory) flags |= FILE_FLAG_BACKUP_SEMANTICS;
  // FileHandle, not Handle, because CreateFileW reports failure with INVALID_HANDLE_VALUE.
  win::FileHandle h(
      ::CreateFileW(win::wide(path).c_str(), access, share, nullptr, disposition, flags, nullptr));
  if (!h.valid()) return win::lastError();
  auto impl = std::make_unique<File::Impl>();
  impl->handle = std::move(h);
  return File(std::move(impl));
}

base::Error createDirectory(const std::string& path) {
  if (!::CreateDirectoryW(win::wide(path).c_str(), nullptr)) return win::lastError();
  return {};
}

namespace {

// FILE_RENAME_INFO with the Flags member of FileRenameInfoEx.
struct RenameInfoEx {
  // Flags stands where FILE_RENAME_INFO has its boolean. FileName is a variable-length tail that
  // runs past the end of the struct.
  DWORD Flags;
  HANDLE RootDirectory;
  DWORD FileNameLength;
  WCHAR FileName[1];
};
constexpr DWORD kRenameReplaceIfExists = 0x1;  // FILE_RENAME_FLAG_REPLACE_IF_EXISTS
constexpr DWORD kRenamePosixSemantics = 0x2;   // FILE_RENAME_FLAG_POSIX_SEMANTICS
constexpr int kFileRenameInfoEx = 22;          // FileRenameInfoEx

// A replacing rename with POSIX semantics: the target may be open by handles
// that share delete (they keep reading the replaced file). Windows before
// 10 version 1709, and file systems without it, refuse the information class
// (ERROR_INVALID_PARAMETER, ERROR_NOT_SUPPORTED or ERROR_INVALID_FUNCTION);
// the caller then falls back to MoveFileExW, which refuses any open target.
enum class PosixRename { Done, Unsupported };
// A rename within a volume is done on disk when it returns, as
// MOVEFILE_WRITE_THROUGH asks of MoveFileExW.
base::Result<PosixRename> posixReplace(const std::wstring& from, const std::wstring& to) {
  // Opens the source for DELETE with full sharing. Reparse-point and backup flags let a link or a
  // directory be renamed as itself.
  win::Handle src(::CreateFileW(from.c_str(), DELETE | SYNCHRONIZE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
                                nullptr));
  if (!src.valid()) return PosixRename::Unsupported;  // MoveFileExW reports it
  wchar_t full[MAX_PATH * 4];
  // On success n is the length without the terminator. When the buffer of MAX_PATH*4 characters is
  // too small, n is the size needed, which is at least the buffer size; the rename then falls
  // back.
  DWORD n = ::GetFullPathNameW(to.c_str(), static_cast<DWORD>(std::size(full)), full, nullptr);
  if (n == 0 || n >= std::size(full)) return PosixRename::Unsupported;
  // FileNameLength counts bytes without the terminator. The vector is zero-filled, which leaves
  // RootDirectory null and the name followed by a zero inside the struct's one-element array.
  const std::size_t bytes = n * sizeof(WCHAR);
  std::vector<unsigned char> buffer(sizeof(RenameInfoEx) + bytes);
  auto* info = reinterpret_cast<RenameInfoEx*>(buffer.data());
  info->Flags = kRenameReplaceIfExists | kRenamePosixSemantics;
  info->FileNameLength = static_cast<DWORD>(bytes);
  std::memcpy(info->FileName, full, bytes);
  if (!::SetFileInformationByHandle(src.get(), static_cast<FILE_INFO_BY_HANDLE_CLASS>(kFileRenameInfoEx),
                                    info, static_cast<DWORD>(buffer.size()))) {
    DWORD err = ::GetLastError();
    if (err == ERROR_INVALID_PARAMETER || err == ERROR_NOT_SUPPORTED ||
        err == ERROR_INVALID_FUNCTION)
      return PosixRename::Unsupported;
    // Any other failure, such as a denied access, is final: it is not retried with MoveFileExW.
    return win::lastError();
  }
  return PosixRename::Done;
}

}  // namespace

base::Error moveFile(const std::string& from, const std::string& to, uint32_t flags) {
  // The POSIX path is tried only for a replacing move. Without kMoveReplaceExisting, MoveFileExW
  // fails when the target exists.
  if (flags & kMoveReplaceExisting) {
    auto posix = posixReplace(win::wide(from), win::wide(to));
    if (!posix.ok()) return posix.error();
    if (*posix == PosixRename::Done) return {};
  }
  DWORD moveFlags = 0;
  if (flags & kMoveReplaceExisting) moveFlags |= MOVEFILE_REPLACE_EXISTING;
  if (flags & kMoveWriteThrough) moveFlags |= MOVEFILE_WRITE_THROUGH;
  if (!::MoveFileExW(win::wide(from).c_str(), win::wide(to).c_str(), moveFlags))
    return win::lastError();
  return {};
}

base::Error deleteFile(const std::string& path) {
  if (!::DeleteFileW(win::wide(path).c_str())) return win::lastError();
  return {};
}

base::Error removeDirectory(const std::string& path) {
  if (!::RemoveDirectoryW(win::wide(path).c_str())) return win::lastError();
  return {};
}

base::Result<std::vector<DirectoryEntry>> listDirectory(const std::string& path) {
  std::wstring pattern = win::wide(path);
  // "C:\data" becomes "C:\data\*". An empty path becomes "*", which lists the current directory.
  if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/') pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW data;
  // FindExInfoBasic leaves out short 8.3 names, and the large-fetch flag asks for bigger batches
  // per call.
  win::FindHandle find(::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data,
                                          FindExSearchNameMatch, nullptr,
                                          FIND_FIRST_EX_LARGE_FETCH));
  if (!find) {
    // A directory always lists "." and "..": nothing found means no directory.
    if (::GetLastError() == ERROR_FILE_NOT_FOUND) return systemError(kErrorPathNotFound);
    return win::lastError();
  }
  std::vector<DirectoryEntry> out;
  for (;;) {
    std::wstring_view name(data.cFileName);
    if (name != L"." && name != L"..") {
      DirectoryEntry entry;
      entry.name = win::narrow(name);
      entry.attributes = data.dwFileAttributes;
      // Directories report size 0 whatever the find data holds.
      entry.size = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                       ? 0
                       : (uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
      entry.lastWriteTime = fileTime(data.ftLastWriteTime);
      out.push_back(std::move(entry));
    }
    if (!::FindNextFileW(find.get(), &data)) {
      DWORD code = ::GetLastError();
      // Any error other than the normal end discards the entries gathered so far.
      if (code != ERROR_NO_MORE_FILES) return systemError(code);
      return out;
    }
  }
}

base::Result<std::string> currentDirectory() {
  // With a zero-size buffer, the call returns the length needed including the terminator. With
  // room, it returns the length copied without the terminator.
  DWORD n = ::GetCurrentDirectoryW(0, nullptr);
  if (n == 0) return win::lastError();
  std::wstring buffer(n, L'\0');
  DWORD got = ::GetCurrentDirectoryW(n, buffer.data());
  // A result not below n means the directory changed between the two calls. That case is not
  // retried.
  if (got == 0 || got >= n) return win::lastError();
  // Drops the terminator: for "C:\work", n is 8 and got is 7.
  buffer.resize(got);
  return win::narrow(buffer);
}

}  // namespace platform
