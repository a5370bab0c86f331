// Programs of the simulated machine. A Windows image path runs a Linux
// executable: either one the machine's program map names for that path, or
// the file at the path itself when it is a Linux (ELF) executable, such as a
// copy of the agent. The file at the Windows path stays what version and
// signature checks read.
//
//   <root>/programs.json   {"programs": {"<windows path, lower case>":
//                             {"path": "<windows path>", "exe": "<linux path>"}}}
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "base/error.h"
#include "base/result.h"

namespace platform::sim {

// Set for every process the sim starts: the Windows path of its image.
inline constexpr const char* kImageVariable = "DRAVIX_SIM_IMAGE";
// Set only for the process the service manager starts: the service name.
inline constexpr const char* kServiceVariable = "DRAVIX_SIM_SERVICE";

// Maps `windowsPath` (made absolute; compared ignoring case) to the Linux
// executable `linuxExe` (made absolute) on the selected machine.
base::Error addProgram(const std::string& windowsPath, const std::string& linuxExe);
base::Error removeProgram(const std::string& windowsPath);
// Windows path -> Linux executable.
base::Result<std::map<std::string, std::string>> listPrograms();

// The Linux executable that runs for the image at `windowsPath`: the program
// map first, else the file itself when it is an ELF executable. 2 or 3 when
// there is no such file, 193 when it is something the sim cannot run.
base::Result<std::string> programExecutable(const std::string& windowsPath);

// Ends this process with a Windows exit code. Linux keeps only the low byte
// of an exit status, so the whole code is left in the machine root for the
// process that waits (Process::exitCode reads it back); codes up to 255 need
// nothing else.
[[noreturn]] void exitWithCode(uint32_t code);

}  // namespace platform::sim
