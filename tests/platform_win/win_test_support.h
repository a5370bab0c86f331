// Shared pieces of the Windows tests: a scratch folder per test, Wine
// detection for the cases Wine does not reproduce, and the helper modes of
// the test program itself (it is its own child process and service).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "platform/process.h"

namespace wintest {

// A fresh folder under the user's temporary folder, removed with its
// contents afterwards.
class ScratchTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // `name` inside the scratch folder.
  std::string path(const std::string& name) const { return dir_ + "\\" + name; }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

bool underWine();

// This test program's Windows path, for starting it as a child or service.
std::string selfPath();

// Options that start this program with `args` (each quoted as needed).
platform::ProcessOptions selfOptions(const std::vector<std::string>& args);

// Writes `bytes` to a new file (test setup, not the code under test).
void writeFile(const std::string& path, const std::string& bytes);
std::string readFile(const std::string& path);

// The Win32 code of a failed result, or 0.
inline uint32_t codeOf(const base::Error& err) { return err.code().value_or(0); }
template <class T>
uint32_t codeOf(const base::Result<T>& r) {
  return r.ok() ? 0 : r.error().code().value_or(0);
}

// Helper modes of this program, chosen by its first argument.
inline constexpr const char* kChildExit = "--child-exit";        // <code>
inline constexpr const char* kChildSleep = "--child-sleep";      // <ms>
inline constexpr const char* kChildArgs = "--child-args";        // <out file> <args...>
inline constexpr const char* kChildEnv = "--child-env";          // <out file> <name>
inline constexpr const char* kChildService = "--child-service";  // <name> <out file>
// Starts this program with kChildSleep <ms>, then exits at once.
inline constexpr const char* kChildSpawn = "--child-spawn";  // <ms>
// Writes <file> (relative to its working directory) <n> times to standard
// output, then ends with <code>, or sleeps until killed with "wait".
inline constexpr const char* kChildPrint = "--child-print";  // <file> <n> <code> [wait]
// Starts this program sleeping <ms> in a new process group, writes its
// process ID to <out file> and ends.
inline constexpr const char* kChildGroup = "--child-group";  // <out file> <ms>

}  // namespace wintest
