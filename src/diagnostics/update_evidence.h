// The RustDesk update evidence carried under "update_evidence" of the
// diagnostic report. It is not collected yet: the record has no fields, and
// the report leaves it out while it is absent.
#pragma once

#include <tuple>

namespace diagnostics {

struct UpdateEvidence {
  static constexpr auto jsonFields() { return std::make_tuple(); }
  bool operator==(const UpdateEvidence&) const = default;
};

}  // namespace diagnostics
