// Terminal output through the relay's tunnel: a program writes 20 MB to its
// terminal while one relay window follows it over /ws/pty carried by the
// tunnel's multiplexer (to a relay on the xtaci/smux library, on loopback),
// paired with the same over the loopback listener. throughput_ratio is the
// loopback time over the tunnel time (1 would be no cost for the tunnel).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "net/http.h"
#include "paired.h"
#include "term_panes.h"
#include "remote/connector.h"
#include "remote/tunnel_relay_test.h"
#include "server/loop.h"
#include "server/terminal.h"
#include "session/session.h"

namespace {

using namespace quillmoor;

constexpr int64_t kBytes = 20 * 1000 * 1000;

using ::bench::BenchPanes;

// A WebSocket client on a connected stream: enough to read a stream's frames
// and send one keystroke.
class Viewer {
 public:
  bool Open(base::UniqueFd fd, const std::string& target) {
    fd_ = std::move(fd);
    if (!fd_.valid()) return false;
    const std::string req = "GET " + target +
                            " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                            "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                            "Quillmoor-Remote-Device: d1\r\n"
                            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    if (!remote::WriteAll(fd_.get(), req)) return false;
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
      char c;
      if (::recv(fd_.get(), &c, 1, 0) != 1) return false;
      head.push_back(c);
    }
    return head.starts_with("HTTP/1.1 101");
  }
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
    f.push_back(static_cast<char>(0x80 | data.size()));
    const char mask[4] = {1, 2, 3, 4};
    f.append(mask, 4);
    for (size_t i = 0; i < data.size(); ++i) f.push_back(static_cast<char>(data[i] ^ mask[i % 4]));
    return remote::WriteAll(fd_.get(), f);
  }

 private:
  bool fill(void* p, size_t n) {
    auto* c = static_cast<char*>(p);
    while (n > 0) {
      ssize_t r = ::recv(fd_.get(), c, n, 0);
      if (r <= 0) return false;
      c += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }
  base::UniqueFd fd_;
  std::vector<char> buf_;
};

int64_t field(const std::string& json, const std::string& key) {
  auto p = json.find("\"" + key + "\":");
  if (p == std::string::npos) return -1;
  return std::stoll(json.substr(p + key.size() + 3));
}

base::UniqueFd DialTCP(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return {};
  }
  return base::UniqueFd(fd);
}

// Follows a pane's stream until `until` bytes came, reconnecting from the
// offset held when the session cuts the window off; the reconnections, or -1.
int Follow(const std::function<base::UniqueFd()>& dial, const std::string& id,
           const std::string& header, Viewer& first, int64_t until) {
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
      if (op == 2 || op == 0) pos += static_cast<int64_t>(len);
      if (op == 1) pos = field(text, "offset");
    }
    if (pos >= until) return again;
    ++again;
    next = std::make_unique<Viewer>();
    if (!next->Open(dial(), "/ws/pty?id=" + id + "&from=" + std::to_string(pos) +
                                "&epoch=" + std::to_string(epoch))) {
      return -1;
    }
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

server::WindowKind RelayD1(const net::Request&) { return server::WindowKind::Relay("d1"); }

// One terminal hub, served on a loopback port and through the tunnel.
struct Served {
  Served() {
    server::TermOptions o;
    o.loop = &loop;
    o.pool = &pool;
    o.panes = panes;
    o.log_line = [](const std::string&) {};
    o.device_access = [](const std::string&) {
      return std::optional<server::DeviceAccess>(server::DeviceAccess{"full", false});
    };
    hub.emplace(std::move(o));
    auto handlers = [this](bool relay) {
      net::Handlers h;
      h.http = [](net::Request&, net::Reply r) { r(net::Response::Text(404, "")); };
      h.ws_check = [this, relay](const net::Request& req) {
        server::WindowInfo w;
        if (relay) w.kind = RelayD1(req);
        return hub->Check(req, w);
      };
      h.ws_open = [this, relay](std::shared_ptr<net::WebSocket> ws, const net::Request& req) {
        server::WindowInfo w;
        if (relay) w.kind = RelayD1(req);
        hub->Accept(std::move(ws), req, w);
      };
      return h;
    };
    if (auto s = net::HttpServer::ListenTCP(pool, "127.0.0.1", 0, {}, handlers(false))) {
      tcp = std::move(*s);
    }
    streams = net::StreamServer::New(pool, {}, handlers(true));
    remote::Config cfg{.Relay = relay.URL(), .HostID = "h", .AccountID = "a", .Token = "qmh_b"};
    conn.emplace(pool, "", [this](remote::Listener& l) {
      for (;;) {
        auto fd = l.Accept();
        if (!fd) return base::Status();
        if (!streams->Serve(std::move(*fd), "relay")) return base::Status();
      }
    }, nullptr, cfg);
    conn->Start();
    for (int i = 0; i < 1000 && conn->Status().State != "connected"; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~Served() {
    conn.reset();
    hub->Close();
    if (tcp) tcp->Close();
    if (streams) streams->Close();
    loop.Close();
  }
  bool ok() const { return tcp && relay.ok() && conn && conn->Status().State == "connected"; }

  remote::TunnelRelay relay;
  net::IoPool pool{2};
  server::Loop loop;
  std::shared_ptr<BenchPanes> panes = std::make_shared<BenchPanes>();
  std::optional<server::TermHub> hub;
  std::unique_ptr<net::HttpServer> tcp;
  std::unique_ptr<net::StreamServer> streams;
  std::optional<remote::Connector> conn;
};

void BM_TunnelAgainstLoopback(benchmark::State& state) {
  if (!std::getenv("QM_BUILD_DIR")) ::setenv("QM_BUILD_DIR", QM_BENCH_BUILD_DIR, 1);
  Served sv;
  if (!sv.ok()) return state.SkipWithError("the tunnel did not come up");
  const std::string bytes = std::to_string(kBytes);
  int n = 0, reconnects = 0;
  auto run = [&](const std::function<base::UniqueFd()>& dial) {
    const std::string id = "bench-" + std::to_string(n++);
    auto s = startPane(id, "read x; head -c " + bytes + " /dev/zero; read y");
    if (!s) return false;
    sv.panes->Put(id, s);
    Viewer v;
    int op = 0;
    uint64_t len = 0;
    std::string header;
    if (!v.Open(dial(), "/ws/pty?id=" + id + "&from=-1") || !v.Frame(op, len, &header)) {
      return false;
    }
    v.SendBinary("\r");
    const int again = Follow(dial, id, header, v, kBytes);
    (void)s->Close();
    if (again < 0) return false;
    reconnects += again;
    return true;
  };
  const uint16_t port = sv.tcp->port();
  bench::Paired pairs;
  for (auto _ : state) {
    if (!pairs.Run([&] { return run([&] { return sv.relay.Device(); }); },
                   [&] { return run([&] { return DialTCP(port); }); })) {
      return state.SkipWithError("a run failed");
    }
  }
  pairs.Report(state);
  state.counters["throughput_ratio"] =
      state.counters["ratio"] > 0 ? 1.0 / state.counters["ratio"] : 0;
  state.counters["reconnects"] = static_cast<double>(reconnects);
  state.SetBytesProcessed(state.iterations() * kBytes);
}
BENCHMARK(BM_TunnelAgainstLoopback)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
