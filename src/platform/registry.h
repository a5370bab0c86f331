// The registry's local machine hive with the Win32 meaning: keys opened with
// access rights in a registry view, subkeys enumerated by index, typed values,
// and Win32 codes (2 for a key or value that does not exist, 5 for access
// denied, 259 at the end of an enumeration, 1018 for a key deleted while
// open).
//
// Views: on 64-bit Windows the 32-bit view sees "SOFTWARE\..." under
// "SOFTWARE\WOW6432Node\..." (KEY_WOW64_32KEY), the 64-bit view the key
// itself (KEY_WOW64_64KEY); the default view is the one of the calling
// process (64-bit, or 32-bit for a WOW64 process). Other keys ("SYSTEM",
// "HARDWARE") are the same in every view. Key and value names compare
// ignoring letter case and keep the case they were created with.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "platform/system_error.h"  // kErrorNoMoreItems

namespace platform {

inline constexpr uint32_t kErrorInvalidData = 13;
inline constexpr uint32_t kErrorMoreData = 234;
inline constexpr uint32_t kErrorKeyDeleted = 1018;
// A value of another type than the one asked for (RegGetValue).
inline constexpr uint32_t kErrorUnsupportedType = 1630;

// REGSAM access rights.
inline constexpr uint32_t kKeyQueryValue = 0x0001;
inline constexpr uint32_t kKeySetValue = 0x0002;
inline constexpr uint32_t kKeyCreateSubKey = 0x0004;
inline constexpr uint32_t kKeyEnumerateSubKeys = 0x0008;
inline constexpr uint32_t kKeyDelete = 0x00010000;  // DELETE
inline constexpr uint32_t kKeyRead = 0x00020019;    // KEY_READ
inline constexpr uint32_t kKeyWrite = 0x00020006;   // KEY_WRITE

// The view flag that goes with the access rights.
enum class RegistryView : uint32_t {
  Default = 0,
  Bits64 = 0x0100,  // KEY_WOW64_64KEY
  Bits32 = 0x0200,  // KEY_WOW64_32KEY
};

// Value types (REG_*).
enum class RegistryType : uint32_t {
  None = 0,
  String = 1,        // REG_SZ
  ExpandString = 2,  // REG_EXPAND_SZ (never expanded here)
  Binary = 3,        // REG_BINARY
  Dword = 4,         // REG_DWORD
  MultiString = 7,   // REG_MULTI_SZ
  Qword = 11,        // REG_QWORD
};

// One value as RegQueryValueExW returns it, decoded by its type.
struct RegistryValue {
  RegistryType type = RegistryType::None;
  std::string text;                // String, ExpandString (UTF-8)
  std::vector<std::string> texts;  // MultiString
  uint64_t number = 0;             // Dword, Qword
  std::string bytes;               // Binary and types not decoded above
  // The size of the stored data in bytes, as the registry reports it: text
  // counts UTF-16 code units with the terminating null (and the list's final
  // null for MultiString).
  uint32_t dataSize = 0;

  static RegistryValue String(std::string text);
  static RegistryValue ExpandString(std::string text);
  static RegistryValue MultiString(std::vector<std::string> texts);
  static RegistryValue Dword(uint32_t number);
  static RegistryValue Qword(uint64_t number);
  static RegistryValue Binary(std::string bytes);
};

// The UTF-16 code units of UTF-8 text (four-byte sequences take two).
inline uint32_t registryUtf16Units(const std::string& text) {
  uint32_t units = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) == 0x80) continue;
    units += c >= 0xF0 ? 2 : 1;
  }
  return units;
}

inline RegistryValue RegistryValue::String(std::string text) {
  RegistryValue v;
  v.type = RegistryType::String;
  v.dataSize = (registryUtf16Units(text) + 1) * 2;
  v.text = std::move(text);
  return v;
}

inline RegistryValue RegistryValue::ExpandString(std::string text) {
  RegistryValue v = String(std::move(text));
  v.type = RegistryType::ExpandString;
  return v;
}

inline RegistryValue RegistryValue::MultiString(std::vector<std::string> texts) {
  RegistryValue v;
  v.type = RegistryType::MultiString;
  uint32_t units = 1;
  for (const auto& t : texts) units += registryUtf16Units(t) + 1;
  v.dataSize = units * 2;
  v.texts = std::move(texts);
  return v;
}

inline RegistryValue RegistryValue::Dword(uint32_t number) {
  RegistryValue v;
  v.type = RegistryType::Dword;
  v.number = number;
  v.dataSize = 4;
  return v;
}

inline RegistryValue RegistryValue::Qword(uint64_t number) {
  RegistryValue v;
  v.type = RegistryType::Qword;
  v.number = number;
  v.dataSize = 8;
  return v;
}

inline RegistryValue RegistryValue::Binary(std::string bytes) {
  RegistryValue v;
  v.type = RegistryType::Binary;
  v.dataSize = static_cast<uint32_t>(bytes.size());
  v.bytes = std::move(bytes);
  return v;
}

// RegQueryInfoKeyW's counts.
struct RegistryKeyInfo {
  uint32_t subKeyCount = 0;
  uint32_t valueCount = 0;
};

// An open key (HKEY); closed when the object goes away. Each operation needs
// the access right Windows asks for: queryValue and queryInfo
// kKeyQueryValue, enumSubKey kKeyEnumerateSubKeys, setValue and deleteValue
// kKeySetValue, createSubKey kKeyCreateSubKey; otherwise 5.
class RegistryKey {
 public:
  RegistryKey();
  ~RegistryKey();
  RegistryKey(RegistryKey&&) noexcept;
  RegistryKey& operator=(RegistryKey&&) noexcept;
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;

  // RegOpenKeyExW / RegCreateKeyExW relative to this key, in its view.
  base::Result<RegistryKey> openSubKey(const std::string& subKey, uint32_t access) const;
  base::Result<RegistryKey> createSubKey(const std::string& subKey, uint32_t access) const;
  // RegDeleteKeyExW: the subkey must have no subkeys of its own (else 5).
  base::Error deleteSubKey(const std::string& subKey) const;

  base::Result<RegistryKeyInfo> queryInfo() const;
  // The name of the subkey at `index` (RegEnumKeyExW); 259 past the last.
  base::Result<std::string> enumSubKey(uint32_t index) const;

  // 2 when the value does not exist. The empty name is the default value.
  base::Result<RegistryValue> queryValue(const std::string& name) const;
  base::Error setValue(const std::string& name, const RegistryValue& value) const;
  base::Error deleteValue(const std::string& name) const;

  struct Impl;
  explicit RegistryKey(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, access | view).
base::Result<RegistryKey> openLocalMachineKey(const std::string& path, uint32_t access,
                                              RegistryView view);
// RegCreateKeyExW(HKEY_LOCAL_MACHINE, ...): opens the key when it exists,
// else creates it and its missing parents.
base::Result<RegistryKey> createLocalMachineKey(const std::string& path, uint32_t access,
                                                RegistryView view);
// RegDeleteKeyExW(HKEY_LOCAL_MACHINE, path, view): the key must have no
// subkeys (else 5); 2 when it does not exist.
base::Error deleteLocalMachineKey(const std::string& path, RegistryView view);

// All subkey names of an open key, in the registry's order (enumSubKey until
// 259).
inline base::Result<std::vector<std::string>> registrySubKeyNames(const RegistryKey& key) {
  std::vector<std::string> names;
  for (uint32_t i = 0;; ++i) {
    auto name = key.enumSubKey(i);
    if (!name.ok()) {
      if (name.error().hasCode(kErrorNoMoreItems)) return names;
      return name.error();
    }
    names.push_back(std::move(*name));
  }
}

}  // namespace platform
