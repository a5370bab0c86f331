// Fault injection for the simulated host: the operation names the file,
// security and system seams check, and the check itself. Rules are added,
// listed and cleared through admin.h (included here), as simctl does.
#pragma once

#include <string_view>

#include "base/error.h"
#include "platform/sim/admin.h"

namespace platform::sim {

// Operation names of the file seams. Later seams add their own.
inline constexpr std::string_view kOpFileAttributes = "file.attributes";
inline constexpr std::string_view kOpFileOpen = "file.open";
inline constexpr std::string_view kOpFileRead = "file.read";
inline constexpr std::string_view kOpFileWrite = "file.write";
inline constexpr std::string_view kOpFileFlush = "file.flush";
inline constexpr std::string_view kOpFileClose = "file.close";
inline constexpr std::string_view kOpFileMove = "file.move";  // object: the source
// The same move seen from its destination, for the atomic replacements of
// one state file whose temporary names are random.
inline constexpr std::string_view kOpFileMoveTo = "file.moveto";
inline constexpr std::string_view kOpFileDelete = "file.delete";
inline constexpr std::string_view kOpCreateDirectory = "file.mkdir";
inline constexpr std::string_view kOpRemoveDirectory = "file.rmdir";
inline constexpr std::string_view kOpListDirectory = "file.list";
inline constexpr std::string_view kOpReadSecurity = "security.read";
inline constexpr std::string_view kOpWriteSecurity = "security.write";
inline constexpr std::string_view kOpSystemProbe =
    "system.probe";  // object: "version", "wow64", ...
// The free-space query of a volume; object: the path as the caller gave it.
inline constexpr std::string_view kOpDiskFreeSpace = "volume.freespace";
// The drive list (object "drives"). Not a failure: a Fail rule on
// kOpDriveStringsLength makes the call report its code as the length.
inline constexpr std::string_view kOpDriveStrings = "volume.drives";
inline constexpr std::string_view kOpDriveStringsLength = "volume.drives.length";
// Per drive, object: the root as the caller gave it. Not a failure: a Fail
// rule on kOpDriveType makes the call answer its code as the drive type.
inline constexpr std::string_view kOpDriveType = "volume.type";
inline constexpr std::string_view kOpVolumeInformation = "volume.information";
// The adapter list (object "adapters"). Not a failure: a Fail rule on
// kOpAdapterGrow adds its code to the described adapterExtraBytes before the
// call measures, so the size the list needs changes between calls.
inline constexpr std::string_view kOpAdapterAddresses = "adapter.addresses";
inline constexpr std::string_view kOpAdapterGrow = "adapter.grow";

// Job objects (object "job"; for an assignment, the process's PID).
inline constexpr std::string_view kOpJobCreate = "job.create";
inline constexpr std::string_view kOpJobLimit = "job.limit";
inline constexpr std::string_view kOpJobAssign = "job.assign";
inline constexpr std::string_view kOpJobQuery = "job.query";
inline constexpr std::string_view kOpJobTerminate = "job.terminate";
// Not a failure: a Fail rule's code is added to the number of processes a
// job's ID list reports, so the count disagrees with the list.
inline constexpr std::string_view kOpJobAssignedCount = "job.assigned";

// Called by every sim operation before it acts: returns the error of a
// matching Fail rule, hangs, or ends the process; empty when no rule fires.
base::Error checkFault(std::string_view op, std::string_view object);

// Records a process started on the machine so a test's teardown can end it.
// The record keeps the process's start time, so a later process that reuses
// the number is not mistaken for it.
base::Error recordProcess(int pid);
// The same with what the process table shows of it (admin.h); the row's ID
// and start time are the process's own.
base::Error recordProcess(int pid, const ProcessRow& row);
// The records are read back with recordedProcesses() and processTable()
// (admin.h).

// Operation names of the process seams. The snapshot walk checks
// kOpProcessWalk before each entry with the entry's image name as object
// ("" at the end): a Fail rule ends the walk with its code instead.
// kOpProcessOpen and kOpProcessCommandLine act on the image path;
// kOpProcessCommandLineDamage, when it fires, returns a command line whose
// counted string claims more bytes than the answer holds.
inline constexpr std::string_view kOpProcessSnapshot = "process.snapshot";
inline constexpr std::string_view kOpProcessWalk = "process.walk";
inline constexpr std::string_view kOpProcessOpen = "process.open";
inline constexpr std::string_view kOpProcessImageName = "process.imagename";
inline constexpr std::string_view kOpProcessCommandLine = "process.cmdline";
inline constexpr std::string_view kOpProcessCommandLineDamage = "process.cmdline.damage";
// processSessionId, with the process's image name as object.
inline constexpr std::string_view kOpProcessSession = "process.session";

// Operation names of the event log, each with the channel as object.
// kOpEventQuery: a Fail rule makes the query fail with its code.
// kOpEventNext: checked before each event is handed out; a Fail rule ends
// the next call with its code (its skip lets that many events through
// first), a Delay rule holds the call, and a call held longer than its wait
// fails with 1460 once the delay is over.
// kOpEventCount: not a failure; a Fail rule's code is added to the count the
// next call reports.
// kOpEventRenderEmpty: not a failure; when a rule fires, the size probe of
// the render answers 0 bytes.
// kOpEventRender: a Fail rule makes the render into a buffer fail with its
// code.
inline constexpr std::string_view kOpEventQuery = "eventlog.query";
inline constexpr std::string_view kOpEventNext = "eventlog.next";
inline constexpr std::string_view kOpEventCount = "eventlog.count";
inline constexpr std::string_view kOpEventRenderEmpty = "eventlog.render.empty";
inline constexpr std::string_view kOpEventRender = "eventlog.render";

// The event-log handles (queries and events) this process holds open.
int openEventLogHandles();

}  // namespace platform::sim
