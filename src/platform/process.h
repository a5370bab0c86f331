// Processes with CreateProcessW's meaning: an image path, a Windows command
// line, an exit code, and the running executable's own image.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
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
inline constexpr uint32_t kErrorNoMoreFiles = 18;  // the normal end of a process snapshot walk
// CREATE_SUSPENDED | CREATE_NO_WINDOW: what a suspended start passes.
inline constexpr uint32_t kCreateSuspendedNoWindow = 0x08000004;
// The longest full image name QueryFullProcessImageNameW is asked for, in
// UTF-16 units.
inline constexpr std::size_t kProcessImageNameUnits = 32768;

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
  // CREATE_SUSPENDED | CREATE_NO_WINDOW: the main thread waits for
  // Process::resume before the program's first instruction, so the caller
  // can put it in a job first. Not combined with `detached`.
  bool suspended = false;
  // DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP (0x208): no console and a
  // process group of its own, so nothing sent to the caller's console group
  // reaches it and it outlives the caller. Implies `detached`.
  bool newProcessGroup = false;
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
  base::Result<uint32_t> exitCode() const;
  // TerminateProcess.
  base::Error terminate(uint32_t exitCode);
  // ResumeThread on the main thread of a process started suspended, then
  // closes the thread handle. An error when the process was not started
  // suspended or was already resumed.
  base::Error resume();

  // What another process may be asked about with limited query rights.
  // QueryFullProcessImageNameW (Win32 form, kProcessImageNameUnits units).
  base::Result<std::string> fullImageName() const;
  // NtQueryInformationProcess(ProcessCommandLineInformation, class 60) into
  // `buffer`, returning the length the system reported. The buffer receives
  // a counted UTF-16 string (byte length, maximum length, the text's
  // address) followed by the text; the address is where the text lies in
  // `buffer` itself. With an empty buffer the call only learns the size:
  // it returns the size needed (the length-mismatch status is not an error).
  base::Result<uint32_t> queryCommandLineInformation(std::span<uint8_t> buffer) const;

  struct Impl;
  explicit Process(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

base::Result<Process> createProcess(const ProcessOptions& options);

// What runAndCapture saw of a program.
struct CapturedRun {
  uint32_t exitCode = 0;
  // The first `outputLimit` bytes of the program's standard output.
  std::string output;
  // Every byte it wrote: output past the limit is still read (so the program
  // never blocks on a full pipe) and counted, but dropped.
  uint64_t outputBytes = 0;
  bool truncated = false;  // outputBytes > output.size()
  // The context ended first: the program was terminated with
  // kCaptureKilledExitCode, which is then `exitCode`.
  bool killed = false;
};

inline constexpr uint32_t kCaptureKilledExitCode = 1;

// Starts the program with no window (CREATE_NO_WINDOW), its standard output
// a pipe read here and its input and error streams closed, waits until it
// ends and the pipe is drained, and returns its exit code and output. Only
// the pipe's write end is inherited. When `ctx` ends first the program is
// terminated and the result says `killed`; the error is only for a program
// that could not be started or a pipe that failed. `options.detached`,
// `newProcessGroup`, `suspended` and `inheritStandardStreams` are ignored.
base::Result<CapturedRun> runAndCapture(const base::Context& ctx, const ProcessOptions& options,
                                        std::size_t outputLimit);

// OpenProcess with PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE: enough to
// read the image name and command line and to wait, not to terminate.
// 87 for an ID that names no process, 5 when access is refused.
base::Result<Process> openProcess(uint32_t id);

// One process in a snapshot (PROCESSENTRY32W).
struct ProcessEntry {
  uint32_t id = 0;
  uint32_t parentId = 0;
  std::string imageName;  // szExeFile: the executable's file name only
};

// A snapshot of every process (CreateToolhelp32Snapshot with
// TH32CS_SNAPPROCESS), walked with Process32FirstW/Process32NextW.
class ProcessSnapshot {
 public:
  ProcessSnapshot();
  ~ProcessSnapshot();
  ProcessSnapshot(ProcessSnapshot&&) noexcept;
  ProcessSnapshot& operator=(ProcessSnapshot&&) noexcept;
  ProcessSnapshot(const ProcessSnapshot&) = delete;
  ProcessSnapshot& operator=(const ProcessSnapshot&) = delete;

  static base::Result<ProcessSnapshot> take();
  // The next entry, or the error that ends the walk: kErrorNoMoreFiles after
  // the last entry; any other error means the walk is incomplete.
  base::Result<ProcessEntry> next();

  struct Impl;
  explicit ProcessSnapshot(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// The Terminal Services session a process runs in (ProcessIdToSessionId);
// 87 for an ID that names no process.
base::Result<uint32_t> processSessionId(uint32_t id);

// The Windows path of this process's image (GetModuleFileNameW).
base::Result<std::string> currentImagePath();
// This process's image opened for reading (a copy of the running program).
base::Result<std::unique_ptr<base::Reader>> openCurrentImage();

}  // namespace platform
