// An accepted WebSocket: a read loop that hands whole messages to the owner,
// and one queue through which every outgoing frame (data, ping, close) is
// written in order, so senders on any thread never touch the stream.
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <deque>
#include <mutex>

#include "net/beast_ops.h"

namespace quillmoor::net::detail {

namespace {

namespace websocket = boost::beast::websocket;

// How long a close may take (the peer not reading, or not answering the
// close frame) before the connection is simply dropped.
constexpr std::chrono::seconds kCloseGrace{5};

class WsConn : public WebSocket, public Closable, public std::enable_shared_from_this<WsConn> {
 public:
  WsConn(std::unique_ptr<ServerCore::Slot> slot, Socket socket, BeastRequest req, Request plain)
      : slot_(std::move(slot)),
        core_(slot_->core()),
        ws_(std::move(socket)),
        close_timer_(ws_.get_executor()),
        req_(std::move(req)),
        plain_(std::move(plain)) {}

  void Handshake() {
    slot_->Retarget(weak_from_this());
    websocket::stream_base::timeout t{};
    t.handshake_timeout = std::chrono::seconds(10);
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
    ws_.read_message_max(core_->opts.ws_max_message);
    asio::dispatch(ws_.get_executor(), [self = shared_from_this()] {
      WsAccept(self->ws_, self->req_, [self](error_code ec) { self->OnAccepted(ec); });
    });
  }

  void Start(std::function<void(std::string_view, bool)> on_message,
             std::function<void(int, std::string)> on_close) override {
    asio::post(ws_.get_executor(), [self = shared_from_this(), m = std::move(on_message),
                                    c = std::move(on_close)]() mutable {
      if (self->started_) return;
      self->started_ = true;
      self->on_message_ = std::move(m);
      self->on_close_ = std::move(c);
      if (self->ended_) return self->ReportClose();
      self->Read();
    });
  }

  void SendText(std::string data) override { Enqueue({Kind::kText, std::move(data)}); }
  void SendBinary(std::string data) override { Enqueue({Kind::kBinary, std::move(data)}); }
  size_t Queued() const override { return queued_.load(); }
  void Ping() override { Enqueue({Kind::kPing, {}}); }

  void Close(uint16_t code, std::string reason) override {
    Enqueue({Kind::kClose, std::move(reason), code});
    asio::post(ws_.get_executor(), [self = shared_from_this()] {
      if (self->ended_ || self->close_armed_) return;
      self->close_armed_ = true;
      self->close_timer_.expires_after(kCloseGrace);
      self->close_timer_.async_wait([self](error_code ec) {
        if (!ec) self->Finish(1006, "");
      });
    });
  }

  void Drop() override {
    asio::post(ws_.get_executor(), [self = shared_from_this()] { self->Finish(1006, ""); });
  }

  void Shutdown(bool graceful) override {
    if (graceful) {
      Close(static_cast<uint16_t>(websocket::close_code::going_away), "");
    } else {
      Drop();
    }
  }

 private:
  enum class Kind { kText, kBinary, kPing, kClose };
  struct Out {
    Kind kind;
    std::string data;
    uint16_t code = 0;
  };

  void OnAccepted(error_code ec) {
    req_ = {};
    if (ec || core_->closed()) return Finish(1006, "");
    try {
      core_->handlers.ws_open(shared_from_this(), plain_);
    } catch (const std::exception& e) {
      fmt::print(stderr, "panic: net: WebSocket open for {}: {}\n", plain_.path, e.what());
      Finish(1011, "");
    }
    plain_ = {};
  }

  void Read() {
    WsRead(ws_, rbuf_, [self = shared_from_this()](error_code ec, size_t) {
      if (ec) {
        if (ec == websocket::error::closed) return self->FinishWithPeerReason(1005);
        // While our own close is under way its completion tells how it ended.
        if (self->close_in_flight_) return;
        return self->Finish(1006, "");
      }
      auto d = self->rbuf_.data();
      std::string_view msg(static_cast<const char*>(d.data()), d.size());
      try {
        if (self->on_message_) self->on_message_(msg, self->ws_.got_binary());
      } catch (const std::exception& e) {
        fmt::print(stderr, "panic: net: WebSocket message: {}\n", e.what());
        return self->Finish(1011, "");
      }
      self->rbuf_.consume(self->rbuf_.size());
      if (!self->ended_) self->Read();
    });
  }

  // Finishes with the code and reason of the close frame the peer sent, or
  // with fallback when its frame carried no code.
  void FinishWithPeerReason(int fallback) {
    auto r = ws_.reason();
    if (r.code == websocket::close_code::none) return Finish(fallback, "");
    return Finish(r.code, std::string(r.reason.data(), r.reason.size()));
  }

  void Enqueue(Out o) {
    size_t n = o.kind == Kind::kClose ? 0 : o.data.size();
    {
      std::lock_guard lk(mu_);
      if (gone_ || close_queued_) return;
      if (o.kind == Kind::kClose) close_queued_ = true;
      queued_ += n;
      queue_.push_back(std::move(o));
      if (writing_) return;
      writing_ = true;
    }
    asio::post(ws_.get_executor(), [self = shared_from_this()] { self->WriteNext(); });
  }

  void WriteNext() {
    {
      std::lock_guard lk(mu_);
      if (queue_.empty() || gone_) {
        writing_ = false;
        return;
      }
      cur_ = std::move(queue_.front());
      queue_.pop_front();
    }
    auto done = [self = shared_from_this()](error_code ec, size_t = 0) {
      {
        std::lock_guard lk(self->mu_);
        if (!self->gone_ && self->cur_.kind != Kind::kClose)
          self->queued_ -= self->cur_.data.size();
      }
      if (ec) return self->Finish(1006, "");
      self->WriteNext();
    };
    switch (cur_.kind) {
      case Kind::kText:
      case Kind::kBinary:
        WsWrite(ws_, cur_.kind == Kind::kBinary, cur_.data, done);
        break;
      case Kind::kPing:
        WsPing(ws_, [done](error_code ec) { done(ec); });
        break;
      case Kind::kClose:
        // The read loop sees the peer's answering close frame and finishes;
        // without a read loop the close itself ends the connection.
        close_in_flight_ = true;
        WsClose(ws_, cur_.code, cur_.data, [self = shared_from_this()](error_code ec) {
          self->close_in_flight_ = false;
          {
            std::lock_guard lk(self->mu_);
            self->writing_ = false;
          }
          if (ec) return self->Finish(1006, "");
          self->FinishWithPeerReason(self->cur_.code);
        });
        break;
    }
  }

  // Ends the connection once, whatever ended it, and tells the owner.
  void Finish(int code, std::string reason) {
    if (!ended_) {
      ended_ = true;
      close_code_ = code;
      close_reason_ = std::move(reason);
      close_timer_.cancel();
      {
        std::lock_guard lk(mu_);
        gone_ = true;
        queue_.clear();
        queued_ = 0;
      }
      error_code ec;
      auto& sock = beast::get_lowest_layer(ws_);
      sock.shutdown(Socket::shutdown_both, ec);
      sock.close(ec);
    }
    if (started_) ReportClose();
    // Released last: a server closing waits for this, and no callback may
    // run after its close returns.
    slot_.reset();
  }

  void ReportClose() {
    auto cb = std::move(on_close_);
    on_close_ = nullptr;
    on_message_ = nullptr;
    if (!cb) return;
    try {
      cb(close_code_, close_reason_);
    } catch (const std::exception& e) {
      fmt::print(stderr, "panic: net: WebSocket close: {}\n", e.what());
    }
  }

  std::unique_ptr<ServerCore::Slot> slot_;
  std::shared_ptr<ServerCore> core_;
  WsStream ws_;
  asio::steady_timer close_timer_;
  BeastRequest req_;
  Request plain_;
  beast::flat_buffer rbuf_;

  // Strand-only state.
  std::function<void(std::string_view, bool)> on_message_;
  std::function<void(int, std::string)> on_close_;
  bool started_ = false;
  bool ended_ = false;
  bool close_armed_ = false;
  bool close_in_flight_ = false;
  int close_code_ = 1006;
  std::string close_reason_;
  Out cur_{Kind::kText, {}};

  // The send queue, shared with senders on any thread.
  std::mutex mu_;
  std::deque<Out> queue_;
  bool writing_ = false;
  bool gone_ = false;
  bool close_queued_ = false;
  std::atomic<size_t> queued_{0};
};

}  // namespace

void AcceptWebSocket(std::unique_ptr<ServerCore::Slot> slot, Socket socket, BeastRequest req,
                     Request plain) {
  auto c = std::make_shared<WsConn>(std::move(slot), std::move(socket), std::move(req),
                                    std::move(plain));
  c->Handshake();
}

}  // namespace quillmoor::net::detail
