// Reads an enrollment configuration on standard input and writes it to the
// Windows path given, on the simulated machine: a separate process that
// fault rules can crash in the middle of the write.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "dravix/origins.h"
#include "identity/enrollment_config.h"

namespace {
class StdinReader : public base::Reader {
 public:
  base::Result<std::size_t> read(char* buf, std::size_t n) override {
    ssize_t got = ::read(0, buf, n);
    if (got < 0) return base::Error::New("read failed");
    return static_cast<std::size_t>(got);
  }
};
}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  StdinReader in;
  identity::EnrollmentConfig cfg;
  auto err = identity::readEnrollmentConfig(in, cfg, dravix::origins::kEnrollmentOrigin);
  if (!err) err = identity::writeEnrollmentConfig(argv[1], cfg);
  if (err) {
    std::fprintf(stderr, "%s\n", err.text().c_str());
    return 1;
  }
  return 0;
}
