// The chat agent's streaming path. BM_FirstPrintedToken times a request
// through the OpenAI wire (the program's HTTP client, the event reader, the
// printer) until its first token is written to the terminal, against a raw
// socket reading the first byte of the same stand-in's answer. The stand-in
// answers as a model does: its first token after a pause (kThink), the rest
// of the answer after as long again, so a path that held the first token
// back until more came, or until the end, would show twice the floor; the
// ratio stays near 1 only when the token is printed as it arrives, and
// overhead_us is what the chat path adds to it. BM_PrinterThroughput
// shapes 10 MB of Markdown-ish model text fed in token-sized pieces, against
// copying the same pieces to the output unshaped.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "chat/printer.h"
#include "chat/wire.h"
#include "paired.h"

namespace {

using Clock = std::chrono::steady_clock;

// How long the stand-in takes to its first token, and again to the rest.
constexpr auto kThink = std::chrono::milliseconds(20);

bool sendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// A chat completions stand-in that answers every request at once: its head
// and first event in one write, then the rest of a short answer.
class Standin {
 public:
  Standin() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len);
    ::listen(fd_, 16);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::jthread([this](std::stop_token st) { serve(st); });
  }
  ~Standin() {
    thread_.request_stop();
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  void serve(std::stop_token st) {
    static const std::string first =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n" +
        chunk("data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"hello \"}}]}\n\n");
    static const std::string rest =
        chunk(
            "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"from fake\"},"
            "\"finish_reason\":\"stop\"}]}\n\ndata: [DONE]\n\n") +
        "0\r\n\r\n";
    while (!st.stop_requested()) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      int one = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::string got;
      char buf[8192];
      size_t need = std::string::npos;
      while (need == std::string::npos || got.size() < need) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
        if (const size_t end = got.find("\r\n\r\n");
            need == std::string::npos && end != std::string::npos) {
          const size_t cl = got.find("Content-Length: ");
          need = end + 4 + (cl < end ? std::stoul(got.substr(cl + 16)) : 0);
        }
      }
      std::this_thread::sleep_for(kThink);
      if (sendAll(c, first)) {
        std::this_thread::sleep_for(kThink);
        sendAll(c, rest);
      }
      ::shutdown(c, SHUT_WR);
      while (::recv(c, buf, sizeof buf, 0) > 0) {
      }
      ::close(c);
    }
  }
  static std::string chunk(const std::string& s) {
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", s.size());
    return size + s + "\r\n";
  }

  int fd_ = -1;
  int port_ = 0;
  std::jthread thread_;
};

// The floor: the same request's bytes on a raw socket, to the answer's first byte.
double rawFirstByte(int port, const std::string& request) {
  const auto t0 = Clock::now();
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  double ms = -1;
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && sendAll(s, request)) {
    char b;
    if (::recv(s, &b, 1, 0) == 1) {
      ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    }
    char buf[4096];
    while (::recv(s, buf, sizeof buf, 0) > 0) {
    }
  }
  ::close(s);
  return ms;
}

void BM_FirstPrintedToken(benchmark::State& state) {
  Standin srv;
  const std::string base = "http://127.0.0.1:" + std::to_string(srv.port());
  auto wire = quillmoor::chat::NewWire("openai", base, "sk-bench");
  if (!wire) return state.SkipWithError("no wire");
  quillmoor::chat::Request req;
  req.model = "m";
  req.messages.push_back({.role = "user", .text = "hi"});
  const std::string body =
      R"({"model":"m","messages":[{"role":"user","content":"hi"}],"stream":true,"stream_options":{"include_usage":true}})";
  const std::string raw =
      "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Authorization: Bearer sk-bench\r\nContent-Type: application/json\r\n"
      "Accept: text/event-stream\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  bench::Paired pairs;
  std::vector<double> overhead;
  size_t n = 0;
  for (auto _ : state) {
    auto chatRun = [&]() -> double {
      const auto t0 = Clock::now();
      double ms = -1;
      quillmoor::chat::Printer p(
          [&](std::string_view) {
            if (ms < 0) ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
          },
          80, false);
      auto st = (*wire)->Stream({}, req, [&](const quillmoor::chat::Event& e) {
        if (e.kind == quillmoor::chat::EventKind::EventText) p.text(e.text);
      });
      p.endMessage();
      return st ? ms : -1;
    };
    double c, f;
    if (n++ % 2 == 0) {
      c = chatRun();
      f = rawFirstByte(srv.port(), raw);
    } else {
      f = rawFirstByte(srv.port(), raw);
      c = chatRun();
    }
    if (c < 0 || f < 0) return state.SkipWithError("a run failed");
    pairs.Add(c, f);
    overhead.push_back((c - f) * 1000);
  }
  pairs.Report(state);
  state.counters["overhead_us"] = bench::Paired::median(overhead);
}
BENCHMARK(BM_FirstPrintedToken)->Iterations(60)->Unit(benchmark::kMillisecond);

std::vector<std::string> modelText(size_t total) {
  const std::string answer =
      "## What changed\n\nThe **parser** now reads `config.toml` once, and the cache keeps "
      "the parsed table between runs. Three things follow:\n\n"
      "- the start-up no longer reads the file for every module, which was most of its time;\n"
      "- a change to the file is seen on the next run, as before;\n"
      "10. numbered items wrap after their marker when they run past the width of the pane.\n\n"
      "```rust\nfn load(path: &Path) -> Result<Table> {\n    let text = "
      "fs::read_to_string(path)?;\n"
      "    Ok(text.parse()?)\n}\n```\n\n| file | lines |\n| --- | --- |\n| main.rs | 120 |\n\n"
      "漢字 and emoji 😀 are measured two columns a character.\n\n";
  std::string all;
  while (all.size() < total) all += answer;
  // Token-sized pieces, as a stream delivers them.
  std::vector<std::string> pieces;
  for (size_t i = 0; i < all.size();) {
    size_t n = 4 + (i * 7) % 13;
    while (i + n < all.size() && (static_cast<unsigned char>(all[i + n]) & 0xC0) == 0x80) ++n;
    pieces.push_back(all.substr(i, n));
    i += n;
  }
  return pieces;
}

void BM_PrinterThroughput(benchmark::State& state) {
  const auto pieces = modelText(10 << 20);
  size_t bytes = 0;
  for (const auto& p : pieces) bytes += p.size();
  size_t written = 0;
  auto sink = [&](std::string_view s) { written += s.size(); };
  bench::Paired pairs;
  for (auto _ : state) {
    const bool ok = pairs.Run(
        [&] {
          quillmoor::chat::Printer p(sink, 100, true);
          for (const auto& piece : pieces) p.text(piece);
          p.endMessage();
          return written > 0;
        },
        [&] {
          // The floor: the same pieces copied out through a buffer of the same size.
          std::string buf;
          buf.reserve(4096);
          for (const auto& piece : pieces) {
            if (buf.size() + piece.size() > 4096) sink(buf), buf.clear();
            buf += piece;
          }
          sink(buf);
          return true;
        });
    if (!ok) return state.SkipWithError("nothing was written");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  pairs.Report(state);
  state.counters["MB_per_s"] = static_cast<double>(bytes) / 1e6 / (pairs.MedianCase() / 1000);
}
BENCHMARK(BM_PrinterThroughput)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
