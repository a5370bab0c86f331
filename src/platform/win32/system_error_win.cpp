// System texts: the shared table first, so both builds and every language of
// Windows print the same English text for the codes the agent meets; then
// the system's own English message; then the number.
#include <windows.h>

#include <string>

#include "platform/system_error.h"
#include "platform/system_message_table.h"
#include "platform/win32/handle.h"
#include "platform/win32/win_util.h"

namespace platform {

namespace {

std::string formatSystemMessage(uint32_t code) {
  win::LocalMemory<wchar_t*> buffer;
  DWORD flags =
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  DWORD n = ::FormatMessageW(flags, nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                             reinterpret_cast<wchar_t*>(buffer.put()), 0, nullptr);
  if (n == 0 || !buffer.valid()) return {};
  std::wstring text(buffer.get(), n);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' '))
    text.pop_back();
  return win::narrow(text);
}

}  // namespace

std::string systemMessage(uint32_t code) {
  for (const auto& m : kSystemMessages)
    if (m.code == code) return m.text;
  if (std::string text = formatSystemMessage(code); !text.empty()) return text;
  return unknownSystemMessage(code);
}

}  // namespace platform
