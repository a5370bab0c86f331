// The command line of another process as the native query answers it: a
// counted UTF-16 string followed by its text, checked on the raw bytes
// before anything is read, then split by the Windows rules.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"

namespace rustdesk_update {

inline constexpr const char* kInvalidCommandLineBuffer = "invalid command-line buffer";
inline constexpr const char* kInvalidProcessCommandLine = "invalid process command line";

// The counted string (x64 layout): byte length, maximum length, padding,
// the text's address.
inline constexpr uint32_t kMinCommandLineInformationBytes = 16;

// The arguments in a native command-line answer: `buffer` holds the answer,
// of which the system reported `returned` bytes, and lay at
// `bufferAddress` when the system filled it (the counted string's text
// address points into it). Refuses a short or overlong answer ("invalid
// command-line buffer") and a counted string that is empty, odd or not
// wholly inside the returned bytes ("invalid process command line"). The
// text is UTF-16LE; an unpaired surrogate becomes U+FFFD.
base::Result<std::vector<std::string>> commandLineArguments(std::span<const uint8_t> buffer,
                                                            uint32_t returned,
                                                            uint64_t bufferAddress);

}  // namespace rustdesk_update
