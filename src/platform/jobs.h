// Windows job objects: a group of processes that can be listed, terminated
// together, and killed when the last handle to the job closes.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "platform/process.h"

namespace platform {

// JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE.
inline constexpr uint32_t kJobLimitKillOnJobClose = 0x2000;

// JOBOBJECT_BASIC_PROCESS_ID_LIST: the number of processes in the job and
// the IDs that fit the buffer. The two differ when the buffer was too small
// or the job changed during the query.
struct JobProcessIds {
  uint32_t assigned = 0;      // NumberOfAssignedProcesses
  std::vector<uint32_t> ids;  // NumberOfProcessIdsInList entries
};

// An anonymous job object (CreateJobObjectW). Processes started by a member
// join the job too. The handle closes when the object goes away; with
// kJobLimitKillOnJobClose set, closing the last handle (or the death of the
// process holding it) kills every process still in the job.
class Job {
 public:
  Job();
  ~Job();
  Job(Job&&) noexcept;
  Job& operator=(Job&&) noexcept;
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  static base::Result<Job> create();

  // SetInformationJobObject(JobObjectExtendedLimitInformation) with these
  // limit flags and every other field zero: kJobLimitKillOnJobClose, or 0
  // for no limit at all.
  base::Error setLimitFlags(uint32_t flags);
  // AssignProcessToJobObject.
  base::Error assign(const Process& process);
  // QueryInformationJobObject(JobObjectBasicProcessIdList) with room for
  // `capacity` IDs.
  base::Result<JobProcessIds> processIds(uint32_t capacity) const;
  // TerminateJobObject: every process in the job ends with `exitCode`.
  base::Error terminate(uint32_t exitCode);
  // CloseHandle, with its result; the object is empty afterwards.
  base::Error close();

  bool valid() const;

  struct Impl;
  explicit Job(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
