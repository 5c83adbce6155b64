// How long a headless instance takes from its start to the first answered
// /health, against a bare loopback listener started the same way (the floor
// of process start and connection set-up: this program, answering on a raw
// socket), and how much memory an idle instance holds. Each run gets a private home and state folder.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "paired.h"
#include "base/fs.h"
#include "base/text.h"
#include "httpclient/http_client.h"
#include "proctree/process.h"
#include "store/instance.h"

namespace {

using namespace std::chrono_literals;
namespace base = quillmoor::base;
namespace proctree = quillmoor::proctree;
namespace httpclient = quillmoor::httpclient;

// Started with QM_BENCH_LISTEN=<port>, this program is the floor of a start
// to a first answer: before the benchmarks' main it listens on the loopback
// and answers every request with 200, until it is killed.
[[maybe_unused]] const bool g_bare_listener = [] {
  const char* port = std::getenv("QM_BENCH_LISTEN");
  if (port == nullptr) return false;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::atoi(port)));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
    ::_exit(1);
  }
  constexpr char kAnswer[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
  for (;;) {
    const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::string got;
    char buf[4096];
    while (got.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    (void)::send(c, kAnswer, sizeof kAnswer - 1, MSG_NOSIGNAL);
    ::shutdown(c, SHUT_WR);
    while (::recv(c, buf, sizeof buf, 0) > 0) {
    }
    ::close(c);
  }
}();

// The quillmoor built beside this benchmark (build/bench/quillmoor).
std::string quillmoorPath() {
  auto self = base::Readlink("/proc/self/exe");
  if (!self) return "quillmoor";
  return base::DirName(base::DirName(*self)) + "/quillmoor";
}

std::string tempDir() {
  std::string dir = "/tmp/qmbench.XXXXXX";
  if (!::mkdtemp(dir.data())) return "";
  return dir;
}

// Asks url until it answers 200 (or 30 s pass); whether it did.
bool awaitAnswer(const std::string& url) {
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    httpclient::Request req{.url = url};
    req.deadline = std::chrono::steady_clock::now() + 1s;
    auto r = httpclient::Do(req);
    if (r && r->status == 200) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// A started headless instance in a private folder.
struct Instance {
  std::string dir;
  proctree::Process proc;
  std::string health;  // the /health address with the token, once known

  bool Start() {
    dir = tempDir();
    if (dir.empty()) return false;
    (void)base::MkdirAll(dir + "/home", 0700);
    (void)base::MkdirAll(dir + "/work", 0755);
    proctree::Command cmd{
        .path = quillmoorPath(),
        .args = {"quillmoor", "-no-window", "-shell"},
        .env = std::vector<std::string>{"HOME=" + dir + "/home",
                                        "XDG_CONFIG_HOME=" + dir + "/config", "PATH=/usr/bin:/bin"},
        .dir = dir + "/work"};
    auto p = proctree::Spawn(cmd);
    if (!p) return false;
    proc = std::move(*p);
    // The instance record names the address once the instance is findable.
    std::string record = dir + "/config/quillmoor/instance.json";
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto text = base::ReadFile(record); text) {
        auto url = text->find("\"url\": \"");
        auto tok = text->find("\"token\": \"");
        if (url != std::string::npos && tok != std::string::npos) {
          std::string u = text->substr(url + 8, text->find('"', url + 8) - url - 8);
          std::string t = text->substr(tok + 10, text->find('"', tok + 10) - tok - 10);
          health = u + "/health?t=" + t;
          return awaitAnswer(health);
        }
      }
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
  long RssKiB() const {
    auto status = base::ReadFile("/proc/" + std::to_string(proc.Pid()) + "/status");
    if (!status) return -1;
    auto at = status->find("VmRSS:");
    if (at == std::string::npos) return -1;
    return std::strtol(status->c_str() + at + 6, nullptr, 10);
  }
  void Stop() {
    if (proc.Valid()) {
      (void)proc.SendSignal(SIGTERM);
      if (!proc.WaitFor(20s)) {
        (void)proc.SendSignal(SIGKILL);
        (void)proc.Wait();
      }
    }
    if (!dir.empty()) (void)base::RemoveAll(dir);
  }
};

// The floor: this program started again as a bare listener (see
// g_bare_listener), timed from its start to its first answer.
bool bareListenerAnswers(int port) {
  const std::string self = base::Readlink("/proc/self/exe").value_or("");
  proctree::Command cmd{.path = self,
                        .args = {self},
                        .env = std::vector<std::string>{"QM_BENCH_LISTEN=" + std::to_string(port)}};
  auto p = proctree::Spawn(cmd);
  if (!p) return false;
  const bool ok = awaitAnswer("http://127.0.0.1:" + std::to_string(port) + "/health");
  (void)p->SendSignal(SIGKILL);
  (void)p->Wait();
  return ok;
}

// A headless instance from its start to its first answered /health, paired
// with the floor in alternating order.
void BM_HeadlessStartToHealthAgainstBareListener(benchmark::State& state) {
  const int port = 38000 + static_cast<int>(::getpid() % 1000);
  bench::Paired pairs;
  for (auto _ : state) {
    Instance inst;
    const bool ok = pairs.Run([&] { return inst.Start(); }, [&] { return bareListenerAnswers(port); });
    inst.Stop();
    if (!ok) return state.SkipWithError("the instance or the listener did not answer");
  }
  pairs.Report(state);
}
BENCHMARK(BM_HeadlessStartToHealthAgainstBareListener)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(7)
    ->UseRealTime();

// Resident memory of an instance with one shell pane after it settled.
void BM_IdleResidentMemory(benchmark::State& state) {
  long rss = -1;
  for (auto _ : state) {
    Instance inst;
    if (!inst.Start()) {
      inst.Stop();
      state.SkipWithError("the instance did not start");
      return;
    }
    std::this_thread::sleep_for(2s);
    rss = inst.RssKiB();
    inst.Stop();
  }
  state.counters["rss_KiB"] = static_cast<double>(rss);
}
BENCHMARK(BM_IdleResidentMemory)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
