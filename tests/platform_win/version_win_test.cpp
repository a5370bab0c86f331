// The system's version library on PE images built by the toolchain, and the
// agent's version reader on top of it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "packages/version_resource.h"
#include "platform/system_error.h"
#include "platform/version.h"
#include "win_test_support.h"

namespace {

using wintest::codeOf;

// The fixtures lie in the folder "pe" next to this program.
std::string fixture(const char* name) {
  std::string self = wintest::selfPath();
  return self.substr(0, self.find_last_of('\\') + 1) + "pe\\" + name;
}

uint32_t dwordAt(const std::vector<uint8_t>& info, int64_t offset) {
  uint32_t v = 0;
  std::memcpy(&v, info.data() + offset, sizeof v);
  return v;
}

TEST(WinVersionTest, FixedFileInfoOfAnImage) {
  const std::string image = fixture("rustdesk.exe");
  auto size = platform::fileVersionInfoSize(image);
  ASSERT_TRUE(size.ok()) << size.error().text();
  ASSERT_GT(*size, 0u);
  auto info = platform::fileVersionInfo(image, *size);
  ASSERT_TRUE(info.ok()) << info.error().text();
  auto root = platform::queryRootVersionValue(*info);
  ASSERT_TRUE(root.ok()) << root.error().text();
  ASSERT_GE(root->offset, 0);
  ASSERT_LE(root->offset + root->length, static_cast<int64_t>(info->size()));
  ASSERT_EQ(root->length, 52u);  // VS_FIXEDFILEINFO
  EXPECT_EQ(dwordAt(*info, root->offset), 0xFEEF04BDu);
  EXPECT_EQ(dwordAt(*info, root->offset + 8), (9u << 16) | 8u);   // file version 9.8
  EXPECT_EQ(dwordAt(*info, root->offset + 12), (7u << 16) | 6u);  // .7.6
  EXPECT_EQ(dwordAt(*info, root->offset + 16), (1u << 16) | 5u);  // product version 1.5
  EXPECT_EQ(dwordAt(*info, root->offset + 20), (1u << 16) | 0u);  // .1.0

  // The agent's reader reports the product version.
  auto version = packages::readVersion(image);
  ASSERT_TRUE(version.ok()) << version.error().text();
  EXPECT_EQ(*version, "1.5.1.0");
}

TEST(WinVersionTest, ImagesWithoutVersionInformation) {
  struct Case {
    const char* file;
    uint32_t code;
    uint32_t wineCode;  // Wine's version library says 1812 for any image without one
  };
  const Case cases[] = {
      {"no_resources.exe", 1812, 1812},  // no resource section
      {"no_version.exe", 1813, 1812},    // resources, but no version resource
      {"absent.exe", platform::kErrorFileNotFound, platform::kErrorFileNotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto size = platform::fileVersionInfoSize(fixture(c.file));
    EXPECT_TRUE(!size.ok() || *size == 0);
    EXPECT_EQ(codeOf(size), wintest::underWine() ? c.wineCode : c.code);
    auto version = packages::readVersion(fixture(c.file));
    ASSERT_FALSE(version.ok());
    EXPECT_EQ(version.error().text(), packages::kVersionResourceUnavailable);
  }
  // A block without a root value is refused, not read past its end.
  EXPECT_FALSE(platform::queryRootVersionValue({}).ok());
}

}  // namespace
