/*
 * Keeps job records as JSON files under the machine root's jobs folder; each holds a limit and
 * member processes, each named by pid and start time. A missing or malformed file reads as no
 * record, and writes replace the file whole through a temporary file and rename. Liveness compares
 * the start time from /proc with the recorded one, so a reused pid is not taken for the member.
 */
#include "platform/sim/job_records.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <utility>

namespace platform::sim::jobs {

std::string jobFile(const std::string& root, const std::string& id) {
  return root + "/jobs/" + id + ".json";
}

std::string lockFile(const std::string& root) { return root + "/locks/jobs.lock"; }

std::optional<Record> readRecord(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  auto j = nlohmann::json::parse(text.str(), nullptr, false);
  // A missing, negative or non-integer limit, or a members value that is not an array, rejects the
  // whole record.
  if (j.is_discarded() || !j.is_object() || !j.value("limit", nlohmann::json()).is_number_unsigned() ||
      !j.value("members", nlohmann::json()).is_array())
    return std::nullopt;
  Record r;
  r.limit = j.at("limit").get<uint32_t>();
  for (const auto& m : j.at("members")) {
    // One malformed member discards the whole record, not just that entry.
    if (!m.is_object() || !m.value("pid", nlohmann::json()).is_number_integer() ||
        !m.value("started", nlohmann::json()).is_string())
      return std::nullopt;
    r.members.push_back({m.at("pid").get<int>(), m.at("started").get<std::string>()});
  }
  return r;
}

bool writeRecord(const std::string& path, const Record& record) {
  nlohmann::json members = nlohmann::json::array();
  for (const auto& m : record.members) members.push_back({{"pid", m.pid}, {"started", m.started}});
  const nlohmann::json j = {{"limit", record.limit}, {"members", members}};
  // The temporary file sits beside the target, so the rename stays in one directory and readers
  // see the old or new file whole.
  const std::string temp = path + ".tmp";
  {
    std::ofstream out(temp, std::ios::trunc);
    if (!out) return false;
    out << j.dump() << "\n";
    if (!out.flush()) return false;
  }
  return std::rename(temp.c_str(), path.c_str()) == 0;
}

namespace {

// The fields after the command name, which may hold spaces and parentheses.
bool statFields(int pid, std::string& state, std::string& started) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) return false;
  std::string s;
  // A process that ends between the open and the read fails the read
  // (ESRCH), which the stream buffer reports by throwing.
  try {
    s.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } catch (const std::exception&) {
    return false;
  }
  // The last ')' closes the command name even when it holds parentheses; fields start two
  // characters later, after ") ".
  auto close = s.rfind(')');
  if (close == std::string::npos || close + 2 >= s.size()) return false;
  std::istringstream fields(s.substr(close + 2));
  std::string field;
  // n counts stat fields: field 3 is the state and field 22 the start time.
  for (int n = 3; n <= 22 && fields >> field; ++n) {
    if (n == 3) state = field;
    if (n == 22) {
      started = field;
      return true;
    }
  }
  return false;
}

}  // namespace

std::string startTime(int pid) {
  std::string state, started;
  return pid > 0 && statFields(pid, state, started) ? started : std::string();
}

bool alive(const Member& m) {
  std::string state, started;
  if (m.pid <= 0 || !statFields(m.pid, state, started)) return false;
  // Zombie or dead states count as gone, and a different start time means the pid was reused.
  return state != "Z" && state != "X" && started == m.started;
}

void signalMembers(const std::string& path, int signal) {
  // Keyed by pid and start time, so each member gets the signal at most once across rereads.
  std::set<std::pair<int, std::string>> signalled;
  // Rereading picks up members added while signalling; a pass that signals nobody, or a missing
  // record, ends the loop.
  for (;;) {
    auto record = readRecord(path);
    if (!record) return;
    bool found = false;
    for (const auto& m : record->members) {
      if (!alive(m) || !signalled.insert({m.pid, m.started}).second) continue;
      ::kill(m.pid, signal);
      found = true;
    }
    if (!found) return;
  }
}

}  // namespace platform::sim::jobs
