// The tunnel side of a relay for tests: a small Go program
// (tests/relay-tunnel/relay.go, built into the build folder) that accepts the
// machine's tunnel at /api/v1/host/connect and runs the stream multiplexer
// on it with the xtaci/smux library, the real implementation of that frame
// format. Every TCP connection a test makes to its device port becomes one
// stream down the tunnel; a control port refuses the next tunnel, leaves out
// the subprotocol, closes the tunnel with a code, and tells what it saw.
//
//   remote::TunnelRelay relay;
//   cfg.Relay = relay.URL();
//   auto dev = relay.Device();                   // a connected stream
//   relay.Control("/close?code=4002");
//   relay.State()["connects"]
//
// Header only, so the window server's tests use it too.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "httpclient/http_client.h"
#include "proctree/process.h"

namespace quillmoor::remote {

class TunnelRelay {
 public:
  TunnelRelay() {
    const char* dir = std::getenv("QM_BUILD_DIR");
    const std::string bin = std::string(dir ? dir : ".") + "/relay-tunnel-standin";
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    stdin_ = base::UniqueFd(in[1]);
    base::UniqueFd child_in(in[0]), child_out(out[1]);
    stdout_ = base::UniqueFd(out[0]);
    proctree::Command cmd{.path = bin,
                          .args = {"relay-tunnel-standin"},
                          .stdin_fd = child_in.get(),
                          .stdout_fd = child_out.get()};
    auto p = proctree::Spawn(cmd);
    if (!p) return;
    proc_.emplace(std::move(*p));
    child_out.reset();
    std::string line;
    char c;
    pollfd pf{stdout_.get(), POLLIN, 0};
    while (::poll(&pf, 1, 20'000) > 0 && ::read(stdout_.get(), &c, 1) == 1 && c != '\n') {
      line += c;
    }
    auto j = base::Parse(line);
    if (!j || !j->is_object()) return;
    tunnel_ = j->value("tunnel", "");
    control_ = j->value("control", "");
    const std::string dev = j->value("device", "");
    if (auto colon = dev.rfind(':'); colon != std::string::npos) {
      device_port_ = std::atoi(dev.c_str() + colon + 1);
    }
  }
  ~TunnelRelay() {
    stdin_.reset();  // the relay ends when its input closes
    if (proc_) (void)proc_->Wait();
  }
  TunnelRelay(const TunnelRelay&) = delete;
  TunnelRelay& operator=(const TunnelRelay&) = delete;

  bool ok() const { return !tunnel_.empty() && device_port_ > 0; }
  // The relay address a machine enrols with.
  const std::string& URL() const { return tunnel_; }

  // A control request (path and query); true on 204.
  bool Control(const std::string& path_query) const {
    httpclient::Request r{.url = control_ + path_query};
    r.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    auto a = httpclient::Do(r);
    return a && a->status == 204;
  }
  // What the relay saw: connected, connects, auth, capability, version,
  // closeCode, closeReason, closed.
  base::Json State() const {
    httpclient::Request r{.url = control_ + "/state"};
    r.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    auto a = httpclient::Do(r);
    if (!a) return base::Json::object();
    auto j = base::Parse(a->body);
    return j ? *j : base::Json::object();
  }
  // Waits until the relay's state satisfies pred (up to 30 s).
  template <typename Pred>
  bool WaitState(Pred pred) const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      if (pred(State())) return true;
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // A connection to the device port: one stream down the tunnel.
  base::UniqueFd Device() const {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(device_port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return base::UniqueFd();
    }
    return base::UniqueFd(fd);
  }

 private:
  base::UniqueFd stdin_, stdout_;
  std::optional<proctree::Process> proc_;
  std::string tunnel_, control_;
  int device_port_ = 0;
};

// Writes all of data; false when the stream failed.
inline bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(size_t(n));
  }
  return true;
}

// Reads until the peer ends the stream, more than max bytes came, or 20 s
// passed without a byte.
inline std::string ReadToEnd(int fd, size_t max = 16 << 20) {
  std::string out;
  char buf[65536];
  for (;;) {
    pollfd pf{fd, POLLIN, 0};
    if (::poll(&pf, 1, 20'000) <= 0) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, size_t(n));
    if (out.size() > max) break;
  }
  return out;
}

// Reads exactly n bytes (or less when the stream ends or 20 s pass silent).
inline std::string ReadN(int fd, size_t n) {
  std::string out;
  char buf[65536];
  while (out.size() < n) {
    pollfd pf{fd, POLLIN, 0};
    if (::poll(&pf, 1, 20'000) <= 0) break;
    ssize_t got = ::read(fd, buf, std::min(sizeof buf, n - out.size()));
    if (got <= 0) break;
    out.append(buf, size_t(got));
  }
  return out;
}

}  // namespace quillmoor::remote
