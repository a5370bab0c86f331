// The agent manages its own Windows service: a narrow, transactional
// installation, and start, stop, configure and removal of a service that is
// proven to run the installed executable.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/error.h"
#include "base/io.h"
#include "product/build_info.h"
#include "platform/services.h"

namespace core {

inline constexpr const char* kServiceDisplayName = "dRAVIx Agent";
inline constexpr const char* kServiceDescription = "dRAVix managed device agent";
inline constexpr const char* kPilotServiceName = "dRAVixNativePilot";
inline constexpr const char* kInstalledLine =
    "AGENT_INSTALLED; start=AUTOMATIC_DELAYED; service=NOT_STARTED";
inline constexpr const char* kServiceRemovedLine =
    "AGENT_SERVICE_REMOVED; identity_and_files=PRESERVED";

inline constexpr const char* kNativeTransitionTimeout = "Native service transition timeout";
inline constexpr const char* kServiceStopTimeout = "service stop timeout; nothing deleted";
inline constexpr const char* kServiceExecutableDiffers =
    "service executable differs; refusing management";
inline constexpr const char* kUnsupportedOperation = "unsupported management operation";
inline constexpr const char* kPilotServicePresent =
    "existing Native pilot requires identity-preserving transition; no changes made";
inline constexpr const char* kAgentServicePresent = "dRAVix Agent service already exists";
inline constexpr const char* kEarlierAgentState =
    "existing agent state requires identity-preserving transition; no new identity created";

inline constexpr std::chrono::seconds kServiceTransitionLimit{15};
inline constexpr std::chrono::milliseconds kServicePollPeriod{200};

// Where the operations read and print.
struct ManagementIO {
  base::Reader* input = nullptr;  // "configure" reads the configuration here
  // Prints one console line (the line break is added by the caller of out).
  std::function<void(const std::string& line)> out;
};

// "install", "install-legacy", "start", "stop", "configure",
// "uninstall-service".
base::Error manageService(const std::string& operation, product::Flavor flavor, const ManagementIO& io);

// Reads an enrollment configuration from `input` and, when it is
// acceptable, creates the file at `path` with it.
base::Error configurePilot(const std::string& path, base::Reader& input);

// Polls the service every 200 ms until its state is `state` (no error) or
// `limit` has passed ("Native service transition timeout"); a query error is
// returned at once. `limit` is real time.
base::Error waitNativeService(const platform::Service& service, platform::ServiceState state,
                              std::chrono::nanoseconds limit);

}  // namespace core
