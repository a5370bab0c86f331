// Programs of the simulated machine. A Windows image path runs a Linux
// executable, chosen in this order:
//   1. the one the machine's program map names for that path;
//   2. the file at the path itself when it is a Linux (ELF) executable, such
//      as a copy of the agent;
//   3. the fixture program a PE image names in its DOS stub (a "fixture
//      tag", below), wherever the image lies: copied, downloaded, renamed.
// The file at the Windows path stays what version and signature checks read.
//
//   <root>/programs.json   {"programs": {"<windows path, lower case>":
//                             {"path": "<windows path>", "exe": "<linux path>"}},
//                           "fixtures": {"<name>": "<linux path>"}}
//
// A fixture tag is the ASCII text "dravix-sim-program:<name>" followed by a
// NUL, somewhere in the DOS stub (between the 64-byte DOS header and the PE
// header). The stub is never run and is part of the signed bytes, so a tag
// written before signing leaves a valid image that signs and verifies as
// any other. Names are 1 to 64 of [A-Za-z0-9._-]. The Linux executable of a
// name comes from the "fixtures" table, which tests and simctl fill.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace platform::sim {

// Set for every process the sim starts: the Windows path of its image.
inline constexpr const char* kImageVariable = "DRAVIX_SIM_IMAGE";
// Set only for the process the service manager starts: the service name.
inline constexpr const char* kServiceVariable = "DRAVIX_SIM_SERVICE";
// Set for every process the sim starts: the user of its token, as its row in
// the process table names it (LocalSystem for what the service manager
// starts, the starter's for any other).
inline constexpr const char* kTokenVariable = "DRAVIX_SIM_TOKEN";

// Maps `windowsPath` (made absolute; compared ignoring case) to the Linux
// executable `linuxExe` (made absolute) on the selected machine.
base::Error addProgram(const std::string& windowsPath, const std::string& linuxExe);
base::Error removeProgram(const std::string& windowsPath);
// Windows path -> Linux executable.
base::Result<std::map<std::string, std::string>> listPrograms();

// The fixture tag's text before the name.
inline constexpr std::string_view kFixtureTagPrefix = "dravix-sim-program:";

// Runs `linuxExe` (made absolute) for every PE image tagged `name`.
base::Error addFixtureProgram(const std::string& name, const std::string& linuxExe);
// Fixture name -> Linux executable.
base::Result<std::map<std::string, std::string>> listFixturePrograms();

// The fixture name tagged in the DOS stub of the PE image that starts with
// `head` (the file's first bytes, at least up to its PE header); nullopt
// when `head` is no PE image or carries no valid tag.
std::optional<std::string> fixtureTag(std::string_view head);

// The Linux executable that runs for the image at `windowsPath`: the program
// map first, else the file itself when it is an ELF executable, else the
// fixture program of a tagged PE image. 2 or 3 when there is no such file,
// 193 when it is something the sim cannot run (also a tagged image whose
// name has no fixture program).
base::Result<std::string> programExecutable(const std::string& windowsPath);

// Ends this process with a Windows exit code. Linux keeps only the low byte
// of an exit status, so the whole code is left in the machine root for the
// process that waits (Process::exitCode reads it back); codes up to 255 need
// nothing else.
[[noreturn]] void exitWithCode(uint32_t code);

}  // namespace platform::sim
