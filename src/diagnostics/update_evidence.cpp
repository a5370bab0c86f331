/*
 * Gathers evidence of RustDesk updates: the last update report in the installed product's state
 * directory, and filtered tails of RustDesk logs under three profile directories in Windows.
 * collectUpdateLogs walks each root for .log files and sorts every candidate newest first. It then
 * reads tails until kLogFiles logs have kept lines. updateLogLines opens a file without following
 * links, reads at most kLogTailBytes from its end and hands that text to updateLogTailLines.
 */
#include "diagnostics/update_evidence.h"

#include <algorithm>
#include <deque>

#include "base/winpath.h"
#include "diagnostics/diagnostic_text.h"
#include "platform/files.h"
#include "platform/sysinfo.h"
#include "product/build_info.h"
#include "product/layout.h"
#include "product/local_state.h"

namespace diagnostics {

namespace {

struct Candidate {
  std::string path;
  std::string source;
  int64_t modified = 0;  // whole seconds
};

int64_t wholeSeconds(uint64_t fileTime) {
  // Both terms are divided before the subtraction, so the sub-second parts are dropped. Only the
  // relative order of the results is used here.
  return static_cast<int64_t>(fileTime / platform::kFileTimeTicksPerSecond) -
         static_cast<int64_t>(platform::kFileTimeUnixEpoch / platform::kFileTimeTicksPerSecond);
}

bool logName(std::string_view name) {
  constexpr std::string_view kSuffix = ".log";
  // The suffix is compared without case, so "App.LOG" matches.
  return name.size() >= kSuffix.size() &&
         base::winpath::equalFold(name.substr(name.size() - kSuffix.size()), kSuffix);
}

// One root, depth first, entries of a directory in byte order of their
// names. Reparse points (links, junctions) are passed over, and so is a
// directory that cannot be listed.
void walkRoot(const UpdateLogRoot& root, std::vector<Candidate>& candidates) {
  // visited counts every entry of the whole root, including skipped files, links and entries
  // inside subdirectories. It does not reset per directory.
  std::size_t visited = 0;
  bool stop = false;
  // `relative` is the directory's path below the root ("" for the root).
  auto walk = [&](auto& self, const std::string& relative) -> void {
    const std::string dir =
        relative.empty() ? root.directory : base::winpath::join(root.directory, relative);
    auto entries = platform::listDirectory(dir);
    if (!entries.ok()) return;
    std::sort(entries->begin(), entries->end(),
              [](const auto& a, const auto& b) { return a.name < b.name; });
    for (const auto& e : *entries) {
      // Once the count passes kLogEntriesPerRoot, stop is set and every level of the recursion
      // returns.
      if (++visited > kLogEntriesPerRoot) stop = true;
      if (stop) return;
      if (e.attributes & platform::kAttrReparsePoint) continue;
      const std::string rel = relative.empty() ? e.name : relative + "\\" + e.name;
      if (e.attributes & platform::kAttrDirectory) {
        // The depth is the number of separators in the relative path: "a\\b" has one. Deeper
        // directories are not entered.
        if (static_cast<std::size_t>(std::count(rel.begin(), rel.end(), '\\')) >
            kLogDirectorySeparators)
          continue;
        self(self, rel);
        if (stop) return;
        continue;
      }
      if (!logName(e.name)) continue;
      // The source label uses only the file name, so logs with the same name in different
      // subdirectories of a root share a label.
      candidates.push_back(Candidate{base::winpath::join(root.directory, rel),
                                     root.label + "/" + e.name, wholeSeconds(e.lastWriteTime)});
    }
  };
  walk(walk, "");
}

// Reads up to `n` bytes, fewer only at the end of the file.
base::Result<std::string> readUpTo(platform::File& file, std::size_t n) {
  std::string data(n, '\0');
  std::size_t have = 0;
  // A read can return fewer bytes than asked for, so reading repeats until n bytes are read or a
  // read returns 0 at the end of the file.
  while (have < n) {
    auto got = file.read(data.data() + have, n - have);
    if (!got.ok()) return got.error();
    if (*got == 0) break;
    have += *got;
  }
  data.resize(have);
  return data;
}

}  // namespace

std::vector<UpdateLogRoot> updateLogRoots(const std::string& windowsDirectory) {
  using base::winpath::join;
  return {
      {"system", join(windowsDirectory, "System32", "config", "systemprofile", "AppData", "Roaming",
                      "RustDesk", "log")},
      {"service", join(windowsDirectory, "ServiceProfiles", "LocalService", "AppData", "Roaming",
                       "RustDesk", "log")},
      {"network-service", join(windowsDirectory, "ServiceProfiles", "NetworkService", "AppData",
                               "Roaming", "RustDesk", "log")},
  };
}

std::vector<std::string> updateLogLines(const std::string& path) {
  platform::OpenOptions options;
  options.access = platform::kAccessRead;
  // The share flags let RustDesk keep writing to, renaming or deleting the log while it is read.
  options.share = platform::kShareRead | platform::kShareWrite | platform::kShareDelete;
  // A link swapped in after the walk is opened as itself and refused below.
  options.openReparsePoint = true;
  auto file = platform::openFile(path, options);
  if (!file.ok()) return {};
  auto info = file->info();
  // Only plain disk files are read; a directory, link, pipe or device gives no lines.
  if (!info.ok() || info->type != platform::FileType::Disk ||
      (info->attributes & (platform::kAttrDirectory | platform::kAttrReparsePoint)))
    return {};
  // A file 10 bytes longer than kLogTailBytes is read from byte 10, and its first line, which may
  // be partial, is dropped.
  const uint64_t start = info->size > kLogTailBytes ? info->size - kLogTailBytes : 0;
  if (start > 0) {
    if (auto at = file->seek(static_cast<int64_t>(start), platform::SeekFrom::Begin); !at.ok())
      return {};
  }
  auto tail = readUpTo(*file, kLogTailBytes);
  if (!tail.ok()) return {};

  return updateLogTailLines(*tail, start > 0);
}

std::vector<UpdateLog> collectUpdateLogs(const std::vector<UpdateLogRoot>& roots) {
  std::vector<Candidate> candidates;
  for (const auto& root : roots) walkRoot(root, candidates);
  // The stable sort keeps walk order among files with the same second, so root order and then name
  // order break ties.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.modified > b.modified; });
  std::vector<UpdateLog> logs;
  for (const auto& c : candidates) {
    if (logs.size() == kLogFiles) break;
    auto lines = updateLogLines(c.path);
    // A file with no kept lines does not use one of the kLogFiles slots.
    if (lines.empty()) continue;
    logs.push_back(UpdateLog{diagnosticText(c.source), std::move(lines)});
  }
  return logs;
}

UpdateEvidence collectUpdateEvidence() {
  UpdateEvidence evidence;
  if (auto layout = product::installedProductLayout(product::buildFlavor()); layout.ok()) {
    rustdesk_update::UpdatePilotReport last;
    const std::string path =
        base::winpath::join(layout->StateDir, rustdesk_update::kUpdateStatusFile);
    // A report whose Tool is not kPilotTool is ignored, and LastUpdate stays unset.
    if (!product::readLocalJSON(path, last) && last.Tool == rustdesk_update::kPilotTool)
      evidence.LastUpdate = std::move(last);
  }
  auto windows = platform::windowsDirectory();
  // Without the Windows directory no log root can be built, so only the last update report is
  // returned.
  if (!windows.ok()) return evidence;
  evidence.Logs = collectUpdateLogs(updateLogRoots(*windows));
  return evidence;
}

}  // namespace diagnostics
