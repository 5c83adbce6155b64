// How long a headless instance takes from its start to the first answered
// /health, against a bare loopback listener started the same way (the floor
// of process start and connection set-up), and how much memory an idle
// instance holds. Each run gets a private home and state folder.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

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

void BM_HeadlessStartToHealth(benchmark::State& state) {
  for (auto _ : state) {
    Instance inst;
    bool ok = inst.Start();
    state.PauseTiming();
    inst.Stop();
    state.ResumeTiming();
    if (!ok) {
      state.SkipWithError("the instance did not answer /health");
      return;
    }
  }
}
BENCHMARK(BM_HeadlessStartToHealth)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// The floor: a process that only listens on loopback and answers.
void BM_BareListenerToAnswer(benchmark::State& state) {
  const char* script =
      "import http.server,sys\n"
      "class H(http.server.BaseHTTPRequestHandler):\n"
      "  def do_GET(s):\n"
      "    s.send_response(200); s.end_headers(); s.wfile.write(b'ok')\n"
      "  def log_message(s,*a): pass\n"
      "srv=http.server.HTTPServer(('127.0.0.1',int(sys.argv[1])),H)\n"
      "srv.serve_forever()\n";
  int port = 38000 + static_cast<int>(::getpid() % 1000);
  for (auto _ : state) {
    proctree::Command cmd{.path = "/usr/bin/python3",
                          .args = {"python3", "-c", script, std::to_string(port)}};
    auto p = proctree::Spawn(cmd);
    if (!p) {
      state.SkipWithError("python3 could not be started");
      return;
    }
    bool ok = awaitAnswer("http://127.0.0.1:" + std::to_string(port) + "/health");
    state.PauseTiming();
    (void)p->SendSignal(SIGKILL);
    (void)p->Wait();
    state.ResumeTiming();
    if (!ok) {
      state.SkipWithError("the listener did not answer");
      return;
    }
  }
}
BENCHMARK(BM_BareListenerToAnswer)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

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
