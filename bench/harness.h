// What the benchmarks that start a real headless instance share: the
// instance in a private home and state folder, and a minimal WebSocket client
// to open its control and terminal sockets, as a user's windows would.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "proctree/process.h"

namespace bench {

using namespace std::chrono_literals;
namespace base = quillmoor::base;
namespace proctree = quillmoor::proctree;

// The quillmoor of this build folder (the benchmarks sit in bench/ below it).
inline std::string quillmoorPath() {
  auto self = base::Readlink("/proc/self/exe");
  if (!self) return "quillmoor";
  return base::DirName(base::DirName(*self)) + "/quillmoor";
}

// Leaves the program's file out of the page cache, so that the instance
// reads it back from disk as it would after an install or a reboot. The
// kernel maps file pages in whole blocks of the cache around each page
// touched, and the linker's output sits in the cache in far larger blocks
// than a read leaves: started as the link left it, the same bytes count
// about 3 MB more resident memory, which is no cost of the program's (tmux's
// server, which the memory figures are set against, is an installed file).
inline void readFromDisk(const std::string& program) {
  const int fd = ::open(program.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fdatasync(fd);
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

// A minimal WebSocket client over a blocking socket: enough to open the
// instance's sockets, send commands and typing, and read (answering pings).
class RawWs {
 public:
  ~RawWs() {
    if (fd_ >= 0) ::close(fd_);
  }
  // receive_buffer above 0 caps the socket's receive buffer: a reader that
  // stops reading then fills the connection within KiBs, not megabytes.
  bool Open(uint16_t port, const std::string& target, int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receive_buffer > 0) {
      (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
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
      if (!readExact(&c, 1, std::chrono::steady_clock::now() + 10s)) return false;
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
  // One whole message: the server splits long ones into fragments, which are
  // joined here. The bound holds for the whole message, pings answered on the
  // way included: an idle server's pings alone never keep it waiting longer.
  std::optional<std::string> Read(std::chrono::milliseconds bound = 20s) {
    const auto until = std::chrono::steady_clock::now() + bound;
    std::string message;
    for (;;) {
      unsigned char h[2];
      if (!readExact(reinterpret_cast<char*>(h), 2, until)) return std::nullopt;
      uint64_t n = h[1] & 0x7f;
      if (n == 126 || n == 127) {
        unsigned char ext[8];
        size_t k = n == 126 ? 2 : 8;
        if (!readExact(reinterpret_cast<char*>(ext), k, until)) return std::nullopt;
        n = 0;
        for (size_t i = 0; i < k; ++i) n = (n << 8) | ext[i];
      }
      std::string body(n, '\0');
      if (n > 0 && !readExact(body.data(), n, until)) return std::nullopt;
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
      message += body;
      if ((h[0] & 0x80) != 0) return message;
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
  bool readExact(char* p, size_t n, std::chrono::steady_clock::time_point until) {
    size_t got = 0;
    while (got < n) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd pfd{fd_, POLLIN, 0};
      if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return false;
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
  // Folders put in front of the program's PATH (a slow git, a stand-in agent).
  std::string path_prefix;
  // Run on the instance's folder before the program starts (files in its
  // state folder, say); false fails the start.
  std::function<bool(const std::string& dir)> before_start;

  bool Start() {
    dir = "/tmp/qmbench.XXXXXX";
    if (!::mkdtemp(dir.data())) return false;
    (void)base::MkdirAll(dir + "/home", 0700);
    (void)base::MkdirAll(dir + "/work", 0755);
    if (before_start && !before_start(dir)) return false;
    readFromDisk(quillmoorPath());
    proctree::Command cmd{
        .path = quillmoorPath(),
        .args = {"quillmoor", "-no-window", "-shell"},
        .env =
            std::vector<std::string>{"HOME=" + dir + "/home", "XDG_CONFIG_HOME=" + dir + "/config",
                                     "XDG_STATE_HOME=" + dir + "/state",
                                     "PATH=" + (path_prefix.empty() ? "" : path_prefix + ":") + "/usr/bin:/bin", "TERM=xterm-256color",
                                     "SHELL=/bin/sh"},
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
  // Voluntary context switches of every thread so far, by thread: how often
  // the threads went to sleep and were woken. Unlike all switches, these do
  // not grow when a busy machine preempts a running thread.
  std::map<std::string, long long> WakeupsByThread() const {
    std::map<std::string, long long> by;  // "<tid> <name>"
    auto tasks = base::ReadDirNames("/proc/" + pid() + "/task");
    if (!tasks) return by;
    constexpr std::string_view kKey = "voluntary_ctxt_switches:";
    for (const auto& t : *tasks) {
      auto status = base::ReadFile("/proc/" + pid() + "/task/" + t + "/status");
      if (!status) continue;
      auto name = status->find("Name:\t");
      auto at = status->find("\n" + std::string(kKey));
      if (name == std::string::npos || at == std::string::npos) continue;
      name += 6;
      by[t + " " + status->substr(name, status->find('\n', name) - name)] =
          std::strtoll(status->c_str() + at + 1 + kKey.size(), nullptr, 10);
    }
    return by;
  }
  long long Wakeups() const {
    long long sum = 0;
    for (const auto& [t, n] : WakeupsByThread()) sum += n;
    return sum;
  }
  // A field of /proc/<pid>/status in KiB (VmRSS, say); -1 when unknown.
  long StatusKiB(const char* key) const { return StatusKiBOf(proc.Pid(), key); }
  static long StatusKiBOf(pid_t pid, const char* key) {
    auto status = base::ReadFile("/proc/" + std::to_string(pid) + "/status");
    if (!status) return -1;
    auto at = status->find(key);
    if (at == std::string::npos) return -1;
    return std::strtol(status->c_str() + at + std::strlen(key) + 1, nullptr, 10);
  }
  // Reads w's messages until a state lists n panes; their ids, or nullopt
  // when none did within bound.
  static std::optional<std::vector<std::string>> PanesWhen(
      RawWs& w, size_t n, std::chrono::milliseconds bound = 30000ms) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < until) {
      auto m = w.Read(std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now()));
      if (!m) return std::nullopt;
      auto v = base::Parse(*m);
      if (!v || !v->is_object() || v->value("type", "") != "state") continue;
      const auto& panes = (*v)["panes"];
      if (!panes.is_object() || panes.size() != n) continue;
      std::vector<std::string> ids;
      for (auto it = panes.begin(); it != panes.end(); ++it) ids.push_back(it.key());
      return ids;
    }
    return std::nullopt;
  }
  // Splits the focused pane into another shell until n panes are open; the
  // ids of the n panes, or nullopt when a split failed.
  static std::optional<std::vector<std::string>> SplitTo(RawWs& w, size_t have, size_t n) {
    std::optional<std::vector<std::string>> ids;
    for (size_t k = have + 1; k <= n; ++k) {
      if (!w.Send(R"({"cmd":"splitPane","dir":"v","kind":"shell"})", false)) return std::nullopt;
      if (!(ids = PanesWhen(w, k))) return std::nullopt;
    }
    return ids;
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

}  // namespace bench
