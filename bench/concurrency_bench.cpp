// The running instance's concurrency shape, measured from outside as a user's
// windows would meet it: how many threads a headless instance runs with one
// window, and with 20 windows of 5 terminal sockets each (the windows and
// sockets should cost no threads beyond a fixed pool); and how many times per
// second its threads wake while a viewer of a busy pane has stopped reading
// (the stalled socket should cost next to nothing: it waits for write
// completions, never polls). Each run gets a private home and state folder.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "proctree/process.h"

namespace {

using namespace std::chrono_literals;
namespace base = quillmoor::base;
namespace proctree = quillmoor::proctree;

std::string quillmoorPath() {
  auto self = base::Readlink("/proc/self/exe");
  if (!self) return "quillmoor";
  return base::DirName(base::DirName(*self)) + "/quillmoor";
}

// A minimal WebSocket client over a blocking socket: enough to open the
// instance's sockets, send commands and typing, and read (answering pings).
class RawWs {
 public:
  ~RawWs() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool Open(uint16_t port, const std::string& target) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                      "Sec-WebSocket-Version: 13\r\n\r\n";
    if (!writeAll(req)) return false;
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos) {
      if (!readExact(&c, 1, 10s)) return false;
      head += c;
    }
    return head.find(" 101 ") != std::string::npos;
  }
  bool Send(const std::string& data, bool binary) {
    std::string f;
    f += static_cast<char>(0x80 | (binary ? 2 : 1));
    if (data.size() < 126) {
      f += static_cast<char>(0x80 | data.size());
    } else {
      f += static_cast<char>(0x80 | 126);
      f += static_cast<char>((data.size() >> 8) & 0xff);
      f += static_cast<char>(data.size() & 0xff);
    }
    f.append(4, '\0');  // a zero mask leaves the bytes as they are
    f += data;
    return writeAll(f);
  }
  // The next data message, or nullopt after bound or at the end.
  std::optional<std::string> Read(std::chrono::milliseconds bound = 20s) {
    for (;;) {
      unsigned char h[2];
      if (!readExact(reinterpret_cast<char*>(h), 2, bound)) return std::nullopt;
      uint64_t n = h[1] & 0x7f;
      if (n == 126 || n == 127) {
        unsigned char ext[8];
        size_t k = n == 126 ? 2 : 8;
        if (!readExact(reinterpret_cast<char*>(ext), k, bound)) return std::nullopt;
        n = 0;
        for (size_t i = 0; i < k; ++i) n = (n << 8) | ext[i];
      }
      std::string body(n, '\0');
      if (n > 0 && !readExact(body.data(), n, bound)) return std::nullopt;
      int op = h[0] & 0x0f;
      if (op == 8) return std::nullopt;
      if (op == 9) {  // ping: answer as a browser would
        std::string pong;
        pong += static_cast<char>(0x8a);
        pong += static_cast<char>(0x80 | body.size());
        pong.append(4, '\0');
        pong += body;
        if (!writeAll(pong)) return std::nullopt;
        continue;
      }
      if (op == 10) continue;
      return body;
    }
  }

 private:
  bool writeAll(const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      ssize_t w = ::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (w <= 0) return false;
      off += static_cast<size_t>(w);
    }
    return true;
  }
  bool readExact(char* p, size_t n, std::chrono::milliseconds bound) {
    size_t got = 0;
    while (got < n) {
      pollfd pfd{fd_, POLLIN, 0};
      if (::poll(&pfd, 1, static_cast<int>(bound.count())) <= 0) return false;
      ssize_t r = ::recv(fd_, p + got, n - got, 0);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }
  int fd_ = -1;
};

struct Instance {
  std::string dir;
  proctree::Process proc;
  uint16_t port = 0;
  std::string token;

  bool Start() {
    dir = "/tmp/qmbench.XXXXXX";
    if (!::mkdtemp(dir.data())) return false;
    (void)base::MkdirAll(dir + "/home", 0700);
    (void)base::MkdirAll(dir + "/work", 0755);
    proctree::Command cmd{
        .path = quillmoorPath(),
        .args = {"quillmoor", "-no-window", "-shell"},
        .env =
            std::vector<std::string>{"HOME=" + dir + "/home", "XDG_CONFIG_HOME=" + dir + "/config",
                                     "PATH=/usr/bin:/bin", "TERM=xterm-256color"},
        .dir = dir + "/work"};
    auto p = proctree::Spawn(cmd);
    if (!p) return false;
    proc = std::move(*p);
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto text = base::ReadFile(dir + "/config/quillmoor/instance.json")) {
        auto rec = base::Parse(*text);
        if (rec && rec->is_object() && rec->contains("url") && rec->contains("token")) {
          std::string url = (*rec)["url"].get<std::string>();
          token = (*rec)["token"].get<std::string>();
          port = static_cast<uint16_t>(std::atoi(url.substr(url.rfind(':') + 1).c_str()));
          return port != 0;
        }
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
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
  std::string pid() const { return std::to_string(proc.Pid()); }
  long Threads() const {
    auto status = base::ReadFile("/proc/" + pid() + "/status");
    if (!status) return -1;
    auto at = status->find("Threads:");
    return at == std::string::npos ? -1 : std::strtol(status->c_str() + at + 8, nullptr, 10);
  }
  // Context switches of every thread so far: how often the threads woke.
  long long Wakeups() const {
    long long sum = 0;
    auto tasks = base::ReadDirNames("/proc/" + pid() + "/task");
    if (!tasks) return -1;
    for (const auto& t : *tasks) {
      auto status = base::ReadFile("/proc/" + pid() + "/task/" + t + "/status");
      if (!status) continue;
      for (const char* key : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"}) {
        auto at = status->find(key);
        if (at != std::string::npos)
          sum += std::strtoll(status->c_str() + at + std::strlen(key), nullptr, 10);
      }
    }
    return sum;
  }
  // A control window, greeted; the first pane's id in *pane.
  std::unique_ptr<RawWs> Window(std::string* pane = nullptr) {
    auto w = std::make_unique<RawWs>();
    if (!w->Open(port, "/ws/control?t=" + token)) return nullptr;
    for (int i = 0; i < 50; ++i) {
      auto m = w->Read();
      if (!m) return nullptr;
      auto v = base::Parse(*m);
      if (!v || !v->is_object() || v->value("type", "") != "state") continue;
      if (pane != nullptr) {
        const auto& panes = (*v)["panes"];
        if (!panes.is_object() || panes.empty()) continue;
        *pane = panes.begin().key();
      }
      return w;
    }
    return nullptr;
  }
};

void BM_ThreadsWithWindowsAndTerminalSockets(benchmark::State& state) {
  long base_threads = -1, with = -1;
  for (auto _ : state) {
    Instance inst;
    std::string pane;
    std::unique_ptr<RawWs> first;
    if (!inst.Start() || !(first = inst.Window(&pane))) {
      inst.Stop();
      state.SkipWithError("the instance did not start");
      return;
    }
    std::vector<std::unique_ptr<RawWs>> keep;
    auto term = std::make_unique<RawWs>();
    if (!term->Open(inst.port, "/ws/pty?id=" + pane + "&t=" + inst.token)) {
      inst.Stop();
      state.SkipWithError("no terminal socket");
      return;
    }
    keep.push_back(std::move(term));
    std::this_thread::sleep_for(1s);
    base_threads = inst.Threads();
    for (int w = 0; w < 20; ++w) {
      auto win = inst.Window();
      if (!win) break;
      keep.push_back(std::move(win));
      for (int t = 0; t < 5; ++t) {
        auto s = std::make_unique<RawWs>();
        if (s->Open(inst.port, "/ws/pty?id=" + pane + "&t=" + inst.token))
          keep.push_back(std::move(s));
      }
    }
    std::this_thread::sleep_for(1s);
    with = inst.Threads();
    keep.clear();
    inst.Stop();
  }
  state.counters["threads_one_window"] = static_cast<double>(base_threads);
  state.counters["threads_20_windows_x5_terminals"] = static_cast<double>(with);
  state.counters["threads_added"] = static_cast<double>(with - base_threads);
}
BENCHMARK(BM_ThreadsWithWindowsAndTerminalSockets)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

void BM_StalledViewerOfABusyPaneWakeups(benchmark::State& state) {
  double busy = 0, stalled = 0;
  for (auto _ : state) {
    Instance inst;
    std::string pane;
    std::unique_ptr<RawWs> win;
    if (!inst.Start() || !(win = inst.Window(&pane))) {
      inst.Stop();
      state.SkipWithError("the instance did not start");
      return;
    }
    // The pane prints without pause, a line every few milliseconds.
    {
      RawWs typist;
      if (!typist.Open(inst.port, "/ws/pty?id=" + pane + "&t=" + inst.token) ||
          !typist.Send("while :; do echo busy; sleep 0.005; done\r", true)) {
        inst.Stop();
        state.SkipWithError("no terminal socket");
        return;
      }
      (void)typist.Read(2s);
    }
    std::this_thread::sleep_for(2s);
    auto rate = [&inst] {
      long long a = inst.Wakeups();
      std::this_thread::sleep_for(5s);
      return static_cast<double>(inst.Wakeups() - a) / 5.0;
    };
    busy = rate();
    // A viewer opens the pane's stream and never reads it.
    RawWs viewer;
    if (!viewer.Open(inst.port, "/ws/pty?id=" + pane + "&t=" + inst.token)) {
      inst.Stop();
      state.SkipWithError("no viewer socket");
      return;
    }
    std::this_thread::sleep_for(5s);  // its buffers fill
    stalled = rate();
    inst.Stop();
  }
  state.counters["wakeups_per_s_busy_pane"] = busy;
  state.counters["wakeups_per_s_with_stalled_viewer"] = stalled;
  state.counters["stalled_viewer_cost_per_s"] = stalled - busy;
}
BENCHMARK(BM_StalledViewerOfABusyPaneWakeups)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace
