// A program the sim runs in the service and process tests.
//   service_helper serve          a service: running, stopped on Stop
//   service_helper crash          a service that ends without reporting
//                                 "stopped" when asked to stop
//   service_helper exit CODE      ends at once with CODE (never connects)
//   service_helper image FILE     writes its image path and its arguments
//                                 to the host FILE
//   service_helper wait ...       runs until it is killed
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/process.h"
#include "platform/services.h"

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "exit" && argc == 3) return std::atoi(argv[2]);
  if (mode == "wait")
    for (;;) ::pause();
  if (mode == "image" && argc >= 3) {
    std::ofstream out(argv[2]);
    auto image = platform::currentImagePath();
    out << (image.ok() ? *image : image.error().text()) << "\n";
    for (int i = 3; i < argc; ++i) out << argv[i] << "\n";
    return 0;
  }
  if (mode != "serve" && mode != "crash") return 2;
  const char* name = std::getenv("DRAVIX_SIM_SERVICE");
  auto err = platform::runServiceDispatcher(name ? name : "",
                                            [&](platform::ServiceControlChannel& channel) {
                                              platform::ServiceStatus s;
                                              s.state = platform::ServiceState::Running;
                                              s.controlsAccepted = platform::kAcceptStop;
                                              if (channel.report(s)) std::_Exit(4);  // the test sees no Running
                                              for (;;) {
                                                auto c = channel.next();
                                                if (!c || *c == platform::kControlStop) break;
                                              }
                                              if (mode == "crash") std::_Exit(3);
                                              return platform::ServiceExit{true, 42};
                                            });
  return err ? 1 : 0;
}
