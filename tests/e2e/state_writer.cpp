// A small program that writes one local state file on the simulated machine,
// so shell tests can make the write fail, hang or crash with fault rules.
//   state_writer WINDOWS_PATH NOTE    -> writes {"note":NOTE}
//   state_writer --read WINDOWS_PATH  -> prints the note
#include <cstdio>
#include <string>

#include "product/local_state.h"

namespace {
struct Note {
  std::string Text;
  static constexpr auto jsonFields() {
    return std::make_tuple(base::json::field("note", &Note::Text));
  }
};
}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--read") {
    Note n;
    if (auto err = product::readLocalJSON(argv[2], n)) {
      std::fprintf(stderr, "%s\n", err.text().c_str());
      return 1;
    }
    std::printf("%s\n", n.Text.c_str());
    return 0;
  }
  if (argc != 3) {
    std::fprintf(stderr, "usage: state_writer PATH NOTE | --read PATH\n");
    return 2;
  }
  if (auto err = product::writeLocalJSON(argv[1], Note{argv[2]})) {
    std::fprintf(stderr, "%s\n", err.text().c_str());
    return 1;
  }
  return 0;
}
