// The Service Control Manager through advapi32: the manager side on SC
// handles, and the service side on StartServiceCtrlDispatcherW with a
// handler that queues the manager's controls for the service's own loop.
#include <windows.h>
// windows.h first: tlhelp32.h needs its types.
#include <tlhelp32.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

#include "platform/services.h"
#include "platform/sysinfo.h"
#include "platform/system_error.h"
#include "platform/win32/handle.h"
#include "platform/win32/win_util.h"

namespace platform {

namespace {

// Copies the manager's status fields, keeping their numeric values. SERVICE_STATUS has no process
// id, so the caller supplies one; control passes 0.
ServiceStatus statusFrom(const SERVICE_STATUS& s, uint32_t processId) {
  ServiceStatus out;
  out.state = static_cast<ServiceState>(s.dwCurrentState);
  out.controlsAccepted = s.dwControlsAccepted;
  out.win32ExitCode = s.dwWin32ExitCode;
  out.serviceSpecificExitCode = s.dwServiceSpecificExitCode;
  out.checkPoint = s.dwCheckPoint;
  out.waitHintMs = s.dwWaitHint;
  out.processId = processId;
  return out;
}

// QueryServiceConfig2W into a buffer of the size the manager asks for.
base::Result<std::vector<uint8_t>> queryConfig2(SC_HANDLE h, DWORD level) {
  DWORD needed = 0;
  // The sizing call is expected to fail with ERROR_INSUFFICIENT_BUFFER and set needed. Any other
  // failure is returned.
  if (!::QueryServiceConfig2W(h, level, nullptr, 0, &needed) &&
      ::GetLastError() != ERROR_INSUFFICIENT_BUFFER)
    return win::lastError();
  // Allocates at least one byte, so data() is never null even when needed is 0.
  std::vector<uint8_t> buffer(std::max<DWORD>(needed, 1));
  if (!::QueryServiceConfig2W(h, level, buffer.data(), static_cast<DWORD>(buffer.size()), &needed))
    return win::lastError();
  // The structures at these levels point into this same buffer, so callers read them only while
  // the buffer lives.
  return buffer;
}

base::Error changeConfig2(SC_HANDLE h, DWORD level, void* info) {
  if (!::ChangeServiceConfig2W(h, level, info)) return win::lastError();
  return {};
}

}  // namespace

// ---- The manager side ----------------------------------------------------

struct Service::Impl {
  win::ServiceHandle handle;
  std::string name;
  Impl(win::ServiceHandle h, std::string n) : handle(std::move(h)), name(std::move(n)) {}
};

Service::Service() = default;
Service::~Service() = default;
Service::Service(Service&&) noexcept = default;
Service& Service::operator=(Service&&) noexcept = default;
Service::Service(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// A Service without an Impl returns a reference to a static empty string instead of failing.
const std::string& Service::name() const {
  static const std::string empty;
  return impl_ ? impl_->name : empty;
}

base::Result<ServiceStatus> Service::queryStatus() const {
  if (!impl_) return systemError(kErrorInvalidHandle);
  SERVICE_STATUS_PROCESS s{};
  DWORD needed = 0;
  if (!::QueryServiceStatusEx(impl_->handle.get(), SC_STATUS_PROCESS_INFO,
                              reinterpret_cast<BYTE*>(&s), sizeof s, &needed))
    return win::lastError();
  // Repacks the first seven fields of the extended status into the plain struct that statusFrom
  // takes, keeping the process id separate.
  SERVICE_STATUS plain{s.dwServiceType,
                       s.dwCurrentState,
                       s.dwControlsAccepted,
                       s.dwWin32ExitCode,
                       s.dwServiceSpecificExitCode,
                       s.dwCheckPoint,
                       s.dwWaitHint};
  return statusFrom(plain, s.dwProcessId);
}

base::Result<ServiceConfig> Service::queryConfig() const {
  if (!impl_) return systemError(kErrorInvalidHandle);
  DWORD needed = 0;
  if (!::QueryServiceConfigW(impl_->handle.get(), nullptr, 0, &needed) &&
      ::GetLastError() != ERROR_INSUFFICIENT_BUFFER)
    return win::lastError();
  // Makes the buffer at least the struct's size, since queryConfigInto refuses anything smaller.
  // If the configuration grows between the two calls, the read fails with the system's error.
  std::vector<uint8_t> buffer(std::max<DWORD>(needed, sizeof(QUERY_SERVICE_CONFIGW)));
  return queryConfigInto(buffer);
}

// Reads into a buffer the caller supplies, which the caller can size from queryConfigSize and
// reuse. The strings are copied out into the result, so the buffer is free again after return.
base::Result<ServiceConfig> Service::queryConfigInto(std::vector<uint8_t>& buffer) const {
  if (!impl_) return systemError(kErrorInvalidHandle);
  if (buffer.size() < sizeof(QUERY_SERVICE_CONFIGW)) return systemError(ERROR_INSUFFICIENT_BUFFER);
  DWORD needed = 0;
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
  if (!::QueryServiceConfigW(impl_->handle.get(), config, static_cast<DWORD>(buffer.size()),
                             &needed))
    return win::lastError();
  ServiceConfig out;
  out.serviceType = config->dwServiceType;
  out.startType = static_cast<ServiceStartType>(config->dwStartType);
  out.errorControl = config->dwErrorControl;
  out.binaryPathName = win::narrow(config->lpBinaryPathName);
  out.account = win::narrow(config->lpServiceStartName);
  out.displayName = win::narrow(config->lpDisplayName);
  return out;
}

base::Result<uint32_t> Service::queryConfigSize() const {
  if (!impl_) return systemError(kErrorInvalidHandle);
  DWORD needed = 0;
  // A call that succeeds with no buffer needs none, and that is reported as 0.
  if (::QueryServiceConfigW(impl_->handle.get(), nullptr, 0, &needed)) return uint32_t{0};
  if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER) return win::lastError();
  return static_cast<uint32_t>(needed);
}

base::Result<std::string> Service::queryDescription() const {
  if (!impl_) return systemError(kErrorInvalidHandle);
  auto buffer = queryConfig2(impl_->handle.get(), SERVICE_CONFIG_DESCRIPTION);
  if (!buffer.ok()) return buffer.error();
  return win::narrow(reinterpret_cast<SERVICE_DESCRIPTIONW*>(buffer->data())->lpDescription);
}

base::Result<bool> Service::queryDelayedAutoStart() const {
  if (!impl_) return systemError(kErrorInvalidHandle);
  auto buffer = queryConfig2(impl_->handle.get(), SERVICE_CONFIG_DELAYED_AUTO_START_INFO);
  if (!buffer.ok()) return buffer.error();
  return reinterpret_cast<SERVICE_DELAYED_AUTO_START_INFO*>(buffer->data())->fDelayedAutostart !=
         FALSE;
}

base::Result<FailureActions> Service::queryFailureActions() const {
  if (!impl_) return systemError(kErrorInvalidHandle);
  auto buffer = queryConfig2(impl_->handle.get(), SERVICE_CONFIG_FAILURE_ACTIONS);
  if (!buffer.ok()) return buffer.error();
  const auto* info = reinterpret_cast<SERVICE_FAILURE_ACTIONSW*>(buffer->data());
  FailureActions out;
  out.resetPeriodSeconds = info->dwResetPeriod;
  // The null check covers a list pointer left null while the count is nonzero; the loop then
  // copies nothing.
  for (DWORD i = 0; i < info->cActions && info->lpsaActions != nullptr; ++i)
    out.actions.push_back(
        {static_cast<FailureActionType>(info->lpsaActions[i].Type), info->lpsaActions[i].Delay});
  return out;
}

base::Error Service::setDescription(const std::string& description) {
  if (!impl_) return systemError(kErrorInvalidHandle);
  std::wstring text = win::wide(description);
  // text stays alive until after the change call, which reads through this pointer.
  SERVICE_DESCRIPTIONW info{text.data()};
  return changeConfig2(impl_->handle.get(), SERVICE_CONFIG_DESCRIPTION, &info);
}

base::Error Service::setDelayedAutoStart(bool delayed) {
  if (!impl_) return systemError(kErrorInvalidHandle);
  SERVICE_DELAYED_AUTO_START_INFO info{delayed ? TRUE : FALSE};
  return changeConfig2(impl_->handle.get(), SERVICE_CONFIG_DELAYED_AUTO_START_INFO, &info);
}

base::Error Service::setFailureActions(const FailureActions& actions) {
  if (!impl_) return systemError(kErrorInvalidHandle);
  std::vector<SC_ACTION> list;
  for (const auto& a : actions.actions)
    list.push_back({static_cast<SC_ACTION_TYPE>(a.type), a.delayMs});
  SERVICE_FAILURE_ACTIONSW info{};
  info.dwResetPeriod = actions.resetPeriodSeconds;
  info.cActions = static_cast<DWORD>(list.size());
  // An empty list is passed as a null pointer with a count of 0.
  info.lpsaActions = list.empty() ? nullptr : list.data();
  return changeConfig2(impl_->handle.get(), SERVICE_CONFIG_FAILURE_ACTIONS, &info);
}

base::Error Service::start() {
  if (!impl_) return systemError(kErrorInvalidHandle);
  // Starts the service with no arguments.
  if (!::StartServiceW(impl_->handle.get(), 0, nullptr)) return win::lastError();
  return {};
}

base::Result<ServiceStatus> Service::control(uint32_t control) {
  if (!impl_) return systemError(kErrorInvalidHandle);
  SERVICE_STATUS s{};
  // On success the manager fills s with the service's latest status, which is then returned.
  if (!::ControlService(impl_->handle.get(), control, &s)) return win::lastError();
  return statusFrom(s, 0);
}

base::Error Service::remove() {
  if (!impl_) return systemError(kErrorInvalidHandle);
  // The manager only marks the service for deletion here; it goes away once it has stopped and its
  // open handles are closed.
  if (!::DeleteService(impl_->handle.get())) return win::lastError();
  return {};
}

struct ServiceManager::Impl {
  win::ServiceHandle handle;
  explicit Impl(win::ServiceHandle h) : handle(std::move(h)) {}
};

ServiceManager::ServiceManager() = default;
ServiceManager::~ServiceManager() = default;
ServiceManager::ServiceManager(ServiceManager&&) noexcept = default;
ServiceManager& ServiceManager::operator=(ServiceManager&&) noexcept = default;
ServiceManager::ServiceManager(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

base::Result<Service> ServiceManager::open(const std::string& name, ServiceAccess access) const {
  if (!impl_) return systemError(kErrorInvalidHandle);
  // Any access other than All opens for query only. Setters, start, control and remove on that
  // handle then fail with the manager's access error.
  DWORD rights = access == ServiceAccess::All ? SERVICE_ALL_ACCESS
                                              : SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS;
  win::ServiceHandle h(::OpenServiceW(impl_->handle.get(), win::wide(name).c_str(), rights));
  if (!h.valid()) return win::lastError();
  return Service(std::make_unique<Service::Impl>(std::move(h), name));
}

base::Result<Service> ServiceManager::create(const ServiceCreateParams& params) const {
  if (!impl_) return systemError(kErrorInvalidHandle);
  std::wstring name = win::wide(params.name);
  std::wstring display = win::wide(params.displayName);
  std::wstring binary = win::wide(params.binaryPathName);
  std::wstring account = win::wide(params.account);
  // An empty display name or account is passed as null, so the manager falls back to the service
  // name and to its default account. Group, tag, dependencies and password are left unset.
  win::ServiceHandle h(::CreateServiceW(
      impl_->handle.get(), name.c_str(), display.empty() ? nullptr : display.c_str(),
      SERVICE_ALL_ACCESS, params.serviceType, static_cast<DWORD>(params.startType),
      params.errorControl, binary.c_str(), nullptr, nullptr, nullptr,
      account.empty() ? nullptr : account.c_str(), nullptr));
  if (!h.valid()) return win::lastError();
  return Service(std::make_unique<Service::Impl>(std::move(h), params.name));
}

base::Result<ServiceManager> connectServiceManager(ServiceAccess access) {
  // Connect alone gives bare connection rights; any other value that is not All adds service
  // enumeration.
  DWORD rights = access == ServiceAccess::All       ? SC_MANAGER_ALL_ACCESS
                 : access == ServiceAccess::Connect ? SC_MANAGER_CONNECT
                                                    : SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE;
  win::ServiceHandle h(::OpenSCManagerW(nullptr, nullptr, rights));
  if (!h.valid()) return win::lastError();
  return ServiceManager(std::make_unique<ServiceManager::Impl>(std::move(h)));
}

// ---- The service side ----------------------------------------------------

namespace {

// The one service this process runs: the dispatcher calls serviceMain and the
// handler on its own threads, with no way to pass an object through the
// table, so their state is the process's.
class DispatcherChannel : public ServiceControlChannel {
 public:
  // Reports with the type fixed to a service in its own process. A Stopped report always accepts
  // no controls, whatever the caller passed.
  base::Error report(const ServiceStatus& status) override {
    SERVICE_STATUS s{};
    s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    s.dwCurrentState = static_cast<DWORD>(status.state);
    s.dwControlsAccepted = status.state == ServiceState::Stopped ? 0 : status.controlsAccepted;
    s.dwWin32ExitCode = status.win32ExitCode;
    s.dwServiceSpecificExitCode = status.serviceSpecificExitCode;
    s.dwCheckPoint = status.checkPoint;
    s.dwWaitHint = status.waitHintMs;
    // handle must already be set by serviceMain before any report.
    if (!::SetServiceStatus(handle, &s)) return win::lastError();
    return {};
  }

  // Blocks until a control arrives or the channel is closed. Controls queued before the close are
  // still returned one at a time; only an empty, closed queue gives nullopt.
  std::optional<uint32_t> next() override {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return closed || !controls.empty(); });
    if (controls.empty()) return std::nullopt;
    uint32_t control = controls.front();
    controls.pop_front();
    return control;
  }

  void push(uint32_t control) {
    {
      std::lock_guard<std::mutex> lock(mu);
      controls.push_back(control);
    }
    // Notifies after the lock is released, so a woken waiter does not block straight away on the
    // mutex.
    cv.notify_all();
  }

  void close() {
    {
      std::lock_guard<std::mutex> lock(mu);
      closed = true;
    }
    cv.notify_all();
  }

  // Set once in serviceMain, after registration and before the handler runs.
  SERVICE_STATUS_HANDLE handle = nullptr;

 private:
  std::mutex mu;
  std::condition_variable cv;
  std::deque<uint32_t> controls;
  bool closed = false;
};

// The state that runServiceDispatcher, serviceMain and controlHandler share. result carries
// serviceMain's outcome back to runServiceDispatcher.
struct DispatchedService {
  std::wstring name;
  const ServiceHandler* handler = nullptr;
  DispatcherChannel channel;
  base::Error result;
};

// Set by runServiceDispatcher before the dispatcher starts, so that serviceMain can find the
// service.
DispatchedService* gService = nullptr;

// Runs on the dispatcher's thread, with context being the DispatchedService registered in
// serviceMain. It only queues the control and returns at once.
DWORD WINAPI controlHandler(DWORD control, DWORD, void*, void* context) {
  auto* service = static_cast<DispatchedService*>(context);
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
    case SERVICE_CONTROL_INTERROGATE:
      service->channel.push(control);
      return NO_ERROR;
    default:
      // Any control other than the three above is refused with this code.
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void WINAPI serviceMain(DWORD, LPWSTR*) {
  DispatchedService* service = gService;
  // Has to come first, because the handle returned here is what report passes to SetServiceStatus.
  service->channel.handle =
      ::RegisterServiceCtrlHandlerExW(service->name.c_str(), controlHandler, service);
  if (service->channel.handle == nullptr) {
    service->result = win::lastError();
    // Returns without reporting any status; the failure reaches runServiceDispatcher through
    // result.
    return;
  }
  // The handler runs the service, reading controls through next and reporting through the channel.
  // It returns how the service exited.
  ServiceExit exit = (*service->handler)(service->channel);
  ServiceStatus stopped;
  stopped.state = ServiceState::Stopped;
  // Example: code 5 with serviceSpecific set reports kErrorServiceSpecificError as the Win32 code
  // and 5 as the service-specific code. Without the flag, 5 becomes the Win32 code and the
  // service-specific code is not set here.
  if (exit.serviceSpecific) {
    stopped.win32ExitCode = kErrorServiceSpecificError;
    stopped.serviceSpecificExitCode = exit.code;
  } else {
    stopped.win32ExitCode = exit.code;
  }
  // Closed before the final report, so any call still waiting in next wakes with no control
  // instead of blocking.
  service->channel.close();
  // After the stopped report the manager may end the process at any time.
  service->result = service->channel.report(stopped);
}

// The parent process's id from a snapshot of the process list.
base::Result<DWORD> parentProcessId() {
  win::FileHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot.valid()) return win::lastError();
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  DWORD self = ::GetCurrentProcessId();
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more;
       more = ::Process32NextW(snapshot.get(), &entry))
    if (entry.th32ProcessID == self) return entry.th32ParentProcessID;
  // This process was not found in the snapshot.
  return systemError(ERROR_NOT_FOUND);
}

}  // namespace

// The manager starts every service process itself, so a service's parent is
// the manager's own image, services.exe in the system directory. Asking the
// dispatcher instead would block for the service's whole life.
base::Result<bool> isWindowsService() {
  auto parent = parentProcessId();
  if (!parent.ok()) return parent.error();
  // Limited query access is enough to read the start time and the image name.
  win::Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, *parent));
  // A parent that is gone (or was never one, as for pid 0) is not the
  // manager, which outlives every service.
  if (!process.valid()) return false;
  // A process that started after this one only reuses the parent's id.
  FILETIME parentStart, selfStart, unused1, unused2, unused3;
  if (!::GetProcessTimes(process.get(), &parentStart, &unused1, &unused2, &unused3) ||
      !::GetProcessTimes(::GetCurrentProcess(), &selfStart, &unused1, &unused2, &unused3))
    return win::lastError();
  // A parent that started later than this process only reused the id, so it cannot have started
  // this process. Equal start times still pass this check.
  if (::CompareFileTime(&parentStart, &selfStart) > 0) return false;
  // Holds up to MAX_PATH*4 characters. size goes in as the capacity and comes back as the path's
  // length, which is used to trim the string.
  std::wstring image(MAX_PATH * 4, L'\0');
  DWORD size = static_cast<DWORD>(image.size());
  if (!::QueryFullProcessImageNameW(process.get(), 0, image.data(), &size)) return win::lastError();
  image.resize(size);
  auto system = systemDirectory();
  if (!system.ok()) return system.error();
  std::wstring manager = win::wide(*system) + L"\\services.exe";
  // A case-insensitive comparison of the full path, so a file of the same name in another
  // directory does not match.
  return ::_wcsicmp(image.c_str(), manager.c_str()) == 0;
}

base::Error runServiceDispatcher(const std::string& name, const ServiceHandler& handler) {
  // Static so the state lives beyond this call's stack frame for the dispatcher's threads. Each
  // call overwrites it.
  static DispatchedService service;
  service.name = win::wide(name);
  service.handler = &handler;
  gService = &service;
  // One service entry, followed by the null entry that ends the table.
  SERVICE_TABLE_ENTRYW table[] = {{service.name.data(), serviceMain}, {nullptr, nullptr}};
  // 1063 when the manager did not start this process.
  if (!::StartServiceCtrlDispatcherW(table)) return win::lastError();
  // The dispatcher returns once the service has stopped. result is empty unless registration or
  // the final report failed.
  return service.result;
}

}  // namespace platform
