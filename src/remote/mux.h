// The tunnel's stream multiplexer, on the accepting side: the relay opens
// streams over one WebSocket, and each one is handed out as one end of a
// connected pair of byte streams whose other end the session pumps, so the
// window server serves it as it serves an accepted connection.
//
// Frames (both directions) are an 8-byte header, version 2, command (open,
// close, data, keep-alive, window update), little-endian payload length and
// stream id, then the payload. Flow control is per stream: the sender keeps
// what it has written minus what the peer has read within the peer's window,
// and the receiver reports what it has read; a stream whose reader is slow
// stops its own sender, never the tunnel. Only when the input buffered over
// all streams reaches the session's receive buffer does the session stop
// reading the tunnel until streams consume data.
//
//   auto mux = remote::MuxSession::Start(pool, socket, {}, on_stream, on_end);
//   ... on_stream(base::UniqueFd stream) for every stream the relay opens ...
//   mux->Close();
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "base/fs.h"

namespace quillmoor::net {
class IoPool;
class WebSocket;
}  // namespace quillmoor::net

namespace quillmoor::remote {

struct MuxOptions {
  std::chrono::milliseconds keepalive_interval{15'000};
  std::chrono::milliseconds keepalive_timeout{45'000};
  size_t max_frame = 32'768;
  size_t receive_buffer = 4'194'304;
  size_t stream_buffer = 1'048'576;
  size_t initial_peer_window = 262'144;
};

// How a session ended.
struct MuxEnd {
  enum Kind {
    kClosedHere,  // Close was called
    kPeerClosed,  // the WebSocket ended: code and reason as it closed
    kSilent,      // no frame from the peer within a keep-alive period
    kProtocol,    // a frame this side does not understand
  } kind = kClosedHere;
  int code = 0;
  std::string reason{};
};

class MuxSession {
 public:
  using OnStream = std::function<void(base::UniqueFd stream)>;
  using OnEnd = std::function<void(MuxEnd)>;

  // Starts reading the socket (which must not have been started). on_stream
  // runs on an I/O thread for each stream the peer opens; on_end runs once,
  // on an I/O thread, when the session has ended, after which no stream is
  // handed out.
  static std::shared_ptr<MuxSession> Start(net::IoPool& pool, std::shared_ptr<net::WebSocket> ws,
                                           MuxOptions opts, OnStream on_stream, OnEnd on_end);
  virtual ~MuxSession() = default;
  // Ends every stream and the session (the WebSocket stays the caller's to
  // close); idempotent.
  virtual void Close() = 0;
  // Streams open now.
  virtual size_t Streams() const = 0;
};

}  // namespace quillmoor::remote
