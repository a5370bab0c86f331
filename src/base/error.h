// Errors are values. An Error is empty (success) or carries a fixed text,
// an optional operating-system code, an optional identity, an optional typed
// payload, and the errors it wraps or joins.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace base {

// Identity of a distinguished error (for example the not-found rejection of
// the transport). Compared by address: declare one constant per kind.
struct ErrorKind {
  const char* name;
};

// A typed value that travels with an error and can be found through the
// wrap chain (for example the stage and report of a setup failure).
class ErrorPayload {
 public:
  virtual ~ErrorPayload() = default;
};

// [[nodiscard]]: a returned error is handled, or dropped on purpose with
// `(void)` and a comment saying why it is of no use there.
class [[nodiscard]] Error {
 public:
  Error() = default;  // success

  // A plain error with a fixed text.
  static Error New(std::string text);
  // A distinguished error: `is(kind)` finds it through wraps and joins.
  static Error Kind(const ErrorKind& kind, std::string text);
  // An operating-system error: Win32 code, HRESULT or NTSTATUS, and the
  // system's English text for it.
  static Error System(uint32_t code, std::string text);
  // A typed payload with the error's text.
  static Error WithPayload(std::shared_ptr<const ErrorPayload> payload, std::string text);

  bool ok() const { return impl_ == nullptr; }
  // True when this is a failure: `if (err) return err;`.
  explicit operator bool() const { return impl_ != nullptr; }

  // The rendered text: "prefix: inner" for wraps, "a; b" for joins.
  std::string text() const;

  // The code of this error or the first one found in what it wraps or joins.
  std::optional<uint32_t> code() const;
  bool hasCode(uint32_t code) const;
  // True when this error or one it wraps or joins has the identity.
  bool is(const ErrorKind& kind) const;

  // The first payload of type T in the chain, or nullptr.
  template <class T>
  const T* find() const {
    if (!impl_) return nullptr;
    if (impl_->payload)
      if (auto* p = dynamic_cast<const T*>(impl_->payload.get())) return p;
    for (const auto& c : impl_->causes)
      if (auto* p = c.template find<T>()) return p;
    return nullptr;
  }

  // Wraps `inner` behind a fixed prefix: text() is "prefix: inner". An empty
  // inner error stays empty.
  friend Error wrap(std::string prefix, Error inner);
  // Joins several errors of one step into one, in order, separated by "; ".
  // Empty errors are skipped; joining nothing gives success.
  friend Error join(std::vector<Error> errors);

 private:
  struct Impl {
    std::string text;  // leaf text, or the prefix of a wrap
    const ErrorKind* kind = nullptr;
    std::optional<uint32_t> code;
    std::shared_ptr<const ErrorPayload> payload;
    std::vector<Error> causes;
    enum class Shape { Leaf, Wrap, Join } shape = Shape::Leaf;
  };
  explicit Error(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

Error wrap(std::string prefix, Error inner);
Error join(std::vector<Error> errors);

}  // namespace base
