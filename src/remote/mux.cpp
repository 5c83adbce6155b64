// The tunnel's stream multiplexer: frames in and out of the WebSocket, and
// one pump per stream between its frames and the local end of a stream pair.
#include "remote/mux.h"

#include <sys/socket.h>

#include <array>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/write.hpp>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "net/http.h"

namespace quillmoor::remote {
namespace {

namespace asio = boost::asio;

constexpr uint8_t kVersion = 2;
constexpr uint8_t kCmdOpen = 0;
constexpr uint8_t kCmdClose = 1;
constexpr uint8_t kCmdData = 2;
constexpr uint8_t kCmdNop = 3;
constexpr uint8_t kCmdUpdate = 4;
constexpr size_t kHeader = 8;

// Writes the low byte first whatever the host's byte order: 0x01020304 goes out as 04 03 02 01.
void put32(char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}
uint32_t get32(const char* p) {
  uint32_t v = 0;
  // The cast to uint8_t comes first because a plain char may be signed, and a byte from 0x80 up
  // would otherwise spread ones over the higher bits.
  for (int i = 0; i < 4; ++i) v |= uint32_t(static_cast<uint8_t>(p[i])) << (8 * i);
  return v;
}

// Builds a whole frame in one string, so a single Send carries header and payload together. The
// length field has two bytes, so a payload must not exceed 65535 bytes; the default max_frame of
// 32768 keeps to that.
std::string frame(uint8_t cmd, uint32_t sid, std::string_view payload = {}) {
  std::string f(kHeader + payload.size(), '\0');
  f[0] = static_cast<char>(kVersion);
  f[1] = static_cast<char>(cmd);
  f[2] = static_cast<char>(payload.size() & 0xff);
  f[3] = static_cast<char>((payload.size() >> 8) & 0xff);
  put32(f.data() + 4, sid);
  if (!payload.empty()) std::memcpy(f.data() + kHeader, payload.data(), payload.size());
  return f;
}

// The state of one stream, guarded by the session's mu_. Completion handlers hold it by
// shared_ptr, so rbuf and the front of in outlive an operation in flight even after the session
// has dropped the stream.
struct Stream {
  Stream(asio::io_context& ctx, uint32_t id) : id(id), desc(ctx), rbuf(new char[65536]) {}
  uint32_t id;
  asio::posix::stream_descriptor desc;
  std::unique_ptr<char[]> rbuf;
  // Input from the peer not yet written to the local end.
  std::deque<std::string> in;
  // The sum of the sizes in the in queue, including the chunk being written; the session's
  // buffered_ holds the same sum over its streams.
  size_t in_bytes = 0;
  bool writing = false;
  bool write_dead = false;  // the local end stopped taking input
  bool shut_wr = false;
  uint32_t consumed = 0;  // bytes of input written to the local end (wraps)
  uint32_t last_update = 0;
  bool updated = false;
  // Output to the peer.
  uint32_t sent = 0;
  // The peer's latest window update: its running count of bytes read, and how far sent may run
  // ahead of that count.
  uint32_t peer_consumed = 0;
  uint32_t peer_window = 0;
  bool reading = false;  // a read or the send of its frame is in flight
  // Set when startRead finds no room in the window; the next update for the stream clears it and
  // starts reading again.
  bool waiting_window = false;
  bool local_eof = false;
  bool fin_sent = false;
  bool fin_received = false;
};

// Runs one read and one write loop per stream, each restarted by its own completion: startRead,
// onRead, send and back, and startWrite, onWrite and back. The loops, the timers and the WebSocket
// callbacks take mu_ before they touch shared state, and check ended_ before starting new work.
class Session final : public MuxSession, public std::enable_shared_from_this<Session> {
 public:
  Session(net::IoPool& pool, std::shared_ptr<net::WebSocket> ws, MuxOptions opts,
          OnStream on_stream, OnEnd on_end)
      : pool_(pool),
        ws_(std::move(ws)),
        opts_(opts),
        on_stream_(std::move(on_stream)),
        on_end_(std::move(on_end)) {}

  void begin() {
    // The session owns ws_, so callbacks holding a strong pointer would keep the two alive through
    // each other.
    std::weak_ptr<Session> w = weak_from_this();
    ws_->Start(
        [w](std::string_view data, bool) {
          if (auto s = w.lock()) s->onMessage(data);
        },
        [w](int code, std::string reason) {
          if (auto s = w.lock()) {
            s->end(MuxEnd{.kind = MuxEnd::kPeerClosed, .code = code, .reason = std::move(reason)});
          }
        });
    // The socket is already running here, so the session may have ended before the timers are
    // armed; their callbacks then stop at the ended_ check.
    std::lock_guard lk(mu_);
    armKeepalive();
    armCheck();
  }

  void Close() override { end(MuxEnd{.kind = MuxEnd::kClosedHere}); }

  size_t Streams() const override {
    std::lock_guard lk(mu_);
    return streams_.size();
  }

 private:
  // A timer fires once, so the callback arms the next one. An interval of zero or less turns
  // keep-alives off.
  void armKeepalive() {
    if (opts_.keepalive_interval.count() <= 0) return;
    std::weak_ptr<Session> w = weak_from_this();
    keepalive_ = net::After(pool_, opts_.keepalive_interval, [w] {
      auto s = w.lock();
      if (!s) return;
      std::lock_guard lk(s->mu_);
      if (s->ended_) return;
      s->send(frame(kCmdNop, 0), nullptr);
      s->armKeepalive();
    });
  }

  // Each round asks whether a message came since the last one. With the default 45 seconds, a peer
  // last heard at second 1 passes the check at 45, which clears heard_, and is found silent at 90.
  void armCheck() {
    if (opts_.keepalive_timeout.count() <= 0) return;
    std::weak_ptr<Session> w = weak_from_this();
    check_ = net::After(pool_, opts_.keepalive_timeout, [w] {
      auto s = w.lock();
      if (!s) return;
      bool silent = false;
      {
        std::lock_guard lk(s->mu_);
        if (s->ended_) return;
        // Input held back because the buffer is full says nothing of the
        // peer: its frames wait in the socket.
        silent = !s->heard_ && !s->paused_;
        s->heard_ = false;
        if (!silent) s->armCheck();
      }
      if (silent) s->end(MuxEnd{.kind = MuxEnd::kSilent});
    });
  }

  // Under mu_. done, when set, runs once the frame is written (true) or the
  // tunnel ended (false), possibly at once.
  void send(std::string f, std::function<void(bool)> done) {
    ws_->Send(true, std::move(f), std::move(done));
  }

  // Parses as many whole frames as have arrived; a message may hold several frames or part of one.
  // The rest stays in pending_ for the next message.
  void onMessage(std::string_view data) {
    std::vector<base::UniqueFd> opened;
    bool bad = false;
    {
      std::lock_guard lk(mu_);
      if (ended_) return;
      heard_ = true;
      pending_.append(data);
      size_t off = 0;
      while (pending_.size() - off >= kHeader) {
        const char* h = pending_.data() + off;
        const uint8_t ver = static_cast<uint8_t>(h[0]);
        const uint8_t cmd = static_cast<uint8_t>(h[1]);
        const size_t len = static_cast<uint8_t>(h[2]) | (size_t(static_cast<uint8_t>(h[3])) << 8);
        const uint32_t sid = get32(h + 4);
        // Checked on the header alone, so a bad frame ends the session without waiting for its
        // payload. Open, close and keep-alive carry none, and an update has exactly two 32-bit
        // numbers.
        if (ver != kVersion || cmd > kCmdUpdate ||
            ((cmd == kCmdOpen || cmd == kCmdClose || cmd == kCmdNop) && len != 0) ||
            (cmd == kCmdUpdate && len != 8)) {
          bad = true;
          break;
        }
        // With 10 bytes buffered and a length of 5, the frame needs 13, so it waits with off still
        // at its header.
        if (pending_.size() - off < kHeader + len) break;
        std::string_view payload(h + kHeader, len);
        off += kHeader + len;
        switch (cmd) {
          case kCmdOpen:
            if (auto fd = openStream(sid)) opened.push_back(std::move(*fd));
            break;
          case kCmdClose:
            finReceived(sid);
            break;
          case kCmdData:
            data_in(sid, payload);
            break;
          case kCmdUpdate:
            update(sid, get32(payload.data()), get32(payload.data() + 4));
            break;
          default:
            break;
        }
      }
      // Erased once after the loop, because h and payload point into pending_ while frames are
      // handled.
      pending_.erase(0, off);
    }
    if (bad) {
      end(MuxEnd{.kind = MuxEnd::kProtocol});
      return;
    }
    // Streams are handed out after mu_ is released, so the callback does not hold up the session's
    // other threads.
    for (auto& fd : opened) on_stream_(std::move(fd));
  }

  std::optional<base::UniqueFd> openStream(uint32_t sid) {
    // A second open for an id in use is ignored, and the existing stream goes on.
    if (streams_.contains(sid)) return std::nullopt;
    auto pair = net::StreamPair();
    if (!pair) {
      // The peer believes the stream is open, so a failure here is answered with a close.
      send(frame(kCmdClose, sid), nullptr);
      return std::nullopt;
    }
    auto st = std::make_shared<Stream>(pool_.context(), sid);
    boost::system::error_code ec;
    st->desc.assign(pair->second.release(), ec);
    if (ec) {
      send(frame(kCmdClose, sid), nullptr);
      return std::nullopt;
    }
    // Holds until the peer's first window update replaces it.
    st->peer_window = static_cast<uint32_t>(opts_.initial_peer_window);
    streams_[sid] = st;
    startRead(st);
    return std::move(pair->first);
  }

  void data_in(uint32_t sid, std::string_view payload) {
    auto it = streams_.find(sid);
    if (it == streams_.end() || payload.empty()) return;
    auto& st = it->second;
    // Input after the peer's close, or for a local end that no longer takes any, is dropped before
    // it can count against the receive buffer.
    if (st->write_dead || st->fin_received) return;
    st->in.emplace_back(payload);
    st->in_bytes += payload.size();
    buffered_ += payload.size();
    // paused_ makes this one PauseReading per crossing; onWrite resumes once buffered_ is below
    // the limit again.
    if (buffered_ >= opts_.receive_buffer && !paused_) {
      paused_ = true;
      ws_->PauseReading();
    }
    startWrite(st);
  }

  void update(uint32_t sid, uint32_t consumed, uint32_t window) {
    auto it = streams_.find(sid);
    if (it == streams_.end()) return;
    auto& st = it->second;
    st->peer_consumed = consumed;
    st->peer_window = window;
    if (st->waiting_window) {
      st->waiting_window = false;
      startRead(st);
    }
  }

  void finReceived(uint32_t sid) {
    auto it = streams_.find(sid);
    if (it == streams_.end()) return;
    // A copy, not a reference into the map, because maybeRemove may erase the entry.
    auto st = it->second;
    st->fin_received = true;
    startWrite(st);  // shuts the local end's input once what is buffered is written
    maybeRemove(st);
  }

  // Starts a read only if the stream has none in flight and the peer's window has room, and reads
  // no more than that room. With 200000 bytes sent, none consumed and a window of 262144, the room
  // is 62144, so max_frame cuts the read to 32768. max_frame must also fit the 65536 bytes of
  // rbuf.
  void startRead(const std::shared_ptr<Stream>& st) {
    if (ended_ || st->reading || st->local_eof) return;
    // The unsigned difference stays right when the counters wrap: sent 5 and consumed 4294967290
    // give 11 bytes in flight.
    const int64_t inflight = static_cast<int32_t>(st->sent - st->peer_consumed);
    const int64_t room = int64_t(st->peer_window) - inflight;
    if (room <= 0) {
      st->waiting_window = true;
      return;
    }
    const size_t n = std::min<size_t>(size_t(room), opts_.max_frame);
    st->reading = true;
    // This strong pointer keeps the session alive while a read is pending; end closes the
    // descriptor, which completes the read.
    auto self = shared_from_this();
    st->desc.async_read_some(asio::buffer(st->rbuf.get(), n),
                             [self, st](boost::system::error_code ec, size_t got) {
                               self->onRead(st, ec, got);
                             });
  }

  void onRead(const std::shared_ptr<Stream>& st, boost::system::error_code ec, size_t got) {
    std::lock_guard lk(mu_);
    st->reading = false;
    if (ended_) return;
    // End of input and a read error are treated alike: the peer is told that no more data comes.
    if (ec || got == 0) {
      st->local_eof = true;
      sendFin(st);
      maybeRemove(st);
      return;
    }
    st->sent += static_cast<uint32_t>(got);
    st->reading = true;  // until the frame is written: one frame in flight per stream
    std::weak_ptr<Session> w = weak_from_this();
    send(frame(kCmdData, st->id, std::string_view(st->rbuf.get(), got)), [w, st](bool ok) {
      auto self = w.lock();
      if (!self) return;
      std::lock_guard lk(self->mu_);
      st->reading = false;
      // The tunnel has ended, so another read would have nowhere to send its bytes.
      if (!ok) return;
      self->startRead(st);
      self->maybeRemove(st);
    });
  }

  // Writes one chunk at a time. When the queue is empty and the peer has closed, it shuts down the
  // sending side once, so the local end reads every buffered byte before it sees end of file.
  void startWrite(const std::shared_ptr<Stream>& st) {
    if (ended_ || st->writing || st->write_dead) return;
    if (st->in.empty()) {
      if (st->fin_received && !st->shut_wr) {
        st->shut_wr = true;
        ::shutdown(st->desc.native_handle(), SHUT_WR);
      }
      return;
    }
    st->writing = true;
    auto self = shared_from_this();
    // The buffer refers to the string at the front, which must stay there until onWrite; data_in
    // only appends, and a deque keeps references to its elements valid then.
    asio::async_write(st->desc, asio::buffer(st->in.front()),
                      [self, st](boost::system::error_code ec, size_t n) {
                        self->onWrite(st, ec, n);
                      });
  }

  void onWrite(const std::shared_ptr<Stream>& st, boost::system::error_code ec, size_t n) {
    std::lock_guard lk(mu_);
    st->writing = false;
    // end has already set buffered_ to zero, so subtracting this chunk would wrap it round.
    if (ended_) return;
    const size_t front = st->in.front().size();
    st->in.pop_front();
    st->in_bytes -= front;
    buffered_ -= front;
    if (ec) {
      // The local end is gone: what it has not taken is dropped, and the
      // peer hears the stream is closed.
      st->write_dead = true;
      buffered_ -= st->in_bytes;
      st->in.clear();
      st->in_bytes = 0;
      sendFin(st);
    } else {
      st->consumed += static_cast<uint32_t>(n);
      // The first write reports at once, so the peer learns the real window early; after that a
      // report goes out per half buffer, 524288 bytes by default, rather than per write.
      if (!st->updated || st->consumed - st->last_update >= opts_.stream_buffer / 2) {
        st->updated = true;
        st->last_update = st->consumed;
        std::string p(8, '\0');
        put32(p.data(), st->consumed);
        put32(p.data() + 4, static_cast<uint32_t>(opts_.stream_buffer));
        send(frame(kCmdUpdate, st->id, p), nullptr);
      }
    }
    if (paused_ && buffered_ < opts_.receive_buffer) {
      paused_ = false;
      ws_->ResumeReading();
    }
    startWrite(st);
    maybeRemove(st);
  }

  void sendFin(const std::shared_ptr<Stream>& st) {
    if (st->fin_sent) return;
    st->fin_sent = true;
    send(frame(kCmdClose, st->id), nullptr);
  }

  // Drops a stream once both sides have sent a close, its input is written or discarded, and no
  // operation is in flight. Each event that can complete this set calls it, since they come in no
  // fixed order.
  void maybeRemove(const std::shared_ptr<Stream>& st) {
    const bool out_done = st->local_eof || st->write_dead;
    const bool in_done = st->write_dead || (st->fin_received && st->in.empty());
    if (!st->fin_sent || !st->fin_received || !out_done || !in_done || st->writing || st->reading) {
      return;
    }
    auto it = streams_.find(st->id);
    // The id may by now belong to a newer stream, which a late completion of the old one must not
    // remove.
    if (it == streams_.end() || it->second != st) return;
    boost::system::error_code ec;
    st->desc.close(ec);
    streams_.erase(it);
  }

  // The first call decides the reason and later ones return at ended_. Closing the descriptors
  // makes pending reads and writes complete, and their handlers then see ended_ and stop.
  void end(MuxEnd why) {
    OnEnd cb;
    {
      std::lock_guard lk(mu_);
      if (ended_) return;
      ended_ = true;
      if (keepalive_) keepalive_->Cancel();
      if (check_) check_->Cancel();
      for (auto& [id, st] : streams_) {
        boost::system::error_code ec;
        st->desc.close(ec);
      }
      streams_.clear();
      buffered_ = 0;
      cb = std::move(on_end_);
    }
    if (cb) {
      // Posted rather than called, so on_end never runs inside Close or another caller's stack.
      pool_.Post([cb = std::move(cb), why = std::move(why)]() mutable { cb(std::move(why)); });
    }
  }

  net::IoPool& pool_;
  std::shared_ptr<net::WebSocket> ws_;
  const MuxOptions opts_;
  OnStream on_stream_;
  // recursive: a send's completion may run inside the send when the tunnel
  // has already ended.
  mutable std::recursive_mutex mu_;
  OnEnd on_end_;
  bool ended_ = false;
  bool heard_ = false;
  bool paused_ = false;
  size_t buffered_ = 0;
  std::string pending_;
  std::map<uint32_t, std::shared_ptr<Stream>> streams_;
  std::unique_ptr<net::PoolTimer> keepalive_, check_;
};

}  // namespace

std::shared_ptr<MuxSession> MuxSession::Start(net::IoPool& pool,
                                              std::shared_ptr<net::WebSocket> ws, MuxOptions opts,
                                              OnStream on_stream, OnEnd on_end) {
  auto s = std::make_shared<Session>(pool, std::move(ws), opts, std::move(on_stream),
                                     std::move(on_end));
  s->begin();
  return s;
}

}  // namespace quillmoor::remote
