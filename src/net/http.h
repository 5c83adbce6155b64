// The instance's network layer: one I/O pool (an Asio io_context run by a few
// threads, which is also the timer service) and a small HTTP/1.1 + WebSocket
// server on top of it, shared by the window server, the local agent API and
// the local channel socket.
//
// Handlers are plain callbacks over plain structs, so no Boost header reaches
// the packages that serve requests. A handler runs on an I/O thread and must
// not block: it answers through its Reply at once, or hands the work to
// another thread (the command loop, a worker) and calls Reply from there.
//
//   net::IoPool pool(2);
//   net::Handlers h;
//   h.http = [](net::Request& req, net::Reply reply) {
//     reply(net::Response::Text(200, "ok\n"));
//   };
//   auto srv = net::HttpServer::ListenTCP(pool, "127.0.0.1", 0, {}, std::move(h));
//   ... (*srv)->port() ...
//   (*srv)->Close();
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/fs.h"

namespace boost::asio {
class io_context;
}

namespace quillmoor::net {

// An io_context with its own threads. Destruction stops it and joins them.
class IoPool {
 public:
  explicit IoPool(int threads = 2);
  ~IoPool();
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;

  // Runs fn on one of the pool's threads.
  void Post(std::function<void()> fn);
  // Stops the threads (pending handlers are dropped) and joins them; idempotent.
  void Stop();
  // For code inside this package and the few sources that compile Asio
  // themselves (timers, clients).
  boost::asio::io_context& context();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A one-shot timer on the pool: fn runs on an I/O thread after d unless the
// handle is cancelled or destroyed first. Cancel never waits for a running fn.
class PoolTimer {
 public:
  virtual ~PoolTimer() = default;
  virtual void Cancel() = 0;
};
std::unique_ptr<PoolTimer> After(IoPool& pool, std::chrono::milliseconds d,
                                 std::function<void()> fn);
// A one-shot wait on the pool: fn runs on an I/O thread once the descriptor
// fd is writable, hung up or in error, unless the handle is cancelled or
// destroyed first. The wait takes fd over and closes it when it ends.
std::unique_ptr<PoolTimer> WhenWritable(IoPool& pool, int fd, std::function<void()> fn);

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method;  // "GET", "POST", ...
  std::string target;  // the raw request target: "/path?query"
  std::string path;    // the target's path, percent-decoded
  std::string query;   // the raw text after '?', empty when none
  std::vector<Header> headers;
  std::string body;
  // The peer: "127.0.0.1:54321" for TCP, "unix" for a unix socket.
  std::string peer;
  // For unix sockets, the peer's credentials (SO_PEERCRED); -1 otherwise.
  int64_t peer_uid = -1;
  int64_t peer_pid = -1;
  // Requested when the caller closes its end before it was answered: a
  // handler that waits (for the user, say) can give up with it.
  std::stop_token gone;

  // The first header of that name (letter case ignored), or empty.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // The first value of a query parameter, decoded; nullopt when absent.
  std::optional<std::string> QueryParam(std::string_view key) const;
};

struct Response {
  int status = 200;
  std::vector<Header> headers;
  std::string body;
  // Runs on an I/O thread once the answer has been written (not when the
  // write failed); it must not block.
  std::function<void()> on_sent;

  // A response with "Content-Type: text/plain; charset=utf-8".
  static Response Text(int status, std::string body);
  // A response with "Content-Type: application/json".
  static Response Json(int status, std::string body);
  Response& Set(std::string name, std::string value);  // replaces any of that name
  // The first header of that name (letter case ignored), or empty.
  std::string Get(std::string_view name) const;
};

// Decodes %XX escapes (and '+' as a space when asked, as in a query); a '%'
// not followed by two hex digits stays as it is.
std::string PercentDecode(std::string_view s, bool plus_is_space = false);

// Answers one request; call exactly once, from any thread. A Reply dropped
// without a call answers 500 so that no connection hangs.
using Reply = std::function<void(Response)>;

class WebSocket;

struct Handlers {
  // Every plain HTTP request.
  std::function<void(Request&, Reply)> http;
  // A WebSocket upgrade request: return a Response to refuse it (sent as a
  // plain HTTP answer), or nullopt to accept. When neither check is set,
  // upgrades get 404.
  std::function<std::optional<Response>(const Request&)> ws_check;
  // As ws_check, for a check that has to wait (on the command loop, say):
  // it answers through decide, once, from any thread; a decide dropped
  // without a call refuses with 500. When set, ws_check is not used.
  using Decide = std::function<void(std::optional<Response>)>;
  std::function<void(const Request&, Decide decide)> ws_check_async;
  // An accepted WebSocket; the handler must call Start on it.
  std::function<void(std::shared_ptr<WebSocket>, const Request&)> ws_open;
};

struct ServerOptions {
  size_t max_header_bytes = 16 * 1024;
  size_t max_body_bytes = 1 << 20;
  // A request whose headers do not arrive in time is dropped.
  std::chrono::milliseconds header_timeout{10'000};
  // A request whose body does not arrive in time is dropped.
  std::chrono::milliseconds body_timeout{30'000};
  // An answer that cannot be written in this time ends the connection.
  std::chrono::milliseconds write_timeout{30'000};
  // A keep-alive connection idle this long is closed.
  std::chrono::milliseconds idle_timeout{120'000};
  // Connections beyond this are closed at once...
  size_t max_connections = 256;
  // ...unless make_room is set: then the oldest connection that no answer of
  // success has gone to yet is ended to make room for the new one, so idle or
  // refused strangers cannot keep the windows and agents out.
  bool make_room = true;
  // Largest WebSocket message accepted from a peer.
  size_t ws_max_message = 1 << 20;
};

class HttpServer {
 public:
  // Listens on host:port (port 0 lets the kernel choose).
  static base::Result<std::unique_ptr<HttpServer>> ListenTCP(IoPool& pool, const std::string& host,
                                                             uint16_t port, ServerOptions opts,
                                                             Handlers handlers);
  // Listens on a unix socket at path (an existing socket file there is
  // replaced); the socket's mode is set to `mode`.
  static base::Result<std::unique_ptr<HttpServer>> ListenUnix(IoPool& pool, const std::string& path,
                                                              unsigned mode, ServerOptions opts,
                                                              Handlers handlers);
  virtual ~HttpServer() = default;
  virtual uint16_t port() const = 0;
  // Stops accepting and closes every connection (WebSockets included) within
  // the bound; idempotent. Handlers may still run until it returns.
  virtual void Close(std::chrono::milliseconds bound = std::chrono::milliseconds(2000)) = 0;
};

// Serves connected byte streams handed to it one at a time, through the same
// HTTP and WebSocket code, limits and handlers as a listener, for transports
// that bring their own connections: a stream of the relay's tunnel, or an
// in-memory pair in a test. A stream is a connected stream socket (one end of
// a socketpair, say, whose other end the transport pumps); the server takes
// it over. Requests served so name their peer as given.
//
//   auto streams = net::StreamServer::New(pool, {}, handlers);
//   auto pair = net::StreamPair();
//   streams->Serve(std::move(pair->first), "relay");
//   ... pair->second is the client's end ...
class StreamServer {
 public:
  static std::unique_ptr<StreamServer> New(IoPool& pool, ServerOptions opts, Handlers handlers);
  // Closes, within 2 s.
  virtual ~StreamServer() = default;
  // Serves the stream until either side ends it. False, with the stream
  // closed, when the server is closed or has no room for another connection.
  virtual bool Serve(base::UniqueFd stream, std::string peer) = 0;
  // Ends every stream being served (WebSockets with a going-away close frame
  // first) within the bound and refuses new ones; idempotent.
  virtual void Close(std::chrono::milliseconds bound = std::chrono::milliseconds(2000)) = 0;
};

// A connected pair of in-memory byte streams, both ends close-on-exec.
base::Result<std::pair<base::UniqueFd, base::UniqueFd>> StreamPair();

// How a WebSocket finds a peer that has gone silent or stopped reading.
//
// Every ping_interval a ping is sent; a pong not seen within pong_timeout ends
// the connection (code 1006, no close frame). With quiet_while_writing (the
// terminal stream) no ping is sent while output flows (a write in progress or
// one finished within the interval), and an unanswered ping is forgiven when
// output was written meanwhile; without it (the control socket) pings are
// never skipped and queue behind the data, so a peer that stops reading is
// found too. While reading is paused (back-pressure) pongs cannot be seen, so
// the deadline waits until reading resumes. A data frame that is not written
// within write_limit also ends the connection. Zero turns a check off.
//
// unsent_limit caps what the system holds written but not yet taken by the
// peer (TCP connections): past it a write waits instead of completing at
// once. A sender that hands out its next data only once the last write has
// completed then notices a peer that stopped reading after this many bytes,
// not after the system's send buffer (megabytes on loopback) has filled.
struct WsLiveness {
  std::chrono::milliseconds ping_interval{0};
  std::chrono::milliseconds pong_timeout{0};
  std::chrono::milliseconds write_limit{0};
  bool quiet_while_writing = false;
  size_t unsent_limit = 0;
};

// One accepted WebSocket. Sends are queued and thread-safe; callbacks run on
// an I/O thread, one at a time.
//
// Back-pressure: the owner that cannot keep up with what it reads calls
// PauseReading (from on_message or anywhere) and ResumeReading once its work
// has drained; the peer is slowed by TCP, never dropped. On the way out, Send
// with a completion tells the owner when a frame has gone, so that it hands
// over the next one instead of queueing without bound or polling Queued.
class WebSocket {
 public:
  virtual ~WebSocket() = default;
  // Sets the keepalive and write limit; call before Start.
  virtual void SetLiveness(WsLiveness) {}
  // Begins reading. on_message gets each whole message; on_close runs once,
  // after the connection ended for any reason (code 1006 when no close frame).
  virtual void Start(std::function<void(std::string_view data, bool binary)> on_message,
                     std::function<void(int code, std::string reason)> on_close) = 0;
  virtual void SendText(std::string data) = 0;
  virtual void SendBinary(std::string data) = 0;
  // Queues a frame; done(true) runs on an I/O thread once it is written,
  // done(false) once the connection ended before that (possibly at once, on
  // the calling thread, when it had already ended). done may send again.
  virtual void Send(bool binary, std::string data, std::function<void(bool written)> done) {
    binary ? SendBinary(std::move(data)) : SendText(std::move(data));
    if (done) done(true);
  }
  // As Send, but when nothing is queued or being written a short frame is
  // written at once on the calling thread, as far as the connection takes it
  // without waiting (the rest follows on the socket's thread, before anything
  // else): a sender on another thread saves the hop to the socket's thread.
  // done(true) then runs at once, inside the call, when all of it went out.
  virtual void SendNow(bool binary, std::string data, std::function<void(bool written)> done) {
    Send(binary, std::move(data), std::move(done));
  }
  // Stops reading after the message being handled; ResumeReading goes on.
  // Both are thread-safe and cheap; extra calls collapse.
  virtual void PauseReading() {}
  virtual void ResumeReading() {}
  // Bytes queued and not yet written.
  virtual size_t Queued() const = 0;
  virtual void Ping() = 0;
  // Sends a close frame with code and reason, then ends the connection.
  virtual void Close(uint16_t code, std::string reason) = 0;
  // Ends the connection without a close handshake.
  virtual void Drop() = 0;
  // Runs fn on the I/O thread that serves this socket, one at a time with its
  // callbacks and writes, and never inside the caller: a sender that runs
  // there hands its frames to the socket without a further hop between
  // threads. False when the socket has no such thread (fn is dropped).
  virtual bool Post(std::function<void()> fn) {
    (void)fn;
    return false;
  }
};

}  // namespace quillmoor::net
