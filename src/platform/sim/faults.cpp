// Fault rules of the simulated machine. They live in the machine root so
// that every process on the machine sees them.
#include <errno.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/winpath.h"
#include "platform/sim/internal.h"
#include "platform/sim/testing.h"
#include "platform/system_error.h"

namespace platform::sim {

namespace {

// Keeps the simulated machine's fault-injection rules as a JSON list in one file under the machine
// root, so every process reads and changes the same rules. Each read-modify-write of that file
// runs under the store lock named by kFaultLock. addFault appends a rule, clearFaults removes the
// file, and listFaults reads the list back. checkFault finds the first rule matching an operation
// and object, spends its skip or count under the lock, then carries out the action after releasing
// the lock.
constexpr const char* kFaultFile = "faults.json";
constexpr const char* kFaultLock = "faults";

// Values outside the four enumerators fall back to "fail".
const char* actionName(FaultAction a) {
  switch (a) {
    case FaultAction::Fail:
      return "fail";
    case FaultAction::Hang:
      return "hang";
    case FaultAction::Exit:
      return "exit";
    case FaultAction::Delay:
      return "delay";
  }
  return "fail";
}

nlohmann::json ruleToJson(const FaultRule& r) {
  nlohmann::json j = {{"op", r.op},     {"object", r.object}, {"action", actionName(r.action)},
                      {"code", r.code}, {"count", r.count},   {"skip", r.skip}};
  // delay_ms is written only for Delay rules, and rulesFromJson requires it only for them.
  if (r.action == FaultAction::Delay) j["delay_ms"] = r.delayMs;
  return j;
}

// One malformed rule rejects the whole list. "skip" may be absent and then counts as 0, while
// "code" and "count" must be unsigned numbers.
base::Result<std::vector<FaultRule>> rulesFromJson(const nlohmann::json& j) {
  auto damaged = [] { return base::Error::New("simulated machine: damaged fault rules"); };
  if (!j.is_object() || !j.contains("rules") || !j.at("rules").is_array()) return damaged();
  std::vector<FaultRule> out;
  for (const auto& r : j.at("rules")) {
    if (!r.is_object() || !r.value("op", nlohmann::json()).is_string() ||
        !r.value("object", nlohmann::json()).is_string() ||
        !r.value("action", nlohmann::json()).is_string() ||
        !r.value("code", nlohmann::json()).is_number_unsigned() ||
        !r.value("count", nlohmann::json()).is_number_unsigned())
      return damaged();
    FaultRule rule;
    rule.op = r.at("op").get<std::string>();
    rule.object = r.at("object").get<std::string>();
    std::string action = r.at("action").get<std::string>();
    if (action == "fail")
      rule.action = FaultAction::Fail;
    else if (action == "hang")
      rule.action = FaultAction::Hang;
    else if (action == "exit")
      rule.action = FaultAction::Exit;
    else if (action == "delay")
      rule.action = FaultAction::Delay;
    else
      return damaged();
    rule.code = r.at("code").get<uint32_t>();
    rule.count = r.at("count").get<uint32_t>();
    const nlohmann::json skip = r.value("skip", nlohmann::json(0u));
    if (!skip.is_number_unsigned()) return damaged();
    rule.skip = skip.get<uint32_t>();
    if (rule.action == FaultAction::Delay) {
      const nlohmann::json delay = r.value("delay_ms", nlohmann::json());
      if (!delay.is_number_unsigned()) return damaged();
      rule.delayMs = delay.get<uint32_t>();
    }
    out.push_back(std::move(rule));
  }
  return out;
}

nlohmann::json rulesToJson(const std::vector<FaultRule>& rules) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& r : rules) list.push_back(ruleToJson(r));
  return {{"rules", list}};
}

base::Result<std::vector<FaultRule>> readRules(const std::string& root) {
  auto j = readJsonStore(root + "/" + kFaultFile, {{"rules", nlohmann::json::array()}});
  if (!j.ok()) return j.error();
  return rulesFromJson(*j);
}

// The op must match exactly, with case counting. The object matches case-insensitively, either as
// a whole or, with a trailing '*', by prefix: rule "C:\Data\*" has the 8-character prefix
// "C:\Data\" and matches "c:\data\x.txt".
bool matches(const FaultRule& rule, std::string_view op, std::string_view object) {
  if (rule.op != op) return false;
  if (rule.object == "*") return true;
  if (!rule.object.empty() && rule.object.back() == '*') {
    std::string_view prefix = std::string_view(rule.object).substr(0, rule.object.size() - 1);
    return object.size() >= prefix.size() &&
           base::winpath::equalFold(object.substr(0, prefix.size()), prefix);
  }
  return base::winpath::equalFold(object, rule.object);
}

// Each sleep lasts an hour and the loop never exits, so a Hang rule blocks the caller for good.
[[noreturn]] void hangForever() {
  for (;;) {
    timespec ts{3600, 0};
    ::nanosleep(&ts, nullptr);
  }
}

}  // namespace

// Rules keep insertion order, and checkFault acts on the first match, so an earlier rule shadows
// later ones for the same op and object.
base::Error addFault(const FaultRule& rule) {
  if (rule.op.empty() || rule.object.empty())
    return base::Error::New("fault rule needs an operation and an object");
  if (rule.action == FaultAction::Fail && rule.code == 0)
    return base::Error::New("fault rule with action fail needs a nonzero code");
  auto root = machineRoot();
  if (!root.ok()) return root.error();
  auto lock = StoreLock::acquire(*root, kFaultLock);
  if (!lock.ok()) return lock.error();
  auto rules = readRules(*root);
  if (!rules.ok()) return rules.error();
  // Reading and appending under the lock keeps a rule added at the same moment by another process
  // from being lost.
  rules->push_back(rule);
  return writeJsonStore(*root + "/" + kFaultFile, rulesToJson(*rules));
}

base::Error clearFaults() {
  auto root = machineRoot();
  if (!root.ok()) return root.error();
  auto lock = StoreLock::acquire(*root, kFaultLock);
  if (!lock.ok()) return lock.error();
  std::string path = *root + "/" + kFaultFile;
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return base::Error::New("simulated machine: cannot remove " + path);
  return {};
}

base::Result<std::vector<FaultRule>> listFaults() {
  auto root = machineRoot();
  if (!root.ok()) return root.error();
  return readRules(*root);
}

base::Error checkFault(std::string_view op, std::string_view object) {
  // Without a machine there is nothing to inject; the operation itself
  // reports the missing machine.
  auto root = machineRoot();
  if (!root.ok()) return {};
  std::string path = *root + "/" + kFaultFile;
  struct stat st;
  // The stat runs before the lock so that the usual case, with no rules file, costs no locking.
  if (::stat(path.c_str(), &st) != 0) return {};  // the common case: no rules at all

  FaultRule fired;
  {
    auto lock = StoreLock::acquire(*root, kFaultLock);
    if (!lock.ok()) return lock.error();
    auto rules = readRules(*root);
    if (!rules.ok()) return rules.error();
    auto it = rules->begin();
    while (it != rules->end() && !matches(*it, op, object)) ++it;
    if (it == rules->end()) return {};
    // Each matching check while skip is positive lowers it and lets the operation through: with
    // skip 2, two calls pass and the third fires.
    if (it->skip > 0) {
      --it->skip;
      if (auto err = writeJsonStore(path, rulesToJson(*rules))) return err;
      return {};
    }
    fired = *it;
    // The count is spent before the rule acts, so a rule that ends the
    // process does not fire again in the process that replaces it.
    if (it->count > 0) {
      if (--it->count == 0) rules->erase(it);
      // No file means no rules: later checks skip the lock again.
      if (rules->empty()) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT)
          return base::Error::New("simulated machine: cannot remove " + path);
      } else if (auto err = writeJsonStore(path, rulesToJson(*rules))) {
        return err;
      }
    }
  }
  switch (fired.action) {
    case FaultAction::Fail:
      return systemError(fired.code);
    case FaultAction::Hang:
      hangForever();
    case FaultAction::Exit:
      ::_exit(99);
    case FaultAction::Delay: {
      // Outside the lock: other processes' checks go on meanwhile.
      timespec ts{static_cast<time_t>(fired.delayMs / 1000),
                  static_cast<long>(fired.delayMs % 1000) * 1000000L};
      while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
      }
      return {};
    }
  }
  return {};
}

}  // namespace platform::sim
