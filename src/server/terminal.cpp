#include "server/terminal.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/errorlog.h"
#include "base/worker_pool.h"
#include "base/json.h"
#include "base/text.h"
#include "server/loop.h"
#include "server/output_pace.h"
#include "server/termsize.h"
#include "session/session.h"
#include "store/store.h"

namespace quillmoor::server {

using namespace std::chrono_literals;

namespace {

constexpr auto kWriteLimit = 15s;
constexpr auto kPingInterval = 30s;
constexpr auto kPingTimeout = 15s;
constexpr auto kSettle = 120ms;
constexpr auto kRepaintGap = 100ms;
constexpr auto kUnsizedWait = 500ms;
// Typing frames waiting for the pane's terminal to take them, at which the
// socket stops reading until half have been written: a window that types
// into a program that does not read is slowed, never cut off.
constexpr size_t kInputFrames = 256;
// The same in bytes: a frame may hold up to 4 MiB, so the frames alone would
// let a window hold a gigabyte of typing.
constexpr size_t kInputBytes = 1 << 20;
// Output the system may hold for a window that has not taken it yet. Past it
// the socket's write waits, and with it the stream: a window that stops
// reading is seen as such after this much, not after the system's send
// buffer (megabytes on loopback) has filled, which until then would take
// every batch of a busy pane at once and wake the stream for the next. Output
// to a window that reads leaves as it is written, so for it the limit seldom
// comes into play.
constexpr size_t kUnsentLimit = 16 * 1024;
// How long Close waits for the streams' last steps and the hub's errands.
constexpr auto kCloseWait = 5s;

// The process-wide socket counter: the first socket gets 1.
std::atomic<uint64_t> g_socket_counter{0};

// The top of each of the hub's threads: whatever escapes is reported as a
// panic and the thread carries on or ends cleanly.
void Guarded(std::string_view label, const std::function<void()>& fn) {
  try {
    fn();
  } catch (...) {
    try {
      base::LogPanic(label, base::CurrentExceptionText());
    } catch (...) {
    }
  }
}

// Typing written at once, waiting as long as the terminal is full.
base::Status writeStraight(session::Session& s, session::InputSource src, std::string_view bytes) {
  auto n = s.WriteFrom(src, bytes);
  if (!n) return base::Unexpected(n.error());
  return base::Ok();
}

}  // namespace

bool isTerminalReply(std::string_view b) {
  if (b.size() < 3 || b[0] != '\x1b') return false;
  const char second = b[1];
  if (second == 'P' || second == ']' || second == '^' || second == '_') return true;
  if (second != '[') return false;
  const char last = b.back();
  if (last == 'R' || last == 'c' || last == 'n' || last == 't') return true;
  if ((last == 'I' || last == 'O') && b.size() == 3) return true;
  if (last == 'y' && b.find('$') != std::string_view::npos) return true;
  return false;
}

struct Conn;

// The typing on its way into one session's terminal, from every window on the
// pane, in the order it arrived. Frames are written whole and one after
// another: a frame the terminal takes only in part holds the queue until the
// rest is in, so two windows typing into a program that does not read never
// interleave their bytes. Written from whichever thread queued or found room
// (under mu, never waiting); a full terminal is waited for on the I/O pool.
struct PaneInput {
  // Typing the instance queued (no window), waited for by whoever typed it:
  // told once the bytes are written or why not, or handed back with what is
  // left of them when the hub closes, to be written straight.
  struct Typed {
    std::mutex mu;
    std::condition_variable_any cv;
    std::optional<base::Status> st;
    std::optional<std::string> rest;

    void Settle(base::Status s) {
      std::lock_guard lk(mu);
      st = std::move(s);
      cv.notify_all();
    }
    void HandBack(std::string left) {
      std::lock_guard lk(mu);
      rest = std::move(left);
      cv.notify_all();
    }
  };
  struct Frame {
    std::string bytes;
    std::weak_ptr<Conn> from;
    uint64_t gen = 0;  // the window's in_gen when it was queued
    session::InputSource src = session::InputUser;
    std::shared_ptr<Typed> typed;  // the instance's typing only
  };
  std::weak_ptr<session::Session> s;
  std::mutex mu;  // taken after a Conn's in_mu and the hub's mu
  std::deque<Frame> q;
  size_t off = 0;      // bytes of the front frame already written
  bool noted = false;  // the front frame was already counted as typing
  bool closed = false;  // the hub closed: nothing more is queued here
  std::unique_ptr<net::PoolTimer> wait;  // waiting for room in the terminal
};

// One socket. Its stream is a small state machine run on the I/O pool, one
// step at a time (run): woken by the pane's output queue, the socket's write
// completions, its timers, the command loop's answers and size changes; no
// thread of its own waits for anything.
struct Conn : std::enable_shared_from_this<Conn> {
  uint64_t num = 0;
  std::string pane;
  std::shared_ptr<net::WebSocket> ws;
  WindowKind kind;
  size_t live_limit = TermHub::kLiveFrame;
  bool has_from = false;
  int64_t from = 0;
  int64_t epoch = 0;
  bool want_sizes = false;

  // The socket's context: every task of the socket stops when it is cancelled.
  std::stop_source stop;

  // Typing (see kInputFrames). Frames typed before the pane's lookup
  // answered wait here (in_early); after it they go to the pane's queue
  // (in_pane), which every window on the pane shares. in_count counts this
  // window's frames not yet written, in either place; frames queued for an
  // earlier session of the pane carry an older in_gen and no longer count.
  std::mutex in_mu;
  std::deque<std::string> in_early;
  std::shared_ptr<PaneInput> in_pane;
  bool in_known = false;  // the lookup answered: in_pane is the pane's queue (none: no program)
  size_t in_count = 0;
  size_t in_bytes = 0;  // the bytes of those frames
  uint64_t in_gen = 0;
  bool in_paused = false;
  bool in_done = false;

  // Output bytes handed to the socket and not yet written. The stream hands
  // over one batch at a time and, while some of it waits (awaiting), takes no
  // more output: the completion of the batch's last write wakes it. A window
  // that stops reading thus costs no wake-ups while its pane prints; what the
  // pane prints meanwhile waits in the subscription, whose bound decides when
  // the window is cut off (it reconnects from its offset).
  std::mutex out_mu;
  size_t out_bytes = 0;
  bool awaiting = false;

  std::atomic<bool> armed{false};     // repaint armed for the current subscription
  std::atomic<bool> settling{false};  // a resize settle timer runs
  std::atomic<bool> close_sent{false};
  std::atomic<bool> kicked{false};  // a size change to look at
  // Guards the window's size record against reports that arrive while the
  // socket ends: none is recorded after the record was dropped.
  std::mutex sizes_mu;
  bool sizes_done = false;

  // Runs the stream's steps one at a time: a poke while a step runs asks for
  // one more run after it.
  std::mutex sched_mu;
  bool scheduled = false;
  bool again = false;

  // The stream, touched only by its steps (under step_mu).
  enum class Phase { kStart, kLooking, kStreaming, kWaitRestart, kDone };
  std::mutex step_mu;
  Phase phase = Phase::kStart;
  bool restarting = false;  // the lookup in flight waits for a next session
  bool first = true;
  std::shared_ptr<session::Session> s;
  session::Subscription sub;
  std::optional<SizeFeed> feed;
  std::string pending;  // output gathered for the next frame
  OutputPace pace;
  std::optional<OutputPace::Time> step_due;  // when the armed step timer ends a gathering
  // The session's typed writes when output last went (OutputPace::Sent), for
  // the pane's thread to tell output that answers typing (runHere).
  std::atomic<int64_t> typed_sent{-1};

  std::mutex mu;  // guards what follows
  std::optional<TermPanes::Found> looked;  // the command loop's answer
  uint64_t looked_change = 0;              // the pane's change count it was read at
  std::unique_ptr<net::PoolTimer> settle_timer;
  std::unique_ptr<net::PoolTimer> unsized_timer;
  std::unique_ptr<net::PoolTimer> step_timer;  // the end of a gathering

  void setStepTimer(std::unique_ptr<net::PoolTimer> t) {
    std::lock_guard lk(mu);
    if (!stop.stop_requested()) step_timer = std::move(t);
  }
  void stopTimers() {
    std::unique_ptr<net::PoolTimer> a;
    std::unique_ptr<net::PoolTimer> b;
    std::unique_ptr<net::PoolTimer> d;
    {
      std::lock_guard lk(mu);
      a = std::move(settle_timer);
      b = std::move(unsized_timer);
      d = std::move(step_timer);
    }
  }
};

struct TermHub::Core : std::enable_shared_from_this<TermHub::Core> {
  explicit Core(TermOptions o)
      : opts(std::move(o)),
        clock(opts.clock ? *opts.clock : base::RealClock()),
        notes(clock, [this](std::string line) { logLine(std::move(line)); }) {}

  TermOptions opts;
  base::Clock& clock;
  ViewerSizes sizes;
  SizeNotes notes;
  // The hub's own errands (posts to the loop, which may wait for room, and
  // log lines), in order, on the worker pool.
  std::shared_ptr<base::WorkerPool::Sequence> errands;

  mutable std::mutex mu;  // guards what follows; taken before a Conn's mu
  bool closed = false;
  std::map<uint64_t, std::shared_ptr<Conn>> conns;
  std::map<std::string, std::unique_ptr<net::PoolTimer>> repaint_timers;
  // Each session's typing queue, shared by the windows on its pane (taken
  // after a Conn's in_mu); it lives while a window holds it.
  std::map<const session::Session*, std::weak_ptr<PaneInput>> inputs;
  // How often each pane's terminal changed (a session started, the pane
  // went), as the workspace tells it on the command loop.
  std::map<std::string, uint64_t> changes;
  std::condition_variable conns_cv;  // a socket left conns
  std::atomic<uint64_t> steps{0};    // stream steps run, every socket together

  bool isClosed() const {
    std::lock_guard lk(mu);
    return closed;
  }

  // Hands fn to the hub's errands: never blocks the caller (an I/O thread).
  void background(std::function<void()> fn) {
    (void)errands->Post([wc = weak_from_this(), fn = std::move(fn)] {
      if (auto core = wc.lock()) Guarded("running a terminal hub job", fn);
    });
  }

  // Posts fn to the command loop from the hub's errands.
  void postToLoop(std::function<void()> fn) {
    background([this, fn = std::move(fn)]() mutable {
      if (!isClosed()) (void)opts.loop->Post(std::move(fn));
    });
  }

  void logLine(std::string line) {
    background([this, line = std::move(line)] {
      if (opts.log_line) {
        opts.log_line(line);
        return;
      }
      auto dir = store::Dir();
      if (!dir) return;  // logging is best effort
      (void)base::AppendErrorLog(*dir + "/error.log", line, clock);
    });
  }

  // The pane's session through the command loop, waiting at most the lookup
  // time; nullopt when the loop did not answer.
  std::optional<TermPanes::Found> lookup(const std::string& pane) {
    auto panes = opts.panes;
    return opts.loop->AskFor<TermPanes::Found>([panes, pane] { return panes->PaneSession(pane); },
                                               opts.pane_lookup);
  }

  // Asks the command loop for the socket's pane; its answer wakes the stream.
  // The answer carries the pane's change count, read in the same step on
  // the loop, where the changes are told too.
  void lookupAsync(const std::shared_ptr<Conn>& c) {
    postToLoop([wc = weak_from_this(), wconn = std::weak_ptr<Conn>(c), panes = opts.panes,
                pane = c->pane] {
      auto core = wc.lock();
      if (!core) return;
      const uint64_t change = core->changesOf(pane);
      auto f = panes->PaneSession(pane);
      auto conn = wconn.lock();
      if (!conn) return;
      {
        std::lock_guard lk(conn->mu);
        conn->looked = std::move(f);
        conn->looked_change = change;
      }
      core->poke(conn);
    });
  }

  uint64_t changesOf(const std::string& pane) const {
    std::lock_guard lk(mu);
    auto it = changes.find(pane);
    return it == changes.end() ? 0 : it->second;
  }

  // The pane's terminal changed: its sockets waiting for a next session look
  // again (the others see the change through their own session).
  void terminalChanged(const std::string& pane) {
    std::vector<std::shared_ptr<Conn>> hit;
    {
      std::lock_guard lk(mu);
      ++changes[pane];
      for (auto& [n, c] : conns) {
        if (c->pane == pane) hit.push_back(c);
      }
    }
    for (auto& c : hit) {
      {
        std::lock_guard step(c->step_mu);
        if (c->phase != Conn::Phase::kWaitRestart) continue;
        c->phase = Conn::Phase::kLooking;
      }
      lookupAsync(c);
    }
  }

  void kickPane(const std::string& pane) {
    std::vector<std::shared_ptr<Conn>> hit;
    {
      std::lock_guard lk(mu);
      for (auto& [n, c] : conns) {
        if (c->pane == pane) hit.push_back(c);
      }
    }
    for (auto& c : hit) {
      c->kicked.store(true);
      poke(c);
    }
  }

  // Relay access: (may type, may watch). An empty device id, no access table
  // or a device the table does not list give no access.
  std::pair<bool, bool> relayAccess(const std::string& device) const {
    if (device.empty() || !opts.device_access) return {false, false};
    auto a = opts.device_access(device);
    if (!a) return {false, false};
    const bool full = a->role == "full";
    return {full, a->watch};
  }

  bool mayType(const Conn& c) const {
    return !c.kind.is_relay() || relayAccess(c.kind.device()).first;
  }

  // A full relay device's use of its pane, for the push timing.
  void usedFromRelay(const Conn& c) const {
    if (c.kind.is_relay() && opts.relay_use && relayAccess(c.kind.device()).first) {
      opts.relay_use(c.pane);
    }
  }

  // ---- Sizes (on the command loop) ----

  void fitPane(const std::string& pane) {
    auto [cols, rows] = sizes.size(pane);
    if (cols <= 0 || rows <= 0) return;
    opts.panes->ResizePaneTerminal(pane, cols, rows);
    notes.note(pane, sizes.snapshot(pane), cols, rows);
    kickPane(pane);
  }

  std::pair<int, int> repaintSize(const std::string& pane) {
    auto [cols, rows] = sizes.size(pane);
    if (cols > 0 && rows > 0) return {cols, rows};
    auto f = opts.panes->PaneSession(pane);
    if (f.session) return f.session->Size();
    return {0, 0};
  }

  // Two window-size changes make a full-screen program draw its whole screen
  // again for a window that joined late.
  void repaintPane(const std::string& pane) {
    auto [cols, rows] = repaintSize(pane);
    if (cols <= 0 || rows < 2) return;
    opts.panes->ResizePaneTerminal(pane, cols, rows - 1);
    kickPane(pane);
    std::weak_ptr<Core> wc = weak_from_this();
    auto t = net::After(*opts.pool, kRepaintGap, [wc, pane, cols, rows] {
      auto core = wc.lock();
      if (!core) return;
      core->postToLoop([wc, pane, cols, rows] {
        auto c = wc.lock();
        if (!c) return;
        // The size a window chose meanwhile; without one, the size it had
        // (the session's own is one row short by now).
        auto [cols2, rows2] = c->sizes.size(pane);
        if (cols2 <= 0 || rows2 <= 0) std::tie(cols2, rows2) = std::pair{cols, rows};
        c->opts.panes->ResizePaneTerminal(pane, cols2, rows2);
        c->kickPane(pane);
      });
    });
    std::lock_guard lk(mu);
    if (closed) return;
    repaint_timers[pane] = std::move(t);
  }

  void signalResize(const std::shared_ptr<Conn>& c) {
    if (c->settling.exchange(true)) return;  // a settle already runs: absorbed
    std::weak_ptr<Core> wc = weak_from_this();
    std::weak_ptr<Conn> wconn = c;
    auto t = net::After(*opts.pool, kSettle, [wc, wconn] {
      auto core = wc.lock();
      auto conn = wconn.lock();
      if (!core || !conn) return;
      conn->settling.store(false);
      if (conn->stop.stop_requested()) return;
      core->postToLoop([wc, wconn, pane = conn->pane] {
        auto core2 = wc.lock();
        if (!core2) return;
        core2->fitPane(pane);
        auto conn2 = wconn.lock();
        if (conn2 && conn2->armed.exchange(false)) core2->repaintPane(pane);
      });
    });
    std::lock_guard lk(c->mu);
    if (!c->stop.stop_requested()) c->settle_timer = std::move(t);
  }

  void armRepaint(const std::shared_ptr<Conn>& c, bool full_to_typist, int subscribers,
                  const session::Session& s) {
    const bool arm = full_to_typist && subscribers <= 1 && s.AltScreen();
    c->armed.store(arm);
    if (!arm) return;
    if (sizes.sized(c->pane, c->num)) {
      if (c->armed.exchange(false)) {
        postToLoop([wc = weak_from_this(), pane = c->pane] {
          if (auto core = wc.lock()) core->repaintPane(pane);
        });
      }
      return;
    }
    std::weak_ptr<Core> wc = weak_from_this();
    std::weak_ptr<Conn> wconn = c;
    auto t = net::After(*opts.pool, kUnsizedWait, [wc, wconn] {
      auto core = wc.lock();
      auto conn = wconn.lock();
      if (!core || !conn || conn->stop.stop_requested()) return;
      if (!conn->armed.exchange(false)) return;
      core->postToLoop([wc, pane = conn->pane] {
        if (auto c2 = wc.lock()) c2->repaintPane(pane);
      });
    });
    std::lock_guard lk(c->mu);
    if (!c->stop.stop_requested()) c->unsized_timer = std::move(t);
  }

  // ---- Input (on an I/O thread) ----

  void onMessage(const std::shared_ptr<Conn>& c, std::string_view data, bool binary) {
    if (data.size() > TermHub::kMaxMessage) {
      // Over the stream's read limit: the connection ends, as a read would.
      c->ws->Drop();
      cancel(c);
      return;
    }
    if (!mayType(*c)) return;
    if (binary) {
      queueInput(c, data);
      const bool typed = !isTerminalReply(data);
      if (typed) usedFromRelay(*c);
      if (typed && touch(*c)) signalResize(c);
      return;
    }
    auto v = base::Parse(data);
    if (!v || !v->is_object()) return;
    bool focus = false;
    std::optional<std::pair<int64_t, int64_t>> resize;
    if (const auto* f = base::Find(*v, "focus"); f && !f->is_null()) {
      if (!f->is_boolean()) return;
      focus = f->get<bool>();
    }
    if (const auto* r = base::Find(*v, "resize"); r && !r->is_null()) {
      if (!r->is_object()) return;
      int64_t cols = 0;
      int64_t rows = 0;
      for (auto [key, out] : {std::pair{"cols", &cols}, std::pair{"rows", &rows}}) {
        const auto* n = base::Find(*r, key);
        if (!n || n->is_null()) continue;
        if (!n->is_number_integer()) return;
        *out = n->get<int64_t>();
      }
      resize = std::pair{cols, rows};
    }
    if (focus) usedFromRelay(*c);
    if (focus && touch(*c)) signalResize(c);
    if (resize) {
      const auto clamp = [](int64_t n) {
        return static_cast<int>(std::clamp<int64_t>(n, -1, 1'000'000));
      };
      {
        std::lock_guard lk(c->sizes_mu);
        if (c->sizes_done) return;
        sizes.set(c->pane, c->num, clamp(resize->first), clamp(resize->second));
      }
      signalResize(c);
    }
  }

  // Marks the window used; true when that changed the pane's last-used window.
  bool touch(Conn& c) {
    std::lock_guard lk(c.sizes_mu);
    return !c.sizes_done && sizes.touch(c.pane, c.num);
  }

  // ---- Typing ----

  // The typing queue of session s, made when no window holds one yet.
  std::shared_ptr<PaneInput> inputOf(const std::shared_ptr<session::Session>& s) {
    std::lock_guard lk(mu);
    std::erase_if(inputs, [](const auto& e) { return e.second.expired(); });
    auto& slot = inputs[s.get()];
    auto p = slot.lock();
    if (!p || p->s.lock() != s) {  // none yet, or one of an ended session at the same address
      p = std::make_shared<PaneInput>();
      p->s = s;
      p->closed = closed;
      slot = p;
    }
    return p;
  }

  // One frame of typing from the window. Once the window has this many frames
  // waiting, the socket reads no more until half of them are written: a
  // window that types into a program that does not read is slowed, never cut
  // off.
  void queueInput(const std::shared_ptr<Conn>& c, std::string_view data) {
    std::shared_ptr<PaneInput> p;
    bool pause = false;
    {
      std::lock_guard lk(c->in_mu);
      if (c->in_done) return;
      if (c->in_known && !c->in_pane) return;  // typing while the pane has no program goes nowhere
      ++c->in_count;
      c->in_bytes += data.size();
      if (!c->in_paused && (c->in_count >= kInputFrames || c->in_bytes >= kInputBytes)) {
        c->in_paused = pause = true;
      }
      if (!c->in_known) {
        // Typed before the pane's lookup answered: it waits for the answer.
        c->in_early.emplace_back(data);
      } else {
        p = c->in_pane;
        std::lock_guard plk(p->mu);
        p->q.push_back({std::string(data), c, c->in_gen, session::InputUser, {}});
      }
    }
    if (pause) c->ws->PauseReading();
    if (p) writeInput(p);
  }

  // The pane's lookup answered with session s (none: the pane has no
  // program): the window's typing goes to s's queue from now on, what was
  // typed before first. Frames still queued for an earlier session no longer
  // hold the window back.
  void useSession(const std::shared_ptr<Conn>& c, const std::shared_ptr<session::Session>& s) {
    auto p = s ? inputOf(s) : nullptr;
    std::shared_ptr<PaneInput> earlier;  // let go outside the lock
    bool resume = false;
    {
      std::lock_guard lk(c->in_mu);
      if (c->in_done) return;
      c->in_known = true;
      earlier = std::exchange(c->in_pane, p);
      ++c->in_gen;
      c->in_count = 0;
      c->in_bytes = 0;
      if (p) {
        std::lock_guard plk(p->mu);
        for (auto& b : c->in_early) {
          c->in_bytes += b.size();
          p->q.push_back({std::move(b), c, c->in_gen, session::InputUser, {}});
        }
        c->in_count = c->in_early.size();
      }
      c->in_early.clear();
      resume = resumeLocked(*c);
    }
    if (resume) c->ws->ResumeReading();
    if (p) writeInput(p);
  }

  // Writes the pane's waiting typing as far as its terminal takes it now;
  // when it is full, waits for room on the I/O pool (the program reads
  // later), never on a thread.
  void writeInput(const std::shared_ptr<PaneInput>& p) {
    // Settled outside the queue's lock: each frame with how its writing ended.
    std::vector<std::pair<PaneInput::Frame, base::Status>> done;
    {
      std::lock_guard lk(p->mu);
      if (p->wait || p->closed) return;  // the wait for room goes on, or the hub is gone
      auto s = p->s.lock();
      while (!p->q.empty()) {
        const PaneInput::Frame& f = p->q.front();
        base::Status st;
        if (!s) {
          st = base::Unexpected(base::Error::New("the pane's program has ended"));
        } else {
          auto r = s->WriteSomeFrom(f.src, std::string_view(f.bytes).substr(p->off), p->noted);
          p->noted = true;
          if (r) {
            p->off += *r;
          } else {
            st = base::Unexpected(r.error());  // the program has exited: nothing is listening
          }
        }
        const bool drop = !st;
        if (!drop && p->off < f.bytes.size()) {
          if (auto fd = s->InputWaitFd()) {
            std::weak_ptr<Core> wc = weak_from_this();
            std::weak_ptr<PaneInput> wp = p;
            p->wait = net::WhenWritable(*opts.pool, fd->release(), [wc, wp] {
              auto core = wc.lock();
              auto pi = wp.lock();
              if (!core || !pi) return;
              std::unique_ptr<net::PoolTimer> over;
              {
                std::lock_guard lk2(pi->mu);
                over = std::move(pi->wait);
              }
              Guarded("writing a window's typing to its pane", [&] { core->writeInput(pi); });
            });
            break;
          }
        }
        done.emplace_back(std::move(p->q.front()), std::move(st));
        p->q.pop_front();
        p->off = 0;
        p->noted = false;
      }
    }
    for (auto& [f, st] : done) {
      if (f.typed) f.typed->Settle(std::move(st));
      if (auto c = f.from.lock()) inputWritten(*c, f.gen, f.bytes.size());
    }
  }

  // Typing of the instance's own (a prompt sent, a mail wake): queued behind
  // the windows' typing and waited for here. A closed hub has no I/O to wait
  // for room with: the bytes then go straight to the terminal.
  base::Status type(const std::shared_ptr<session::Session>& s, session::InputSource src,
                    std::string bytes, std::stop_token stop) {
    if (bytes.empty()) return base::Ok();
    auto t = std::make_shared<PaneInput::Typed>();
    auto p = inputOf(s);
    {
      std::lock_guard lk(p->mu);
      if (p->closed) return writeStraight(*s, src, bytes);
      p->q.push_back({std::move(bytes), {}, 0, src, t});
    }
    writeInput(p);
    std::unique_lock lk(t->mu);
    if (!t->cv.wait(lk, stop, [&] { return t->st || t->rest; })) return base::Ok();
    if (t->st) return *t->st;
    std::string rest = std::move(*t->rest);
    lk.unlock();
    return writeStraight(*s, src, rest);
  }

  // The hub's end: nothing waits for room in a terminal any more. The
  // instance's typing still queued goes back to whoever typed it, to be
  // written straight as after the hub is gone; the windows' typing ends with
  // their sockets.
  void closeTyping() {
    std::vector<std::shared_ptr<PaneInput>> all;
    {
      std::lock_guard lk(mu);
      for (auto& [s, w] : inputs) {
        if (auto p = w.lock()) all.push_back(std::move(p));
      }
    }
    for (auto& p : all) {
      std::unique_ptr<net::PoolTimer> wait;  // cancelled outside the lock its callback takes
      std::vector<std::pair<std::shared_ptr<PaneInput::Typed>, std::string>> back;
      {
        std::lock_guard lk(p->mu);
        p->closed = true;
        wait = std::move(p->wait);
        for (size_t i = 0; i < p->q.size(); ++i) {
          auto& f = p->q[i];
          if (f.typed) back.emplace_back(f.typed, f.bytes.substr(i == 0 ? p->off : 0));
        }
        p->q.clear();
        p->off = 0;
        p->noted = false;
      }
      if (wait) wait->Cancel();
      wait.reset();
      for (auto& [t, rest] : back) t->HandBack(std::move(rest));
    }
  }

  // Under in_mu: true when the socket should read again, half the frames
  // that stopped it being written.
  static bool resumeLocked(Conn& c) {
    if (!c.in_paused || c.in_count > kInputFrames / 2 || c.in_bytes > kInputBytes / 2) return false;
    c.in_paused = false;
    return true;
  }

  // One of the window's frames was written (or dropped with its program):
  // reading resumes once half the frames or bytes that stopped it are written.
  void inputWritten(Conn& c, uint64_t gen, size_t bytes) {
    bool resume = false;
    {
      std::lock_guard lk(c.in_mu);
      if (c.in_done || gen != c.in_gen) return;
      --c.in_count;
      c.in_bytes -= std::min(bytes, c.in_bytes);
      resume = resumeLocked(c);
    }
    if (resume) c.ws->ResumeReading();
  }

  // The window's end: what it typed and is still queued is written for the
  // other windows on the pane; when it was the last, it goes with the queue.
  void endInput(Conn& c) {
    std::shared_ptr<PaneInput> p;  // let go outside the lock
    std::lock_guard lk(c.in_mu);
    c.in_done = true;
    c.in_early.clear();
    p = std::move(c.in_pane);
  }

  // ---- Output (the stream's steps) ----

  // Wakes the socket's stream: one step runs on the socket's I/O thread (on
  // the I/O pool when it has none), at most one at a time, and a poke during
  // a step makes it run again. On the socket's thread the step's frames are
  // written as it sends them (output that answers typing does not even take
  // that hop: see runHere).
  void poke(const std::shared_ptr<Conn>& c) {
    if (!claim(*c)) return;
    auto go = [wc = weak_from_this(), c] {
      auto core = wc.lock();
      if (!core) return;
      core->run(c);
    };
    if (!c->ws->Post(go)) opts.pool->Post(std::move(go));
  }

  // Output that answers typing, on the thread that has it (the pane's):
  // the step runs here and now when none runs, and its frames are written
  // from here (SendNow), so the echo saves the hop to the socket's thread.
  void runHere(const std::shared_ptr<Conn>& c) {
    if (claim(*c)) run(c);
  }

  // True when the caller is to run the stream's step; else the step running
  // now runs once more.
  static bool claim(Conn& c) {
    std::lock_guard lk(c.sched_mu);
    if (c.scheduled) {
      c.again = true;
      return false;
    }
    c.scheduled = true;
    return true;
  }

  void run(const std::shared_ptr<Conn>& c) {
    for (;;) {
      {
        std::lock_guard step(c->step_mu);
        if (c->phase != Conn::Phase::kDone) {
          steps.fetch_add(1, std::memory_order_relaxed);
          bool ok = false;
          Guarded("streaming a pane to a window", [&] {
            this->step(c);
            ok = true;
          });
          if (!ok) finishLocked(c);
        }
      }
      std::lock_guard lk(c->sched_mu);
      if (!c->again) {
        c->scheduled = false;
        return;
      }
      c->again = false;
    }
  }

  // Queues one frame; false once the socket was stopped.
  bool write(Conn& c, bool binary, std::string data) {
    if (c.stop.stop_requested()) return false;
    const size_t n = data.size();
    {
      std::lock_guard lk(c.out_mu);
      c.out_bytes += n;
    }
    std::weak_ptr<Core> wc = weak_from_this();
    std::weak_ptr<Conn> weak = c.weak_from_this();
    c.ws->SendNow(binary, std::move(data), [wc, weak, n](bool) {
      auto conn = weak.lock();
      if (!conn) return;
      bool wake = false;
      {
        std::lock_guard lk(conn->out_mu);
        conn->out_bytes -= n;
        wake = conn->awaiting && conn->out_bytes == 0;
        if (wake) conn->awaiting = false;
      }
      if (wake) {
        if (auto core = wc.lock()) core->poke(conn);
      }
    });
    return true;
  }

  // True while a batch handed to the socket is not all written: the stream
  // waits for the completion of its last write.
  bool behind(Conn& c) {
    std::lock_guard lk(c.out_mu);
    c.awaiting = c.out_bytes > 0;
    return c.awaiting;
  }

  SizeFeed::Writer writer(Conn& c) {
    return [this, &c](bool binary, std::string data) { return write(c, binary, std::move(data)); };
  }

  void step(const std::shared_ptr<Conn>& c) {
    using Phase = Conn::Phase;
    for (;;) {
      if (c->stop.stop_requested()) return finishLocked(c);
      switch (c->phase) {
        case Phase::kDone:
          return;
        case Phase::kStart:
          c->phase = Phase::kLooking;
          lookupAsync(c);
          return;
        case Phase::kWaitRestart:
          return;  // the pane's next change asks again
        case Phase::kLooking: {
          std::optional<TermPanes::Found> f;
          {
            std::lock_guard lk(c->mu);
            f = std::move(c->looked);
            c->looked.reset();
          }
          if (!f) return;  // the loop has not answered yet
          if (!f->found) {
            closeWith(*c, 1000, "pane closed");
            return finishLocked(c);
          }
          if (!c->restarting) {
            c->s = f->session;
            useSession(c, c->s);
            if (!c->s) {
              waitRestart(c);
              return;
            }
          } else {
            if (!f->session || f->session == c->s) {
              waitRestart(c);
              return;
            }
            if (c->s && !write(*c, true,
                               std::string("\x1b"
                                           "c"))) {
              return finishLocked(c);
            }
            c->s = f->session;
            useSession(c, c->s);
          }
          if (!subscribe(c)) return finishLocked(c);
          c->phase = Phase::kStreaming;
          continue;
        }
        case Phase::kStreaming:
          return streaming(c);
      }
    }
  }

  // Waits for the pane's next session, which the workspace tells
  // (terminalChanged); a change told since the last look asks again at once.
  void waitRestart(const std::shared_ptr<Conn>& c) {
    if (opts.loop->Closed()) {
      closeWith(*c, 1000, "pane closed");
      return finishLocked(c);
    }
    c->restarting = true;
    uint64_t seen = 0;
    {
      std::lock_guard lk(c->mu);
      seen = c->looked_change;
    }
    if (changesOf(c->pane) != seen) {
      c->phase = Conn::Phase::kLooking;
      lookupAsync(c);
      return;
    }
    c->phase = Conn::Phase::kWaitRestart;
  }

  // Subscribes to the current session and queues the header and backlog.
  bool subscribe(const std::shared_ptr<Conn>& c) {
    auto& s = c->s;
    int64_t epoch = 0;
    int64_t from = -1;
    if (c->has_from && c->first) {
      epoch = c->epoch;
      from = c->from;
    } else if (c->has_from) {
      epoch = c->epoch;
    }
    c->first = false;
    c->sub = s->SubscribeFrom(epoch, from);
    auto& sub = c->sub;
    const int64_t end = sub.offset + static_cast<int64_t>(sub.backlog.size());
    if (c->has_from) {
      const std::string header =
          fmt::format(R"({{"epoch":{},"offset":{},"resumed":{},"end":{}}})", s->Epoch(),
                      sub.offset, sub.resumed ? "true" : "false", end);
      if (!write(*c, false, header)) return false;
    }
    armRepaint(c, !sub.resumed && mayType(*c), sub.subscribers, *s);
    c->feed.reset();
    if (c->want_sizes) {
      std::weak_ptr<session::Session> ws = s;
      c->feed.emplace(
          [ws](int64_t after) {
            if (auto ss = ws.lock()) return ss->SizeMarks(after);
            return std::pair<std::vector<session::SizeMark>, std::shared_ptr<base::Signal>>{};
          },
          sub.offset);
    }
    c->pending.clear();
    c->pace.Restart();
    c->step_due.reset();
    const auto w = writer(*c);
    if (c->feed) {
      return c->feed->due(w) && c->feed->send(std::move(sub.backlog), TermHub::kBacklogFrame, w);
    }
    return WriteChunked(std::move(sub.backlog), TermHub::kBacklogFrame, w);
  }

  void unsubscribe(Conn& c) {
    if (c.s && c.sub.id != -1) c.s->Unsubscribe(c.sub.id);
    c.sub = session::Subscription{};
  }

  // Live output: whatever waits, in frames of at most the socket's limit, as
  // its pace says (gathered while it keeps coming, at once when it answers
  // typing).
  void streaming(const std::shared_ptr<Conn>& c) {
    const auto w = writer(*c);
    auto& q = *c->sub.queue;
    const size_t limit = c->live_limit;
    std::weak_ptr<Core> wc = weak_from_this();
    std::weak_ptr<Conn> wconn = c;
    const auto wake = [wc, wconn] {
      auto core = wc.lock();
      auto conn = wconn.lock();
      if (core && conn) core->poke(conn);
    };
    // The queue's call when output is there: on the thread that handed it
    // out, the pane's, unless the queue closed (then it may hold a session
    // lock).
    const auto ready = [wc, wconn, wsession = std::weak_ptr<session::Session>(c->s),
                        wq = std::weak_ptr<session::ChunkQueue>(c->sub.queue)] {
      auto core = wc.lock();
      auto conn = wconn.lock();
      if (!core || !conn) return;
      auto s = wsession.lock();
      auto q = wq.lock();
      if (s && q && !q->Closed() && s->TypedWrites() != conn->typed_sent.load()) {
        return core->runHere(conn);
      }
      core->poke(conn);
    };
    for (;;) {
      if (behind(*c)) return;  // a write completion wakes the stream
      if (c->kicked.exchange(false) && c->feed && !c->feed->due(w)) return finishLocked(c);
      if (c->feed && c->feed->changed() && c->feed->changed()->Fired()) {
        if (!c->feed->due(w)) return finishLocked(c);
        continue;
      }
      // Read before the queue: typing counted later is answered by output
      // still to come.
      const int64_t typed = c->s->TypedWrites();
      while (c->pending.size() < limit) {
        auto more = q.TryRecv();
        if (!more) break;
        c->pending.append(**more);
      }
      if (c->pending.empty()) {
        if (q.Closed() && q.Size() == 0) return streamEnded(c);
        q.NotifyWhenReady(ready);
        return;
      }
      const auto now = std::chrono::steady_clock::now();
      if (auto due = c->pace.Due(now, c->pending.size() >= limit, typed)) {
        // The gathering ends at due, or before when further output fills the
        // frame or answers typing: that output wakes the stream too.
        if (c->step_due != due) {
          c->step_due = due;
          c->setStepTimer(net::After(
              *opts.pool, std::chrono::ceil<std::chrono::milliseconds>(*due - now), wake));
        }
        q.NotifyWhenReady(ready);
        return;
      }
      std::string buf = std::move(c->pending);
      c->pending.clear();
      const bool ok =
          c->feed ? c->feed->send(std::move(buf), limit, w) : WriteChunked(std::move(buf), limit, w);
      if (!ok) return finishLocked(c);
      c->pace.Sent(now, typed);
      c->typed_sent.store(typed);
    }
  }

  // The subscription's queue closed: the program ended (wait for its next
  // session) or the window was too slow (the window reconnects).
  void streamEnded(const std::shared_ptr<Conn>& c) {
    unsubscribe(*c);
    if (!c->s->Exited()) {
      closeWith(*c, 1000, "stream ended");
      return finishLocked(c);
    }
    c->restarting = true;
    c->phase = Conn::Phase::kLooking;
    lookupAsync(c);
  }

  void closeWith(Conn& c, uint16_t code, std::string reason) {
    if (!c.stop.stop_requested() && !c.close_sent.exchange(true)) {
      c.ws->Close(code, std::move(reason));
    }
    c.stop.request_stop();
  }

  // Stops the socket: its stream's next step ends it.
  void cancel(const std::shared_ptr<Conn>& c) {
    c->stop.request_stop();
    poke(c);
  }

  // The socket's end, in its stream's step: hand the size back to the
  // remaining windows and stop the socket's tasks.
  void finishLocked(const std::shared_ptr<Conn>& c) {
    if (c->phase == Conn::Phase::kDone) return;
    c->phase = Conn::Phase::kDone;
    if (c->kind.is_relay()) {
      usedFromRelay(*c);
      if (opts.relay_socket) opts.relay_socket(c->pane, c->num, "", false);
      if (opts.wake) opts.wake();
    }
    unsubscribe(*c);
    c->feed.reset();
    c->s.reset();
    bool others = false;
    {
      std::lock_guard lk(c->sizes_mu);
      c->sizes_done = true;
      others = sizes.drop(c->pane, c->num);
    }
    if (others) {
      postToLoop([wc = weak_from_this(), pane = c->pane] {
        if (auto core = wc.lock()) core->fitPane(pane);
      });
    } else {
      notes.forget(c->pane);
    }
    c->stop.request_stop();
    c->stopTimers();
    endInput(*c);
    // A close frame already queued finishes its handshake (bounded by the
    // network layer); any other end closes the connection at once.
    if (!c->close_sent.load()) c->ws->Drop();
    {
      std::lock_guard lk(mu);
      conns.erase(c->num);
    }
    conns_cv.notify_all();
  }
};

TermHub::TermHub(TermOptions opts) {
  base::WorkerPool* workers = opts.workers;
  if (workers == nullptr) {
    own_workers_ = std::make_unique<base::WorkerPool>(base::WorkerPool::Options{.threads = 1});
    workers = own_workers_.get();
  }
  core_ = std::make_shared<Core>(std::move(opts));
  core_->errands = workers->NewSequence("running a terminal hub job");
  core_->opts.panes->WatchTerminals([wc = std::weak_ptr<Core>(core_)](const std::string& pane) {
    if (auto core = wc.lock()) core->terminalChanged(pane);
  });
}

TermHub::~TermHub() {
  Close();
  if (own_workers_) own_workers_->Close();
}

std::optional<net::Response> TermHub::Check(const net::Request& req, const WindowInfo& win) {
  if (win.kind.is_relay()) {
    auto [full, watch] = core_->relayAccess(win.kind.device());
    if (!full && !watch) return net::Response::Text(403, "this device can only view");
  }
  const std::string pane = req.QueryParam("id").value_or("");
  auto f = core_->lookup(pane);
  if (!f) return net::Response::Text(503, "the workspace is busy");
  if (!f->found) return net::Response::Text(404, "no such pane");
  if (f->structured) {
    return net::Response::Text(409, "this pane has no terminal; it is a structured agent pane");
  }
  return std::nullopt;
}

void TermHub::Accept(std::shared_ptr<net::WebSocket> ws, const net::Request& req,
                     const WindowInfo& win) {
  auto c = std::make_shared<Conn>();
  c->ws = ws;
  c->pane = req.QueryParam("id").value_or("");
  c->kind = win.kind;
  c->live_limit = win.kind.is_relay() ? kRelayLiveFrame : kLiveFrame;
  if (auto from = req.QueryParam("from")) {
    c->has_from = true;
    if (!base::ParseInt(*from, &c->from)) c->from = 0;
  }
  if (auto epoch = req.QueryParam("epoch"); !epoch || !base::ParseInt(*epoch, &c->epoch)) {
    c->epoch = 0;
  }
  c->want_sizes = req.QueryParam("size").value_or("") == "1";

  c->num = ++g_socket_counter;
  const auto refuse = [&ws](uint16_t code, const char* reason) {
    ws->Start([](std::string_view, bool) {}, [](int, std::string) {});
    ws->Close(code, reason);
  };
  if (c->kind.is_relay()) {
    // The device's role may have changed since the upgrade was checked.
    // Relay sockets are served without end-to-end sealing and without a
    // viewer record until remote access provides them.
    auto [full, watch] = core_->relayAccess(c->kind.device());
    if (!full && !watch) return refuse(1008, "this device can only view");
  }
  {
    std::lock_guard lk(core_->mu);
    if (core_->closed) return refuse(1000, "pane closed");
    core_->conns[c->num] = c;
  }
  if (c->kind.is_relay()) {
    if (core_->opts.relay_socket) {
      core_->opts.relay_socket(c->pane, c->num, c->kind.device(), true);
    }
    core_->usedFromRelay(*c);
    if (core_->opts.wake) core_->opts.wake();
  }
  std::weak_ptr<Core> wc = core_;
  std::weak_ptr<Conn> wconn = c;
  net::WsLiveness live;
  live.ping_interval = std::chrono::duration_cast<std::chrono::milliseconds>(kPingInterval);
  live.pong_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kPingTimeout);
  live.write_limit = std::chrono::duration_cast<std::chrono::milliseconds>(kWriteLimit);
  live.quiet_while_writing = true;
  live.unsent_limit = kUnsentLimit;
  ws->SetLiveness(live);
  ws->Start(
      [wc, wconn](std::string_view data, bool binary) {
        auto core = wc.lock();
        auto conn = wconn.lock();
        if (core && conn) core->onMessage(conn, data, binary);
      },
      [wc, wconn](int, std::string) {
        auto core = wc.lock();
        auto conn = wconn.lock();
        if (core && conn) core->cancel(conn);
      });
  core_->poke(c);
}

void TermHub::SizeChanged(const std::string& pane) { core_->kickPane(pane); }

uint64_t TermHub::Steps() const { return core_->steps.load(std::memory_order_relaxed); }

size_t TermHub::Sockets() const {
  std::lock_guard lk(core_->mu);
  return core_->conns.size();
}

size_t TermHub::TypingQueued(const std::shared_ptr<session::Session>& s) const {
  std::shared_ptr<PaneInput> p;
  {
    std::lock_guard lk(core_->mu);
    auto it = core_->inputs.find(s.get());
    if (it != core_->inputs.end()) p = it->second.lock();
  }
  if (!p || p->s.lock() != s) return 0;
  std::lock_guard lk(p->mu);
  return p->q.size();
}

size_t TermHub::TypingPaused() const {
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard lk(core_->mu);
    for (const auto& [n, c] : core_->conns) conns.push_back(c);
  }
  size_t paused = 0;
  for (const auto& c : conns) {
    std::lock_guard lk(c->in_mu);
    paused += c->in_paused ? 1 : 0;
  }
  return paused;
}

TermHub::Typist TermHub::TypeInto() const {
  return [wc = std::weak_ptr<Core>(core_)](const std::shared_ptr<session::Session>& s,
                                           session::InputSource src, std::string bytes,
                                           std::stop_token stop) -> base::Status {
    if (auto core = wc.lock()) return core->type(s, src, std::move(bytes), stop);
    return writeStraight(*s, src, bytes);
  };
}

void TermHub::Close() {
  std::vector<std::shared_ptr<Conn>> open;
  {
    std::lock_guard lk(core_->mu);
    if (core_->closed) return;
    core_->closed = true;
    for (auto& [n, c] : core_->conns) open.push_back(c);
    core_->repaint_timers.clear();
  }
  for (auto& c : open) {
    core_->closeWith(*c, 1000, "pane closed");
    core_->poke(c);
  }
  // Every stream ends in its next step on the I/O pool; a pool that no
  // longer runs leaves the rest to be ended here.
  {
    std::unique_lock lk(core_->mu);
    core_->conns_cv.wait_for(lk, kCloseWait, [&] { return core_->conns.empty(); });
  }
  for (auto& c : open) {
    std::lock_guard step(c->step_mu);
    core_->finishLocked(c);
  }
  open.clear();
  core_->closeTyping();
  // The errands already queued run (or are dropped by a closing pool) before
  // Close returns; later ones find the hub closed.
  auto drained = std::make_shared<base::Signal>();
  std::shared_ptr<void> fire(nullptr, [drained](void*) { drained->Fire(); });
  if (core_->errands->Post([fire = std::move(fire)] {})) (void)drained->WaitFor(kCloseWait);
}

}  // namespace quillmoor::server
