// Fault operations of the simulated trust provider (see testing.h). The
// object is the file's absolute Windows path; a Fail rule's code is the
// HRESULT the call answers with.
#pragma once

#include <string_view>

namespace platform::sim {

// The verifying call: answers the code instead of checking anything.
inline constexpr std::string_view kOpTrustVerify = "trust.verify";
// The call that closes the trust state.
inline constexpr std::string_view kOpTrustClose = "trust.close";

}  // namespace platform::sim
