// An accepted WebSocket: a read loop that hands whole messages to the owner,
// and one queue through which every outgoing frame (data, ping, close) is
// written in order, so senders on any thread never touch the stream.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <climits>
#include <deque>
#include <mutex>
#include <vector>

#include "base/errorlog.h"
#include "net/beast_ops.h"

namespace quillmoor::net::detail {

namespace {

namespace websocket = boost::beast::websocket;

// How long a close may take (the peer not reading, or not answering the
// close frame) before the connection is simply dropped.
constexpr std::chrono::seconds kCloseGrace{5};
// The longest frame SendNow writes on the caller's thread: the answer to
// typing is short, and a long frame would seldom go out whole.
constexpr size_t kDirectMost = 16 * 1024;

// The header of an unmasked, unfragmented frame (a server's) of n bytes.
std::string frameHeader(bool binary, size_t n) {
  std::string h;
  h.push_back(static_cast<char>(binary ? 0x82 : 0x81));
  if (n < 126) {
    h.push_back(static_cast<char>(n));
  } else if (n <= 0xffff) {
    h.push_back(static_cast<char>(126));
    for (int shift = 8; shift >= 0; shift -= 8) h.push_back(static_cast<char>(n >> shift));
  } else {
    h.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8) {
      h.push_back(static_cast<char>(static_cast<uint64_t>(n) >> shift));
    }
  }
  return h;
}

class WsConn : public WebSocket, public Closable, public std::enable_shared_from_this<WsConn> {
 public:
  WsConn(std::unique_ptr<ServerCore::Slot> slot, Socket socket, BeastRequest req, Request plain)
      : slot_(std::move(slot)),
        core_(slot_->core()),
        ws_(std::move(socket)),
        close_timer_(ws_.get_executor()),
        ping_timer_(ws_.get_executor()),
        pong_timer_(ws_.get_executor()),
        write_timer_(ws_.get_executor()),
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
    // A message goes out as one frame: cut into 4 KiB frames, a terminal's
    // bulk output costs a header and a write for every few kilobytes.
    ws_.auto_fragment(false);
    asio::dispatch(ws_.get_executor(), [self = shared_from_this()] {
      WsAccept(self->ws_, self->req_, [self](error_code ec) { self->OnAccepted(ec); });
    });
  }

  void SetLiveness(WsLiveness l) override {
    std::lock_guard lk(mu_);
    liveness_ = l;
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
      {
        std::lock_guard lk(self->mu_);
        self->live_ = self->liveness_;
        self->fd_ = beast::get_lowest_layer(self->ws_).native_handle();
        self->direct_ok_ = true;
      }
      if (self->live_.unsent_limit > 0) self->LimitUnsent(self->live_.unsent_limit);
      std::weak_ptr<WsConn> weak = self;
      self->ws_.control_callback([weak](websocket::frame_type kind, beast::string_view) {
        // Runs inside the read, on the strand.
        auto c = weak.lock();
        if (!c) return;
        if (kind == websocket::frame_type::pong) {
          c->awaiting_pong_ = false;
          return;
        }
        c->PeerControl(kind == websocket::frame_type::close);
      });
      self->ArmPing();
      self->Read();
    });
  }

  void SendText(std::string data) override { Enqueue({Kind::kText, std::move(data), 0, nullptr}); }
  void SendBinary(std::string data) override {
    Enqueue({Kind::kBinary, std::move(data), 0, nullptr});
  }
  void Send(bool binary, std::string data, std::function<void(bool)> done) override {
    Enqueue({binary ? Kind::kBinary : Kind::kText, std::move(data), 0, std::move(done)});
  }
  void SendNow(bool binary, std::string data, std::function<void(bool)> done) override {
    Out o{binary ? Kind::kBinary : Kind::kText, std::move(data), 0, std::move(done)};
    if (o.data.size() > kDirectMost) return Enqueue(std::move(o));
    std::unique_lock lk(mu_);
    if (gone_ || close_queued_ || writing_ || !direct_ok_) return EnqueueLocked(lk, std::move(o));
    std::string frame = frameHeader(binary, o.data.size());
    frame += o.data;
    const ssize_t n = ::send(fd_, frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n == static_cast<ssize_t>(frame.size())) {
      ++writes_finished_;
      last_write_done_.store(std::chrono::steady_clock::now().time_since_epoch().count());
      lk.unlock();
      if (o.done) Tell(o.done, true);
      return;
    }
    // Nothing went out (the connection is full, or failed: its next write
    // says so): the frame is queued as any other.
    if (n <= 0) return EnqueueLocked(lk, std::move(o));
    // Part of it went out: the rest goes first, on the strand, and nothing of
    // the peer's control frames may be answered in between (PeerControl).
    o.kind = Kind::kRest;
    o.data = frame.substr(static_cast<size_t>(n));
    rest_pending_ = true;
    EnqueueLocked(lk, std::move(o));
  }
  size_t Queued() const override { return queued_.load(); }
  void Ping() override { Enqueue({Kind::kPing, {}, 0, nullptr}); }

  void PauseReading() override { paused_.store(true); }
  void ResumeReading() override {
    if (!paused_.exchange(false)) return;
    asio::post(ws_.get_executor(), [self = shared_from_this()] {
      if (self->ended_ || !self->started_ || self->reading_ || self->paused_.load()) return;
      self->Read();
    });
  }

  void Close(uint16_t code, std::string reason) override {
    Enqueue({Kind::kClose, std::move(reason), code, nullptr});
    asio::post(ws_.get_executor(), [self = shared_from_this()] {
      if (self->ended_ || self->close_armed_) return;
      self->close_armed_ = true;
      self->close_timer_.expires_after(kCloseGrace);
      self->close_timer_.async_wait([self](error_code ec) {
        if (!ec) self->Finish(1006, "");
      });
    });
  }

  bool Post(std::function<void()> fn) override {
    asio::post(ws_.get_executor(), std::move(fn));
    return true;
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
  // kRest: the end of a frame SendNow wrote in part, as it goes on the wire.
  enum class Kind { kText, kBinary, kRest, kPing, kClose };
  struct Out {
    Kind kind;
    std::string data;
    uint16_t code = 0;
    std::function<void(bool)> done;
  };

  void OnAccepted(error_code ec) {
    req_ = {};
    if (ec || core_->closed()) return Finish(1006, "");
    try {
      core_->handlers.ws_open(shared_from_this(), plain_);
    } catch (...) {
      base::LogPanic("opening a WebSocket for " + plain_.path, base::CurrentExceptionText());
      Finish(1011, "");
    }
    plain_ = {};
  }

  void Read() {
    reading_ = true;
    WsRead(ws_, rbuf_, [self = shared_from_this()](error_code ec, size_t) {
      self->reading_ = false;
      if (ec) {
        if (ec == websocket::error::closed) return self->FinishWithPeerReason(1005);
        // While our own close is under way its completion tells how it ended.
        if (self->close_in_flight_) return;
        return self->Finish(1006, "");
      }
      {
        // The answers to the peer's control frames read with this message
        // are written: frames may go out from the senders' threads again.
        std::lock_guard lk(self->mu_);
        self->direct_ok_ = !self->peer_closed_;
      }
      auto d = self->rbuf_.data();
      std::string_view msg(static_cast<const char*>(d.data()), d.size());
      try {
        if (self->on_message_) self->on_message_(msg, self->ws_.got_binary());
      } catch (...) {
        base::LogPanic("handling a WebSocket message", base::CurrentExceptionText());
        return self->Finish(1011, "");
      }
      self->rbuf_.consume(self->rbuf_.size());
      // A paused socket reads again from ResumeReading.
      if (!self->ended_ && !self->paused_.load()) self->Read();
    });
  }

  // The peer's unread bytes the system may hold (see WsLiveness). Best
  // effort: a connection that is not TCP keeps the system's own rule.
  void LimitUnsent(size_t bytes) {
    const int n = static_cast<int>(std::min<size_t>(bytes, INT_MAX));
    (void)::setsockopt(ws_.next_layer().native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &n,
                       sizeof n);
  }

  // ---- Keepalive (strand only) ----

  void ArmPing() {
    if (ended_ || live_.ping_interval.count() <= 0) return;
    ping_timer_.expires_after(live_.ping_interval);
    ping_timer_.async_wait([self = shared_from_this()](error_code ec) {
      if (!ec) self->PingTick();
    });
  }

  bool Writing() const {
    const std::chrono::steady_clock::time_point last{
        std::chrono::steady_clock::duration(last_write_done_.load())};
    return data_in_flight_ || std::chrono::steady_clock::now() - last < live_.ping_interval;
  }

  // The peer sent a ping or a close (strand only, inside the read): Beast
  // answers it itself, writing to the connection past the send queue, so
  // SendNow writes nothing more until the read is over (then the answer has
  // gone). The rest of a frame still waiting would be cut by the answer: the
  // connection ends instead (the window reconnects).
  void PeerControl(bool close) {
    bool cut = false;
    {
      std::lock_guard lk(mu_);
      direct_ok_ = false;
      peer_closed_ = peer_closed_ || close;
      cut = rest_pending_;
    }
    if (cut) Finish(1006, "");
  }

  void PingTick() {
    if (ended_) return;
    if (!(live_.quiet_while_writing && Writing()) && !awaiting_pong_) {
      awaiting_pong_ = true;
      finished_at_ping_ = writes_finished_;
      Enqueue({Kind::kPing, {}, 0, nullptr});
      ArmPong(live_.pong_timeout);
    }
    ArmPing();
  }

  void ArmPong(std::chrono::milliseconds d) {
    if (d.count() <= 0) return;
    uint64_t gen = ++pong_gen_;
    pong_timer_.expires_after(d);
    pong_timer_.async_wait([self = shared_from_this(), gen](error_code ec) {
      if (!ec && gen == self->pong_gen_) self->PongDue();
    });
  }

  void PongDue() {
    if (ended_ || !awaiting_pong_) return;
    // Not reading: the pong may be waiting unread behind our own pause.
    if (paused_.load() || !reading_) return ArmPong(live_.pong_timeout);
    if (live_.quiet_while_writing && (data_in_flight_ || writes_finished_ != finished_at_ping_)) {
      awaiting_pong_ = false;
      return;
    }
    Finish(1006, "");
  }

  // Finishes with the code and reason of the close frame the peer sent, or
  // with fallback when its frame carried no code.
  void FinishWithPeerReason(int fallback) {
    auto r = ws_.reason();
    if (r.code == websocket::close_code::none) return Finish(fallback, "");
    return Finish(r.code, std::string(r.reason.data(), r.reason.size()));
  }

  void Enqueue(Out o) {
    std::unique_lock lk(mu_);
    EnqueueLocked(lk, std::move(o));
  }

  // Queues o with mu_ held by lk, and lets it go.
  void EnqueueLocked(std::unique_lock<std::mutex>& lk, Out o) {
    size_t n = o.kind == Kind::kClose ? 0 : o.data.size();
    if (gone_ || close_queued_) {
      lk.unlock();
      if (o.done) o.done(false);
      return;
    }
    if (o.kind == Kind::kClose) close_queued_ = true;
    queued_ += n;
    queue_.push_back(std::move(o));
    if (writing_) return;
    writing_ = true;
    lk.unlock();
    // On the socket's own thread (a sender running there, see Post) the frame
    // goes out at once; from any other thread the write is handed over.
    asio::dispatch(ws_.get_executor(), [self = shared_from_this()] { self->WriteNext(); });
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
      if (self->cur_.kind == Kind::kRest) {
        std::lock_guard lk(self->mu_);
        self->rest_pending_ = false;
      }
      if (self->cur_.kind == Kind::kText || self->cur_.kind == Kind::kBinary ||
          self->cur_.kind == Kind::kRest) {
        self->data_in_flight_ = false;
        if (!ec) {
          ++self->writes_finished_;
          self->last_write_done_.store(std::chrono::steady_clock::now().time_since_epoch().count());
        }
      }
      if (auto d = std::move(self->cur_.done)) {
        self->cur_.done = nullptr;
        self->Tell(d, !ec);
      }
      if (ec) return self->Finish(1006, "");
      self->WriteNext();
    };
    switch (cur_.kind) {
      case Kind::kText:
      case Kind::kBinary:
      case Kind::kRest:
        data_in_flight_ = true;
        write_started_ = std::chrono::steady_clock::now();
        if (live_.write_limit.count() > 0 && !write_timer_armed_) {
          ArmWriteLimit(write_started_ + live_.write_limit);
        }
        if (cur_.kind == Kind::kRest) {
          SocketWrite(beast::get_lowest_layer(ws_), cur_.data, done);
        } else {
          WsWrite(ws_, cur_.kind == Kind::kBinary, cur_.data, done);
        }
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

  // The write limit's timer (strand only). Setting a timer costs system calls
  // and a wake-up of another I/O thread, too much to pay for every frame, so
  // it is set once and, when it goes off, looks at the write in flight then:
  // that one ends the connection once it has taken the limit, else the timer
  // is set again for that write's own deadline.
  void ArmWriteLimit(std::chrono::steady_clock::time_point at) {
    write_timer_armed_ = true;
    write_timer_.expires_at(at);
    write_timer_.async_wait([self = shared_from_this()](error_code ec) {
      self->write_timer_armed_ = false;
      if (ec || self->ended_ || !self->data_in_flight_) return;
      const auto due = self->write_started_ + self->live_.write_limit;
      if (std::chrono::steady_clock::now() >= due) return self->Finish(1006, "");
      self->ArmWriteLimit(due);
    });
  }

  // Runs a send's completion; a throw in it is the owner's fault, not the socket's.
  static void Tell(const std::function<void(bool)>& d, bool ok) {
    try {
      d(ok);
    } catch (...) {
      base::LogPanic("finishing a WebSocket write", base::CurrentExceptionText());
    }
  }

  // Ends the connection once, whatever ended it, and tells the owner.
  void Finish(int code, std::string reason) {
    if (!ended_) {
      ended_ = true;
      close_code_ = code;
      close_reason_ = std::move(reason);
      close_timer_.cancel();
      ping_timer_.cancel();
      pong_timer_.cancel();
      write_timer_.cancel();
      std::deque<Out> unsent;
      {
        std::lock_guard lk(mu_);
        gone_ = true;
        unsent.swap(queue_);
        queued_ = 0;
      }
      for (Out& o : unsent) {
        if (o.done) Tell(o.done, false);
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
    } catch (...) {
      base::LogPanic("closing a WebSocket", base::CurrentExceptionText());
    }
  }

  std::unique_ptr<ServerCore::Slot> slot_;
  std::shared_ptr<ServerCore> core_;
  WsStream ws_;
  asio::steady_timer close_timer_;
  asio::steady_timer ping_timer_;
  asio::steady_timer pong_timer_;
  asio::steady_timer write_timer_;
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
  Out cur_{Kind::kText, {}, 0, nullptr};
  WsLiveness live_;
  bool reading_ = false;
  bool awaiting_pong_ = false;
  bool data_in_flight_ = false;
  std::atomic<uint64_t> writes_finished_{0};  // SendNow counts too
  uint64_t finished_at_ping_ = 0;
  uint64_t pong_gen_ = 0;
  bool write_timer_armed_ = false;
  std::chrono::steady_clock::time_point write_started_{};
  // steady_clock ticks; SendNow sets it too.
  std::atomic<std::chrono::steady_clock::rep> last_write_done_{0};
  std::atomic<bool> paused_{false};

  // The send queue, shared with senders on any thread.
  std::mutex mu_;
  std::deque<Out> queue_;
  bool writing_ = false;
  bool gone_ = false;
  bool close_queued_ = false;
  // SendNow may write on the caller's thread: the socket started and Beast
  // is not answering a control frame of the peer's.
  bool direct_ok_ = false;
  bool peer_closed_ = false;   // the peer sent a close
  bool rest_pending_ = false;  // the rest of a frame SendNow began waits
  int fd_ = -1;                // the connection's descriptor, set by Start
  std::atomic<size_t> queued_{0};
  WsLiveness liveness_;  // as set, taken by Start
};

}  // namespace

void AcceptWebSocket(std::unique_ptr<ServerCore::Slot> slot, Socket socket, BeastRequest req,
                     Request plain) {
  auto c = std::make_shared<WsConn>(std::move(slot), std::move(socket), std::move(req),
                                    std::move(plain));
  c->Handshake();
}

}  // namespace quillmoor::net::detail
