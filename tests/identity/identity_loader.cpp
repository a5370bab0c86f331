// Loads (creating when missing) the device identity of the state directory
// given, on the simulated machine, and prints its device identifier: a
// separate process that fault rules can crash mid-creation and that races
// another one creating the same identity.
#include <cstdio>

#include "identity/device_state.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  auto state = identity::loadIdentity(argv[1]);
  if (!state.ok()) {
    std::fprintf(stderr, "%s\n", state.error().text().c_str());
    return 1;
  }
  std::printf("%s\n", state->DeviceID.c_str());
  return 0;
}
