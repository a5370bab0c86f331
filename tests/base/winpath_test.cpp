/*
 * Table-driven tests fix the behaviour of the Windows path helpers. absolute() resolves a path
 * against a current directory and either returns a full path or refuses with a fixed text.
 * parent(), baseName(), volumeRoot() and isAbsolute() read a path purely as text, join() glues
 * parts with one backslash, equalFold() compares names ignoring letter case, and
 * isReservedDeviceName() spots device names. One test chains absolute() and parent() to show that
 * repeated parent() calls settle on volumeRoot().
 */
#include "base/winpath.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace wp = base::winpath;

// Every case must resolve. The expected strings show separators turned into backslashes, repeated
// separators collapsed, "." dropped, ".." stopping at the root, and a trailing separator kept only
// on a root. For example, "C:\\a\\..\\..\\..\\b" pops "a", the two further ".." find nothing above
// "C:\\", and "C:\\b" is left.
TEST(WinPath, AbsoluteResolvesLikeTheSystem) {
  struct Case {
    std::string path, cwd, want;
  };
  const std::string cwd = "C:\\data\\dir";
  // Drive-relative paths use the current directory only when its drive matches, compared ignoring
  // case and keeping the directory's spelling; otherwise they use the drive's root. Final
  // components lose trailing dots and spaces, so "file.txt. . " becomes "file.txt". Inner
  // components keep "..." and a trailing space, but "a." drops its dot. "\\\\?\\" paths pass
  // untouched, while "\\\\.\\" paths are still normalized.
  const std::vector<Case> cases = {
      {"C:\\a\\b", cwd, "C:\\a\\b"},
      {"c:/a//b/", cwd, "c:\\a\\b"},
      {"C:\\a\\.\\b\\.", cwd, "C:\\a\\b"},
      {"C:\\a\\..\\..\\..\\b", cwd, "C:\\b"},  // ".." stops at the root
      {"C:\\", cwd, "C:\\"},
      {"C:\\..", cwd, "C:\\"},
      {"C:/", cwd, "C:\\"},
      // Relative to the current directory.
      {"x\\y", cwd, "C:\\data\\dir\\x\\y"},
      {".", cwd, "C:\\data\\dir"},
      {"..\\..\\..\\x", cwd, "C:\\x"},
      {"x", "C:\\data\\", "C:\\data\\x"},
      {"x", "C:/data/./sub/..", "C:\\data\\x"},
      {"x", "C:\\", "C:\\x"},
      // Rooted: the current directory's root.
      {"\\x", cwd, "C:\\x"},
      {"/x/../y", cwd, "C:\\y"},
      {"\\x", "\\\\srv\\share\\dir", "\\\\srv\\share\\x"},
      // Drive-relative: the current directory when on that drive, else the root.
      {"C:", cwd, "C:\\data\\dir"},
      {"C:x", "c:\\data", "c:\\data\\x"},
      {"c:..", cwd, "C:\\data"},
      {"D:x", cwd, "D:\\x"},
      {"D:", cwd, "D:\\"},
      {"D:x", "\\\\srv\\share\\dir", "D:\\x"},
      // UNC: the share is the root.
      {"\\\\srv\\share\\a\\..\\..\\b", cwd, "\\\\srv\\share\\b"},
      {"//srv/share", cwd, "\\\\srv\\share\\"},
      {"\\\\srv\\share\\", cwd, "\\\\srv\\share\\"},
      {"x", "\\\\srv\\share", "\\\\srv\\share\\x"},
      // Trailing dots and spaces.
      {"C:\\a\\file.txt. . ", cwd, "C:\\a\\file.txt"},
      {"C:\\a.\\b", cwd, "C:\\a\\b"},
      {"C:\\a..\\b", cwd, "C:\\a..\\b"},
      {"C:\\a\\...", cwd, "C:\\a"},
      {"C:\\a\\...\\b", cwd, "C:\\a\\...\\b"},
      {"C:\\a \\", cwd, "C:\\a "},
      {"C:\\a \\b", cwd, "C:\\a \\b"},
      // Device paths.
      {"\\\\?\\C:\\a\\..\\b.", cwd, "\\\\?\\C:\\a\\..\\b."},
      {"\\\\.\\pipe\\x\\..\\y", cwd, "\\\\.\\pipe\\y"},
      {"//./C:/a", cwd, "\\\\.\\C:\\a"},
      {"x", "\\\\?\\C:\\data", "\\\\?\\C:\\data\\x"},
      // Non-ASCII components pass through.
      {"Gr\xc3\xbc\xc3\x9f"
       "e\\..\\\xe6\x97\xa5\xe6\x9c\xac",
       cwd, "C:\\data\\dir\\\xe6\x97\xa5\xe6\x9c\xac"},
  };
  // ASSERT_TRUE ends the whole test at the first refusal, so *got is only read from a successful
  // result; SCOPED_TRACE names the failing path and directory.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " in " + c.cwd);
    auto got = wp::absolute(c.path, c.cwd);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
}

// An embedded NUL is built with the length-taking string constructor, because a plain literal
// would end at the NUL.
TEST(WinPath, AbsoluteRefusesWhatHasNoFullPath) {
  struct Case {
    std::string path, cwd, why;
  };
  // A relative, rooted, drive-relative or empty current directory is refused, but only when the
  // path needs one; the check after the loop shows that an absolute path with an empty directory
  // still resolves.
  const std::vector<Case> cases = {
      {"", "C:\\", "empty path"},
      {std::string("C:\\a\0b", 6), "C:\\", "path contains a NUL character"},
      {"x", std::string("C:\\a\0", 5), "path contains a NUL character"},
      {"x", "data", "current directory is not absolute"},
      {"x", "\\data", "current directory is not absolute"},
      {"x", "C:data", "current directory is not absolute"},
      {"x", "", "current directory is not absolute"},
      {"\\\\srv", "C:\\", "UNC path needs a server and a share"},
      {"\\\\srv\\", "C:\\", "UNC path needs a server and a share"},
      {"\\\\", "C:\\", "UNC path needs a server and a share"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = wp::absolute(c.path, c.cwd);
    // ASSERT_FALSE stops the test before error() could be read from a success.
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), c.why);
  }
  // An absolute path needs no current directory at all.
  EXPECT_TRUE(wp::absolute("C:\\a", "").ok());
}

// These functions read text only, so ".." comes back as a base name and a path must go through
// absolute() before it is walked. parent() keeps the caller's separators ("//srv/share/a" gives
// "//srv/share/"), and a root is its own parent. volumeRoot() always answers in backslashes with a
// trailing one, and it is empty exactly in the rows where isAbsolute() is false.
TEST(WinPath, ParentBaseNameAndRoots) {
  struct Case {
    std::string path, parent, base, root;
    bool absolute;
  };
  const std::vector<Case> cases = {
      {"C:\\a\\b", "C:\\a", "b", "C:\\", true},
      {"C:\\a\\b.txt\\", "C:\\a", "b.txt", "C:\\", true},
      {"C:\\a", "C:\\", "a", "C:\\", true},
      {"C:\\", "C:\\", "", "C:\\", true},
      {"C:\\\\a", "C:\\", "a", "C:\\", true},
      {"C:\\a\\\\b", "C:\\a", "b", "C:\\", true},
      {"C:/a/b", "C:/a", "b", "C:\\", true},
      {"d:/", "d:/", "", "d:\\", true},
      {"C:\\a\\..", "C:\\a", "..", "C:\\", true},  // text only: resolve first
      {"\\\\srv\\share\\a\\b", "\\\\srv\\share\\a", "b", "\\\\srv\\share\\", true},
      {"\\\\srv\\share\\a", "\\\\srv\\share\\", "a", "\\\\srv\\share\\", true},
      {"\\\\srv\\share\\", "\\\\srv\\share\\", "", "\\\\srv\\share\\", true},
      {"\\\\srv\\share", "\\\\srv\\share", "", "\\\\srv\\share\\", true},
      {"//srv/share/a", "//srv/share/", "a", "\\\\srv\\share\\", true},
      {"\\\\?\\C:\\a", "\\\\?\\C:\\", "a", "\\\\?\\C:\\", true},
      {"\\\\?\\UNC\\srv\\share\\a", "\\\\?\\UNC\\srv\\share\\", "a", "\\\\?\\UNC\\srv\\share\\",
       true},
      {"\\\\srv", "\\\\srv", "", "", false},
      {"C:a\\b", "C:a", "b", "", false},
      {"C:a", "C:", "a", "", false},
      {"C:", "C:", "", "", false},
      {"\\a\\b", "\\a", "b", "", false},
      {"\\a", "\\", "a", "", false},
      {"a\\b", "a", "b", "", false},
      {"a", "", "a", "", false},
      {"", "", "", "", false},
      {"1:\\a", "1:", "a", "", false},  // not a drive letter
  };
  // One row fixes the answers of all four functions for the same path.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(wp::parent(c.path), c.parent);
    EXPECT_EQ(wp::baseName(c.path), c.base);
    EXPECT_EQ(wp::volumeRoot(c.path), c.root);
    EXPECT_EQ(wp::isAbsolute(c.path), c.absolute);
  }
}

// The ancestor walk of a path check: parent() must reach a fixed point, the
// volume root, for every absolute path, however it is spelled.
TEST(WinPath, WalkingUpEndsAtTheVolumeRoot) {
  // Paths are resolved first because parent() is textual. Each iteration climbs one level until
  // parent() returns its input, and the bound of 10 steps turns a walk that never settles into a
  // failure rather than a hang. "C:\\a\\b\\c" takes three steps: "C:\\a\\b", "C:\\a", then "C:\\".
  for (std::string p : {"C:\\a\\b\\c", "C:\\a\\b\\c\\\\", "\\\\srv\\share\\x\\y", "C:\\"}) {
    SCOPED_TRACE(p);
    auto full = wp::absolute(p, "C:\\");
    ASSERT_TRUE(full.ok());
    std::string cur = *full;
    int steps = 0;
    while (wp::parent(cur) != cur) {
      cur = wp::parent(cur);
      ASSERT_LT(++steps, 10);
    }
    // The fixed point must equal volumeRoot() of the same resolved path, so both functions spell a
    // root the same way.
    EXPECT_EQ(cur, wp::volumeRoot(*full));
  }
}

// Only the seam between the two parts is touched. A trailing backslash on the left or leading
// separators on the right collapse into one backslash, but a left part ending in "/" keeps it
// ("C:\\a/" + "//b" gives "C:\\a/b"). A bare "C:" gets no separator, an empty side yields the
// other part, and ".." is not resolved.
TEST(WinPath, JoinUsesOneBackslash) {
  struct Case {
    std::string a, b, want;
  };
  const std::vector<Case> cases = {
      {"C:\\a", "b", "C:\\a\\b"},
      {"C:\\a\\", "b", "C:\\a\\b"},
      {"C:\\a", "\\b", "C:\\a\\b"},
      {"C:\\a/", "//b", "C:\\a/b"},
      {"C:\\", "b", "C:\\b"},
      {"C:", "b", "C:b"},
      {"", "b", "b"},
      {"a", "", "a"},
      {"a", "\\", "a"},
      {"a", "b\\c", "a\\b\\c"},
      {"a", "..", "a\\.."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " + " + c.b);
    EXPECT_EQ(wp::join(c.a, c.b), c.want);
  }
  EXPECT_EQ(wp::join("C:\\Program Files", "dRAVix", "Agent", "dravix-agent.exe"),
            "C:\\Program Files\\dRAVix\\Agent\\dravix-agent.exe");
}

// Letters fold one code point to one across several scripts, so "SS" never matches a single
// letter. Bytes that are not valid UTF-8 (cut, overlong or stray) compare only exactly, and slash
// and backslash stay different characters. Each pair is checked in both orders to prove the
// comparison symmetric.
TEST(WinPath, EqualFoldComparesLettersIgnoringCase) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  const std::vector<Case> cases = {
      {"C:\\Program Files\\X", "c:\\PROGRAM FILES\\x", true},
      {"", "", true},
      {"\xc3\x84pfel", "\xc3\xa4PFEL", true},  // Ä ä
      {"\xc3\x89"
       "cole",
       "\xc3\xa9"
       "COLE",
       true},                          // É é
      {"\xc5\xb8", "\xc3\xbf", true},  // Ÿ ÿ
      {"\xc5\x81\xc3\xb3"
       "d\xc5\xba",
       "\xc5\x82\xc3\x93"
       "D\xc5\xb9",
       true},                                                          // Łódź
      {"\xd0\x9f\xd1\x80\xd0\xb8", "\xd0\xbf\xd0\xa0\xd0\x98", true},  // При
      {"\xd0\x81", "\xd1\x91", true},                                  // Ё ё
      {"\xce\xa3\xce\x9f\xce\xa6", "\xcf\x83\xce\xbf\xcf\x86", true},  // ΣΟΦ σοφ
      {"\xce\xa3", "\xcf\x82", true},                                  // Σ final ς
      {"\xff", "\xff", true},                                          // invalid bytes: exact
      {"a", "b", false},
      {"abc", "ab", false},
      {"ab", "abc", false},
      {"\xc3\x97", "\xc3\xb7", false},  // × ÷ are not letters
      {"\xc4\xb1", "I", false},         // dotless i stays apart
      {"\xc3\x9f", "SS", false},        // ß has no simple upper case
      {"\xff", "\xfe", false},
      {"\xc3", "\xc3\x84", false},  // cut sequence
      {"\xc0\x81", "A", false},     // overlong "A"
      {"a/b", "a\\b", false},       // names, not paths
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    EXPECT_EQ(wp::equalFold(c.a, c.b), c.equal);
    EXPECT_EQ(wp::equalFold(c.b, c.a), c.equal);
  }
}

// The stem matches ignoring case, and COM and LPT need exactly one digit from 0 to 9 or one of the
// multibyte digits accepted below. A name is reserved when the stem is the whole name or is
// followed by a dot or by spaces; a longer stem, any other following byte, or a prefix makes it
// ordinary.
TEST(WinPath, ReservedDeviceNames) {
  struct Case {
    std::string name;
    bool reserved;
  };
  const std::vector<Case> cases = {
      {"CON", true},          {"con", true},
      {"Con.txt", true},      {"NUL.", true},
      {"aux.tar.gz", true},   {"PRN", true},
      {"COM0", true},         {"com9.log", true},
      {"LPT1", true},         {"lpt0", true},
      {"CON ", true},         {"NUL .txt", true},
      {"COM\xc2\xb9", true},  {"LPT\xc2\xb3.x", true},
      {"CONX", false},        {"CON1", false},
      {"COM", false},         {"COM10", false},
      {"LPTX", false},        {"console", false},
      {"xCON", false},        {"", false},
      {"CO", false},          {"CON_", false},
      {"COM\xc2\xb4", false}, {"NUL\n", false},
      {"COM\xc2", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(wp::isReservedDeviceName(c.name), c.reserved);
  }
}

}  // namespace
