// The software inventories on a simulated machine: the uninstall
// registrations of both registry views are planted in the hive, both
// inventories collected and compared as the JSON the server receives.
#include "software/software_inventory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/time_format.h"
#include "platform/clock.h"
#include "platform/registry.h"
#include "platform/sim/admin.h"
#include "platform/sim/registry_testing.h"
#include "support/sim_machine.h"

namespace {

using platform::RegistryView;
using Json = nlohmann::json;

constexpr RegistryView k64 = RegistryView::Bits64;
constexpr RegistryView k32 = RegistryView::Bits32;
constexpr const char* kUninstall64 =
    "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
constexpr const char* kUninstall32 =
    "HKLM\\SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

// One uninstall registration: a subkey of the view's uninstall key.
struct Registration {
  RegistryView view;
  std::string name;
  std::optional<uint32_t> windowsInstaller;  // DWORD "WindowsInstaller"
  std::optional<std::string> version;        // REG_SZ "DisplayVersion"
};

Registration msi(RegistryView view, std::string code, std::optional<std::string> version) {
  return {view, std::move(code), 1u, std::move(version)};
}
Registration exe(RegistryView view, std::string name, std::optional<std::string> version) {
  return {view, std::move(name), std::nullopt, std::move(version)};
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// A product code counting up: "{00000000-0000-4000-8000-000000000000}", ...
std::string code(int i) {
  // Thirty-nine bytes are needed: the braces, eight hex digits and the 28-character fixed tail
  // make 38 characters, plus the terminator.
  char text[40];
  // %08X gives fixed-width upper-case hex, so string order equals numeric order. For example,
  // code(26) is "{0000001A-...}" and sorts after code(25) and before code(27); the limit tests
  // rely on this.
  std::snprintf(text, sizeof text, "{%08X-0000-4000-8000-000000000000}", i);
  return text;
}

// Each byte is passed to std::toupper as unsigned char, because UTF-8 bytes above 0x7F would
// otherwise be negative chars.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Each test plants registrations with plant(), optionally adds fault rules, then compares
// collector output through msiJSON() and exeJSON().
class SoftwareInventory : public dravix::testing::SimMachineTest {
 protected:
  // Writes the registrations straight into the hive store (fast for
  // thousands of keys), each view's subkeys in the registry's order.
  void plant(const std::vector<Registration>& registrations) {
    const std::string file = sim.root() + "/" + platform::sim::kRegistryHiveFile;
    Json hive = {{"subkeys", Json::array()}, {"values", Json::array()}};
    // An existing hive is merged into rather than replaced. A missing file starts an empty root.
    // Invalid JSON parses to a discarded value because exceptions are off, and the assertion then
    // stops the test.
    if (std::ifstream in(file); in) {
      hive = Json::parse(in, nullptr, false);
      ASSERT_TRUE(hive.is_object());
    }
    // A view with no registrations gets no keys at all. This is how "no 32-bit uninstall key"
    // leaves WOW6432Node absent.
    for (RegistryView view : {k64, k32}) {
      std::vector<const Registration*> mine;
      for (const auto& r : registrations)
        if (r.view == view) mine.push_back(&r);
      if (mine.empty()) continue;
      // Names are compared upper-cased, and equal names keep their input order. For example,
      // "alpha" and "Beta" are planted as ALPHA, then BETA.
      std::stable_sort(mine.begin(), mine.end(),
                       [](auto* a, auto* b) { return upper(a->name) < upper(b->name); });
      // Every path level is found or created through child(), so a second plant into a kept hive
      // reuses the existing keys.
      Json* at = &child(hive, "SOFTWARE");
      if (view == k32) at = &child(*at, "WOW6432Node");
      for (const char* name : {"Microsoft", "Windows", "CurrentVersion", "Uninstall"})
        at = &child(*at, name);
      for (const Registration* r : mine) {
        Json key = node(r->name);
        // Types 1 and 4 are REG_SZ and REG_DWORD, the kinds named in the Registration field
        // comments. DisplayName always repeats the subkey name.
        key["values"].push_back({{"name", "DisplayName"}, {"type", 1}, {"text", r->name}});
        if (r->windowsInstaller)
          key["values"].push_back(
              {{"name", "WindowsInstaller"}, {"type", 4}, {"number", *r->windowsInstaller}});
        // An empty version is still written as an empty REG_SZ. The expected JSON shows such a
        // product or entry without "version", while nullopt writes no value at all.
        if (r->version)
          key["values"].push_back({{"name", "DisplayVersion"}, {"type", 1}, {"text", *r->version}});
        (*at)["subkeys"].push_back(std::move(key));
      }
    }
    // Replaced whole, as every writer of the hive does.
    const std::string tmp = file + ".plant";
    // The temporary ofstream is destroyed at the end of this statement, which flushes and closes
    // it before the rename.
    std::ofstream(tmp, std::ios::binary) << hive.dump();
    std::filesystem::rename(tmp, file);
  }

  // Count is passed through unchanged. Every case fault uses the default 0; only the subkey-limit
  // test sets 1.
  static void fault(std::string_view op, const std::string& object, uint32_t code,
                    uint32_t count = 0) {
    platform::sim::FaultRule rule;
    rule.op = std::string(op);
    rule.object = object;
    rule.code = code;
    rule.count = count;
    // addFault returns a value that is false on success. ASSERT_FALSE therefore ends the test when
    // a rule is rejected.
    ASSERT_FALSE(platform::sim::addFault(rule));
  }

  // The written JSON of an inventory after its "observed_at", which is
  // checked here: UTC, up to nine fraction digits without trailing zeros,
  // the time of the collection.
  template <class Inventory>
  static std::string collected(Inventory (*collect)()) {
    // The start is floored to whole seconds, so a timestamp carrying fewer fraction digits than
    // the clock still compares at or after it.
    const auto before = std::chrono::floor<std::chrono::seconds>(platform::wallNow());
    const Inventory inventory = collect();
    const auto after = platform::wallNow();
    const std::string& at = inventory.ObservedAt;
    auto parsed = base::parseRFC3339(at);
    EXPECT_TRUE(parsed.ok() && *parsed >= before && *parsed <= after) << at;
    // Index 19 follows the 19 characters of date, "T" and time. A 20-character stamp must end in
    // "Z" there; a longer one needs "." there. Anything shorter compares "" and fails.
    EXPECT_EQ(at.size() >= 20 ? at.substr(19, 1) : "", at.size() == 20 ? "Z" : ".") << at;
    if (at.size() > 20) {
      // The fraction runs from index 20 up to the final character. For example, a 24-character
      // stamp has digits at 20 to 22 and "Z" at 23.
      const std::string fraction = at.substr(20, at.size() - 21);
      EXPECT_TRUE(!fraction.empty() && fraction.size() <= 9 && fraction.back() != '0' &&
                  fraction.find_first_not_of("0123456789") == std::string::npos && at.back() == 'Z')
          << at;
    }
    auto json = base::json::encode(inventory);
    EXPECT_TRUE(json.ok());
    // observed_at must be the first key, followed by a comma. Everything after that comma is
    // returned for exact comparison, so case strings start with the next key.
    const std::string head = "{\"observed_at\":\"" + at + "\",";
    if (!json.ok() || json->rfind(head, 0) != 0) {
      ADD_FAILURE() << (json.ok() ? *json : json.error().text());
      // Returning "" makes the caller's EXPECT_EQ fail as well, without aborting the remaining
      // checks.
      return "";
    }
    return json->substr(head.size());
  }
  // Inventory is deduced from each collector's return type.
  static std::string msiJSON() { return collected(&software::collectSoftwareMSIInventory); }
  static std::string exeJSON() { return collected(&software::collectSoftwareEXEInventory); }

 private:
  static Json node(const std::string& name) {
    return {{"name", name}, {"subkeys", Json::array()}, {"values", Json::array()}};
  }
  // Matching is case-insensitive like registry names. A missing name is appended, and the returned
  // reference stays valid only until that subkeys array grows again.
  static Json& child(Json& parent, const std::string& name) {
    for (auto& s : parent["subkeys"])
      if (upper(s["name"].get<std::string>()) == upper(name)) return s;
    parent["subkeys"].push_back(node(name));
    return parent["subkeys"].back();
  }
};

// The three codes differ in their first group, so A sorts before B, which sorts before C.
const std::string A = "{0A0A0A0A-1111-4222-8333-444444444444}";
const std::string B = "{0B0B0B0B-1111-4222-8333-444444444444}";
const std::string C = "{0C0C0C0C-1111-4222-8333-444444444444}";

TEST_F(SoftwareInventory, RegistrationsOfBothViews) {
  struct Fault {
    std::string_view op;
    std::string object;
    uint32_t code;
  };
  struct Case {
    const char* name;
    std::vector<Registration> registrations;
    std::vector<Fault> faults;
    std::string msi;  // the JSON after "observed_at"
    std::string exe;
  };
  const std::string e128 = repeat("\xC3\xA9", 64);          // 128 UTF-8 bytes, 64 UTF-16 units
  const std::string s128 = repeat("\xF0\x9F\x98\x80", 32);  // 128 bytes in four-byte sequences
  // Forty two-byte sequences make 80 UTF-8 bytes, the EXE limit kept in the UTF-8 bytes case.
  // Prefixing "a" makes 81.
  const std::string e80 = repeat("\xC3\xA9", 40);
  // These are lower-case spellings of A and B, which the expected JSON reports upper-cased.
  const std::string lowerA = "{0a0a0a0a-1111-4222-8333-444444444444}";
  const std::string lowerB = "{0b0b0b0b-1111-4222-8333-444444444444}";
  // In "letter case", C is planted with WindowsInstaller 0 and the lower-case B name has no
  // WindowsInstaller. Both appear only as 32-bit EXE entries, and C precedes B because "0C" sorts
  // before the stored "0b" bytewise. In "EXE names", the braced name is rejected because its last
  // group has ten digits instead of twelve.
  const Case cases[] = {
      {"nothing registered",
       {},
       {},
       R"("complete":true,"products":[]})",
       R"("views":{"32":{"complete":true,"entries":[]},"64":{"complete":true,"entries":[]}}})"},
      {"no 32-bit uninstall key",
       {msi(k64, A, "1.0"), exe(k64, "Git_is1", "2.44.0")},
       {},
       R"("complete":true,"products":[{"product_code":")" + A + R"(","version":"1.0"}]})",
       R"("views":{"32":{"complete":true,"entries":[]},)"
       R"("64":{"complete":true,"entries":[{"key":"GIT_IS1","version":"2.44.0"}]}}})"},
      // MSI products are listed once and never as EXE entries.
      {"a code in both views with one version",
       {msi(k64, A, "1.0"), msi(k32, A, "1.0"), msi(k32, B, "")},
       {},
       R"("complete":true,"products":[{"product_code":")" + A +
           R"(","version":"1.0"},)"
           R"({"product_code":")" +
           B + R"("}]})",
       R"("views":{"32":{"complete":true,"entries":[]},"64":{"complete":true,"entries":[]}}})"},
      {"a code in both views with two versions",
       {msi(k64, A, "1.0"), msi(k32, A, "1.1"), msi(k64, B, "2.0")},
       {},
       R"("complete":false,"products":[{"product_code":")" + A +
           R"("},)"
           R"({"product_code":")" +
           B + R"(","version":"2.0"}]})",
       R"("views":{"32":{"complete":true,"entries":[]},"64":{"complete":true,"entries":[]}}})"},
      // Upper-cased codes and keys; the codes sort as reported, the EXE
      // names as stored ("Beta" before "alpha").
      {"letter case",
       {msi(k64, lowerB, "1"),
        msi(k32, A, "1"),
        msi(k64, lowerA, "1"),
        exe(k64, "alpha", "1"),
        exe(k64, "Beta", "2"),
        exe(k32, lowerB, "3"),
        {k32, C, 0u, "4"}},
       {},
       R"("complete":true,"products":[{"product_code":")" + A +
           R"(","version":"1"},)"
           R"({"product_code":")" +
           B + R"(","version":"1"}]})",
       R"("views":{"32":{"complete":true,"entries":[{"key":")" + C +
           R"(","version":"4"},)"
           R"({"key":")" +
           B +
           R"(","version":"3"}]},)"
           R"("64":{"complete":true,"entries":[{"key":"BETA","version":"2"},)"
           R"({"key":"ALPHA","version":"1"}]}}})"},
      // Only valid path parts and braced product codes are EXE entries.
      {"EXE names",
       {exe(k64, "Foo (x64)", "1"), exe(k64, "Git_is1", "2.44.0"), exe(k64, "7-Zip", ""),
        exe(k64, "CON", "1"), exe(k64, "App.", "1"), exe(k64, "_hidden", "1"),
        exe(k64, "Notepad++", "8"), exe(k64, "Zoom Workplace", "6.1"),
        exe(k64, "{0A0A0A0A-1111-4222-8333-4444444444}", "1"), exe(k64, "KB123.x", "1")},
       {},
       R"("complete":true,"products":[]})",
       R"("views":{"32":{"complete":true,"entries":[]},)"
       R"("64":{"complete":true,"entries":[{"key":"7-ZIP"},{"key":"GIT_IS1","version":"2.44.0"},)"
       R"({"key":"KB123.X","version":"1"},{"key":"ZOOM WORKPLACE","version":"6.1"}]}}})"},
      // A version that cannot be reported: the MSI product stays without
      // one, the EXE entry is left out; both readings are incomplete.
      {"200-character versions",
       {msi(k64, A, std::string(200, '1')), exe(k64, "Tool", std::string(200, '2')),
        exe(k64, "Util", "1")},
       {},
       R"("complete":false,"products":[{"product_code":")" + A + R"("}]})",
       R"("views":{"32":{"complete":true,"entries":[]},)"
       R"("64":{"complete":false,"entries":[{"key":"UTIL","version":"1"}]}}})"},
      // The limits count UTF-8 bytes of the text: 128 and 80 are kept
      // although their UTF-16 sizes are larger, 129 and 81 are not.
      {"version limits in UTF-8 bytes",
       {msi(k64, A, e128), msi(k64, B, "a" + e128), msi(k32, C, s128), exe(k32, "Eighty", e80),
        exe(k32, "EightyOne", "a" + e80)},
       {},
       R"("complete":false,"products":[{"product_code":")" + A + R"(","version":")" + e128 +
           R"("},{"product_code":")" + B + R"("},{"product_code":")" + C + R"(","version":")" +
           s128 + R"("}]})",
       R"("views":{"32":{"complete":false,"entries":[{"key":"EIGHTY","version":")" + e80 +
           R"("}]},"64":{"complete":true,"entries":[]}}})"},
      // Unreadable pieces lower the flag of what they belong to only.
      {"an unreadable subkey",
       {msi(k64, A, "1"), msi(k64, B, "2"), exe(k32, "Alpha", "1"), exe(k32, "Beta", "2")},
       {{platform::sim::kOpRegistryOpen, std::string(kUninstall64) + "\\" + A, 5},
        {platform::sim::kOpRegistryOpen, std::string(kUninstall32) + "\\Alpha", 5}},
       R"("complete":false,"products":[{"product_code":")" + B + R"(","version":"2"}]})",
       R"("views":{"32":{"complete":false,"entries":[{"key":"BETA","version":"2"}]},)"
       R"("64":{"complete":false,"entries":[]}}})"},
      {"an unreadable version of an MSI product",
       {msi(k64, A, "1"), msi(k64, B, "2")},
       {{platform::sim::kOpRegistryQuery, std::string(kUninstall64) + "\\" + A + "\\DisplayVersion",
         5}},
       R"("complete":false,"products":[{"product_code":")" + A +
           R"("},)"
           R"({"product_code":")" +
           B + R"(","version":"2"}]})",
       R"("views":{"32":{"complete":true,"entries":[]},"64":{"complete":true,"entries":[]}}})"},
      {"an unreadable WindowsInstaller value",
       {msi(k64, A, "1"), exe(k64, "Tool", "1")},
       {{platform::sim::kOpRegistryQuery,
         std::string(kUninstall64) + "\\" + A + "\\WindowsInstaller", 5},
        {platform::sim::kOpRegistryQuery, std::string(kUninstall64) + "\\Tool\\WindowsInstaller",
         5}},
       R"("complete":false,"products":[]})",
       R"("views":{"32":{"complete":true,"entries":[]},"64":{"complete":false,"entries":[]}}})"},
      {"an unreadable uninstall key",
       {msi(k64, A, "1"), msi(k32, B, "2"), exe(k64, "Tool", "1"), exe(k32, "Util", "1")},
       {{platform::sim::kOpRegistryOpen, kUninstall32, 5}},
       R"("complete":false,"products":[{"product_code":")" + A + R"(","version":"1"}]})",
       R"("views":{"32":{"complete":false,"entries":[]},)"
       R"("64":{"complete":true,"entries":[{"key":"TOOL","version":"1"}]}}})"},
      {"a failed count and a failed listing",
       {msi(k64, A, "1"), msi(k32, B, "2"), exe(k64, "Tool", "1"), exe(k32, "Util", "1")},
       {{platform::sim::kOpRegistryInfo, kUninstall64, 5},
        {platform::sim::kOpRegistryEnum, kUninstall32, 234}},
       R"("complete":false,"products":[]})",
       R"("views":{"32":{"complete":false,"entries":[]},"64":{"complete":false,"entries":[]}}})"},
  };
  // Each case starts from an empty hive and no fault rules, so planted keys and faults never leak
  // into the next case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fault rules persist across collections until cleared, so those of the previous case must go
    // first.
    ASSERT_FALSE(platform::sim::clearFaults());
    plant(c.registrations);
    // The faults are added after planting, and apply to both collections of the case.
    for (const auto& f : c.faults) fault(f.op, f.object, f.code);
    EXPECT_EQ(msiJSON(), c.msi);
    EXPECT_EQ(exeJSON(), c.exe);
    // The next case starts from an empty hive.
    std::filesystem::remove(sim.root() + "/" + platform::sim::kRegistryHiveFile);
  }
}

// 1,500 products over both views, planted out of order: the 1,024 smallest
// codes are reported.
TEST_F(SoftwareInventory, ProductsBeyondTheLimitAreCutInCodeOrder) {
  // Shuffling with the fixed seed 18 keeps the planting order reproducible while keeping it out of
  // code order.
  std::vector<int> order(1500);
  for (int i = 0; i < 1500; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(18));
  std::vector<Registration> registrations;
  for (int i : order)
    registrations.push_back(msi(i % 2 ? k32 : k64, code(i), "1." + std::to_string(i)));
  plant(registrations);

  std::string products;
  // The expected products are codes 0 to 1023 ascending, each with its own version. The remaining
  // 476 products make the inventory incomplete.
  for (int i = 0; i < 1024; ++i)
    products += std::string(i ? "," : "") + R"({"product_code":")" + code(i) +
                R"(","version":"1.)" + std::to_string(i) + "\"}";
  EXPECT_EQ(msiJSON(), R"("complete":false,"products":[)" + products + "]}");
}

// At most 256 entries per view; MSI products among the names do not count.
TEST_F(SoftwareInventory, EXEEntriesBeyondTheLimitAreCut) {
  // 256 entries fit exactly and stay complete. With 257, App256 is dropped and the view is flagged
  // incomplete.
  for (int count : {256, 257}) {
    SCOPED_TRACE(count);
    std::vector<Registration> registrations;
    std::string entries;
    for (int i = 0; i < count; ++i) {
      char name[16];
      // "App%03d" gives App000 to App256, whose bytewise order is numeric order. name + 3 skips
      // "App" to reach the digits.
      std::snprintf(name, sizeof name, "App%03d", i);
      registrations.push_back(exe(k32, name, "1"));
      if (i < 256)
        entries += std::string(i ? "," : "") + R"({"key":"APP)" + std::string(name + 3) +
                   R"(","version":"1"})";
      // Each pass also plants an MSI product in the same view, so the view holds 512 or 514
      // subkeys. Only the App names count against 256.
      registrations.push_back(msi(k32, code(i), "1"));
    }
    plant(registrations);
    EXPECT_EQ(exeJSON(), R"("views":{"32":{"complete":)" +
                             std::string(count == 256 ? "true" : "false") + R"(,"entries":[)" +
                             entries + R"(]},"64":{"complete":true,"entries":[]}}})");
    std::filesystem::remove(sim.root() + "/" + platform::sim::kRegistryHiveFile);
  }
}

// More than 4,096 subkeys make a view unreadable, and the key's own count
// refuses it before a single name is listed; 4,096 are read.
TEST_F(SoftwareInventory, UninstallKeysBeyondTheSubkeyLimit) {
  std::vector<Registration> registrations;
  // 4,097 codes plus Tool give the 32-bit view 4,098 subkeys, while the 64-bit view holds only
  // Util.
  for (int i = 0; i < 4097; ++i) registrations.push_back(msi(k32, code(i), "1"));
  registrations.push_back(exe(k32, "Tool", "1"));
  registrations.push_back(exe(k64, "Util", "1"));
  plant(registrations);
  // A listing would spend this rule.
  fault(platform::sim::kOpRegistryEnum, kUninstall32, 234, 1);
  // The 64-bit view has no MSI products and the 32-bit view is refused, so no products are
  // reported at all.
  EXPECT_EQ(msiJSON(), R"("complete":false,"products":[]})");
  EXPECT_EQ(exeJSON(), R"("views":{"32":{"complete":false,"entries":[]},)"
                       R"("64":{"complete":true,"entries":[{"key":"UTIL","version":"1"}]}}})");
  // The rule is still listed, which shows the 32-bit names were never enumerated.
  auto rules = platform::sim::listFaults();
  ASSERT_TRUE(rules.ok());
  EXPECT_EQ(rules->size(), 1u) << "the subkey names were listed";

  // One fewer (4,096 subkeys): the first 1,024 of the 4,095 products, and the
  // EXE entry.
  ASSERT_FALSE(platform::sim::clearFaults());
  std::filesystem::remove(sim.root() + "/" + platform::sim::kRegistryHiveFile);
  // Entries 4,095 and 4,096 are the last two codes. Tool and Util stay, leaving 4,095 codes plus
  // Tool: exactly 4,096 subkeys.
  registrations.erase(registrations.begin() + 4095, registrations.begin() + 4097);
  plant(registrations);
  // The collector is called directly so its size and last code can be checked, instead of writing
  // out 1,024 products as JSON.
  auto msiInventory = software::collectSoftwareMSIInventory();
  EXPECT_FALSE(msiInventory.Complete);
  ASSERT_EQ(msiInventory.Products.size(), 1024u);
  // Codes sort ascending, so the 1,024th kept product is code(1023).
  EXPECT_EQ(msiInventory.Products.back().ProductCode, code(1023));
  EXPECT_EQ(exeJSON(),
            R"("views":{"32":{"complete":true,"entries":[{"key":"TOOL","version":"1"}]},)"
            R"("64":{"complete":true,"entries":[{"key":"UTIL","version":"1"}]}}})");
}

}  // namespace
