// Windows command lines: one string that the started program splits into
// arguments by fixed rules (those of CommandLineToArgvW and the C runtime).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace platform {

// One argument as the splitter below reads it back: quoted when it is empty
// or holds a space, tab or quote; backslashes are doubled only before a quote
// (and before the closing quote).
inline std::string quoteCommandLineArgument(const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') backslashes = backslashes * 2 + 1;
    out.append(backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

// Splits a command line into arguments. The first argument (the program) ends
// at the first space or tab outside quotes and takes backslashes literally;
// the others follow the backslash and quote rules.
inline std::vector<std::string> splitCommandLine(const std::string& line) {
  std::vector<std::string> out;
  std::size_t i = 0, n = line.size();
  // The program name.
  {
    std::string arg;
    bool quoted = false;
    for (; i < n; ++i) {
      char c = line[i];
      if (c == '"') {
        quoted = !quoted;
        continue;
      }
      if (!quoted && (c == ' ' || c == '\t')) break;
      arg += c;
    }
    out.push_back(arg);
  }
  for (;;) {
    while (i < n && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= n) break;
    std::string arg;
    bool quoted = false;
    while (i < n) {
      char c = line[i];
      if (!quoted && (c == ' ' || c == '\t')) break;
      if (c == '\\') {
        std::size_t count = 0;
        while (i < n && line[i] == '\\') ++count, ++i;
        if (i < n && line[i] == '"') {
          arg.append(count / 2, '\\');
          if (count % 2 == 1) {
            arg += '"';
            ++i;
          }
        } else {
          arg.append(count, '\\');
        }
        continue;
      }
      if (c == '"') {
        // A doubled quote inside quotes is a literal quote.
        if (quoted && i + 1 < n && line[i + 1] == '"') {
          arg += '"';
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      arg += c;
      ++i;
    }
    out.push_back(arg);
  }
  return out;
}

}  // namespace platform
