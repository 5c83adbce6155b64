// Requests per second for the window server's /health over keep-alive
// connections, against a minimal Beast server on the same machine that
// answers the same bytes without routing, guards or the command loop. The
// ratio (window server / minimal) is what the window server's layers cost.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/http.h"
#include "server/server.h"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// The baseline: one thread per connection, synchronous Beast reads and
// writes, a fixed answer.
class MinimalBeast {
 public:
  // Port 0 lets the kernel pick a free port, so the number has to be read back from the acceptor
  // before anyone can connect.
  MinimalBeast() : acceptor_(ctx_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    // Started in the constructor body, after all members are initialised, because AcceptLoop uses
    // the acceptor, the flag and conns_ at once.
    accept_thread_ = std::jthread([this] { AcceptLoop(); });
  }
  ~MinimalBeast() {
    boost::system::error_code ec;
    // Wakes the blocked accept with a connection of our own.
    {
      tcp::socket s(ctx_);
      s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
      stopping_ = true;
    }
    accept_thread_.join();
    // Only the accept thread appends to conns_, so once it has been joined the list can be walked
    // without a lock. Each of these joins waits until the peer of that connection has closed it,
    // so clients have to be gone before this object is destroyed.
    for (auto& t : conns_) t.join();
  }
  uint16_t port() const { return port_; }

 private:
  void AcceptLoop() {
    while (!stopping_) {
      tcp::socket s(ctx_);
      boost::system::error_code ec;
      acceptor_.accept(s, ec);
      if (ec || stopping_) return;
      // The socket moves into the thread's closure, which owns it until Serve returns. The lambda
      // is mutable because Serve takes a non-const reference.
      conns_.emplace_back([sock = std::move(s)]() mutable { Serve(sock); });
    }
  }
  static void Serve(tcp::socket& s) {
    s.set_option(tcp::no_delay(true));
    // Lives across requests: a read may take in more than one message, and the surplus has to stay
    // for the next http::read.
    boost::beast::flat_buffer buf;
    for (;;) {
      http::request<http::string_body> req;
      boost::system::error_code ec;
      http::read(s, buf, req, ec);
      if (ec) return;
      http::response<http::string_body> res(http::status::ok, req.version());
      res.set(http::field::content_type, "application/json");
      res.body() =
          R"({"app":"quillmoor","version":"bench","pid":1,"projects":1,"ready":true,"windows":0})"
          "\n";
      res.keep_alive(req.keep_alive());
      // Sets Content-Length from the body, so it has to come after the body is assigned.
      // KeepAliveClient fails a round trip without that header.
      res.prepare_payload();
      http::write(s, res, ec);
      if (ec || !req.keep_alive()) return;
    }
  }

  // Never run: every call on it is synchronous. Declared before the acceptor, which needs it for
  // as long as it lives.
  asio::io_context ctx_;
  tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::jthread accept_thread_;
  std::vector<std::jthread> conns_;
};

// A keep-alive client on a plain socket: one request, then the whole answer.
class KeepAliveClient {
 public:
  KeepAliveClient(uint16_t port, std::string target) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    // Built once, so the measured loop only sends it. HTTP/1.1 without a Connection header means
    // the connection stays open.
    request_ =
        "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  }
  ~KeepAliveClient() { ::close(fd_); }
  bool ok() const { return ok_; }

  // One round trip; false when the answer was not a 200.
  bool RoundTrip() {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a SIGPIPE
    // that would end the process.
    if (::send(fd_, request_.data(), request_.size(), MSG_NOSIGNAL) < 0) return false;
    std::string got;
    char buf[4096];
    // Total length of the answer, head included; npos until the head has arrived in full.
    size_t need = std::string::npos;
    for (;;) {
      size_t head_end = got.find("\r\n\r\n");
      if (head_end != std::string::npos && need == std::string::npos) {
        size_t cl = got.find("Content-Length: ");
        if (cl == std::string::npos) cl = got.find("content-length: ");
        // A match beyond the head lies in the body and does not count as the header.
        if (cl == std::string::npos || cl > head_end) return false;
        // The header name with its colon and space is 16 characters, and the blank line is 4. With
        // head_end at 150 and a length of 83, need is 150 + 4 + 83 = 237.
        need = head_end + 4 + std::strtoul(got.c_str() + cl + 16, nullptr, 10);
      }
      if (need != std::string::npos && got.size() >= need) break;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return false;
      got.append(buf, static_cast<size_t>(n));
    }
    return got.starts_with("HTTP/1.1 200");
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::string request_;
};

struct WindowServer {
  WindowServer() {
    // A folder of its own for anything the server might write.
    std::string dir = "/tmp/qmbench.XXXXXX";
    // mkdtemp writes the final name over the X's in dir itself, so the variables below get the
    // real path.
    if (::mkdtemp(dir.data())) {
      ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
      ::setenv("HOME", dir.c_str(), 1);
    }
    quillmoor::server::Options o;
    o.pool = &pool;
    o.allowed_hosts = "";
    // This version and the single project below match the values in MinimalBeast's fixed answer.
    o.version = "bench";
    o.model.project_count = [] { return 1; };
    o.print = [](std::string_view) {};
    o.log_note = [](const std::string&) {};
    auto s = quillmoor::server::Server::New(std::move(o));
    // On failure srv stays null, which the benchmark checks before using it.
    if (s) srv = std::move(*s);
  }
  // Declared before srv, so it is destroyed after the server that was given a pointer to it.
  quillmoor::net::IoPool pool{2};
  std::unique_ptr<quillmoor::server::Server> srv;
};

// Requests per second of n round trips on one keep-alive connection.
double Rate(KeepAliveClient& c, int n) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    // Zero marks a failed batch; a completed one gives a rate above zero.
    if (!c.RoundTrip()) return 0;
  }
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return n / took.count();
}

void BM_HealthKeepAliveRatio(benchmark::State& state) {
  WindowServer ws;
  MinimalBeast minimal;
  if (!ws.srv) {
    state.SkipWithError("window server did not start");
    return;
  }
  // Both clients are declared after the servers and so close first, which ends the read that a
  // MinimalBeast connection thread is blocked in.
  KeepAliveClient ours(ws.srv->Port(), "/health?t=" + ws.srv->Token());
  KeepAliveClient base(minimal.port(), "/health");
  if (!ours.ok() || !base.ok()) {
    state.SkipWithError("no connection");
    return;
  }
  constexpr int kBatch = 200;
  double ours_sum = 0, base_sum = 0;
  int batches = 0;
  for (auto _ : state) {
    // The two servers take turns within each iteration, so a slow spell of the machine tends to
    // touch both sums.
    double a = Rate(ours, kBatch);
    double b = Rate(base, kBatch);
    if (a == 0 || b == 0) {
      state.SkipWithError("a request failed");
      return;
    }
    ours_sum += a;
    base_sum += b;
    ++batches;
  }
  if (batches == 0) return;
  state.counters["window_server_rps"] = ours_sum / batches;
  state.counters["minimal_beast_rps"] = base_sum / batches;
  // The batch count cancels out, so this equals the ratio of the two averages: 30,000 against
  // 60,000 gives 0.5.
  state.counters["ratio"] = ours_sum / base_sum;
  (void)ws.srv->Close();
}
// One iteration's time covers both batches, 400 requests in all; the rates are in the counters.
BENCHMARK(BM_HealthKeepAliveRatio)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
