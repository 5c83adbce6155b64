// The quillmoor executable.
#include <cstdio>
#include <string_view>

#include "cmd/version.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "-version" || a == "--version") {
      std::printf("quillmoor %s (%s/%s)\n", quillmoor::cmd::kVersion, quillmoor::cmd::kOS,
                  quillmoor::cmd::kArch);
      return 0;
    }
  }
  std::fprintf(stderr, "quillmoor: the main command is not built yet; try -version\n");
  return 2;
}
