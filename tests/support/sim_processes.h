// Looking at the real processes of a sim machine from a test: whether one
// runs, waiting for a condition, and the fake programs' ledger.
#pragma once

#include <chrono>
#include <cstdint>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace dravix::testing {

// True while the process runs (a zombie has ended).
inline bool processRuns(uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = s.rfind(')');
  return close != std::string::npos && close + 2 < s.size() && s[close + 2] != 'Z' &&
         s[close + 2] != 'X';
}

// Polls `condition` until it holds or `limit` has passed; its last answer.
template <class F>
bool eventually(F condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

// The ledger lines ("<root>/ledger.jsonl") of one fake program.
inline std::vector<nlohmann::json> ledgerLines(const std::string& root, const std::string& program) {
  std::vector<nlohmann::json> out;
  std::ifstream in(root + "/ledger.jsonl");
  for (std::string line; std::getline(in, line);) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object() && j.value("program", "") == program) out.push_back(j);
  }
  return out;
}

}  // namespace dravix::testing
