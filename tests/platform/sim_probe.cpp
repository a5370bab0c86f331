// A second process on the simulated machine for the platform tests. It
// performs one operation and prints "ok ..." or "error <code>":
//
//   sim_probe attributes PATH
//   sim_probe open PATH ACCESS SHARE [hold]
//
// ACCESS and SHARE are letters out of "rwad" (read, write, append, delete)
// or "-" for none. With "hold" the handle stays open after "ok" is printed
// until standard input ends.
#include <cstdio>
#include <iostream>
#include <string>

#include "platform/files.h"

namespace {

uint32_t bits(const std::string& letters, bool share) {
  uint32_t out = 0;
  for (char c : letters) {
    if (c == 'r') out |= share ? platform::kShareRead : platform::kAccessRead;
    if (c == 'w') out |= share ? platform::kShareWrite : platform::kAccessWrite;
    if (c == 'a' && !share) out |= platform::kAccessAppend;
    if (c == 'd') out |= share ? platform::kShareDelete : platform::kAccessDelete;
  }
  return out;
}

int report(const base::Error& err) {
  if (err) {
    std::printf("error %u\n", err.code().value_or(0));
    std::fflush(stdout);
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string verb = argc > 1 ? argv[1] : "";
  if (verb == "attributes" && argc == 3) {
    auto attrs = platform::fileAttributes(argv[2]);
    if (!attrs.ok()) return report(attrs.error());
    std::printf("ok 0x%x\n", *attrs);
    return 0;
  }
  if (verb == "open" && (argc == 5 || argc == 6)) {
    platform::OpenOptions o;
    o.access = bits(argv[3], false);
    o.share = bits(argv[4], true);
    o.disposition = platform::Disposition::OpenExisting;
    auto file = platform::openFile(argv[2], o);
    if (!file.ok()) return report(file.error());
    std::printf("ok\n");
    std::fflush(stdout);
    if (argc == 6 && std::string(argv[5]) == "hold") {
      std::string line;
      while (std::getline(std::cin, line)) {
      }
    }
    return report(file->close());
  }
  std::fprintf(stderr, "usage: sim_probe attributes PATH | open PATH ACCESS SHARE [hold]\n");
  return 2;
}
