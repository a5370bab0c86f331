// Owned Win32 handles: one move-only holder, and one traits class per kind
// of handle saying what its empty value is and how it is released.
//
// A holder is never copied. Moving it hands the handle over and leaves the
// source empty; a holder releases its handle when it is reset, assigned
// over or destroyed. A handle that is the kind's invalid value is never
// released.
#pragma once

#include <windows.h>
// windows.h first: the headers below rely on its types.
#include <bcrypt.h>
#include <ncrypt.h>
#include <wincrypt.h>
#include <winhttp.h>

#include <utility>

namespace platform::win {

// Traits: `Value` (the handle type), `empty()` (what an empty holder holds),
// `valid(v)` (whether `v` is a handle to release) and `close(v)` (called
// only for a valid `v`).
template <class Traits>
class Unique {
 public:
  using Value = typename Traits::Value;

  Unique() noexcept = default;
  explicit Unique(Value value) noexcept : value_(value) {}
  ~Unique() { reset(); }

  Unique(Unique&& other) noexcept : value_(other.release()) {}
  Unique& operator=(Unique&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Unique(const Unique&) = delete;
  Unique& operator=(const Unique&) = delete;

  Value get() const noexcept { return value_; }
  bool valid() const noexcept { return Traits::valid(value_); }
  explicit operator bool() const noexcept { return valid(); }

  // Gives the handle up without releasing it.
  [[nodiscard]] Value release() noexcept { return std::exchange(value_, Traits::empty()); }
  // Releases the handle held and holds `value` instead.
  void reset(Value value = Traits::empty()) noexcept {
    Value old = std::exchange(value_, value);
    if (Traits::valid(old)) Traits::close(old);
  }
  // For functions that return a new handle through a pointer: releases the
  // handle held and returns where the new one goes.
  Value* put() noexcept {
    reset();
    return &value_;
  }

 private:
  Value value_ = Traits::empty();
};

// Kernel objects (processes, threads, tokens, files, snapshots). Functions
// report failure with null or with INVALID_HANDLE_VALUE depending on the
// function; the two kinds differ only in what an empty holder holds, and
// neither value is ever closed.
struct KernelHandleTraits {
  using Value = HANDLE;
  static Value empty() noexcept { return nullptr; }
  static bool valid(Value h) noexcept { return h != nullptr && h != INVALID_HANDLE_VALUE; }
  static void close(Value h) noexcept { ::CloseHandle(h); }
};
struct FileHandleTraits : KernelHandleTraits {
  static Value empty() noexcept { return INVALID_HANDLE_VALUE; }
};
// Null when empty (OpenProcess, DuplicateHandle, CreateProcessW).
using Handle = Unique<KernelHandleTraits>;
// INVALID_HANDLE_VALUE when empty (CreateFileW, CreateToolhelp32Snapshot).
using FileHandle = Unique<FileHandleTraits>;

// Directory searches (FindFirstFileExW): INVALID_HANDLE_VALUE when empty,
// released with FindClose.
struct FindHandleTraits {
  using Value = HANDLE;
  static Value empty() noexcept { return INVALID_HANDLE_VALUE; }
  static bool valid(Value h) noexcept { return h != nullptr && h != INVALID_HANDLE_VALUE; }
  static void close(Value h) noexcept { ::FindClose(h); }
};
using FindHandle = Unique<FindHandleTraits>;

// Registry keys. The predefined roots (HKEY_LOCAL_MACHINE, ...) are never
// held: they are not closed by their users.
struct RegistryKeyTraits {
  using Value = HKEY;
  static Value empty() noexcept { return nullptr; }
  static bool valid(Value h) noexcept { return h != nullptr; }
  static void close(Value h) noexcept { ::RegCloseKey(h); }
};
using RegistryKeyHandle = Unique<RegistryKeyTraits>;

// Service Control Manager and service handles.
struct ServiceHandleTraits {
  using Value = SC_HANDLE;
  static Value empty() noexcept { return nullptr; }
  static bool valid(Value h) noexcept { return h != nullptr; }
  static void close(Value h) noexcept { ::CloseServiceHandle(h); }
};
using ServiceHandle = Unique<ServiceHandleTraits>;

// Memory a system function allocated with LocalAlloc for its caller
// (FormatMessageW's buffer, converted SIDs and security descriptors).
template <class T>
struct LocalMemoryTraits {
  using Value = T;
  static Value empty() noexcept { return nullptr; }
  static bool valid(Value p) noexcept { return p != nullptr; }
  static void close(Value p) noexcept { ::LocalFree(reinterpret_cast<HLOCAL>(p)); }
};
template <class T = void*>
using LocalMemory = Unique<LocalMemoryTraits<T>>;

// WinHTTP sessions, connections and requests.
struct InternetTraits {
  using Value = HINTERNET;
  static Value empty() noexcept { return nullptr; }
  static bool valid(Value h) noexcept { return h != nullptr; }
  static void close(Value h) noexcept { ::WinHttpCloseHandle(h); }
};
using Internet = Unique<InternetTraits>;

// A certificate context of crypt32.
struct CertContextTraits {
  using Value = PCCERT_CONTEXT;
  static Value empty() noexcept { return nullptr; }
  static bool valid(Value c) noexcept { return c != nullptr; }
  static void close(Value c) noexcept { ::CertFreeCertificateContext(c); }
};
using CertContext = Unique<CertContextTraits>;

// CNG primitives (bcrypt.dll): algorithm providers, keys and hashes.
struct BcryptAlgorithmTraits {
  using Value = BCRYPT_ALG_HANDLE;
  static Value empty() noexcept { return nullptr; }
  static bool valid(Value h) noexcept { return h != nullptr; }
  static void close(Value h) noexcept { ::BCryptCloseAlgorithmProvider(h, 0); }
};
struct BcryptKeyTraits {
  using Value = BCRYPT_KEY_HANDLE;
  static Value empty() noexcept { return nullptr; }
  static bool valid(Value h) noexcept { return h != nullptr; }
  static void close(Value h) noexcept { ::BCryptDestroyKey(h); }
};
struct BcryptHashTraits {
  using Value = BCRYPT_HASH_HANDLE;
  static Value empty() noexcept { return nullptr; }
  static bool valid(Value h) noexcept { return h != nullptr; }
  static void close(Value h) noexcept { ::BCryptDestroyHash(h); }
};
using BcryptAlgorithm = Unique<BcryptAlgorithmTraits>;
using BcryptKey = Unique<BcryptKeyTraits>;
using BcryptHash = Unique<BcryptHashTraits>;

// Key storage (ncrypt.dll, bound by name on first use; see cng_util.h):
// providers and keys (NCryptFreeObject). Where the library cannot be bound,
// nothing was ever opened through it, so nothing is freed.
struct NcryptObjectTraits {
  using Value = NCRYPT_HANDLE;
  static Value empty() noexcept { return 0; }
  static bool valid(Value h) noexcept { return h != 0; }
  static void close(Value h) noexcept;
};
using NcryptObject = Unique<NcryptObjectTraits>;

}  // namespace platform::win
