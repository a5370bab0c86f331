// Windows services with the Service Control Manager's meaning: the manager
// side (connect, open, create, configure, query, start, stop, delete) and the
// service side (the dispatcher: am I a service, status reports, controls).
// Errors carry Win32 codes (1060 for a service that does not exist, 5 for
// access denied, ...).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace platform {

// Win32 codes of the Service Control Manager.
inline constexpr uint32_t kErrorServiceInsufficientBuffer = 122;  // a query's buffer is too small
inline constexpr uint32_t kErrorServiceRequestTimeout = 1053;  // did not respond in time
inline constexpr uint32_t kErrorServiceAlreadyRunning = 1056;
inline constexpr uint32_t kErrorServiceDoesNotExist = 1060;
inline constexpr uint32_t kErrorServiceCannotAcceptControl = 1061;
inline constexpr uint32_t kErrorServiceNotActive = 1062;
inline constexpr uint32_t kErrorFailedServiceControllerConnect = 1063;  // not started as service
inline constexpr uint32_t kErrorServiceSpecificError = 1066;
inline constexpr uint32_t kErrorProcessAborted = 1067;
inline constexpr uint32_t kErrorServiceMarkedForDelete = 1072;
inline constexpr uint32_t kErrorServiceExists = 1073;

// SERVICE_STATUS.dwCurrentState.
enum class ServiceState : uint32_t {
  Stopped = 1,
  StartPending = 2,
  StopPending = 3,
  Running = 4,
  ContinuePending = 5,
  PausePending = 6,
  Paused = 7,
};

// Start types (dwStartType).
enum class ServiceStartType : uint32_t {
  Boot = 0,
  System = 1,
  Auto = 2,
  Demand = 3,
  Disabled = 4,
};

inline constexpr uint32_t kServiceWin32OwnProcess = 0x10;
inline constexpr uint32_t kServiceErrorNormal = 1;
inline constexpr const char* kLocalSystemAccount = "LocalSystem";

// Controls (ControlService, and what a service's handler receives).
inline constexpr uint32_t kControlStop = 1;
inline constexpr uint32_t kControlInterrogate = 4;
inline constexpr uint32_t kControlShutdown = 5;
// Controls a service accepts (dwControlsAccepted).
inline constexpr uint32_t kAcceptStop = 0x1;
inline constexpr uint32_t kAcceptShutdown = 0x4;

// SERVICE_STATUS: what a service reports and what a query returns.
struct ServiceStatus {
  ServiceState state = ServiceState::Stopped;
  uint32_t controlsAccepted = 0;
  uint32_t win32ExitCode = 0;  // kErrorServiceSpecificError: see below
  uint32_t serviceSpecificExitCode = 0;
  uint32_t checkPoint = 0;
  uint32_t waitHintMs = 0;
  uint32_t processId = 0;  // 0 while stopped
};

// QUERY_SERVICE_CONFIGW.
struct ServiceConfig {
  uint32_t serviceType = kServiceWin32OwnProcess;
  ServiceStartType startType = ServiceStartType::Demand;
  uint32_t errorControl = kServiceErrorNormal;
  std::string binaryPathName;  // the command line the manager runs
  std::string account;         // lpServiceStartName
  std::string displayName;
};

// SERVICE_FAILURE_ACTIONSW.
enum class FailureActionType : uint32_t { None = 0, Restart = 1, Reboot = 2, RunCommand = 3 };
struct FailureAction {
  FailureActionType type = FailureActionType::None;
  uint32_t delayMs = 0;
  bool operator==(const FailureAction&) const = default;
};
struct FailureActions {
  uint32_t resetPeriodSeconds = 0;
  std::vector<FailureAction> actions;
  bool operator==(const FailureActions&) const = default;
};

// Access asked for when connecting or opening. Query rights are enough to
// read a service's configuration and status; changing, starting, stopping and
// deleting need all access, which an unelevated token does not get (5).
// Connect, for the manager only, is the least a connection can ask for: it
// still opens services for queries.
enum class ServiceAccess { Connect, Query, All };

// What CreateServiceW takes.
struct ServiceCreateParams {
  std::string name;
  std::string displayName;
  std::string binaryPathName;
  ServiceStartType startType = ServiceStartType::Demand;
  uint32_t serviceType = kServiceWin32OwnProcess;
  uint32_t errorControl = kServiceErrorNormal;
  std::string account = kLocalSystemAccount;
};

// An open service (SC_HANDLE from OpenServiceW or CreateServiceW); closed when
// the object goes away.
class Service {
 public:
  Service();
  ~Service();
  Service(Service&&) noexcept;
  Service& operator=(Service&&) noexcept;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  const std::string& name() const;

  base::Result<ServiceStatus> queryStatus() const;
  base::Result<ServiceConfig> queryConfig() const;
  // QueryServiceConfigW with an empty buffer: the bytes the configuration
  // needs (the call's 122, "insufficient buffer", is the expected answer and
  // not an error; any other failure is).
  base::Result<uint32_t> queryConfigSize() const;
  // QueryServiceConfigW into the caller's buffer as it is: 122 when the
  // configuration does not fit.
  base::Result<ServiceConfig> queryConfigInto(std::vector<uint8_t>& buffer) const;
  // QueryServiceConfig2W: description, delayed auto-start, failure actions.
  base::Result<std::string> queryDescription() const;
  base::Result<bool> queryDelayedAutoStart() const;
  base::Result<FailureActions> queryFailureActions() const;

  // ChangeServiceConfig2W.
  base::Error setDescription(const std::string& description);
  base::Error setDelayedAutoStart(bool delayed);
  base::Error setFailureActions(const FailureActions& actions);

  // StartServiceW: launches the service's process with its registered
  // command line; returns once the process has connected to the manager
  // (the service may still be start-pending). 1056 when it already runs;
  // 1053 when the process does not connect in time.
  base::Error start();
  // ControlService: delivers a control. 1062 when the service is not
  // running; 1061 when it does not accept the control now. Returns the
  // status as it was when the control was delivered.
  base::Result<ServiceStatus> control(uint32_t control);
  // DeleteService: marks the service for deletion; it goes away once it is
  // stopped (at once when it is). 1072 when already marked.
  base::Error remove();

  struct Impl;
  explicit Service(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// A connection to the local Service Control Manager (OpenSCManagerW).
class ServiceManager {
 public:
  ServiceManager();
  ~ServiceManager();
  ServiceManager(ServiceManager&&) noexcept;
  ServiceManager& operator=(ServiceManager&&) noexcept;
  ServiceManager(const ServiceManager&) = delete;
  ServiceManager& operator=(const ServiceManager&) = delete;

  // OpenServiceW; 1060 when no such service exists.
  base::Result<Service> open(const std::string& name, ServiceAccess access) const;
  // CreateServiceW; 1073 when the name is taken, 1072 when a service of that
  // name is marked for deletion.
  base::Result<Service> create(const ServiceCreateParams& params) const;

  struct Impl;
  explicit ServiceManager(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

base::Result<ServiceManager> connectServiceManager(ServiceAccess access);

// ---- The service side --------------------------------------------------

// The channel between a running service and the manager.
class ServiceControlChannel {
 public:
  virtual ~ServiceControlChannel() = default;
  // SetServiceStatus. The process id is filled in by the channel.
  virtual base::Error report(const ServiceStatus& status) = 0;
  // Waits for the next control request; nullopt when the channel closed.
  virtual std::optional<uint32_t> next() = 0;
};

// How a service's handler ended: the stopped status reports these.
struct ServiceExit {
  bool serviceSpecific = false;
  uint32_t code = 0;  // win32 code, or the service-specific code
};

using ServiceHandler = std::function<ServiceExit(ServiceControlChannel& channel)>;

// True when the manager started this process as a service (on Windows:
// the dispatcher does not answer 1063).
base::Result<bool> isWindowsService();

// StartServiceCtrlDispatcherW for one service in its own process: runs
// `handler` with the manager's control channel until it returns, then reports
// the stopped status with its exit. An error when the process is not a
// service or the dispatcher failed.
base::Error runServiceDispatcher(const std::string& name, const ServiceHandler& handler);

}  // namespace platform
