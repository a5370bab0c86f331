// The registry seam on the simulated machine: views and redirection, names,
// typed values, access rights, deleted keys, fault rules, and one hive
// shared by several processes (simctl as the other process).
#include "platform/registry.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/sim/registry_testing.h"
#include "platform/system_error.h"
#include "support/child_process.h"
#include "support/sim_machine.h"

namespace {

using dravix::testing::runChild;
using dravix::testing::SimMachineTest;
using platform::RegistryType;
using platform::RegistryValue;
using platform::RegistryView;

constexpr const char* kUninstall = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

class Registry : public SimMachineTest {
 protected:
  // Opens or creates the key under HKLM with read and write rights in the given view. On failure
  // it records a nonfatal failure naming the path and returns a default-constructed key, so the
  // calling test goes on and the failure is reported here rather than at a later call.
  platform::RegistryKey create(const std::string& path, RegistryView view) {
    auto key =
        platform::createLocalMachineKey(path, platform::kKeyRead | platform::kKeyWrite, view);
    EXPECT_TRUE(key.ok()) << path << ": " << key.error().text();
    return key.ok() ? std::move(*key) : platform::RegistryKey();
  }
  // The string value `name` of `path` in `view`, or the error's code as text.
  static std::string read(const std::string& path, const std::string& name, RegistryView view) {
    // Only the query-value right is requested, which is all that queryValue needs. Any failure
    // becomes "error N", where N is the system code or 0 when the error carries none; for example,
    // a missing key reads as "error 2".
    auto key = platform::openLocalMachineKey(path, platform::kKeyQueryValue, view);
    if (!key.ok()) return "error " + std::to_string(key.error().code().value_or(0));
    auto v = key->queryValue(name);
    if (!v.ok()) return "error " + std::to_string(v.error().code().value_or(0));
    return v->text;
  }
};

// Writes the same key path through the 32-bit view under SOFTWARE and under SYSTEM. It then reads
// both back through every view to show which paths are redirected.
TEST_F(Registry, TheThirtyTwoBitViewSeesSoftwareUnderWow6432Node) {
  const std::string app = std::string(kUninstall) + "\\{App}";
  // Created through the 32-bit view, so the key actually lands under SOFTWARE\WOW6432Node, as the
  // read at the 64-bit WOW6432Node path below confirms.
  EXPECT_FALSE(create(app, RegistryView::Bits32).setValue("DisplayVersion", RegistryValue::String("1.0")));
  EXPECT_FALSE(create("SYSTEM\\Shared", RegistryView::Bits32).setValue("V", RegistryValue::String("same")));

  EXPECT_EQ(read(app, "DisplayVersion", RegistryView::Bits32), "1.0");
  // The 64-bit view looks at the unredirected path, where nothing was written, so the read reports
  // file not found.
  EXPECT_EQ(read(app, "DisplayVersion", RegistryView::Bits64), "error 2");
  EXPECT_EQ(read("SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{App}",
                 "DisplayVersion", RegistryView::Bits64),
            "1.0");
  // A path that already names WOW6432Node is not redirected twice.
  EXPECT_EQ(read("SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{App}",
                 "DisplayVersion", RegistryView::Bits32),
            "1.0");
  // Keys outside SOFTWARE are shared.
  EXPECT_EQ(read("SYSTEM\\Shared", "V", RegistryView::Bits64), "same");

  // The default view is the process's: 64-bit, or 32-bit for a WOW64 process.
  EXPECT_EQ(read(app, "DisplayVersion", RegistryView::Default), "error 2");
  // Marking the machine as WOW64 changes what Default resolves to. The same call that failed just
  // above now reaches the redirected copy.
  sim.describe([](platform::sim::MachineDescription& m) { m.wow64 = true; });
  EXPECT_EQ(read(app, "DisplayVersion", RegistryView::Default), "1.0");

  // Subkeys opened from a 32-bit handle stay in the 32-bit view.
  auto software =
      platform::openLocalMachineKey("SOFTWARE", platform::kKeyRead, RegistryView::Bits32);
  ASSERT_TRUE(software.ok());
  // "{APP}" and the lowercase "displayversion" below differ in case from what was written. Both
  // still match, because key and value names compare without regard to case.
  auto sub = software->openSubKey("Microsoft\\Windows\\CurrentVersion\\Uninstall\\{APP}",
                                  platform::kKeyQueryValue);
  ASSERT_TRUE(sub.ok()) << sub.error().text();
  EXPECT_EQ(sub->queryValue("displayversion")->text, "1.0");
}

TEST_F(Registry, NamesIgnoreCaseKeepTheirSpellingAndEnumerateInOrder) {
  auto parent = create("SOFTWARE\\Vendor", RegistryView::Bits64);
  // Subkeys are created out of order, so the sorted result below proves that enumeration sorts
  // them itself. "{C0DE}" sorts last because '{' comes after every letter.
  for (const char* name : {"beta", "Alpha", "{C0DE}", "gamma"})
    ASSERT_TRUE(parent.createSubKey(name, platform::kKeyRead).ok());
  // Creating an existing key under another spelling opens it.
  ASSERT_TRUE(parent.createSubKey("ALPHA", platform::kKeyRead).ok());

  auto names = platform::registrySubKeyNames(parent);
  ASSERT_TRUE(names.ok()) << names.error().text();
  // "Alpha" keeps the spelling of its first creation; the later "ALPHA" only opened it, which is
  // why the count stays at 4.
  EXPECT_EQ(*names, (std::vector<std::string>{"Alpha", "beta", "gamma", "{C0DE}"}));
  EXPECT_EQ(parent.queryInfo()->subKeyCount, 4u);
  // Index 4 is one past the last of the four subkeys, so the enumeration ends with no-more-items.
  EXPECT_TRUE(parent.enumSubKey(4).error().hasCode(platform::kErrorNoMoreItems));

  // Value names also ignore case. Setting "MIXED" replaces the string "Mixed" with a DWORD, so one
  // value remains, holding both the new type and the number 2.
  ASSERT_FALSE(parent.setValue("Mixed", RegistryValue::String("1")));
  ASSERT_FALSE(parent.setValue("MIXED", RegistryValue::Dword(2)));
  EXPECT_EQ(parent.queryInfo()->valueCount, 1u);
  EXPECT_EQ(parent.queryValue("mixed")->number, 2u);
}

TEST_F(Registry, AHiveWrittenByHandIsReadAsItStands) {
  // Names differing in case only, as no writer of this hive makes them: the
  // first one answers. A key whose name is not text makes the hive damaged.
  using Json = nlohmann::json;
  // A leaf key with no subkeys and a single string value V; type 1 is the plain string type.
  auto key = [](const std::string& name, const std::string& v) {
    return Json{{"name", name},
                {"subkeys", Json::array()},
                {"values", Json::array({{{"name", "V"}, {"type", 1}, {"text", v}}})}};
  };
  // An inner key that holds only subkeys and no values.
  auto parent = [](const std::string& name, Json subkeys) {
    return Json{{"name", name}, {"subkeys", std::move(subkeys)}, {"values", Json::array()}};
  };
  // "Ascii" and "Mixed" each hold two subkeys that differ only in case. "Mixed" also holds a
  // non-ASCII name. "Bad" holds a subkey whose name is the number 7 rather than text.
  Json software =
      parent("SOFTWARE",
             Json::array({parent("Ascii", Json::array({key("Dup", "first"), key("DUP", "second"),
                                                       key("plain", "plain")})),
                          parent("Bad", Json::array({{{"name", 7}}, key("ok", "ok")})),
                          parent("Mixed", Json::array({key("Dup", "first"), key("DUP", "second"),
                                                       key("\xC3\x89mile", "accented")}))}));
  // The hive file is written straight into the machine root, bypassing the registry API. Later
  // opens therefore read this JSON as it stands.
  std::ofstream(sim.root() + "/" + platform::sim::kRegistryHiveFile)
      << Json{{"subkeys", Json::array({software})}, {"values", Json::array()}}.dump();

  // "plai" is a prefix and must not match "plain". "éMILE" must match "Émile" by case beyond
  // ASCII, while "Emile" without the accent must fail.
  const struct {
    const char* path;
    std::string value;  // V of the key opened, or the error's code
  } cases[] = {
      {"SOFTWARE\\Ascii\\dup", "first"},
      {"SOFTWARE\\Ascii\\PLAIN", "plain"},
      {"SOFTWARE\\Ascii\\plai", "error 2"},
      {"SOFTWARE\\Mixed\\dUp", "first"},
      {"SOFTWARE\\Mixed\\\xC3\xA9MILE", "accented"},
      {"SOFTWARE\\Mixed\\Emile", "error 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.path, "V", RegistryView::Bits64), c.value) << c.path;

  // The path goes through the damaged "Bad" key, so the whole open fails. The error carries no
  // system code, which sets it apart from an ordinary missing key.
  auto damaged =
      platform::openLocalMachineKey("SOFTWARE\\Bad\\OK", platform::kKeyRead, RegistryView::Bits64);
  ASSERT_FALSE(damaged.ok());
  EXPECT_FALSE(damaged.error().code().has_value()) << damaged.error().text();
}

TEST_F(Registry, ValuesKeepTheirTypeAndSize) {
  auto key = create("SOFTWARE\\Vendor\\Values", RegistryView::Bits64);
  struct Case {
    RegistryValue value;
    uint32_t size;
  };
  // Sizes are in bytes. "1.2.3" is 5 UTF-16 units plus the null, 6 units, so 12. "%SystemRoot%\x"
  // is 14 units plus the null, so 30. The multi-string "a","bc" is a\0 bc\0 plus a final \0, 6
  // units, so 12. Binary data counts its raw bytes.
  const std::vector<Case> cases = {
      {RegistryValue::String("1.2.3"), 12},
      {RegistryValue::String("zażółć"), 14},  // six UTF-16 units and the null
      {RegistryValue::String(""), 2},
      {RegistryValue::ExpandString("%SystemRoot%\\x"), 30},
      {RegistryValue::Dword(0xFFFFFFFFu), 4},
      {RegistryValue::Qword(0x1122334455667788ull), 8},
      {RegistryValue::MultiString({"a", "bc"}), 12},
      {RegistryValue::Binary(std::string("\x00\xff\x10", 3)), 3},
  };
  // Each case is stored as v0, v1 and so on and read straight back. Every field of the value must
  // survive unchanged, along with the stored size in bytes.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string name = "v" + std::to_string(i);
    ASSERT_FALSE(key.setValue(name, cases[i].value)) << name;
    auto back = key.queryValue(name);
    ASSERT_TRUE(back.ok()) << name << ": " << back.error().text();
    EXPECT_EQ(back->type, cases[i].value.type) << name;
    EXPECT_EQ(back->text, cases[i].value.text) << name;
    EXPECT_EQ(back->texts, cases[i].value.texts) << name;
    EXPECT_EQ(back->number, cases[i].value.number) << name;
    EXPECT_EQ(back->bytes, cases[i].value.bytes) << name;
    EXPECT_EQ(back->dataSize, cases[i].size) << name;
  }
  EXPECT_TRUE(key.queryValue("missing").error().hasCode(platform::kErrorFileNotFound));
  // "V0" deletes v0 because value names ignore case. A second delete of the same value then
  // reports file not found, as any missing value does.
  ASSERT_FALSE(key.deleteValue("V0"));
  EXPECT_TRUE(key.queryValue("v0").error().hasCode(platform::kErrorFileNotFound));
  EXPECT_TRUE(key.deleteValue("v0").hasCode(platform::kErrorFileNotFound));
  EXPECT_TRUE(platform::openLocalMachineKey("SOFTWARE\\Vendor\\Nope", platform::kKeyRead,
                                            RegistryView::Bits64)
                  .error()
                  .hasCode(platform::kErrorFileNotFound));
}

// Each handle may do only what its access mask grants. An unelevated token can still read the
// machine hive, but it can neither open for writing, create, nor delete.
TEST_F(Registry, AccessRightsAreCheckedAsWindowsChecksThem) {
  EXPECT_FALSE(create("SOFTWARE\\Vendor\\App", RegistryView::Bits64).setValue("V", RegistryValue::String("x")));

  auto query = platform::openLocalMachineKey("SOFTWARE\\Vendor", platform::kKeyQueryValue,
                                             RegistryView::Bits64);
  ASSERT_TRUE(query.ok());
  // A handle with only the query-value right may not enumerate, set values or create subkeys.
  EXPECT_TRUE(query->enumSubKey(0).error().hasCode(platform::kErrorAccessDenied));
  EXPECT_TRUE(
      query->setValue("V", RegistryValue::String("y")).hasCode(platform::kErrorAccessDenied));
  EXPECT_TRUE(
      query->createSubKey("New", platform::kKeyRead).error().hasCode(platform::kErrorAccessDenied));

  auto enumerate = platform::openLocalMachineKey("SOFTWARE\\Vendor", platform::kKeyEnumerateSubKeys,
                                                 RegistryView::Bits64);
  ASSERT_TRUE(enumerate.ok());
  EXPECT_EQ(*enumerate->enumSubKey(0), "App");
  // Enumerating subkeys does not grant queryInfo; that call needs the query-value right as well.
  EXPECT_TRUE(enumerate->queryInfo().error().hasCode(platform::kErrorAccessDenied));

  // An unelevated token reads the machine hive but may not change it.
  sim.describe([](platform::sim::MachineDescription& m) { m.elevated = false; });
  EXPECT_EQ(read("SOFTWARE\\Vendor\\App", "V", RegistryView::Bits64), "x");
  for (uint32_t access : {platform::kKeySetValue, platform::kKeyWrite, platform::kKeyCreateSubKey})
    EXPECT_TRUE(platform::openLocalMachineKey("SOFTWARE\\Vendor\\App", access, RegistryView::Bits64)
                    .error()
                    .hasCode(platform::kErrorAccessDenied))
        << access;
  EXPECT_TRUE(platform::createLocalMachineKey("SOFTWARE\\Vendor\\Other", platform::kKeyRead,
                                              RegistryView::Bits64)
                  .error()
                  .hasCode(platform::kErrorAccessDenied));
  EXPECT_TRUE(platform::deleteLocalMachineKey("SOFTWARE\\Vendor\\App", RegistryView::Bits64)
                  .hasCode(platform::kErrorAccessDenied));
  // The value is unchanged, so none of the refused calls above left a partial write behind.
  EXPECT_EQ(read("SOFTWARE\\Vendor\\App", "V", RegistryView::Bits64), "x");
}

TEST_F(Registry, DeletingKeys) {
  auto app = create("SOFTWARE\\Vendor\\App", RegistryView::Bits64);
  // App now has a subkey, and a key with subkeys cannot be deleted.
  create("SOFTWARE\\Vendor\\App\\Child", RegistryView::Bits64);

  // A key with subkeys is refused; without, it goes, and open handles to it
  // answer 1018.
  EXPECT_TRUE(platform::deleteLocalMachineKey("SOFTWARE\\Vendor\\App", RegistryView::Bits64)
                  .hasCode(platform::kErrorAccessDenied));
  // The child is named in another case, and so is the whole path on the next line; deletion
  // matches names without regard to case.
  ASSERT_FALSE(app.deleteSubKey("child"));
  ASSERT_FALSE(platform::deleteLocalMachineKey("software\\vendor\\app", RegistryView::Bits64));
  // The handle opened before the deletion stays usable as an object. Each call through it then
  // answers key deleted (1018) instead of file not found.
  EXPECT_TRUE(app.queryValue("V").error().hasCode(platform::kErrorKeyDeleted));
  EXPECT_TRUE(app.setValue("V", RegistryValue::Dword(1)).hasCode(platform::kErrorKeyDeleted));
  EXPECT_TRUE(platform::deleteLocalMachineKey("SOFTWARE\\Vendor\\App", RegistryView::Bits64)
                  .hasCode(platform::kErrorFileNotFound));
  // The 32-bit view deletes its own copy only.
  create("SOFTWARE\\Vendor\\Both", RegistryView::Bits64);
  create("SOFTWARE\\Vendor\\Both", RegistryView::Bits32);
  // Only the 32-bit view's copy under WOW6432Node is removed; the 64-bit copy is still there.
  ASSERT_FALSE(platform::deleteLocalMachineKey("SOFTWARE\\Vendor\\Both", RegistryView::Bits32));
  EXPECT_TRUE(platform::openLocalMachineKey("SOFTWARE\\Vendor\\Both", platform::kKeyRead,
                                            RegistryView::Bits64)
                  .ok());
}

// A fault rule names the operation and the key path after view redirection. A 32-bit read of app
// is therefore matched by a rule written for the WOW6432Node path, and the lowercase "{app}" still
// matches "{App}".
TEST_F(Registry, FaultRulesActPerOperationAndKeyAsTheViewSeesIt) {
  const std::string app = std::string(kUninstall) + "\\{App}";
  EXPECT_FALSE(create(app, RegistryView::Bits64).setValue("DisplayVersion", RegistryValue::String("1")));
  EXPECT_FALSE(create(app, RegistryView::Bits32).setValue("DisplayVersion", RegistryValue::String("2")));

  sim.addFault(std::string(platform::sim::kOpRegistryOpen),
               "HKLM\\SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{app}",
               platform::sim::FaultAction::Fail, 5, 0);
  EXPECT_EQ(read(app, "DisplayVersion", RegistryView::Bits32), "error 5");
  // The 64-bit read resolves to the unredirected path, so the rule above does not apply to it.
  EXPECT_EQ(read(app, "DisplayVersion", RegistryView::Bits64), "1");

  sim.addFault(std::string(platform::sim::kOpRegistryQuery), "HKLM\\" + app + "\\DisplayVersion",
               platform::sim::FaultAction::Fail, 1018, 1);
  EXPECT_EQ(read(app, "DisplayVersion", RegistryView::Bits64), "error 1018");
  EXPECT_EQ(read(app, "DisplayVersion", RegistryView::Bits64), "1");  // the rule fired once

  // Subkey enumeration of Uninstall fails once with code 234. The first listing returns more-data,
  // and the second succeeds with the single {App} key that was created in this view.
  sim.addFault(std::string(platform::sim::kOpRegistryEnum), "HKLM\\" + std::string(kUninstall),
               platform::sim::FaultAction::Fail, 234, 1);
  auto uninstall =
      platform::openLocalMachineKey(kUninstall, platform::kKeyRead, RegistryView::Bits64);
  ASSERT_TRUE(uninstall.ok());
  EXPECT_TRUE(platform::registrySubKeyNames(*uninstall).error().hasCode(platform::kErrorMoreData));
  EXPECT_EQ(platform::registrySubKeyNames(*uninstall)->size(), 1u);
}

TEST_F(Registry, ProcessesOfOneMachineShareTheHive) {
  // Several writers at once lose nothing.
  std::vector<std::unique_ptr<dravix::testing::Child>> writers;
  // Six separate simctl processes each set their own DWORD under the 32-bit view at the same time.
  // Every value must be found afterwards, so no writer may overwrite another's change to the
  // shared hive file.
  for (int i = 0; i < 6; ++i)
    writers.push_back(std::make_unique<dravix::testing::Child>(
        std::vector<std::string>{SIMCTL, "reg", "--view", "32", "set", "SOFTWARE\\Shared",
                                 "w" + std::to_string(i), "dword", std::to_string(i)}));
  for (auto& w : writers) EXPECT_EQ(w->wait(), 0);
  auto shared =
      platform::openLocalMachineKey("SOFTWARE\\Shared", platform::kKeyRead, RegistryView::Bits32);
  ASSERT_TRUE(shared.ok()) << shared.error().text();
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(shared->queryValue("w" + std::to_string(i))->number, static_cast<uint64_t>(i));

  // What this process writes, the other reads.
  EXPECT_FALSE(create("SOFTWARE\\Shared", RegistryView::Bits64)
                   .setValue("Text", RegistryValue::MultiString({"one", "two words"})));
  // The other process matches the path and the value name without regard to case. It prints the
  // type and then each string of the multi-string on its own line.
  auto query = runChild({SIMCTL, "reg", "--view", "64", "query", "software\\shared", "TEXT"});
  EXPECT_EQ(query.exitCode, 0) << query.err;
  EXPECT_EQ(query.out, "multi_sz\none\ntwo words\n");
  auto list = runChild({SIMCTL, "reg", "list", "SOFTWARE"});
  // A listing with no view option names both Shared and WOW6432Node, where the 32-bit writes
  // landed.
  EXPECT_NE(list.out.find("Shared\nWOW6432Node\n"), std::string::npos) << list.out;
  auto missing = runChild({SIMCTL, "reg", "query", "SOFTWARE\\Nope", "X"});
  EXPECT_EQ(missing.exitCode, 1);
  // A missing key makes simctl exit with 1 and print the system's message for code 2.
  EXPECT_EQ(missing.err, "simctl: " + platform::systemMessage(2) + "\n");
}

// Each step changes the hive from another process. The stale handle and a freshly opened one must
// then agree on both the subkeys and N.
TEST_F(Registry, ChangesByAnotherProcessAreSeenAtTheNextRead) {
  // This process has read the hive before each change of simctl; its open
  // handles see the change at once. The first change keeps the file's size.
  auto mine = create("SOFTWARE\\Other", RegistryView::Bits64);
  ASSERT_FALSE(mine.setValue("N", RegistryValue::Dword(1)));
  auto other =
      platform::openLocalMachineKey("SOFTWARE\\Other", platform::kKeyRead, RegistryView::Bits64);
  ASSERT_TRUE(other.ok()) << other.error().text();
  ASSERT_EQ(other->queryValue("N")->number, 1u);

  struct Step {
    std::vector<std::string> simctl;
    std::string names;  // subkeys of SOFTWARE\Other afterwards
    std::string n;      // N afterwards, or the error's code
  };
  const Step steps[] = {
      {{"set", "SOFTWARE\\Other", "N", "dword", "2"}, "", "2"},
      {{"add", "SOFTWARE\\Other\\Sub"}, "Sub", "2"},
      {{"unset", "SOFTWARE\\Other", "N"}, "Sub", "error 2"},
      {{"set", "SOFTWARE\\Other", "N", "sz", "text"}, "Sub", "text"},
      {{"delete", "SOFTWARE\\Other\\Sub"}, "", "text"},
  };
  // N of `key` as text, or the error's code.
  auto valueOf = [](const platform::RegistryKey& key) -> std::string {
    auto v = key.queryValue("N");
    if (!v.ok()) return "error " + std::to_string(v.error().code().value_or(0));
    return v->type == RegistryType::Dword ? std::to_string(v->number) : v->text;
  };
  for (const auto& step : steps) {
    std::vector<std::string> argv{SIMCTL, "reg", "--view", "64"};
    argv.insert(argv.end(), step.simctl.begin(), step.simctl.end());
    auto run = runChild(argv);
    ASSERT_EQ(run.exitCode, 0) << step.simctl[0] << ": " << run.err;
    auto names = platform::registrySubKeyNames(*other);
    ASSERT_TRUE(names.ok()) << names.error().text();
    std::string joined;
    // Subkey names are joined with commas so that an empty list compares equal to "".
    for (const auto& n : *names) joined += (joined.empty() ? "" : ",") + n;
    EXPECT_EQ(joined, step.names) << step.simctl[0];
    EXPECT_EQ(valueOf(*other), step.n) << step.simctl[0];
    auto fresh =
        platform::openLocalMachineKey("SOFTWARE\\Other", platform::kKeyRead, RegistryView::Bits64);
    ASSERT_TRUE(fresh.ok()) << fresh.error().text();
    EXPECT_EQ(valueOf(*fresh), step.n) << step.simctl[0];
  }

  // A key deleted by the other process answers 1018 through the open handle.
  ASSERT_EQ(runChild({SIMCTL, "reg", "--view", "64", "delete", "SOFTWARE\\Other"}).exitCode, 0);
  // The handle opened in this process now answers key deleted (1018) for both values and info.
  EXPECT_TRUE(other->queryValue("N").error().hasCode(platform::kErrorKeyDeleted));
  EXPECT_TRUE(other->queryInfo().error().hasCode(platform::kErrorKeyDeleted));
}

// Both the 64-bit and the 32-bit Uninstall keys must exist on an untouched machine, and both must
// have no subkeys.
TEST_F(Registry, AFreshMachineHasTheUninstallKeysOfBothViews) {
  for (RegistryView view : {RegistryView::Bits64, RegistryView::Bits32}) {
    auto key = platform::openLocalMachineKey(kUninstall, platform::kKeyRead, view);
    ASSERT_TRUE(key.ok()) << key.error().text();
    EXPECT_EQ(key->queryInfo()->subKeyCount, 0u);
  }
}

}  // namespace
