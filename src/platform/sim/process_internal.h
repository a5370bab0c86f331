// Process helpers shared by the sim's process and service seams.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "platform/process.h"
#include "platform/sim/admin.h"

namespace platform::sim {

// A child started suspended: it waits before exec for one byte on
// `resumeFd`; the end of that socket without the byte ends it unrun.
// `execErrorFd` then reports a failed exec (errno) or closes.
struct SuspendedStart {
  int resumeFd = -1;
  int execErrorFd = -1;
};

// Starts the program for `options.imagePath` (programs.h) with the sim's
// environment plus `extraEnv`; records it for teardown and returns its id.
// With `reparent` the program is not this process's child (a middle process
// ends at once), as a service is not the child of whoever started it.
// `options.suspended` needs `suspended`, which receives the child's resume
// ends. A child of a job member joins that job before it runs. With
// `stdoutFd` the program's standard output is that descriptor.
base::Result<int> spawnProgram(const ProcessOptions& options,
                               const std::vector<std::pair<std::string, std::string>>& extraEnv,
                               bool reparent, SuspendedStart* suspended = nullptr,
                               int stdoutFd = -1);

// Lets a suspended child run and waits for its exec; both ends are closed
// afterwards.
base::Error resumeSuspended(SuspendedStart& start);
// Closes both ends: the child ends without running.
void abandonSuspended(SuspendedStart& start);

// The start time of a process (field 22 of /proc/<pid>/stat), empty when
// there is none: with the id it names one process, not a later one that
// reused the number.
std::string processStartTime(int pid);
// True while the process runs (zombies count as ended). With `startedAt`
// non-empty, only the process that started then counts.
bool processAlive(int pid, const std::string& startedAt);

// The user of the calling process's token: its row in the process table,
// else the token the sim gave it when it started it (kTokenVariable), else
// the machine's (a process started from the shell).
base::Result<std::string> processTokenUser();

// True while a process of the machine runs from the file at `windowsPath`
// (`hostPath` on the host): Windows refuses to delete or replace it.
bool imageInUse(const std::string& windowsPath, const std::string& hostPath);

// The rows a snapshot lists: the live process table, with this process
// added when the table does not hold it.
base::Result<std::vector<ProcessRow>> snapshotRows();
// The row of a running process (this one included); 87 when there is none.
base::Result<ProcessRow> liveProcessRow(uint32_t id);
// True while the row's process runs; a planted row while it is in the table.
bool rowAlive(const ProcessRow& row);
// The process command line as the native query returns it (process.h).
base::Result<uint32_t> commandLineInformation(const ProcessRow& row, std::span<uint8_t> buffer);

// 193 with Windows' text for it.
inline base::Error badExeFormat() {
  return base::Error::System(kErrorBadExeFormat, "%1 is not a valid Win32 application.");
}

// The path of this process's Linux executable.
base::Result<std::string> hostImageOutsideMachine();

}  // namespace platform::sim
