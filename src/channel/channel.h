// The local channel: a small HTTP endpoint each running instance serves on a
// unix socket of its own, reachable only by programs of the same user. A peer
// asks it who the instance is (POST /identify) or for a one-time link that
// opens a window on the instance (POST /window).
//
// Its design is defensive: the socket lies in a folder private to the user
// (mode 0700) and is itself mode 0600, every connection's peer credentials are
// checked against this user, connections, request sizes and window links are
// capped, and a watcher puts the socket back when it is removed or tampered
// with.
//
//   channel::Config cfg{.StateDir = dir, .PID = getpid(), .Started = t0,
//                       .Version = "v1.2.3", .Window = [&] { return srv.WindowURL(); },
//                       .Pool = &pool};
//   auto ch = channel::Channel::Start(std::move(cfg));
//   ...
//   (*ch)->Close();
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/error.h"

namespace quillmoor::net {
class IoPool;
class HttpServer;
struct Request;
struct Response;
}  // namespace quillmoor::net

namespace quillmoor::channel {

// Who is at the other end of a connection.
struct Peer {
  int64_t PID = 0;
  std::string Owner;  // the peer's user id in decimal
};

// Replacements for the channel's outside dependencies; every empty field
// means the real thing.
struct Seams {
  std::chrono::nanoseconds Interval{0};  // the watcher's period; 5 s when 0 or less
  std::function<std::chrono::nanoseconds(int failures)> Backoff;
  std::optional<uid_t> UID;  // the owner folders and sockets must have
  std::string Tmp;           // the root of the second place; "/tmp"
  int MaxPath = 0;           // the longest socket path; 100 when 0 or less
  std::string Self;          // the owner a peer must match; the effective user id
  base::Clock* Clock = nullptr;
  // The sweep's probe: whether a connection to the socket is refused.
  std::function<bool(const std::string& path)> SweepRefused;
  std::function<void()> Pause;  // the sweep's wait between its two looks
  std::function<void(const std::string& path)> BeforeRemove;
  std::function<void(const Peer&)> Seen;
};

struct Config {
  std::string StateDir;
  int64_t PID = 0;
  std::chrono::system_clock::time_point Started;
  std::string Version;
  std::function<std::string()> Window;  // makes one window link; required
  std::function<void(const std::string&)> Logf;
  std::function<void(const std::string&)> OnLost;
  net::IoPool* Pool = nullptr;  // serves the socket; required
  channel::Seams Seams;
};

// The instance id: the first 4 bytes of SHA-256("<pid>/<start ns>") in hex.
std::string ID(int64_t pid, std::chrono::system_clock::time_point started);

// The ten-character listing form of a file mode ("-rw-r--r--", "Srw-------").
std::string ModeString(mode_t mode);

class Channel {
 public:
  static base::Result<std::unique_ptr<Channel>> Start(Config cfg);
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  std::string Path() const;
  bool Lost() const;
  int64_t Denied() const { return denied_.load(); }
  // Stops serving and the watcher and removes the socket when it is still
  // ours; a second call does nothing.
  base::Status Close();

 private:
  struct FileID {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const FileID&) const = default;
  };

  explicit Channel(Config cfg);
  base::Status bind();
  base::Status bindIn(const std::string& dir, const std::string& path);
  base::Status ensureDir(const std::string& dir) const;
  base::Status checkDir(const std::string& dir) const;
  base::Status checkSocket(const std::string& path) const;
  void sweep(const std::string& dir);
  // Sets up the socket at path; on success the new server and its identity.
  base::Result<std::pair<std::unique_ptr<net::HttpServer>, FileID>> listenAt(
      const std::string& path);
  base::Status verify();
  // "closed" when the channel was closed meanwhile.
  base::Status rebind();
  void watch(std::stop_token stop);
  std::chrono::nanoseconds backoff(int failures) const;
  void removeSocket(const std::string& path, FileID id) const;

  void handle(net::Request& req, std::function<void(net::Response)> reply);
  std::optional<std::string> checkPeer(const net::Request& req) const;
  void refuse(const std::string& reason);
  bool allowWindow();
  void log(const std::string& text) const;

  Config cfg_;
  base::Clock& clock_;
  uid_t uid_;
  std::string self_;
  std::chrono::nanoseconds interval_;

  mutable std::mutex mu_;
  std::unique_ptr<net::HttpServer> raw_;
  std::string path_;
  bool closed_ = false;
  int failures_ = 0;
  bool lost_ = false;
  FileID id_;

  std::atomic<int64_t> denied_{0};

  std::mutex limit_mu_;
  std::deque<base::Clock::WallTime> windows_;

  std::mutex deny_mu_;
  std::optional<base::Clock::WallTime> deny_last_;
  int64_t deny_queued_ = 0;

  std::jthread watcher_;
};

}  // namespace quillmoor::channel
