// What runs for an image on the simulated machine: the program map, ELF
// files, and PE images tagged with a fixture program, copied wherever a
// download or an installer would put them. The images are the real PE
// fixtures (the fake RustDesk's, signed and unsigned) and the programs real
// processes.
#include "platform/sim/programs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include "platform/files.h"
#include "platform/process.h"
#include "platform/trust.h"
#include "scenario.h"
#include "support/sim_machine.h"

namespace {

std::string readHost(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The exit code of the image at `path` run with "--get-id", "bad format"
// when the start fails with 193, or the error otherwise.
std::string runGetId(const std::string& path) {
  platform::ProcessOptions o;
  o.imagePath = path;
  o.commandLine = "\"" + path + "\" --get-id";
  auto p = platform::createProcess(o);
  if (!p.ok())
    return p.error().hasCode(platform::kErrorBadExeFormat) ? "bad format" : p.error().text();
  auto code = p->wait(base::Context::Background());
  return code.ok() ? "exit " + std::to_string(*code) : code.error().text();
}

class ProgramsTest : public dravix::testing::SimMachineTest {
 protected:
  void SetUp() override {
    ASSERT_FALSE(platform::sim::addFixtureProgram("rustdesk", FAKE_RUSTDESK));
    // The fake answers "--get-id" with this exit code: proof that it ran.
    ASSERT_FALSE(fixtures::scenario::writeSection(sim.root(), "rustdesk",
                                                  {{"exit", {{"--get-id", 42}}}}));
  }
};

TEST_F(ProgramsTest, TaggedImagesRunTheirFixtureWhereverTheyLie) {
  const std::string tagged = readHost(std::string(PE_FIXTURE_DIR) + "/rustdesk.exe");
  const std::string untagged = readHost(std::string(PE_FIXTURE_DIR) + "/no_resources.exe");
  std::string unknownName = tagged;
  const std::string tag = std::string(platform::sim::kFixtureTagPrefix) + "rustdesk";
  ASSERT_NE(unknownName.find(tag), std::string::npos);
  unknownName.replace(unknownName.find(tag), tag.size(),
                      std::string(platform::sim::kFixtureTagPrefix) + "stranger");
  // The tag's text past the DOS stub is no tag.
  const std::string tagAfterStub = untagged + tag + std::string(1, '\0');

  struct Case {
    const char* what;
    std::string bytes, path, outcome;
  };
  const std::string badFormat = "bad format";
  for (const auto& c : std::vector<Case>{
           {"tagged image, renamed", tagged, "C:\\Users\\Public\\Downloads\\setup (1).exe", "exit 42"},
           {"tagged and signed",
            readHost(std::string(SIGNED_FIXTURE_DIR) + "/good.exe"), "C:\\Temp\\good.exe", "exit 42"},
           {"tagged before signing",
            readHost(std::string(SIGNED_FIXTURE_DIR) + "/wrong_version.exe"),
            "C:\\ProgramData\\Updates\\rustdesk-1.5.1.exe", "exit 42"},
           {"untagged image", untagged, "C:\\Temp\\plain.exe", badFormat},
           {"no fixture of that name", unknownName, "C:\\Temp\\stranger.exe", badFormat},
           {"tag outside the stub", tagAfterStub, "C:\\Temp\\late.exe", badFormat},
           {"not an image", "#!/bin/sh\nexit 0\n", "C:\\Temp\\script.exe", badFormat},
       }) {
    sim.writeFile(c.path, c.bytes);
    EXPECT_EQ(runGetId(c.path), c.outcome) << c.what;
  }
}

TEST_F(ProgramsTest, TheProgramMapWinsOverATag) {
  const std::string path = "C:\\Program Files\\RustDesk\\RustDesk.exe";
  sim.writeFile(path, readHost(std::string(PE_FIXTURE_DIR) + "/rustdesk.exe"));
  ASSERT_EQ(runGetId(path), "exit 42");
  // The map names a program that answers "--get-id" with 0, printing the id.
  ASSERT_FALSE(fixtures::scenario::writeSection(sim.root(), "rustdesk", {{"id", "7"}}));
  ASSERT_FALSE(platform::sim::addFixtureProgram("rustdesk", "/bin/false"));
  ASSERT_FALSE(platform::sim::addProgram(path, FAKE_RUSTDESK));
  EXPECT_EQ(runGetId(path), "exit 0");
  auto fixtures = platform::sim::listFixturePrograms();
  ASSERT_TRUE(fixtures.ok());
  EXPECT_EQ(*fixtures, (std::map<std::string, std::string>{
                           {"rustdesk", std::filesystem::canonical("/bin/false").string()}}));
}

TEST_F(ProgramsTest, ATaggedSignedImageStillVerifies) {
  std::filesystem::create_directories(sim.root() + "/trust");
  std::filesystem::copy_file(std::string(TEST_KEYS_DIR) + "/codesign-ca.pem",
                             sim.root() + "/trust/codesign-ca.pem");
  for (const char* name : {"good", "wrong_version"}) {
    const std::string bytes = readHost(std::string(SIGNED_FIXTURE_DIR) + "/" + name + ".exe");
    ASSERT_EQ(platform::sim::fixtureTag(bytes), "rustdesk") << name;
    const std::string path = std::string("C:\\Temp\\") + name + ".exe";
    sim.writeFile(path, bytes);
    auto verdict = platform::verifyFileTrust(path, nullptr, 0, platform::wallNow());
    EXPECT_TRUE(verdict.trusted()) << name << ": " << verdict.verify.text();
  }
}

TEST(FixtureTag, IsReadOnlyFromAValidStub) {
  // A minimal image head: DOS header, stub, "PE\0\0" at 0x80.
  auto head = [](const std::string& stub, uint32_t peAt = 0x80) {
    std::string h(0x84, '\0');
    h[0] = 'M';
    h[1] = 'Z';
    for (int i = 0; i < 4; ++i) h[0x3c + i] = static_cast<char>(peAt >> (8 * i));
    h.replace(0x40, stub.size(), stub);
    if (peAt + 4 <= h.size()) h.replace(peAt, 4, std::string("PE\0\0", 4));
    return h;
  };
  const std::string p(platform::sim::kFixtureTagPrefix);
  struct Case {
    std::string head;
    std::optional<std::string> name;
  };
  for (const auto& c : std::vector<Case>{
           {head(p + "vendor_1.2-x" + std::string(1, '\0')), "vendor_1.2-x"},
           {head("This program cannot be run " + p + "a" + std::string(1, '\0')), "a"},
           {head(p + std::string(1, '\0')), std::nullopt},              // no name
           {head(p + "bad name" + std::string(1, '\0')), std::nullopt},  // space
           {head(p + std::string(0x40 - p.size(), 'n')), std::nullopt},  // runs into the PE header
           {head(p + "a" + std::string(1, '\0'), 0x200), std::nullopt},  // no PE header
           {head(p + "a" + std::string(1, '\0'), 0x20), std::nullopt},   // PE header inside the DOS header
       }) {
    EXPECT_EQ(platform::sim::fixtureTag(c.head), c.name) << c.head.substr(0x40, 0x40);
  }
  std::string notMz = head(p + "a" + std::string(1, '\0'));
  notMz[0] = 'Z';
  EXPECT_EQ(platform::sim::fixtureTag(notMz), std::nullopt);
}

}  // namespace
