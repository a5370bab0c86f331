// Processes with CreateProcessW's meaning: an image path, a Windows command
// line, an exit code, and the running executable's own image.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/result.h"
#include "platform/command_line.h"

namespace platform {

inline constexpr uint32_t kErrorBadExeFormat = 193;  // "%1 is not a valid Win32 application."
inline constexpr uint32_t kStillActive = 259;

struct ProcessOptions {
  std::string imagePath;    // lpApplicationName: the Windows path of the image
  std::string commandLine;  // the whole command line, image first
  // DETACHED_PROCESS: the child gets no console and outlives its parent's
  // console. Without it, the child shares the caller's standard streams only
  // when `inheritStandardStreams` is set.
  bool detached = false;
  bool inheritStandardStreams = false;
  std::string currentDirectory;  // empty: the caller's
  // Variables added to (or replacing in) the caller's environment.
  std::vector<std::pair<std::string, std::string>> environment;
};

// A started process; the handle closes when the object goes away (the
// process keeps running).
class Process {
 public:
  Process();
  ~Process();
  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  uint32_t id() const;
  // Waits until the process ends and returns its exit code; ends early with
  // the context's error.
  base::Result<uint32_t> wait(const base::Context& ctx);
  // The exit code, or kStillActive while it runs (GetExitCodeProcess).
  base::Result<uint32_t> exitCode();
  // TerminateProcess.
  base::Error terminate(uint32_t exitCode);

  struct Impl;
  explicit Process(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

base::Result<Process> createProcess(const ProcessOptions& options);

// The Windows path of this process's image (GetModuleFileNameW).
base::Result<std::string> currentImagePath();
// This process's image opened for reading (a copy of the running program).
base::Result<std::unique_ptr<base::Reader>> openCurrentImage();

}  // namespace platform
