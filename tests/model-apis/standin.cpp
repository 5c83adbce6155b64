// The model API stand-ins as a program of their own, for clients that are
// not C++: the vendors' client libraries in clients.test.mjs, or a chat run
// by hand in a pane. Prints the port it serves on, then serves until its
// standard input ends.
#include <unistd.h>

#include <cstdio>

#include "testsupport/model_standin.h"

int main() {
  quillmoor::testsupport::ModelStandin apis;
  std::printf("%d\n", apis.Port());
  std::fflush(stdout);
  char buf[256];
  while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
  }
  return 0;
}
