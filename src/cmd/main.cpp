// The quillmoor executable: everything it does is in the qm_cmd library.
#include <string>
#include <vector>

#include "cmd/entry.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return quillmoor::cmd::Main(std::move(args));
}
