// One HTTP/1.1 connection: reads requests within the header, body and idle
// limits, hands each to the handler, writes its answer, and keeps the
// connection for the next one when both sides allow. Nothing here waits on a
// thread: a slow or silent peer costs a timer, not a worker.
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <cerrno>
#include <optional>

#include "base/errorlog.h"
#include "net/beast_ops.h"
#include "net/framing.h"

namespace quillmoor::net::detail {

namespace {

namespace websocket = boost::beast::websocket;

constexpr std::chrono::milliseconds kStrangerIdle{5'000};

class HttpConn : public Closable, public std::enable_shared_from_this<HttpConn> {
 public:
  HttpConn(std::unique_ptr<ServerCore::Slot> slot, Socket socket, std::string peer, int64_t uid,
           int64_t pid)
      : slot_(std::move(slot)),
        core_(slot_->core()),
        socket_(std::move(socket)),
        timer_(socket_.get_executor()),
        peer_(std::move(peer)),
        uid_(uid),
        pid_(pid) {}

  void Run() {
    slot_->Retarget(weak_from_this());
    asio::dispatch(socket_.get_executor(), [self = shared_from_this()] { self->ReadHeader(); });
  }

  void Shutdown(bool) override {
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->End(); });
  }

  // Writes the handler's answer; runs on the connection's strand.
  void Answer(Response r) {
    ++request_gen_;  // the caller's watch is over
    if (!socket_.is_open()) return;
    WriteResponse(std::move(r), keep_alive_);
  }

  asio::any_io_executor executor() { return socket_.get_executor(); }

 private:
  // Waits for the first byte of the next request on a kept-alive connection.
  void WaitIdle() {
    if (buffer_.size() > 0) return ReadHeader();
    // A connection no answer of success has gone to yet gets no long hold on
    // a place.
    Arm(trusted_ ? core_->opts.idle_timeout : std::min(core_->opts.idle_timeout, kStrangerIdle));
    socket_.async_wait(Socket::wait_read, [self = shared_from_this()](error_code ec) {
      if (ec) return self->End();
      self->ReadHeader();
    });
  }

  void ReadHeader() {
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(core_->opts.max_header_bytes));
    parser_->body_limit(core_->opts.max_body_bytes);
    Arm(core_->opts.header_timeout);
    HttpReadHeader(socket_, buffer_, *parser_,
                   [self = shared_from_this()](error_code ec, size_t) { self->OnHeader(ec); });
  }

  void OnHeader(error_code ec) {
    if (ec == http::error::body_limit) {
      return Fail(413, "413 Request Entity Too Large");
    }
    if (ec == http::error::header_limit) {
      return Fail(431, "431 Request Header Fields Too Large");
    }
    if (ec) {
      if (ec == http::error::end_of_stream || !socket_.is_open() || buffer_.size() == 0) {
        return End();
      }
      return Fail(400, "400 Bad Request");
    }
    auto& req = parser_->get();
    if (!FramedSoundly(req)) return Fail(400, "400 Bad Request");
    keep_alive_ = req.keep_alive();
    if (websocket::is_upgrade(req)) return Upgrade();
    if (parser_->is_done()) return Dispatch();
    if (auto n = parser_->content_length(); n && *n > core_->opts.max_body_bytes) {
      return Fail(413, "413 Request Entity Too Large");
    }
    if (beast::iequals(req[http::field::expect], "100-continue")) {
      // The client waits for this before it sends a large body.
      auto cont = std::make_shared<BeastResponse>(http::status::continue_, req.version());
      Arm(core_->opts.write_timeout);
      HttpWrite(socket_, *cont, [self = shared_from_this(), cont](error_code ec, size_t) {
        if (ec) return self->End();
        self->ReadBody();
      });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    Arm(core_->opts.body_timeout);
    HttpReadBody(socket_, buffer_, *parser_, [self = shared_from_this()](error_code ec, size_t) {
      if (ec == http::error::body_limit) {
        return self->Fail(413, "413 Request Entity Too Large");
      }
      if (ec) return self->End();
      self->Dispatch();
    });
  }

  void Dispatch();
  void Upgrade();

  // While a request waits for its answer, a caller that closes its end (it
  // gave up) stops the request's gone token. Only a readable end of stream
  // counts: bytes of a next request are left for the reader.
  void WatchCaller(std::shared_ptr<std::stop_source> gone) {
    const uint64_t gen = request_gen_;
    socket_.async_wait(Socket::wait_read, [self = shared_from_this(), gone, gen](error_code ec) {
      if (ec || gen != self->request_gen_ || !self->socket_.is_open()) return;
      char c;
      const ssize_t n = ::recv(self->socket_.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        gone->request_stop();
      } else if (n < 0) {
        self->WatchCaller(gone);  // woken for nothing: go on watching
      }
    });
  }

 public:
  // The upgrade check's answer: nullopt accepts.
  void Decided(std::optional<Response> refusal);

 private:
  void Fail(int status, std::string text) {
    keep_alive_ = false;
    WriteResponse(Response::Text(status, std::move(text) + "\n"), false);
  }

  void WriteResponse(Response r, bool keep) {
    unsigned version = parser_ ? parser_->get().version() : 11;
    bool head = parser_ && parser_->get().method() == http::verb::head;
    auto res = std::make_shared<BeastResponse>(static_cast<http::status>(r.status), version);
    bool close_asked = false;
    for (auto& h : r.headers) {
      if (beast::iequals(h.name, "Connection") && beast::iequals(h.value, "close")) {
        close_asked = true;
        continue;
      }
      if (beast::iequals(h.name, "Content-Length")) continue;
      res->insert(h.name, h.value);
    }
    // A refused client gets its answer and the connection ends: it holds no
    // place while it waits to try again.
    if (r.status == 401 || r.status == 403) keep = false;
    // Only an answer of success trusts a connection: a redirect is answered
    // to anyone, before any token is looked at.
    if (((r.status >= 200 && r.status < 300) || r.status == 304) && !trusted_ && slot_) {
      trusted_ = true;
      slot_->Trust();
    }
    keep = keep && !close_asked && !core_->closed();
    res->keep_alive(keep);
    bool bodiless = r.status < 200 || r.status == 204 || r.status == 304;
    if (bodiless) {
      res->prepare_payload();
    } else if (head) {
      res->content_length(r.body.size());
    } else {
      res->body() = std::move(r.body);
      res->prepare_payload();
    }
    Arm(core_->opts.write_timeout);
    HttpWrite(
        socket_, *res,
        [self = shared_from_this(), res, keep, sent = std::move(r.on_sent)](error_code ec, size_t) {
          if (!ec && sent) sent();
          if (ec || !keep) return self->End();
          self->parser_.reset();
          self->WaitIdle();
        });
  }

  // Ends the connection when d passes before the next step completes.
  void Arm(std::chrono::milliseconds d) {
    uint64_t gen = ++timer_gen_;
    timer_.expires_after(d);
    timer_.async_wait([self = shared_from_this(), gen](error_code ec) {
      if (ec || gen != self->timer_gen_) return;
      self->End();
    });
  }

  void Disarm() {
    ++timer_gen_;
    timer_.cancel();
  }

  void End() {
    Disarm();
    slot_.reset();  // the server no longer waits for this connection
    if (!socket_.is_open()) return;
    error_code ec;
    socket_.shutdown(Socket::shutdown_both, ec);
    socket_.close(ec);
  }

  std::unique_ptr<ServerCore::Slot> slot_;
  std::shared_ptr<ServerCore> core_;
  Socket socket_;
  asio::steady_timer timer_;
  uint64_t timer_gen_ = 0;
  uint64_t request_gen_ = 0;  // moves on with every answer
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  bool keep_alive_ = true;
  bool trusted_ = false;  // an answer of success went out here
  std::string peer_;
  int64_t uid_, pid_;
  Request upgrade_req_;
};

// The handler's side of one request: whoever holds the last copy of the
// Reply and drops it unanswered gets a 500 sent on their behalf.
class ReplyState {
 public:
  explicit ReplyState(std::shared_ptr<HttpConn> conn) : conn_(std::move(conn)) {}
  ~ReplyState() {
    if (!sent_.load()) {
      Send(Response::Text(500, "500 Internal Server Error\n"));
    }
  }
  void Send(Response r) {
    if (sent_.exchange(true)) return;
    asio::post(conn_->executor(),
               [c = conn_, r = std::move(r)]() mutable { c->Answer(std::move(r)); });
  }

 private:
  std::shared_ptr<HttpConn> conn_;
  std::atomic<bool> sent_{false};
};

void HttpConn::Dispatch() {
  Disarm();
  if (core_->closed()) return End();
  Request plain = ToPlain(parser_->get(), peer_, uid_, pid_);
  if (!core_->handlers.http) {
    return WriteResponse(Response::Text(404, "404 page not found\n"), keep_alive_);
  }
  auto gone = std::make_shared<std::stop_source>();
  plain.gone = gone->get_token();
  auto state = std::make_shared<ReplyState>(shared_from_this());
  Reply reply = [state](Response r) { state->Send(std::move(r)); };
  try {
    core_->handlers.http(plain, std::move(reply));
  } catch (...) {
    base::LogPanic("handling a request for " + plain.path, base::CurrentExceptionText());
  }
  WatchCaller(std::move(gone));
}

// The upgrade check's side of one request: a decision dropped unmade
// refuses the upgrade.
class DecideState {
 public:
  explicit DecideState(std::shared_ptr<HttpConn> conn) : conn_(std::move(conn)) {}
  ~DecideState() {
    if (!sent_.load()) Send(Response::Text(500, "500 Internal Server Error\n"));
  }
  void Send(std::optional<Response> r) {
    if (sent_.exchange(true)) return;
    asio::post(conn_->executor(),
               [c = conn_, r = std::move(r)]() mutable { c->Decided(std::move(r)); });
  }

 private:
  std::shared_ptr<HttpConn> conn_;
  std::atomic<bool> sent_{false};
};

void HttpConn::Upgrade() {
  Disarm();
  if (core_->closed()) return End();
  const auto& h = core_->handlers;
  if ((!h.ws_check && !h.ws_check_async) || !h.ws_open) {
    return Fail(404, "404 page not found");
  }
  upgrade_req_ = ToPlain(parser_->get(), peer_, uid_, pid_);
  if (h.ws_check_async) {
    // A check that never decides does not hold the connection for ever.
    Arm(core_->opts.body_timeout);
    auto state = std::make_shared<DecideState>(shared_from_this());
    try {
      h.ws_check_async(upgrade_req_,
                       [state](std::optional<Response> r) { state->Send(std::move(r)); });
    } catch (...) {
      base::LogPanic("checking an upgrade for " + upgrade_req_.path, base::CurrentExceptionText());
      state->Send(Response::Text(500, "500 Internal Server Error\n"));
    }
    return;
  }
  std::optional<Response> refusal;
  try {
    refusal = h.ws_check(upgrade_req_);
  } catch (...) {
    base::LogPanic("checking an upgrade for " + upgrade_req_.path, base::CurrentExceptionText());
    refusal = Response::Text(500, "500 Internal Server Error\n");
  }
  Decided(std::move(refusal));
}

void HttpConn::Decided(std::optional<Response> refusal) {
  Disarm();
  if (!socket_.is_open() || core_->closed()) return End();
  if (refusal) {
    keep_alive_ = false;
    return WriteResponse(std::move(*refusal), false);
  }
  slot_->Trust();
  AcceptWebSocket(std::move(slot_), std::move(socket_), parser_->release(),
                  std::move(upgrade_req_));
}

}  // namespace

Request ToPlain(const BeastRequest& req, const std::string& peer, int64_t uid, int64_t pid) {
  Request r;
  r.method = std::string(req.method_string());
  r.target = std::string(req.target());
  std::string_view t = req.target();
  size_t q = t.find('?');
  std::string_view path = t.substr(0, q);
  // An absolute-form target ("http://host/path") is reduced to its path.
  if (!path.empty() && path.front() != '/') {
    size_t scheme = path.find("://");
    if (scheme != std::string_view::npos) {
      size_t slash = path.find('/', scheme + 3);
      path = slash == std::string_view::npos ? std::string_view("/") : path.substr(slash);
    }
  }
  r.path = PercentDecode(path);
  if (q != std::string_view::npos) r.query = std::string(t.substr(q + 1));
  for (const auto& f : req) {
    r.headers.push_back({std::string(f.name_string()), std::string(f.value())});
  }
  r.body = req.body();
  r.peer = peer;
  r.peer_uid = uid;
  r.peer_pid = pid;
  return r;
}

void ServeHTTP(std::unique_ptr<ServerCore::Slot> slot, Socket socket, std::string peer,
               int64_t peer_uid, int64_t peer_pid) {
  auto conn = std::make_shared<HttpConn>(std::move(slot), std::move(socket), std::move(peer),
                                         peer_uid, peer_pid);
  conn->Run();
}

}  // namespace quillmoor::net::detail
