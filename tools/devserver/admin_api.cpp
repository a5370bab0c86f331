/*
 * Serves a development server's admin HTTP endpoints. AdminApi::answer matches method and exact
 * path against a fixed route table and calls one handler. The handler parses the JSON body or
 * query, validates it, and then changes the DevServer's desks, shelves and fault settings, or
 * reports their state. Bodies are parsed without exceptions, so invalid JSON becomes a discarded
 * value that each body check refuses as not an object. Body parsers finish checking every key
 * before any server call. Failures answer 400 with an {"error": text} body, and unknown routes
 * answer 404.
 */
#include "admin_api.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <type_traits>
#include <utility>
#include <vector>

#include "devserver.h"

namespace devserver {
namespace {

using nlohmann::json;

// The -1 indent gives compact one-line output, and the replace handler writes invalid UTF-8 in
// strings as replacement characters instead of throwing.
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

json errorBody(const std::string& text) { return {{"error", text}}; }

AdminAnswer reply(int status, const json& body) { return {status, dump(body)}; }

// Shared success body for handlers that change state and return nothing else.
const json kOk = {{"ok", true}};

// The first value of a query parameter, as a single-valued lookup reads it.
std::optional<std::string> param(const AdminRequest& req, const std::string& name) {
  // When the query holds a name more than once, only the first entry of its range is used.
  auto [first, last] = req.query.equal_range(name);
  if (first == last) return std::nullopt;
  return first->second;
}

// A null callback with exceptions off makes invalid JSON come back as a discarded value rather
// than throw.
json parseBody(const AdminRequest& req) { return json::parse(req.body, nullptr, false); }

// ---- Request bodies --------------------------------------------------------

base::Result<std::pair<std::string, Fault>> faultFromJson(const json& j) {
  // Reads a fault object key by key, in any order; absent keys keep Fault's defaults. For example,
  // {"path":"/x","action":"status","status":503} gives path /x with a Status fault of 503.
  static const std::map<std::string, FaultAction> kActions = {
      {"none", FaultAction::None},
      {"status", FaultAction::Status},
      {"redirect", FaultAction::Redirect},
      {"malformed-body", FaultAction::MalformedBody},
      {"sized-body", FaultAction::SizedBody},
      {"extra-key", FaultAction::ExtraKey},
  };
  if (!j.is_object()) return base::Error::New("fault: expected a JSON object");
  std::string path;
  Fault f;
  for (const auto& [key, value] : j.items()) {
    // is_number_unsigned is false for negatives and for fractional numbers, so -1 or 1.5 is
    // refused. The value is then read as the type of the field it fills.
    auto nonNegative = [&](auto& out) -> base::Error {
      if (!value.is_number_unsigned())
        return base::Error::New("fault: \"" + key + "\" must be a non-negative integer");
      out = value.get<std::remove_reference_t<decltype(out)>>();
      return {};
    };
    // err stays empty for keys that report no error and is checked once after each key.
    base::Error err;
    if (key == "path") {
      if (!value.is_string() || value.get<std::string>().empty() ||
          value.get<std::string>().front() != '/')
        return base::Error::New("fault: \"path\" must be a string starting with \"/\"");
      path = value.get<std::string>();
    } else if (key == "action") {
      // A non-string action is treated like an unknown name.
      auto it = value.is_string() ? kActions.find(value.get<std::string>()) : kActions.end();
      if (it == kActions.end()) return base::Error::New("fault: unknown \"action\"");
      f.action = it->second;
    } else if (key == "status") {
      err = nonNegative(f.status);
    } else if (key == "body_size") {
      err = nonNegative(f.bodySize);
    } else if (key == "delay_ms") {
      err = nonNegative(f.delayMs);
    } else if (key == "count") {
      err = nonNegative(f.count);
    } else if (key == "chunked") {
      if (!value.is_boolean()) return base::Error::New("fault: \"chunked\" must be true or false");
      f.chunked = value.get<bool>();
    } else {
      return base::Error::New("fault: unknown key \"" + key + "\"");
    }
    if (err) return err;
  }
  // path is the only required key. The status range is checked only for the Status action, so a
  // status given with any other action is kept as sent.
  if (path.empty()) return base::Error::New("fault: \"path\" is required");
  if (f.action == FaultAction::Status && (f.status < 100 || f.status > 599))
    return base::Error::New("fault: \"status\" must be 100-599");
  return std::make_pair(path, f);
}

// {"device_id","operation","knob"?,"release"?,"software"?,"executable"?}
base::Result<std::string> queueFromJson(DevServer& server, const json& j) {
  // Builds a CommandSpec from the body and hands it to the queue its operation selects. The id
  // that queue returns becomes the answer.
  if (!j.is_object()) return base::Error::New("commands: expected a JSON object");
  CommandSpec spec;
  std::string device;
  for (const auto& [key, value] : j.items()) {
    // Types are checked before the branches below, so their get<std::string> calls cannot throw.
    if ((key == "device_id" || key == "operation" || key == "knob") && !value.is_string())
      return base::Error::New("commands: \"" + key + "\" must be a string");
    if (key == "device_id") {
      device = value.get<std::string>();
    } else if (key == "operation") {
      spec.operation = value.get<std::string>();
    } else if (key == "knob") {
      // The knob name must map to an envelope fault; an unknown name refuses the whole body.
      auto f = envelopeFaultFromName(value.get<std::string>());
      if (!f) return base::Error::New("commands: unknown \"knob\"");
      spec.fault = *f;
    } else if (key == "release" || key == "software" || key == "executable") {
      // release, software and executable objects are stored as compact JSON text and are not
      // checked further.
      if (!value.is_object())
        return base::Error::New("commands: \"" + key + "\" must be an object");
      (key == "release"    ? spec.release
       : key == "software" ? spec.software
                           : spec.executable) = dump(value);
    } else {
      return base::Error::New("commands: unknown key \"" + key + "\"");
    }
  }
  if (device.empty() || spec.operation.empty())
    return base::Error::New("commands: \"device_id\" and \"operation\" are required");
  // The operation picks the queue. The two software operations have their own queues, both update
  // operations share the update queue, and any other name is queued as a plain command.
  if (spec.operation == kSoftwareMSIOperation)
    return server.queueSoftwareMSI(device, std::move(spec));
  if (spec.operation == kSoftwareEXEOperation)
    return server.queueSoftwareEXE(device, std::move(spec));
  if (spec.operation == kRustDeskUpdateOperation ||
      spec.operation == kRustDeskUpdatePinnedOperation)
    return server.queueRustDeskUpdate(device, std::move(spec));
  return server.queueCommand(device, std::move(spec));
}

// {"ping":NAME, "jobs_ack":NAME, "jobs_ack_count":n, "jobs_replay":bool,
//  "software_msi_ack":NAME, "software_msi_ack_count":n,
//  "software_exe_ack":NAME, "software_exe_ack_count":n, "updates_ack":NAME,
//  "updates_ack_count":n, "updates_replay":bool, "package":NAME,
//  "exe_package":NAME,
//  "agent_package":NAME, "agent_update_accepted":bool,
//  "agent_update_accepted_count":n, "refuse_inventory_version":TEXT,
//  "answers":{PATH:NAME,…}}, each optional;
// nothing changes unless all are valid.
base::Error executorKnobs(DevServer& server, const json& j) {
  if (!j.is_object()) return base::Error::New("executor: expected a JSON object");
  std::optional<PingAnswer> ping;
  std::optional<ReportAck> ack;
  // Each count starts at 0 and is passed only together with its ack. A count sent without its ack
  // is read but has no effect, e.g. jobs_ack_count alone changes nothing.
  int ackCount = 0;
  std::optional<bool> replay;
  std::optional<ReportAck> msiAck;
  int msiAckCount = 0;
  std::optional<ReportAck> exeAck;
  int exeAckCount = 0;
  std::optional<ReportAck> updatesAck;
  int updatesAckCount = 0;
  std::optional<bool> updatesReplay;
  std::optional<PackageFault> package;
  std::optional<PackageFault> exePackage;
  std::optional<AgentPackageFault> agentPackage;
  std::optional<bool> agentAccepted;
  std::optional<std::string> refuseVersion;
  int agentAcceptedCount = 0;
  std::vector<std::pair<std::string, BodyAnswer>> answers;
  // A known key is accepted only with its expected JSON type. A known key of the wrong type falls
  // through to the final branch and refuses the body.
  for (const auto& [key, value] : j.items()) {
    if (key == "ping" && value.is_string()) {
      ping = pingAnswerFromName(value.get<std::string>());
      if (!ping) return base::Error::New("executor: unknown \"ping\"");
    } else if (key == "jobs_ack" && value.is_string()) {
      ack = reportAckFromName(value.get<std::string>());
      if (!ack) return base::Error::New("executor: unknown \"jobs_ack\"");
    } else if (key == "jobs_ack_count" && value.is_number_unsigned()) {
      ackCount = value.get<int>();
    } else if (key == "jobs_replay" && value.is_boolean()) {
      replay = value.get<bool>();
    } else if (key == "software_msi_ack" && value.is_string()) {
      msiAck = reportAckFromName(value.get<std::string>());
      if (!msiAck) return base::Error::New("executor: unknown \"software_msi_ack\"");
    } else if (key == "software_msi_ack_count" && value.is_number_unsigned()) {
      msiAckCount = value.get<int>();
    } else if (key == "software_exe_ack" && value.is_string()) {
      exeAck = reportAckFromName(value.get<std::string>());
      if (!exeAck) return base::Error::New("executor: unknown \"software_exe_ack\"");
    } else if (key == "software_exe_ack_count" && value.is_number_unsigned()) {
      exeAckCount = value.get<int>();
    } else if (key == "updates_ack" && value.is_string()) {
      updatesAck = reportAckFromName(value.get<std::string>());
      if (!updatesAck) return base::Error::New("executor: unknown \"updates_ack\"");
    } else if (key == "updates_ack_count" && value.is_number_unsigned()) {
      updatesAckCount = value.get<int>();
    } else if (key == "updates_replay" && value.is_boolean()) {
      updatesReplay = value.get<bool>();
    } else if (key == "package" && value.is_string()) {
      package = packageFaultFromName(value.get<std::string>());
      if (!package) return base::Error::New("executor: unknown \"package\"");
    } else if (key == "exe_package" && value.is_string()) {
      exePackage = packageFaultFromName(value.get<std::string>());
      if (!exePackage) return base::Error::New("executor: unknown \"exe_package\"");
    } else if (key == "agent_package" && value.is_string()) {
      agentPackage = agentPackageFaultFromName(value.get<std::string>());
      if (!agentPackage) return base::Error::New("executor: unknown \"agent_package\"");
    } else if (key == "agent_update_accepted" && value.is_boolean()) {
      agentAccepted = value.get<bool>();
    } else if (key == "agent_update_accepted_count" && value.is_number_unsigned()) {
      agentAcceptedCount = value.get<int>();
    } else if (key == "refuse_inventory_version" && value.is_string()) {
      refuseVersion = value.get<std::string>();
    } else if (key == "answers" && value.is_object()) {
      for (const auto& [path, name] : value.items()) {
        // A non-string name counts as unknown. The path must be one of DeviceDesk's report paths,
        // and valid pairs are kept in body order to be applied after the loop.
        auto a = name.is_string() ? bodyAnswerFromName(name.get<std::string>()) : std::nullopt;
        const auto& paths = DeviceDesk::reportPaths();
        if (!a || std::find(paths.begin(), paths.end(), path) == paths.end())
          return base::Error::New("executor: bad answer for \"" + path + "\"");
        answers.emplace_back(path, *a);
      }
    } else {
      return base::Error::New("executor: unknown key or wrong type \"" + key + "\"");
    }
  }
  // Reached only when every key passed, so each setting applies in this fixed order. The per-path
  // answers go last, one setAnswer per path.
  if (ping) server.devices().setPingAnswer(*ping);
  if (ack) server.jobs().setAck(*ack, ackCount);
  if (replay) server.jobs().setReplay(*replay);
  if (msiAck) server.softwareMSI().setAck(*msiAck, msiAckCount);
  if (exeAck) server.softwareEXE().setAck(*exeAck, exeAckCount);
  if (updatesAck) server.updates().setAck(*updatesAck, updatesAckCount);
  if (updatesReplay) server.updates().setReplay(*updatesReplay);
  if (package) server.packages().setFault(*package);
  if (exePackage) server.exePackages().setFault(*exePackage);
  if (agentPackage) server.agentUpdates().setPackageFault(*agentPackage);
  if (agentAccepted) server.agentUpdates().setAccepted(*agentAccepted, agentAcceptedCount);
  if (refuseVersion) server.devices().setRefusedInventoryVersion(*refuseVersion);
  for (const auto& [path, a] : answers) server.devices().setAnswer(path, a);
  return {};
}

// {"auto_approve":bool, "issue_fault":NAME, "renewal":NAME}, each optional;
// nothing changes unless all are valid.
base::Error enrollmentKnobs(DevServer& server, const json& j) {
  // Same pattern as executorKnobs: collect every valid setting first, then apply only those
  // present.
  if (!j.is_object()) return base::Error::New("enrollment: expected a JSON object");
  std::optional<bool> autoApprove;
  std::optional<IssueFault> fault;
  std::optional<RenewalAnswer> renewal;
  for (const auto& [key, value] : j.items()) {
    if (key == "auto_approve" && value.is_boolean()) {
      autoApprove = value.get<bool>();
    } else if (key == "issue_fault" && value.is_string()) {
      fault = issueFaultFromName(value.get<std::string>());
      if (!fault) return base::Error::New("enrollment: unknown \"issue_fault\"");
    } else if (key == "renewal" && value.is_string()) {
      renewal = renewalAnswerFromName(value.get<std::string>());
      if (!renewal) return base::Error::New("enrollment: unknown \"renewal\"");
    } else {
      return base::Error::New("enrollment: unknown key or wrong type \"" + key + "\"");
    }
  }
  if (autoApprove) server.enrollment().setAutoApprove(*autoApprove);
  if (fault) server.enrollment().setIssueFault(*fault);
  if (renewal) server.enrollment().setRenewalAnswer(*renewal);
  return {};
}

// {"device_id","version","package_path","architecture"?,"flavor"?,"knob"?}
base::Error offerFromJson(DevServer& server, const json& j) {
  // Every value must be a string. device_id, version and package_path are required, and the
  // package file is read in full into the offer before the server sees it.
  if (!j.is_object()) return base::Error::New("agent-updates: expected a JSON object");
  std::string device, path;
  AgentUpdateOffer offer;
  for (const auto& [key, value] : j.items()) {
    if (!value.is_string())
      return base::Error::New("agent-updates: \"" + key + "\" must be a string");
    // Taken as text once the type is checked, so every branch below reads the same string.
    const std::string text = value.get<std::string>();
    if (key == "device_id") {
      device = text;
    } else if (key == "version") {
      offer.version = text;
    } else if (key == "package_path") {
      path = text;
    } else if (key == "architecture") {
      offer.architecture = text;
    } else if (key == "flavor") {
      offer.flavor = text;
    } else if (key == "knob") {
      auto knob = selfUpdateKnobFromName(text);
      if (!knob) return base::Error::New("agent-updates: unknown \"knob\"");
      offer.knob = *knob;
    } else {
      return base::Error::New("agent-updates: unknown key \"" + key + "\"");
    }
  }
  if (device.empty() || offer.version.empty() || path.empty())
    return base::Error::New(
        "agent-updates: \"device_id\", \"version\" and \"package_path\" are required");
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  // A file that cannot be opened leaves the stream failed, so the offer is refused and names the
  // path.
  if (!in || in.bad()) return base::Error::New("agent-updates: package file unreadable: " + path);
  offer.bytes = content.str();
  server.agentUpdates().offer(device, std::move(offer));
  return {};
}

// ---- Routes ----------------------------------------------------------------

AdminAnswer status(DevServer& server, const AdminRequest&) { return reply(200, server.describe()); }

// The request log, masked as on disk, one JSON object a line.
AdminAnswer requestLog(DevServer& server, const AdminRequest&) {
  std::string lines;
  // Each entry is passed through maskedLine before it is sent, and a newline ends every entry.
  for (const auto& r : server.requests().entries()) lines += server.requests().maskedLine(r) + "\n";
  // Built directly rather than through reply, because the answer is several JSON lines with its
  // own content type, not one JSON document.
  return {200, lines, "application/jsonl"};
}

AdminAnswer setFault(DevServer& server, const AdminRequest& req) {
  // Invalid JSON reaches faultFromJson as a discarded value and gets its expected-a-JSON-object
  // error.
  auto parsed = faultFromJson(parseBody(req));
  if (!parsed.ok()) return reply(400, errorBody(parsed.error().text()));
  server.setFault(parsed->first, parsed->second);
  return reply(200, kOk);
}

// ?path=P clears the fault of P, no query clears all.
AdminAnswer clearFaults(DevServer& server, const AdminRequest& req) {
  // With a path query, only that path's fault is cleared; with none, every fault is cleared.
  if (auto path = param(req, "path"))
    server.clearFault(*path);
  else
    server.clearFaults();
  return reply(200, kOk);
}

AdminAnswer addToken(DevServer& server, const AdminRequest& req) {
  json j = parseBody(req);
  // The body must hold exactly one key, token, with a non-empty string value. Extra keys refuse
  // the body rather than being ignored.
  if (!j.is_object() || j.size() != 1 || !j.contains("token") || !j["token"].is_string() ||
      j["token"].get<std::string>().empty())
    return reply(400, errorBody("expected {\"token\": \"...\"}"));
  server.addToken(j["token"].get<std::string>());
  return reply(200, kOk);
}

AdminAnswer approve(DevServer& server, const AdminRequest& req) {
  json j = parseBody(req);
  // Same shape rule as addToken, with device_id as the single key.
  if (!j.is_object() || j.size() != 1 || !j.contains("device_id") || !j["device_id"].is_string() ||
      j["device_id"].get<std::string>().empty())
    return reply(400, errorBody("expected {\"device_id\": \"...\"}"));
  server.enrollment().approve(j["device_id"].get<std::string>());
  return reply(200, kOk);
}

AdminAnswer enrollment(DevServer& server, const AdminRequest& req) {
  if (auto err = enrollmentKnobs(server, parseBody(req))) return reply(400, errorBody(err.text()));
  return reply(200, kOk);
}

AdminAnswer queueCommand(DevServer& server, const AdminRequest& req) {
  auto id = queueFromJson(server, parseBody(req));
  if (!id.ok()) return reply(400, errorBody(id.error().text()));
  // The id comes from whichever queue the operation selected.
  return reply(200, {{"id", *id}});
}

AdminAnswer reports(DevServer& server, const AdminRequest& req) {
  // device_id comes from the query, not the body; without it nothing is looked up.
  auto device = param(req, "device_id");
  if (!device) return reply(400, errorBody("device_id is required"));
  json jobs = json::array();
  // Jobs and updates carry an outcome, and the result is named diagnostic for jobs and update for
  // updates. The two software desks carry only a result.
  for (const auto& r : server.jobs().reports(*device))
    jobs.push_back({{"id", r.id},
                    {"outcome", r.outcome},
                    {"diagnostic", r.result},
                    {"acknowledged", r.acknowledged}});
  json msi = json::array();
  for (const auto& r : server.softwareMSI().reports(*device))
    msi.push_back({{"id", r.id}, {"result", r.result}, {"acknowledged", r.acknowledged}});
  json exe = json::array();
  for (const auto& r : server.softwareEXE().reports(*device))
    exe.push_back({{"id", r.id}, {"result", r.result}, {"acknowledged", r.acknowledged}});
  json updates = json::array();
  for (const auto& r : server.updates().reports(*device))
    updates.push_back({{"id", r.id},
                       {"outcome", r.outcome},
                       {"update", r.result},
                       {"acknowledged", r.acknowledged}});
  // Each desk's pending count sits next to its report list, so one answer shows both what is
  // waiting and what came back.
  return reply(200, {{"device_id", *device},
                     {"jobs", jobs},
                     {"jobs_pending", server.jobs().pending(*device)},
                     {"software_msi", msi},
                     {"software_msi_pending", server.softwareMSI().pending(*device)},
                     {"software_exe", exe},
                     {"software_exe_pending", server.softwareEXE().pending(*device)},
                     {"updates", updates},
                     {"updates_pending", server.updates().pending(*device)}});
}

// Per device: what it last sent to each report path, and its job queues.
AdminAnswer devices(DevServer& server, const AdminRequest&) {
  // Merges two sources into one object per device: what the device desk recorded as sent, and for
  // each of four job desks its pending, delivered and report counts. A device known to only some
  // desks gets only those keys.
  json out = json::object();
  json sent = server.devices().describe();
  for (const auto& [device, paths] : sent.items()) out[device]["sent"] = paths;
  // An initializer list needs all four pairs to deduce one type, so these desks share a type with
  // devices(), pending, delivered and reports.
  for (const auto& [name, desk] :
       {std::pair{"jobs", &server.jobs()}, std::pair{"software_msi", &server.softwareMSI()},
        std::pair{"software_exe", &server.softwareEXE()}, std::pair{"updates", &server.updates()}})
    for (const auto& device : desk->devices())
      out[device][name] = {{"pending", desk->pending(device)},
                           {"delivered", desk->delivered(device).size()},
                           {"reports", desk->reports(device).size()}};
  return reply(200, out);
}

// path is required and device_id is optional, and no other key is allowed, so the size must be 2
// with device_id and 1 without. Without device_id, putFile receives an empty device id.
AdminAnswer putPackageOn(PackageShelf& shelf, const AdminRequest& req) {
  json j = parseBody(req);
  if (!j.is_object() || !j.contains("path") || !j["path"].is_string() ||
      (j.contains("device_id") && !j["device_id"].is_string()) ||
      j.size() != (j.contains("device_id") ? 2u : 1u))
    return reply(400, errorBody("expected {\"path\": \"...\", \"device_id\"?: \"...\"}"));
  // An error from the shelf is sent back as a 400 with its text.
  if (auto err = shelf.putFile(j.value("device_id", ""), j["path"]))
    return reply(400, errorBody(err.text()));
  return reply(200, kOk);
}

AdminAnswer putPackage(DevServer& server, const AdminRequest& req) {
  // Same body rules as putEXEPackage; only the shelf differs.
  return putPackageOn(server.packages(), req);
}

AdminAnswer putEXEPackage(DevServer& server, const AdminRequest& req) {
  return putPackageOn(server.exePackages(), req);
}

AdminAnswer executor(DevServer& server, const AdminRequest& req) {
  // A non-empty error from executorKnobs means nothing was applied.
  if (auto err = executorKnobs(server, parseBody(req))) return reply(400, errorBody(err.text()));
  return reply(200, kOk);
}

AdminAnswer offerAgentUpdate(DevServer& server, const AdminRequest& req) {
  if (auto err = offerFromJson(server, parseBody(req))) return reply(400, errorBody(err.text()));
  return reply(200, kOk);
}

// ?device_id=D withdraws D's offer.
AdminAnswer withdrawAgentUpdate(DevServer& server, const AdminRequest& req) {
  // Reads device_id from the query; a missing id is refused before the offer store is touched.
  auto device = param(req, "device_id");
  if (!device) return reply(400, errorBody("device_id is required"));
  server.agentUpdates().withdraw(*device);
  return reply(200, kOk);
}

AdminAnswer agentUpdates(DevServer& server, const AdminRequest&) {
  // The offer store describes its own state; this handler only wraps it in a 200.
  return reply(200, server.agentUpdates().describe());
}

// One admin endpoint: an HTTP method and an exact path, each compared as a whole string, and the
// handler that serves it.
struct Route {
  const char* method;
  const char* path;
  AdminAnswer (*handle)(DevServer&, const AdminRequest&);
};

// Routes are tried in order and the first match wins. A path may appear under several methods, as
// /admin/faults and /admin/agent-updates do.
constexpr Route kRoutes[] = {
    {"GET", "/admin/status", status},
    {"GET", "/admin/requests", requestLog},
    {"POST", "/admin/faults", setFault},
    {"DELETE", "/admin/faults", clearFaults},
    {"POST", "/admin/tokens", addToken},
    {"POST", "/admin/approve", approve},
    {"POST", "/admin/enrollment", enrollment},
    {"POST", "/admin/commands", queueCommand},
    {"GET", "/admin/reports", reports},
    {"GET", "/admin/devices", devices},
    {"POST", "/admin/packages", putPackage},
    {"POST", "/admin/exe-packages", putEXEPackage},
    {"POST", "/admin/executor", executor},
    {"POST", "/admin/agent-updates", offerAgentUpdate},
    {"DELETE", "/admin/agent-updates", withdrawAgentUpdate},
    {"GET", "/admin/agent-updates", agentUpdates},
};

}  // namespace

// Matching does no trimming or case folding, so a path with a trailing slash finds no route. A
// listed path under an unlisted method, such as PUT, gets the same 404 as an unknown path.
AdminAnswer AdminApi::answer(const AdminRequest& request) const {
  for (const Route& r : kRoutes)
    if (request.method == r.method && request.path == r.path) return r.handle(server_, request);
  return reply(404, errorBody("not found"));
}

}  // namespace devserver
