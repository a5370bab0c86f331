// The record of one job object of the simulated machine, shared by the job
// seam and the job watcher (a separate program that links nothing else of
// the sim):
//
//   <root>/jobs/<id>.json   {"limit": <limit flags>,
//                            "members": [{"pid": N, "started": "<start time>"}]}
//
// A member is named by its PID and its start time, so a later process that
// reuses the number is not taken for it. Writers hold the flock of
// "<root>/locks/jobs.lock" and replace the file whole; readers need no lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform::sim::jobs {

inline constexpr uint32_t kKillOnClose = 0x2000;

struct Member {
  int pid = 0;
  std::string started;
};

struct Record {
  uint32_t limit = 0;
  std::vector<Member> members;
};

std::string jobFile(const std::string& root, const std::string& id);
std::string lockFile(const std::string& root);

// The record, or nullopt when the job is gone (or its file unreadable).
std::optional<Record> readRecord(const std::string& path);
// Replaces the record (a temporary file, then rename); false on failure.
bool writeRecord(const std::string& path, const Record& record);

// The start time of a process (field 22 of /proc/<pid>/stat); empty when
// there is none.
std::string startTime(int pid);
// True while the member runs: same start time, not a zombie.
bool alive(const Member& m);

// Ends every member still running with `signal`, then looks again for
// members added meanwhile (a member that was starting a child when it was
// signalled) until a look finds none it has not signalled.
void signalMembers(const std::string& path, int signal);

// The job's kill: SIGTERM. Every fixture program dies of it; one that
// ignores it models a process Windows cannot end for a while (stuck in a
// driver), and it stays in the job until it ends by itself.
inline constexpr int kKillSignal = 15;

}  // namespace platform::sim::jobs
