/*
 * Builds setup and service failure reports as JSON from std::map, so keys come out sorted. It also
 * makes setup errors that carry stage and details as a payload.
 */
#include "core/reports.h"

#include <map>

#include "product/build_info.h"

namespace core {

base::Error setupFailure(std::string stage, base::json::Value report, std::string reason) {
  auto payload = std::make_shared<SetupFailure>();
  payload->Stage = std::move(stage);
  payload->Report = std::move(report);
  // The reason becomes the error's text, and stage and report travel as a payload that
  // setupFailureReport finds again.
  return base::Error::WithPayload(std::move(payload), std::move(reason));
}

namespace {
// A failure report is a string-keyed map, so its keys come out sorted.
std::string encodeMap(const std::map<std::string, base::json::Value>& m) {
  auto text = base::json::encode(m);
  // An encoding failure yields an empty report.
  return text.ok() ? *text : std::string();
}
}  // namespace

std::string setupFailureReport(const base::Error& err) {
  std::map<std::string, base::json::Value> m;
  m["tool"] = "dRAVix Agent installer";
  m["agent_version"] = std::string(product::agentVersion());
  m["outcome"] = "failed";
  m["error"] = err.text();
  // This finds a SetupFailure on this error or one it wraps; without one, stage and details are
  // left out.
  if (const auto* failure = err.find<SetupFailure>()) {
    m["stage"] = failure->Stage;
    m["details"] = failure->Report;
  }
  return encodeMap(m);
}

std::string serviceFailureReport(const std::string& action, const base::Error& err) {
  std::map<std::string, base::json::Value> m;
  m["tool"] = "dRAVix native service management";
  m["agent_version"] = std::string(product::agentVersion());
  m["action"] = action;
  m["outcome"] = "failed";
  m["error"] = err.text();
  return encodeMap(m);
}

}  // namespace core
