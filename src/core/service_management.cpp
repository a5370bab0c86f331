/*
 * Carries out the management verbs for the agent's own Windows service. manageService runs a
 * preflight, resolves the installed layout and connects to the service manager with full access;
 * install takes its own path, while every other operation first opens the flavour's service and
 * refuses unless its registered command line matches the installed executable. Installation makes
 * all its read-only checks first, then records each directory, the executable and the service in a
 * Created record, so that any later failure is undone in reverse by undo. Start and stop wait for
 * the target state by polling queryStatus against a monotonic deadline.
 */
#include "core/service_management.h"

#include <vector>

#include "base/winpath.h"
#include "product/layout.h"
#include "dravix/origins.h"
#include "identity/enrollment_config.h"
#include "platform/clock.h"
#include "platform/command_line.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/sysinfo.h"
#include "platform/system_error.h"

namespace core {

namespace {

using platform::ServiceState;

// Read size for copyExecutable: 64 KiB per read call.
constexpr std::size_t kCopyChunk = 64 * 1024;

// The registered command line of the installed agent.
std::string serviceCommandLine(const product::ProductLayout& layout) {
  // The executable path is quoted so a path with spaces stays one argument; manageService compares
  // this exact string with the registered command line.
  return platform::quoteCommandLineArgument(layout.Executable) + " service";
}

// Both "file not found" and "path not found" count as absence, so a missing parent directory is
// treated like a missing final entry.
bool doesNotExist(const base::Error& err) {
  return err.hasCode(platform::kErrorFileNotFound) || err.hasCode(platform::kErrorPathNotFound);
}

// Fails when a service of this name exists; only "does not exist" passes.
base::Error refuseExistingService(const platform::ServiceManager& scm, const std::string& name,
                                  const char* refusal) {
  // Query access is enough to prove existence. Any error other than "service does not exist", such
  // as access denied, is returned as is, so the install stops whenever existence cannot be ruled
  // out.
  auto s = scm.open(name, platform::ServiceAccess::Query);
  if (s.ok()) return base::Error::New(refusal);
  if (s.error().hasCode(platform::kErrorServiceDoesNotExist)) return base::Error();
  return s.error();
}

// Fails when `path` exists (looked at without following links).
base::Error refuseExistingState(const std::string& path) {
  // Same three-way split as refuseExistingService: present gives the kEarlierAgentState refusal,
  // absent gives no error, and any other failure is returned.
  auto attrs = platform::fileAttributes(path);
  if (attrs.ok()) return base::Error::New(kEarlierAgentState);
  if (doesNotExist(attrs.error())) return base::Error();
  return attrs.error();
}

// What an installation created so far, for the undo.
struct Created {
  // A directory is pushed only after protectedPilotDirectory succeeded for it.
  std::vector<std::string> directories;  // in creation order
  // Set before the copy begins, so a copy that fails partway still has its partial file and
  // InstallDir removed.
  bool executableStarted = false;
  std::optional<platform::Service> service;
};

// Reverse order: service first, then the executable and InstallDir, then the recorded directories
// last-created-first so children go before their parents. Each step's error is discarded so the
// later steps are still attempted.
void undo(Created& c, const product::ProductLayout& layout) {
  if (c.service) (void)c.service->remove();
  if (c.executableStarted) {
    (void)platform::deleteFile(layout.Executable);
    (void)platform::removeDirectory(layout.InstallDir);
  }
  for (auto it = c.directories.rbegin(); it != c.directories.rend(); ++it)
    (void)platform::removeDirectory(*it);
}

// Copies the running executable into a new file at `target`.
base::Error copyExecutable(base::Reader& source, const std::string& target) {
  // Opened with write access, no sharing and create-new disposition; an open failure returns
  // before any read.
  platform::OpenOptions o;
  o.access = platform::kAccessWrite;
  o.share = 0;
  o.disposition = platform::Disposition::CreateNew;
  auto file = platform::openFile(target, o);
  if (!file.ok()) return file.error();
  base::Error copyErr;
  std::vector<char> buf(kCopyChunk);
  // The loop ends on a zero-length read or at the first read or write error, which is kept in
  // copyErr.
  for (;;) {
    auto n = source.read(buf.data(), buf.size());
    if (!n.ok()) {
      copyErr = n.error();
      break;
    }
    if (*n == 0) break;
    if (auto err = file->write(buf.data(), *n)) {
      copyErr = err;
      break;
    }
  }
  // Flush and close run even after a copy error; join keeps all three errors, and install's undo
  // then deletes the file.
  auto flushErr = file->flush();
  auto closeErr = file->close();
  return base::join({copyErr, flushErr, closeErr});
}

// Steps 1 to 4 only look, so their errors return directly; from step 5 on, every failure goes
// through fail. The legacy variant skips the ProgramData state check, registers a demand-start
// service without delayed start, and prints nothing.
base::Error install(const platform::ServiceManager& scm, const product::ProductLayout& layout, product::Flavor flavor,
                    bool legacy, const ManagementIO& io) {
  const std::string name(product::serviceName(flavor));
  // 1. No pilot, no earlier agent service.
  if (auto err = refuseExistingService(scm, kPilotServiceName, kPilotServicePresent)) return err;
  if (auto err = refuseExistingService(scm, name, kAgentServicePresent)) return err;

  // 2. The source of the copy.
  auto source = platform::openCurrentImage();
  // The running image is opened before anything is created, so an unreadable source fails with
  // nothing to undo.
  if (!source.ok()) return source.error();

  // 3. No earlier agent state.
  auto programFiles = platform::knownFolderPath(platform::KnownFolder::ProgramFiles);
  if (!programFiles.ok()) return programFiles.error();
  auto programData = platform::knownFolderPath(platform::KnownFolder::ProgramData);
  if (!programData.ok()) return programData.error();
  if (auto err = refuseExistingState(base::winpath::join(*programFiles, kPilotServiceName)))
    return err;
  if (!legacy)
    if (auto err = refuseExistingState(base::winpath::join(*programData, "dRAVixExecutor")))
      return err;

  // 4. The parents the new directories go into.
  for (const auto& parent :
       {base::winpath::parent(layout.InstallDir), base::winpath::parent(layout.DataDir)})
    if (auto err = product::ensureProductParentAccess(parent, false)) return err;

  Created created;
  // fail undoes everything recorded so far and then returns the step's error unchanged apart from
  // its own wrap.
  auto fail = [&](base::Error err) {
    undo(created, layout);
    return err;
  };

  // 5. Six new protected directories.
  for (const auto& dir : {layout.InstallDir, layout.DataDir, layout.ConfigDir, layout.StateDir,
                          layout.LogsDir, layout.BackupsDir}) {
    // A refused path undoes the directories already recorded before this one.
    if (auto err = product::safeLocalPath(dir)) return fail(err);
    if (auto err = product::protectedPilotDirectory(dir))
      return fail(base::wrap("create new product directory", err));
    created.directories.push_back(dir);
  }

  // 6. The executable.
  created.executableStarted = true;
  // executableStarted is already true, so a failed copy also removes the partial file and
  // InstallDir.
  if (auto err = copyExecutable(**source, layout.Executable)) return fail(err);

  // 7. The service, with its description and start delay.
  platform::ServiceCreateParams p;
  p.name = name;
  p.displayName = kServiceDisplayName;
  p.binaryPathName = serviceCommandLine(layout);
  // Example: "install" gives Auto with setDelayedAutoStart(true); "install-legacy" gives Demand
  // with setDelayedAutoStart(false).
  p.startType = legacy ? platform::ServiceStartType::Demand : platform::ServiceStartType::Auto;
  auto service = scm.create(p);
  if (!service.ok()) return fail(base::wrap("create LocalSystem service", service.error()));
  // From here a failed description, start delay, recovery setting or verification also removes the
  // service.
  created.service = std::move(*service);
  if (auto err = created.service->setDescription(kServiceDescription))
    return fail(base::wrap("create LocalSystem service", err));
  if (auto err = created.service->setDelayedAutoStart(!legacy))
    return fail(base::wrap("create LocalSystem service", err));

  // 8. Recovery: restart after 60 s, 120 s and 300 s; reset after a day.
  platform::FailureActions recovery;
  // 86400 s is one day; action delays are in milliseconds, so 60000, 120000 and 300000 are 60 s,
  // 120 s and 300 s.
  recovery.resetPeriodSeconds = 86400;
  recovery.actions = {{platform::FailureActionType::Restart, 60000},
                      {platform::FailureActionType::Restart, 120000},
                      {platform::FailureActionType::Restart, 300000}};
  if (auto err = created.service->setFailureActions(recovery))
    return fail(base::wrap("configure service recovery", err));

  // 9-10. Verify.
  if (auto st = created.service->queryStatus(); !st.ok())
    return fail(base::wrap("verify created service", st.error()));
  if (auto attrs = platform::fileAttributes(layout.Executable); !attrs.ok())
    return fail(base::wrap("verify installed executable", attrs.error()));

  // 11. Committed: nothing is undone from here on.
  if (!legacy && io.out) io.out(kInstalledLine);
  // The service is created but not started, as kInstalledLine states.
  return base::Error();
}

// Sends Stop unless stopped and waits up to 15 s for the stopped state.
base::Error stopService(platform::Service& service) {
  auto st = service.queryStatus();
  if (!st.ok()) return st.error();
  // An already stopped service returns at once without a Stop control.
  if (st->state == ServiceState::Stopped) return base::Error();
  if (auto sent = service.control(platform::kControlStop); !sent.ok()) return sent.error();
  // The 15 s limit counts from after Stop was sent; with 200 ms polls that is about 75 queries.
  // The state is checked before the deadline, so a service seen stopped on the last query still
  // succeeds.
  auto deadline = base::MonoClock::now() + kServiceTransitionLimit;
  for (;;) {
    auto now = service.queryStatus();
    if (!now.ok()) return now.error();
    if (now->state == ServiceState::Stopped) return base::Error();
    if (base::MonoClock::now() >= deadline) return base::Error::New(kServiceStopTimeout);
    (void)base::Context::Background().wait(kServicePollPeriod);
  }
}

}  // namespace

base::Error waitNativeService(const platform::Service& service, platform::ServiceState state,
                              std::chrono::nanoseconds limit) {
  auto deadline = base::MonoClock::now() + limit;
  for (;;) {
    auto st = service.queryStatus();
    if (!st.ok()) return st.error();
    // As in stopService, the state is tested before the deadline, so the last query can still
    // succeed.
    if (st->state == state) return base::Error();
    if (base::MonoClock::now() >= deadline) return base::Error::New(kNativeTransitionTimeout);
    (void)base::Context::Background().wait(kServicePollPeriod);
  }
}

base::Error configurePilot(const std::string& path, base::Reader& input) {
  identity::EnrollmentConfig config;
  // Nothing is written unless the configuration reads and passes against the fixed enrollment
  // origin.
  if (auto err = identity::readEnrollmentConfig(input, config, dravix::origins::kEnrollmentOrigin))
    return err;
  return identity::writeEnrollmentConfig(path, config);
}

base::Error manageService(const std::string& operation, product::Flavor flavor, const ManagementIO& io) {
  if (auto err = product::managementPreflight()) return base::wrap("administrator/system preflight", err);
  auto layout = product::installedProductLayout(flavor);
  if (!layout.ok()) return layout.error();
  auto scm = platform::connectServiceManager(platform::ServiceAccess::All);
  if (!scm.ok()) return base::wrap("connect service manager", scm.error());

  // Install needs no existing service, so it branches before the open that every other operation
  // needs.
  if (operation == "install" || operation == "install-legacy")
    return install(*scm, *layout, flavor, operation == "install-legacy", io);

  auto service = scm->open(std::string(product::serviceName(flavor)), platform::ServiceAccess::All);
  if (!service.ok()) return service.error();
  auto config = service->queryConfig();
  if (!config.ok()) return config.error();
  // equalFold ignores case only; any other difference refuses every remaining operation, and an
  // unknown operation reaches kUnsupportedOperation only after this check passes.
  if (!base::winpath::equalFold(config->binaryPathName, serviceCommandLine(*layout)))
    return base::Error::New(kServiceExecutableDiffers);

  if (operation == "start") {
    if (auto err = service->start()) return err;
    // Start succeeds only once the service reports Running within 15 s.
    return waitNativeService(*service, ServiceState::Running, kServiceTransitionLimit);
  }
  if (operation == "stop") return stopService(*service);
  if (operation == "uninstall-service") {
    // If the stop fails or times out, the service is not removed; removal leaves identity and
    // files in place, as kServiceRemovedLine states.
    if (auto err = stopService(*service)) return err;
    if (auto err = service->remove()) return err;
    if (io.out) io.out(kServiceRemovedLine);
    return base::Error();
  }
  if (operation == "configure") {
    // A missing reader is reported as an invalid configuration.
    if (io.input == nullptr) return base::Error::New(identity::kConfigInvalid);
    return configurePilot(layout->EnrollmentConfigPath, *io.input);
  }
  return base::Error::New(kUnsupportedOperation);
}

}  // namespace core
