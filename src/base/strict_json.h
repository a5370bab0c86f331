// The strict reader of signed payloads (commands, release policies,
// agent-update commands): the codec's signed-payload mode, after structural
// checks of its own that give each refusal the reader's text.
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace base {

inline constexpr const char* kStrictNotAnObject = "command must be an object";
inline constexpr const char* kStrictDuplicateField = "duplicate command field";
inline constexpr const char* kStrictTrailingData = "trailing command data";

namespace detail {
// The structural checks of a signed payload's text: it opens with an object,
// no top-level member name repeats (exact comparison), every member's value
// is well-formed JSON (its syntax error is returned unchanged), and nothing
// but white space follows the object.
Error checkStrictText(std::string_view bytes);
// The reader's texts for the codec's own failures.
Error strictDecodeError(Error err);
}  // namespace detail

// First the structural checks of detail::checkStrictText, each with its own
// text ("command must be an object", "duplicate command field", "trailing
// command data"); then the whole text is decoded into `target` with exact
// key matches and unknown names refused at every level, whose error is
// returned unchanged. A duplicate name inside a record marked strict (a
// release policy) reads "duplicate command field" too.
template <class T>
Error strictJSON(std::string_view bytes, T& target) {
  if (auto err = detail::checkStrictText(bytes)) return err;
  return detail::strictDecodeError(json::decode(bytes, target, json::DecodeMode::SignedPayload));
}

}  // namespace base
