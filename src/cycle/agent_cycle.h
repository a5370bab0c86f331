// One agent cycle: the complete exchange of the device with the management
// server that the service host runs once a minute.
//
// The cycle keeps no state of its own. It brings the stored identity as far
// as it can go (identifier, key, signing request, enrollment, certificate),
// proves it to the executor origin, renews the certificate, reports the
// inventory and the diagnostics, and gives each kind of server work its turn.
// The stages run strictly in order and the first failure ends the cycle with
// its error; everything earlier stages stored stays, so the next cycle resumes
// where this one stopped.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <tuple>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace cycle {

inline constexpr const char* kConfigurationUnavailable = "enrollment configuration unavailable";
inline constexpr const char* kImportedWithoutCSR =
    "imported identity has no CSR; refusing creation";
inline constexpr const char* kInvalidStoredCSR = "invalid stored CSR";
inline constexpr const char* kStoredCSRKeyDiffers = "stored CSR and machine key differ";
inline constexpr const char* kImportedIncomplete =
    "imported identity is incomplete; enrollment forbidden";
inline constexpr const char* kEnrollmentPendingApproval = "enrollment pending approval";
inline constexpr const char* kUnexpectedAuthenticatedResponse = "unexpected authenticated response";
inline constexpr const char* kRenewedIdentityNotConfirmed = "renewed identity not confirmed";
inline constexpr const char* kInventoryNotAccepted = "inventory not accepted";
inline constexpr const char* kDiagnosticsNotAccepted = "diagnostics not accepted";
inline constexpr const char* kSoftwareInventoryNotAccepted = "software inventory not accepted";
inline constexpr const char* kEXEInventoryNotAccepted = "EXE inventory not accepted";

// An imported identity waits behind the migration gate until the migration
// is committed on the server. This build carries no gate yet, so such an
// identity stops right after proving itself: it never renews, reports or
// takes work.
inline constexpr const char* kMigrationGateClosed =
    "imported identity waits for migration commit; migration gate unavailable";

// Stages with a limit of their own, counted from the stage's start.
inline constexpr std::chrono::seconds kSelfUpdateStageLimit{300};
inline constexpr std::chrono::seconds kRustDeskUpdateStageLimit{300};
inline constexpr std::chrono::seconds kSoftwareMSIStageLimit{300};
// Each software inventory: collecting it and sending it.
inline constexpr std::chrono::seconds kSoftwareInventoryLimit{10};

inline constexpr const char* kPingPath = "/v1/device/ping";
inline constexpr const char* kInventoryPath = "/v1/device/native-inventory";
inline constexpr const char* kDiagnosticsPath = "/v1/device/native-diagnostics";

// The ping: an empty object out, the authenticated identity back.
struct PingRequest {
  static constexpr auto jsonFields() { return std::make_tuple(); }
};
struct PingReply {
  std::string DeviceID;
  bool Authenticated = false;
  static constexpr auto jsonFields() {
    using base::json::field;
    return std::make_tuple(field("device_id", &PingReply::DeviceID),
                           field("authenticated", &PingReply::Authenticated));
  }
};

// The reply to a report.
struct AcceptedReply {
  bool Accepted = false;
  static constexpr auto jsonFields() {
    using base::json::field;
    return std::make_tuple(field("accepted", &AcceptedReply::Accepted));
  }
};

// Runs one cycle. `ctx` is the service worker's and ends when the service
// stops; a stop surfaces as the failing request's or stage's error.
base::Error nativeCycle(const base::Context& ctx);

}  // namespace cycle
