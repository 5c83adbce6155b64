// Update throughput of the protocol client. An agent answers a prompt with
// kUpdates session/update notifications (agent message chunks, as a model's
// streamed text arrives) and then the prompt's answer. BM_UpdatesThroughClient
// times the turn through the client, every update read, decoded and handed to
// the handler, against reading the same bytes from the agent's pipe line by
// line and doing nothing with them. The agent writes its whole answer at once,
// so both sides wait only on the reader; the ratio is the client's cost per
// update over the pipe's, updates_per_s what the handler receives.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>

#include "acp/client.h"
#include "base/fs.h"
#include "base/lookpath.h"
#include "paired.h"
#include "proctree/process.h"

namespace {

constexpr int kUpdates = 100'000;

// The agent: reads the prompt, then writes the prepared updates and the
// answer to the prompt's id in one go.
constexpr char kAgent[] =
    "import json, sys\n"
    "blob = open(sys.argv[1], 'rb').read()\n"
    "req = json.loads(sys.stdin.readline())\n"
    "sys.stdout.buffer.write(blob)\n"
    "sys.stdout.buffer.write(json.dumps({'jsonrpc': '2.0', 'id': req['id'],\n"
    "    'result': {'stopReason': 'end_turn'}}).encode() + b'\\n')\n"
    "sys.stdout.buffer.flush()\n"
    "sys.stdin.read()\n";

std::string updatesFile() {
  static const std::string path = [] {
    std::string p = "/tmp/qm-acp-bench-" + std::to_string(::getpid()) + ".jsonl";
    std::string blob;
    for (int i = 0; i < kUpdates; ++i) {
      blob += R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s1",)"
              R"("update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text",)"
              R"("text":"token )" +
              std::to_string(i) + R"( of the answer, as a model streams it"}}}})" + "\n";
    }
    (void)quillmoor::base::WriteFile(p, blob, 0600);
    return p;
  }();
  return path;
}

class Counter : public quillmoor::acp::Handler {
 public:
  std::string Permission(std::stop_token, const quillmoor::acp::PermissionRequest&) override {
    return "";
  }
  void Update(const quillmoor::acp::Update& u) override {
    if (u.Content && !u.Content->Text.empty()) count.fetch_add(1, std::memory_order_relaxed);
  }
  std::atomic<int64_t> count{0};
};

std::string python() {
  auto p = quillmoor::base::LookPath("python3");
  return p ? *p : "";
}

// One turn through the client; the time of the prompt alone (the agent's
// start is not counted).
bool throughClient(double& ms) {
  auto counter = std::make_shared<Counter>();
  quillmoor::acp::Config cfg;
  cfg.Path = python();
  cfg.Args = {"-u", "-c", kAgent, updatesFile()};
  cfg.Handler = counter;
  auto client = quillmoor::acp::Client::Start(std::move(cfg));
  if (!client) return false;
  const auto t0 = std::chrono::steady_clock::now();
  auto stop = (*client)->Prompt({}, "s1", "stream");
  ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  (*client)->Close();
  return stop.has_value() && counter->count.load() == kUpdates;
}

// The same turn read from the raw pipe: lines counted, nothing decoded.
bool rawPipe(double& ms) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return false;
  quillmoor::base::UniqueFd in_r(in[0]), in_w(in[1]), out_r(out[0]), out_w(out[1]);
  quillmoor::proctree::Command cmd;
  cmd.path = python();
  cmd.args = {cmd.path, "-u", "-c", kAgent, updatesFile()};
  cmd.stdin_fd = in_r.get();
  cmd.stdout_fd = out_w.get();
  auto proc = quillmoor::proctree::Spawn(cmd);
  if (!proc) return false;
  in_r.reset();
  out_w.reset();
  const std::string prompt =
      R"({"id":1,"jsonrpc":"2.0","method":"session/prompt","params":{"prompt":[{"text":)"
      R"("stream","type":"text"}],"sessionId":"s1"}})"
      "\n";
  const auto t0 = std::chrono::steady_clock::now();
  (void)quillmoor::base::WriteAll(in_w.get(), prompt);
  std::string buf(1 << 20, '\0');
  int64_t lines = 0;
  while (lines < kUpdates + 1) {
    ssize_t n = ::read(out_r.get(), buf.data(), buf.size());
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) lines += buf[static_cast<size_t>(i)] == '\n';
  }
  ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  in_w.reset();
  (void)proc->SendSignal(SIGKILL);
  (void)proc->Wait();
  return lines == kUpdates + 1;
}

void BM_UpdatesThroughClient(benchmark::State& state) {
  if (python().empty()) return state.SkipWithError("python3 is not installed");
  bench::Paired pairs;
  for (auto _ : state) {
    double c = 0, f = 0;
    const bool floor_first = pairs.Ratios().size() % 2 == 1;
    if (floor_first && !rawPipe(f)) return state.SkipWithError("the raw pipe run failed");
    if (!throughClient(c)) return state.SkipWithError("the client run failed");
    if (!floor_first && !rawPipe(f)) return state.SkipWithError("the raw pipe run failed");
    pairs.Add(c, f);
  }
  pairs.Report(state);
  const double case_ms = pairs.MedianCase();
  if (case_ms > 0) state.counters["updates_per_s"] = kUpdates / (case_ms / 1000.0);
  const double ratio = pairs.MedianRatio();
  if (ratio > 0) state.counters["raw_updates_per_s"] = kUpdates / (case_ms / ratio / 1000.0);
  std::remove(updatesFile().c_str());
}
BENCHMARK(BM_UpdatesThroughClient)->Unit(benchmark::kMillisecond)->Iterations(9);

}  // namespace
