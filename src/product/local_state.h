// The agent's durable state: small JSON documents, read strictly and
// replaced only as a whole.
#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "base/result.h"

namespace product {

inline constexpr std::size_t kMaxLocalStateBytes = 65536;
inline constexpr const char* kLocalStateTooLarge = "local state too large";
inline constexpr const char* kInvalidLocalJSON = "invalid local JSON";
inline constexpr const char* kTrailingLocalJSON = "trailing local JSON";
inline constexpr const char* kInvalidStateSize = "invalid state size";
inline constexpr const char* kTempPrefix = ".agent-state-";

// Reads a whole local state file: the path guard, then at most 65,536 bytes.
// The open error is returned unchanged so a missing file can be told from a
// damaged one.
base::Result<std::string> readLocalBytes(const std::string& path);

// Turns a codec failure into the local-state texts.
base::Error localDecodeError(const base::Error& err);

// Fills `target` from the file. On failure `target` may be partly filled.
template <class T>
base::Error readLocalJSON(const std::string& path, T& target) {
  auto bytes = readLocalBytes(path);
  if (!bytes.ok()) return bytes.error();
  return localDecodeError(base::json::decode(*bytes, target, base::json::DecodeMode::LocalState));
}

// Replaces the file with `bytes` through a private temporary file in the same
// directory: written, flushed, then moved over the target in one step. The
// old file stays when anything fails; the temporary never outlives the call.
base::Error writeLocalBytes(const std::string& path, const std::string& bytes);

namespace detail {
base::Error guardLocalPath(const std::string& path);
base::Error replaceWithBytes(const std::string& path, const std::string& bytes);
}  // namespace detail

// Replaces the file with the encoding of `value`; "invalid state size" when
// the encoding fails or exceeds 65,536 bytes (nothing is written then).
template <class T>
base::Error writeLocalJSON(const std::string& path, const T& value) {
  if (auto err = detail::guardLocalPath(path)) return err;
  auto encoded = base::json::encode(value);
  if (!encoded.ok() || encoded->size() > kMaxLocalStateBytes)
    return base::Error::New(kInvalidStateSize);
  return detail::replaceWithBytes(path, *encoded);
}

// Moves `from` over `to` in one step, replacing `to`, written through to the
// disk before it returns.
base::Error replaceLocalFile(const std::string& from, const std::string& to);

// Creates `path` with `bytes` only if it does not exist yet, never leaving a
// partial file: the bytes go to a flushed temporary beside it, which is then
// moved into place without replacing. The result tells which step failed, so
// callers can map "could not create" (the temporary, or a refused move: the
// file appeared meanwhile, system error 183) apart from write errors.
struct CreateOnceResult {
  enum class Step { None, Guard, Create, Write, Move };
  Step failedStep = Step::None;
  base::Error error;
};
CreateOnceResult createLocalFileOnce(const std::string& path, const std::string& bytes);

}  // namespace product
