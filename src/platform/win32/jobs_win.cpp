// Job objects through CreateJobObjectW and its information classes.
#include <windows.h>

#include <cstddef>
#include <vector>

#include "platform/jobs.h"
#include "platform/system_error.h"
#include "platform/win32/handle.h"
#include "platform/win32/win_util.h"

namespace platform {

struct Job::Impl {
  win::Handle job;
};

Job::Job() = default;
Job::~Job() = default;  // the holder closes the handle
Job::Job(Job&&) noexcept = default;
Job& Job::operator=(Job&&) noexcept = default;
Job::Job(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

bool Job::valid() const { return impl_ && impl_->job.valid(); }

base::Result<Job> Job::create() {
  win::Handle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job.valid()) return win::lastError();
  auto impl = std::make_unique<Impl>();
  impl->job = std::move(job);
  return Job(std::move(impl));
}

base::Error Job::setLimitFlags(uint32_t flags) {
  if (!valid()) return systemError(kErrorInvalidHandle);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
  info.BasicLimitInformation.LimitFlags = flags;
  if (!::SetInformationJobObject(impl_->job.get(), JobObjectExtendedLimitInformation, &info,
                                 sizeof info))
    return win::lastError();
  return {};
}

base::Error Job::assign(const Process& process) {
  if (!valid()) return systemError(kErrorInvalidHandle);
  // The caller holds the process's handle, so its ID names it; this handle
  // has the two rights an assignment needs.
  win::Handle handle(::OpenProcess(PROCESS_SET_QUOTA | PROCESS_TERMINATE, FALSE, process.id()));
  if (!handle.valid()) return win::lastError();
  if (!::AssignProcessToJobObject(impl_->job.get(), handle.get())) return win::lastError();
  return {};
}

base::Result<JobProcessIds> Job::processIds(uint32_t capacity) const {
  if (!valid()) return systemError(kErrorInvalidHandle);
  // The structure holds one ID; the rest follow it.
  const std::size_t size = offsetof(JOBOBJECT_BASIC_PROCESS_ID_LIST, ProcessIdList) +
                           static_cast<std::size_t>(capacity) * sizeof(ULONG_PTR);
  std::vector<ULONG_PTR> buffer((size + sizeof(ULONG_PTR) - 1) / sizeof(ULONG_PTR) + 1);
  auto* list = reinterpret_cast<JOBOBJECT_BASIC_PROCESS_ID_LIST*>(buffer.data());
  if (!::QueryInformationJobObject(impl_->job.get(), JobObjectBasicProcessIdList, list,
                                   static_cast<DWORD>(size), nullptr)) {
    // A buffer too small still holds the IDs that fit and the true count.
    if (::GetLastError() != ERROR_MORE_DATA) return win::lastError();
  }
  JobProcessIds out;
  out.assigned = list->NumberOfAssignedProcesses;
  for (DWORD i = 0; i < list->NumberOfProcessIdsInList && i < capacity; ++i)
    out.ids.push_back(static_cast<uint32_t>(list->ProcessIdList[i]));
  return out;
}

base::Error Job::terminate(uint32_t exitCode) {
  if (!valid()) return systemError(kErrorInvalidHandle);
  if (!::TerminateJobObject(impl_->job.get(), exitCode)) return win::lastError();
  return {};
}

base::Error Job::close() {
  if (!valid()) return systemError(kErrorInvalidHandle);
  HANDLE job = impl_->job.release();
  impl_.reset();
  if (!::CloseHandle(job)) return win::lastError();
  return {};
}

}  // namespace platform
