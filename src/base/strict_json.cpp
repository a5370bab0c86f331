#include "base/strict_json.h"

#include <algorithm>
#include <vector>

#include "base/json_value.h"

namespace base {

namespace {

Error syntaxError() { return Error::Kind(json::kSyntaxError, json::kSyntaxError.name); }

// A walk over the top level of a payload's text. It finds where each member
// name and value begins and ends; the codec judges each piece, so this walk
// never decides on its own that a piece is well formed.
class TopLevelWalk {
 public:
  explicit TopLevelWalk(std::string_view text) : s_(text) {}

  Error run() {
    skipSpace();
    if (at_end() || s_[i_] != '{') return Error::New(kStrictNotAnObject);
    ++i_;
    skipSpace();
    if (!at_end() && s_[i_] == '}') {
      ++i_;
      return trailing();
    }
    std::vector<std::string> seen;
    for (;;) {
      if (at_end() || s_[i_] != '"') return syntaxError();
      const std::size_t keyStart = i_;
      if (!skipString()) return syntaxError();
      std::string name;
      if (auto err =
              json::decode(s_.substr(keyStart, i_ - keyStart), name, json::DecodeMode::ServerReply))
        return err;
      if (std::find(seen.begin(), seen.end(), name) != seen.end())
        return Error::New(kStrictDuplicateField);
      seen.push_back(std::move(name));

      skipSpace();
      if (at_end() || s_[i_] != ':') return syntaxError();
      ++i_;
      skipSpace();
      const std::size_t valueStart = i_;
      skipValue();
      if (i_ == valueStart) return syntaxError();
      json::Value value;
      if (auto err = json::decode(s_.substr(valueStart, i_ - valueStart), value,
                                  json::DecodeMode::ServerReply))
        return err;

      skipSpace();
      if (at_end()) return syntaxError();
      if (s_[i_] == ',') {
        ++i_;
        skipSpace();
        continue;
      }
      if (s_[i_] != '}') return syntaxError();
      ++i_;
      return trailing();
    }
  }

 private:
  bool at_end() const { return i_ >= s_.size(); }

  void skipSpace() {
    while (!at_end() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }

  // From an opening quote to just past the closing one; false when the text
  // ends first.
  bool skipString() {
    ++i_;
    while (!at_end()) {
      const char c = s_[i_++];
      if (c == '\\') {
        if (at_end()) return false;
        ++i_;
      } else if (c == '"') {
        return true;
      }
    }
    return false;
  }

  // Past one value: a string, a bracketed run (to its matching close, or the
  // end of the text), or a run of the characters that literals and numbers
  // are made of.
  void skipValue() {
    if (at_end()) return;
    const char c = s_[i_];
    if (c == '"') {
      skipString();
      return;
    }
    if (c == '{' || c == '[') {
      int depth = 0;
      while (!at_end()) {
        const char d = s_[i_];
        if (d == '"') {
          if (!skipString()) return;
          continue;
        }
        ++i_;
        if (d == '{' || d == '[') ++depth;
        if ((d == '}' || d == ']') && --depth == 0) return;
      }
      return;
    }
    while (!at_end()) {
      const char d = s_[i_];
      const bool literal = (d >= 'a' && d <= 'z') || (d >= 'A' && d <= 'Z') ||
                           (d >= '0' && d <= '9') || d == '-' || d == '+' || d == '.';
      if (!literal) return;
      ++i_;
    }
  }

  Error trailing() {
    skipSpace();
    if (!at_end()) return Error::New(kStrictTrailingData);
    return {};
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

namespace detail {

Error checkStrictText(std::string_view bytes) { return TopLevelWalk(bytes).run(); }

Error strictDecodeError(Error err) {
  if (err.is(json::kDuplicateField)) return Error::New(kStrictDuplicateField);
  if (err.is(json::kTrailingData)) return Error::New(kStrictTrailingData);
  return err;
}

}  // namespace detail

}  // namespace base
