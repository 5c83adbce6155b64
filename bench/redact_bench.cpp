// Redact over 10 MB of mixed agent output: tool logs, code, diffs, and now and
// then a credential. Redact keeps at most about 1 MiB of any one text, so the
// output is fed in agent-sized chunks, as the recorder and the relay do.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "record/redact.h"

namespace {

std::vector<std::string> mixedOutput(size_t total) {
  const std::vector<std::string> lines = {
      "  Running `cargo test --workspace` in /home/dev/project\n",
      "diff --git a/src/main.rs b/src/main.rs\n@@ -10,7 +10,7 @@ fn main() {\n",
      "-    let password = config.get(\"db_password\");\n",
      "+    let token = std::env::var(\"API_TOKEN\").unwrap_or_default();\n",
      "export OPENAI_API_KEY=sk-" + std::string(40, 'A') + "\n",
      "curl -H 'Authorization: Bearer abcdefghijklmnopqrstuv' https://api.example.com/v1\n",
      "Compiling serde v1.0.197 (registry+https://github.com/rust-lang/crates.io-index)\n",
      "ok 42 - renders the table with secret_key column hidden\n",
      "{\"type\":\"tool_use\",\"name\":\"Bash\",\"input\":{\"command\":\"ls -la\"}}\n",
      "The quick brown fox jumps over the lazy dog; nothing secret here at all.\n",
      "git push https://bob:hunter2@example.com/repo.git main\n",
      "    at Object.<anonymous> (/srv/app/node_modules/x/index.js:12:7)\n",
  };
  std::vector<std::string> chunks;
  std::string chunk;
  size_t n = 0, i = 0;
  while (n < total) {
    const std::string& l = lines[i++ % lines.size()];
    chunk += l;
    n += l.size();
    if (chunk.size() >= 64 * 1024) chunks.push_back(std::move(chunk)), chunk.clear();
  }
  if (!chunk.empty()) chunks.push_back(chunk);
  return chunks;
}

void BM_Redact10MB(benchmark::State& state) {
  static const auto chunks = mixedOutput(10 * 1000 * 1000);
  size_t bytes = 0;
  for (const auto& c : chunks) bytes += c.size();
  for (auto _ : state) {
    for (const auto& c : chunks) benchmark::DoNotOptimize(quillmoor::record::Redact(c));
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
}
// Five repetitions each: the median is the figure to read on a busy machine.
BENCHMARK(BM_Redact10MB)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();

void BM_RedactOneLongText(benchmark::State& state) {
  static const std::string text = [] {
    std::string t;
    for (const auto& c : mixedOutput(10 * 1000 * 1000)) t += c;
    return t;
  }();
  // Redact examines only the head it keeps, so only that head counts.
  const size_t examined = text.size() > (1u << 20) ? quillmoor::record::capCut(text) : text.size();
  for (auto _ : state) benchmark::DoNotOptimize(quillmoor::record::Redact(text));
  state.SetBytesProcessed(static_cast<int64_t>(examined) * state.iterations());
}
BENCHMARK(BM_RedactOneLongText)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly();

}  // namespace
