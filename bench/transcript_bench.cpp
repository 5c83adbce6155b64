// Memory and time of reading a large Claude Code transcript, the way the
// instance reads one: the first refresh of a light view (a hook event on a
// pane nobody watches keeps only the newest reply), the Resume list's look at
// the file, and the follower of recordings and exports. The transcript is
// written once in real Claude Code form (prompts, replies, thinking, edits with
// their results), 500 MB unless QM_BENCH_TRANSCRIPT_MB says otherwise, and
// removed at the end.
//
// Each case is paired with its floor, the plain reading of the same file in
// 256 KiB pieces: the ratio says what the reader's work costs on top of the
// disk. The counter growth_mb is the resident memory a run added at its peak
// (the peak is reset before each run); it must stay under 64 MB whatever the
// file's size. gathered_mb shows, for contrast, what holding every entry of
// the first refresh costs.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "base/fs.h"
#include "base/json.h"
#include "paired.h"
#include "session/transcript/claude.h"
#include "session/transcript/transcript.h"

namespace {

namespace base = quillmoor::base;
namespace tr = quillmoor::session::transcript;

constexpr char kConv[] = "5b0c1f6e-9a51-4c8e-a3a6-6f3f6f2b9c11";
constexpr char kDir[] = "/work/app";

// The resident set now and at its peak since the last reset, in bytes.
int64_t statusKB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string want = std::string(key) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(want, 0) == 0) return std::strtoll(line.c_str() + want.size(), nullptr, 10);
  }
  return 0;
}
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// What a run added to the resident set at its peak, in MB.
template <typename Fn>
double growthMB(Fn&& fn) {
  resetPeak();
  const int64_t before = statusKB("VmRSS");
  fn();
  return static_cast<double>(statusKB("VmHWM") - before) / 1024.0;
}

std::string turn(int i) {
  const std::string n = std::to_string(i);
  const std::string ts = "2026-01-02T03:04:05.000Z";
  base::Json user{
      {"type", "user"},
      {"cwd", kDir},
      {"uuid", "u" + n},
      {"timestamp", ts},
      {"message", {{"role", "user"}, {"content", "Make step " + n + " stream its input"}}}};
  std::string old_text(600, 'o'), new_text(700, 'n');
  base::Json assistant{
      {"type", "assistant"},
      {"uuid", "a" + n},
      {"timestamp", ts},
      {"message",
       {{"role", "assistant"},
        {"id", "msg" + n},
        {"model", "claude-sonnet-4-5"},
        {"content", base::Json::array({{{"type", "thinking"}, {"thinking", std::string(400, 't')}},
                                       {{"type", "text"},
                                        {"text", "I will change the reader of step " + n + "."}},
                                       {{"type", "tool_use"},
                                        {"id", "t" + n},
                                        {"name", "Edit"},
                                        {"input",
                                         {{"file_path", "/work/app/src/reader" + n + ".cpp"},
                                          {"old_string", old_text},
                                          {"new_string", new_text}}}}})},
        {"usage", {{"input_tokens", 1200}, {"output_tokens", 300}}}}}};
  base::Json result{
      {"type", "user"},
      {"uuid", "r" + n},
      {"timestamp", ts},
      {"message",
       {{"role", "user"},
        {"content", base::Json::array({{{"type", "tool_result"},
                                        {"tool_use_id", "t" + n},
                                        {"content", std::string(1500, 'r') + "\nok"}}})}}}};
  base::Json reply{
      {"type", "assistant"},
      {"uuid", "b" + n},
      {"timestamp", ts},
      {"message",
       {{"role", "assistant"},
        {"content", "Done: step **" + n + "** now streams. " + std::string(300, 'd')}}}};
  return base::MarshalCompact(user) + "\n" + base::MarshalCompact(assistant) + "\n" +
         base::MarshalCompact(result) + "\n" + base::MarshalCompact(reply) + "\n";
}

struct Store {
  std::string root, home, path;
  quillmoor::agent::Spec spec;
  bool ok = false;

  Store() {
    std::string tmpl =
        (std::getenv("TMPDIR") ? std::string(std::getenv("TMPDIR")) : "/tmp") + "/qmbench-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) return;
    root = tmpl;
    home = root + "/claude";
    const std::string folder = home + "/projects/" + std::string("-work-app");
    if (!base::MkdirAll(folder, 0700)) return;
    path = folder + "/" + kConv + ".jsonl";
    int64_t mb = 500;
    if (const char* env = std::getenv("QM_BENCH_TRANSCRIPT_MB")) mb = std::atoll(env);
    const int64_t want = mb << 20;
    base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd.valid()) return;
    std::string chunk;
    int64_t written = 0;
    for (int i = 0; written < want; ++i) {
      chunk += turn(i);
      if (chunk.size() >= (1 << 20)) {
        if (!base::WriteAll(fd.get(), chunk)) return;
        written += static_cast<int64_t>(chunk.size());
        chunk.clear();
      }
    }
    spec.ID = "claude";
    spec.Exe = "claude";
    spec.Caps.Transcript = true;
    spec.Env = {"CLAUDE_CONFIG_DIR=" + home};
    ok = true;
  }
  ~Store() {
    if (!root.empty()) (void)base::RemoveAll(root);
  }
};

Store& store() {
  static Store s;
  return s;
}

bool floorRead() {
  base::UniqueFd fd(::open(store().path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return false;
  std::string buf(256 * 1024, '\0');
  int64_t at = 0;
  for (ssize_t n; (n = ::pread(fd.get(), buf.data(), buf.size(), at)) > 0;) at += n;
  benchmark::DoNotOptimize(at);
  return true;
}

template <typename Case>
void pairedWithGrowth(benchmark::State& state, Case&& run_case) {
  if (!store().ok) return state.SkipWithError("the transcript could not be written");
  bench::Paired pairs;
  double growth = 0;
  for (auto _ : state) {
    bool ok = true;
    if (!pairs.Run(
            [&] {
              growth = std::max(growth, growthMB([&] { ok = run_case(); }));
              return ok;
            },
            floorRead)) {
      return state.SkipWithError("a run failed");
    }
  }
  pairs.Report(state);
  state.counters["growth_mb"] = growth;
}

// A hook event on a pane nobody watches: a light view's first refresh, of
// which only the newest reply is kept.
void BM_FirstLightRefresh(benchmark::State& state) {
  pairedWithGrowth(state, [] {
    auto stream = tr::StreamFor(store().spec, kConv);
    if (!stream) return false;
    stream->SetLight(true);
    std::optional<tr::Entry> reply;
    stream->RefreshEach([&](tr::Entry&& e) {
      if (e.Kind == "reply") reply = std::move(e);
    });
    return reply.has_value();
  });
  // What gathering every entry of that refresh would hold.
  double gathered = growthMB([] {
    auto stream = tr::StreamFor(store().spec, kConv);
    stream->SetLight(true);
    benchmark::DoNotOptimize(stream->Refresh().size());
  });
  state.counters["gathered_mb"] = gathered;
}
BENCHMARK(BM_FirstLightRefresh)->Unit(benchmark::kMillisecond)->Iterations(3);

// The Resume list's first look at the file (one run: later ones find its facts
// cached).
void BM_ListingLook(benchmark::State& state) {
  pairedWithGrowth(state, [] {
    auto list = tr::claudeConversations(store().home, kDir);
    return list && list->size() == 1;
  });
}
BENCHMARK(BM_ListingLook)->Unit(benchmark::kMillisecond)->Iterations(1);

// A recording's or an export's follower reading the whole conversation.
void BM_FollowWhole(benchmark::State& state) {
  pairedWithGrowth(state, [] {
    auto f = tr::Claude().Follow(store().spec, kConv);
    int64_t events = 0;
    auto [stats, st] = f->Poll([&](const tr::ExportEvent&) {
      ++events;
      return base::Ok();
    });
    return st.has_value() && events > 0;
  });
}
BENCHMARK(BM_FollowWhole)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
