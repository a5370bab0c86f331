// The registry seam on the real local machine hive: views, typed values,
// enumeration, access rights and deletion. Each test works below its own key
// under SOFTWARE and removes it afterwards.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "platform/registry.h"
#include "platform/system_error.h"
#include "win_test_support.h"

namespace {

using platform::RegistryValue;
using platform::RegistryView;
using wintest::codeOf;

// Each test process uses its own key name, built from its process ID, so runs at the same time do
// not share keys.
class WinRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = "SOFTWARE\\dravix-wintest-" + std::to_string(::GetCurrentProcessId());
  }
  void TearDown() override {
    // Cleanup tries both views because tests write to each; direct subkeys go first since a key
    // that still has subkeys is not deleted, and every failure is ignored because a view may hold
    // no key.
    for (auto view : {RegistryView::Bits64, RegistryView::Bits32}) {
      auto root = platform::openLocalMachineKey(key_, platform::kKeyRead, view);
      if (!root.ok()) continue;
      auto names = platform::registrySubKeyNames(*root);
      if (names.ok())
        for (const auto& n : *names) (void)root->deleteSubKey(n);
      (void)platform::deleteLocalMachineKey(key_, view);
    }
  }
  std::string key_;
};

TEST_F(WinRegistryTest, ViewsAreSeparateForSoftware) {
  auto k32 = platform::createLocalMachineKey(key_, platform::kKeyWrite, RegistryView::Bits32);
  ASSERT_TRUE(k32.ok()) << k32.error().text();
  ASSERT_FALSE(k32->setValue("Where", RegistryValue::String("32")));

  // The 64-bit view does not see it at its own name, only under WOW6432Node.
  EXPECT_EQ(codeOf(platform::openLocalMachineKey(key_, platform::kKeyRead, RegistryView::Bits64)),
            platform::kErrorFileNotFound);
  // The 64-bit path of the same key puts WOW6432Node after SOFTWARE, e.g.
  // SOFTWARE\WOW6432Node\dravix-wintest-<pid>.
  const std::string redirected =
      "SOFTWARE\\WOW6432Node\\" + key_.substr(std::string("SOFTWARE\\").size());
  auto seen = platform::openLocalMachineKey(redirected, platform::kKeyRead, RegistryView::Bits64);
  ASSERT_TRUE(seen.ok()) << seen.error().text();
  // Lower-case where still finds Where: value names ignore case.
  EXPECT_EQ(seen->queryValue("where")->text, "32");

  // The default view of a 64-bit process is the 64-bit one.
  auto k64 = platform::createLocalMachineKey(key_, platform::kKeyWrite, RegistryView::Default);
  ASSERT_TRUE(k64.ok());
  ASSERT_FALSE(k64->setValue("Where", RegistryValue::String("64")));
  EXPECT_EQ(platform::openLocalMachineKey(key_, platform::kKeyRead, RegistryView::Bits64)
                ->queryValue("Where")
                ->text,
            "64");
  // Each view kept its own value after both writes.
  EXPECT_EQ(platform::openLocalMachineKey(key_, platform::kKeyRead, RegistryView::Bits32)
                ->queryValue("Where")
                ->text,
            "32");
}

TEST_F(WinRegistryTest, ValuesKeepTypeAndSize) {
  auto key = platform::createLocalMachineKey(key_, platform::kKeyRead | platform::kKeyWrite,
                                             RegistryView::Bits64);
  ASSERT_TRUE(key.ok()) << key.error().text();
  // Cases cover the unnamed default value, non-ASCII text, an expand string, a list with an empty
  // middle entry, an empty list, 32- and 64-bit numbers, and binary data whose explicit length 3
  // keeps the leading NUL byte. The literal is split before e because a hex escape would otherwise
  // take that letter.
  const std::vector<std::pair<std::string, RegistryValue>> values = {
      {"", RegistryValue::String("default value")},
      {"DisplayName", RegistryValue::String("gr\xC3\xB6\xC3\x9F"
                                            "e \xF0\x9F\x98\x80")},
      {"UninstallString", RegistryValue::ExpandString("MsiExec.exe /X{1}")},
      {"Paths", RegistryValue::MultiString({"C:\\a", "", "C:\\b"})},
      {"NoPaths", RegistryValue::MultiString({})},
      {"Count", RegistryValue::Dword(0xFEEDBEEF)},
      {"Big", RegistryValue::Qword(0x0123456789ABCDEFull)},
      {"Blob", RegistryValue::Binary(std::string("\0\x01\xFF", 3))},
  };
  for (const auto& [name, value] : values) ASSERT_FALSE(key->setValue(name, value)) << name;
  for (const auto& [name, want] : values) {
    SCOPED_TRACE(name);
    auto got = key->queryValue(name);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(got->type, want.type);
    // dataSize is compared too, so the stored size must equal what the value object computes.
    EXPECT_EQ(got->dataSize, want.dataSize);
    EXPECT_EQ(got->text, want.text);
    EXPECT_EQ(got->number, want.number);
    EXPECT_EQ(got->bytes, want.bytes);
    // Empty strings inside a list survive; only the end of the list is dropped.
    EXPECT_EQ(got->texts, want.texts);
  }
  // The count includes the default value: eight in all.
  EXPECT_EQ(key->queryInfo()->valueCount, values.size());
  ASSERT_FALSE(key->deleteValue("Count"));
  // After deletion, both reading and deleting again report kErrorFileNotFound.
  EXPECT_EQ(codeOf(key->queryValue("Count")), platform::kErrorFileNotFound);
  EXPECT_EQ(codeOf(key->deleteValue("Count")), platform::kErrorFileNotFound);
}

TEST_F(WinRegistryTest, SubkeysEnumerationAccessAndDeletion) {
  auto root = platform::createLocalMachineKey(key_, platform::kKeyRead | platform::kKeyWrite,
                                              RegistryView::Bits64);
  ASSERT_TRUE(root.ok()) << root.error().text();
  // Created out of order; the names come back sorted without regard to case.
  for (const char* name : {"Beta", "alpha", "Gamma"})
    ASSERT_TRUE(root->createSubKey(name, platform::kKeyWrite).ok()) << name;
  auto names = platform::registrySubKeyNames(*root);
  ASSERT_TRUE(names.ok()) << names.error().text();
  EXPECT_EQ(*names, (std::vector<std::string>{"alpha", "Beta", "Gamma"}));
  // Indices 0 to 2 exist, so index 3 is past the end.
  EXPECT_EQ(codeOf(root->enumSubKey(3)), platform::kErrorNoMoreItems);
  EXPECT_EQ(root->queryInfo()->subKeyCount, 3u);

  // Names ignore case; a key opened for reading cannot be written.
  auto reader = root->openSubKey("BETA", platform::kKeyQueryValue);
  ASSERT_TRUE(reader.ok());
  EXPECT_EQ(codeOf(reader->setValue("x", RegistryValue::Dword(1))), platform::kErrorAccessDenied);
  EXPECT_EQ(codeOf(root->openSubKey("Delta", platform::kKeyRead)), platform::kErrorFileNotFound);

  // A key with subkeys is not deleted; an empty one is.
  ASSERT_TRUE(root->createSubKey("Beta\\Inner", platform::kKeyWrite).ok());
  // Refused with kErrorAccessDenied until Beta\Inner is removed.
  EXPECT_EQ(codeOf(root->deleteSubKey("Beta")), platform::kErrorAccessDenied);
  ASSERT_FALSE(root->deleteSubKey("Beta\\Inner"));
  ASSERT_FALSE(root->deleteSubKey("Beta"));
  EXPECT_EQ(codeOf(root->openSubKey("Beta", platform::kKeyRead)), platform::kErrorFileNotFound);
  // A path below the test key that was never created gives kErrorFileNotFound.
  EXPECT_EQ(codeOf(platform::deleteLocalMachineKey(key_ + "\\absent", RegistryView::Bits64)),
            platform::kErrorFileNotFound);
}

}  // namespace
