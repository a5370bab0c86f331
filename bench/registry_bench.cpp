// A walk of 4,096 uninstall registrations on the simulated machine as the
// inventories do it: open the Uninstall key, enumerate its subkeys, open
// each and read one value; once right after the hive file was replaced
// (another process's change) and once more over the unchanged file. Their
// wall times are set against the baseline measured in the same run: one
// bare parse of the same hive file (read the file, parse its JSON), the
// least a first read of the simulated registry can cost. All run several
// times; the medians and the ratios are printed.
//
//   registry_bench [RUNS] [SUBKEYS]
//
// It makes its own simulated machine in a temporary directory, writes the
// hive file whole, and removes the machine at the end.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench_support.h"
#include "platform/registry.h"
#include "platform/sim/registry_testing.h"

namespace fs = std::filesystem;
using bench::Clock;
using bench::median;
using bench::millisSince;
using Json = nlohmann::json;

namespace {

Json node(const std::string& name) {
  return {{"name", name}, {"subkeys", Json::array()}, {"values", Json::array()}};
}

Json& child(Json& parent, const std::string& name) {
  for (auto& s : parent["subkeys"])
    if (s["name"] == name) return s;
  parent["subkeys"].push_back(node(name));
  return parent["subkeys"].back();
}

// A hive whose Uninstall key holds `count` registrations, each with a
// DisplayName and a DisplayVersion, in both views. Names sort as stored
// (upper case): "{00000000-...}" counts up in hex digits.
Json hive(int count) {
  Json root = node("");
  for (const char* view : {"", "WOW6432Node"}) {
    Json* at = &child(root, "SOFTWARE");
    if (*view) at = &child(*at, view);
    for (const char* name : {"Microsoft", "Windows", "CurrentVersion", "Uninstall"})
      at = &child(*at, name);
    for (int i = 0; i < count; ++i) {
      char name[64];
      std::snprintf(name, sizeof name, "{%08X-0000-4000-8000-000000000000}", i);
      Json key = node(name);
      key["values"].push_back(
          {{"name", "DisplayName"}, {"type", 1}, {"text", "Product " + std::to_string(i)}});
      key["values"].push_back(
          {{"name", "DisplayVersion"}, {"type", 1}, {"text", "1.0." + std::to_string(i)}});
      (*at)["subkeys"].push_back(std::move(key));
    }
  }
  return root;
}

// Wall milliseconds of one walk; ends the process when a step fails.
double walk(int expected) {
  const auto start = Clock::now();
  auto uninstall =
      platform::openLocalMachineKey("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall",
                                    platform::kKeyRead, platform::RegistryView::Bits64);
  if (!uninstall.ok()) {
    std::fprintf(stderr, "open: %s\n", uninstall.error().text().c_str());
    std::exit(1);
  }
  auto names = platform::registrySubKeyNames(*uninstall);
  if (!names.ok() || static_cast<int>(names->size()) != expected) {
    std::fprintf(stderr, "enumerate: %s\n",
                 names.ok() ? "wrong count" : names.error().text().c_str());
    std::exit(1);
  }
  for (const auto& name : *names) {
    auto key = uninstall->openSubKey(name, platform::kKeyRead);
    auto version = key.ok() ? key->queryValue("DisplayVersion")
                            : base::Result<platform::RegistryValue>(key.error());
    if (!version.ok() || version->text.rfind("1.0.", 0) != 0) {
      std::fprintf(stderr, "%s: %s\n", name.c_str(),
                   version.ok() ? "wrong value" : version.error().text().c_str());
      std::exit(1);
    }
  }
  return millisSince(start);
}

// Wall milliseconds of reading and parsing the file at `path` once.
double bareParse(const std::string& path) {
  const auto start = Clock::now();
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto j = Json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) {
    std::fprintf(stderr, "cannot parse %s\n", path.c_str());
    std::exit(1);
  }
  return millisSince(start);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const int count = argc > 2 ? std::max(1, std::atoi(argv[2])) : 4096;
  const auto [directory, root] = bench::scratchMachine();
  const std::string file = root + "/" + platform::sim::kRegistryHiveFile;
  const std::string bytes = hive(count).dump(2) + "\n";
  // Replaces the hive file whole with the same content, as a writer does.
  auto replace = [&] {
    const std::string tmp = file + ".bench";
    std::ofstream(tmp, std::ios::binary) << bytes;
    fs::rename(tmp, file);
  };
  replace();
  std::printf("hive: %d subkeys per view (%zu bytes), %d runs each\n", count, bytes.size(), runs);

  std::vector<double> replaced, unchanged, parses;
  for (int i = 0; i < runs; ++i) {
    replace();
    replaced.push_back(walk(count));
    unchanged.push_back(walk(count));
    parses.push_back(bareParse(file));
  }
  const double p = median(parses);
  std::printf("baseline, one bare parse of the hive file (read, parse JSON): %.1f ms wall\n", p);
  for (const auto& [what, times] :
       {std::pair{"a replaced hive", &replaced}, std::pair{"an unchanged hive", &unchanged}}) {
    const double w = median(*times);
    std::printf(
        "walk of %s (open Uninstall, enumerate, open each, read DisplayVersion): "
        "%.1f ms wall, ratio to the bare parse %.2f\n",
        what, w, w / p);
  }
  fs::remove_all(directory);
  return 0;
}
