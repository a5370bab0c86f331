// Free text the diagnostics take from the system (registry strings, adapter
// and account names, event providers, log lines) is sanitised before it
// goes into a report, and log lines are filtered: only lines about updates
// and errors, none that may carry a credential, long token-like runs masked.
//
// Every scanner here is linear in its input: the text comes from the
// machine, not from us.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace diagnostics {

inline constexpr std::size_t kDiagnosticTextLimit = 256;
// Runs of this many token characters or more are masked.
inline constexpr std::size_t kTokenRunLength = 48;
inline constexpr const char* kRedacted = "[redacted]";

// The text without control characters (U+0000-U+001F, U+007F-U+009F), cut
// to its first 256 bytes, then without every byte that is not part of a
// valid UTF-8 sequence (a character split by the cut goes too), and without
// a control character that invalid bytes formed once the ones between them
// were removed.
std::string diagnosticText(std::string_view text);

// The text in lower case as far as matching ASCII words needs it: A-Z, and
// the two characters whose lower case is an ASCII letter (the Kelvin sign,
// "k", and the capital I with dot above, "i"); every other byte unchanged.
std::string lowerForMatching(std::string_view text);

// True when the line, in lower case, contains "update", "install", "error",
// "failed" or "denied".
bool relevantLogLine(std::string_view line);

// True when the line contains, ignoring case, one of the words "password",
// "passwd", "token", "secret", "authorization", "cookie", "key_pair",
// "private" + any one character + "key", "encrypted_password", "salt",
// "signature". Case folds as Unicode simple folding does for these words:
// the Kelvin sign is a "k" and the long s an "s". A byte that is not valid
// UTF-8 counts as one character.
bool sensitiveLogLine(std::string_view line);

// Every run of 48 or more characters from A-Z, a-z, 0-9, "+", "/", "=",
// "_" and "-" replaced by "[redacted]".
std::string maskTokenRuns(std::string_view line);

// Lines kept of one RustDesk log.
inline constexpr std::size_t kLogLinesPerFile = 20;

// The kept lines of a log's tail, in file order: lines ended by a line feed
// (a carriage return before it removed), the update-related ones that name
// nothing sensitive, token runs masked and sanitised, the last 20 of them.
// `cutFirst` when the tail does not start at the beginning of the file: its
// first line may be cut and is dropped.
std::vector<std::string> updateLogTailLines(std::string_view tail, bool cutFirst);

}  // namespace diagnostics
