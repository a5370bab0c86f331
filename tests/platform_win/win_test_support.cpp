/*
 * Implements the shared Windows test helpers. Each ScratchTest gets a folder in the user's
 * temporary folder, named from the suite, the test and the process ID; any leftover of that name
 * is removed before the folder is created, and the folder is removed again afterwards. selfOptions
 * builds a quoted command line that starts this same program, and the file helpers write and read
 * raw bytes through wide paths.
 */
#include "win_test_support.h"

#include <windows.h>

#include <fstream>
#include <iterator>

#include "platform/command_line.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/win32/win_util.h"

namespace wintest {

namespace {

// Works depth first and clears each entry's attributes so read-only entries can be deleted; no
// result is checked.
void removeTree(const std::wstring& dir) {
  WIN32_FIND_DATAW data;
  HANDLE find = ::FindFirstFileW((dir + L"\\*").c_str(), &data);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      std::wstring name = data.cFileName;
      if (name == L"." || name == L"..") continue;
      std::wstring child = dir + L"\\" + name;
      ::SetFileAttributesW(child.c_str(), FILE_ATTRIBUTE_NORMAL);
      if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        removeTree(child);
      else
        ::DeleteFileW(child.c_str());
    } while (::FindNextFileW(find, &data));
    ::FindClose(find);
  }
  ::RemoveDirectoryW(dir.c_str());
}

}  // namespace

void ScratchTest::SetUp() {
  wchar_t temp[MAX_PATH + 1];
  DWORD n = ::GetTempPathW(MAX_PATH + 1, temp);
  ASSERT_GT(n, 0u);
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  // The process ID keeps two runs of the same test from sharing a folder.
  dir_ = platform::win::narrow(temp) + "dravix-" + info->test_suite_name() + "-" + info->name() +
         "-" + std::to_string(::GetCurrentProcessId());
  // A folder of the same name left by an earlier run is removed first, since CreateDirectoryW
  // fails on an existing folder.
  removeTree(platform::win::wide(dir_));
  ASSERT_TRUE(::CreateDirectoryW(platform::win::wide(dir_).c_str(), nullptr)) << dir_;
}

void ScratchTest::TearDown() { removeTree(platform::win::wide(dir_)); }

bool underWine() { return platform::win::runningUnderWine(); }

std::string selfPath() {
  auto path = platform::currentImagePath();
  // On failure the path is empty, so the process start that uses it fails.
  return path.ok() ? *path : std::string();
}

platform::ProcessOptions selfOptions(const std::vector<std::string>& args) {
  platform::ProcessOptions o;
  o.imagePath = selfPath();
  // The image path is quoted as the first argument of the command line, ahead of the caller's
  // arguments.
  o.commandLine = platform::quoteCommandLineArgument(o.imagePath);
  for (const auto& a : args) {
    o.commandLine += ' ';
    o.commandLine += platform::quoteCommandLineArgument(a);
  }
  return o;
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(platform::win::wide(path).c_str(), std::ios::binary);
  out << bytes;
  ASSERT_TRUE(out.good()) << path;
}

std::string readFile(const std::string& path) {
  std::ifstream in(platform::win::wide(path).c_str(), std::ios::binary);
  // A missing file yields an empty string, because the failed stream reads nothing and throws
  // nothing.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace wintest
