/*
 * Builds the pieces a software EXE test needs on a sim machine. writeImage reads the fixture
 * installer image named by DRAVIX_SOFTWARE_INSTALLER_IMAGE and appends a tag made of the process
 * ID, a counter and the clock, so each copy it writes has its own SHA-256. makeInstallerImage
 * writes such a copy at a Linux path, and placeUninstaller writes one at the host path of a
 * profile's Windows uninstaller path. exeProfile, exePolicy and exeCommand build on one another,
 * ending in a command that carries the policy's JSON. setInstallerEntry and allowOnPath change the
 * scenario and the security data of the selected machine.
 */
#include "support/software_exe_fixtures.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>

#include "base/json.h"
#include "base/sddl.h"
#include "base/winpath.h"
#include "platform/sim/programs.h"
#include "platform/sim/security_store.h"
#include "platform/sysinfo.h"
#include "scenario.h"
#include "support/digest.h"
#include "support/sim_machine.h"

namespace dravix::testing {

namespace {

// Shared by every caller in the process. Together with the process ID and the clock, the counter
// keeps two images written in the same clock tick from matching.
std::atomic<int> imageCount{0};

// Reads the whole file as binary. An unreadable path is an error result rather than an empty
// string.
base::Result<std::string> readHost(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Error::New("cannot read " + path);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The bytes go to `hostPath`, while the returned image records `path`, so a caller can write
// through a host path and still report a Windows path.
base::Result<InstallerImage> writeImage(const std::string& hostPath, const std::string& path) {
  auto bytes = readHost(DRAVIX_SOFTWARE_INSTALLER_IMAGE);
  if (!bytes.ok()) return bytes.error();
  // Data after the last section: the loader never reads it, the sim's
  // fixture tag stays in the DOS stub.
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  *bytes += "dravix-test-installer:" + std::to_string(::getpid()) + ":" +
            std::to_string(++imageCount) + ":" + std::to_string(now);
  // `trunc` replaces any earlier image at the same host path.
  std::ofstream out(hostPath, std::ios::binary | std::ios::trunc);
  out << *bytes;
  out.close();
  // The stream is checked after `close()`, so a failed final flush also counts as a write failure.
  if (!out) return base::Error::New("cannot write " + hostPath);
  // Size and digest cover the appended tag too, so they match exactly what lands on disk.
  return InstallerImage{path, static_cast<int64_t>(bytes->size()), sha256Hex(*bytes)};
}

}  // namespace

base::Error installFakeInstaller() {
  return platform::sim::addFixtureProgram("software-installer", DRAVIX_FAKE_INSTALLER);
}

base::Result<InstallerImage> makeInstallerImage(const std::string& path) {
  return writeImage(path, path);
}

base::Error setInstallerEntry(const std::string& root, const std::string& sha256,
                              const nlohmann::json& entry) {
  // The callback writes the entry under the image's digest and replaces any earlier entry for that
  // digest. It returns an empty error so the update is kept.
  return fixtures::scenario::updateSection(root, "installer", [&](nlohmann::json& section) {
    section[sha256] = entry;
    return base::Error();
  });
}

commands::softwareEXEProfile exeProfile(const std::string& view, const std::string& key) {
  commands::softwareEXEProfile p;
  p.Schema = 1;
  p.Scope = "machine";
  p.RegistryView = view;
  p.UninstallKey = key;
  p.InstallArgs = {"/S"};
  // Only the view "32" selects the x86 Program Files root. Any other view gets the 64-bit root.
  p.Uninstaller.Root = view == "32" ? "program_files_x86" : "program_files";
  p.Uninstaller.Path = {kSampleUninstallerFolder, kSampleUninstallerFile};
  p.Uninstaller.Args = {"/S"};
  return p;
}

commands::softwareEXEPolicy exePolicy(const std::string& action, const std::string& version,
                                      const InstallerImage& image,
                                      commands::softwareEXEProfile profile) {
  return {action, version, image.size, image.sha256, std::move(profile)};
}

devserver::CommandSpec exeCommand(const commands::softwareEXEPolicy& policy) {
  devserver::CommandSpec spec;
  spec.operation = kSoftwareEXEOperation;
  auto json = base::json::encode(policy);
  // An encoding failure is not reported. The command then carries an empty `executable`, which the
  // server side will see as malformed.
  spec.executable = json.ok() ? *json : std::string();
  return spec;
}

base::Result<InstallerImage> placeUninstaller(SimMachine& sim,
                                              const commands::softwareEXEProfile& profile) {
  // The root name picks the known folder. Any value other than "program_files_x86" maps to the
  // 64-bit Program Files.
  auto folder = platform::knownFolderPath(profile.Uninstaller.Root == "program_files_x86"
                                              ? platform::KnownFolder::ProgramFilesX86
                                              : platform::KnownFolder::ProgramFilesX64);
  if (!folder.ok()) return folder.error();
  std::string path = *folder;
  for (const auto& segment : profile.Uninstaller.Path) path += "\\" + segment;
  // The parent directories are made first so that writeImage can open the file. Each new directory
  // inherits from its parent.
  sim.makeDirectories(base::winpath::parent(path));
  // The image is written below the seams, at the host path, so fault rules set on the machine do
  // not trip here.
  auto image = writeImage(sim.hostPath(path), path);
  if (!image.ok()) return image.error();
  const std::string host = sim.hostPath(path);
  // The new file is given the security its parent folder passes down, as if it had been created
  // there.
  if (auto err =
          platform::sim::inheritOnCreate(host, sim.hostPath(base::winpath::parent(path)), false))
    return err;
  return image;
}

base::Error allowOnPath(SimMachine& sim, const std::string& windowsPath, const std::string& sid,
                        uint32_t mask) {
  const std::string host = sim.hostPath(windowsPath);
  auto sd = platform::sim::loadSecurity(host);
  if (!sd.ok()) return sd.error();
  // The entry is appended to the end of the DACL with flags 0, so it is not inherited by children.
  sd->dacl.push_back(base::Ace{base::kAceAccessAllowed, 0, mask, sid});
  return platform::sim::storeSecurity(host, *sd);
}

}  // namespace dravix::testing
