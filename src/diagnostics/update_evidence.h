// What the diagnostic report carries about RustDesk updates under
// "update_evidence": the agent's own record of its last update run
// ("update-status.json") and a few recent, relevant lines of RustDesk's own
// logs in the profiles of the accounts its service runs as. Lines that may
// carry a credential are dropped whole, token-like runs are masked, and the
// amount is capped. Nothing here fails: what cannot be read is left out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "diagnostics/diagnostic_text.h"
#include "rustdesk_update/update_run.h"

namespace diagnostics {

// Limits of the log reading.
inline constexpr std::size_t kLogEntriesPerRoot = 1000;
// A directory whose path below its root has more separators is not entered.
inline constexpr std::size_t kLogDirectorySeparators = 2;
inline constexpr std::size_t kLogTailBytes = 65536;
inline constexpr std::size_t kLogLineBytes = 65536;
inline constexpr std::size_t kLogFiles = 6;

struct UpdateLog {
  std::string Source;  // the root's label, "/", the file's name; sanitised
  std::vector<std::string> Lines;

  static constexpr auto jsonFields() {
    using base::json::field;
    return std::make_tuple(field("source", &UpdateLog::Source), field("lines", &UpdateLog::Lines));
  }
  bool operator==(const UpdateLog&) const = default;
};

struct UpdateEvidence {
  std::optional<rustdesk_update::UpdatePilotReport> LastUpdate;
  std::vector<UpdateLog> Logs;

  static constexpr auto jsonFields() {
    using base::json::field;
    return std::make_tuple(field("last_update", &UpdateEvidence::LastUpdate, base::json::omitEmpty),
                           field("logs", &UpdateEvidence::Logs));
  }
  bool operator==(const UpdateEvidence&) const = default;
};

// One root of RustDesk's logs and its label.
struct UpdateLogRoot {
  std::string label;
  std::string directory;
};

// The last update run (when "update-status.json" in the installed layout's
// state directory is this agent's) and the logs of the three service
// profiles below the Windows directory.
UpdateEvidence collectUpdateEvidence();

// The roots below `windowsDirectory`, in order: "system", "service",
// "network-service".
std::vector<UpdateLogRoot> updateLogRoots(const std::string& windowsDirectory);

// The newest ".log" files of all roots that keep at least one line, at
// most kLogFiles of them, newest first.
std::vector<UpdateLog> collectUpdateLogs(const std::vector<UpdateLogRoot>& roots);

// The kept lines of one file's tail, in file order; none when the file
// cannot be read or is not a regular file.
std::vector<std::string> updateLogLines(const std::string& path);


}  // namespace diagnostics
