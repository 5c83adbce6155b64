// The terminal stream against a raw pseudo-terminal: the throughput of a
// program writing 100 MB while one or two windows watch it over /ws/pty, and
// the echo of a typed key.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/http.h"
#include "paired.h"
#include "term_panes.h"
#include "proctree/process.h"
#include "server/loop.h"
#include "server/terminal.h"
#include "session/pty.h"
#include "session/session.h"

namespace {

using namespace quillmoor;

constexpr int64_t kBytes = 100 * 1000 * 1000;

using ::bench::BenchPanes;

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
  // The payload of the last frame read.
  std::string_view Payload() const { return {buf_.data(), buf_.size()}; }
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

std::shared_ptr<session::Session> startPane(const std::string& id, const std::string& script) {
  session::StartOptions so;
  so.ID = id;
  so.Kind = session::KindShell;
  so.Argv = {"/bin/sh", "-c", script};
  so.Env = std::vector<std::string>{"PATH=/usr/bin:/bin"};
  auto s = session::Session::Start(std::move(so));
  if (!s) return nullptr;
  return std::shared_ptr<session::Session>(std::move(*s));
}

// A terminal hub served on a loopback port, as the instance serves /ws/pty.
struct TermServer {
  TermServer() {
    server::TermOptions o;
    o.loop = &loop;
    o.pool = &pool;
    o.panes = panes;
    o.log_line = [](const std::string&) {};
    hub.emplace(std::move(o));
    net::Handlers h;
    h.http = [](net::Request&, net::Reply r) { r(net::Response::Text(404, "")); };
    h.ws_check = [this](const net::Request& req) { return hub->Check(req, {}); };
    h.ws_open = [this](std::shared_ptr<net::WebSocket> ws, const net::Request& req) {
      hub->Accept(std::move(ws), req, {});
    };
    if (auto s = net::HttpServer::ListenTCP(pool, "127.0.0.1", 0, {}, std::move(h))) {
      srv = std::move(*s);
    }
  }
  ~TermServer() {
    hub->Close();
    if (srv) srv->Close();
    loop.Close();
  }
  uint16_t port() const { return srv->port(); }

  net::IoPool pool{2};
  server::Loop loop;
  std::shared_ptr<BenchPanes> panes = std::make_shared<BenchPanes>();
  std::optional<server::TermHub> hub;
  std::unique_ptr<net::HttpServer> srv;
};

// A raw pseudo-terminal running a program, read directly.
struct RawTerminal {
  bool Start(const std::string& script) {
    auto p = session::Pty::Open();
    if (!p) return false;
    pty = std::move(*p);
    auto pr = session::StartOnTerminal({.path = "/bin/sh",
                                        .argv = {"sh", "-c", script},
                                        .dir = "",
                                        .env = std::vector<std::string>{"PATH=/usr/bin:/bin"}},
                                       *pty);
    if (!pr) return false;
    proc.emplace(std::move(*pr));
    pty->ReleasePeer();
    return true;
  }
  ~RawTerminal() {
    if (pty) (void)pty->Close();
    if (proc) (void)proc->Wait();
  }
  std::unique_ptr<session::Pty> pty;
  std::optional<proctree::Process> proc;
};

// The least any window on a socket could cost: a forwarder that passes each
// key from a loopback TCP connection to a terminal, and its echo back, one
// thread each way, with no WebSocket, no pane and no hub. Its time over the
// raw terminal's is the part of the echo that only leaving TCP could save.
struct BareForwarder {
  bool Start(const std::string& script) {
    if (!term.Start(script)) return false;
    const int ls = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t al = sizeof a;
    if (::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(ls, 1) != 0 ||
        ::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &al) != 0) {
      ::close(ls);
      return false;
    }
    client = ::socket(AF_INET, SOCK_STREAM, 0);
    const bool joined = ::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    server = joined ? ::accept(ls, nullptr, nullptr) : -1;
    ::close(ls);
    if (server < 0) return false;
    const int one = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    in = std::thread([this] {
      char b[256];
      for (ssize_t n; (n = ::recv(server, b, sizeof b, 0)) > 0;) {
        if (!term.pty->Write(std::string_view(b, static_cast<size_t>(n)))) return;
      }
    });
    out = std::thread([this] {
      std::vector<char> b(32768);
      for (;;) {
        auto n = term.pty->Read(b);
        if (!n || ::send(server, b.data(), *n, MSG_NOSIGNAL) < 0) return;
      }
    });
    return true;
  }
  ~BareForwarder() {
    if (server >= 0) ::shutdown(server, SHUT_RDWR);
    if (term.pty) (void)term.pty->Close();
    if (in.joinable()) in.join();
    if (out.joinable()) out.join();
    if (server >= 0) ::close(server);
    if (client >= 0) ::close(client);
  }
  // Types key and reads until its echo came back.
  bool Echo(char key) {
    if (::send(client, &key, 1, MSG_NOSIGNAL) != 1) return false;
    char b[4096];
    for (;;) {
      const ssize_t n = ::recv(client, b, sizeof b, 0);
      if (n <= 0) return false;
      if (std::string_view(b, static_cast<size_t>(n)).find(key) != std::string_view::npos) {
        return true;
      }
    }
  }
  // Reads at least n bytes of output.
  bool Drain(int64_t n) {
    std::vector<char> b(65536);
    for (int64_t got = 0; got < n;) {
      const ssize_t r = ::recv(client, b.data(), b.size(), 0);
      if (r <= 0) return false;
      got += r;
    }
    return true;
  }
  RawTerminal term;
  int client = -1, server = -1;
  std::thread in, out;
};

// Throughput: a program writes 100 MB to its terminal while one or two
// windows follow it over /ws/pty, paired with the same program's terminal
// read directly. throughput_ratio is the raw time over the streamed time;
// tcp_floor_ratio the raw time over a bare forwarder's (see BareForwarder),
// paired the same way.
void BM_ViewersAgainstRawPty(benchmark::State& state) {
  const int viewers = static_cast<int>(state.range(0));
  TermServer ts;
  if (!ts.srv) return state.SkipWithError("listen");
  const uint16_t port = ts.port();
  const std::string bytes = std::to_string(kBytes);
  int n = 0;
  int reconnects = 0;
  bench::Paired pairs;
  auto streamed = [&] {
    const std::string id = "bench-" + std::to_string(n++);
    auto s = startPane(id, "read x; head -c " + bytes + " /dev/zero; read y");
    if (!s) return false;
    ts.panes->Put(id, s);
    std::vector<std::unique_ptr<Viewer>> vs;
    std::vector<std::string> headers(viewers);
    for (int i = 0; i < viewers; ++i) {
      vs.push_back(std::make_unique<Viewer>());
      int op = 0;
      uint64_t len = 0;
      // The header says the viewer is subscribed.
      if (!vs.back()->Open(port, "/ws/pty?id=" + id + "&from=-1") ||
          !vs.back()->Frame(op, len, &headers[i])) {
        return false;
      }
    }
    vs[0]->SendBinary("\r");
    std::vector<int> again(viewers, 0);
    std::vector<std::thread> others;
    for (int i = 1; i < viewers; ++i) {
      others.emplace_back([&, i] { again[i] = Follow(*vs[i], port, id, headers[i], kBytes); });
    }
    again[0] = Follow(*vs[0], port, id, headers[0], kBytes);
    for (auto& t : others) t.join();
    (void)s->Close();
    for (int a : again) {
      if (a < 0) return false;
      reconnects += a;
    }
    return true;
  };
  auto raw = [&] {
    RawTerminal t;
    if (!t.Start("head -c " + bytes + " /dev/zero")) return false;
    std::vector<char> buf(32768);
    int64_t got = 0;
    while (got < kBytes) {
      auto r = t.pty->Read(buf);
      if (!r) break;
      got += static_cast<int64_t>(*r);
    }
    return got >= kBytes;
  };
  auto bare = [&] {
    BareForwarder f;
    // As in the streamed case, the echo of the Enter counts among the bytes.
    return f.Start("read x; head -c " + bytes + " /dev/zero; read y") &&
           ::send(f.client, "\r", 1, MSG_NOSIGNAL) == 1 && f.Drain(kBytes);
  };
  bench::Paired bare_pairs;
  for (auto _ : state) {
    if (!pairs.Run(streamed, raw)) return state.SkipWithError("a run failed");
    if (viewers == 1 && !bare_pairs.Run(bare, raw)) return state.SkipWithError("a bare run failed");
  }
  pairs.Report(state);
  state.counters["throughput_ratio"] =
      state.counters["ratio"] > 0 ? 1.0 / state.counters["ratio"] : 0;
  if (viewers == 1) {
    const double r = bare_pairs.MedianRatio();
    state.counters["tcp_floor_ratio"] = r > 0 ? 1.0 / r : 0;
  }
  state.counters["reconnects"] = static_cast<double>(reconnects);
  state.SetBytesProcessed(state.iterations() * kBytes);
}
BENCHMARK(BM_ViewersAgainstRawPty)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(7)
    ->UseRealTime();

// The program of the echo cases: the terminal passes each key to it at once
// and does not echo it; the program writes it back, as a shell's line editor
// does.
constexpr const char* kEchoer = "stty raw -echo && echo ready && exec cat";

// Keystroke echo: a window types one key into a pane over /ws/pty and waits
// for it to come back, paired with the same key written to a raw terminal
// running the same program. A pause of range(0) ms follows each pair, the
// pace of the typing: 0 is a key held down or a paste typed back to back.
// case_ms is the echo's median through the socket, floor_ms the raw one's.
// tcp_floor_ratio is the bare forwarder's echo over the raw one's, paired the
// same way: no window reached over TCP can get below it.
void BM_EchoAgainstRawPty(benchmark::State& state) {
  const auto pause = std::chrono::milliseconds(state.range(0));
  TermServer ts;
  if (!ts.srv) return state.SkipWithError("listen");
  auto s = startPane("echo", kEchoer);
  if (!s) return state.SkipWithError("start");
  ts.panes->Put("echo", s);
  Viewer v;
  int op = 0;
  uint64_t len = 0;
  std::string header;
  if (!v.Open(ts.port(), "/ws/pty?id=echo&from=-1") || !v.Frame(op, len, &header)) {
    return state.SkipWithError("connect");
  }
  RawTerminal raw;
  if (!raw.Start(kEchoer)) return state.SkipWithError("raw start");
  std::vector<char> buf(32768);
  // Everything up to and including the wanted byte, from either side.
  auto viewer_until = [&](char want) {
    for (;;) {
      if (!v.Frame(op, len, nullptr) || op == 8) return false;
      if (op == 2 && v.Payload().find(want) != std::string_view::npos) return true;
    }
  };
  auto raw_until = [&](char want) {
    for (;;) {
      auto r = raw.pty->Read(buf);
      if (!r) return false;
      if (std::string_view(buf.data(), *r).find(want) != std::string_view::npos) return true;
    }
  };
  if (!viewer_until('\n') || !raw_until('\n')) return state.SkipWithError("no ready line");
  BareForwarder bare;
  if (!bare.Start(kEchoer) || !bare.Echo('\n')) return state.SkipWithError("bare forwarder");
  char key = 'a';
  bench::Paired pairs;
  bench::Paired bare_pairs;
  for (auto _ : state) {
    key = key == 'z' ? 'a' : static_cast<char>(key + 1);
    const std::string k(1, key);
    const auto raw_echo = [&] { return raw.pty->Write(k) && raw_until(key); };
    const bool ok = pairs.Run([&] { return v.SendBinary(k) && viewer_until(key); }, raw_echo);
    if (!ok) return state.SkipWithError("no echo");
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
    if (!bare_pairs.Run([&] { return bare.Echo(key); }, raw_echo)) {
      return state.SkipWithError("no bare echo");
    }
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
  }
  pairs.Report(state);
  state.counters["tcp_floor_ms"] = bare_pairs.MedianCase();
  state.counters["tcp_floor_ratio"] = bare_pairs.MedianRatio();
  (void)s->Close();
}
BENCHMARK(BM_EchoAgainstRawPty)
    ->Arg(0)
    ->Arg(5)
    ->Arg(30)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(301)
    ->UseRealTime();

}  // namespace
