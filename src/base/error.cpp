/*
 * Builds each Error around a freshly made Impl held through a shared pointer to const, so copies
 * share one unchanging record. Wrap and join nodes keep their causes, and text, code, hasCode and
 * is walk that tree depth-first, the node itself before its causes in order.
 */
#include "base/error.h"

namespace base {

Error Error::New(std::string text) {
  auto impl = std::make_shared<Impl>();
  impl->text = std::move(text);
  return Error(std::move(impl));
}

Error Error::Kind(const ErrorKind& kind, std::string text) {
  auto impl = std::make_shared<Impl>();
  impl->text = std::move(text);
  impl->kind = &kind;
  return Error(std::move(impl));
}

Error Error::System(uint32_t code, std::string text) {
  auto impl = std::make_shared<Impl>();
  impl->text = std::move(text);
  impl->code = code;
  return Error(std::move(impl));
}

Error Error::WithPayload(std::shared_ptr<const ErrorPayload> payload, std::string text) {
  auto impl = std::make_shared<Impl>();
  impl->text = std::move(text);
  impl->payload = std::move(payload);
  return Error(std::move(impl));
}

std::string Error::text() const {
  if (!impl_) return {};
  switch (impl_->shape) {
    case Impl::Shape::Leaf:
      return impl_->text;
    case Impl::Shape::Wrap:
      // A wrap is built with exactly one cause, so the front is the wrapped error.
      return impl_->text + ": " + impl_->causes.front().text();
    case Impl::Shape::Join: {
      std::string out;
      for (const auto& c : impl_->causes) {
        if (!out.empty()) out += "; ";
        out += c.text();
      }
      return out;
    }
  }
  return impl_->text;
}

std::optional<uint32_t> Error::code() const {
  if (!impl_) return std::nullopt;
  // Depth-first, the first code found wins: a join of errors with codes 5 and 7 reports 5,
  // although hasCode(7) is true.
  if (impl_->code) return impl_->code;
  for (const auto& c : impl_->causes)
    if (auto code = c.code()) return code;
  return std::nullopt;
}

bool Error::hasCode(uint32_t code) const {
  if (!impl_) return false;
  if (impl_->code && *impl_->code == code) return true;
  for (const auto& c : impl_->causes)
    if (c.hasCode(code)) return true;
  return false;
}

bool Error::is(const ErrorKind& kind) const {
  if (!impl_) return false;
  // Compared by address, so two kinds with the same name stay distinct.
  if (impl_->kind == &kind) return true;
  for (const auto& c : impl_->causes)
    if (c.is(kind)) return true;
  return false;
}

Error wrap(std::string prefix, Error inner) {
  if (!inner) return inner;
  auto impl = std::make_shared<Error::Impl>();
  impl->shape = Error::Impl::Shape::Wrap;
  impl->text = std::move(prefix);
  impl->causes.push_back(std::move(inner));
  return Error(std::move(impl));
}

Error join(std::vector<Error> errors) {
  std::vector<Error> kept;
  for (auto& e : errors)
    if (e) kept.push_back(std::move(e));
  if (kept.empty()) return Error();
  // A single survivor is returned as it is, not inside a join, so its text gains no separator.
  if (kept.size() == 1) return kept.front();
  auto impl = std::make_shared<Error::Impl>();
  impl->shape = Error::Impl::Shape::Join;
  impl->causes = std::move(kept);
  return Error(std::move(impl));
}

}  // namespace base
