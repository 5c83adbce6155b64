#include "session/session.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "base/fs.h"
#include "base/lookpath.h"
#include "base/text.h"
#include "base/thread_name.h"
#include "base/utf8.h"
#include "jevgate/status_assist.h"
#include "session/escape.h"

namespace quillmoor::session {

using base::Error;
using base::Errorf;
using base::Unexpected;
using namespace std::chrono_literals;

// ---- Status ----

std::string_view String(Status s) {
  switch (s) {
    case Status::kStarting:
      return "starting";
    case Status::kWorking:
      return "working";
    case Status::kWaiting:
      return "waiting";
    case Status::kBlocked:
      return "blocked";
    case Status::kIdle:
      return "idle";
    case Status::kExited:
      return "exited";
  }
  return "unknown";
}

std::string_view Symbol(Status s) {
  switch (s) {
    case Status::kStarting:
      return "◌";
    case Status::kWorking:
      return "●";
    case Status::kWaiting:
      return "▲";
    case Status::kBlocked:
      return "!";
    case Status::kIdle:
      return "○";
    case Status::kExited:
      return "×";
  }
  return "·";
}

bool NeedsAttention(Status s) { return s == Status::kWaiting || s == Status::kBlocked; }

// ---- Terminal reports ----

namespace {

// Output is handed to the subscribers at once after a pause of kHandEvery or
// after typing, and during a burst every kHandEvery, in chunks of at most
// 256 KiB, the most the window server sends in one piece. The screen is
// looked at on the same beat.
constexpr auto kHandEvery = std::chrono::milliseconds(2);
constexpr size_t kHandBytes = 262144 - Session::kReadBuffer;
// After the program ended, its last output is read for at most this long
// before the pane turns exited (something it started may hold the terminal).
constexpr auto kLastOutput = std::chrono::milliseconds(500);
// Without pidfds, how often the pane's thread looks whether the program ended.
constexpr auto kReapEvery = std::chrono::milliseconds(100);

timespec timespecFor(std::chrono::steady_clock::duration d) {
  d = std::max(d, std::chrono::steady_clock::duration::zero());
  const auto sec = std::chrono::duration_cast<std::chrono::seconds>(d);
  return timespec{.tv_sec = static_cast<time_t>(sec.count()),
                  .tv_nsec = static_cast<long>(
                      std::chrono::duration_cast<std::chrono::nanoseconds>(d - sec).count())};
}

bool isCsiParam(unsigned char b) { return b >= 0x20 && b <= 0x3f; }

// The length of the string report at the start of s (ESC and its letter,
// then the body up to its terminator), or 0 when it is none.
size_t stringReportLen(std::string_view s) {
  EscapeTokenizer tok;
  (void)tok.Next(kEsc);
  (void)tok.Next(static_cast<unsigned char>(s[1]));
  for (size_t i = 2; i < s.size(); ++i) {
    switch (tok.Next(static_cast<unsigned char>(s[i]))) {
      case EscapeTokenizer::Token::kStringEnd:
        return i + 1;
      case EscapeTokenizer::Token::kString:
        break;
      case EscapeTokenizer::Token::kIntroducer:
        // The ESC of ESC \; anything else after it cuts the string off.
        if (tok.state() != EscapeTokenizer::State::kStringEscape) return 0;
        break;
      default:
        return 0;
    }
  }
  return 0;
}

// The end of the control sequence at the start of s (one past its final
// byte) with nothing but parameter bytes before it, or 0.
size_t csiEnd(std::string_view s) {
  EscapeTokenizer tok;
  (void)tok.Next(kEsc);
  (void)tok.Next('[');
  for (size_t i = 2; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    const auto t = tok.Next(b);
    if (t == EscapeTokenizer::Token::kCsiFinal) return i + 1;
    if (t != EscapeTokenizer::Token::kCsiParam || !isCsiParam(b)) return 0;
  }
  return 0;
}

// The length of the terminal report at the start of s (s[0] is ESC, at least
// 3 bytes), or 0 when it is no report.
size_t reportLen(std::string_view s) {
  const char k = s[1];
  if (k == 'P' || k == ']' || k == '^' || k == '_') return stringReportLen(s);
  if (k != '[') return 0;
  if (s[2] == 'M') {
    // X10 mouse: three raw bytes follow the final byte.
    if (s.size() < 6) return 0;
    const int b = static_cast<unsigned char>(s[3]) - 32;
    return (b & 0x60) != 0 ? 6 : 0;
  }
  const size_t end = csiEnd(s);
  if (end == 0) return 0;
  const char f = s[end - 1];
  const std::string_view params = s.substr(2, end - 3);
  if (params.empty() && (f == 'I' || f == 'O')) return end;  // focus in, out
  if (!params.empty() && params[0] == '<') {
    if (f != 'M' && f != 'm') return 0;
    std::string_view first = params.substr(1, params.find(';') - 1);
    if (first.empty() || first.size() > 18) return 0;
    uint64_t v = 0;
    for (char c : first) {
      if (c < '0' || c > '9') return 0;
      v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    return (v & 0x60) != 0 ? end : 0;  // motion or wheel; a click is typing
  }
  if (f == 'R' || f == 'c' || f == 'n' || f == 't') return end;
  if (f == 'u' && !params.empty() && params[0] == '?') return end;
  if (f == 'y' && !params.empty() && params.back() == '$') return end;
  return 0;
}

std::string foldPhrase(std::string_view p) { return base::utf8::ToLower(base::TrimSpace(p)); }

std::vector<std::string> foldPhrases(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  for (const auto& p : in) {
    std::string f = foldPhrase(p);
    if (!f.empty()) out.push_back(std::move(f));
  }
  return out;
}

int clampSize(int v, int fallback) {
  if (v <= 0) v = fallback;
  return std::min(v, Session::kMaxSize);
}

std::string absoluteFromHere(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return path;
  return std::string(buf) + "/" + path;
}

}  // namespace

bool terminalReport(std::string_view data) {
  if (data.empty()) return false;
  size_t i = 0;
  while (i < data.size()) {
    std::string_view rest = data.substr(i);
    if (rest.size() < 3 || static_cast<unsigned char>(rest[0]) != kEsc) return false;
    size_t n = reportLen(rest);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// ---- Start ----

Session::Session(const StartOptions& opts, base::Clock& clock)
    : id_(opts.ID),
      kind_(opts.Kind),
      cwd_(opts.Cwd),
      clock_(clock),
      logger_(opts.Logger),
      notifier_(opts.OnChange) {}

base::Result<std::unique_ptr<Session>> Session::Start(StartOptions opts) {
  opts.Cols = clampSize(opts.Cols, 80);
  opts.Rows = clampSize(opts.Rows, 24);
  if (opts.Argv.empty()) return Unexpected(Errorf("session {}: no command to run", opts.ID));
  if (!opts.Cwd.empty()) {
    auto st = base::Stat(opts.Cwd);
    if (!st && base::IsNotExist(st.error())) {
      return Unexpected(Error::New(
          "the folder this pane works in is not there any more: put it back, or close the pane"));
    }
  }
  auto path = base::LookPath(opts.Argv[0]);
  if (!path) return Unexpected(Errorf("locate {}: {}", opts.Argv[0], path.error()));
  auto pty = Pty::Open();
  if (!pty) return Unexpected(Errorf("open pty: {}", pty.error()));
  if (auto r = (*pty)->Resize(opts.Cols, opts.Rows); !r) {
    return Unexpected(Errorf("resize pty: {}", r.error()));
  }

  base::Clock& clock = opts.Clock ? *opts.Clock : base::RealClock();
  std::unique_ptr<Session> s(new Session(opts, clock));
  const Time now = clock.Now();
  s->started_at_ = now;
  s->status_since_ = now;
  s->status_ = Status::kStarting;
  s->sized_ = std::make_shared<base::Signal>();
  s->patterns_waiting_ = foldPhrases(opts.Spec.Patterns.Waiting);
  s->patterns_idle_ = foldPhrases(opts.Spec.Patterns.Idle);
  s->wake_ = opts.Spec.Wake;
  if (opts.Kind == KindAgent && !opts.Spec.Caps.Hooks) s->assist_ = opts.StatusAssist;
  s->idle_after_ = 3s;
  s->answer_quiet_ = 10s;
  s->name_ = opts.Name;
  s->cols_ = opts.Cols;
  s->rows_ = opts.Rows;

  Command cmd{.path = absoluteFromHere(*path), .argv = opts.Argv, .dir = opts.Cwd, .env = opts.Env};
  auto proc = StartOnTerminal(cmd, **pty);
  if (!proc) return Unexpected(Errorf("start {}: {}", opts.Argv[0], proc.error()));
  (*pty)->ReleasePeer();
  s->pty_ = std::move(*pty);
  s->tree_ = proctree::Tree(std::move(*proc));
  if (opts.Kind == KindShell) s->reading_.request_stop();
  s->thread_ = std::jthread([p = s.get()] { p->run(); });
  return s;
}

Session::~Session() {
  notifier_.Stop();
  std::shared_ptr<proctree::Ending> ending;
  {
    std::lock_guard lk(ending_mu_);
    ending = std::move(ending_);
  }
  // Nothing of an end still under way touches the process once it is gone.
  if (ending) ending->Stop();
  if (tree_.process().Valid()) {
    if (!Closing()) (void)Close();
  } else if (pty_) {
    (void)pty_->Close();
  }
  std::vector<std::unique_ptr<base::Timer>> timers;
  {
    std::unique_lock lk(mu_);
    closing_ = true;
    timers = takeTimersLocked();
  }
  timers.clear();
  stopTasks();
  // thread_ is joined as the members go, first of all: the terminal is
  // closed and the program reaped, so it ends.
}

// ---- The output ----

// The pane's thread: it reads the output and publishes it; hands the
// subscribers what publish gathered and looks at the screen (look), at once
// after a pause and every kHandEvery during a burst; and notices the program's
// end through its pidfd, in the same wait as the output. Once the program
// ended it reads the last output (until the terminal hangs up, kLastOutput
// at most) and turns the pane exited.
void Session::run() {
  base::NameThisThread("qm-pane");
  using Steady = std::chrono::steady_clock;
  // Left uninitialised: a quiet pane touches only the pages its output
  // filled, not the whole buffer.
  auto buf = std::make_unique_for_overwrite<char[]>(kReadBuffer);
  proctree::Process& proc = tree_.process();
  const int pidfd = proc.PidFd();
  std::optional<base::Result<int>> st;  // set once the program was reaped
  Steady::time_point looked{};          // when the last look was
  Steady::time_point last_by{};         // the end of reading the last output
  bool look_due = false;
  const auto reaped = [&](base::Result<int> r) {
    st = std::move(r);
    reaped_.Fire();
    {
      std::lock_guard lk(ending_mu_);
      if (ending_) ending_->Reaped();
    }
    last_by = Steady::now() + kLastOutput;
  };
  for (;;) {
    std::optional<Steady::time_point> until;
    const auto sooner = [&](Steady::time_point t) { until = until ? std::min(*until, t) : t; };
    if (look_due) sooner(looked + kHandEvery);
    if (st) {
      sooner(last_by);
    } else if (pidfd < 0) {
      sooner(Steady::now() + kReapEvery);
    }
    timespec ts{};
    if (until) ts = timespecFor(*until - Steady::now());
    auto n = pty_->ReadOr(std::span<char>(buf.get(), kReadBuffer), st ? -1 : pidfd,
                          until ? &ts : nullptr);
    if (!n) break;
    if (*n > 0) look_due = publish(std::span<const char>(buf.get(), *n)) || look_due;
    const auto now = Steady::now();
    if (look_due && now - looked >= kHandEvery) {
      look();
      looked = now;
      look_due = false;
    }
    // Output keeps the wait from being reached: the end is also looked for on
    // the looks' beat.
    if (!st && (*n == 0 || looked == now)) {
      if (auto r = reapIfEnded()) reaped(std::move(*r));
    }
    if (st && now >= last_by) break;
  }
  look();
  if (!st) reaped(proc.Wait());
  exited(*st);
}

std::optional<base::Result<int>> Session::reapIfEnded() {
  proctree::Process& proc = tree_.process();
  if (proc.PidFd() >= 0) {
    pollfd p{proc.PidFd(), POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return std::nullopt;
    return proc.Wait();  // it ended: reaps at once
  }
  if (auto r = proc.WaitFor(std::chrono::nanoseconds::zero())) return *r;
  if (proc.Exists()) return std::nullopt;
  return proc.Wait();  // says why it cannot be waited for
}

void Session::look() {
  handOutDeferred();
  readOutput();
}

// Under the output lock only: scanning, storing and fan-out. The screen is
// looked at afterwards (look). True when a look is wanted: output was left
// for it to hand out, or for the screen rules to read.
bool Session::publish(std::span<const char> chunk) {
  std::vector<std::shared_ptr<ChunkQueue>> wake;
  bool look = false;
  bool reads = false;
  {
    std::lock_guard lk(out_.mu);
    const bool bell = out_.scanner.scan(chunk);
    reads = !reading_.stop_requested() && readingSignLocked(chunk);
    out_.history.write(chunk);
    out_.written += static_cast<int64_t>(chunk.size());
    out_.last = clock_.Now();
    const auto now = std::chrono::steady_clock::now();
    const bool after_pause = now - out_.arrived_at >= kHandEvery;
    out_.arrived_at = now;
    // Typing since the last chunk: this output most likely answers it (its
    // echo), and whoever typed waits to see it.
    const int64_t typed = typed_writes_.load();
    const bool after_typing = typed != out_.typed_seen;
    out_.typed_seen = typed;
    if (!out_.subs.empty()) {
      // Gathering during a burst takes one allocation per hand-out, not one
      // per doubling.
      if (!out_.pending.empty()) out_.pending.reserve(kHandBytes + kReadBuffer);
      out_.pending.append(chunk.data(), chunk.size());
      if (after_pause || after_typing || now - out_.handed >= kHandEvery ||
          out_.pending.size() >= kHandBytes) {
        handOutLocked(wake);
      } else {
        out_.deferred = true;
      }
    }
    if (!hooks_seen_flag_.load(std::memory_order_relaxed) ||
        start_questions_flag_.load(std::memory_order_relaxed) ||
        tail_watched_flag_.load(std::memory_order_relaxed)) {
      out_.unread = true;
      out_.bell = out_.bell || bell;
    }
    look = out_.deferred || out_.unread;
  }
  for (const auto& q : wake) q->Wake();
  if (reads) noteReading();
  return look;
}

// What the program prints while it sets up (its terminal queries, the modes
// it turns on) says nothing of whether it reads yet; text drawn once it has
// taken the terminal's line editing away does, and so does bracketed paste,
// which a program turns on when its input box is ready for a paste.
bool Session::readingSignLocked(std::span<const char> chunk) {
  if (out_.scanner.modes().bracketedPaste()) return true;
  bool drawn = false;
  for (char c : chunk) {
    const auto b = static_cast<unsigned char>(c);
    if (out_.drawn.Next(b) == EscapeTokenizer::Token::kText && b > 0x20 && b != 0x7f) {
      drawn = true;
    }
  }
  return drawn && pty_->LineEditingOff();
}

void Session::noteReading() {
  if (reading_.request_stop()) changed();
}

// Armed only while somebody waits, or an idle status is held back: a program
// that never shows a sign is taken as reading once kReadingWait has passed
// since its start.
void Session::armReadingWaitLocked() {
  if (reading_armed_ || closing_ || Reading()) return;
  reading_armed_ = true;
  const uint64_t id = ++next_timer_;
  armLocked(id, started_at_ + kReadingWait - clock_.Now(), [this, id] {
    {
      std::unique_lock lk(mu_);
      timers_.erase(id);
    }
    noteReading();
  });
}

bool Session::WaitReading(std::stop_token stop) {
  if (Reading()) return true;
  {
    std::unique_lock lk(mu_);
    armReadingWaitLocked();
  }
  base::Signal reads;
  std::stop_callback on_read(ReadingSign(), [&] { reads.Fire(); });
  return reads.Wait(stop);
}

void Session::settle(Subscriber& s) {
  const int64_t waiting = static_cast<int64_t>(s.ch->Size());
  int64_t taken = static_cast<int64_t>(s.sizes.size()) - waiting;
  for (; taken > 0 && !s.sizes.empty(); --taken) {
    s.queued -= s.sizes.front();
    s.sizes.pop_front();
  }
}

// Waking a reader costs the waker a system call, and a reader that takes each
// chunk at once would be woken for every chunk of a burst; readers woken for
// every chunk slow the program's output noticeably. So the first output
// after a pause, and the first after typing (its echo, which the typist
// waits for), is handed to the subscribers at once; during a burst the
// pane's thread only gathers it, and hands out everything gathered as one
// chunk every kHandEvery (at its next read, or when its wait times out), or
// once kHandBytes have gathered.
// A reader therefore sees the same bytes in the same order, in fewer and
// larger chunks; the window server gathers a burst for 8 ms before it sends
// anyway.
void Session::handOutLocked(std::vector<std::shared_ptr<ChunkQueue>>& wake) {
  out_.deferred = false;
  out_.handed = std::chrono::steady_clock::now();
  if (out_.pending.empty()) return;
  // A short chunk gathered into the room reserved for a burst keeps only what
  // it needs while it waits in the queues.
  if (out_.pending.size() < out_.pending.capacity() / 4) out_.pending.shrink_to_fit();
  // One copy, shared by every subscriber.
  auto copy = std::make_shared<const std::string>(std::move(out_.pending));
  out_.pending = std::string();
  const auto n = static_cast<int64_t>(copy->size());
  std::vector<int64_t> cut;
  for (auto& [id, sub] : out_.subs) {
    // What the reader took is only looked up when it could matter: counting
    // it every time would take the queue's lock twice per hand-out.
    if (sub.queued + n > kSubscriberBytes || sub.sizes.size() >= kSubscriberChunks) settle(sub);
    if (sub.queued + n <= kSubscriberBytes && sub.ch->TryPut(copy)) {
      sub.sizes.push_back(n);
      sub.queued += n;
      wake.push_back(sub.ch);
    } else {
      cut.push_back(id);
    }
  }
  for (int64_t id : cut) {
    auto it = out_.subs.find(id);
    it->second.ch->Close();
    out_.subs.erase(it);
  }
}

void Session::handOutDeferred() {
  std::vector<std::shared_ptr<ChunkQueue>> wake;
  {
    std::lock_guard lk(out_.mu);
    if (!out_.deferred) return;
    handOutLocked(wake);
  }
  for (const auto& q : wake) q->Wake();
}

int64_t Session::Written() const {
  std::lock_guard lk(out_.mu);
  return out_.written;
}

Session::Time Session::lastOutput() const {
  std::lock_guard lk(out_.mu);
  return out_.last;
}

// ---- The end of the program ----

void Session::exited(const base::Result<int>& st) {
  exited_.store(true);
  // Nothing will read the terminal: whoever waits for it stops waiting.
  reading_.request_stop();
  std::shared_ptr<jevgate::StatusAssist> assist;
  {
    std::unique_lock lk(mu_);
    std::string failure;
    if (!st) {
      exit_err_ = st.error();
      failure = "exited with an error: " + st.error().Text();
    } else if (WIFEXITED(*st) && WEXITSTATUS(*st) == 0) {
      exit_err_ = Error();
    } else if (WIFEXITED(*st)) {
      exit_err_ = Error::New(fmt::format("exit status {}", WEXITSTATUS(*st)));
      failure = fmt::format("exit code {}", WEXITSTATUS(*st));
    } else {
      std::string sig = WIFSIGNALED(*st) ? ::strsignal(WTERMSIG(*st)) : "unknown";
      exit_err_ = Error::New("signal: " + base::utf8::ToLower(sig));
      failure = "was killed";
    }
    if (!closing_) exit_failure_ = failure;
    status_ = Status::kExited;
    detail_ = exit_failure_;
    status_since_ = clock_.Now();
    assist = assist_;
  }
  // After the status: a reader whose queue closes finds the pane exited (and
  // so knows the stream ended with the program, not by a cut).
  {
    std::lock_guard lk(out_.mu);
    std::vector<std::shared_ptr<ChunkQueue>> wake;  // closing wakes them
    handOutLocked(wake);
    out_.ended = true;
    for (auto& [id, sub] : out_.subs) sub.ch->Close();
    out_.subs.clear();
  }
  if (assist) assist->Forget(id_);
  (void)releasePTY();
  changed();
}

base::Status Session::releasePTY() {
  std::lock_guard r(resize_mu_);
  {
    std::unique_lock lk(mu_);
    if (closed_) return base::Ok();
    closed_ = true;
  }
  return pty_->Close();
}

void Session::changed() { notifier_.Notify(); }

void Session::beginClose() {
  notifier_.Stop();
  std::vector<std::unique_ptr<base::Timer>> timers;
  {
    std::unique_lock lk(mu_);
    closing_ = true;
    timers = takeTimersLocked();
  }
  timers.clear();  // cancels them, or waits for one that is running
  reading_.request_stop();
  stopTasks();
}

base::Status Session::Close() {
  beginClose();
  bool ending = false;
  {
    std::lock_guard lk(ending_mu_);
    ending = ending_ != nullptr;
  }
  if (ending) {
    ended_.Wait();
    return base::Ok();
  }
  if (tree_.process().Valid()) proctree::End(tree_.process(), &reaped_, 3s);
  return releasePTY();
}

void Session::CloseAsync(std::function<void()> done, proctree::Ending::Runner run) {
  beginClose();
  if (!tree_.process().Valid()) {
    (void)releasePTY();
    ended_.Fire();
    done();
    return;
  }
  std::lock_guard lk(ending_mu_);
  if (ending_) {
    // A second close of the same session ends with the first.
    std::lock_guard again(ended_mu_);
    also_done_.push_back(std::move(done));
    return;
  }
  // Under ending_mu_: a reap after this test finds ending_ set and tells it.
  ending_ = proctree::Ending::Start(
      tree_.process(), reaped_.Fired(), 3s,
      [this, done = std::move(done)] {
        (void)releasePTY();
        std::vector<std::function<void()>> also;
        {
          std::lock_guard lk(ended_mu_);
          also.swap(also_done_);
        }
        ended_.Fire();
        done();
        for (auto& fn : also) fn();
      },
      std::move(run));
}

bool Session::Closing() const {
  std::shared_lock lk(mu_);
  return closing_;
}

bool Session::Exited() const {
  std::shared_lock lk(mu_);
  return status_ == Status::kExited;
}

Error Session::ExitErr() const {
  std::shared_lock lk(mu_);
  return exit_err_;
}

std::string Session::ExitFailure() const {
  std::shared_lock lk(mu_);
  return exit_failure_;
}

std::pair<Status, std::string> Session::status() const {
  std::shared_lock lk(mu_);
  if (status_ == Status::kIdle && !Reading()) return {Status::kStarting, ""};
  return {status_, detail_};
}

// ---- Input ----

base::Result<size_t> Session::WriteFrom(InputSource src, std::string_view data) {
  if (data.empty()) return 0;
  if (auto st = noteInput(src, data, false); !st) return Unexpected(st.error());
  return pty_->Write(data);
}

base::Result<size_t> Session::WriteSomeFrom(InputSource src, std::string_view data, bool more) {
  if (data.empty()) return 0;
  if (auto st = noteInput(src, data, more); !st) return Unexpected(st.error());
  return pty_->WriteSome(data);
}

base::Result<base::UniqueFd> Session::InputWaitFd() { return pty_->WaitFd(); }

base::Status Session::noteInput(InputSource src, std::string_view data, bool more) {
  bool answered = false;
  {
    std::unique_lock lk(mu_);
    if (status_ == Status::kExited || closed_) {
      return Unexpected(
          Error::New(fmt::format("pane {} has exited; nothing is listening for input", id_)));
    }
    if (!more && !terminalReport(data)) {
      const Time now = clock_.Now();
      saw_input_ = true;
      ++typed_writes_;
      if (src == InputQuillmoor) {
        last_quillmoor_input_ = now;
      } else {
        last_user_input_ = now;
      }
      resized_at_ = Time{};
      const bool cr = data.find('\r') != std::string_view::npos;
      const bool esc = data.size() == 1 && static_cast<unsigned char>(data[0]) == kEsc;
      // Permission menus also take a choice's number alone, without Enter;
      // refusing that way runs no tool, so no event would ever end the wait.
      const bool choice = data.size() == 1 && data[0] >= '1' && data[0] <= '9';
      if (status_ == Status::kWaiting && start_question_ && (cr || esc || choice)) {
        // The answer to a question at the start: what follows it is read
        // afresh, so that the question answered no longer counts.
        status_ = Status::kIdle;
        status_since_ = now;
        start_question_ = false;
        answered_at_ = Written();
        answered = true;
      } else if (status_ == Status::kWaiting &&
                 (!hooks_seen_ || (tool_question_ && (cr || esc || choice)))) {
        status_ = Status::kWorking;
        status_since_ = now;
        tool_question_ = false;
        answered_at_ = Written();
        answered = true;
        if (!hooks_seen_) {
          startQuietSettleLocked();
        } else if (answer_quiet_ > Duration::zero()) {
          answered_time_ = now;
          startAnsweredSettleLocked(hook_seq_);
        }
      } else if (hooks_seen_ && status_ == Status::kIdle && answer_quiet_ > Duration::zero() &&
                 cr) {
        startTurnGuessLocked(hook_seq_);
      } else if (hooks_seen_ && status_ == Status::kWorking && answer_quiet_ > Duration::zero() &&
                 esc) {
        // Escape interrupts an agent's turn, and an interrupted turn ends
        // without an event: unless events or output follow, the pane is idle
        // once it has been quiet as long as after an answer.
        answered_time_ = now;
        startAnsweredSettleLocked(hook_seq_);
      }
    }
  }
  if (answered) changed();
  return base::Ok();
}

base::Status Session::WriteStringFrom(InputSource src, std::string_view text) {
  auto r = WriteFrom(src, text);
  if (!r) return Unexpected(r.error());
  return base::Ok();
}

int64_t Session::TypedWrites() const { return typed_writes_.load(); }

// ---- Size ----

void Session::Resize(int cols, int rows) {
  if (cols <= 0 || rows <= 0) return;
  {
    std::lock_guard r(resize_mu_);
    {
      std::unique_lock lk(mu_);
      if (closed_) return;
      cols = std::min(cols, kMaxSize);
      rows = std::min(rows, kMaxSize);
      if (cols == cols_ && rows == rows_) return;
      markSizeLocked(cols, rows);
      cols_ = cols;
      rows_ = rows;
      resized_at_ = clock_.Now();
    }
    (void)pty_->Resize(cols, rows);
  }
  changed();
}

void Session::markSizeLocked(int cols, int rows) {
  if (marks_.empty()) marks_.push_back({++mark_seq_, 0, cols_, rows_});
  marks_.push_back({++mark_seq_, Written(), cols, rows});
  if (marks_.size() > kMaxMarks) {
    marks_.erase(marks_.begin(), marks_.end() - static_cast<std::ptrdiff_t>(kMaxMarks));
    marks_.front().At = 0;
  }
  sized_->Fire();
  sized_ = std::make_shared<base::Signal>();
}

std::pair<int, int> Session::Size() const {
  std::shared_lock lk(mu_);
  return {cols_, rows_};
}

std::pair<std::vector<SizeMark>, std::shared_ptr<base::Signal>> Session::SizeMarks(
    int64_t after) const {
  std::shared_lock lk(mu_);
  std::vector<SizeMark> out;
  if (marks_.empty()) {
    if (after < 1) out.push_back({1, 0, cols_, rows_});
  } else {
    for (const auto& m : marks_) {
      if (m.Seq > after) out.push_back(m);
    }
  }
  return {std::move(out), sized_};
}

// ---- Name ----

std::string Session::Name() const {
  std::shared_lock lk(mu_);
  return name_;
}

void Session::SetName(std::string name) {
  {
    std::unique_lock lk(mu_);
    name_ = std::move(name);
  }
  changed();
}

// ---- Subscribers ----

Subscription Session::SubscribeFrom(int64_t epoch, int64_t from) {
  Subscription r;
  r.queue = std::make_shared<ChunkQueue>(kSubscriberChunks);
  std::vector<std::shared_ptr<ChunkQueue>> wake;
  std::unique_lock lk(out_.mu);
  // Output still pending belongs to the earlier subscribers; the new one gets
  // it in its backlog.
  handOutLocked(wake);
  bool resumed = false;
  if (epoch == Epoch() && from >= 0) {
    if (auto b = out_.history.since(out_.written, from)) {
      r.backlog = std::move(*b);
      r.offset = from;
      resumed = true;
    }
  }
  if (!resumed) {
    std::string replay = out_.history.replay();
    const int64_t start = out_.written - static_cast<int64_t>(replay.size());
    std::string prefix = out_.scanner.modes().restore(start);
    r.offset = start - static_cast<int64_t>(prefix.size());
    r.backlog = std::move(prefix);
    r.backlog += replay;
  }
  r.resumed = resumed;
  if (out_.ended) {
    r.queue->Close();
    r.id = -1;
  } else {
    r.id = ++out_.next_sub;
    out_.subs.emplace(r.id, Subscriber{.ch = r.queue, .sizes = {}, .queued = 0});
  }
  r.subscribers = static_cast<int>(out_.subs.size());
  lk.unlock();
  for (const auto& q : wake) q->Wake();
  return r;
}

void Session::Unsubscribe(int64_t id) {
  std::lock_guard lk(out_.mu);
  auto it = out_.subs.find(id);
  if (it == out_.subs.end()) return;
  it->second.ch->Close();
  out_.subs.erase(it);
}

int Session::Subscribers() const {
  std::lock_guard lk(out_.mu);
  return static_cast<int>(out_.subs.size());
}

int64_t Session::Epoch() const {
  return std::chrono::duration_cast<std::chrono::microseconds>(started_at_.time_since_epoch())
      .count();
}

bool Session::AltScreen() const {
  std::lock_guard lk(out_.mu);
  return out_.scanner.modes().altScreen();
}

bool Session::BracketedPaste() const {
  std::lock_guard lk(out_.mu);
  return out_.scanner.modes().bracketedPaste();
}

// ---- Resource usage ----

Usage Session::ReadUsage() {
  return UsageAsOf(
      usage_mu_, meter_, tree_.process(), [&] { return exited_.load(); }, clock_.Mono());
}

}  // namespace quillmoor::session
