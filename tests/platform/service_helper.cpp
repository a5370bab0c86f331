// A program the sim runs in the service and process tests.
//   service_helper serve [FILE]   a service: running, stopped on Stop; with
//                                 FILE it first runs "token FILE" as its
//                                 child, and waits for it
//   service_helper token FILE     writes the user of its token to the host
//                                 FILE
//   service_helper service        the same as serve, under the agent's own verb
//   service_helper crash          a service that ends without reporting
//                                 "stopped" when asked to stop
//   service_helper exit CODE      ends at once with CODE (never connects)
//   service_helper image FILE     writes its image path and its arguments
//                                 to the host FILE
//   service_helper wait ...       runs until it is killed
//   service_helper group FILE 1|0 starts its own image "wait", in a new
//                                 process group with 1, writes the child's
//                                 ID to the host FILE and runs until killed
//   service_helper print FILE N CODE [wait]
//                                 writes FILE (relative to its working
//                                 directory) N times to standard output, then
//                                 ends with CODE or runs until it is killed
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/command_line.h"
#include "platform/process.h"
#include "platform/security.h"
#include "platform/services.h"

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "exit" && argc == 3) return std::atoi(argv[2]);
  if (mode == "wait")
    for (;;) ::pause();
  if (mode == "group" && argc == 4) {
    auto image = platform::currentImagePath();
    if (!image.ok()) return 2;
    platform::ProcessOptions o;
    o.imagePath = *image;
    o.commandLine = platform::quoteCommandLineArgument(*image) + " wait";
    o.newProcessGroup = std::string(argv[3]) == "1";
    auto child = platform::createProcess(o);
    if (!child.ok()) return 3;
    {
      std::ofstream out(std::string(argv[2]) + ".tmp");
      out << child->id() << "\n";
    }
    std::rename((std::string(argv[2]) + ".tmp").c_str(), argv[2]);
    for (;;) ::pause();
  }
  if (mode == "print" && (argc == 5 || argc == 6)) {
    std::ifstream in(argv[2], std::ios::binary);
    if (!in) return 2;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (int i = std::atoi(argv[3]); i > 0; --i) std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    if (argc == 6)
      for (;;) ::pause();
    return std::atoi(argv[4]);
  }
  if (mode == "token" && argc == 3) {
    auto user = platform::tokenUserSid();
    std::ofstream(std::string(argv[2]) + ".tmp") << (user.ok() ? *user : user.error().text());
    return std::rename((std::string(argv[2]) + ".tmp").c_str(), argv[2]) == 0 ? 0 : 2;
  }
  if (mode == "serve" && argc == 3) {
    auto image = platform::currentImagePath();
    if (!image.ok()) return 2;
    platform::ProcessOptions o;
    o.imagePath = *image;
    o.commandLine = platform::quoteCommandLineArgument(*image) + " token " +
                    platform::quoteCommandLineArgument(argv[2]);
    auto child = platform::createProcess(o);
    if (!child.ok()) return 3;
    auto code = child->wait(base::Context::Background().withTimeout(std::chrono::seconds(10)));
    if (!code.ok() || *code != 0) return 3;
  }
  if (mode == "image" && argc >= 3) {
    std::ofstream out(argv[2]);
    auto image = platform::currentImagePath();
    out << (image.ok() ? *image : image.error().text()) << "\n";
    for (int i = 3; i < argc; ++i) out << argv[i] << "\n";
    return 0;
  }
  if (mode == "service") mode = "serve";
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
