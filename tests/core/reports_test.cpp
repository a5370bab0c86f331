/*
 * Checks the exact JSON text of the failure reports for setup and for service management. The
 * strings are compared whole, so key order, the fixed version and tool fields, and whether the
 * optional fields are present or absent all count.
 */
#include "core/reports.h"

#include <gtest/gtest.h>

namespace {

// A plain error gets neither stage nor details. A setup failure gets both, even after wrap adds
// "setup: " to its text. Null details stay in the report as a literal null.
TEST(FailureReports, SetupReportNamesStageAndDetailsOnlyForSetupFailures) {
  struct Case {
    base::Error err;
    std::string want;
  };
  base::json::Value details = {{"step", "identity"}, {"count", 2}};
  std::vector<Case> cases = {
      {base::Error::New("plain failure"),
       R"({"agent_version":"0.3.25","error":"plain failure","outcome":"failed","tool":"dRAVix Agent installer"})"},
      {base::wrap("setup", core::setupFailure("identity", details, "enrollment refused")),
       R"({"agent_version":"0.3.25","details":{"step":"identity","count":2},"error":"setup: enrollment refused","outcome":"failed","stage":"identity","tool":"dRAVix Agent installer"})"},
      {core::setupFailure("preflight", nullptr, "administrator elevation required"),
       R"({"agent_version":"0.3.25","details":null,"error":"administrator elevation required","outcome":"failed","stage":"preflight","tool":"dRAVix Agent installer"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(core::setupFailureReport(c.err), c.want);
}

TEST(FailureReports, ServiceManagementReport) {
  // The text from wrap comes first in the error field, and the action is reported exactly as
  // passed.
  auto err = base::wrap("create LocalSystem service", base::Error::System(5, "Access is denied."));
  EXPECT_EQ(
      core::serviceFailureReport("uninstall-service", err),
      R"({"action":"uninstall-service","agent_version":"0.3.25","error":"create LocalSystem service: Access is denied.","outcome":"failed","tool":"dRAVix native service management"})");
}

}  // namespace
