// The WebSocket client (ws_client.h): one connection is a state machine on
// its own strand of the I/O pool, over a plain or TLS stream whose Beast
// operations are compiled elsewhere (ws_client_stream.h). No thread of its
// own.
#include "net/ws_client.h"

#include <fmt/format.h>

#include <atomic>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/error.hpp>
#include <deque>
#include <mutex>
#include <optional>

#include "base/text.h"
#include "net/ws_client_stream.h"

namespace quillmoor::net {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using detail::error_code;
using Strand = asio::strand<asio::io_context::executor_type>;

// Turns a URL into a running WebSocket connection. DialWebSocket parses the address, loads a TLS
// context if the scheme asks for one and posts an Opening to a fresh strand, where look-up,
// connection, TLS and upgrade follow each other through completions until Done reports the result.
// A successful opening hands its stream, strand and TLS context to a ClientSocket, which reads
// nothing until Start has installed the callbacks. From then on reading, writing and pinging run
// side by side on the strand and end in Finish. Pending handlers hold shared pointers, which keep
// either object alive between steps.
struct Address {
  bool tls = false;
  std::string host;  // without brackets
  std::string port;
  std::string target;  // path and query, at least "/"
  std::string host_header;
};

std::optional<Address> parseAddress(const std::string& url) {
  Address a;
  std::string_view rest = url;
  auto scheme_end = rest.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  const std::string scheme = base::ToLowerASCII(rest.substr(0, scheme_end));
  if (scheme == "wss" || scheme == "https") {
    a.tls = true;
  } else if (scheme != "ws" && scheme != "http") {
    return std::nullopt;
  }
  rest.remove_prefix(scheme_end + 3);
  // A query or fragment may follow the host directly, so all three characters end the authority.
  // When none is found, path_at is npos and the whole rest becomes the authority.
  size_t path_at = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, path_at);
  std::string_view path = path_at == std::string_view::npos ? "" : rest.substr(path_at);
  if (auto hash = path.find('#'); hash != std::string_view::npos) path = path.substr(0, hash);
  // Credentials in the address are not sent anywhere.
  if (authority.find('@') != std::string_view::npos || authority.empty()) return std::nullopt;
  std::string_view host = authority, port;
  // An IPv6 address has colons of its own, so with brackets the port is looked for only after "]":
  // "[::1]:9000" gives host "::1" and port "9000", and "[::1]x" is rejected.
  if (authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return std::nullopt;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  a.host = std::string(host);
  a.port = port.empty() ? (a.tls ? "443" : "80") : std::string(port);
  a.target = path.empty() || path.front() == '?' ? "/" + std::string(path) : std::string(path);
  // The authority as written, brackets and port included, goes into the Host header, while the
  // bare host serves the look-up and the TLS check.
  a.host_header = std::string(authority);
  return a;
}

std::vector<Header> headersOf(const detail::WsResponse& res) {
  std::vector<Header> out;
  for (const auto& f : res) out.push_back({std::string(f.name_string()), std::string(f.value())});
  return out;
}

// The socket after the opening. Its state lives on the connection's strand,
// where every completion of its stream runs.
class ClientSocket : public WebSocket, public std::enable_shared_from_this<ClientSocket> {
 public:
  ClientSocket(std::unique_ptr<detail::ClientStream> ws, Strand strand,
               std::shared_ptr<ssl::context> tls)
      : tls_(std::move(tls)),
        ws_(std::move(ws)),
        strand_(std::move(strand)),
        ping_timer_(strand_),
        pong_timer_(strand_),
        write_timer_(strand_) {}

  // Pings every ping_interval and ends the connection when a pong is
  // pong_timeout late, or when a frame is not written within write_limit.
  // (The client keeps no unsent limit and pings while writing too.)
  void SetLiveness(WsLiveness live) override { live_ = live; }

  // The callbacks and flags belong to the strand, so they are set there, and before the first
  // read, so that no message arrives without its receiver in place.
  void Start(std::function<void(std::string_view data, bool binary)> on_message,
             std::function<void(int code, std::string reason)> on_close) override {
    asio::dispatch(strand_, [self = shared_from_this(), on_message = std::move(on_message),
                             on_close = std::move(on_close)]() mutable {
      self->on_message_ = std::move(on_message);
      self->on_close_ = std::move(on_close);
      self->started_ = true;
      if (self->Ended()) {
        // It ended before it was started (dropped, say): told now.
        if (auto told = std::move(self->on_close_)) told(self->end_code_, self->end_reason_);
        self->on_message_ = nullptr;
        return;
      }
      if (self->live_.pong_timeout.count() > 0) {
        // The stream keeps this callback and the socket owns the stream, so a shared pointer here
        // would be a cycle that frees neither.
        std::weak_ptr<ClientSocket> weak = self;
        self->ws_->OnPong([weak] {
          if (auto me = weak.lock()) {
            me->awaiting_pong_ = false;
            me->pong_timer_.cancel();
          }
        });
      }
      self->ArmPing();
      self->ReadNext();
    });
  }

  void SendText(std::string data) override { Send(false, std::move(data), nullptr); }
  void SendBinary(std::string data) override { Send(true, std::move(data), nullptr); }

  // Queues the frame under mu_ and leaves the writing to WriteNext on the strand. A done still set
  // after the lock means the connection had already ended: it is told false right here, on the
  // caller's thread, with mu_ released so that it may call Send or Queued itself.
  void Send(bool binary, std::string data, std::function<void(bool)> done) override {
    {
      std::lock_guard lk(mu_);
      if (!ended_) {
        queued_bytes_ += data.size();
        out_.push_back({binary, std::move(data), std::move(done)});
        // A moved-from std::function need not be empty, and the test below depends on it being so.
        done = nullptr;
      }
    }
    if (done) return done(false);
    asio::dispatch(strand_, [self = shared_from_this()] { self->WriteNext(); });
  }

  // A read already under way still delivers its message; the flag is looked at before the next
  // read starts.
  void PauseReading() override { paused_.store(true); }
  void ResumeReading() override {
    if (!paused_.exchange(false)) return;
    asio::dispatch(strand_, [self = shared_from_this()] {
      // Set only when ReadNext stopped at the pause. If pause and resume both fall within one
      // pending read, that read carries on by itself, and starting another would put two reads on
      // the stream at once, which Beast does not allow.
      if (self->read_waiting_) {
        self->read_waiting_ = false;
        self->ReadNext();
      }
    });
  }

  // Includes the frame being written, whose bytes come off when its write completes: with 100 and
  // 50 bytes sent, this gives 150 until the first is written, then 50.
  size_t Queued() const override {
    std::lock_guard lk(mu_);
    return queued_bytes_;
  }

  void Ping() override {
    asio::dispatch(strand_, [self = shared_from_this()] {
      // Beast takes one ping at a time, and pinging_ is shared with ArmPing to keep to that. A
      // ping asked for meanwhile is skipped, not queued. No pong deadline is set here.
      if (self->pinging_ || self->closing_ || self->Ended()) return;
      self->pinging_ = true;
      self->ws_->Ping([self](error_code) { self->pinging_ = false; });
    });
  }

  void Close(uint16_t code, std::string reason) override {
    asio::dispatch(strand_, [self = shared_from_this(), code, reason = std::move(reason)] {
      if (self->closing_ || self->Ended()) return;
      // From here WriteNext starts no further frame; those still queued are told false by Finish.
      // If the pending read ends first, its Finish call wins and the peer's code is reported
      // instead of ours.
      self->closing_ = true;
      self->ws_->Close(code, reason,
                       [self, code, reason](error_code) { self->Finish(code, reason); });
    });
  }

  void Drop() override {
    asio::dispatch(strand_, [self = shared_from_this()] {
      self->ws_->Cut();
      self->Finish(1006, "");
    });
  }

  bool Post(std::function<void()> fn) override {
    asio::post(strand_, std::move(fn));
    return true;
  }

 private:
  struct Frame {
    bool binary = false;
    std::string data;
    std::function<void(bool)> done;
  };

  bool Ended() const {
    std::lock_guard lk(mu_);
    return ended_;
  }

  // Sets one tick, which sets the next. With an interval of 10 s and a pong timeout of 25 s, an
  // unanswered ping sent at 10 s makes the ticks at 20 s and 30 s send nothing, and Dead runs at
  // 35 s. Had the pong come at 12 s, the tick at 20 s would ping again.
  void ArmPing() {
    if (live_.ping_interval.count() <= 0) return;
    ping_timer_.expires_after(live_.ping_interval);
    ping_timer_.async_wait([self = shared_from_this()](error_code ec) {
      // Finish cancels the timer, which arrives here as an error. Returning without a new tick
      // ends the chain and gives up its hold on the socket.
      if (ec || self->Ended() || self->closing_) return;
      // While a pong is awaited no other ping goes: its deadline stands.
      if (!self->pinging_ && !self->awaiting_pong_) {
        self->pinging_ = true;
        self->ws_->Ping([self](error_code) { self->pinging_ = false; });
        if (self->live_.pong_timeout.count() > 0) {
          self->awaiting_pong_ = true;
          self->pong_timer_.expires_after(self->live_.pong_timeout);
          self->pong_timer_.async_wait([self](error_code ec) {
            if (!ec) self->Dead();
          });
        }
      }
      self->ArmPing();
    });
  }

  // The peer went silent or stopped reading.
  void Dead() {
    ws_->Cut();
    Finish(1006, "");
  }

  void ReadNext() {
    if (Ended()) return;
    if (paused_.load()) {
      // Remembers that no read is pending, so that ResumeReading knows it has to start one.
      read_waiting_ = true;
      return;
    }
    // Beast appends to the buffer, so the message already delivered has to go first or the next
    // would arrive behind it.
    buf_.clear();
    ws_->Read(buf_, [self = shared_from_this()](error_code ec, size_t) { self->Read(ec); });
  }

  void Read(error_code ec) {
    if (ec) {
      // A peer that sends its close frame and drops the connection at once
      // fails the closing handshake's teardown (not connected, reset), yet
      // its code and reason arrived and are what the connection ended with.
      if (ec == websocket::error::closed || ws_->Reason().code != websocket::close_code::none) {
        const auto& r = ws_->Reason();
        // The protocol reserves 1005 for a close frame that carried no code, and 1006 for a
        // connection that ended without a close frame.
        return Finish(r.code == websocket::close_code::none ? 1005 : static_cast<int>(r.code),
                      std::string(r.reason.c_str()));
      }
      if (ec == websocket::error::message_too_big) {
        // Beast has told the server (1009); the connection is over here.
        ws_->Cut();
        return Finish(static_cast<int>(websocket::close_code::too_big), "");
      }
      return Finish(1006, "");
    }
    const auto data = buf_.cdata();
    if (on_message_) {
      // The view points into buf_, which ReadNext clears: a receiver that wants the bytes after it
      // returns has to copy them.
      on_message_(std::string_view(static_cast<const char*>(data.data()), data.size()),
                  ws_->GotBinary());
    }
    ReadNext();
  }

  // Sends one frame at a time, as Beast requires, and its completion calls it again until the
  // queue is empty. Calls from Send while a write is under way return at once, as that completion
  // will pick their frame up.
  void WriteNext() {
    if (writing_ || closing_) return;
    {
      std::lock_guard lk(mu_);
      if (ended_ || out_.empty()) return;
      // Write takes the data by reference, so the frame stays in a member until the completion has
      // run.
      cur_ = std::move(out_.front());
      out_.pop_front();
    }
    writing_ = true;
    if (live_.write_limit.count() > 0) {
      write_timer_.expires_after(live_.write_limit);
      write_timer_.async_wait([self = shared_from_this()](error_code ec) {
        if (!ec) self->Dead();
      });
    }
    ws_->Write(cur_.binary, cur_.data, [self = shared_from_this()](error_code ec, size_t) {
      self->writing_ = false;
      self->write_timer_.cancel();
      // The frame leaves cur_ before done is called: done may call Send, which on this strand can
      // run WriteNext inside the call and put the next frame into cur_.
      Frame done = std::move(self->cur_);
      {
        std::lock_guard lk(self->mu_);
        self->queued_bytes_ -= done.data.size();
      }
      if (done.done) done.done(!ec);
      if (ec) return self->Finish(1006, "");
      self->WriteNext();
    });
  }

  // Once: the connection is over; what waits to be sent is told so.
  void Finish(int code, std::string reason) {
    std::deque<Frame> left;
    {
      std::lock_guard lk(mu_);
      // Several endings can meet here, such as a failed read after Drop has cut the stream; the
      // first one decides the code and reason.
      if (ended_) return;
      ended_ = true;
      // Emptied under the same lock that sets ended_, so a Send lands either in this batch or in
      // its own refusal, and its done is not lost between the two.
      left.swap(out_);
    }
    // Makes pending stream operations fail. A frame being written is not in the batch: its own
    // completion reports it.
    ws_->Cut();
    ping_timer_.cancel();
    pong_timer_.cancel();
    write_timer_.cancel();
    for (Frame& f : left) {
      if (f.done) f.done(false);
    }
    // Kept for a Start that comes after the end, which reports them then.
    end_code_ = code;
    end_reason_ = reason;
    if (!started_) return;  // Start tells
    // The callbacks are let go here, and with them whatever they captured, which may include this
    // socket.
    auto told = std::move(on_close_);
    on_message_ = nullptr;
    if (told) told(code, std::move(reason));
  }

  // Members are destroyed in reverse order, so this has to stay declared before ws_.
  std::shared_ptr<ssl::context> tls_;  // outlives the stream that uses it
  std::unique_ptr<detail::ClientStream> ws_;
  Strand strand_;
  std::function<void(std::string_view, bool)> on_message_;
  std::function<void(int, std::string)> on_close_;
  beast::flat_buffer buf_;
  std::atomic<bool> paused_{false};
  WsLiveness live_;  // set before Start
  asio::steady_timer ping_timer_, pong_timer_, write_timer_;

  // On the strand.
  bool started_ = false;
  bool read_waiting_ = false;
  bool writing_ = false;
  bool pinging_ = false;
  bool awaiting_pong_ = false;
  bool closing_ = false;
  Frame cur_;
  int end_code_ = 1006;
  std::string end_reason_;

  mutable std::mutex mu_;  // guards out_, queued_bytes_, ended_
  std::deque<Frame> out_;
  size_t queued_bytes_ = 0;
  bool ended_ = false;
};

// One opening: look-up, connection, TLS, upgrade, under one time limit, on
// the connection's strand.
class Opening : public std::enable_shared_from_this<Opening> {
 public:
  Opening(WsDialOptions opts, Address addr, std::function<void(WsDialResult)> done,
          std::shared_ptr<ssl::context> tls, Strand strand, std::stop_token stop)
      : opts_(std::move(opts)),
        addr_(std::move(addr)),
        done_(std::move(done)),
        strand_(std::move(strand)),
        tls_(std::move(tls)),
        socket_(strand_),
        resolver_(strand_),
        timer_(strand_),
        stop_(std::move(stop)) {}

  // Has to run after construction, since shared_from_this needs an owning shared pointer. Starts
  // the time limit, the stop watch and the look-up; the first two only set a flag and call Abort,
  // and the step that fails from it reports the end.
  void Begin() {
    auto self = shared_from_this();
    timer_.expires_after(opts_.limit);
    timer_.async_wait(asio::bind_executor(strand_, [self](error_code ec) {
      if (ec || !self->done_) return;
      self->timed_out_ = true;
      self->Abort();
    }));
    // A stop callback runs on the thread that requests the stop, or right inside emplace if the
    // stop came earlier, so it does nothing but post to the strand.
    stop_cb_.emplace(stop_, [self] {
      asio::post(self->strand_, [self] {
        if (!self->done_) return;
        self->stopped_ = true;
        self->Abort();
      });
    });
    resolver_.async_resolve(addr_.host, addr_.port,
                            asio::bind_executor(strand_, [self](error_code ec, auto results) {
                              self->Resolved(ec, std::move(results));
                            }));
  }

 private:
  // Covers whichever step is under way: the look-up, the connection while socket_ still holds it,
  // or the stream that took the socket over.
  void Abort() {
    resolver_.cancel();
    error_code ignored;
    socket_.close(ignored);
    if (ws_) ws_->Cut();
  }

  void Resolved(error_code ec, tcp::resolver::results_type results) {
    if (ec) return Fail(WsDialFailure::kTransport, "look up " + addr_.host, ec);
    asio::async_connect(socket_, results,
                        asio::bind_executor(strand_, [self = shared_from_this()](
                                                         error_code ec, const tcp::endpoint&) {
                          self->Connected(ec);
                        }));
  }

  void Connected(error_code ec) {
    if (ec) return Fail(WsDialFailure::kTransport, "connect to " + addr_.host_header, ec);
    // The connection may succeed just before Abort runs, with its completion already queued; the
    // flags catch that. ec holds no error then, but Fail goes by the flags first.
    if (timed_out_ || stopped_) return Fail(WsDialFailure::kTransport, "connect", ec);
    error_code ignored;
    socket_.set_option(tcp::no_delay(true), ignored);
    detail::Socket s(std::move(socket_));
    ws_ = tls_ ? detail::TlsClientStream(std::move(s), *tls_)
               : detail::PlainClientStream(std::move(s));
    ws_->Secure(addr_.host, [self = shared_from_this()](error_code ec) {
      if (ec) return self->Fail(WsDialFailure::kTransport, "TLS with " + self->addr_.host, ec);
      self->Upgrade();
    });
  }

  void Upgrade() {
    std::vector<Header> headers = opts_.headers;
    std::string offered;
    for (const std::string& p : opts_.subprotocols) {
      if (!offered.empty()) offered += ", ";
      offered += p;
    }
    // Subprotocols "a" and "b" go out as one header, "a, b"; with none to offer the header is left
    // out.
    if (!offered.empty()) headers.push_back({"Sec-WebSocket-Protocol", offered});
    ws_->Upgrade(res_, addr_.host_header, addr_.target, std::move(headers), opts_.max_message,
                 [self = shared_from_this()](error_code ec) { self->Upgraded(ec); });
  }

  void Upgraded(error_code ec) {
    // An answer such as 403 becomes a refusal with its status, headers and shortened body. One
    // that says 101 yet fails the handshake's checks goes on to the transport failure below.
    if (ec == websocket::error::upgrade_declined && res_.result_int() != 101) {
      WsDialError e;
      e.kind = WsDialFailure::kRefused;
      e.status = res_.result_int();
      e.reason = std::string(res_.reason());
      e.headers = headersOf(res_);
      e.body = res_.body().substr(0, opts_.max_refusal_body);
      e.error =
          base::Errorf("it answered {} {} rather than opening the WebSocket", e.status, e.reason);
      return Done(std::unexpected(std::move(e)));
    }
    if (ec) return Fail(WsDialFailure::kTransport, "open the WebSocket", ec);
    WsDialed d;
    d.subprotocol = std::string(res_[http::field::sec_websocket_protocol]);
    d.headers = headersOf(res_);
    // The socket takes over the same strand, which the stream's completions already run on, and a
    // share of the TLS context the stream refers to.
    d.socket = std::make_shared<ClientSocket>(std::move(ws_), strand_, tls_);
    Done(std::move(d));
  }

  // After Abort the failing step reports just a cancelled operation, so the flags are asked first
  // and name the real cause. If both are set, the timeout wins.
  void Fail(WsDialFailure kind, const std::string& what, error_code ec) {
    WsDialError e;
    if (timed_out_) {
      e.kind = WsDialFailure::kTimeout;
      e.error = base::Errorf("no answer within {}", base::FormatDuration(opts_.limit));
    } else if (stopped_) {
      e.kind = WsDialFailure::kTransport;
      e.error = base::Error::New("the opening was stopped");
    } else {
      e.kind = kind;
      e.error = base::Errorf("{}: {}", what, ec.message());
    }
    Done(std::unexpected(std::move(e)));
  }

  void Done(WsDialResult r) {
    timer_.cancel();
    // The stop callback holds a shared pointer to this object, which holds the callback; resetting
    // it breaks that cycle.
    stop_cb_.reset();
    // With done_ moved out, a timeout or stop that was already queued finds it empty and returns.
    if (auto done = std::move(done_)) done(std::move(r));
  }

  WsDialOptions opts_;
  Address addr_;
  std::function<void(WsDialResult)> done_;
  Strand strand_;
  std::shared_ptr<ssl::context> tls_;  // null for a plain connection
  tcp::socket socket_;
  std::unique_ptr<detail::ClientStream> ws_;
  tcp::resolver resolver_;
  asio::steady_timer timer_;
  detail::WsResponse res_;
  std::stop_token stop_;
  std::optional<std::stop_callback<std::function<void()>>> stop_cb_;
  bool timed_out_ = false;
  bool stopped_ = false;
};

}  // namespace

void DialWebSocket(IoPool& pool, WsDialOptions opts, std::function<void(WsDialResult)> done,
                   std::stop_token stop) {
  // Takes done away from the enclosing function, so it can be used once and the caller has to
  // return after it. The failure is posted to the pool, so done does not run inside DialWebSocket.
  auto fail_soon = [&pool, &done](WsDialFailure kind, base::Error err) {
    WsDialError e;
    e.kind = kind;
    e.error = std::move(err);
    pool.Post([done = std::move(done), e = std::move(e)]() mutable { done(std::unexpected(e)); });
  };
  std::optional<Address> addr = parseAddress(opts.url);
  if (!addr) {
    return fail_soon(WsDialFailure::kBadAddress,
                     base::Errorf("{} is not a WebSocket address", base::Quote(opts.url)));
  }
  std::shared_ptr<ssl::context> tls;
  if (addr->tls) {
    error_code ec;
    tls = detail::TlsClientContext(opts.ca_file, ec);
    if (!tls) {
      return fail_soon(WsDialFailure::kTransport, base::Errorf("set up TLS: {}", ec.message()));
    }
  }
  Strand strand = asio::make_strand(pool.context());
  auto op = std::make_shared<Opening>(std::move(opts), std::move(*addr), std::move(done),
                                      std::move(tls), strand, std::move(stop));
  // Begin is posted so that its work, like the steps after it, runs on the strand; the handler's
  // op keeps the opening alive until Begin's own handlers hold it.
  asio::post(strand, [op] { op->Begin(); });
}

}  // namespace quillmoor::net
