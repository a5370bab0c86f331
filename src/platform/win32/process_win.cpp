// Processes through CreateProcessW. A child gets the caller's standard
// streams only when asked, and then only those three handles: nothing else
// the agent has open leaks into it.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <map>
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
    vars.erase(key);
    vars[key] = win::wide(value);
  }
  std::wstring out;
  for (const auto& d : drives) out += d + L'\0';
  for (const auto& [name, value] : vars) out += name + L'=' + value + L'\0';
  out += L'\0';
  return out;
}

// An inheritable copy of one of this process's standard handles; empty when
// the stream is not open.
win::Handle inheritableStdHandle(DWORD which) {
  HANDLE h = ::GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return {};
  HANDLE copy = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(), &copy, 0, TRUE,
                         DUPLICATE_SAME_ACCESS))
    return {};
  return win::Handle(copy);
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

uint32_t Process::id() const { return impl_ ? impl_->id : 0; }

base::Result<uint32_t> Process::wait(const base::Context& ctx) {
  if (!impl_ || !impl_->process.valid()) return systemError(kErrorInvalidHandle);
  for (;;) {
    if (auto err = ctx.err()) return err;
    DWORD slice = kWaitSliceMs;
    if (auto left = ctx.remaining()) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*left).count();
      slice = static_cast<DWORD>(std::clamp<long long>(ms, 0, kWaitSliceMs));
    }
    DWORD rc = ::WaitForSingleObject(impl_->process.get(), slice);
    if (rc == WAIT_OBJECT_0) return exitCode();
    if (rc == WAIT_FAILED) return win::lastError();
  }
}

base::Result<uint32_t> Process::exitCode() {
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
  win::Handle process(
      ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, static_cast<DWORD>(id)));
  if (!process.valid()) return win::lastError();
  auto impl = std::make_unique<Process::Impl>();
  impl->process = std::move(process);
  impl->id = id;
  return Process(std::move(impl));
}

base::Result<Process> createProcess(const ProcessOptions& options) {
  if (options.suspended && options.detached) return systemError(kErrorInvalidParameter);
  std::wstring image = win::wide(options.imagePath);
  // CreateProcessW may write into the command line buffer.
  std::wstring commandLine = win::wide(options.commandLine);
  commandLine.push_back(L'\0');
  std::wstring directory = win::wide(options.currentDirectory);
  std::wstring environment;
  if (!options.environment.empty()) environment = environmentBlock(options.environment);

  DWORD flags = CREATE_UNICODE_ENVIRONMENT;
  if (options.detached)
    flags |= DETACHED_PROCESS;
  else if (!options.inheritStandardStreams)
    flags |= CREATE_NO_WINDOW;  // its own hidden console, not the caller's
  if (options.suspended) flags |= kCreateSuspendedNoWindow;

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup.StartupInfo;
  std::vector<win::Handle> streams;
  std::vector<HANDLE> inherited;
  std::vector<uint8_t> attributeBuffer;
  if (options.inheritStandardStreams && !options.detached) {
    for (DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE})
      streams.push_back(inheritableStdHandle(which));
    startup.StartupInfo.dwFlags |= STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = streams[0].get();
    startup.StartupInfo.hStdOutput = streams[1].get();
    startup.StartupInfo.hStdError = streams[2].get();
    for (const auto& h : streams)
      if (h.valid() && std::find(inherited.begin(), inherited.end(), h.get()) == inherited.end())
        inherited.push_back(h.get());
  }
  if (!inherited.empty()) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    attributeBuffer.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributeBuffer.data());
    if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) return win::lastError();
    if (!::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                     inherited.size() * sizeof(HANDLE), nullptr, nullptr)) {
      auto err = win::lastError();
      ::DeleteProcThreadAttributeList(list);
      return err;
    }
    startup.lpAttributeList = list;
    startup.StartupInfo.cb = sizeof startup;
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }

  PROCESS_INFORMATION info{};
  BOOL ok = ::CreateProcessW(
      image.empty() ? nullptr : image.c_str(), commandLine.data(), nullptr, nullptr,
      inherited.empty() ? FALSE : TRUE, flags, environment.empty() ? nullptr : environment.data(),
      directory.empty() ? nullptr : directory.c_str(), &startup.StartupInfo, &info);
  base::Error err = ok ? base::Error() : win::lastError();
  if (startup.lpAttributeList != nullptr) ::DeleteProcThreadAttributeList(startup.lpAttributeList);
  if (err) return err;
  win::Handle process(info.hProcess);
  win::Handle thread(info.hThread);  // kept only to resume a suspended start
  auto impl = std::make_unique<Process::Impl>();
  impl->process = std::move(process);
  if (options.suspended) impl->thread = std::move(thread);
  impl->id = info.dwProcessId;
  return Process(std::move(impl));
}

base::Result<std::string> currentImagePath() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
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
  options.share = kShareRead | kShareDelete;
  auto file = openFile(*path, options);
  if (!file.ok()) return file.error();
  return std::unique_ptr<base::Reader>(std::make_unique<FileReader>(std::move(*file)));
}

}  // namespace platform
