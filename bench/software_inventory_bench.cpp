// Both software inventories over uninstall keys of 4,096 subkeys in each
// view on the simulated machine, against a bare walk of the same keys in the
// same run: open the Uninstall key of each view, enumerate it, open each
// subkey and read one value. Every subkey is named as a product code, so
// both collectors read all of them: one in sixteen is an EXE registration
// (256 per view, the most a view reports), the rest MSI products. Prints the
// medians, the ratio of each collection to the bare walk, and each
// collection's share of the 10 s a cycle gives it (collection and POST).
//
//   software_inventory_bench [RUNS] [SUBKEYS]
//
// It makes its own simulated machine in a temporary directory, writes the
// hive file whole, and removes the machine at the end.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench_support.h"
#include "platform/registry.h"
#include "platform/sim/registry_testing.h"
#include "software/software_inventory.h"
#include "software/software_msi.h"

namespace fs = std::filesystem;
using bench::Clock;
using bench::median;
using bench::millisSince;
using Json = nlohmann::json;

namespace {

constexpr double kBudgetMillis = 10'000;

Json node(const std::string& name) {
  return {{"name", name}, {"subkeys", Json::array()}, {"values", Json::array()}};
}

Json& child(Json& parent, const std::string& name) {
  for (auto& s : parent["subkeys"])
    if (s["name"] == name) return s;
  parent["subkeys"].push_back(node(name));
  return parent["subkeys"].back();
}

bool isEXE(int i) { return i % 16 == 0; }

// `count` registrations per view, in the registry's (upper-case) order.
Json hive(int count) {
  Json root = {{"subkeys", Json::array()}, {"values", Json::array()}};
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
      if (!isEXE(i))
        key["values"].push_back({{"name", "WindowsInstaller"}, {"type", 4}, {"number", 1}});
      key["values"].push_back(
          {{"name", "DisplayVersion"}, {"type", 1}, {"text", "1.0." + std::to_string(i)}});
      (*at)["subkeys"].push_back(std::move(key));
    }
  }
  return root;
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// Wall milliseconds of the bare walk of both views.
double bareWalk(int expected) {
  const auto start = Clock::now();
  for (auto view : {platform::RegistryView::Bits64, platform::RegistryView::Bits32}) {
    auto uninstall = platform::openLocalMachineKey(
        software::kUninstallKeyPath, platform::kKeyQueryValue | platform::kKeyEnumerateSubKeys,
        view);
    if (!uninstall.ok()) fail("open: " + uninstall.error().text());
    auto names = platform::registrySubKeyNames(*uninstall);
    if (!names.ok() || static_cast<int>(names->size()) != expected)
      fail("enumerate: " + (names.ok() ? std::string("wrong count") : names.error().text()));
    for (const auto& name : *names) {
      auto key = uninstall->openSubKey(name, platform::kKeyQueryValue);
      auto version = key.ok() ? key->queryValue("DisplayVersion")
                              : base::Result<platform::RegistryValue>(key.error());
      if (!version.ok() || version->text.rfind("1.0.", 0) != 0)
        fail(name + ": " + (version.ok() ? std::string("wrong value") : version.error().text()));
    }
  }
  return millisSince(start);
}

double msiCollection(int count) {
  const auto start = Clock::now();
  const auto inventory = software::collectSoftwareMSIInventory();
  const double ms = millisSince(start);
  const size_t products = static_cast<size_t>(count - (count + 15) / 16);
  const size_t expected = std::min(products, software::kMaxMSIInventoryProducts);
  if (inventory.Products.size() != expected ||
      inventory.Complete != (products <= software::kMaxMSIInventoryProducts))
    fail("MSI inventory: " + std::to_string(inventory.Products.size()) + " products");
  return ms;
}

double exeCollection(int count) {
  const auto start = Clock::now();
  const auto inventory = software::collectSoftwareEXEInventory();
  const double ms = millisSince(start);
  const size_t expected = static_cast<size_t>((count + 15) / 16);
  for (const auto* view : {&inventory.Views.View32, &inventory.Views.View64})
    if (!view->Complete ||
        view->Entries.size() != std::min(expected, software::kMaxEXEInventoryEntries))
      fail("EXE inventory: " + std::to_string(view->Entries.size()) + " entries");
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const int count = argc > 2 ? std::max(1, std::atoi(argv[2])) : 4096;
  const auto [directory, root] = bench::scratchMachine();
  const std::string file = root + "/" + platform::sim::kRegistryHiveFile;
  const std::string bytes = hive(count).dump() + "\n";
  // Replaces the hive file whole, as a writer does.
  auto replace = [&] {
    const std::string tmp = file + ".bench";
    std::ofstream(tmp, std::ios::binary) << bytes;
    fs::rename(tmp, file);
  };
  replace();
  std::printf("hive: %d subkeys per view (%zu bytes), %d runs each\n", count, bytes.size(), runs);

  // The first read after a replacement parses the hive; the MSI inventory,
  // the cycle's first reader, pays for it.
  std::vector<double> bare, msi, exe, msiReplaced;
  for (int i = 0; i < runs; ++i) {
    replace();
    msiReplaced.push_back(msiCollection(count));
    bare.push_back(bareWalk(count));
    msi.push_back(msiCollection(count));
    exe.push_back(exeCollection(count));
  }
  const double b = median(bare);
  std::printf(
      "baseline, bare walk of both views (open, enumerate, open each, one value): "
      "%.1f ms wall\n",
      b);
  for (const auto& [what, times] :
       {std::pair{"MSI inventory", &msi}, std::pair{"EXE inventory", &exe},
        std::pair{"MSI inventory right after the hive was replaced", &msiReplaced}}) {
    const double t = median(*times);
    std::printf("%s: %.1f ms wall, ratio to the bare walk %.2f, %.2f%% of its 10 s\n", what, t,
                t / b, 100 * t / kBudgetMillis);
  }
  fs::remove_all(directory);
  return 0;
}
