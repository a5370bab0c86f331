#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "platform/host.h"

namespace platform {

namespace {

// The agent's reports and logs are exact bytes: the C runtime must not turn
// "\n" into "\r\n" on the standard streams. Set once when the program starts,
// before anything is written (this object is linked into every agent
// executable through hostReady).
const bool kBinaryStandardStreams = [] {
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  return true;
}();

}  // namespace

// Windows itself is the host: there is nothing to select first.
base::Error hostReady() {
  (void)kBinaryStandardStreams;
  return {};
}

}  // namespace platform
