/*
 * Reads the counted string's byte length and text address from a native command-line answer,
 * checks that the text lies wholly within the returned bytes, converts it from UTF-16LE and splits
 * it into arguments.
 */
#include "rustdesk_update/process_command_line.h"

#include <cstring>

#include "base/encoding.h"
#include "platform/command_line.h"

namespace rustdesk_update {

base::Result<std::vector<std::string>> commandLineArguments(std::span<const uint8_t> buffer,
                                                            uint32_t returned,
                                                            uint64_t bufferAddress) {
  if (returned < kMinCommandLineInformationBytes || returned > buffer.size())
    return base::Error::New(kInvalidCommandLineBuffer);
  uint16_t length = 0;
  uint64_t address = 0;
  std::memcpy(&length, buffer.data(), sizeof length);
  // The address follows the two 16-bit lengths and padding, at offset 8.
  std::memcpy(&address, buffer.data() + 8, sizeof address);
  // The text must start inside the returned bytes and end inside them.
  if (length == 0 || length % 2 != 0 || address < bufferAddress ||
      address - bufferAddress > returned || returned - (address - bufferAddress) < length)
    return base::Error::New(kInvalidProcessCommandLine);
  // Example: bufferAddress 0x1000, address 0x1010, returned 64 and length 20 give offset 16; 48
  // bytes remain, so the text fits.
  const std::size_t offset = static_cast<std::size_t>(address - bufferAddress);
  // An unpaired surrogate in the text becomes U+FFFD.
  const auto text = base::utf16ToUtf8(buffer.subspan(offset, length),
                                      base::Utf16Order::LittleEndian, base::Utf16Faults::Replace);
  return platform::splitCommandLine(*text);
}

}  // namespace rustdesk_update
