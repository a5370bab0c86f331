// The registry's local machine hive through advapi32. The view flag travels
// with every key, so subkeys open in the view their parent was opened in.
#include <windows.h>

#include <cstring>
#include <utility>
#include <vector>

#include "platform/registry.h"
#include "platform/system_error.h"
#include "platform/win32/handle.h"
#include "platform/win32/win_util.h"

namespace platform {

namespace {

// Maps a registry status code to this layer's error: success becomes an empty error, and any other
// code becomes a system error carrying that code.
base::Error statusOf(LSTATUS rc) { return rc == ERROR_SUCCESS ? base::Error() : systemError(rc); }

// UTF-16 units of stored text up to (not including) the first null, or to
// the end when the writer stored none.
std::string textOf(const wchar_t* units, std::size_t count) {
  // Counts units up to the first null. The caller's count rounds down, so a 7-byte value is read
  // as at most 3 units.
  std::size_t n = 0;
  while (n < count && units[n] != L'\0') ++n;
  return win::narrow(std::wstring_view(units, n));
}

// Turns raw value bytes into a RegistryValue. Strings fill text, lists fill texts, numbers of the
// right width fill number, and everything else keeps the raw bytes. dataSize records the stored
// byte count even when a string stops early at a null.
RegistryValue decode(DWORD type, const std::vector<uint8_t>& data) {
  RegistryValue v;
  // The registry type passes through as its number, so a type with no decoding still comes back as
  // its own value.
  v.type = static_cast<RegistryType>(type);
  v.dataSize = static_cast<uint32_t>(data.size());
  const auto* units = reinterpret_cast<const wchar_t*>(data.data());
  // Rounds down, so an odd final byte is never read as part of a UTF-16 unit.
  std::size_t count = data.size() / sizeof(wchar_t);
  switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
      v.text = textOf(units, count);
      return v;
    case REG_MULTI_SZ: {
      // Every string the list holds, empty ones inside it included, up to
      // the final null that ends the list (or the data's end when the
      // writer left it out). A list of nothing but nulls is empty.
      while (count > 0 && units[count - 1] == L'\0' && (count < 2 || units[count - 2] == L'\0'))
        --count;
      // Example: the units "a\0\0b\0\0" (6 of them) trim to 5, because unit 3 is 'b'. The scan
      // then pushes "a" at i=1, "" at i=2 and "b" at i=4, so the empty string in the middle is
      // kept.
      std::size_t start = 0;
      for (std::size_t i = 0; i < count; ++i) {
        if (units[i] != L'\0') continue;
        v.texts.push_back(win::narrow(std::wstring_view(units + start, i - start)));
        start = i + 1;
      }
      // A last string with no null after it is still kept. For "a\0b", start is 2 and count is 3,
      // so "b" is pushed here.
      if (start < count)
        v.texts.push_back(win::narrow(std::wstring_view(units + start, count - start)));
      return v;
    }
    case REG_DWORD:
      // Only an exact 4-byte value decodes as a number. A REG_DWORD of any other size breaks out
      // and is returned as raw bytes.
      if (data.size() == 4) {
        uint32_t n = 0;
        std::memcpy(&n, data.data(), 4);
        v.number = n;
        return v;
      }
      break;
    case REG_QWORD:
      if (data.size() == 8) {
        std::memcpy(&v.number, data.data(), 8);
        return v;
      }
      break;
    default:
      break;
  }
  // Binary, types not decoded above, and numbers of the wrong size.
  v.bytes.assign(data.begin(), data.end());
  return v;
}

// Builds the bytes that setValue stores, as the reverse of decode: UTF-16 text with a null after
// each string, and numbers in the machine's byte order.
std::vector<uint8_t> encode(const RegistryValue& v) {
  std::vector<uint8_t> out;
  // Each string is widened and written with its own terminating null, so "ab" becomes 6 bytes.
  auto appendText = [&out](const std::string& text) {
    std::wstring w = win::wide(text);
    w.push_back(L'\0');
    const auto* p = reinterpret_cast<const uint8_t*>(w.data());
    out.insert(out.end(), p, p + w.size() * sizeof(wchar_t));
  };
  switch (v.type) {
    case RegistryType::String:
    case RegistryType::ExpandString:
      appendText(v.text);
      break;
    case RegistryType::MultiString:
      for (const auto& t : v.texts) appendText(t);
      // The extra empty string adds the null that ends the list. {"a","b"} encodes as a\0b\0\0,
      // which is 10 bytes. An empty list encodes as a single null, which decode reads back as no
      // strings.
      appendText("");
      break;
    case RegistryType::Dword: {
      // Only the low 32 bits of number are stored; any higher bits are dropped.
      uint32_t n = static_cast<uint32_t>(v.number);
      out.resize(4);
      std::memcpy(out.data(), &n, 4);
      break;
    }
    case RegistryType::Qword:
      out.resize(8);
      std::memcpy(out.data(), &v.number, 8);
      break;
    default:
      // Binary and every other type store the bytes as given, so a value that decode kept as bytes
      // writes back unchanged.
      out.assign(v.bytes.begin(), v.bytes.end());
      break;
  }
  return out;
}

}  // namespace

// Holds the open key and the view flag it was opened with. A RegistryKey without an Impl fails
// every call with kErrorInvalidHandle.
struct RegistryKey::Impl {
  win::RegistryKeyHandle key;
  REGSAM view = 0;
  Impl(win::RegistryKeyHandle k, REGSAM v) : key(std::move(k)), view(v) {}
};

RegistryKey::RegistryKey() = default;
RegistryKey::~RegistryKey() = default;
RegistryKey::RegistryKey(RegistryKey&&) noexcept = default;
RegistryKey& RegistryKey::operator=(RegistryKey&&) noexcept = default;
RegistryKey::RegistryKey(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

namespace {

base::Result<RegistryKey> openUnder(HKEY parent, const std::string& path, uint32_t access,
                                    REGSAM view) {
  win::RegistryKeyHandle key;
  // The view is ORed into the requested access; that is how the registry receives the view when
  // the key is opened.
  LSTATUS rc = ::RegOpenKeyExW(parent, win::wide(path).c_str(), 0, access | view, key.put());
  if (rc != ERROR_SUCCESS) return systemError(rc);
  return RegistryKey(std::make_unique<RegistryKey::Impl>(std::move(key), view));
}

base::Result<RegistryKey> createUnder(HKEY parent, const std::string& path, uint32_t access,
                                      REGSAM view) {
  win::RegistryKeyHandle key;
  // Opens the key if it exists. Otherwise it creates the key, and any missing keys along path, as
  // non-volatile keys that persist.
  LSTATUS rc =
      ::RegCreateKeyExW(parent, win::wide(path).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                        access | view, nullptr, key.put(), nullptr);
  if (rc != ERROR_SUCCESS) return systemError(rc);
  return RegistryKey(std::make_unique<RegistryKey::Impl>(std::move(key), view));
}

}  // namespace

base::Result<RegistryKey> RegistryKey::openSubKey(const std::string& subKey,
                                                  uint32_t access) const {
  if (!impl_) return systemError(kErrorInvalidHandle);
  return openUnder(impl_->key.get(), subKey, access, impl_->view);
}

base::Result<RegistryKey> RegistryKey::createSubKey(const std::string& subKey,
                                                    uint32_t access) const {
  if (!impl_) return systemError(kErrorInvalidHandle);
  return createUnder(impl_->key.get(), subKey, access, impl_->view);
}

base::Error RegistryKey::deleteSubKey(const std::string& subKey) const {
  if (!impl_) return systemError(kErrorInvalidHandle);
  // The stored view is passed to the delete call, so the subkey is removed from the same view its
  // parent was opened in.
  return statusOf(::RegDeleteKeyExW(impl_->key.get(), win::wide(subKey).c_str(), impl_->view, 0));
}

base::Result<RegistryKeyInfo> RegistryKey::queryInfo() const {
  if (!impl_) return systemError(kErrorInvalidHandle);
  DWORD subKeys = 0, values = 0;
  LSTATUS rc = ::RegQueryInfoKeyW(impl_->key.get(), nullptr, nullptr, nullptr, &subKeys, nullptr,
                                  nullptr, &values, nullptr, nullptr, nullptr, nullptr);
  if (rc != ERROR_SUCCESS) return systemError(rc);
  return RegistryKeyInfo{subKeys, values};
}

base::Result<std::string> RegistryKey::enumSubKey(uint32_t index) const {
  if (!impl_) return systemError(kErrorInvalidHandle);
  wchar_t name[256];  // key names have at most 255 characters
  // Goes in as the buffer size in characters. It comes back as the name's length without its null,
  // so the view below never includes the terminator.
  DWORD length = 256;
  LSTATUS rc =
      ::RegEnumKeyExW(impl_->key.get(), index, name, &length, nullptr, nullptr, nullptr, nullptr);
  // An index past the last subkey yields ERROR_NO_MORE_ITEMS as a system error, which is what ends
  // a loop counting up from 0.
  if (rc != ERROR_SUCCESS) return systemError(rc);
  return win::narrow(std::wstring_view(name, length));
}

base::Result<RegistryValue> RegistryKey::queryValue(const std::string& name) const {
  if (!impl_) return systemError(kErrorInvalidHandle);
  std::wstring wname = win::wide(name);
  // The value may grow between the size query and the read: ask again.
  for (int attempt = 0; attempt < 4; ++attempt) {
    DWORD type = 0, size = 0;
    // The first call passes no buffer and only learns the value's type and byte size.
    LSTATUS rc =
        ::RegQueryValueExW(impl_->key.get(), wname.c_str(), nullptr, &type, nullptr, &size);
    if (rc != ERROR_SUCCESS) return systemError(rc);
    // A size of zero leaves data empty, and the read below then passes a null buffer.
    std::vector<uint8_t> data(size);
    DWORD got = size;
    rc = ::RegQueryValueExW(impl_->key.get(), wname.c_str(), nullptr, &type,
                            data.empty() ? nullptr : data.data(), &got);
    // The value grew after the size query, so the loop asks for the size again. After four rounds
    // it gives up with kErrorMoreData.
    if (rc == ERROR_MORE_DATA) continue;
    if (rc != ERROR_SUCCESS) return systemError(rc);
    // got holds the bytes actually written, which can be fewer than size if the value shrank in
    // between.
    data.resize(got);
    return decode(type, data);
  }
  return systemError(kErrorMoreData);
}

base::Error RegistryKey::setValue(const std::string& name, const RegistryValue& value) const {
  if (!impl_) return systemError(kErrorInvalidHandle);
  // The bytes are encoded by value.type, and the same type is stored with them.
  std::vector<uint8_t> data = encode(value);
  return statusOf(
      ::RegSetValueExW(impl_->key.get(), win::wide(name).c_str(), 0, static_cast<DWORD>(value.type),
                       data.empty() ? nullptr : data.data(), static_cast<DWORD>(data.size())));
}

base::Error RegistryKey::deleteValue(const std::string& name) const {
  if (!impl_) return systemError(kErrorInvalidHandle);
  return statusOf(::RegDeleteValueW(impl_->key.get(), win::wide(name).c_str()));
}

base::Result<RegistryKey> openLocalMachineKey(const std::string& path, uint32_t access,
                                              RegistryView view) {
  // RegistryView converts straight to the REGSAM bits. That view is then kept on the returned key
  // and used for its subkeys.
  return openUnder(HKEY_LOCAL_MACHINE, path, access, static_cast<REGSAM>(view));
}

base::Result<RegistryKey> createLocalMachineKey(const std::string& path, uint32_t access,
                                                RegistryView view) {
  return createUnder(HKEY_LOCAL_MACHINE, path, access, static_cast<REGSAM>(view));
}

base::Error deleteLocalMachineKey(const std::string& path, RegistryView view) {
  // There is no RegistryKey here, so the view comes only from the argument.
  return statusOf(
      ::RegDeleteKeyExW(HKEY_LOCAL_MACHINE, win::wide(path).c_str(), static_cast<REGSAM>(view), 0));
}

}  // namespace platform
