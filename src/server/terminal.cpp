#include "server/terminal.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/errorlog.h"
#include "base/json.h"
#include "base/text.h"
#include "server/loop.h"
#include "server/termsize.h"
#include "session/session.h"
#include "store/store.h"

namespace quillmoor::server {

using namespace std::chrono_literals;

namespace {

constexpr auto kCoalesce = 8ms;
constexpr auto kRestartPoll = 400ms;
constexpr auto kWriteLimit = 15s;
constexpr auto kPingInterval = 30s;
constexpr auto kPingTimeout = 15s;
constexpr auto kSettle = 120ms;
constexpr auto kRepaintGap = 100ms;
constexpr auto kUnsizedWait = 500ms;
// Bytes a socket may have queued before its streamer waits for the window to
// read (woken by the socket's write completions, never by polling). The
// session's own subscriber bound then decides when a window that does not
// catch up is cut off.
constexpr size_t kQueuedHigh = 1 << 20;
constexpr size_t kQueuedLow = kQueuedHigh / 2;
// Typing frames waiting for the pane's terminal to take them, at which the
// socket stops reading until half have been written: a window that types
// into a program that does not read is slowed, never cut off.
constexpr size_t kInputFrames = 256;
// Jobs waiting for the hub's own task (posts to the loop, log lines, clean-up).
constexpr size_t kHubJobs = 1024;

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

// One socket.
struct Conn : std::enable_shared_from_this<Conn> {
  uint64_t num = 0;
  std::string pane;
  std::shared_ptr<net::WebSocket> ws;
  bool relay = false;
  std::string device;
  size_t live_limit = TermHub::kLiveFrame;
  bool has_from = false;
  int64_t from = 0;
  int64_t epoch = 0;
  bool want_sizes = false;

  // The socket's context: every task of the socket stops when it is cancelled.
  std::stop_source stop;
  // Typing waiting for the pane (see kInputFrames).
  std::mutex in_mu;
  std::condition_variable_any in_cv;
  std::deque<std::string> in_q;
  bool in_paused = false;
  // Output bytes handed to the socket and not yet written; the streamer waits
  // on out_cv while too many are.
  std::mutex out_mu;
  std::condition_variable_any out_cv;
  size_t out_bytes = 0;
  std::atomic<bool> armed{false};      // repaint armed for the current subscription
  std::atomic<bool> settling{false};   // a resize settle timer runs
  std::atomic<bool> close_sent{false};
  std::atomic<bool> streamer_done{false};
  std::atomic<bool> writer_done{false};
  base::Signal started;  // both tasks are stored in their members
  // Guards the window's size record against reports that arrive while the
  // socket ends: none is recorded after the record was dropped.
  std::mutex sizes_mu;
  bool sizes_done = false;
  std::jthread streamer;
  std::jthread writer;

  std::mutex mu;  // guards what follows
  std::shared_ptr<session::Session> current;
  std::stop_source wake;  // raised to wake the streamer for a size change
  std::unique_ptr<net::PoolTimer> settle_timer;
  std::unique_ptr<net::PoolTimer> unsized_timer;

  std::shared_ptr<session::Session> session() {
    std::lock_guard lk(mu);
    return current;
  }
  void setSession(std::shared_ptr<session::Session> s) {
    std::lock_guard lk(mu);
    current = std::move(s);
  }
  // A token raised by the next kick or by the socket's end.
  std::stop_token wakeToken() {
    std::lock_guard lk(mu);
    if (wake.stop_requested()) wake = std::stop_source();
    if (stop.stop_requested()) wake.request_stop();
    return wake.get_token();
  }
  void kick() {
    std::lock_guard lk(mu);
    wake.request_stop();
  }
  void cancel() {
    stop.request_stop();
    kick();
  }
  void stopTimers() {
    std::lock_guard lk(mu);
    settle_timer.reset();
    unsized_timer.reset();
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
  base::Chan<std::function<void()>> jobs{kHubJobs};
  std::jthread worker;

  mutable std::mutex mu;  // guards what follows; taken before a Conn's mu
  bool closed = false;
  std::map<uint64_t, std::shared_ptr<Conn>> conns;
  std::list<std::shared_ptr<Conn>> ended;
  std::map<std::string, std::unique_ptr<net::PoolTimer>> repaint_timers;
  std::condition_variable conns_cv;  // a socket left conns

  void start() {
    worker = std::jthread([this] {
      while (auto job = jobs.Recv()) Guarded("running a terminal hub job", *job);
    });
  }

  // Hands fn to the hub's own task: never blocks the caller (an I/O thread).
  void background(std::function<void()> fn) { (void)jobs.TrySend(std::move(fn)); }

  // Posts fn to the command loop from the hub's own task.
  void postToLoop(std::function<void()> fn) {
    background([this, fn = std::move(fn)]() mutable { (void)opts.loop->Post(std::move(fn)); });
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

  void kickPane(const std::string& pane) {
    std::lock_guard lk(mu);
    for (auto& [n, c] : conns) {
      if (c->pane == pane) c->kick();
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

  bool mayType(const Conn& c) const { return !c.relay || relayAccess(c.device).first; }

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
    auto t = net::After(*opts.pool, kRepaintGap, [wc, pane] {
      auto core = wc.lock();
      if (!core) return;
      core->postToLoop([wc, pane] {
        auto c = wc.lock();
        if (!c) return;
        auto [cols2, rows2] = c->repaintSize(pane);
        if (cols2 <= 0 || rows2 <= 0) return;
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
      c->cancel();
      return;
    }
    if (!mayType(*c)) return;
    if (binary) {
      bool pause = false;
      {
        std::lock_guard lk(c->in_mu);
        c->in_q.emplace_back(data);
        if (!c->in_paused && c->in_q.size() >= kInputFrames) c->in_paused = pause = true;
      }
      c->in_cv.notify_one();
      // The pane's program is not taking input as fast as the window types:
      // read no more until it has caught up.
      if (pause) c->ws->PauseReading();
      if (!isTerminalReply(data) && touch(*c)) signalResize(c);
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

  void writeInput(const std::shared_ptr<Conn>& c) {
    auto tok = c->stop.get_token();
    for (;;) {
      std::string b;
      bool resume = false;
      {
        std::unique_lock lk(c->in_mu);
        if (!c->in_cv.wait(lk, tok, [&] { return !c->in_q.empty(); })) return;
        b = std::move(c->in_q.front());
        c->in_q.pop_front();
        if (c->in_paused && c->in_q.size() <= kInputFrames / 2) {
          c->in_paused = false;
          resume = true;
        }
      }
      if (resume) c->ws->ResumeReading();
      // Waits while the pane's terminal is full: the program reads later.
      if (auto s = c->session()) (void)s->WriteFrom(session::InputUser, b);
    }
  }

  // ---- Output (on the socket's streamer) ----

  // Queues one frame; waits while the window is far behind (woken by the
  // socket's write completions), failing after the write limit.
  bool write(Conn& c, bool binary, std::string data) {
    if (c.stop.stop_requested()) return false;
    const size_t n = data.size();
    {
      std::lock_guard lk(c.out_mu);
      c.out_bytes += n;
    }
    std::weak_ptr<Conn> weak = c.weak_from_this();
    c.ws->Send(binary, std::move(data), [weak, n](bool) {
      auto conn = weak.lock();
      if (!conn) return;
      {
        std::lock_guard lk(conn->out_mu);
        conn->out_bytes -= n;
      }
      conn->out_cv.notify_all();
    });
    std::unique_lock lk(c.out_mu);
    if (c.out_bytes <= kQueuedHigh) return true;
    // The write limit is measured on the machine's clock: the socket's
    // completions, not a fake clock, end the wait.
    return c.out_cv.wait_for(lk, c.stop.get_token(), kWriteLimit,
                             [&] { return c.out_bytes <= kQueuedLow; });
  }

  enum class Outcome { kClosed, kFailed };

  Outcome streamOutput(const std::shared_ptr<Conn>& cp, session::Subscription& sub,
                       std::optional<SizeFeed>& feed) {
    Conn& c = *cp;
    const SizeFeed::Writer w = [this, &c](bool binary, std::string data) {
      return write(c, binary, std::move(data));
    };
    if (feed) {
      if (!feed->due(w) || !feed->send(std::move(sub.backlog), TermHub::kBacklogFrame, w)) {
        return Outcome::kFailed;
      }
    } else if (!WriteChunked(std::move(sub.backlog), TermHub::kBacklogFrame, w)) {
      return Outcome::kFailed;
    }
    auto& q = *sub.queue;
    const size_t limit = c.live_limit;
    std::optional<base::Clock::MonoTime> last_send;
    for (;;) {
      auto tok = c.wakeToken();
      if (c.stop.stop_requested()) return Outcome::kFailed;
      if (feed && feed->changed() && feed->changed()->Fired()) {
        if (!feed->due(w)) return Outcome::kFailed;
        continue;
      }
      auto chunk = q.Recv(tok);
      if (!chunk) {
        if (c.stop.stop_requested()) return Outcome::kFailed;
        if (tok.stop_requested()) {  // kicked: a size change
          if (feed && !feed->due(w)) return Outcome::kFailed;
          continue;
        }
        return Outcome::kClosed;
      }
      // Coalesce: whatever is waiting, then up to 8 ms after the last send.
      std::string buf;
      buf.reserve(std::min(limit, std::max<size_t>((*chunk)->size() * 2, 4096)));
      buf.append(**chunk);
      bool closed = false;
      auto drain = [&] {
        while (buf.size() < limit) {
          auto more = q.TryRecv();
          if (!more) break;
          buf.append(**more);
        }
      };
      drain();
      if (buf.size() < limit && last_send) {
        const auto until = *last_send + kCoalesce;
        auto stop_tok = c.stop.get_token();
        while (buf.size() < limit) {
          const auto now = clock.Mono();
          if (now >= until) break;
          auto more = q.RecvFor(until - now, stop_tok);
          if (!more) {
            if (c.stop.stop_requested()) return Outcome::kFailed;
            if (q.Closed() && q.Size() == 0) closed = true;
            break;
          }
          buf.append(**more);
          drain();
        }
      }
      const bool ok =
          feed ? feed->send(std::move(buf), limit, w) : WriteChunked(std::move(buf), limit, w);
      if (!ok) return Outcome::kFailed;
      last_send = clock.Mono();
      if (closed) return Outcome::kClosed;
    }
  }

  // Waits for the pane's next session: every 400 ms, the first look at once.
  // nullptr when the socket was closed instead (pane gone, server closing,
  // socket ended).
  std::shared_ptr<session::Session> waitForRestart(const std::shared_ptr<Conn>& c,
                                                   const std::shared_ptr<session::Session>& s) {
    auto tok = c->stop.get_token();
    for (;;) {
      if (opts.loop->Closed() || tok.stop_requested()) break;
      if (auto f = lookup(c->pane)) {
        if (!f->found) break;
        if (f->session && f->session != s) return f->session;
      }
      if (!clock.Sleep(tok, kRestartPoll)) break;
    }
    closeWith(*c, 1000, "pane closed");
    return nullptr;
  }

  void closeWith(Conn& c, uint16_t code, std::string reason) {
    if (!c.stop.stop_requested() && !c.close_sent.exchange(true)) {
      c.ws->Close(code, std::move(reason));
    }
    c.cancel();
  }

  void stream(const std::shared_ptr<Conn>& c) {
    auto f = lookup(c->pane);
    std::shared_ptr<session::Session> s;
    if (f && f->found) s = f->session;
    if (f && !f->found) {
      closeWith(*c, 1000, "pane closed");
      return;
    }
    c->setSession(s);
    bool first = true;
    for (;;) {
      if (s) {
        int64_t epoch = 0;
        int64_t from = -1;
        if (c->has_from && first) {
          epoch = c->epoch;
          from = c->from;
        } else if (c->has_from) {
          epoch = c->epoch;
        }
        first = false;
        auto sub = s->SubscribeFrom(epoch, from);
        const int64_t end = sub.offset + static_cast<int64_t>(sub.backlog.size());
        if (c->has_from) {
          const std::string header =
              fmt::format(R"({{"epoch":{},"offset":{},"resumed":{},"end":{}}})", s->Epoch(),
                          sub.offset, sub.resumed ? "true" : "false", end);
          if (!write(*c, false, header)) {
            if (sub.id != -1) s->Unsubscribe(sub.id);
            return;
          }
        }
        armRepaint(c, !sub.resumed && mayType(*c), sub.subscribers, *s);
        std::optional<SizeFeed> feed;
        if (c->want_sizes) {
          std::weak_ptr<session::Session> ws = s;
          feed.emplace(
              [ws](int64_t after) {
                if (auto ss = ws.lock()) return ss->SizeMarks(after);
                return std::pair<std::vector<session::SizeMark>, std::shared_ptr<base::Signal>>{};
              },
              sub.offset);
        }
        const Outcome out = streamOutput(c, sub, feed);
        if (sub.id != -1) s->Unsubscribe(sub.id);
        if (out == Outcome::kFailed) return;
        if (!s->Exited()) {
          closeWith(*c, 1000, "stream ended");
          return;
        }
      }
      auto next = waitForRestart(c, s);
      if (!next) return;
      if (s && !write(*c, true,
                      std::string("\x1b"
                                  "c")))
        return;
      s = std::move(next);
      c->setSession(s);
    }
  }

  // The socket's end, on its streamer: hand the size back to the remaining
  // windows, stop the socket's tasks and let the hub's task join them.
  void finish(const std::shared_ptr<Conn>& c) {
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
    c->cancel();
    c->stopTimers();
    // A close frame already queued finishes its handshake (bounded by the
    // network layer); any other end closes the connection at once.
    if (!c->close_sent.load()) c->ws->Drop();
    {
      std::lock_guard lk(mu);
      conns.erase(c->num);
      ended.push_back(c);
    }
    conns_cv.notify_all();
    c->streamer_done.store(true);
    background([this] { sweep(false); });
  }

  // Joins the tasks of ended sockets; with all, waits for every one.
  void sweep(bool all) {
    std::list<std::shared_ptr<Conn>> done;
    {
      std::lock_guard lk(mu);
      for (auto it = ended.begin(); it != ended.end();) {
        if (all || ((*it)->streamer_done.load() && (*it)->writer_done.load())) {
          done.push_back(std::move(*it));
          it = ended.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& c : done) {
      if (c->streamer.joinable()) c->streamer.join();
      if (c->writer.joinable()) c->writer.join();
    }
  }
};

TermHub::TermHub(TermOptions opts) : core_(std::make_shared<Core>(std::move(opts))) {
  core_->start();
}

TermHub::~TermHub() { Close(); }

std::optional<net::Response> TermHub::Check(const net::Request& req, const WindowInfo& win) {
  if (win.relay) {
    auto [full, watch] = core_->relayAccess(win.device);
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
  c->relay = win.relay;
  c->device = win.device;
  c->live_limit = win.relay ? kRelayLiveFrame : kLiveFrame;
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
  if (c->relay) {
    // The device's role may have changed since the upgrade was checked.
    // Relay sockets are served without end-to-end sealing and without a
    // viewer record until remote access provides them.
    auto [full, watch] = core_->relayAccess(c->device);
    if (!full && !watch) return refuse(1008, "this device can only view");
  }
  {
    std::lock_guard lk(core_->mu);
    if (core_->closed) return refuse(1000, "pane closed");
    core_->conns[c->num] = c;
  }
  std::weak_ptr<Core> wc = core_;
  std::weak_ptr<Conn> wconn = c;
  net::WsLiveness live;
  live.ping_interval = std::chrono::duration_cast<std::chrono::milliseconds>(kPingInterval);
  live.pong_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kPingTimeout);
  live.write_limit = std::chrono::duration_cast<std::chrono::milliseconds>(kWriteLimit);
  live.quiet_while_writing = true;
  ws->SetLiveness(live);
  ws->Start(
      [wc, wconn](std::string_view data, bool binary) {
        auto core = wc.lock();
        auto conn = wconn.lock();
        if (core && conn) core->onMessage(conn, data, binary);
      },
      [wconn](int, std::string) {
        if (auto conn = wconn.lock()) conn->cancel();
      });
  Core* core = core_.get();
  c->writer = std::jthread([core, c] {
    c->started.Wait();
    Guarded("writing a window's typing to its pane", [&] { core->writeInput(c); });
    c->writer_done.store(true);
  });
  c->streamer = std::jthread([core, c] {
    c->started.Wait();
    Guarded("streaming a pane to a window", [&] { core->stream(c); });
    core->finish(c);
  });
  c->started.Fire();
}

void TermHub::SizeChanged(const std::string& pane) { core_->kickPane(pane); }

size_t TermHub::Sockets() const {
  std::lock_guard lk(core_->mu);
  return core_->conns.size();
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
  for (auto& c : open) core_->closeWith(*c, 1000, "pane closed");
  open.clear();
  // Every streamer ends with its socket's context and hands the socket to
  // the clean-up; then the hub's task joins what is left.
  {
    std::unique_lock lk(core_->mu);
    core_->conns_cv.wait(lk, [&] { return core_->conns.empty(); });
  }
  core_->jobs.Close();
  if (core_->worker.joinable()) core_->worker.join();
  core_->sweep(true);
}

}  // namespace quillmoor::server
