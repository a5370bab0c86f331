// Security, system information and randomness on the real system.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <string>

#include "base/sddl.h"
#include "platform/files.h"
#include "platform/random.h"
#include "platform/security.h"
#include "platform/sysinfo.h"
#include "platform/system_error.h"
#include "platform/win32/win_util.h"
#include "win_test_support.h"

namespace {

using wintest::codeOf;

// Reads through the wide C runtime so non-ASCII values survive narrowing. An unset variable gives
// an empty string.
std::string env(const char* name) {
  const wchar_t* v = ::_wgetenv(platform::win::wide(name).c_str());
  return v == nullptr ? std::string() : platform::win::narrow(v);
}

// Compares the wide forms with _wcsicmp, so "C:\WINDOWS" equals "c:\Windows".
bool sameIgnoringCase(const std::string& a, const std::string& b) {
  return ::_wcsicmp(platform::win::wide(a).c_str(), platform::win::wide(b).c_str()) == 0;
}

class WinSecurityTest : public wintest::ScratchTest {};

TEST_F(WinSecurityTest, CreateWithSddlRefusesWhatItCannotDo) {
  // P protects the list from inherited entries; only SYSTEM and Administrators get full access.
  const std::string sddl = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
  // createDirectoryWithSddl returns an error value, false on success.
  ASSERT_FALSE(platform::createDirectoryWithSddl(path("data"), sddl));
  EXPECT_NE(platform::fileAttributes(path("data")).value() & platform::kAttrDirectory, 0u);
  // A second create on the same path fails with already-exists. It does not reapply the
  // descriptor.
  EXPECT_EQ(codeOf(platform::createDirectoryWithSddl(path("data"), sddl)),
            platform::kErrorAlreadyExists);
  // A missing parent is not created on the way; the call fails with path-not-found.
  EXPECT_EQ(codeOf(platform::createDirectoryWithSddl(path("absent\\data"), sddl)),
            platform::kErrorPathNotFound);
  // Outside the grammar the agent writes: refused before anything is made.
  EXPECT_EQ(codeOf(platform::createDirectoryWithSddl(path("odd"), "D:(A;;FA;;;XX)")),
            platform::kErrorInvalidParameter);
  // The refused call left nothing behind, so the path is still absent.
  EXPECT_EQ(codeOf(platform::fileAttributes(path("odd"))), platform::kErrorFileNotFound);
}

TEST_F(WinSecurityTest, ReadsOwnerAndAccessList) {
  // The descriptor sets a DACL only and no owner, so the owner read back is the one the system
  // assigned.
  ASSERT_FALSE(platform::createDirectoryWithSddl(path("data"), "D:P(A;OICI;FA;;;SY)"));
  auto sd = platform::readSecurity(path("data"));
  ASSERT_TRUE(sd.ok()) << sd.error().text();
  auto user = platform::tokenUserSid();
  ASSERT_TRUE(user.ok());
  // The creating token owns what it creates (unless it is an administrator
  // whose objects the Administrators group owns).
  EXPECT_TRUE(sd->owner == *user || sd->owner == base::kSidAdministrators) << sd->owner;
  EXPECT_TRUE(sd->daclPresent);
  EXPECT_FALSE(sd->daclNull);
  ASSERT_FALSE(sd->dacl.empty());
  // Every SID comes back in string form, starting with "S-1-".
  for (const auto& ace : sd->dacl) EXPECT_EQ(ace.sid.rfind("S-1-", 0), 0u) << ace.sid;
  EXPECT_EQ(codeOf(platform::readSecurity(path("absent"))), platform::kErrorFileNotFound);

  if (wintest::underWine())
    GTEST_SKIP() << "Wine keeps access lists only as Unix mode bits: protection, the "
                    "Administrators group and inheritance are not stored as given";
  base::SecurityDescriptor want;
  want.daclPresent = true;
  want.daclProtected = true;
  want.dacl = {{base::kAceAccessAllowed, base::kAceObjectInherit | base::kAceContainerInherit,
                base::kFileAllAccess, std::string(base::kSidLocalSystem)}};
  EXPECT_EQ(sd->daclProtected, true);
  EXPECT_EQ(sd->dacl, want.dacl);

  // A new protected list replaces it, and a child folder inherits from it.
  want.dacl.push_back({base::kAceAccessAllowed,
                       base::kAceObjectInherit | base::kAceContainerInherit, base::kFileGenericRead,
                       std::string(base::kSidUsers)});
  // writeSecurity replaces the whole list, so reading back gives both entries in order.
  ASSERT_FALSE(platform::writeSecurity(path("data"), want));
  EXPECT_EQ(platform::readSecurity(path("data"))->dacl, want.dacl);
  ASSERT_FALSE(platform::createDirectory(path("data\\child")));
  auto child = platform::readSecurity(path("data\\child"));
  ASSERT_TRUE(child.ok());
  ASSERT_EQ(child->dacl.size(), 2u);
  // The child receives both parent entries, each flagged inherited, because both carry the object
  // and container inherit flags.
  for (const auto& ace : child->dacl) EXPECT_NE(ace.flags & base::kAceInherited, 0);
}

TEST(WinTokenTest, UserAndElevation) {
  auto user = platform::tokenUserSid();
  ASSERT_TRUE(user.ok()) << user.error().text();
  // The user SID has the "S-1-5-" form.
  EXPECT_EQ(user->rfind("S-1-5-", 0), 0u) << *user;
  // Outside Wine the elevation answer is only required to be readable, since either value is
  // possible there.
  auto elevated = platform::tokenElevated();
  ASSERT_TRUE(elevated.ok()) << elevated.error().text();
  // Wine gives every process a full administrator token.
  if (wintest::underWine()) {
    EXPECT_TRUE(*elevated);
  }
}

TEST(WinSysinfoTest, VersionAndArchitecture) {
  auto version = platform::realOsVersion();
  ASSERT_TRUE(version.ok()) << version.error().text();
  // The kernel's own version, not the compatibility one an unmanifested
  // program sees (6.2): the test prefix and CI run as Windows 10.
  EXPECT_EQ(version->major, 10u);
  EXPECT_EQ(version->minor, 0u);
  EXPECT_GE(version->build, 10240u);
  auto wow64 = platform::isWow64Process();
  ASSERT_TRUE(wow64.ok());
  EXPECT_FALSE(*wow64);  // a 64-bit program
}

// The processors of the affinity the process started with: a later change
// of the affinity does not change the count.
TEST(WinSysinfoTest, ProcessorsOfTheAffinityAtStart) {
  DWORD_PTR process = 0, system = 0;
  ASSERT_TRUE(::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system));
  uint32_t inMask = 0;
  // Counts set bits by clearing the lowest one on each pass. For example, mask 0b1011 takes three
  // passes, so inMask is 3.
  for (DWORD_PTR m = process; m != 0; m &= m - 1) ++inMask;
  const uint32_t counted = platform::processorCount();
  EXPECT_EQ(counted, inMask);
  if (inMask < 2) GTEST_SKIP() << "one processor: a narrower affinity cannot be told apart";
  // process & (~process + 1) keeps only the lowest set bit, turning 0b1100 into 0b0100. The
  // process is then pinned to a single processor.
  ASSERT_TRUE(::SetProcessAffinityMask(::GetCurrentProcess(), process & (~process + 1)));
  EXPECT_EQ(platform::processorCount(), counted);
  // Restores the original mask so later tests in this process see every processor again.
  ASSERT_TRUE(::SetProcessAffinityMask(::GetCurrentProcess(), process));
}

TEST(WinSysinfoTest, FoldersMatchTheEnvironment) {
  struct Case {
    platform::KnownFolder folder;
    const char* variable;
  };
  // Each folder must equal its variable, ignoring case. ProgramFilesX64 is checked against
  // ProgramW6432, which names the 64-bit folder.
  const Case cases[] = {
      {platform::KnownFolder::ProgramFiles, "ProgramFiles"},
      {platform::KnownFolder::ProgramFilesX64, "ProgramW6432"},
      {platform::KnownFolder::ProgramFilesX86, "ProgramFiles(x86)"},
      {platform::KnownFolder::ProgramData, "ProgramData"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable);
    auto folder = platform::knownFolderPath(c.folder);
    ASSERT_TRUE(folder.ok()) << folder.error().text();
    EXPECT_TRUE(sameIgnoringCase(*folder, env(c.variable))) << *folder;
  }
  for (auto folder :
       {platform::KnownFolder::CommonPrograms, platform::KnownFolder::PublicDesktop}) {
    auto p = platform::knownFolderPath(folder);
    ASSERT_TRUE(p.ok()) << p.error().text();
    EXPECT_EQ(p->rfind("C:\\", 0), 0u) << *p;
  }
  auto windows = platform::windowsDirectory();
  auto system = platform::systemDirectory();
  ASSERT_TRUE(windows.ok() && system.ok());
  EXPECT_TRUE(sameIgnoringCase(*windows, env("SystemRoot"))) << *windows;
  // The system directory must be the Windows directory plus "\system32", case ignored.
  EXPECT_TRUE(sameIgnoringCase(*system, *windows + "\\system32")) << *system;
}

TEST(WinSysinfoTest, EnvironmentReferencesExpand) {
  const std::wstring name = L"DRAVIX_EXPAND_TEST";
  ASSERT_TRUE(::SetEnvironmentVariableW(name.c_str(), L"C:\\Some Where"));
  // Longer than the first buffer: the size the call asks for is honoured.
  const std::string longValue(3000, 'v');
  ASSERT_TRUE(
      ::SetEnvironmentVariableW(L"DRAVIX_EXPAND_LONG", platform::win::wide(longValue).c_str()));
  auto windows = platform::windowsDirectory();
  ASSERT_TRUE(windows.ok());
  struct Case {
    std::string text;
    std::string want;
  };
  // The cases cover a plain reference and one in lower case, which still matches. They also
  // include a doubled long reference giving 3000 + 1 + 3000 = 6001 characters, an unset name left
  // as written, a lone percent sign and empty input.
  const Case cases[] = {
      {"%DRAVIX_EXPAND_TEST%\\x", "C:\\Some Where\\x"},
      {"%dravix_expand_test%", "C:\\Some Where"},
      {"%DRAVIX_EXPAND_LONG%|%DRAVIX_EXPAND_LONG%", longValue + "|" + longValue},
      {"%DRAVIX_NOT_SET_ANYWHERE%\\x", "%DRAVIX_NOT_SET_ANYWHERE%\\x"},
      {"100% sure", "100% sure"},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto got = platform::expandEnvironmentStrings(c.text);
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.text;
  }
  auto profile = platform::expandEnvironmentStrings("%systemroot%\\ServiceProfiles\\LocalService");
  ASSERT_TRUE(profile.ok());
  // The lower-case "%systemroot%" expands the same as SystemRoot.
  EXPECT_TRUE(sameIgnoringCase(*profile, *windows + "\\ServiceProfiles\\LocalService")) << *profile;
  ::SetEnvironmentVariableW(name.c_str(), nullptr);
  ::SetEnvironmentVariableW(L"DRAVIX_EXPAND_LONG", nullptr);
}

TEST(WinSysinfoTest, HostMemoryAndDisk) {
  auto host = platform::hostName();
  ASSERT_TRUE(host.ok()) << host.error().text();
  ASSERT_FALSE(host->empty());
  // The NetBIOS name is the DNS host name cut to 15 characters, upper-cased.
  EXPECT_TRUE(sameIgnoringCase(host->substr(0, 15), env("COMPUTERNAME")))
      << *host << " / " << env("COMPUTERNAME");

  auto memory = platform::memoryStatus();
  ASSERT_TRUE(memory.ok()) << memory.error().text();
  EXPECT_GT(memory->totalPhysical, 0u);
  EXPECT_LE(memory->availablePhysical, memory->totalPhysical);

  auto disk = platform::diskFreeSpace("C:\\");
  ASSERT_TRUE(disk.ok()) << disk.error().text();
  EXPECT_GT(disk->totalBytes, 0u);
  EXPECT_LE(disk->totalFreeBytes, disk->totalBytes);
  // A folder that does not exist makes the query fail; it does not fall back to the drive root.
  EXPECT_FALSE(platform::diskFreeSpace("C:\\no such folder\\").ok());
}

TEST(WinRandomTest, FillsWithFreshBytes) {
  auto a = platform::randomBytes(32), b = platform::randomBytes(32);
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_EQ(a->size(), 32u);
  // Two 32-byte draws agree by chance with probability 2^-256, so equal values mean the source is
  // not producing fresh bytes.
  EXPECT_NE(*a, *b);
  // A zero-length request succeeds with an empty vector.
  EXPECT_TRUE(platform::randomBytes(0)->empty());
  // A large request is filled to its end, not just its first chunk.
  std::vector<uint8_t> big(1 << 20, 0);
  // randomFill returns an error value, false on success.
  ASSERT_FALSE(platform::randomFill(big.data(), big.size()));
  std::size_t zerosAtEnd = 0;
  // Only the last 64 bytes are counted. If the fill stopped early they would all stay zero, while
  // random output leaves all 64 at zero only by negligible chance.
  for (std::size_t i = big.size() - 64; i < big.size(); ++i) zerosAtEnd += big[i] == 0;
  EXPECT_LT(zerosAtEnd, 64u);
}

}  // namespace
