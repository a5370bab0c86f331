// The EXE policy check: the name and switch rules on their own, then whole
// policies, one change at a time from a policy that passes, and the check
// that decides when several fail.
#include "commands/software_policy.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using commands::softwareEXEPolicy;

// Maps a passing check to "ok", so each table row can name its expected outcome as one string
// whether the check passes or fails.
std::string text(const base::Error& err) { return err ? err.text() : "ok"; }

// A policy that passes every check. Each case starts from a fresh copy and changes one thing, so a
// failure points at the rule that change broke. The 64 registry view pairs with the program_files
// root here, and the path is one folder and an .exe file, the smallest count allowed.
softwareEXEPolicy installPolicy() {
  softwareEXEPolicy p;
  p.Action = "install";
  p.Version = "2.1.0";
  p.Size = 4096;
  p.SHA256 = std::string(64, 'a');
  p.Profile.Schema = 1;
  p.Profile.Scope = "machine";
  p.Profile.RegistryView = "64";
  p.Profile.UninstallKey = "Example App";
  p.Profile.InstallArgs = {"/S"};
  p.Profile.Uninstaller.Root = "program_files";
  p.Profile.Uninstaller.Path = {"Example App", "uninst.exe"};
  p.Profile.Uninstaller.Args = {"/S", "-quiet"};
  return p;
}

// Each name goes through validEXEPathPart alone. 80 characters pass and 81 fail. A leading dot,
// underscore, hyphen or space fails, while a leading digit passes. A trailing dot or space fails.
// Separators, colons, braces and non-ASCII bytes fail. Device names fail only as the whole name or
// before a dot, and COM or LPT must be followed by a single digit: COM10 and LPTX pass.
TEST(EXEPathPart, NamesAndReservedDevices) {
  const struct {
    std::string name;
    bool valid;
  } cases[] = {
      {"App", true},
      {"7-Zip", true},
      {"My App 2.0_x64-setup", true},
      {"a", true},
      {std::string(80, 'a'), true},
      {std::string(81, 'a'), false},
      {"", false},
      {".App", false},
      {"_App", false},
      {"-App", false},
      {" App", false},
      {"App.", false},
      {"App ", false},
      {"App\\Sub", false},
      {"App/Sub", false},
      {"..", false},
      {"App:1", false},
      {"{12345678-1234-1234-1234-123456789ABC}", false},
      {"Caf\xc3\xa9", false},  // letters are ASCII only
      {std::string("App\0x", 5), false},
      // Device names, alone or before a dot, in any letter case.
      {"CON", false},
      {"con", false},
      {"Con.txt", false},
      {"PRN", false},
      {"AUX", false},
      {"nul.anything.else", false},
      {"com1.setup", false},
      {"COM9", false},
      {"COM0", false},
      {"LpT1", false},
      {"LPT5.exe", false},
      // Names that only begin like a device name.
      {"CONSOLE", true},
      {"Contoso.App", true},
      {"COM", true},
      {"COM10", true},
      {"LPT", true},
      {"LPTX", true},
      {"COMA.exe", true},
      {"Auxiliary", true},
      {"NULL", true},
      {"PRN-tools", true},
      {"1CON", true},
  };
  // The name is printed in quotes so leading and trailing spaces show in a failure. The embedded
  // NUL case is built with an explicit length of 5, since a literal alone would end at the NUL.
  for (const auto& c : cases)
    EXPECT_EQ(commands::validEXEPathPart(c.name), c.valid) << '"' << c.name << '"';
}

// Lists go through validEXEArguments. A list holds one to eight switches. Each switch is a slash
// or a single hyphen, then a letter, then letters, digits, underscores or hyphens, up to 32
// characters after the mark. Values, dots, spaces and quotes are refused.
TEST(EXEArguments, SwitchLists) {
  // Exactly 32 characters: 'S' and 31 'x'. Appending one more gives the 33-character case, one
  // over the limit.
  const std::string name32 = "S" + std::string(31, 'x');  // a letter and 31 more
  const struct {
    std::string name;
    std::vector<std::string> list;
    bool valid;
  } cases[] = {
      {"one slash switch", {"/S"}, true},
      {"one hyphen switch", {"-S"}, true},
      {"digits, underscore and hyphen after the letter", {"/no_restart-2"}, true},
      {"eight switches", std::vector<std::string>(8, "/q"), true},
      {"a 32-character name", {"/" + name32}, true},
      {"an empty list", {}, false},
      {"nine switches", std::vector<std::string>(9, "/q"), false},
      {"a 33-character name", {"/" + name32 + "x"}, false},
      {"two hyphens", {"--x"}, false},
      {"a slash alone", {"/"}, false},
      {"a digit after the slash", {"/1"}, false},
      {"no leading mark", {"S"}, false},
      {"a backslash", {"\\S"}, false},
      {"an empty switch", {""}, false},
      {"a value after an equals sign", {"/D=C:\\App"}, false},
      {"a space inside", {"/S x"}, false},
      {"a quote inside", {"/S\""}, false},
      {"a dot inside", {"/log.txt"}, false},
      {"one bad switch among good ones", {"/S", "/norestart", "-"}, false},
  };
  // Cases are independent; the case name labels any failing expectation.
  for (const auto& c : cases) EXPECT_EQ(commands::validEXEArguments(c.list), c.valid) << c.name;
}

// Each case applies one change to installPolicy and expects either "ok" or the text of one error
// constant. The constants are copied into short locals only to keep the table rows short.
TEST(ValidateSoftwareEXEPolicy, EachCheckWithItsText) {
  const std::string metadata = commands::kInvalidEXEReleaseMetadata;
  const std::string profile = commands::kUnsupportedEXEDetectionProfile;
  const std::string arguments = commands::kInvalidEXEArguments;
  const std::string path = commands::kInvalidEXEUninstallPath;
  const std::string segment = commands::kInvalidEXEUninstallPathSegment;
  const std::string executable = commands::kEXEUninstallerNotExecutable;
  const struct {
    std::string name;
    std::function<void(softwareEXEPolicy&)> change;
    std::string want;
  } cases[] = {
      {"the sample install", [](auto&) {}, "ok"},
      {"remove", [](auto& p) { p.Action = "remove"; }, "ok"},
      {"repair", [](auto& p) { p.Action = "repair"; }, commands::kUnsupportedEXEOperation},
      {"an action in upper case", [](auto& p) { p.Action = "Install"; },
       commands::kUnsupportedEXEOperation},
      {"no action", [](auto& p) { p.Action = ""; }, commands::kUnsupportedEXEOperation},

      // Release metadata, for either action.
      {"size 1", [](auto& p) { p.Size = 1; }, "ok"},
      {"size at the limit", [](auto& p) { p.Size = 150000000; }, "ok"},
      {"size 0", [](auto& p) { p.Size = 0; }, metadata},
      {"a negative size", [](auto& p) { p.Size = -1; }, metadata},
      {"size over the limit", [](auto& p) { p.Size = 150000001; }, metadata},
      {"an upper-case digest", [](auto& p) { p.SHA256 = std::string(64, 'A'); }, metadata},
      {"a digest of 63 digits", [](auto& p) { p.SHA256 = std::string(63, 'a'); }, metadata},
      {"a digest of 65 digits", [](auto& p) { p.SHA256 = std::string(65, 'a'); }, metadata},
      {"a digest with a non-hex letter", [](auto& p) { p.SHA256 = std::string(63, 'a') + "g"; },
       metadata},
      {"no digest", [](auto& p) { p.SHA256 = ""; }, metadata},
      {"a remove without size and digest",
       [](auto& p) {
         // Remove still needs a size and a digest. Dropping both fails on metadata, so the release
         // fields are checked for both actions.
         p.Action = "remove";
         p.Size = 0;
         p.SHA256 = "";
       },
       metadata},
      {"two numbers", [](auto& p) { p.Version = "2.1"; }, "ok"},
      {"four numbers", [](auto& p) { p.Version = "10.0.19045.3803"; }, "ok"},
      {"a version of 32 characters",
       [](auto& p) { p.Version = std::string(15, '1') + "." + std::string(16, '2'); }, "ok"},
      {"a version of 33 characters",
       [](auto& p) { p.Version = std::string(16, '1') + "." + std::string(16, '2'); }, metadata},
      {"one number", [](auto& p) { p.Version = "2"; }, metadata},
      {"five numbers", [](auto& p) { p.Version = "1.2.3.4.5"; }, metadata},
      {"an empty number", [](auto& p) { p.Version = "1..2"; }, metadata},
      {"a trailing dot", [](auto& p) { p.Version = "1.2."; }, metadata},
      {"a leading dot", [](auto& p) { p.Version = ".1.2"; }, metadata},
      {"a leading v", [](auto& p) { p.Version = "v1.2"; }, metadata},
      {"a suffix", [](auto& p) { p.Version = "1.2-beta"; }, metadata},
      {"no version", [](auto& p) { p.Version = ""; }, metadata},
      {"a remove without version",
       [](auto& p) {
         // Remove also needs a version; only the action differs from the plain no-version case.
         p.Action = "remove";
         p.Version = "";
       },
       metadata},

      // The detection profile.
      {"schema 0", [](auto& p) { p.Profile.Schema = 0; }, profile},
      {"schema 2", [](auto& p) { p.Profile.Schema = 2; }, profile},
      {"user scope", [](auto& p) { p.Profile.Scope = "user"; }, profile},
      {"a scope in other letter case", [](auto& p) { p.Profile.Scope = "Machine"; }, profile},
      {"view 86", [](auto& p) { p.Profile.RegistryView = "86"; }, profile},
      {"no view", [](auto& p) { p.Profile.RegistryView = ""; }, profile},
      {"key CON", [](auto& p) { p.Profile.UninstallKey = "CON"; }, profile},
      {"key com1.setup", [](auto& p) { p.Profile.UninstallKey = "com1.setup"; }, profile},
      {"key App.", [](auto& p) { p.Profile.UninstallKey = "App."; }, profile},
      {"no key", [](auto& p) { p.Profile.UninstallKey = ""; }, profile},
      {"a key with a backslash", [](auto& p) { p.Profile.UninstallKey = "App\\..\\Other"; },
       profile},
      {"a product code in braces",
       [](auto& p) { p.Profile.UninstallKey = "{12345678-1234-1234-1234-123456789ABC}"; }, "ok"},
      {"a product code in lower case",
       [](auto& p) { p.Profile.UninstallKey = "{12345678-abcd-1234-1234-123456789abc}"; }, "ok"},
      {"a product code without braces is a plain name",
       [](auto& p) { p.Profile.UninstallKey = "12345678-1234-1234-1234-123456789ABC"; }, "ok"},
      {"a product code with one brace",
       [](auto& p) { p.Profile.UninstallKey = "{12345678-1234-1234-1234-123456789ABC"; }, profile},
      {"a product code with a group too short",
       [](auto& p) { p.Profile.UninstallKey = "{1234567-1234-1234-1234-123456789ABC0}"; }, profile},
      {"a key ending in _is1", [](auto& p) { p.Profile.UninstallKey = "Example_is1"; }, "ok"},

      // Switches.
      {"no install switches", [](auto& p) { p.Profile.InstallArgs = {}; }, arguments},
      {"an install switch of two hyphens", [](auto& p) { p.Profile.InstallArgs = {"--x"}; },
       arguments},
      {"an install switch with a 33-character name",
       [](auto& p) { p.Profile.InstallArgs = {"/S" + std::string(32, 'x')}; }, arguments},
      {"no uninstall switches", [](auto& p) { p.Profile.Uninstaller.Args = {}; }, arguments},
      {"an uninstall switch with a path",
       [](auto& p) {
         // The first switch is valid, but the second carries a value with a path, which fails the
         // whole list.
         p.Profile.Uninstaller.Args = {"/S", "/D=C:\\x"};
       },
       arguments},

      // Root and number of segments.
      {"the 32-bit view with program_files", [](auto& p) { p.Profile.RegistryView = "32"; }, path},
      {"the 32-bit view with program_files_x86",
       [](auto& p) {
         // View 32 passes only with program_files_x86, and view 64 only with program_files. This
         // is the one view-32 pairing that passes.
         p.Profile.RegistryView = "32";
         p.Profile.Uninstaller.Root = "program_files_x86";
       },
       "ok"},
      {"the 64-bit view with program_files_x86",
       [](auto& p) { p.Profile.Uninstaller.Root = "program_files_x86"; }, path},
      {"no root", [](auto& p) { p.Profile.Uninstaller.Root = ""; }, path},
      {"one segment", [](auto& p) { p.Profile.Uninstaller.Path = {"uninst.exe"}; }, path},
      {"no segments", [](auto& p) { p.Profile.Uninstaller.Path = {}; }, path},
      {"five segments",
       [](auto& p) {
         // Five segments, four folders and the file, is the most allowed; the six-segment case
         // next fails on the path.
         p.Profile.Uninstaller.Path = {"A", "B", "C", "D", "uninst.exe"};
       },
       "ok"},
      {"six segments",
       [](auto& p) { p.Profile.Uninstaller.Path = {"A", "B", "C", "D", "E", "uninst.exe"}; }, path},

      // Each segment.
      {"a parent segment",
       [](auto& p) {
         // The parent name fails as a segment rather than on the count, because three segments are
         // within two to five.
         p.Profile.Uninstaller.Path = {"App", "..", "uninst.exe"};
       },
       segment},
      {"an empty segment",
       [](auto& p) {
         // An empty folder name fails as a segment, which means the count check has accepted two
         // segments.
         p.Profile.Uninstaller.Path = {"", "uninst.exe"};
       },
       segment},
      {"a segment holding a separator",
       [](auto& p) {
         p.Profile.Uninstaller.Path = {"App\\Sub", "uninst.exe"};
       },
       segment},
      {"a device-name folder",
       [](auto& p) {
         // Device names are refused in folder segments too, and in lower case.
         p.Profile.Uninstaller.Path = {"aux", "uninst.exe"};
       },
       segment},
      {"a device-name file",
       [](auto& p) {
         // nul.exe is a device name before a dot, so it fails as a segment, even though it ends in
         // .exe.
         p.Profile.Uninstaller.Path = {"App", "nul.exe"};
       },
       segment},
      {"a file name ending in a space",
       [](auto& p) {
         // The trailing space makes the segment invalid, although the name otherwise ends in .exe.
         p.Profile.Uninstaller.Path = {"App", "uninst.exe "};
       },
       segment},

      // The file name.
      {"an upper-case extension",
       [](auto& p) {
         // The extension match ignores letter case; UNINST.EXE passes.
         p.Profile.Uninstaller.Path = {"App", "UNINST.EXE"};
       },
       "ok"},
      {"a text file",
       [](auto& p) {
         p.Profile.Uninstaller.Path = {"App", "uninst.txt"};
       },
       executable},
      {"a name with .exe inside",
       [](auto& p) {
         // Only the final extension counts, so .exe followed by .bat is refused.
         p.Profile.Uninstaller.Path = {"App", "uninst.exe.bat"};
       },
       executable},
      {"a name without an extension",
       [](auto& p) {
         p.Profile.Uninstaller.Path = {"App", "uninstexe"};
       },
       executable},
      {"a folder that ends in .exe and a file that does not",
       [](auto& p) {
         // Only the last segment must end in .exe; a folder with that ending does not count.
         p.Profile.Uninstaller.Path = {"App.exe", "uninst"};
       },
       executable},
  };
  // Every case works on its own copy, so no change leaks into the next case.
  for (const auto& c : cases) {
    softwareEXEPolicy p = installPolicy();
    c.change(p);
    EXPECT_EQ(text(commands::validateSoftwareEXEPolicy(p)), c.want) << c.name;
  }
}

// The expected order is: action, release metadata, detection profile, switches, root and segment
// count, each segment's name, then the file's extension. Each case breaks one check and a later
// one, and the earlier one's text must win.
TEST(ValidateSoftwareEXEPolicy, TheEarlierCheckDecides) {
  // Each case breaks two checks; the text is the earlier one's.
  const struct {
    std::string name;
    std::function<void(softwareEXEPolicy&)> change;
    std::string want;
  } cases[] = {
      {"action before metadata",
       [](auto& p) {
         // upgrade is not a known action, and size 0 would fail metadata; the operation text is
         // reported.
         p.Action = "upgrade";
         p.Size = 0;
       },
       commands::kUnsupportedEXEOperation},
      {"metadata before the profile",
       [](auto& p) {
         // A one-number version fails metadata, and schema 2 would fail the profile; metadata is
         // reported.
         p.Version = "2";
         p.Profile.Schema = 2;
       },
       commands::kInvalidEXEReleaseMetadata},
      {"detection before switches",
       [](auto& p) {
         // CON fails detection, and an empty install list would fail switches; detection is
         // reported.
         p.Profile.UninstallKey = "CON";
         p.Profile.InstallArgs = {};
       },
       commands::kUnsupportedEXEDetectionProfile},
      {"switches before the root",
       [](auto& p) {
         p.Profile.Uninstaller.Args = {"--x"};
         // The x86 root with view 64 would fail the path check, but the switch text comes first.
         p.Profile.Uninstaller.Root = "program_files_x86";
       },
       commands::kInvalidEXEArguments},
      {"the number of segments before their names",
       [](auto& p) { p.Profile.Uninstaller.Path = {"CON", "A", "B", "C", "D", "u.exe"}; },
       commands::kInvalidEXEUninstallPath},
      {"segment names before the extension",
       [](auto& p) {
         // App. fails as a segment, and .txt would fail the extension; the segment text is
         // reported.
         p.Profile.Uninstaller.Path = {"App.", "uninst.txt"};
       },
       commands::kInvalidEXEUninstallPathSegment},
  };
  for (const auto& c : cases) {
    softwareEXEPolicy p = installPolicy();
    c.change(p);
    EXPECT_EQ(text(commands::validateSoftwareEXEPolicy(p)), c.want) << c.name;
  }
}

// validateSoftwareEXEProfile takes only the profile, so the size of 0 cannot affect it. The
// executable check, on the other hand, belongs to the profile check.
TEST(ValidateSoftwareEXEProfile, GivesTheProfileVerdictOnItsOwn) {
  // The profile check does not look at the policy around it: a profile
  // taken from a policy with broken metadata still passes.
  softwareEXEPolicy p = installPolicy();
  p.Size = 0;
  EXPECT_EQ(text(commands::validateSoftwareEXEProfile(p.Profile)), "ok");
  // Changing only the last segment gives the not-executable text, which shows the extension rule
  // is part of the profile verdict.
  p.Profile.Uninstaller.Path.back() = "uninst.msi";
  EXPECT_EQ(text(commands::validateSoftwareEXEProfile(p.Profile)),
            commands::kEXEUninstallerNotExecutable);
}

}  // namespace
