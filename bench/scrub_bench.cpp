// The secret scrubber over a 10 MB agent transcript: prompts, answers, shell
// commands and their output, source files, diffs, JSON and YAML, and now and
// then a credential. Each entry is scrubbed on its own, as batons and
// recordings hand the scrubber one message at a time.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "record/redact.h"
#include "scrub/ascii.h"
#include "scrub/detect.h"
#include "scrub/scrub.h"

namespace {

std::vector<std::string> transcript(size_t total, bool withSecrets) {
  const std::vector<std::string> pieces = {
      "Let me look at how the configuration is loaded before changing the retry logic.\n",
      "I'll run the tests first to see what fails, then fix the token refresh path.\n",
      "$ cargo test --workspace 2>&1 | tail -20\n   Compiling serde v1.0.197\n"
      "test auth::refresh_token_expired ... ok\ntest result: ok. 42 passed; 0 failed\n",
      "diff --git a/src/config.rs b/src/config.rs\n@@ -10,7 +10,7 @@ pub struct Config {\n"
      "-    pub timeout_ms: u64,\n+    pub request_timeout_ms: u64,\n     pub max_retries: u32,\n",
      "{\"type\":\"tool_use\",\"name\":\"Bash\",\"input\":{\"command\":\"git status --short\"}}\n",
      "{\"type\":\"tool_result\",\"content\":\" M src/main.rs\\n?? notes.md\\n\"}\n",
      "fn load_settings(path: &Path) -> Result<Settings> {\n    let text = "
      "fs::read_to_string(path)?;\n"
      "    let settings: Settings = toml::from_str(&text)?;\n    Ok(settings)\n}\n",
      "services:\n  web:\n    image: nginx:1.25\n    ports:\n      - \"8080:80\"\n"
      "    environment:\n      - LOG_LEVEL=info\n",
      "commit 3f786850e387550fdab836ed7e6dc881de23001b\nAuthor: Dev <dev@example.com>\n"
      "Date:   Mon Dec 14 10:00:00 2026 +0000\n\n    Fix the cache key for tokens\n",
      "    at Object.<anonymous> (/srv/app/node_modules/express/lib/router/index.js:284:7)\n",
      "The function `computeBackoffDelayMilliseconds` takes the attempt number and the "
      "configured base delay; the maxTokens budget is read from settings.\n",
      "npm WARN deprecated inflight@1.0.6: This module is not supported\n"
      "added 312 packages, and audited 313 packages in 4s\n",
      "id=123e4567-e89b-12d3-a456-426614174000 sha256=9e107d9d372bb6826bd81d3542a419d6"
      "9e107d9d372bb6826bd81d3542a419d6 path=/home/dev/project/src/lib.rs\n",
  };
  const std::vector<std::string> secrets = {
      "export AWS_SECRET_ACCESS_KEY=wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY\n",
      "curl -u admin:Sup3rS3cret! https://api.example.com/v1/items\n",
      "mysql -h db -u root -pHunter2Hunter2 app\n",
      "Authorization: Bearer "
      "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N\n",
      "DATABASE_URL=postgres://app:pa55w0rdXyz@db.internal:5432/app\n",
      "//registry.npmjs.org/:_authToken=npm_aB3dE5fG7hJ9kL1mN2pQ4rS6tU8vW0xY2zA4\n",
  };
  std::mt19937 rng(7);
  std::vector<std::string> entries;
  size_t n = 0;
  while (n < total) {
    std::string e;
    const size_t want = 512 + rng() % 8192;
    while (e.size() < want) {
      e += (withSecrets && rng() % 40 == 0) ? secrets[rng() % secrets.size()]
                                            : pieces[rng() % pieces.size()];
    }
    n += e.size();
    entries.push_back(std::move(e));
  }
  return entries;
}

const std::vector<std::string>& entries() {
  static const auto e = transcript(10 * 1000 * 1000, true);
  return e;
}

// The same material with no secret in it: what most of a conversation is.
const std::vector<std::string>& ordinaryEntries() {
  static const auto e = transcript(10 * 1000 * 1000, false);
  return e;
}

size_t totalBytes(const std::vector<std::string>& es = entries()) {
  size_t n = 0;
  for (const auto& e : es) n += e.size();
  return n;
}

// The library's bytes_per_second counts in MiB; the scrubber's speed is
// judged in decimal megabytes a second, shown beside it as MB_per_s.
void reportSpeed(benchmark::State& state, size_t bytes) {
  const double done = static_cast<double>(bytes) * static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(done));
  state.counters["MB_per_s"] =
      benchmark::Counter(done, benchmark::Counter::kIsRate, benchmark::Counter::OneK::kIs1000);
}

// The whole scrubber, as a baton's sections and a recording's lines meet it.
void BM_Scrub10MB(benchmark::State& state) {
  const auto s = quillmoor::scrub::NewScrubber({"the-known-value-42", "hunter2hunter2"});
  for (auto _ : state) {
    for (const auto& e : entries()) benchmark::DoNotOptimize(s.Scrub(e));
  }
  reportSpeed(state, totalBytes());
}
BENCHMARK(BM_Scrub10MB)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly();

void BM_ScrubOrdinary10MB(benchmark::State& state) {
  const auto s = quillmoor::scrub::NewScrubber({"the-known-value-42", "hunter2hunter2"});
  for (auto _ : state) {
    for (const auto& e : ordinaryEntries()) benchmark::DoNotOptimize(s.Scrub(e));
  }
  reportSpeed(state, totalBytes(ordinaryEntries()));
}
BENCHMARK(BM_ScrubOrdinary10MB)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(3)
    ->ReportAggregatesOnly();

// Texts of half and all of what a pass reads (1 MiB) of mark prefixes that
// nothing closes, as an agent's output may hold: the time should double, not
// grow with the square of the line as when each prefix read the rest of it.
void BM_ScrubUnclosedMarkPrefixes(benchmark::State& state) {
  const auto s = quillmoor::scrub::NewScrubber({});
  std::string text;
  while (text.size() < static_cast<size_t>(state.range(0)) - 16) text += "[REDACTED: ";
  for (auto _ : state) benchmark::DoNotOptimize(s.Scrub(text));
  reportSpeed(state, text.size());
}
BENCHMARK(BM_ScrubUnclosedMarkPrefixes)
    ->Arg(1 << 19)
    ->Arg(1 << 20)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

void BM_ScrubRules(benchmark::State& state) {
  namespace s = quillmoor::scrub;
  for (auto _ : state) {
    for (const auto& e : entries()) {
      benchmark::DoNotOptimize(s::CleanText(e));
      benchmark::DoNotOptimize(s::normalise(e, false));
      benchmark::DoNotOptimize(s::entropySpans(e));
      std::vector<s::range> cov;
      benchmark::DoNotOptimize(s::authSpans(e, cov));
      benchmark::DoNotOptimize(s::jsonSpans(e));
      benchmark::DoNotOptimize(s::yamlBlocks(e, cov));
      benchmark::DoNotOptimize(s::envLineSpans(e));
      benchmark::DoNotOptimize(s::kvSpans(e));
      benchmark::DoNotOptimize(s::registrySpans(e));
      benchmark::DoNotOptimize(s::emptyUserSpans(e));
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(totalBytes()) * state.iterations());
}
BENCHMARK(BM_ScrubRules)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly();

// One detector at a time over the same entries, to see where the time goes.
template <class F>
void perDetector(benchmark::State& state, F f) {
  for (auto _ : state) {
    for (const auto& e : entries()) benchmark::DoNotOptimize(f(e));
  }
  state.SetBytesProcessed(static_cast<int64_t>(totalBytes()) * state.iterations());
}
namespace s = quillmoor::scrub;
BENCHMARK_CAPTURE(perDetector, clean, [](const std::string& e) { return s::CleanText(e); });
BENCHMARK_CAPTURE(perDetector, entropy, [](const std::string& e) { return s::entropySpans(e); });
BENCHMARK_CAPTURE(perDetector, auth, [](const std::string& e) {
  std::vector<s::range> cov;
  return s::authSpans(e, cov);
});
BENCHMARK_CAPTURE(perDetector, json, [](const std::string& e) { return s::jsonSpans(e); });
BENCHMARK_CAPTURE(perDetector, yaml, [](const std::string& e) {
  std::vector<s::range> cov;
  return s::yamlBlocks(e, cov);
});
BENCHMARK_CAPTURE(perDetector, envline, [](const std::string& e) { return s::envLineSpans(e); });
BENCHMARK_CAPTURE(perDetector, kv, [](const std::string& e) { return s::kvSpans(e); });
BENCHMARK_CAPTURE(perDetector, record,
                  [](const std::string& e) { return quillmoor::record::Find(e); });
BENCHMARK_CAPTURE(perDetector, extra, [](const std::string& e) {
  std::vector<s::range> cov;
  return s::extraSpans(e, cov);
});
BENCHMARK_CAPTURE(perDetector, db, [](const std::string& e) { return s::dbSpans(e); });
BENCHMARK_CAPTURE(perDetector, wrapped, [](const std::string& e) {
  return s::wrappedTokens(e).size() + s::wrappedRuns(e).size();
});
BENCHMARK_CAPTURE(perDetector, find, [](const std::string& e) {
  return s::find(e, false, [](size_t) { return false; }, {});
});

#define QM_FAMILY(name) \
  BENCHMARK_CAPTURE(perDetector, name, [](const std::string& e) { return s::name(e); });
QM_FAMILY(envLineSpans)
QM_FAMILY(urlCredSpans)
QM_FAMILY(emptyUserSpans)
QM_FAMILY(registrySpans)
QM_FAMILY(passNameSpans)
QM_FAMILY(callSpans)
QM_FAMILY(formSpans)
QM_FAMILY(exportSpans)
QM_FAMILY(k8sSpans)
QM_FAMILY(goLitSpans)
QM_FAMILY(cookieSpans)
QM_FAMILY(literalSpans)
QM_FAMILY(providerSpans)
QM_FAMILY(bareCredentialSpans)
QM_FAMILY(wrappedTokens)
QM_FAMILY(wrappedRuns)
QM_FAMILY(findMarks)
BENCHMARK_CAPTURE(perDetector, hints, [](const std::string& e) { return s::Hints(e).holds(1); });
BENCHMARK_CAPTURE(perDetector, lower, [](const std::string& e) { return s::lowerASCII(e); });
BENCHMARK_CAPTURE(perDetector, normalise,
                  [](const std::string& e) { return s::normalise(e, true); });
BENCHMARK_CAPTURE(perDetector, findTokens,
                  [](const std::string& e) { return quillmoor::record::FindTokens(e); });

}  // namespace
