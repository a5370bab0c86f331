#include "rustdesk_update/process_command_line.h"

#include <cstring>

#include "platform/command_line.h"

namespace rustdesk_update {

namespace {

void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// UTF-16LE bytes (an even count) as UTF-8; an unpaired surrogate becomes
// U+FFFD.
std::string utf8FromUtf16(const uint8_t* bytes, std::size_t count) {
  std::string out;
  const std::size_t units = count / 2;
  auto unit = [&](std::size_t i) {
    return static_cast<uint32_t>(bytes[2 * i]) | (static_cast<uint32_t>(bytes[2 * i + 1]) << 8);
  };
  for (std::size_t i = 0; i < units; ++i) {
    uint32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
      const uint32_t low = unit(i + 1);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        appendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        ++i;
        continue;
      }
    }
    if (u >= 0xD800 && u <= 0xDFFF) u = 0xFFFD;
    appendUtf8(out, u);
  }
  return out;
}

}  // namespace

base::Result<std::vector<std::string>> commandLineArguments(std::span<const uint8_t> buffer,
                                                            uint32_t returned,
                                                            uint64_t bufferAddress) {
  if (returned < kMinCommandLineInformationBytes || returned > buffer.size())
    return base::Error::New(kInvalidCommandLineBuffer);
  uint16_t length = 0;
  uint64_t address = 0;
  std::memcpy(&length, buffer.data(), sizeof length);
  std::memcpy(&address, buffer.data() + 8, sizeof address);
  // The text must start inside the returned bytes and end inside them.
  if (length == 0 || length % 2 != 0 || address < bufferAddress ||
      address - bufferAddress > returned || returned - (address - bufferAddress) < length)
    return base::Error::New(kInvalidProcessCommandLine);
  const std::size_t offset = static_cast<std::size_t>(address - bufferAddress);
  return platform::splitCommandLine(utf8FromUtf16(buffer.data() + offset, length));
}

}  // namespace rustdesk_update
