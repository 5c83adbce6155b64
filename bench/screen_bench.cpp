// Cost of reading a pane's screen: the plain-text conversion over 10 MB of
// agent-like terminal output, and the per-chunk work of the screen rules for
// an agent without events (output scanner, scrollback ring, the pattern
// window, and the watched screen tail), fed in 4 KiB chunks.
#include <benchmark/benchmark.h>

#include <span>
#include <string>
#include <vector>

#include "session/ring.h"
#include "session/screen.h"

namespace {

using namespace quillmoor::session;

constexpr size_t kBytes = 10 << 20;
constexpr size_t kChunk = 4096;

// Output shaped like a coding agent's: coloured status lines, spinner redraws
// with carriage returns, cursor moves and erases, box drawing, some UTF-8.
const std::string& agentOutput() {
  static const std::string out = [] {
    const std::vector<std::string> pieces = {
        "\x1b[1m\x1b[38;5;208m●\x1b[0m Reading src/session/session.cpp (581 lines)\r\n",
        "\x1b[2K\r\x1b[36m⠋\x1b[0m Thinking… (esc to interrupt)",
        "\x1b[2K\r\x1b[36m⠙\x1b[0m Thinking… (esc to interrupt)",
        "\r\n  \x1b[32m+\x1b[0m  if (status_ == Status::kWaiting) return;\r\n",
        "  \x1b[31m-\x1b[0m  return false;\r\n",
        "\x1b[3A\x1b[2K\x1b[1B\x1b[2K\x1b[1B\x1b[2K\x1b[G",
        "╭──────────────────────────────────────────╮\r\n│ > \x1b[7m \x1b[0m"
        "                                      "
        "│\r\n╰──────────────────────────────────────────╯\r\n",
        "\x1b]0;agent: working\x07\x1b[?25l\x1b[?2004h",
        "Ran 96 tests in 12.3s — all passed ✓\r\n",
    };
    std::string s;
    s.reserve(kBytes + 512);
    for (size_t i = 0; s.size() < kBytes; ++i) s += pieces[(i * 7) % pieces.size()];
    s.resize(kBytes);
    return s;
  }();
  return out;
}

void BM_StripANSI(benchmark::State& state) {
  const std::string& out = agentOutput();
  for (auto _ : state) {
    for (size_t at = 0; at < out.size(); at += kChunk) {
      benchmark::DoNotOptimize(stripANSI(std::string_view(out).substr(at, kChunk)));
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(out.size()));
}
BENCHMARK(BM_StripANSI)->Unit(benchmark::kMillisecond);

// The work a chunk costs a pane without events that lists phrases and whose
// screen tail is watched.
void BM_ScreenRules(benchmark::State& state) {
  const std::string& out = agentOutput();
  const std::vector<std::string> waiting = {"do you want", "allow this"};
  const std::vector<std::string> idle = {"? for shortcuts"};
  for (auto _ : state) {
    Ring ring;
    BellScanner scanner;
    int matches = 0;
    for (size_t at = 0; at < out.size(); at += kChunk) {
      std::string_view chunk = std::string_view(out).substr(at, kChunk);
      std::span<const char> bytes(chunk.data(), chunk.size());
      benchmark::DoNotOptimize(scanner.scan(bytes));
      ring.write(bytes);
      auto [window, more] = ring.tail(512);
      std::string_view w = more ? dropPartialLine(window) : std::string_view(window);
      if (matchPatterns(stripANSI(w), waiting, idle) != PatternMatch::kNone) ++matches;
      auto [newest, cut] = ring.tail(8192);
      benchmark::DoNotOptimize(tailText(newest, cut));
    }
    benchmark::DoNotOptimize(matches);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(out.size()));
}
BENCHMARK(BM_ScreenRules)->Unit(benchmark::kMillisecond);

}  // namespace
