// Internal to the network layer: the state a listening server shares with its
// connections, and the hand-over of an upgraded connection to the WebSocket
// code. Only this package's sources include it (it pulls in Asio and Beast).
#pragma once

#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "net/http.h"

namespace quillmoor::net::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

// One socket type for TCP and unix connections alike.
using Socket = asio::generic::stream_protocol::socket;
using BeastRequest = http::request<http::string_body>;

// A live connection the server can end when it closes.
class Closable {
 public:
  virtual ~Closable() = default;
  // graceful: WebSockets send a going-away close frame first.
  virtual void Shutdown(bool graceful) = 0;
};

// What a server's connections share: options, handlers, and the count of
// live connections that bounds them and that Close waits on.
class ServerCore {
 public:
  ServerCore(asio::io_context& ctx, ServerOptions opts, Handlers handlers)
      : ctx(ctx), opts(std::move(opts)), handlers(std::move(handlers)) {}

  asio::io_context& ctx;
  const ServerOptions opts;
  const Handlers handlers;

  // A connection's place among the live ones; giving it up (destruction)
  // frees the place. Moved from an HTTP connection to the WebSocket it
  // becomes, so the count stays right across an upgrade.
  class Slot {
   public:
    Slot(std::shared_ptr<ServerCore> core, uint64_t id) : core_(std::move(core)), id_(id) {}
    ~Slot();
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    void Retarget(std::weak_ptr<Closable> c);
    // The connection got an answer of success or became a WebSocket: it is
    // never ended to make room for another.
    void Trust();
    const std::shared_ptr<ServerCore>& core() const { return core_; }

   private:
    std::shared_ptr<ServerCore> core_;
    uint64_t id_;
  };

  // A place for a new connection, or null when the server is closed or full.
  static std::unique_ptr<Slot> Admit(const std::shared_ptr<ServerCore>& core);
  bool closed() const;
  // Marks the server closed and asks every live connection to end.
  void ShutdownAll(bool graceful);
  // Waits until no connection is left or the deadline passes; true when none is.
  bool WaitEmpty(std::chrono::steady_clock::time_point deadline);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  uint64_t next_id_ = 1;
  struct Live {
    std::weak_ptr<Closable> conn;
    bool trusted = false;
  };
  std::map<uint64_t, Live> live_;  // by id: the oldest first
};

// Serves HTTP on an accepted socket until it ends or is upgraded.
void ServeHTTP(std::unique_ptr<ServerCore::Slot> slot, Socket socket, std::string peer,
               int64_t peer_uid, int64_t peer_pid);

// Completes the WebSocket handshake on an upgraded connection and, when it
// succeeds, hands the socket to the ws_open handler.
void AcceptWebSocket(std::unique_ptr<ServerCore::Slot> slot, Socket socket, BeastRequest req,
                     Request plain);

// Turns Beast's request into the plain one the handlers see.
Request ToPlain(const BeastRequest& req, const std::string& peer, int64_t uid, int64_t pid);

}  // namespace quillmoor::net::detail
