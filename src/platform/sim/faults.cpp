// Fault rules and process records of the simulated machine. Both live in
// the machine root so that every process on the machine sees them.
#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/winpath.h"
#include "platform/sim/internal.h"
#include "platform/sim/process_internal.h"
#include "platform/sim/testing.h"
#include "platform/system_error.h"

namespace platform::sim {

namespace {

constexpr const char* kFaultFile = "faults.json";
constexpr const char* kFaultLock = "faults";

const char* actionName(FaultAction a) {
  switch (a) {
    case FaultAction::Fail:
      return "fail";
    case FaultAction::Hang:
      return "hang";
    case FaultAction::Exit:
      return "exit";
  }
  return "fail";
}

nlohmann::json ruleToJson(const FaultRule& r) {
  return {{"op", r.op},
          {"object", r.object},
          {"action", actionName(r.action)},
          {"code", r.code},
          {"count", r.count},
          {"skip", r.skip}};
}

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
    else
      return damaged();
    rule.code = r.at("code").get<uint32_t>();
    rule.count = r.at("count").get<uint32_t>();
    const nlohmann::json skip = r.value("skip", nlohmann::json(0u));
    if (!skip.is_number_unsigned()) return damaged();
    rule.skip = skip.get<uint32_t>();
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

[[noreturn]] void hangForever() {
  for (;;) {
    timespec ts{3600, 0};
    ::nanosleep(&ts, nullptr);
  }
}

}  // namespace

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
  }
  return {};
}

base::Error recordProcess(int pid) {
  auto root = machineRoot();
  if (!root.ok()) return root.error();
  std::string started = processStartTime(pid);
  if (started.empty())
    return base::Error::New("simulated machine: no process " + std::to_string(pid));
  std::string dir = *root + "/pids";
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
    return base::Error::New("simulated machine: cannot create " + dir);
  return replaceHostFile(dir + "/" + std::to_string(pid), started + "\n");
}

std::vector<int> recordedProcesses() {
  std::vector<int> out;
  auto root = machineRoot();
  if (!root.ok()) return out;
  std::string dir = *root + "/pids";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
  ::closedir(d);
  for (const auto& name : names) {
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    int pid = std::atoi(name.c_str());
    auto recorded = readHostFile(dir + "/" + name);
    std::string want;
    if (recorded.ok() && recorded->has_value()) {
      want = **recorded;
      while (!want.empty() && want.back() == '\n') want.pop_back();
    }
    if (!want.empty() && processStartTime(pid) == want)
      out.push_back(pid);
    else
      ::unlink((dir + "/" + name).c_str());
  }
  return out;
}

}  // namespace platform::sim
