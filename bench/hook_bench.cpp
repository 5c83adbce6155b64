// The round trip of one `quillmoor hook` run, as Claude Code pays it on every
// tool call: start the program, post one event to a live agent API on
// loopback, print the answer and end; paired with its floor (see
// BM_HookCommandAgainstFloor). The hook runs a copy of the built executable
// of this build folder, or of the one in $QM_BUILD_DIR.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "paired.h"
#include "base/fs.h"
#include "hooks/api.h"
#include "hooks/client.h"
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

// The folder holding the built quillmoor: QM_BUILD_DIR, else the build this
// benchmark belongs to.
std::string buildDir() {
  const char* dir = std::getenv("QM_BUILD_DIR");
  return dir != nullptr && *dir != '\0' ? dir : QM_BENCH_BUILD_DIR;
}

// A copy of the built quillmoor in a folder of its own, made once and removed
// at exit; empty when it cannot be made. The floor's /bin/true is an
// installed file, so the hook runs from an installed-like copy too: a freshly
// linked executable stays in the page cache as the linker wrote it, and on
// this kind of host starting it costs about 0.8 ms more processor time than
// starting a copy of the same bytes (or the same file once it has been read
// back from disk), which is no cost of the program's.
struct InstalledCopy {
  explicit InstalledCopy(const std::string& built) {
    std::string d = "/tmp/qm-hook-bench.XXXXXX";
    if (::mkdtemp(d.data()) == nullptr) return;
    dir = d;
    auto bytes = base::ReadFile(built);
    if (bytes && base::WriteFile(dir + "/quillmoor", *bytes, 0755)) path = dir + "/quillmoor";
  }
  ~InstalledCopy() {
    if (!dir.empty()) (void)base::RemoveAll(dir);
  }
  std::string dir;
  std::string path;
};

std::string installedCopy(const std::string& built) {
  static const InstalledCopy copy(built);
  return copy.path;
}

std::string payloadBody() {
  return hooks::HookBody(std::string(kInput), "p1", "PreToolUse", "", api().server->Token());
}

// One POST of body to the API on a raw loopback socket, in this process: the
// least a hook run's talk with the instance can cost.
bool rawPost(const std::string& body) {
  static const auto target = [] {
    const std::string url = api().server->Endpoint();  // http://127.0.0.1:port/hook
    const size_t host = url.find("://") + 3;
    const size_t path = url.find('/', host);
    const std::string hostport = url.substr(host, path - host);
    return std::pair{std::stoi(hostport.substr(hostport.find(':') + 1)),
                     "POST " + url.substr(path) + " HTTP/1.1\r\nHost: " + hostport +
                         "\r\nContent-Type: application/json\r\nConnection: close\r\n"};
  }();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(target.first));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  const std::string req =
      target.second + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  ok = ok && ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size());
  std::string got;
  char buf[4096];
  // The answer is a 204: its head is all of it.
  while (ok && got.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return ok && got.starts_with("HTTP/1.1 204");
}

// A hook run against its floor: one posix_spawn of /bin/true (this system's
// is dynamically linked) plus one in-process POST on a raw socket, the two
// timed in alternating order; the median of the pairs' ratios is the figure.
void BM_HookCommandAgainstFloor(benchmark::State& state) {
  if (api().server == nullptr) return state.SkipWithError("no agent API");
  const std::string built = buildDir() + "/quillmoor";
  if (::access(built.c_str(), X_OK) != 0) {
    return state.SkipWithError("no quillmoor in the build folder; set QM_BUILD_DIR");
  }
  const std::string program = installedCopy(built);
  if (program.empty()) return state.SkipWithError("could not copy quillmoor to a temporary folder");
  std::vector<std::string> argv = {program,
                                   "hook",
                                   "--endpoint",
                                   api().server->Endpoint(),
                                   "--session",
                                   "p1",
                                   "--event",
                                   "PreToolUse",
                                   "--token",
                                   api().server->Token()};
  const std::string body = payloadBody();
  bench::Paired pairs;
  for (auto _ : state) {
    if (!pairs.Run([&] { return run(argv, kInput); },
                   [&] { return run({"/bin/true"}, "") && rawPost(body); })) {
      return state.SkipWithError("a run failed");
    }
  }
  pairs.Report(state);
}
BENCHMARK(BM_HookCommandAgainstFloor)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(40)
    ->UseRealTime();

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
