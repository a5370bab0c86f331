// Processes through CreateProcessW. A child gets the caller's standard
// streams only when asked, and then only those three handles: nothing else
// the agent has open leaks into it.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "platform/process.h"
#include "platform/system_error.h"
#include "platform/win32/handle.h"
#include "platform/win32/process_inspect.h"
#include "platform/win32/win_util.h"

namespace platform {

namespace {

// How often a wait looks at its context.
constexpr DWORD kWaitSliceMs = 50;

// Orders names ignoring case so the map treats Path and PATH as one variable, as Windows does when
// it looks names up.
struct CaseInsensitiveLess {
  bool operator()(const std::wstring& a, const std::wstring& b) const {
    return ::_wcsicmp(a.c_str(), b.c_str()) < 0;
  }
};

// The caller's environment with `changes` applied, as a sorted block.
std::wstring environmentBlock(const std::vector<std::pair<std::string, std::string>>& changes) {
  std::map<std::wstring, std::wstring, CaseInsensitiveLess> vars;
  std::vector<std::wstring> drives;  // "=C:=C:\dir": kept first, as the system keeps them
  if (wchar_t* block = ::GetEnvironmentStringsW()) {
    for (const wchar_t* p = block; *p != L'\0'; p += std::wcslen(p) + 1) {
      std::wstring entry(p);
      // The search for '=' starts at index 1 so a name may itself begin with '='; entries that
      // begin with '=' or contain no '=' at all are kept verbatim in drives.
      std::size_t eq = entry.find(L'=', 1);
      if (entry[0] == L'=' || eq == std::wstring::npos) {
        drives.push_back(entry);
        continue;
      }
      vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    ::FreeEnvironmentStringsW(block);
  }
  for (const auto& [name, value] : changes) {
    std::wstring key = win::wide(name);
    // Erasing first lets the caller's spelling replace the inherited one: with PATH inherited and
    // a change to Path, the block ends up with Path= and the new value; an empty value still
    // writes NAME=, it does not remove the variable.
    vars.erase(key);
    vars[key] = win::wide(value);
  }
  std::wstring out;
  for (const auto& d : drives) out += d + L'\0';
  // The map's case-insensitive order gives the sorted block; each entry ends in a null, and one
  // final null closes the block.
  for (const auto& [name, value] : vars) out += name + L'=' + value + L'\0';
  out += L'\0';
  return out;
}

// An inheritable copy of one of this process's standard handles; empty when
// the stream is not open.
win::Handle inheritableStdHandle(DWORD which) {
  // The copy is made inheritable because only inheritable handles may go into the handle-list
  // attribute; a null, invalid or non-duplicable handle yields an empty Handle.
  HANDLE h = ::GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return {};
  HANDLE copy = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(), &copy, 0, TRUE,
                         DUPLICATE_SAME_ACCESS))
    return {};
  return win::Handle(copy);
}

// Starts the program of `options` through CreateProcessW: its command line,
// the caller's environment with `options.environment` applied, its current
// directory, `flags` with CREATE_UNICODE_ENVIRONMENT, and the standard
// handles `startup` names. Exactly the `inherited` handles are inherited,
// through a handle-list attribute; with none, nothing is.
base::Result<PROCESS_INFORMATION> startProcess(const ProcessOptions& options, DWORD flags,
                                               STARTUPINFOEXW& startup,
                                               std::vector<HANDLE> inherited) {
  const std::wstring image = win::wide(options.imagePath);
  // CreateProcessW may write into the command line buffer.
  std::wstring commandLine = win::wide(options.commandLine);
  // The explicit terminator sits inside the string's size, so the writable buffer handed to
  // CreateProcessW still ends in a null.
  commandLine.push_back(L'\0');
  const std::wstring directory = win::wide(options.currentDirectory);
  std::wstring environment;
  // With no changes the environment stays empty and CreateProcessW gets null, so the child
  // inherits the caller's environment as it is.
  if (!options.environment.empty()) environment = environmentBlock(options.environment);

  // Always set, because environmentBlock builds wide characters.
  flags |= CREATE_UNICODE_ENVIRONMENT;
  startup.StartupInfo.cb = sizeof startup.StartupInfo;
  std::vector<uint8_t> attributeBuffer;
  LPPROC_THREAD_ATTRIBUTE_LIST list = nullptr;
  // The first InitializeProcThreadAttributeList call only asks for the size and is expected to
  // fail; the second builds the one-entry list inside attributeBuffer.
  if (!inherited.empty()) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    attributeBuffer.resize(size);
    list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributeBuffer.data());
    if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) return win::lastError();
    if (!::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                     inherited.size() * sizeof(HANDLE), nullptr, nullptr)) {
      auto err = win::lastError();
      ::DeleteProcThreadAttributeList(list);
      return err;
    }
    startup.lpAttributeList = list;
    // cb grows to the extended structure's size together with EXTENDED_STARTUPINFO_PRESENT, so
    // CreateProcessW reads the attribute list.
    startup.StartupInfo.cb = sizeof startup;
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }

  PROCESS_INFORMATION info{};
  // bInheritHandles is TRUE only when a handle list limits inheritance to those handles; with an
  // empty list nothing is inherited.
  BOOL ok = ::CreateProcessW(
      image.empty() ? nullptr : image.c_str(), commandLine.data(), nullptr, nullptr,
      inherited.empty() ? FALSE : TRUE, flags, environment.empty() ? nullptr : environment.data(),
      directory.empty() ? nullptr : directory.c_str(), &startup.StartupInfo, &info);
  base::Error err = ok ? base::Error() : win::lastError();
  // The list is deleted whether or not the process started, and the pointer is cleared so the
  // caller's startup structure keeps no reference into attributeBuffer.
  if (list != nullptr) {
    ::DeleteProcThreadAttributeList(list);
    startup.lpAttributeList = nullptr;
  }
  if (err) return err;
  return info;
}

class FileReader : public base::Reader {
 public:
  explicit FileReader(File file) : file_(std::move(file)) {}
  base::Result<std::size_t> read(char* buf, std::size_t n) override { return file_.read(buf, n); }

 private:
  File file_;
};

}  // namespace

struct Process::Impl {
  win::Handle process;
  win::Handle thread;  // the main thread of a suspended start, until resumed
  uint32_t id = 0;
};

Process::Process() = default;
Process::~Process() = default;
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&&) noexcept = default;
Process::Process(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// 0 for an empty Process.
uint32_t Process::id() const { return impl_ ? impl_->id : 0; }

base::Result<uint32_t> Process::wait(const base::Context& ctx) {
  if (!impl_ || !impl_->process.valid()) return systemError(kErrorInvalidHandle);
  for (;;) {
    if (auto err = ctx.err()) return err;
    // Waits in slices of at most kWaitSliceMs so cancellation is seen between them: with 20 ms
    // left the slice is 20, with none left it is 0, a plain poll, after which the loop checks
    // ctx.err() again.
    DWORD slice = kWaitSliceMs;
    if (auto left = ctx.remaining()) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*left).count();
      slice = static_cast<DWORD>(std::clamp<long long>(ms, 0, kWaitSliceMs));
    }
    DWORD rc = ::WaitForSingleObject(impl_->process.get(), slice);
    // Once the process has exited, the result comes from exitCode().
    if (rc == WAIT_OBJECT_0) return exitCode();
    if (rc == WAIT_FAILED) return win::lastError();
  }
}

base::Result<uint32_t> Process::exitCode() const {
  if (!impl_ || !impl_->process.valid()) return systemError(kErrorInvalidHandle);
  DWORD code = 0;
  if (!::GetExitCodeProcess(impl_->process.get(), &code)) return win::lastError();
  return static_cast<uint32_t>(code);
}

base::Error Process::terminate(uint32_t exitCode) {
  if (!impl_ || !impl_->process.valid()) return systemError(kErrorInvalidHandle);
  if (!::TerminateProcess(impl_->process.get(), exitCode)) return win::lastError();
  return {};
}

base::Error Process::resume() {
  if (!impl_ || !impl_->thread.valid()) return systemError(kErrorInvalidHandle);
  // Moved out first, so the thread handle is closed after this call whether or not resuming
  // succeeds, and a second resume gets an invalid-handle error.
  win::Handle thread = std::move(impl_->thread);
  if (::ResumeThread(thread.get()) == static_cast<DWORD>(-1)) return win::lastError();
  return {};
}

base::Result<std::string> Process::fullImageName() const {
  if (!impl_ || !impl_->process.valid()) return systemError(kErrorInvalidHandle);
  return win::fullProcessImageName(impl_->process.get());
}

base::Result<uint32_t> Process::queryCommandLineInformation(std::span<uint8_t> buffer) const {
  if (!impl_ || !impl_->process.valid()) return systemError(kErrorInvalidHandle);
  return win::processCommandLineInformation(impl_->process.get(), buffer);
}

base::Result<Process> openProcess(uint32_t id) {
  // These rights cover wait, exitCode, fullImageName and the command-line query; terminate needs
  // PROCESS_TERMINATE, which is not requested, and no thread handle is kept.
  win::Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE,
                                    static_cast<DWORD>(id)));
  if (!process.valid()) return win::lastError();
  auto impl = std::make_unique<Process::Impl>();
  impl->process = std::move(process);
  impl->id = id;
  return Process(std::move(impl));
}

base::Result<Process> createProcess(const ProcessOptions& options) {
  // Suspended and detached together are rejected as an invalid parameter before anything is
  // started.
  if (options.suspended && options.detached) return systemError(kErrorInvalidParameter);
  DWORD flags = 0;
  // A new process group is always started detached as well.
  const bool detached = options.detached || options.newProcessGroup;
  if (options.newProcessGroup) flags |= CREATE_NEW_PROCESS_GROUP;
  if (detached)
    flags |= DETACHED_PROCESS;
  else if (!options.inheritStandardStreams)
    flags |= CREATE_NO_WINDOW;  // its own hidden console, not the caller's
  if (options.suspended) flags |= kCreateSuspendedNoWindow;

  STARTUPINFOEXW startup{};
  std::vector<win::Handle> streams;
  std::vector<HANDLE> inherited;
  // Each standard stream gets its own inheritable duplicate; streams keeps them open until
  // startProcess returns and closes the caller's copies when this function ends, while the child
  // keeps its inherited ones.
  if (options.inheritStandardStreams && !detached) {
    for (DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE})
      streams.push_back(inheritableStdHandle(which));
    startup.StartupInfo.dwFlags |= STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = streams[0].get();
    startup.StartupInfo.hStdOutput = streams[1].get();
    startup.StartupInfo.hStdError = streams[2].get();
    // Only open streams go into the inherit list, each at most once; an unopened stream leaves its
    // STARTUPINFO slot null.
    for (const auto& h : streams)
      if (h.valid() && std::find(inherited.begin(), inherited.end(), h.get()) == inherited.end())
        inherited.push_back(h.get());
  }

  auto info = startProcess(options, flags, startup, std::move(inherited));
  if (!info.ok()) return info.error();
  win::Handle process(info->hProcess);
  win::Handle thread(info->hThread);  // kept only to resume a suspended start
  auto impl = std::make_unique<Process::Impl>();
  impl->process = std::move(process);
  // For a normal start the thread handle is closed when this function returns.
  if (options.suspended) impl->thread = std::move(thread);
  impl->id = info->dwProcessId;
  return Process(std::move(impl));
}

base::Result<std::string> currentImagePath() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    // A result equal to the buffer size means the path was cut off, so the buffer doubles and the
    // call repeats: 260, then 520, then 1040 characters, and so on.
    DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return win::lastError();
    if (n < buffer.size()) {
      buffer.resize(n);
      return win::narrow(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
}

base::Result<std::unique_ptr<base::Reader>> openCurrentImage() {
  auto path = currentImagePath();
  if (!path.ok()) return path.error();
  OpenOptions options;
  options.access = kAccessRead;
  // Others may read, rename or delete the image while it is open, but the share mode refuses
  // writers.
  options.share = kShareRead | kShareDelete;
  auto file = openFile(*path, options);
  if (!file.ok()) return file.error();
  return std::unique_ptr<base::Reader>(std::make_unique<FileReader>(std::move(*file)));
}

namespace {

// Reads a pipe until its end on a thread of its own: ReadFile on an
// anonymous pipe cannot wait with a limit.
struct CaptureReader {
  HANDLE pipe = nullptr;
  std::size_t limit = 0;
  std::string output;
  uint64_t bytes = 0;
  DWORD error = 0;  // 0 or ERROR_BROKEN_PIPE: the normal end

  static DWORD WINAPI run(void* self) {
    auto* r = static_cast<CaptureReader*>(self);
    char buf[4096];
    for (;;) {
      DWORD n = 0;
      if (!::ReadFile(r->pipe, buf, sizeof buf, &n, nullptr)) {
        r->error = ::GetLastError();
        return 0;
      }
      if (n == 0) return 0;
      // keep is the room left under limit and never wraps below zero: with limit 10, 8 bytes
      // already kept and 4096 read, keep is 2; later reads keep 0 but are still counted.
      std::size_t keep = std::min<std::size_t>(n, r->limit - std::min(r->limit, r->output.size()));
      r->output.append(buf, keep);
      // bytes counts everything read, so runAndCapture can detect truncation by comparing it with
      // the kept output's size.
      r->bytes += n;
    }
  }
};

}  // namespace

// After the program ends the pipe is read until its end, or for
// kCaptureDrainGraceMs when something the program started still holds it.
base::Result<CapturedRun> runAndCapture(const base::Context& ctx, const ProcessOptions& options,
                                        std::size_t outputLimit) {
  constexpr DWORD kCaptureDrainGraceMs = 500;
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  if (!::CreatePipe(&readEnd, &writeEnd, &inheritable, 0)) return win::lastError();
  win::Handle reader(readEnd), writer(writeEnd);
  // Only the write end may reach the child; the read end is made non-inheritable so the child
  // never holds it.
  if (!::SetHandleInformation(reader.get(), HANDLE_FLAG_INHERIT, 0)) return win::lastError();

  STARTUPINFOEXW startup{};
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdOutput = writer.get();
  // Only standard output is redirected and only the write end is inherited; stdin and stderr stay
  // null in STARTUPINFO.
  auto info = startProcess(options, CREATE_NO_WINDOW, startup, {writer.get()});
  if (!info.ok()) return info.error();
  win::Handle process(info->hProcess);
  win::Handle mainThread(info->hThread);  // not needed
  // Dropping this process's copy of the write end lets the pipe report its end once the program
  // and anything that inherited the handle close it.
  writer.reset();                         // only the program holds the write end now

  // capture lives in this stack frame, so every path after the thread starts waits for the thread
  // before returning.
  CaptureReader capture;
  capture.pipe = reader.get();
  capture.limit = outputLimit;
  win::Handle thread(::CreateThread(nullptr, 0, &CaptureReader::run, &capture, 0, nullptr));
  // If the reader thread cannot start, the program is killed; its process handle then closes on
  // return.
  if (!thread.valid()) {
    auto err = win::lastError();
    ::TerminateProcess(process.get(), kCaptureKilledExitCode);
    return err;
  }

  CapturedRun run;
  for (;;) {
    // Cancellation kills the program and waits for it to exit, then falls through to drain
    // whatever it has written.
    if (ctx.err()) {
      run.killed = ::TerminateProcess(process.get(), kCaptureKilledExitCode) != 0;
      ::WaitForSingleObject(process.get(), INFINITE);
      break;
    }
    DWORD slice = kWaitSliceMs;
    if (auto left = ctx.remaining()) {
      // The added millisecond keeps a sub-millisecond remainder from truncating to a zero-length
      // wait: 0.4 ms left gives a 1 ms slice.
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*left).count() + 1;
      slice = static_cast<DWORD>(std::clamp<long long>(ms, 0, kWaitSliceMs));
    }
    DWORD rc = ::WaitForSingleObject(process.get(), slice);
    if (rc == WAIT_OBJECT_0) break;
    if (rc == WAIT_FAILED) {
      auto err = win::lastError();
      ::TerminateProcess(process.get(), kCaptureKilledExitCode);
      ::CancelSynchronousIo(thread.get());
      ::WaitForSingleObject(thread.get(), INFINITE);
      return err;
    }
  }
  // The reader normally ends with ERROR_BROKEN_PIPE once the last write end closes; if a
  // descendant still holds it after the grace period, the blocked ReadFile is cancelled and ends
  // with ERROR_OPERATION_ABORTED.
  if (::WaitForSingleObject(thread.get(), kCaptureDrainGraceMs) != WAIT_OBJECT_0) {
    ::CancelSynchronousIo(thread.get());
    ::WaitForSingleObject(thread.get(), INFINITE);
  }
  // Broken-pipe and aborted reads count as a normal end; any other read error fails the whole run.
  if (capture.error != 0 && capture.error != ERROR_BROKEN_PIPE &&
      capture.error != ERROR_OPERATION_ABORTED)
    return systemError(capture.error);
  DWORD code = 0;
  if (!::GetExitCodeProcess(process.get(), &code)) return win::lastError();
  run.exitCode = code;
  run.output = std::move(capture.output);
  run.outputBytes = capture.bytes;
  // Truncated whenever more bytes arrived than outputLimit let through.
  run.truncated = run.outputBytes > run.output.size();
  return run;
}

}  // namespace platform
