/*
 * Appends checked agent events as JSON lines to a size-limited log. appendAgentEvent validates
 * event and outcome and encodes the line. Then, under a process-wide lock, it passes every
 * generation path through safeLocalPath, measures the active file, rotates when the new line would
 * exceed kAgentLogLimit, and appends. activeSize and rotate treat file-not-found and
 * path-not-found as absence, not failure.
 */
#include "core/event_log.h"

#include <array>
#include <mutex>

#include "base/json.h"
#include "base/winpath.h"
#include "product/build_info.h"
#include "product/layout.h"
#include "platform/files.h"
#include "platform/system_error.h"

namespace core {

namespace {

// A function-local static, shared by every call in the process.
std::mutex& eventLogLock() {
  static std::mutex m;
  return m;
}

bool oneOf(const std::string& v, std::initializer_list<const char*> allowed) {
  for (const char* a : allowed)
    if (v == a) return true;
  return false;
}

// Either code means the file or its directory is absent; callers skip such files instead of
// failing.
bool missing(const base::Error& err) {
  return err.hasCode(platform::kErrorFileNotFound) || err.hasCode(platform::kErrorPathNotFound);
}

// Size of the active file: nullopt-like (false) when it does not exist.
base::Error activeSize(const std::string& path, bool& exists, uint64_t& size) {
  exists = false;
  auto attrs = platform::fileAttributes(path);
  if (!attrs.ok()) return missing(attrs.error()) ? base::Error() : attrs.error();
  platform::OpenOptions o;
  // Zero access opens the file only for its metadata, and the share flags let other open handles
  // keep reading, writing or deleting it.
  o.access = 0;
  o.share = platform::kShareRead | platform::kShareWrite | platform::kShareDelete;
  o.disposition = platform::Disposition::OpenExisting;
  auto f = platform::openFile(path, o);
  if (!f.ok()) return missing(f.error()) ? base::Error() : f.error();
  auto info = f->info();
  if (!info.ok()) return info.error();
  exists = true;
  size = info->size;
  return base::Error();
}

// Deletes `.3`, then moves `.2` to `.3`, `.1` to `.2` and the active file to
// `.1`; moves never replace, which this order makes safe. A missing file is
// skipped.
base::Error rotate(const std::array<std::string, 4>& names) {
  if (auto err = platform::deleteFile(names[3]); err && !missing(err)) return err;
  // Going from oldest to newest, each target was emptied one step earlier; .2 moves to .3 only
  // after .3 was deleted.
  for (int i = 2; i >= 0; --i) {
    auto err = platform::moveFile(names[i], names[i + 1], 0);
    if (err && !missing(err)) return err;
  }
  return base::Error();
}

}  // namespace

base::Error appendAgentEvent(const std::string& logsDir, base::TimePoint time,
                             const std::string& event, const std::string& outcome) {
  if (!oneOf(event, {"service", "cycle", "local-uninstaller"}))
    return base::Error::New(kInvalidEvent);
  if (!oneOf(outcome, {"started", "stopped", "connected", "retry-required", "installed", "failed"}))
    return base::Error::New(kInvalidOutcome);

  AgentEvent line{1, time, std::string(product::agentVersion()), event, outcome};
  auto encoded = base::json::encode(line);
  if (!encoded.ok()) return encoded.error();
  std::string bytes = *encoded + "\n";

  // Validation and encoding happen before the lock, so bad input fails without waiting on other
  // writers.
  std::lock_guard<std::mutex> hold(eventLogLock());
  const std::string active = base::winpath::join(logsDir, kAgentLogName);
  const std::array<std::string, 4> names = {active, active + ".1", active + ".2", active + ".3"};
  for (const auto& name : names)
    if (auto err = product::safeLocalPath(name)) return err;

  bool exists = false;
  uint64_t size = 0;
  if (auto err = activeSize(active, exists, size)) return err;
  // Worked example: a 5,242,800-byte file plus an 81-byte line gives 5,242,881, which is above
  // 5,242,880 (0x500000), so rotation comes first; a missing active file never rotates.
  if (exists && size + bytes.size() > kAgentLogLimit)
    if (auto err = rotate(names)) return err;

  platform::OpenOptions o;
  o.access = platform::kAccessAppend;
  o.share = platform::kShareRead | platform::kShareWrite;
  o.disposition = platform::Disposition::OpenAlways;
  auto file = platform::openFile(active, o);
  if (!file.ok()) return file.error();
  // All three steps run even if an earlier one fails, and their errors are joined into one result.
  auto writeErr = file->write(bytes.data(), bytes.size());
  auto flushErr = file->flush();
  auto closeErr = file->close();
  return base::join({writeErr, flushErr, closeErr});
}

}  // namespace core
