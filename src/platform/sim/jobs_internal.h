// Job membership for the sim's process starts: a process started by a job
// member joins that job before its first instruction.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"

namespace platform::sim {

// The job the calling process is a member of, if any.
std::optional<std::string> jobOfCurrentProcess();
// Adds a process (its PID and start time) to a job; an error when the job
// is gone.
base::Error addJobMember(const std::string& job, int pid, const std::string& started);

}  // namespace platform::sim
