// The detailed system survey carried under "details" of the diagnostic
// report. Its probes are not collected yet: the record has no fields, and the
// report leaves it out while it is absent.
#pragma once

#include <tuple>

namespace diagnostics {

struct DiagnosticDetails {
  static constexpr auto jsonFields() { return std::make_tuple(); }
  bool operator==(const DiagnosticDetails&) const = default;
};

}  // namespace diagnostics
