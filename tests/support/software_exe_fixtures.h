// Software EXE jobs in tests: unique fake installer images (the fixture
// program tools/fixtures/fake_installer.cpp runs for them on a sim machine)
// and their scenario entries, policies and their commands, and a protected
// uninstaller below the machine's Program Files.
//
//   ASSERT_FALSE(dravix::testing::installFakeInstaller());
//   auto image = dravix::testing::makeInstallerImage(dir + "/setup.exe");
//   dravix::testing::setInstallerEntry(sim.root(), image->sha256,
//       {{"register", {{"view", "64"}, {"key", "Sample Tool"},
//                      {"display_version", "2.1"}}}});
//   auto policy = dravix::testing::exePolicy("install", "2.1", *image);
//   server().queueSoftwareEXE(kDevice, dravix::testing::exeCommand(policy));
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "base/error.h"
#include "base/result.h"
#include "command_envelope.h"
#include "commands/software_policy.h"

namespace dravix::testing {

class SimMachine;

inline constexpr const char* kSoftwareEXEOperation = "software-exe-v1";
// The registration the default profile looks for, and the uninstaller's
// path below its Program Files folder.
inline constexpr const char* kSampleEXEKey = "Sample Tool";
inline constexpr const char* kSampleUninstallerFolder = "Sample Tool";
inline constexpr const char* kSampleUninstallerFile = "uninstall.exe";

// Lets the selected machine run the fake installer for every image tagged
// "software-installer".
base::Error installFakeInstaller();

struct InstallerImage {
  std::string path;  // as given
  int64_t size = 0;
  std::string sha256;  // lower-case hex
};

// Writes a new installer image to `path` (a Linux path): the tagged fixture
// image with bytes appended that no other image of this test run has, so
// its SHA-256 is its own.
base::Result<InstallerImage> makeInstallerImage(const std::string& path);

// Sets the scenario entry of the image with `sha256` on the machine at
// `root` (what the fake does when it runs, fake_installer.cpp).
base::Error setInstallerEntry(const std::string& root, const std::string& sha256,
                              const nlohmann::json& entry);

// A valid profile for the registration `key` in `view` ("64" or "32"):
// install switch "/S", the uninstaller "<folder>\uninstall.exe" below the
// Program Files folder of the view, with "/S".
commands::softwareEXEProfile exeProfile(const std::string& view = "64",
                                        const std::string& key = kSampleEXEKey);
// A policy of `action` for `version` with the image's size and SHA-256.
commands::softwareEXEPolicy exePolicy(const std::string& action, const std::string& version,
                                      const InstallerImage& image,
                                      commands::softwareEXEProfile profile = exeProfile());

// The "software-exe-v1" command carrying `policy` (the device is set when
// queued).
devserver::CommandSpec exeCommand(const commands::softwareEXEPolicy& policy);

// Places a new installer image where the profile's uninstaller lies, below
// the machine's Program Files folder of the profile's root; the folders and
// the file take what Program Files passes down, owned by the test (an
// elevated administrator), so the path is protected. `path` is the
// uninstaller's Windows path.
base::Result<InstallerImage> placeUninstaller(SimMachine& sim,
                                              const commands::softwareEXEProfile& profile);

// Adds an access-allowed entry for `sid` with `mask` to the DACL of the
// file or directory at `windowsPath`, for that object only.
base::Error allowOnPath(SimMachine& sim, const std::string& windowsPath, const std::string& sid,
                        uint32_t mask);

}  // namespace dravix::testing
