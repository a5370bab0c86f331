// The simulated Service Control Manager. The service database is a store in
// the machine root; there is no manager process, so every call brings the
// database up to date first: a service whose process ended without
// reporting "stopped" is stopped (1067), as the manager would notice.
//
//   <root>/services.json  {"services": {"<name, lower case>": {...}}}
//
// Starting a service really runs its registered command line as its own
// process (reparented, like a child of the manager) with DRAVIX_SIM_SERVICE
// set; that process connects through runServiceDispatcher, reports its
// states into the database and waits on it for controls.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "platform/process.h"
#include "platform/registry.h"
#include "platform/services.h"
#include "platform/sim/internal.h"
#include "platform/sim/process_internal.h"
#include "platform/sim/programs.h"
#include "platform/sim/testing.h"
#include "platform/sysinfo.h"
#include "platform/system_error.h"

namespace platform {

namespace {

// The database file in the machine root, and also the name DatabaseWatch looks for in change
// events.
constexpr const char* kServiceFile = "services.json";
// The StoreLock name that serialises every read-modify-write of the database across processes.
constexpr const char* kServiceLock = "services";
// Used only as the fault-check target of connectServiceManager.
constexpr const char* kDatabaseName = "ServicesActive";
// How long the manager waits for a started process to connect
// (ServicesPipeTimeout's default).
constexpr auto kConnectTimeout = std::chrono::seconds(30);
// Interval for Service::start waiting on the dispatcher, for runServiceDispatcher waiting for its
// pid, and for DatabaseWatch when it has no watch.
constexpr auto kPollPeriod = std::chrono::milliseconds(25);
// How often a waiting service re-reads the database without a notice.
constexpr auto kControlRecheck = std::chrono::seconds(1);

// Database keys are lower-cased service names, so every lookup passes through this to ignore case.
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Returned for any database whose structure or field types are wrong.
base::Error damaged() { return base::Error::New("simulated machine: damaged service database"); }

using Json = nlohmann::json;

// Runs `change` on the database under its lock, after bringing the states of
// ended processes up to date; writes the database back when it changed.
base::Error withDatabase(const std::function<base::Error(Json& services)>& change) {
  // The lock is held from the read to the write, so reconciliation and change form one step
  // against other processes.
  auto root = sim::machineRoot();
  if (!root.ok()) return root.error();
  auto lock = sim::StoreLock::acquire(*root, kServiceLock);
  if (!lock.ok()) return lock.error();
  std::string path = *root + "/" + kServiceFile;
  auto db = sim::readJsonStore(path, {{"services", Json::object()}});
  if (!db.ok()) return db.error();
  // Checks only the top-level shape; each entry is checked in the loop below.
  if (!db->is_object() || !db->contains("services") || !(*db)["services"].is_object())
    return damaged();
  // Snapshot used to tell whether anything changed, so a call that only reads writes nothing.
  Json before = *db;
  Json& services = (*db)["services"];
  try {
    std::vector<std::string> gone;
    for (auto& [key, s] : services.items()) {
      if (!s.is_object()) return damaged();
      uint32_t state = s.value("state", 1u);
      // A start in progress has no process id yet; its starter vouches for it.
      bool starting = s.contains("starting") && sim::processAlive(s.value("starting", 0), "");
      // A service that is not Stopped, not being started, and whose recorded pid and start time no
      // longer give a live process is reset to Stopped with kErrorProcessAborted, and its queued
      // controls are dropped.
      if (state != static_cast<uint32_t>(ServiceState::Stopped) && !starting &&
          !sim::processAlive(s.value("pid", 0), s.value("pidStart", std::string()))) {
        s["state"] = static_cast<uint32_t>(ServiceState::Stopped);
        s["pid"] = 0;
        s["pidStart"] = "";
        s["controls"] = Json::array();
        s["controlsAccepted"] = 0;
        s["win32ExitCode"] = kErrorProcessAborted;
        s["dispatcher"] = false;
        s.erase("starting");
      }
      // Stopped entries marked for delete are erased after the loop, because erasing inside
      // items() would break the iteration.
      if (s.value("state", 1u) == static_cast<uint32_t>(ServiceState::Stopped) &&
          s.value("markedForDelete", false))
        gone.push_back(key);
    }
    for (const auto& key : gone) services.erase(key);
    // change sees the reconciled map. If change fails, any reconciliation is still written, and
    // change's error is returned in preference to a write error.
    base::Error err = change(services);
    if (*db != before) {
      if (auto werr = sim::writeJsonStore(path, *db)) return err ? err : werr;
    }
    return err;
  } catch (const Json::exception&) {
    return damaged();
  }
}

// The entry of `name`, or 1060.
base::Result<Json*> entry(Json& services, const std::string& name) {
  // The pointer refers into the map held by withDatabase and is valid only inside that callback.
  auto it = services.find(lower(name));
  if (it == services.end()) return systemError(kErrorServiceDoesNotExist);
  return &*it;
}

// Missing fields read as zero, except state, which defaults to 1 like every other reader here.
ServiceStatus statusOf(const Json& s) {
  ServiceStatus st;
  st.state = static_cast<ServiceState>(s.value("state", 1u));
  st.controlsAccepted = s.value("controlsAccepted", 0u);
  st.win32ExitCode = s.value("win32ExitCode", 0u);
  st.serviceSpecificExitCode = s.value("serviceSpecificExitCode", 0u);
  st.checkPoint = s.value("checkPoint", 0u);
  st.waitHintMs = s.value("waitHint", 0u);
  st.processId = s.value("pid", 0u);
  return st;
}

// An unelevated token gets query rights only.
base::Error checkAccess(ServiceAccess access) {
  // Only ServiceAccess::All needs an elevated token; query access is always granted.
  if (access != ServiceAccess::All) return base::Error();
  auto elevated = sim::readMachine();
  if (!elevated.ok()) return elevated.error();
  if (!elevated->elevated) return systemError(kErrorAccessDenied);
  return base::Error();
}

}  // namespace

// ---- Service ----------------------------------------------------------------

struct Service::Impl {
  // Taken from the entry's "name" field on open, so it keeps the registered spelling whatever case
  // the caller used.
  std::string name;  // as registered
  ServiceAccess access = ServiceAccess::Query;

  // Runs `fn` on this service's entry after the fault check of `op`.
  base::Error act(std::string_view op, bool needsAll, const std::function<base::Error(Json&)>& fn) {
    // The fault check comes before the access check, so an injected fault wins even on a handle
    // without rights.
    if (auto err = sim::checkFault(op, name)) return err;
    if (needsAll && access != ServiceAccess::All) return systemError(kErrorAccessDenied);
    return withDatabase([&](Json& services) -> base::Error {
      auto e = entry(services, name);
      if (!e.ok()) return e.error();
      return fn(**e);
    });
  }
};

Service::Service() = default;
Service::~Service() = default;
Service::Service(Service&&) noexcept = default;
Service& Service::operator=(Service&&) noexcept = default;
Service::Service(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

const std::string& Service::name() const {
  // A default-constructed or moved-from Service returns this empty name instead of dereferencing a
  // null impl_.
  static const std::string empty;
  return impl_ ? impl_->name : empty;
}

base::Result<ServiceStatus> Service::queryStatus() const {
  if (!impl_) return systemError(kErrorInvalidHandle);
  ServiceStatus st;
  auto err = impl_->act("service.status", false, [&](Json& s) {
    st = statusOf(s);
    return base::Error();
  });
  if (err) return err;
  return st;
}

base::Result<ServiceConfig> Service::queryConfig() const {
  if (!impl_) return systemError(kErrorInvalidHandle);
  ServiceConfig c;
  auto err = impl_->act("service.config", false, [&](Json& s) {
    c.serviceType = s.value("serviceType", kServiceWin32OwnProcess);
    c.startType = static_cast<ServiceStartType>(s.value("startType", 3u));
    c.errorControl = s.value("errorControl", kServiceErrorNormal);
    c.binaryPathName = s.value("binaryPathName", std::string());
    c.account = s.value("account", std::string());
    c.displayName = s.value("displayName", std::string());
    return base::Error();
  });
  if (err) return err;
  return c;
}

// Sizes and reads in two separate database passes. Only the buffer's size is examined, and the
// configuration is returned by value.
base::Result<ServiceConfig> Service::queryConfigInto(std::vector<uint8_t>& buffer) const {
  auto size = queryConfigSize();
  if (!size.ok()) return size.error();
  if (buffer.size() < *size) return systemError(kErrorServiceInsufficientBuffer);
  return queryConfig();
}

base::Result<uint32_t> Service::queryConfigSize() const {
  if (!impl_) return systemError(kErrorInvalidHandle);
  // QUERY_SERVICE_CONFIGW on x64, followed by its five strings in UTF-16
  // with their terminators (the dependency list is an empty double-NUL list).
  constexpr uint32_t kFixedPart = 64;
  uint32_t size = 0;
  auto err = impl_->act("service.config", false, [&](Json& s) {
    // Worked example: if registryUtf16Units gives 10, 0 and 3 for the path, account and display
    // name, the size is 64 + 22 + 2 + 8 + 6 = 102.
    size = kFixedPart;
    for (const char* key : {"binaryPathName", "account", "displayName"})
      size += 2 * (registryUtf16Units(s.value(key, std::string())) + 1);
    // 2 bytes for the empty load order group's terminator, 4 for the two NULs of the empty
    // dependency list.
    size += 2 + 2 * 2;  // load order group, dependencies
    return base::Error();
  });
  if (err) return err;
  return size;
}

base::Result<std::string> Service::queryDescription() const {
  if (!impl_) return systemError(kErrorInvalidHandle);
  std::string d;
  auto err = impl_->act("service.config2", false, [&](Json& s) {
    d = s.value("description", std::string());
    return base::Error();
  });
  if (err) return err;
  return d;
}

base::Result<bool> Service::queryDelayedAutoStart() const {
  if (!impl_) return systemError(kErrorInvalidHandle);
  bool d = false;
  auto err = impl_->act("service.config2", false, [&](Json& s) {
    d = s.value("delayedAutoStart", false);
    return base::Error();
  });
  if (err) return err;
  return d;
}

base::Result<FailureActions> Service::queryFailureActions() const {
  if (!impl_) return systemError(kErrorInvalidHandle);
  FailureActions fa;
  auto err = impl_->act("service.config2", false, [&](Json& s) {
    // A missing "failureActions" yields no actions and a zero reset period. An action without
    // "type" or "delay" throws in at() and reports the database as damaged.
    const Json& j = s.value("failureActions", Json::object());
    fa.resetPeriodSeconds = j.value("resetPeriod", 0u);
    for (const auto& a : j.value("actions", Json::array()))
      fa.actions.push_back({static_cast<FailureActionType>(a.at("type").get<uint32_t>()),
                            a.at("delay").get<uint32_t>()});
    return base::Error();
  });
  if (err) return err;
  return fa;
}

base::Error Service::setDescription(const std::string& description) {
  if (!impl_) return systemError(kErrorInvalidHandle);
  return impl_->act("service.description", true, [&](Json& s) {
    s["description"] = description;
    return base::Error();
  });
}

base::Error Service::setDelayedAutoStart(bool delayed) {
  if (!impl_) return systemError(kErrorInvalidHandle);
  // Clearing the flag is always allowed; only setting it checks the start type.
  return impl_->act("service.delayed", true, [&](Json& s) {
    // Only automatic services can be delayed (ERROR_INVALID_PARAMETER).
    if (delayed && s.value("startType", 3u) != static_cast<uint32_t>(ServiceStartType::Auto))
      return systemError(kErrorInvalidParameter);
    s["delayedAutoStart"] = delayed;
    return base::Error();
  });
}

base::Error Service::setFailureActions(const FailureActions& actions) {
  if (!impl_) return systemError(kErrorInvalidHandle);
  return impl_->act("service.failure", true, [&](Json& s) {
    Json list = Json::array();
    for (const auto& a : actions.actions)
      list.push_back({{"type", static_cast<uint32_t>(a.type)}, {"delay", a.delayMs}});
    s["failureActions"] = {{"resetPeriod", actions.resetPeriodSeconds}, {"actions", list}};
    return base::Error();
  });
}

base::Error Service::start() {
  if (!impl_) return systemError(kErrorInvalidHandle);
  std::string commandLine;
  // Claim the start under the lock, then run the process without it.
  auto err = impl_->act("service.start", true, [&](Json& s) -> base::Error {
    // Checks run in this order: marked for delete, not stopped, disabled. Writing StartPending
    // under the lock keeps two starters from both passing the stopped test.
    if (s.value("markedForDelete", false)) return systemError(kErrorServiceMarkedForDelete);
    if (s.value("state", 1u) != static_cast<uint32_t>(ServiceState::Stopped))
      return systemError(kErrorServiceAlreadyRunning);
    if (s.value("startType", 3u) == static_cast<uint32_t>(ServiceStartType::Disabled))
      return systemError(1058);
    commandLine = s.value("binaryPathName", std::string());
    s["state"] = static_cast<uint32_t>(ServiceState::StartPending);
    s["pid"] = 0;
    s["pidStart"] = "";
    s["dispatcher"] = false;
    s["controls"] = Json::array();
    s["controlsAccepted"] = 0;
    s["win32ExitCode"] = 0;
    s["serviceSpecificExitCode"] = 0;
    // Until the spawned pid is recorded, this names the starting process, so reconciliation in
    // other calls keeps the pending state.
    s["starting"] = static_cast<int64_t>(::getpid());
    return base::Error();
  });
  if (err) return err;

  // Best-effort rollback when spawning fails or the connect wait runs out. Its errors are ignored,
  // and an entry deleted meanwhile is left alone.
  auto setStopped = [&](uint32_t exitCode) {
    (void)withDatabase([&](Json& services) {
      if (auto e = entry(services, impl_->name); e.ok()) {
        Json& s = **e;
        s["state"] = static_cast<uint32_t>(ServiceState::Stopped);
        s["pid"] = 0;
        s["pidStart"] = "";
        s["dispatcher"] = false;
        s["win32ExitCode"] = exitCode;
        s.erase("starting");
      }
      return base::Error();
    });
  };

  ProcessOptions options;
  auto args = splitCommandLine(commandLine);
  // The first token of the command line is the image path; an empty command line gives an empty
  // image path.
  options.imagePath = args.empty() ? std::string() : args[0];
  options.commandLine = commandLine;
  options.detached = true;
  // The service name travels in kServiceVariable, and runServiceDispatcher in the child compares
  // it with the name it is given.
  auto pid = sim::spawnProgram(options, {{sim::kServiceVariable, impl_->name}}, true);
  if (!pid.ok()) {
    setStopped(0);
    return pid.error();
  }
  // Recording pid and start time hands liveness tracking from this process to the service's own
  // process.
  std::string started = sim::processStartTime(*pid);
  (void)withDatabase([&](Json& services) {
    if (auto e = entry(services, impl_->name); e.ok()) {
      (**e)["pid"] = *pid;
      (**e)["pidStart"] = started;
      (**e).erase("starting");
    }
    return base::Error();
  });

  // StartServiceW returns once the process has connected to the manager.
  auto deadline = std::chrono::steady_clock::now() + kConnectTimeout;
  // Polls every kPollPeriod, about 1200 times in 30 seconds, until runServiceDispatcher sets
  // "dispatcher". A process that ends first shows up as Stopped, through reconciliation or its own
  // report.
  while (std::chrono::steady_clock::now() < deadline) {
    bool connected = false, ended = false;
    auto e = withDatabase([&](Json& services) -> base::Error {
      auto en = entry(services, impl_->name);
      if (!en.ok()) return en.error();
      connected = (**en).value("dispatcher", false);
      ended = (**en).value("state", 1u) == static_cast<uint32_t>(ServiceState::Stopped);
      return base::Error();
    });
    if (e) return e;
    if (connected) return base::Error();
    if (ended) return systemError(kErrorServiceRequestTimeout);
    std::this_thread::sleep_for(kPollPeriod);
  }
  ::kill(*pid, SIGKILL);
  // After the deadline the process has been killed, and the entry is set to Stopped with the
  // timeout code.
  setStopped(kErrorServiceRequestTimeout);
  return systemError(kErrorServiceRequestTimeout);
}

base::Result<ServiceStatus> Service::control(uint32_t control) {
  if (!impl_) return systemError(kErrorInvalidHandle);
  // The status returned is the one read before the control was queued; the service acts on the
  // control later, through next().
  ServiceStatus st;
  auto err = impl_->act("service.control", true, [&](Json& s) -> base::Error {
    st = statusOf(s);
    if (st.state == ServiceState::Stopped) return systemError(kErrorServiceNotActive);
    // Only stop and shutdown are checked against controlsAccepted. Interrogate passes with needed
    // 0, and any other code fails with 1052. For example, kControlStop during StopPending, or when
    // controlsAccepted lacks kAcceptStop, fails with kErrorServiceCannotAcceptControl.
    bool stopLike = control == kControlStop || control == kControlShutdown;
    uint32_t needed = control == kControlStop       ? kAcceptStop
                      : control == kControlShutdown ? kAcceptShutdown
                                                    : 0;
    if (control != kControlInterrogate && needed == 0) return systemError(1052);
    if (stopLike && (st.state == ServiceState::StopPending || !(st.controlsAccepted & needed)))
      return systemError(kErrorServiceCannotAcceptControl);
    // A process that has not connected yet has nothing reading the queue.
    if (!s.value("dispatcher", false)) return systemError(kErrorServiceCannotAcceptControl);
    // Appended to the first-in, first-out queue that SimControlChannel::next pops from the front.
    s["controls"].push_back(control);
    return base::Error();
  });
  if (err) return err;
  return st;
}

base::Error Service::remove() {
  if (!impl_) return systemError(kErrorInvalidHandle);
  // Repeats act's checks inline, because the entry must be erased from the whole map.
  if (auto err = sim::checkFault("service.delete", impl_->name)) return err;
  if (impl_->access != ServiceAccess::All) return systemError(kErrorAccessDenied);
  return withDatabase([&](Json& services) -> base::Error {
    auto e = entry(services, impl_->name);
    if (!e.ok()) return e.error();
    Json& s = **e;
    if (s.value("markedForDelete", false)) return systemError(kErrorServiceMarkedForDelete);
    // A running service stays marked, and report or reconciliation erases it once it is Stopped.
    s["markedForDelete"] = true;
    // A stopped service goes at once; a running one when it stops.
    if (s.value("state", 1u) == static_cast<uint32_t>(ServiceState::Stopped))
      services.erase(lower(impl_->name));
    return base::Error();
  });
}

// ---- ServiceManager ---------------------------------------------------------

struct ServiceManager::Impl {
  // Checked only by create; open checks the access it is asked for on its own.
  ServiceAccess access = ServiceAccess::Query;
};

ServiceManager::ServiceManager() = default;
ServiceManager::~ServiceManager() = default;
ServiceManager::ServiceManager(ServiceManager&&) noexcept = default;
ServiceManager& ServiceManager::operator=(ServiceManager&&) noexcept = default;
ServiceManager::ServiceManager(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

base::Result<ServiceManager> connectServiceManager(ServiceAccess access) {
  if (auto err = sim::checkFault("service.connect", kDatabaseName)) return err;
  if (auto err = checkAccess(access)) return err;
  auto impl = std::make_unique<ServiceManager::Impl>();
  impl->access = access;
  return ServiceManager(std::move(impl));
}

base::Result<Service> ServiceManager::open(const std::string& name, ServiceAccess access) const {
  if (!impl_) return systemError(kErrorInvalidHandle);
  if (auto err = sim::checkFault("service.open", name)) return err;
  // Each open checks elevation for the requested access, independently of the access the manager
  // was connected with.
  if (auto err = checkAccess(access)) return err;
  std::string registered;
  auto err = withDatabase([&](Json& services) -> base::Error {
    auto e = entry(services, name);
    if (!e.ok()) return e.error();
    // The registered spelling from "name", falling back to the name asked for.
    registered = (**e).value("name", name);
    return base::Error();
  });
  if (err) return err;
  auto impl = std::make_unique<Service::Impl>();
  impl->name = registered;
  impl->access = access;
  return Service(std::move(impl));
}

base::Result<Service> ServiceManager::create(const ServiceCreateParams& p) const {
  if (!impl_) return systemError(kErrorInvalidHandle);
  if (auto err = sim::checkFault("service.create", p.name)) return err;
  if (impl_->access != ServiceAccess::All) return systemError(kErrorAccessDenied);
  // An empty name gives 123. A name over 256 characters, a name containing / or \, or an empty
  // binary path gives kErrorInvalidParameter.
  if (p.name.empty() || p.name.size() > 256 || p.name.find_first_of("/\\") != std::string::npos ||
      p.binaryPathName.empty())
    return systemError(p.name.empty() ? 123 : kErrorInvalidParameter);
  auto err = withDatabase([&](Json& services) -> base::Error {
    auto it = services.find(lower(p.name));
    // An entry still present because it is marked for delete blocks the name with a different
    // error than a live duplicate.
    if (it != services.end())
      return systemError(it->value("markedForDelete", false) ? kErrorServiceMarkedForDelete
                                                             : kErrorServiceExists);
    // Display names clash regardless of case. An empty requested display name skips the check and
    // later defaults to the service name.
    for (const auto& [key, s] : services.items())
      if (lower(s.value("displayName", std::string())) == lower(p.displayName) &&
          !p.displayName.empty())
        return systemError(1078);  // ERROR_DUPLICATE_SERVICE_NAME
    // A new service starts Stopped with no process. The returned handle has All access, which the
    // manager check above already required.
    services[lower(p.name)] = {
        {"name", p.name},
        {"displayName", p.displayName.empty() ? p.name : p.displayName},
        {"binaryPathName", p.binaryPathName},
        {"startType", static_cast<uint32_t>(p.startType)},
        {"serviceType", p.serviceType},
        {"errorControl", p.errorControl},
        {"account", p.account},
        {"description", ""},
        {"delayedAutoStart", false},
        {"failureActions", {{"resetPeriod", 0}, {"actions", Json::array()}}},
        {"state", static_cast<uint32_t>(ServiceState::Stopped)},
        {"pid", 0},
        {"pidStart", ""},
        {"controls", Json::array()},
        {"controlsAccepted", 0},
        {"win32ExitCode", 1077},  // ERROR_SERVICE_NEVER_STARTED
        {"serviceSpecificExitCode", 0},
        {"dispatcher", false},
        {"markedForDelete", false},
    };
    return base::Error();
  });
  if (err) return err;
  auto impl = std::make_unique<Service::Impl>();
  impl->name = p.name;
  impl->access = ServiceAccess::All;
  return Service(std::move(impl));
}

// ---- The service side -------------------------------------------------------

namespace {

const char* serviceVariable() {
  const char* v = ::getenv(sim::kServiceVariable);
  // An empty value counts as unset, so only a process spawned with the variable set is taken as a
  // service.
  return v != nullptr && *v != '\0' ? v : nullptr;
}

// Tells when the service database was replaced: a change watch on the
// machine root for the database's name. Without one (the per-user limit of
// watches reached) it falls back to polling.
class DatabaseWatch {
 public:
  DatabaseWatch() {
    auto root = sim::machineRoot();
    if (!root.ok()) return;
    // Watches the machine root directory for entries moved in or closed after writing. On any
    // failure fd_ stays -1, and wait falls back to sleeping.
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ >= 0 &&
        ::inotify_add_watch(fd_, root->c_str(), IN_MOVED_TO | IN_CLOSE_WRITE | IN_ONLYDIR) < 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~DatabaseWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  DatabaseWatch(const DatabaseWatch&) = delete;
  DatabaseWatch& operator=(const DatabaseWatch&) = delete;

  // Returns once the database may have changed since the last call (or
  // since construction); at the latest after `limit`.
  void wait(std::chrono::milliseconds limit) {
    // Without a watch, each wait is one short sleep whatever the limit, so next() re-reads the
    // database every kPollPeriod.
    if (fd_ < 0) {
      std::this_thread::sleep_for(kPollPeriod);
      return;
    }
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // Events queued since the last call are drained first, so a change made while the database
      // was being read returns at once.
      if (drainNamesDatabase()) return;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      pollfd p{fd_, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left.count()));
    }
  }

 private:
  // Reads until the non-blocking descriptor has nothing left. Each record is a header followed by
  // len bytes of padded name, which is how p advances.
  bool drainNamesDatabase() {
    bool changed = false;
    alignas(inotify_event) char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return changed;
      for (char* p = buf; p < buf + n;) {
        auto* e = reinterpret_cast<inotify_event*>(p);
        p += sizeof(inotify_event) + e->len;
        // An overflow means events were lost, so it counts as a change.
        if ((e->mask & IN_Q_OVERFLOW) || (e->len > 0 && std::strcmp(e->name, kServiceFile) == 0))
          changed = true;
      }
    }
  }

  int fd_ = -1;
};

class SimControlChannel : public ServiceControlChannel {
 public:
  explicit SimControlChannel(std::string name) : name_(std::move(name)) {}

  // A Stopped status also clears the process, the connection and the control queue, forces
  // accepted controls to 0, and erases the entry if it was marked for delete.
  base::Error report(const ServiceStatus& status) override {
    if (auto err = sim::checkFault("service.report", name_)) return err;
    return withDatabase([&](Json& services) -> base::Error {
      auto e = entry(services, name_);
      if (!e.ok()) return e.error();
      Json& s = **e;
      bool stopped = status.state == ServiceState::Stopped;
      s["state"] = static_cast<uint32_t>(status.state);
      s["controlsAccepted"] = stopped ? 0u : status.controlsAccepted;
      s["win32ExitCode"] = status.win32ExitCode;
      s["serviceSpecificExitCode"] = status.serviceSpecificExitCode;
      s["checkPoint"] = status.checkPoint;
      s["waitHint"] = status.waitHintMs;
      if (stopped) {
        s["pid"] = 0;
        s["pidStart"] = "";
        s["dispatcher"] = false;
        s["controls"] = Json::array();
        if (s.value("markedForDelete", false)) services.erase(lower(name_));
      }
      return base::Error();
    });
  }

  // Reads the database when it changed; a control is queued there by
  // Service::control, which replaces the database and so wakes the wait.
  // A slow re-read covers changes the watch cannot see.
  std::optional<uint32_t> next() override {
    // Returns nullopt when the entry is gone, when its pid is no longer this process (after
    // another start or reconciliation), or when the database cannot be read; otherwise it blocks
    // until a control is queued.
    for (;;) {
      std::optional<uint32_t> control;
      bool closed = false;
      auto err = withDatabase([&](Json& services) -> base::Error {
        auto e = entry(services, name_);
        if (!e.ok() || (**e).value("pid", 0) != static_cast<int>(::getpid())) {
          closed = true;
          return base::Error();
        }
        Json& list = (**e)["controls"];
        if (list.is_array() && !list.empty()) {
          // Controls come off the front, in the order control() queued them.
          control = list.front().get<uint32_t>();
          list.erase(list.begin());
        }
        return base::Error();
      });
      if (err || closed) return std::nullopt;
      if (control) return control;
      // Waits at most kControlRecheck before re-reading, even without a notice.
      watch_.wait(kControlRecheck);
    }
  }

 private:
  std::string name_;
  DatabaseWatch watch_;
};

}  // namespace

base::Result<bool> isWindowsService() {
  // The fault key "*" applies to every service name.
  if (auto err = sim::checkFault("service.dispatcher", "*")) return err;
  return serviceVariable() != nullptr;
}

base::Error runServiceDispatcher(const std::string& name, const ServiceHandler& handler) {
  if (auto err = sim::checkFault("service.dispatcher", name)) return err;
  const char* mine = serviceVariable();
  // Only the service this process was started for may connect, compared without regard to case.
  if (mine == nullptr || lower(mine) != lower(name))
    return systemError(kErrorFailedServiceControllerConnect);
  // The channel (and its watch on the database) is ready before the
  // manager hears of the dispatcher, so nothing of it delays the handler.
  SimControlChannel channel(name);
  // The manager records this process's id right after starting it.
  int pid = static_cast<int>(::getpid());
  // Service::start records this pid only after spawnProgram returns, so the child may get here
  // first; it retries for up to 10 seconds.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    bool connected = false;
    auto err = withDatabase([&](Json& services) -> base::Error {
      auto e = entry(services, name);
      if (!e.ok()) return e.error();
      // A pid not yet recorded, or recorded for another process, leaves the entry untouched, and
      // the loop retries.
      if ((**e).value("pid", 0) != pid) return base::Error();
      (**e)["dispatcher"] = true;
      connected = true;
      return base::Error();
    });
    if (err) return err;
    if (connected) break;
    if (std::chrono::steady_clock::now() >= deadline)
      return systemError(kErrorFailedServiceControllerConnect);
    std::this_thread::sleep_for(kPollPeriod);
  }
  // handler runs on this thread with the channel, and its return ends the service.
  ServiceExit exit = handler(channel);
  ServiceStatus stopped;
  stopped.state = ServiceState::Stopped;
  // A service-specific exit reports kErrorServiceSpecificError with the code in
  // serviceSpecificExitCode; otherwise the code itself becomes the Win32 exit code.
  if (exit.serviceSpecific) {
    stopped.win32ExitCode = kErrorServiceSpecificError;
    stopped.serviceSpecificExitCode = exit.code;
  } else {
    stopped.win32ExitCode = exit.code;
  }
  return channel.report(stopped);
}

}  // namespace platform
