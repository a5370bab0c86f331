// The reports the entry point prints itself, and the error kind the setup
// flow uses to name the stage where it stopped.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "base/json_value.h"

namespace core {

// The setup flow's failure: its text is `reason` alone; the entry point's
// failure report adds "stage" and "details".
struct SetupFailure : base::ErrorPayload {
  std::string Stage;
  base::json::Value Report;  // null when the stage had no report
};

base::Error setupFailure(std::string stage, base::json::Value report, std::string reason);

// {"agent_version":…,"details":…,"error":…,"outcome":"failed","stage":…,
//  "tool":"dRAVix Agent installer"}: keys in ascending order; "stage" and
// "details" only when `err` is or wraps a setup failure.
std::string setupFailureReport(const base::Error& err);

// {"action":…,"agent_version":…,"error":…,"outcome":"failed",
//  "tool":"dRAVix native service management"}
std::string serviceFailureReport(const std::string& action, const base::Error& err);

}  // namespace core
