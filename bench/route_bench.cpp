// Deciding a helper's model for a long task: a prompt of 2,000 words that
// names 200 changed files, under the built-in rules with the cost fallback.
// Every pane's first prompt and every spawn pays for one such decision.
#include <benchmark/benchmark.h>

#include <string>

#include "agent/catalog.h"
#include "route/router.h"

namespace {

using namespace quillmoor;

std::string longPrompt() {
  std::string text = "Please look over these changes and tidy up what you find. ";
  int words = 11;
  for (int i = 0; i < 200; ++i) {
    text += "src/module" + std::to_string(i % 17) + "/file_" + std::to_string(i) + ".cc ";
    ++words;
  }
  const char* filler[] = {"check", "that", "the", "handlers", "still", "agree", "with", "docs"};
  for (int i = 0; words < 2000; ++i, ++words) {
    text += filler[i % 8];
    text += ' ';
  }
  return text;
}

void BM_Decide(benchmark::State& state) {
  agent::Catalog cat = agent::BuiltinCatalog();
  agent::RoutingPolicy policy;
  policy.Mode = "auto";
  policy.Strategy = "cost";
  route::Request req;
  req.Kind = "spawn";
  req.Text = longPrompt();
  req.Spec = *cat.Find("anthropic");
  req.Model = "claude-opus-5";
  for (auto _ : state) {
    // Callers build a fresh router for every decision; so does the benchmark.
    route::Router r = route::New(policy);
    benchmark::DoNotOptimize(r.Decide(req));
  }
}
BENCHMARK(BM_Decide);

}  // namespace
