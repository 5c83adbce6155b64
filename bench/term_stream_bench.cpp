// The terminal stream's throughput: a program writes 100 MB to its terminal
// while two windows watch it over /ws/pty, against reading the same program's
// terminal directly.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/http.h"
#include "server/loop.h"
#include "server/terminal.h"
#include "session/pty.h"
#include "session/session.h"

namespace {

using namespace quillmoor;

constexpr int64_t kBytes = 100 * 1000 * 1000;

class BenchPanes : public server::TermPanes {
 public:
  void Put(const std::string& id, std::shared_ptr<session::Session> s) {
    std::lock_guard lk(mu_);
    panes_[id] = std::move(s);
  }
  Found PaneSession(const std::string& id) override {
    std::lock_guard lk(mu_);
    auto it = panes_.find(id);
    if (it == panes_.end()) return {};
    return {true, false, it->second};
  }
  void ResizePaneTerminal(const std::string&, int, int) override {}

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<session::Session>> panes_;
};

// A minimal WebSocket client on a plain socket: enough to read a stream's
// frames and send one keystroke.
class Viewer {
 public:
  bool Open(uint16_t port, const std::string& target) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    const std::string req = "GET " + target +
                            " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                            "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    if (::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
      return false;
    }
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
      char c;
      if (::recv(fd_, &c, 1, 0) != 1) return false;
      head.push_back(c);
    }
    return head.starts_with("HTTP/1.1 101");
  }
  ~Viewer() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Reads one frame: its opcode and payload length (the payload is read and
  // dropped, except for a text frame, which is returned).
  bool Frame(int& opcode, uint64_t& len, std::string* text) {
    unsigned char h[2];
    if (!fill(h, 2)) return false;
    opcode = h[0] & 0x0f;
    len = h[1] & 0x7f;
    if (len == 126) {
      unsigned char e[2];
      if (!fill(e, 2)) return false;
      len = (uint64_t(e[0]) << 8) | e[1];
    } else if (len == 127) {
      unsigned char e[8];
      if (!fill(e, 8)) return false;
      len = 0;
      for (unsigned char b : e) len = (len << 8) | b;
    }
    buf_.resize(len);
    if (len > 0 && !fill(buf_.data(), len)) return false;
    if (text && opcode == 1) text->assign(buf_.data(), len);
    return true;
  }
  bool SendBinary(const std::string& data) {
    std::string f;
    f.push_back(static_cast<char>(0x82));
    f.push_back(static_cast<char>(0x80 | data.size()));  // short messages only
    const char mask[4] = {1, 2, 3, 4};
    f.append(mask, 4);
    for (size_t i = 0; i < data.size(); ++i) f.push_back(static_cast<char>(data[i] ^ mask[i % 4]));
    return ::send(fd_, f.data(), f.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(f.size());
  }
  // Reads binary payload until at least n bytes arrived.
  bool Drain(int64_t n) {
    int64_t got = 0;
    while (got < n) {
      int op = 0;
      uint64_t len = 0;
      if (!Frame(op, len, nullptr) || op == 8) return false;
      if (op == 2) got += static_cast<int64_t>(len);
    }
    return true;
  }

 private:
  bool fill(void* p, size_t n) {
    auto* c = static_cast<char*>(p);
    while (n > 0) {
      ssize_t r = ::recv(fd_, c, n, 0);
      if (r <= 0) return false;
      c += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }
  int fd_ = -1;
  std::vector<char> buf_;
};

int64_t field(const std::string& json, const std::string& key) {
  auto p = json.find("\"" + key + "\":");
  if (p == std::string::npos) return -1;
  return std::stoll(json.substr(p + key.size() + 3));
}

// Follows a pane's stream as a window does: when the session cuts the window
// off for falling behind, it reconnects from the offset it holds. Returns the
// number of reconnections, or -1 on failure.
int Follow(Viewer& first, uint16_t port, const std::string& id, const std::string& header,
           int64_t until) {
  int64_t epoch = field(header, "epoch");
  int64_t pos = field(header, "offset");
  int again = 0;
  Viewer* v = &first;
  std::unique_ptr<Viewer> next;
  for (;;) {
    int op = 0;
    uint64_t len = 0;
    std::string text;
    while (pos < until && v->Frame(op, len, &text) && op != 8) {
      // Large messages may arrive in fragments (continuation frames).
      if (op == 2 || op == 0) pos += static_cast<int64_t>(len);
      if (op == 1) pos = field(text, "offset");
    }
    if (pos >= until) return again;
    ++again;
    next = std::make_unique<Viewer>();
    const std::string target =
        "/ws/pty?id=" + id + "&from=" + std::to_string(pos) + "&epoch=" + std::to_string(epoch);
    if (!next->Open(port, target)) return -1;
    v = next.get();
  }
}

std::shared_ptr<session::Session> startWriter(const std::string& id) {
  session::StartOptions so;
  so.ID = id;
  so.Kind = session::KindShell;
  so.Argv = {"/bin/sh", "-c", "read x; head -c " + std::to_string(kBytes) + " /dev/zero; read y"};
  so.Env = std::vector<std::string>{"PATH=/usr/bin:/bin"};
  auto s = session::Session::Start(std::move(so));
  if (!s) return nullptr;
  return std::shared_ptr<session::Session>(std::move(*s));
}

void BM_TwoWebSocketViewers(benchmark::State& state) {
  net::IoPool pool(2);
  server::Loop loop;
  auto panes = std::make_shared<BenchPanes>();
  server::TermOptions o;
  o.loop = &loop;
  o.pool = &pool;
  o.panes = panes;
  o.log_line = [](const std::string&) {};
  server::TermHub hub(std::move(o));
  net::Handlers h;
  h.http = [](net::Request&, net::Reply r) { r(net::Response::Text(404, "")); };
  h.ws_check = [&hub](const net::Request& req) { return hub.Check(req, {}); };
  h.ws_open = [&hub](std::shared_ptr<net::WebSocket> ws, const net::Request& req) {
    hub.Accept(std::move(ws), req, {});
  };
  auto srv = net::HttpServer::ListenTCP(pool, "127.0.0.1", 0, {}, std::move(h));
  if (!srv) {
    state.SkipWithError("listen");
    return;
  }
  int n = 0;
  int reconnects = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string id = "bench-" + std::to_string(n++);
    auto s = startWriter(id);
    if (!s) {
      state.SkipWithError("start");
      break;
    }
    panes->Put(id, s);
    Viewer a, b;
    const std::string target = "/ws/pty?id=" + id + "&from=-1";
    int op = 0;
    uint64_t len = 0;
    std::string header;
    // The header says the viewer is subscribed.
    if (!a.Open((*srv)->port(), target) || !b.Open((*srv)->port(), target) ||
        !a.Frame(op, len, &header) || !b.Frame(op, len, &header)) {
      state.SkipWithError("connect");
      break;
    }
    state.ResumeTiming();
    a.SendBinary("\r");
    const uint16_t port = (*srv)->port();
    int again_b = 0;
    std::string header_b = header;
    std::thread tb([&] { again_b = Follow(b, port, id, header_b, kBytes); });
    const int again_a = Follow(a, port, id, header, kBytes);
    tb.join();
    state.PauseTiming();
    if (again_a < 0 || again_b < 0) {
      state.SkipWithError("a viewer could not reconnect");
      break;
    }
    reconnects += again_a + again_b;
    (void)s->Close();
    state.ResumeTiming();
  }
  state.counters["reconnects"] = static_cast<double>(reconnects);
  state.SetBytesProcessed(state.iterations() * kBytes);
  hub.Close();
  (*srv)->Close();
  loop.Close();
}
BENCHMARK(BM_TwoWebSocketViewers)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_PtyReadDirectly(benchmark::State& state) {
  for (auto _ : state) {
    auto pty = session::Pty::Open();
    if (!pty) {
      state.SkipWithError("pty");
      break;
    }
    auto proc = session::StartOnTerminal(
        {.path = "/bin/sh",
         .argv = {"sh", "-c", "head -c " + std::to_string(kBytes) + " /dev/zero"},
         .dir = "",
         .env = std::vector<std::string>{"PATH=/usr/bin:/bin"}},
        **pty);
    if (!proc) {
      state.SkipWithError("start");
      break;
    }
    (*pty)->ReleasePeer();
    std::vector<char> buf(32768);
    int64_t got = 0;
    while (got < kBytes) {
      auto r = (*pty)->Read(buf);
      if (!r) break;
      got += static_cast<int64_t>(*r);
    }
    (void)proc->Wait();
    if (got < kBytes) state.SkipWithError("short read");
  }
  state.SetBytesProcessed(state.iterations() * kBytes);
}
BENCHMARK(BM_PtyReadDirectly)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
