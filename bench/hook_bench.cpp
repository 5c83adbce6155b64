// The round trip of one `quillmoor hook` run, as Claude Code pays it on every
// tool call: start the program, post one event to a live agent API on
// loopback, print the answer and end. Measured against its floor: starting
// /bin/true and making one loopback POST (in this process through libcurl, and
// through the curl program). The hook run needs the built executable at
// $QM_BUILD_DIR/quillmoor.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "hooks/api.h"
#include "hooks/client.h"
#include "httpclient/http_client.h"
#include "net/http.h"
#include "proctree/process.h"

namespace {

using namespace quillmoor;
using namespace std::chrono_literals;

constexpr char kInput[] =
    R"({"session_id":"fcf05edf-74ea-45e2-83c5-fdedc7d13b31","cwd":"/home/user/project",)"
    R"("hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":)"
    R"("touch made-by-agent.txt","description":"make a file"},"tool_use_id":"toolu_fake2"})";

// One agent API for the whole program, answering every event with nothing.
struct Api {
  net::IoPool pool{2};
  std::unique_ptr<hooks::Server> server;
  Api() {
    auto s = hooks::Server::Serve(pool, [](const hooks::Event&) {});
    if (s) server = std::move(*s);
  }
};

Api& api() {
  static Api a;
  return a;
}

// Runs argv with input on its standard input and waits for it.
bool run(const std::vector<std::string>& argv, const std::string& input) {
  int in[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return false;
  proctree::Command cmd{.path = argv[0], .args = argv};
  cmd.stdin_fd = in[0];
  auto proc = proctree::Spawn(cmd);
  ::close(in[0]);
  if (!proc) {
    ::close(in[1]);
    return false;
  }
  (void)::write(in[1], input.data(), input.size());
  ::close(in[1]);
  auto st = proc->Wait();
  return st.has_value() && WIFEXITED(*st) && WEXITSTATUS(*st) == 0;
}

std::string payloadBody() {
  return hooks::HookBody(std::string(kInput), "p1", "PreToolUse", "", api().server->Token());
}

void BM_HookCommand(benchmark::State& state) {
  const char* dir = std::getenv("QM_BUILD_DIR");
  if (dir == nullptr || api().server == nullptr) {
    state.SkipWithError("set QM_BUILD_DIR to the build folder holding quillmoor");
    return;
  }
  std::vector<std::string> argv = {std::string(dir) + "/quillmoor",
                                   "hook",
                                   "--endpoint",
                                   api().server->Endpoint(),
                                   "--session",
                                   "p1",
                                   "--event",
                                   "PreToolUse",
                                   "--token",
                                   api().server->Token()};
  for (auto _ : state) {
    if (!run(argv, kInput)) {
      state.SkipWithError("quillmoor hook failed");
      return;
    }
  }
}
BENCHMARK(BM_HookCommand)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TrueThenPost(benchmark::State& state) {
  if (api().server == nullptr) return state.SkipWithError("no agent API");
  httpclient::Request req{.method = "POST", .url = api().server->Endpoint(), .body = payloadBody()};
  req.headers.push_back({"Content-Type", "application/json"});
  for (auto _ : state) {
    if (!run({"/bin/true"}, "")) return state.SkipWithError("/bin/true failed");
    req.deadline = std::chrono::steady_clock::now() + 3s;
    auto resp = httpclient::Do(req);
    if (!resp || resp->status != 204) return state.SkipWithError("the post failed");
  }
}
BENCHMARK(BM_TrueThenPost)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TrueThenCurlProgram(benchmark::State& state) {
  if (api().server == nullptr) return state.SkipWithError("no agent API");
  if (::access("/usr/bin/curl", X_OK) != 0) return state.SkipWithError("no /usr/bin/curl");
  std::vector<std::string> argv = {"/usr/bin/curl", "-s", "-o",
                                   "/dev/null",     "-H", "Content-Type: application/json",
                                   "--data-binary", "@-", api().server->Endpoint()};
  std::string body = payloadBody();
  for (auto _ : state) {
    if (!run({"/bin/true"}, "")) return state.SkipWithError("/bin/true failed");
    if (!run(argv, body)) return state.SkipWithError("curl failed");
  }
}
BENCHMARK(BM_TrueThenCurlProgram)->Unit(benchmark::kMillisecond)->UseRealTime();

// The hook's own work inside one process: building the event and posting it.
void BM_EmitInProcess(benchmark::State& state) {
  if (api().server == nullptr) return state.SkipWithError("no agent API");
  for (auto _ : state) {
    auto r = hooks::Emit(std::string(kInput), api().server->Endpoint(), api().server->Token(), "p1",
                         "PreToolUse", "");
    if (!r) return state.SkipWithError("emit failed");
  }
}
BENCHMARK(BM_EmitInProcess)->Unit(benchmark::kMillisecond)->UseRealTime();

// Building the body from an input with one huge field: the working folder
// (a field sent whole), a written file's content (clipped by the details) or
// the tool input's keys. The time per MiB has to stay small and flat: Claude
// Code gives the whole hook run 5 s, and the input may be 64 MiB.
void BM_HookBodyOfAHugeField(benchmark::State& state) {
  const size_t mib = static_cast<size_t>(state.range(1));
  const std::string big(mib << 20, 'x');
  std::string input;
  switch (state.range(0)) {
    case 0:
      input = R"({"session_id":"s","cwd":")" + big + R"(","tool_name":"Bash"})";
      break;
    case 1:
      input =
          R"({"session_id":"s","cwd":"/p","tool_name":"Write","tool_input":{"file_path":"/p/f",)"
          R"("content":")" +
          big + R"("}})";
      break;
    default: {
      input = R"({"session_id":"s","cwd":"/p","tool_name":"Other","tool_input":{)";
      for (size_t i = 0; i < (mib << 20) / 16; ++i) {
        if (i > 0) input += ',';
        input += "\"k" + std::to_string(i) + "\":1";
      }
      input += "}}";
    }
  }
  for (auto _ : state) {
    std::string body = hooks::HookBody(input, "p1", "PreToolUse", "", "token");
    if (body.size() > hooks::kMaxHookBody) return state.SkipWithError("body too large");
    benchmark::DoNotOptimize(body);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
}
BENCHMARK(BM_HookBodyOfAHugeField)
    ->ArgsProduct({{0, 1, 2}, {8, 32}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

}  // namespace
