// Certificate times: UTCTime (two-digit years, 1950 to 2049) and
// GeneralizedTime, both in their DER form YYMMDDHHMMSSZ / YYYYMMDDHHMMSSZ:
// seconds present, no fractions, always UTC.
#pragma once

#include <chrono>

#include "base/result.h"
#include "x509/der.h"

namespace x509 {

using Time = std::chrono::system_clock::time_point;

// The time of a UTCTime or GeneralizedTime element; any other element or
// spelling fails with "invalid certificate: malformed time".
base::Result<Time> readTime(const der::Element& e);

}  // namespace x509
