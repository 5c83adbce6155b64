#include "session/session.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "base/fs.h"
#include "base/lookpath.h"
#include "base/text.h"
#include "base/utf8.h"
#include "jevgate/status_assist.h"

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

constexpr char kEsc = 27;
constexpr char kBel = 7;

bool isCsiParam(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b >= 0x20 && b <= 0x3f;
}

// The length of the terminal report at the start of s (s[0] is ESC, at least
// 3 bytes), or 0 when it is no report.
size_t reportLen(std::string_view s) {
  const char k = s[1];
  if (k == 'P' || k == ']' || k == '^' || k == '_') {
    for (size_t i = 2; i < s.size(); ++i) {
      if (s[i] == kBel) return i + 1;
      if (s[i] == kEsc) return (i + 1 < s.size() && s[i + 1] == '\\') ? i + 2 : 0;
    }
    return 0;
  }
  if (k != '[') return 0;
  if (s[2] == '<') {
    size_t end = s.find_first_of("Mm", 3);
    if (end == std::string_view::npos) return 0;
    std::string_view params = s.substr(3, end - 3);
    std::string_view first = params.substr(0, params.find(';'));
    if (first.empty() || first.size() > 18) return 0;
    uint64_t v = 0;
    for (char c : first) {
      if (c < '0' || c > '9') return 0;
      v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    return (v & 0x60) != 0 ? end + 1 : 0;
  }
  if (s[2] == 'I' || s[2] == 'O') return 3;
  if (s[2] == 'M') {
    if (s.size() < 6) return 0;
    const int b = static_cast<unsigned char>(s[3]) - 32;
    return (b & 0x60) != 0 ? 6 : 0;
  }
  size_t j = 2;
  while (j < s.size() && isCsiParam(s[j])) ++j;
  if (j >= s.size()) return 0;
  const char f = s[j];
  if (f == 'R' || f == 'c' || f == 'n' || f == 't') return j + 1;
  if (f == 'u' && s[2] == '?') return j + 1;
  if (f == 'y' && s[j - 1] == '$') return j + 1;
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
    if (rest.size() < 3 || rest[0] != kEsc) return false;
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
      on_change_(opts.OnChange),
      clock_(clock),
      logger_(opts.Logger),
      history_(kHistoryBytes) {}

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
  s->pump_ = std::jthread([p = s.get()] { p->pumpOutput(); });
  s->waiter_ = std::jthread([p = s.get()] { p->wait(); });
  return s;
}

Session::~Session() {
  if (tree_.process().Valid()) {
    if (!Closing()) (void)Close();
  } else if (pty_) {
    (void)pty_->Close();
  }
  stopTasks();
  // pump_ and waiter_ are joined as members go, first of all.
}

// ---- Background tasks ----

void Session::pumpOutput() {
  std::vector<char> buf(kReadBuffer);
  for (;;) {
    auto n = pty_->Read(buf);
    if (!n) break;
    publish(std::span<const char>(buf.data(), *n));
  }
  pumped_.Fire();
}

void Session::publish(std::span<const char> chunk) {
  bool status_changed = false;
  {
    std::unique_lock lk(mu_);
    const bool bell = bell_.scan(chunk);
    history_.write(chunk);
    written_ += static_cast<int64_t>(chunk.size());
    modes_ = bell_.modes();
    last_output_ = clock_.Now();
    refreshTailLocked();
    if (!hooks_seen_) status_changed = screenRulesLocked(bell);
    fanOutLocked(chunk);
  }
  if (status_changed) changed();
}

void Session::settle(Subscriber& s) {
  const int64_t waiting = static_cast<int64_t>(s.ch->Size());
  int64_t taken = static_cast<int64_t>(s.sizes.size()) - waiting;
  for (; taken > 0 && !s.sizes.empty(); --taken) {
    s.queued -= s.sizes.front();
    s.sizes.pop_front();
  }
}

void Session::fanOutLocked(std::span<const char> chunk) {
  if (subs_.empty()) return;
  // The pump reuses its buffer: one copy, shared by every subscriber.
  auto copy = std::make_shared<const std::string>(chunk.data(), chunk.size());
  const auto n = static_cast<int64_t>(chunk.size());
  std::vector<int64_t> cut;
  for (auto& [id, sub] : subs_) {
    settle(sub);
    if (sub.queued + n <= kSubscriberBytes && sub.ch->TrySend(copy)) {
      sub.sizes.push_back(n);
      sub.queued += n;
    } else {
      cut.push_back(id);
    }
  }
  for (int64_t id : cut) {
    auto it = subs_.find(id);
    it->second.ch->Close();
    subs_.erase(it);
  }
}

void Session::wait() {
  auto st = tree_.process().Wait();
  reaped_.Fire();
  // The program's last output is normally published before the pane turns exited.
  pumped_.WaitFor(500ms);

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
    for (auto& [id, sub] : subs_) sub.ch->Close();
    subs_.clear();
    assist = assist_;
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

void Session::changed() {
  if (on_change_) on_change_();
}

// ---- Close and the end of the program ----

base::Status Session::Close() {
  {
    std::unique_lock lk(mu_);
    closing_ = true;
  }
  stopTasks();
  if (tree_.process().Valid()) proctree::End(tree_.process(), &reaped_, 3s);
  return releasePTY();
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
  return {status_, detail_};
}

// ---- Input ----

base::Result<size_t> Session::WriteFrom(InputSource src, std::string_view data) {
  if (data.empty()) return 0;
  bool answered = false;
  bool guess = false;
  uint64_t seq = 0;
  {
    std::unique_lock lk(mu_);
    if (status_ == Status::kExited || closed_) {
      return Unexpected(
          Error::New(fmt::format("pane {} has exited; nothing is listening for input", id_)));
    }
    if (!terminalReport(data)) {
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
      const bool esc = data.size() == 1 && data[0] == kEsc;
      if (status_ == Status::kWaiting && (!hooks_seen_ || (tool_question_ && (cr || esc)))) {
        status_ = Status::kWorking;
        status_since_ = now;
        tool_question_ = false;
        answered_at_ = written_;
        answered = true;
        if (!hooks_seen_) {
          if (!settling_) startQuietSettleLocked();
        } else if (answer_quiet_ > base::Clock::Duration::zero()) {
          answered_time_ = now;
          startAnsweredSettleLocked(hook_seq_);
        }
      } else if (hooks_seen_ && status_ == Status::kIdle &&
                 answer_quiet_ > base::Clock::Duration::zero() && cr) {
        guess = true;
        seq = hook_seq_;
      }
    }
  }
  if (guess) startTurnGuess(seq);
  if (answered) changed();
  return pty_->Write(data);
}

base::Status Session::WriteStringFrom(InputSource src, std::string_view text) {
  auto r = WriteFrom(src, text);
  if (!r) return Unexpected(r.error());
  return base::Ok();
}

int64_t Session::TypedWrites() const {
  std::shared_lock lk(mu_);
  return typed_writes_;
}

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
  // After resize_mu_ too, so that OnChange may resize again.
  changed();
}

void Session::markSizeLocked(int cols, int rows) {
  if (marks_.empty()) marks_.push_back({++mark_seq_, 0, cols_, rows_});
  marks_.push_back({++mark_seq_, written_, cols, rows});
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
  std::unique_lock lk(mu_);
  bool resumed = false;
  if (epoch == Epoch() && from >= 0) {
    if (auto b = history_.since(written_, from)) {
      r.backlog = std::move(*b);
      r.offset = from;
      resumed = true;
    }
  }
  if (!resumed) {
    std::string replay = history_.replay();
    const int64_t start = written_ - static_cast<int64_t>(replay.size());
    std::string prefix = modes_.restore(start);
    r.offset = start - static_cast<int64_t>(prefix.size());
    r.backlog = std::move(prefix);
    r.backlog += replay;
  }
  r.resumed = resumed;
  if (status_ == Status::kExited) {
    r.queue->Close();
    r.id = -1;
  } else {
    r.id = ++next_sub_;
    subs_.emplace(r.id, Subscriber{.ch = r.queue, .sizes = {}, .queued = 0});
  }
  r.subscribers = static_cast<int>(subs_.size());
  return r;
}

void Session::Unsubscribe(int64_t id) {
  std::unique_lock lk(mu_);
  auto it = subs_.find(id);
  if (it == subs_.end()) return;
  it->second.ch->Close();
  subs_.erase(it);
}

int Session::Subscribers() const {
  std::shared_lock lk(mu_);
  return static_cast<int>(subs_.size());
}

int64_t Session::Epoch() const {
  return std::chrono::duration_cast<std::chrono::microseconds>(started_at_.time_since_epoch())
      .count();
}

bool Session::AltScreen() const {
  std::shared_lock lk(mu_);
  return modes_.altScreen();
}

bool Session::BracketedPaste() const {
  std::shared_lock lk(mu_);
  return modes_.bracketedPaste();
}

int64_t Session::Written() const {
  std::shared_lock lk(mu_);
  return written_;
}

// ---- Resource usage ----

Usage Session::Usage() {
  return UsageAsOf(
      mu_, meter_, Pid(), [&] { return status_ == Status::kExited; }, clock_.Mono());
}

}  // namespace quillmoor::session
