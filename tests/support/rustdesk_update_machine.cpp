/*
 * Puts a simulated machine into the shape an update run expects, following a RustDeskUpdateMachine
 * description: trust material, the fake installed program, the agent's directories, a profile with
 * its configuration, then an optional start. The install, registry and start steps stop with a
 * fatal failure, while file writes report non-fatally and carry on.
 */
#include "support/rustdesk_update_machine.h"

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/winpath.h"
#include "fake_rustdesk_setup.h"
#include "platform/registry.h"
#include "product/layout.h"

namespace dravix::testing {

namespace {

constexpr const char* kProfileList = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList";
constexpr const char* kUserSid = "S-1-5-21-1000-1000-1000-1001";

std::string versionTag(std::string version) {
  for (auto& c : version) c = c == '.' ? '_' : c;
  return version;
}

// A failed lookup is a non-fatal failure and yields a default-constructed layout, so the
// directories read from it are whatever that default holds.
product::ProductLayout layoutOf(product::Flavor flavor) {
  auto layout = product::installedProductLayout(flavor);
  EXPECT_TRUE(layout.ok()) << layout.error().text();
  return layout.ok() ? *layout : product::ProductLayout{};
}

}  // namespace

std::string updateStateDir(product::Flavor flavor) { return layoutOf(flavor).StateDir; }
std::string updateBackupsDir(product::Flavor flavor) { return layoutOf(flavor).BackupsDir; }

void arrangeRustDeskUpdateMachine(SimMachine& machine, const RustDeskUpdateMachine& shape) {
  machine.describe([](platform::sim::MachineDescription& m) { m.pauseDivisor = 10; });
  std::filesystem::create_directories(machine.root() + "/trust");
  std::filesystem::copy_file(std::string(TEST_KEYS_DIR) + "/codesign-ca.pem",
                             machine.root() + "/trust/codesign-ca.pem",
                             std::filesystem::copy_options::overwrite_existing);

  const std::string tag = versionTag(shape.version);
  fixtures::FakeRustDesk fake;
  // signedImage picks between the signed fixture and the plain PE fixture with the same version
  // tag.
  fake.image = shape.signedImage
                   ? std::string(SIGNED_FIXTURE_DIR) + "/rustdesk_signed_" + tag + ".exe"
                   : std::string(PE_FIXTURE_DIR) + "/rustdesk_" + tag + ".exe";
  fake.program = FAKE_RUSTDESK;
  fake.programFiles = shape.programFiles;
  fake.account = shape.account;
  fake.serviceCommandLine = shape.serviceCommandLine;
  auto err = fixtures::installFakeRustDesk(fake);
  ASSERT_FALSE(err) << err.text();

  // With no identity text, only the state directory is created, so it exists without
  // identity.json.
  if (!shape.identity.empty())
    machine.writeFile(base::winpath::join(updateStateDir(shape.flavor), "identity.json"),
                      shape.identity);
  else
    machine.makeDirectories(updateStateDir(shape.flavor));
  machine.makeDirectories(updateBackupsDir(shape.flavor));

  // Registers the profile's home directory under the profile list, matching the folder that
  // kUpdateUserConfig lies under.
  auto key = platform::createLocalMachineKey(std::string(kProfileList) + "\\" + kUserSid,
                                             platform::kKeyWrite, platform::RegistryView::Default);
  ASSERT_TRUE(key.ok()) << key.error().text();
  ASSERT_FALSE(
      key->setValue("ProfileImagePath", platform::RegistryValue::String("C:\\Users\\alice")));
  machine.writeFile(std::string(kUpdateUserConfig) + "\\RustDesk.toml", shape.config);
  machine.writeFile(std::string(kUpdateUserConfig) + "\\RustDesk2.toml", shape.config2);

  // Starting comes last, so the service runs only once its files, identity and profile are in
  // place.
  if (!shape.start) return;
  auto started = fixtures::startFakeRustDesk();
  ASSERT_FALSE(started) << started.text();
}

void setRustDeskStartType(SimMachine& machine, platform::ServiceStartType type) {
  const std::string path = machine.root() + "/services.json";
  std::ifstream in(path);
  // Parses without exceptions: unreadable or malformed text gives a non-object value, which the
  // assertion below reports.
  auto db = nlohmann::json::parse(in, nullptr, false);
  ASSERT_TRUE(db.is_object() && db["services"].contains("rustdesk")) << "no RustDesk service";
  db["services"]["rustdesk"]["startType"] = static_cast<uint32_t>(type);
  // The input is closed before the same file is rewritten with truncation.
  in.close();
  std::ofstream(path, std::ios::trunc) << db.dump();
}

}  // namespace dravix::testing
