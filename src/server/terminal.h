// The terminal stream: the /ws/pty WebSocket that carries one pane's output to
// one window and the window's typing back.
//
// A window opens one socket per terminal pane it shows. The hub answers with
// a JSON header frame (when the window asked for one with `from`), the part
// of the pane's scrollback ring the window does not hold yet, then live
// output, coalesced for 8 ms into frames of at most 256 KiB (64 KiB through
// the relay). The socket follows the pane across restarts: when the program
// exits it waits for the pane's next session and continues after a terminal
// reset frame (the workspace tells the stream when a pane's terminal changes;
// nothing polls). Typing arrives as binary frames, focus and resize notices as
// JSON text frames; several windows on one pane share one terminal size (see
// termsize.h).
//
// Every pane output chunk is shared by all subscribers (session::Chunk); a
// window that reads too slowly is dropped by the session's bounded subscriber
// rule and reconnects from its offset, so a slow window never slows the pane
// or the other windows.
//
// Keepalive and back-pressure: the socket pings every 30 s while no output
// flows and ends when a pong is 15 s late (output written meanwhile forgives
// it); a frame not written in 15 s ends it too. The stream hands the socket
// one batch of output at a time and takes no more until the socket has written
// it (woken by the write's completion, never polling), and the system holds
// at most 16 KiB of output the window has not taken, so a window that stops
// reading soon costs no wake-ups however busy its pane is. The typing of every
// window on a pane goes through one queue and each frame is written whole, so
// two windows typing into a program that is not reading never mix the bytes
// of their frames. Typing a program does not take stops the socket reading
// once 256 of its frames wait, and reading resumes when half are written:
// nothing typed is lost and the window is never cut off for typing fast.
//
// No socket has a thread of its own: the stream is a state machine stepped on
// the I/O pool, in turn with the socket's own callbacks, so that its frames
// are written without a further hop (woken by the pane's output queue, write
// completions, timers and the command loop's answers), and output that
// answers typing is stepped and written at once on the pane's thread that
// read it when the socket has nothing else to write (WebSocket::SendNow).
// Typing is written to the pane's terminal without waiting and the rest once
// the terminal has room (a wait on the I/O pool), and the hub's posts to the
// command loop, which may wait for room there, run in order on the worker
// pool.
//
// The window server calls Check before the upgrade (it answers the refusals
// as plain HTTP) and Accept after it:
//
//   if (auto refusal = hub.Check(req, win)) return *refusal;   // ws_check
//   hub.Accept(ws, req, win);                                    // ws_open
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "net/http.h"
#include "server/control.h"
#include "server/window.h"

namespace quillmoor::base {
class WorkerPool;
}  // namespace quillmoor::base

namespace quillmoor::session {
class Session;
}  // namespace quillmoor::session

namespace quillmoor::workspace {
class Workspace;
}  // namespace quillmoor::workspace

namespace quillmoor::session {
class Session;
enum InputSource : int;
}  // namespace quillmoor::session

namespace quillmoor::server {

class Loop;

// What the terminal stream needs of the workspace. Every call runs on the
// command loop.
class TermPanes {
 public:
  struct Found {
    bool found = false;
    bool structured = false;
    std::shared_ptr<session::Session> session;  // none while the pane has no session
  };
  virtual ~TermPanes() = default;
  virtual Found PaneSession(const std::string& pane) = 0;
  // Resizes the pane's terminal within the pane size bounds; nothing for a
  // pane that is gone.
  virtual void ResizePaneTerminal(const std::string& pane, int cols, int rows) = 0;
  // Called once by the hub: changed is then told, on the command loop, each
  // time a pane's terminal changes (a new session started, the pane went),
  // so that a socket waiting for a pane's next session looks again then and
  // never polls.
  virtual void WatchTerminals(std::function<void(const std::string& pane)> changed) = 0;
};

// The terminal stream's view of the live workspace (the workspace must
// outlive it).
std::shared_ptr<TermPanes> WorkspaceTermPanes(workspace::Workspace& ws);

// Terminal bytes that are the terminal answering its program (cursor and
// status reports, focus reports, mode reports, DCS/OSC/PM/APC strings), not
// typing.
bool isTerminalReply(std::string_view b);

struct TermOptions {
  Loop* loop = nullptr;              // required
  net::IoPool* pool = nullptr;       // required: the streams, their timers and waits
  // The hub's posts to the command loop and log lines run here, in order.
  // Null: a pool of one thread of the hub's own.
  base::WorkerPool* workers = nullptr;
  std::shared_ptr<TermPanes> panes;  // required
  // Asks for a state push (relay viewer records changed). May be empty.
  std::function<void()> wake;
  // The access-table entry of a relay device; nullopt when the device is not
  // in the table or the table cannot be read. Unset: no relay device has
  // access. A device missing from the table is given no access here, never
  // full access.
  std::function<std::optional<DeviceAccess>(const std::string& device)> device_access;
  // A relay window's terminal socket on a pane opened (open true, with its
  // device) or ended; serial numbers the socket among the open ones.
  std::function<void(const std::string& pane, uint64_t serial, const std::string& device,
                     bool open)>
      relay_socket;
  // A full relay device used the pane: its socket opened or ended, it typed
  // (not the terminal's own replies), or its terminal gained focus.
  std::function<void(const std::string& pane)> relay_use;
  // Appends one line to error.log. Unset: the state directory's error.log.
  std::function<void(const std::string& line)> log_line;
  base::Clock* clock = nullptr;  // null: the machine's clock
  // The wait for the pane lookup.
  std::chrono::milliseconds pane_lookup{5000};
};

class TermHub {
 public:
  static constexpr size_t kMaxMessage = 4 * 1024 * 1024;
  static constexpr size_t kBacklogFrame = 64 * 1024;
  static constexpr size_t kLiveFrame = 256 * 1024;
  static constexpr size_t kRelayLiveFrame = 64 * 1024;

  explicit TermHub(TermOptions opts);
  // Closes.
  ~TermHub();
  TermHub(const TermHub&) = delete;
  TermHub& operator=(const TermHub&) = delete;

  // The refusal of an upgrade request (the caller has checked the token):
  // 403 for a relay device that may not watch, 503 when the command loop
  // does not answer within the lookup time, 404 for no such pane, 409 for a
  // structured pane; nullopt to accept. Waits on the command loop (bounded
  // by the lookup time), so the caller runs it where it may wait.
  std::optional<net::Response> Check(const net::Request& req, const WindowInfo& win);
  // Serves an accepted socket; calls ws->Start.
  void Accept(std::shared_ptr<net::WebSocket> ws, const net::Request& req, const WindowInfo& win);
  // Tells the streams of a pane that its size marks may have changed (the
  // hub's own fits do this themselves).
  void SizeChanged(const std::string& pane);
  // Ends every socket with 1000 "pane closed" and waits (boundedly) for their
  // last steps and the hub's errands. The instance's typing still queued is
  // then written straight by whoever typed it (see TypeInto).
  void Close();

  // Types bytes into s's terminal through the queue the windows' typing goes
  // through, behind what is queued there, so that they never land inside a
  // frame the terminal took only in part; waits until they are written, and
  // gives the pane's refusal when its program has exited. A stop ends the
  // wait early and leaves the bytes queued. The function stays usable after
  // the hub is gone, then writing straight to the terminal.
  using Typist = std::function<base::Status(const std::shared_ptr<session::Session>& s,
                                            session::InputSource src, std::string bytes,
                                            std::stop_token stop)>;
  Typist TypeInto() const;

  // Open sockets (for tests and diagnostics).
  size_t Sockets() const;
  // Steps the streams have run so far, all sockets together: how often the
  // hub woke for output (for tests and diagnostics).
  uint64_t Steps() const;
  // Frames of typing queued for s's terminal, the one being written included
  // (for tests and diagnostics).
  size_t TypingQueued(const std::shared_ptr<session::Session>& s) const;
  // Sockets that read no more until their typing is written (for tests and
  // diagnostics).
  size_t TypingPaused() const;

 private:
  struct Core;
  std::unique_ptr<base::WorkerPool> own_workers_;  // before core_: outlives it
  std::shared_ptr<Core> core_;
};

}  // namespace quillmoor::server
