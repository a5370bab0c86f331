// What the agent relies on about RustDesk, the remote-access product it
// installs and watches: its service, where its executable lives, and the
// words that describe the service's state.
#pragma once

namespace inventory {

// The Windows service RustDesk installs.
inline constexpr const char* kRustDeskServiceName = "RustDesk";
// The executable, in the folder "RustDesk" under a Program Files folder.
inline constexpr const char* kRustDeskFolder = "RustDesk";
inline constexpr const char* kRustDeskExecutable = "RustDesk.exe";

// Service state words.
inline constexpr const char* kServiceRunning = "running";
inline constexpr const char* kServiceStopped = "stopped";
inline constexpr const char* kServiceTransitioning = "transitioning";  // pending or paused
inline constexpr const char* kServiceMissing = "missing";
inline constexpr const char* kServiceQueryFailed = "unavailable";  // the query failed

}  // namespace inventory
