// The Windows test program, which doubles as the child process and the
// service the tests start.
#include <windows.h>
// windows.h first: shellapi.h needs its types.
#include <gtest/gtest.h>
#include <shellapi.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/services.h"
#include "platform/win32/win_util.h"
#include "win_test_support.h"

namespace {

// The arguments as the system's own splitter reads this process's command
// line, in UTF-8.
std::vector<std::string> systemArguments() {
  // Split here rather than taken from main's argv, so helper modes see arguments as the system
  // splitter reads them, in UTF-8; the quoting tests compare against this.
  int argc = 0;
  LPWSTR* argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  std::vector<std::string> out;
  for (int i = 0; i < argc; ++i) out.push_back(platform::win::narrow(argv[i]));
  ::LocalFree(argv);
  return out;
}

// The wide path lets non-ASCII names work, and binary mode gives bare newlines; a file that cannot
// be opened is not reported.
void writeLines(const std::string& file, const std::vector<std::string>& lines) {
  std::ofstream out(platform::win::wide(file).c_str(), std::ios::binary);
  for (const auto& l : lines) out << l << '\n';
}

// A service that runs until it is told to stop, and leaves a trace of the
// controls it saw.
int runService(const std::string& name, const std::string& traceFile) {
  std::vector<std::string> trace;
  // Reports Running accepting only stop, then records controls until stop arrives or next() yields
  // nothing; the trace is written only after that loop, and a failed report is recorded rather
  // than ending the service.
  auto err = platform::runServiceDispatcher(name, [&](platform::ServiceControlChannel& channel) {
    platform::ServiceStatus running;
    running.state = platform::ServiceState::Running;
    running.controlsAccepted = platform::kAcceptStop;
    if (auto e = channel.report(running)) trace.push_back("report failed: " + e.text());
    trace.push_back("running");
    while (auto control = channel.next()) {
      trace.push_back("control " + std::to_string(*control));
      if (*control == platform::kControlStop) break;
    }
    writeLines(traceFile, trace);
    return platform::ServiceExit{true, 7};
  });
  return err ? 1 : 0;
}

int runHelper(const std::vector<std::string>& args) {
  // args[0] is the program path and args[1] the mode; at() makes a missing argument throw rather
  // than read past the end.
  const std::string& mode = args[1];
  // Signed on purpose: 0xC0000005 arrives as -1073741819, and returning that int gives the same
  // 32-bit exit code.
  if (mode == wintest::kChildExit) return std::atoi(args.at(2).c_str());
  if (mode == wintest::kChildSleep) {
    ::Sleep(static_cast<DWORD>(std::atoi(args.at(2).c_str())));
    return 0;
  }
  if (mode == wintest::kChildArgs) {
    writeLines(args.at(2), std::vector<std::string>(args.begin() + 3, args.end()));
    return 0;
  }
  if (mode == wintest::kChildEnv) {
    const wchar_t* value = ::_wgetenv(platform::win::wide(args.at(3)).c_str());
    writeLines(args.at(2), {value == nullptr ? "<unset>" : platform::win::narrow(value)});
    return 0;
  }
  if (mode == wintest::kChildService) return runService(args.at(2), args.at(3));
  if (mode == wintest::kChildSpawn) {
    auto child = platform::createProcess(wintest::selfOptions({wintest::kChildSleep, args.at(2)}));
    return child.ok() ? 0 : 1;
  }
  if (mode == wintest::kChildPrint) {
    // Writes file args[2] repeated args[3] times and exits with code args[4]; 2 means the file
    // would not open, 3 that the write failed, and a sixth argument sleeps forever after writing.
    std::ifstream in(platform::win::wide(args.at(2)).c_str(), std::ios::binary);
    if (!in) return 2;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string all;
    for (int i = std::atoi(args.at(3).c_str()); i > 0; --i) all += text;
    // WriteFile, not the C runtime: no newline translation.
    DWORD written = 0;
    if (!all.empty() && !::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), all.data(),
                                     static_cast<DWORD>(all.size()), &written, nullptr))
      return 3;
    if (args.size() > 5) ::Sleep(INFINITE);
    return std::atoi(args.at(4).c_str());
  }
  if (mode == wintest::kChildGroup) {
    // Records the new-group child's ID in args[2] so the test can reach it after this helper
    // exits; 4 means the start failed.
    auto o = wintest::selfOptions({wintest::kChildSleep, args.at(3)});
    o.newProcessGroup = true;
    auto child = platform::createProcess(o);
    if (!child.ok()) return 4;
    writeLines(args.at(2), {std::to_string(child->id())});
    return 0;
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  auto args = systemArguments();
  // rfind at position 0 is a prefix test: only a first argument starting with --child- runs a
  // helper.
  if (args.size() >= 2 && args[1].rfind("--child-", 0) == 0) return runHelper(args);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
