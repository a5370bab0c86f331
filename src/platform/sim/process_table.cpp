// The process table of the simulated machine and what Tool Help and the
// process queries read from it.
//
//   <root>/pids/<id>   one row: {"started", "parent", "image",
//                      "command_line", "token", "session", "planted"}
//
// A row written before the table had columns holds the start time alone;
// it still names its process.
#include <dirent.h>
#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "base/winpath.h"
#include "platform/command_line.h"
#include "platform/process.h"
#include "platform/sim/internal.h"
#include "platform/sim/process_internal.h"
#include "platform/sim/programs.h"
#include "platform/sim/testing.h"
#include "platform/system_error.h"

namespace platform {

namespace sim {

namespace {

// Keeps the simulated machine's process table as one file per process id under the machine root,
// and answers Tool Help and process queries from it. recordProcess writes rows for host processes,
// stamped with their start time. plantProcess writes invented rows that are marked planted and
// carry no start time. liveRows reads the directory, deletes the files of ended processes and
// sorts the rest by id. snapshotRows adds this process when it has no row, and ProcessSnapshot,
// processSessionId, liveProcessRow and commandLineInformation all work from that list. Only
// plantProcess takes the "pids" store lock.
constexpr const char* kTableLock = "pids";

std::string tableDirectory(const std::string& root) { return root + "/pids"; }

// The id is not stored in the row: the file name carries it, and liveRows hands it back to
// rowFromText.
nlohmann::json rowToJson(const ProcessRow& row) {
  return {{"started", row.startedAt},  {"parent", row.parentId},
          {"image", row.image},        {"command_line", row.commandLine},
          {"token", row.tokenUser},    {"session", row.session},
          {"planted", row.planted}};
}

// A row from its file; nullopt when the text is neither form.
std::optional<ProcessRow> rowFromText(uint32_t id, const std::string& text) {
  ProcessRow row;
  row.id = id;
  // Parsing does not throw. Text that is not JSON comes back discarded, and a bare start time such
  // as "8812345" parses as a number. Neither is an object, so both fall through to the start-time
  // form below.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_object()) {
    try {
      // value() throws when a member has the wrong type, for example "parent": "x". The catch
      // turns that into nullopt, and liveRows then deletes the file. A missing member takes the
      // default given here.
      row.startedAt = j.value("started", std::string());
      row.parentId = j.value("parent", 0u);
      row.image = j.value("image", std::string());
      row.commandLine = j.value("command_line", std::string());
      row.tokenUser = j.value("token", std::string(kLocalSystemSid));
      row.session = j.value("session", 0u);
      row.planted = j.value("planted", false);
    } catch (const nlohmann::json::exception&) {
      return std::nullopt;
    }
    return row;
  }
  // The start-time form: trailing newlines are dropped and only digits may remain. For example,
  // "8812345\n" gives startedAt "8812345", and every other field keeps ProcessRow's defaults.
  std::string started = text;
  while (!started.empty() && started.back() == '\n') started.pop_back();
  if (started.empty() || started.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  row.startedAt = started;
  return row;
}

// Creates the table directory on first use; an existing one is fine. The file is replaced whole
// with one JSON line.
base::Error writeRow(const std::string& root, const ProcessRow& row) {
  const std::string dir = tableDirectory(root);
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
    return base::Error::New("simulated machine: cannot create " + dir);
  return replaceHostFile(dir + "/" + std::to_string(row.id), rowToJson(row).dump() + "\n");
}

// Every row whose process runs; files of ended processes are removed.
std::vector<ProcessRow> liveRows(const std::string& root) {
  std::vector<ProcessRow> out;
  const std::string dir = tableDirectory(root);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  // The names are collected and the stream is closed before any file is read or unlinked, so
  // removals never happen during readdir.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
  ::closedir(d);
  for (const auto& name : names) {
    // Skips ".", "..", and any name that is not 1 to 10 digits. Ten digits is the width of
    // UINT32_MAX, so "4294967296" passes this test and is dropped by the range check below.
    if (name.empty() || name.size() > 10 ||
        name.find_first_not_of("0123456789") != std::string::npos)
      continue;
    const uint64_t id = std::strtoull(name.c_str(), nullptr, 10);
    if (id == 0 || id > UINT32_MAX) continue;
    auto text = readHostFile(dir + "/" + name);
    // A file that cannot be read, or that vanished meanwhile, is skipped and left in place.
    if (!text.ok() || !text->has_value()) continue;
    auto row = rowFromText(static_cast<uint32_t>(id), **text);
    // An ended process that nobody reaped yet (a zombie) has ended: it holds
    // no image and is in no snapshot.
    const bool alive = row && (row->planted || (!row->startedAt.empty() &&
                                                processAlive(static_cast<int>(id),
                                                             row->startedAt)));
    // A row that does not parse is deleted just like a row whose process has ended. A planted row
    // stays until removeProcessRow deletes its file.
    if (alive)
      out.push_back(std::move(*row));
    else
      ::unlink((dir + "/" + name).c_str());
  }
  // Sorted by numeric id, because readdir gives no order.
  std::sort(out.begin(), out.end(),
            [](const ProcessRow& a, const ProcessRow& b) { return a.id < b.id; });
  return out;
}

// This process as the table would show it.
ProcessRow ownRow() {
  // Built from the host: pid, start time and parent pid. The image comes from currentImagePath, or
  // failing that from the last path component of the host executable.
  ProcessRow row;
  const int pid = static_cast<int>(::getpid());
  row.id = static_cast<uint32_t>(pid);
  row.startedAt = processStartTime(pid);
  row.parentId = static_cast<uint32_t>(::getppid());
  if (auto image = currentImagePath(); image.ok()) {
    row.image = *image;
  } else if (auto exe = hostImageOutsideMachine(); exe.ok()) {
    // rfind returns npos for a path with no slash, and npos + 1 wraps to 0, so the whole string is
    // kept.
    row.image = exe->substr(exe->rfind('/') + 1);
  }
  // The image stands in for argv[0], and the later arguments are appended one by one, each quoted.
  row.commandLine = quoteCommandLineArgument(row.image);
  if (auto cmdline = readHostFile("/proc/self/cmdline"); cmdline.ok() && cmdline->has_value()) {
    const std::string& raw = **cmdline;
    std::size_t pos = raw.find('\0');  // the Linux program: the image stands for it
    // /proc/self/cmdline separates arguments with NULs and ends with one. For example,
    // "prog\0-a\0b c\0" appends " -a" and the quoted "b c". The loop stops at the final NUL, and
    // if that NUL is absent, find returns npos, so substr takes the rest and the loop ends.
    while (pos != std::string::npos && pos + 1 < raw.size()) {
      std::size_t end = raw.find('\0', pos + 1);
      row.commandLine += ' ';
      row.commandLine += quoteCommandLineArgument(raw.substr(pos + 1, end - pos - 1));
      pos = end;
    }
  }
  // When the token cannot be read, the field keeps ProcessRow's default.
  if (auto token = processTokenUser(); token.ok()) row.tokenUser = *token;
  return row;
}

// Writes one UTF-16 unit low byte first. Callers pass only values below 0x10000.
void appendUtf16(std::vector<uint8_t>& out, uint32_t unit) {
  out.push_back(static_cast<uint8_t>(unit & 0xFF));
  out.push_back(static_cast<uint8_t>(unit >> 8));
}

// UTF-8 as UTF-16LE; a byte that starts no valid sequence becomes U+FFFD,
// as the system's conversion does.
std::vector<uint8_t> utf16Bytes(const std::string& text) {
  // The smallest code point each sequence length may encode, indexed by the number of continuation
  // bytes. It rejects overlong forms: C0 80 decodes to 0, which is below 0x80, so it becomes
  // U+FFFD.
  static constexpr uint32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
  std::vector<uint8_t> out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    // A continuation byte (80 to BF) in lead position gets extra = 4, which no branch decodes, so
    // it becomes U+FFFD.
    const std::size_t extra = c < 0x80 ? 0 : c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 4;
    uint32_t cp = 0xFFFD;
    std::size_t len = 1;
    if (extra == 0) {
      cp = c;
    } else if (extra < 4 && i + extra < text.size()) {
      // Keeps the lead byte's payload bits: 0x1F for two-byte sequences, 0x0F for three, 0x07 for
      // four.
      uint32_t v = c & (0x3F >> extra);
      bool ok = true;
      for (std::size_t k = 1; ok && k <= extra; ++k) {
        const auto d = static_cast<unsigned char>(text[i + k]);
        ok = (d & 0xC0) == 0x80;
        v = (v << 6) | (d & 0x3F);
      }
      // Surrogate code points and anything above U+10FFFF are refused. On any failure len stays 1,
      // so the following bytes are examined again as leads.
      if (ok && v >= kMinimum[extra] && v <= 0x10FFFF && (v < 0xD800 || v > 0xDFFF)) {
        cp = v;
        len = extra + 1;
      }
    }
    // A surrogate pair. For example, U+1F600 leaves 0xF600, giving a high unit of 0xD800 + 0x3D =
    // 0xD83D and a low unit of 0xDC00 + 0x200 = 0xDE00.
    if (cp >= 0x10000) {
      appendUtf16(out, 0xD800 + ((cp - 0x10000) >> 10));
      appendUtf16(out, 0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      appendUtf16(out, cp);
    }
    i += len;
  }
  return out;
}

}  // namespace

base::Error recordProcess(int pid) {
  ProcessRow row;
  return recordProcess(pid, row);
}

// Only the caller's details are kept; the id, the planted flag and the start time are always set
// here. An empty start time means the host has no such pid, and nothing is written. liveRows later
// pairs the stored start time with the pid when it asks processAlive.
base::Error recordProcess(int pid, const ProcessRow& details) {
  auto root = machineRoot();
  if (!root.ok()) return root.error();
  ProcessRow row = details;
  row.id = static_cast<uint32_t>(pid);
  row.planted = false;
  row.startedAt = processStartTime(pid);
  if (row.startedAt.empty())
    return base::Error::New("simulated machine: no process " + std::to_string(pid));
  return writeRow(*root, row);
}

// Ids come out in ascending order, because liveRows sorts them.
std::vector<int> recordedProcesses() {
  std::vector<int> out;
  auto root = machineRoot();
  if (!root.ok()) return out;
  for (const auto& row : liveRows(*root))
    if (!row.planted) out.push_back(static_cast<int>(row.id));
  return out;
}

// The lock is held from choosing the id until the row is written, so two planters cannot pick the
// same id. Id 0 asks for one more than the highest live id, or kFirstPlantedProcessId when no live
// id reaches it. A nonzero id replaces any row that already has it.
base::Result<uint32_t> plantProcess(ProcessRow row) {
  auto root = machineRoot();
  if (!root.ok()) return root.error();
  auto lock = StoreLock::acquire(*root, kTableLock);
  if (!lock.ok()) return lock.error();
  if (row.id == 0) {
    row.id = kFirstPlantedProcessId;
    for (const auto& r : liveRows(*root))
      if (r.id >= row.id) row.id = r.id + 1;
  }
  // Planted rows stay alive through the planted flag alone, never through a start time.
  row.startedAt.clear();
  row.planted = true;
  if (auto err = writeRow(*root, row)) return err;
  return row.id;
}

// Any row can be removed, recorded or planted. A missing row is reported as an invalid parameter.
base::Error removeProcessRow(uint32_t id) {
  auto root = machineRoot();
  if (!root.ok()) return root.error();
  const std::string path = tableDirectory(*root) + "/" + std::to_string(id);
  if (::unlink(path.c_str()) != 0)
    return errno == ENOENT ? systemError(kErrorInvalidParameter) : errnoError(errno, path);
  return {};
}

// Order of lookup: this process's own recorded row when its start time matches this process (so a
// row left by an earlier process with the same pid is ignored), then the environment variable,
// then the machine's default token user.
base::Result<std::string> processTokenUser() {
  auto root = machineRoot();
  if (!root.ok()) return root.error();
  const int pid = static_cast<int>(::getpid());
  if (auto text = readHostFile(tableDirectory(*root) + "/" + std::to_string(pid));
      text.ok() && text->has_value()) {
    auto row = rowFromText(static_cast<uint32_t>(pid), **text);
    if (row && !row->planted && !row->startedAt.empty() && row->startedAt == processStartTime(pid))
      return row->tokenUser;
  }
  // Started by the sim, before the starter has written the row.
  if (const char* token = ::getenv(kTokenVariable); token != nullptr && *token != '\0')
    return std::string(token);
  auto m = readMachine();
  if (!m.ok()) return m.error();
  return m->tokenUser;
}

// False when there is no machine root or no host file. The Windows path is compared whole, byte by
// byte with case ignored, so lengths must match.
bool imageInUse(const std::string& windowsPath, const std::string& hostPath) {
  auto root = machineRoot();
  if (!root.ok()) return false;
  struct stat file;
  if (::stat(hostPath.c_str(), &file) != 0) return false;
  const std::string drives = *root + "/drive_";
  for (const auto& row : liveRows(*root)) {
    const bool samePath = std::equal(
        row.image.begin(), row.image.end(), windowsPath.begin(), windowsPath.end(),
        [](unsigned char a, unsigned char b) { return std::tolower(a) == std::tolower(b); });
    if (row.planted) {
      if (samePath) return true;
      continue;
    }
    // A program that runs as itself (an executable on a drive of the
    // machine) holds the file it runs, wherever that has been renamed to;
    // any other holds the image its row names.
    const std::string proc = "/proc/" + std::to_string(row.id) + "/exe";
    struct stat exe;
    // The same device and inode as /proc/<id>/exe means the process runs this very file, under
    // whatever name.
    if (::stat(proc.c_str(), &exe) == 0 && exe.st_dev == file.st_dev && exe.st_ino == file.st_ino)
      return true;
    char link[4096];
    // readlink does not add a terminator, so only n bytes are used. A failed readlink gives n =
    // -1, which counts as not running as itself.
    const ssize_t n = ::readlink(proc.c_str(), link, sizeof link - 1);
    const bool runsAsItself =
        n > 0 && std::string(link, static_cast<std::size_t>(n)).rfind(drives, 0) == 0;
    if (samePath && !runsAsItself) return true;
  }
  return false;
}

base::Result<std::vector<ProcessRow>> processTable() {
  auto root = machineRoot();
  if (!root.ok()) return root.error();
  return liveRows(*root);
}

// This process always appears, even when nothing recorded it; the list is sorted again after
// adding it.
base::Result<std::vector<ProcessRow>> snapshotRows() {
  auto rows = processTable();
  if (!rows.ok()) return rows.error();
  const uint32_t self = static_cast<uint32_t>(::getpid());
  if (std::none_of(rows->begin(), rows->end(), [&](const ProcessRow& r) { return r.id == self; })) {
    rows->push_back(ownRow());
    std::sort(rows->begin(), rows->end(),
              [](const ProcessRow& a, const ProcessRow& b) { return a.id < b.id; });
  }
  return rows;
}

base::Result<ProcessRow> liveProcessRow(uint32_t id) {
  auto rows = snapshotRows();
  if (!rows.ok()) return rows.error();
  for (auto& row : *rows)
    if (row.id == id) return row;
  return systemError(kErrorInvalidParameter);
}

// A recorded row is checked against the host process and its start time. A planted row counts as
// alive while its file exists.
bool rowAlive(const ProcessRow& row) {
  if (!row.planted) return processAlive(static_cast<int>(row.id), row.startedAt);
  auto root = machineRoot();
  if (!root.ok()) return false;
  struct stat st;
  return ::stat((tableDirectory(*root) + "/" + std::to_string(row.id)).c_str(), &st) == 0;
}

base::Result<uint32_t> commandLineInformation(const ProcessRow& row, std::span<uint8_t> buffer) {
  if (auto err = checkFault(kOpProcessCommandLine, row.image)) return err;
  // Layout: a 16-byte header, then the UTF-16LE text, then a two-byte NUL. For example, "a b" is 6
  // bytes, so needed is 24, Length is 6 and MaximumLength is 8.
  std::vector<uint8_t> text = utf16Bytes(row.commandLine);
  // UNICODE_STRING on x64: Length, MaximumLength, padding, Buffer.
  constexpr std::size_t kHeader = 16;
  const std::size_t needed = kHeader + text.size() + 2;
  // Both length fields are 16-bit, so text.size() + 2 must not exceed UINT16_MAX.
  if (needed > UINT16_MAX + kHeader) return systemError(kErrorInvalidParameter);
  // An empty buffer is a size query: it returns the size without writing anything.
  if (buffer.empty()) return static_cast<uint32_t>(needed);
  // STATUS_INFO_LENGTH_MISMATCH, as the system's conversion reports it.
  if (buffer.size() < needed) return systemError(kErrorBadLength);
  uint16_t length = static_cast<uint16_t>(text.size());
  const uint16_t maximum = static_cast<uint16_t>(text.size() + 2);
  // The injected fault sets Length to 2 more than MaximumLength.
  if (checkFault(kOpProcessCommandLineDamage, row.image)) length = static_cast<uint16_t>(maximum + 2);
  // The Buffer field points into the caller's own buffer, just past the header.
  const uint64_t address = reinterpret_cast<uintptr_t>(buffer.data() + kHeader);
  std::fill(buffer.begin(), buffer.begin() + kHeader, uint8_t{0});
  std::memcpy(buffer.data(), &length, 2);
  std::memcpy(buffer.data() + 2, &maximum, 2);
  std::memcpy(buffer.data() + 8, &address, 8);
  std::memcpy(buffer.data() + kHeader, text.data(), text.size());
  buffer[kHeader + text.size()] = 0;
  buffer[kHeader + text.size() + 1] = 0;
  return static_cast<uint32_t>(needed);
}

}  // namespace sim

// The rows are fixed when the snapshot is taken; next is the index of the row to hand out.
struct ProcessSnapshot::Impl {
  std::vector<sim::ProcessRow> rows;
  std::size_t next = 0;
};

ProcessSnapshot::ProcessSnapshot() = default;
ProcessSnapshot::~ProcessSnapshot() = default;
ProcessSnapshot::ProcessSnapshot(ProcessSnapshot&&) noexcept = default;
ProcessSnapshot& ProcessSnapshot::operator=(ProcessSnapshot&&) noexcept = default;
ProcessSnapshot::ProcessSnapshot(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

base::Result<ProcessSnapshot> ProcessSnapshot::take() {
  if (auto err = sim::checkFault(sim::kOpProcessSnapshot, "*")) return err;
  auto rows = sim::snapshotRows();
  if (!rows.ok()) return rows.error();
  auto impl = std::make_unique<Impl>();
  impl->rows = std::move(*rows);
  return ProcessSnapshot(std::move(impl));
}

// The walk fault is checked before the end test, with an empty name at the end, so the end call
// can fail too. After the last row, every call returns no-more-files.
base::Result<ProcessEntry> ProcessSnapshot::next() {
  if (!impl_) return systemError(kErrorInvalidHandle);
  const bool end = impl_->next >= impl_->rows.size();
  const std::string name = end ? std::string() : base::winpath::baseName(impl_->rows[impl_->next].image);
  if (auto err = sim::checkFault(sim::kOpProcessWalk, name)) return err;
  if (end) return systemError(kErrorNoMoreFiles);
  const auto& row = impl_->rows[impl_->next++];
  return ProcessEntry{row.id, row.parentId, name};
}

// The session fault is checked only for a matching row; an unknown id answers invalid parameter.
base::Result<uint32_t> processSessionId(uint32_t id) {
  auto rows = sim::snapshotRows();
  if (!rows.ok()) return rows.error();
  for (const auto& row : *rows) {
    if (row.id != id) continue;
    if (auto err = sim::checkFault(sim::kOpProcessSession, base::winpath::baseName(row.image)))
      return err;
    return row.session;
  }
  return systemError(kErrorInvalidParameter);
}

}  // namespace platform
