// What a subcommand run in a test answered and wrote to its two streams,
// caught in temporary files.
#pragma once

#include <cstdio>
#include <string>
#include <utility>

#include "base/error.h"

namespace quillmoor::cmd {

struct Captured {
  base::Status st;
  std::string out, err;
};

// Runs fn(out, err) and returns its answer with what it wrote.
template <class Fn>
Captured CaptureRun(Fn&& fn) {
  auto readBack = [](std::FILE* f) {
    std::fflush(f);
    std::rewind(f);
    std::string s;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
    std::fclose(f);
    return s;
  };
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  Captured c{std::forward<Fn>(fn)(out, err), "", ""};
  c.out = readBack(out);
  c.err = readBack(err);
  return c;
}

}  // namespace quillmoor::cmd
