/*
 * Passes the arguments after the program name and this build's flavor to runEntry, with a console
 * over standard output and error.
 */
#include <cstdio>
#include <string>
#include <vector>

#include "core/entry.h"

namespace {
class StdConsole : public core::Console {
 public:
  bool out(const std::string& text) override { return write(stdout, text); }
  bool err(const std::string& text) override { return write(stderr, text); }

 private:
  static bool write(std::FILE* f, const std::string& text) {
    // A write counts only when every byte was written and the flush succeeded.
    return std::fwrite(text.data(), 1, text.size(), f) == text.size() && std::fflush(f) == 0;
  }
};
}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  StdConsole console;
  return core::runEntry(args, product::buildFlavor(), console);
}
