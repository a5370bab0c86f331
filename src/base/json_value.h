// Records that hold any JSON value (`base::json::Value`) include this header;
// base/json.h alone keeps the JSON library out of the way of other records.
#pragma once

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace base::json {

// The record's encoding as a Value, members in declaration order (for
// carrying a report inside another record).
template <class T>
Result<Value> toValue(const T& record) {
  auto text = encode(record);
  if (!text.ok()) return text.error();
  Value v;
  if (auto err = decode(*text, v, DecodeMode::ServerReply)) return err;
  return v;
}

}  // namespace base::json
