// The two text scanners on the inputs that used to take seconds (long runs of
// one short component, a repeated URL-ish word) and on ordinary text. Both
// must stay linear: the figures should not fall as the input grows.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "dud/client.h"
#include "secretname/secretname.h"

namespace {

std::string repeat(std::string_view unit, size_t times) {
  std::string s;
  s.reserve(unit.size() * times);
  for (size_t i = 0; i < times; ++i) s.append(unit);
  return s;
}

// Ordinary paths as tools print them, one call each.
std::vector<std::string> ordinaryPaths(size_t count) {
  const char* parts[] = {"home",   "dev",  "project", "src",       "session", "session.cpp",
                         "build",  "lib",  "include", "README.md", "tests",   "fixtures",
                         "assets", "main", "docs",    "index.html"};
  std::vector<std::string> out;
  for (size_t i = 0; i < count; ++i) {
    std::string p = "/";
    for (size_t k = 0; k < 3 + i % 4; ++k) {
      p.append(parts[(i * 7 + k * 3) % std::size(parts)]);
      p.push_back('/');
    }
    p.append("file" + std::to_string(i % 997) + ".txt");  // many distinct names
    out.push_back(std::move(p));
  }
  return out;
}

// Terminal output as an agent prints it: build logs, paths, prose.
std::string ordinaryOutput(size_t total) {
  const std::string lines =
      "  Compiling quillmoor v0.4.2 (/home/dev/project)\n"
      "warning: unused variable `x` in src/session/session.cpp:42:7\n"
      "The quick brown fox jumps over the lazy dog; nothing secret here at all.\n"
      "$ ls -la ./assets/icons\n"
      "drwxr-xr-x  2 dev dev 4096 Dec 14 18:00 .\n"
      "    at Object.<anonymous> (/srv/app/node_modules/x/index.js:12:7)\n";
  std::string s;
  while (s.size() < total) s.append(lines);
  return s;
}

void run(benchmark::State& state, const std::string& input, auto fn) {
  for (auto _ : state) benchmark::DoNotOptimize(fn(input));
  state.SetBytesProcessed(static_cast<int64_t>(input.size()) * state.iterations());
}

void BM_PathRepeatedComponent(benchmark::State& state) {
  static const std::string in = repeat("ab/", 150'000);
  run(state, in, quillmoor::secretname::Path);
}
BENCHMARK(BM_PathRepeatedComponent)->Unit(benchmark::kMillisecond);

void BM_PathOrdinary(benchmark::State& state) {
  static const auto paths = ordinaryPaths(10'000);
  size_t bytes = 0;
  for (const auto& p : paths) bytes += p.size();
  for (auto _ : state) {
    for (const auto& p : paths) benchmark::DoNotOptimize(quillmoor::secretname::Path(p));
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
}
BENCHMARK(BM_PathOrdinary)->Unit(benchmark::kMillisecond);

void BM_ScrubRepeatedUrlWord(benchmark::State& state) {
  static const std::string in = repeat("r eyJohttps://u:", 25'000);
  run(state, in, quillmoor::dud::Scrub);
}
BENCHMARK(BM_ScrubRepeatedUrlWord)->Unit(benchmark::kMillisecond);

void BM_ScrubOrdinary(benchmark::State& state) {
  static const std::string in = ordinaryOutput(256 * 1024);
  run(state, in, quillmoor::dud::Scrub);
}
BENCHMARK(BM_ScrubOrdinary)->Unit(benchmark::kMillisecond);

}  // namespace
