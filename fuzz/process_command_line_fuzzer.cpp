// libFuzzer target: the command line of another process read from a native
// answer (the counted UTF-16 string and its text) over arbitrary bytes.
// The first four input bytes choose the length the system claims to have
// returned; the rest is the answer, which lay at a fixed address. A refusal
// must be one of the two fixed texts; an accepted answer must have had its
// text inside the returned bytes, give at least one argument, valid UTF-8
// throughout, and arguments after the first that survive quoting and
// splitting again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "platform/command_line.h"
#include "rustdesk_update/process_command_line.h"

namespace {

constexpr uint64_t kBase = 0x00007ff612340000;

bool validUtf8(const std::string& s) {
  static constexpr uint32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    const std::size_t extra = c < 0x80   ? 0
                              : c < 0xC0 ? 4
                              : c < 0xE0 ? 1
                              : c < 0xF0 ? 2
                              : c < 0xF8 ? 3
                                         : 4;
    if (extra == 4 || i + extra >= s.size() + (extra == 0 ? 1 : 0)) return false;
    uint32_t cp = c & (extra == 0 ? 0x7F : 0xFF >> (extra + 2));
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if (cp < kMinimum[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  uint32_t claimed = 0;
  std::memcpy(&claimed, data, 4);
  const std::vector<uint8_t> answer(data + 4, data + size);
  // Around the answer's size, so both sides of the bound are reached.
  const uint32_t returned = claimed % static_cast<uint32_t>(answer.size() + 8);

  auto r = rustdesk_update::commandLineArguments(answer, returned, kBase);
  if (!r.ok()) {
    const std::string text = r.error().text();
    if (text != rustdesk_update::kInvalidCommandLineBuffer &&
        text != rustdesk_update::kInvalidProcessCommandLine)
      std::abort();
    return 0;
  }
  uint16_t length = 0;
  uint64_t address = 0;
  std::memcpy(&length, answer.data(), 2);
  std::memcpy(&address, answer.data() + 8, 8);
  if (returned > answer.size() || length == 0 || length % 2 != 0 || address < kBase ||
      address - kBase > returned || returned - (address - kBase) < length)
    std::abort();
  const std::vector<std::string>& args = *r;
  if (args.empty()) std::abort();
  for (const auto& a : args)
    if (!validUtf8(a)) std::abort();
  std::string line = "program";
  for (std::size_t i = 1; i < args.size(); ++i)
    line += " " + platform::quoteCommandLineArgument(args[i]);
  const auto again = platform::splitCommandLine(line);
  if (std::vector<std::string>(again.begin() + 1, again.end()) !=
      std::vector<std::string>(args.begin() + 1, args.end()))
    std::abort();
  return 0;
}
