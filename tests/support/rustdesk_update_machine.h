// A simulated machine in the shape a RustDesk update expects, for the
// update run's tests: the test publisher trusted, the fake RustDesk's signed
// image installed as the LocalSystem "RustDesk" service under the x64
// Program Files folder and started, the agent's identity in its state
// directory, and one user profile whose RustDesk configuration carries an
// identity. Each option bends one of these.
//
// The target that compiles this file defines SIGNED_FIXTURE_DIR,
// PE_FIXTURE_DIR, FAKE_RUSTDESK and TEST_KEYS_DIR.
#pragma once

#include <string>

#include "platform/services.h"
#include "product/build_info.h"
#include "support/sim_machine.h"

namespace dravix::testing {

// The user profile whose configuration the update backs up and compares.
inline constexpr const char* kUpdateUserConfig =
    "C:\\Users\\alice\\AppData\\Roaming\\RustDesk\\config";
inline constexpr const char* kUpdateInstalledExe = "C:\\Program Files\\RustDesk\\RustDesk.exe";
inline constexpr const char* kUpdateDeviceID = "4b0c2a8e-1f3d-4e5a-9b6c-7d8e9f0a1b2c";

struct RustDeskUpdateMachine {
  std::string version = "1.5.0.7";  // of the installed image
  bool signedImage = true;
  std::string programFiles = "C:\\Program Files";
  std::string account = platform::kLocalSystemAccount;
  std::string serviceCommandLine;  // empty: the quoted image and "--service"
  bool start = true;
  // The agent's "identity.json": none when empty.
  std::string identity = std::string("{\"schema\":1,\"device_id\":\"") + kUpdateDeviceID + "\"}";
  // "RustDesk.toml" of the user profile; without an "id" the configuration
  // has no identity.
  std::string config = "id = \"123456789\"\nkey_pair = \"secret\"\n";
  std::string config2 =
      "rendezvous_server = \"rv.example:21116\"\n[options]\n"
      "custom-rendezvous-server = \"rv.example\"\nrelay-server = \"relay.example\"\n";
  product::Flavor flavor = product::Flavor::Product;
};

// Arranges the selected machine `machine` (fatal test failures when a step
// fails). Pauses run ten times sooner than asked.
void arrangeRustDeskUpdateMachine(SimMachine& machine, const RustDeskUpdateMachine& shape);

// Sets the start type the "RustDesk" service is configured with.
void setRustDeskStartType(SimMachine& machine, platform::ServiceStartType type);

// The agent's state and backup directories of `flavor` on the selected
// machine.
std::string updateStateDir(product::Flavor flavor = product::Flavor::Product);
std::string updateBackupsDir(product::Flavor flavor = product::Flavor::Product);

}  // namespace dravix::testing
