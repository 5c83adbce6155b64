// The model API stand-ins as a program of their own, for clients that are
// not C++: the vendors' client libraries in clients.test.mjs, a chat in a
// pane of a page test, or one run by hand. Prints the port it serves on, then
// serves until its standard input ends. Lines on standard input script the
// answers ahead of the stand-in's own:
//   busy N    the next N requests are answered 503, as an API failing on its side
//   stall     the next request's answer begins and then sends nothing more
//             ("stalled N" is printed when it has begun)
//   release   a stalled answer goes away (as does any at the end of input)
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

#include "testsupport/model_standin.h"

namespace {

std::mutex mu;
std::condition_variable cv;
int released = 0;

}  // namespace

int main() {
  using quillmoor::testsupport::HttpStandin;
  quillmoor::testsupport::ModelStandin apis;
  std::printf("%d\n", apis.Port());
  std::fflush(stdout);
  int stalls = 0;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string word;
    words >> word;
    if (word == "busy") {
      int n = 0;
      words >> n;
      for (int i = 0; i < n; ++i) {
        apis.server().Push({.status = 503,
                            .headers = {{"Content-Type", "application/json"}},
                            .body = R"({"error":{"type":"api_error","message":"try later"}})"});
      }
    } else if (word == "stall") {
      const int mine = ++stalls;
      apis.server().Push({.status = 200,
                          .headers = {{"Content-Type", "text/event-stream"}},
                          .stream = [mine](const HttpStandin::Send& send) {
                            send(": thinking\n\n");
                            // Told, so that a test stops the turn only once
                            // the request it stalls has come.
                            std::printf("stalled %d\n", mine);
                            std::fflush(stdout);
                            std::unique_lock lk(mu);
                            cv.wait(lk, [mine] { return released >= mine; });
                          }});
    } else if (word == "release") {
      std::lock_guard lk(mu);
      ++released;
      cv.notify_all();
    }
  }
  {
    std::lock_guard lk(mu);
    released = 1 << 30;
    cv.notify_all();
  }
  return 0;
}
