// Fault injection for the simulated host. Rules live in the machine root,
// so processes started later on the same machine obey them too.
//
// A rule matches an operation name and an object (a Windows path compared
// case-insensitively, a service name, a key name, ...; "*" matches any
// object, and an object ending in "*" matches by prefix). It fires for the
// next `count` matching calls (0 = every call) and then disappears.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace platform::sim {

enum class FaultAction {
  Fail,  // the operation fails with `code`
  Hang,  // the operation never returns (the process must be killed)
  Exit,  // the process ends at once with exit code 99, as in a crash
};

struct FaultRule {
  std::string op;      // see the operation names below
  std::string object;  // what it acts on
  FaultAction action = FaultAction::Fail;
  uint32_t code = 0;  // Win32 code for Fail
  uint32_t count = 1;
  // Matches let pass before the rule acts ("the second write"); they do not
  // spend the count.
  uint32_t skip = 0;
};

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

base::Error addFault(const FaultRule& rule);
base::Error clearFaults();
base::Result<std::vector<FaultRule>> listFaults();

// Called by every sim operation before it acts: returns the error of a
// matching Fail rule, hangs, or ends the process; empty when no rule fires.
base::Error checkFault(std::string_view op, std::string_view object);

// Records a process started on the machine so a test's teardown can end it.
// The record keeps the process's start time, so a later process that reuses
// the number is not mistaken for it.
base::Error recordProcess(int pid);
// The recorded processes that still run; records of ended ones are dropped.
std::vector<int> recordedProcesses();

}  // namespace platform::sim
