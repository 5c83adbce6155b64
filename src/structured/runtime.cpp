// The structured pane runtime: launch, the prompt loop, asks and teardown.

#include "structured/runtime.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "acp/manifest/manifest.h"
#include "agent/acp_settings.h"
#include "base/lookpath.h"
#include "base/text.h"
#include "base/utf8.h"

extern char** environ;

namespace quillmoor::structured {

// Send and Cancel return the first of these, answer and AnswerCard the second. Cancel also returns
// it while the pane is still starting, since there is no turn to stop yet.
const base::Error kErrNotRunning = base::NewSentinel("structured: the agent is not running");
const base::Error kErrNoRequest = base::NewSentinel("structured: no such open permission request");

namespace {

// These limits count characters, not bytes. The shorter one is for a prompt that failed while the
// pane itself goes on.
constexpr size_t kErrLimit = 300;
constexpr size_t kPromptErrLimit = 200;
constexpr auto kTapEvery = std::chrono::milliseconds(500);

const base::Error kErrNoOption = base::NewSentinel("structured: the request has no such option");

// Covers the C0 controls, DEL with the C1 controls, the Unicode line and paragraph separators, and
// format characters. In clean, newline, carriage return and tab are turned into spaces before this
// is asked. An escape byte 0x1B goes, but printable characters after it, such as "[31m", stay.
bool droppedRune(char32_t r) {
  if (r < 0x20 || (r >= 0x7F && r <= 0x9F)) return true;
  if (r == 0x2028 || r == 0x2029) return true;
  return base::utf8::IsFormat(r);
}

std::vector<std::string> processEnv() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

acp::manifest::Probe systemProbe() { return acp::manifest::SystemProbe(); }

}  // namespace

std::string clean(std::string_view s, size_t limit) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = 1;
    const auto c = static_cast<unsigned char>(s[i]);
    const char32_t r = c < 0x80 ? char32_t(c) : base::utf8::Decode(s.substr(i), &n);
    // A decoding error of one byte is malformed input and is skipped. A replacement character that
    // really stands in the text decodes with a greater length and is kept.
    if (r == base::utf8::kRuneError && n <= 1) {
      ++i;
      continue;
    }
    if (r == '\n' || r == '\r' || r == '\t') {
      out += ' ';
    } else if (!droppedRune(r)) {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out = base::TrimSpace(out);
  // Trimming comes before the cut, so outer spaces don't use up the limit. The mark is added on
  // top: with limit 3, "abcd" becomes "abc…", which is four characters, while "abc" is returned
  // unchanged.
  const std::string_view head = base::utf8::CutRunes(out, limit);
  if (head.size() == out.size()) return out;
  return std::string(head) + "…";
}

std::string exitText(std::string_view stderr_text) {
  std::vector<std::string> lines;
  for (const auto& l : base::Split(stderr_text, "\n")) {
    std::string c = clean(l, kErrLimit);
    if (!c.empty()) lines.push_back(std::move(c));
  }
  // Lines were cleaned and empty ones left out before this count, so trailing blank lines can't
  // push out the ones that say something.
  if (lines.size() > 3) lines.erase(lines.begin(), lines.end() - 3);
  std::string joined = base::Join(lines, " / ");
  // Here the front is cut and the end kept, as the last words usually name the cause. With 310
  // characters, skip is 10: the first 10 go and "…" takes their place.
  if (base::utf8::RuneCount(joined) > kErrLimit) {
    const size_t skip = base::utf8::RuneCount(joined) - kErrLimit;
    const std::string_view head = base::utf8::CutRunes(joined, skip);
    joined = "…" + joined.substr(head.size());
  }
  return joined.empty() ? "the agent exited" : "the agent exited: " + joined;
}

// One open permission ask, and the one-slot queue of its answer.
struct Runtime::Waiter {
  acp::bridge::Card card;
  std::mutex mu;
  // The _any variant is needed because ask waits with a stop token, which std::condition_variable
  // doesn't accept.
  std::condition_variable_any cv;
  // Unset means still open. An empty string is a real answer: finish puts it to release an ask
  // without choosing an option.
  std::optional<std::string> answer;

  // Never blocks, and only the first answer counts.
  void Put(std::string a) {
    {
      std::lock_guard lk(mu);
      if (!answer) answer = std::move(a);
    }
    cv.notify_all();
  }
};

// What the client is given: permission requests to the bridge's handler
// unchanged, updates to it and then a wake-up of the subscribers.
class Runtime::Handler final : public acp::Handler {
 public:
  Handler(Runtime* rt, std::shared_ptr<acp::Handler> inner) : rt_(rt), inner_(std::move(inner)) {}
  std::string Permission(std::stop_token withdrawn, const acp::PermissionRequest& req) override {
    return inner_->Permission(withdrawn, req);
  }
  void Update(const acp::Update& u) override {
    // A held update has not reached the bridge, so a snapshot would show nothing new and
    // subscribers are not woken.
    if (rt_->hold(u)) return;
    inner_->Update(u);
    rt_->wakeSubscribers();
  }

 private:
  Runtime* rt_;
  std::shared_ptr<acp::Handler> inner_;
};

Runtime::Runtime(Options opts) : opts_(std::move(opts)) {
  bridge_ = std::make_shared<acp::bridge::Bridge>(opts_.Bridge);
  phase_ = std::string(kStarting);
}

base::Result<std::shared_ptr<Runtime>> Runtime::Start(std::stop_token ctx, Options opts) {
  if (!opts.Command && opts.Spec.Runner != agent::kRunnerACP) {
    return base::Unexpected(
        base::Errorf("structured: agent {} is not a structured agent", base::Quote(opts.Spec.ID)));
  }
  if (!base::HasPrefix(opts.Cwd, "/")) {
    return base::Unexpected(base::Errorf("structured: the working directory {} is not absolute",
                                         base::Quote(opts.Cwd)));
  }
  // Filled in before the options are moved into the runtime, because resolve dereferences Environ
  // without checking it.
  if (!opts.Environ) opts.Environ = processEnv();
  std::shared_ptr<Runtime> rt(new Runtime(std::move(opts)));
  Runtime* self = rt.get();
  // If ctx has already ended, the callback runs right here, before the run thread exists; the
  // thread then finds the phase closed and its own stop requested. The raw pointer is valid
  // because the destructor removes this callback before the members go.
  if (ctx.stop_possible()) {
    // The start context ending finishes the pane; no thread waits for it.
    self->ctx_watch_.emplace(ctx, std::function<void()>([self] { self->finish(kClosed); }));
  }
  // The thread holds a plain pointer, not the shared one. Owning a reference would keep the
  // runtime alive for as long as its thread ran, and the last release could happen on the very
  // thread the destructor joins.
  self->run_ = std::jthread([self] { self->run(); });
  return rt;
}

Runtime::~Runtime() {
  // The stop must come before the join, since it is what gets the run thread out of a client call
  // or the prompt loop. The join also covers teardown, so the tap watcher has ended by then.
  finish(kClosed);
  if (run_.joinable()) run_.join();
  ctx_watch_.reset();
  // The client's tasks call the handler, which points here: they end first.
  client_owner_.reset();
}

void Runtime::run() {
  // Teardown follows a failed launch too, since a client or recorder may already exist. done_
  // fires last, so a Close that sees it knows the clean-up is complete.
  if (launch()) promptLoop();
  teardown();
  done_.Fire();
}

base::Result<Command> Runtime::resolve(std::optional<structured::Setup>* setup) {
  std::vector<std::string> env = acp::MinimalEnv();
  for (auto& e : agent::ACPPassEnv(opts_.Spec, *opts_.Environ)) env.push_back(std::move(e));
  if (opts_.Command) {
    Command c = *opts_.Command;
    // The computed environment is used just when the command brings none; a non-empty Env replaces
    // it whole and is not merged.
    if (c.Env.empty()) c.Env = env;
    return c;
  }
  const auto adapter = agent::ACPAdapter(opts_.Spec);
  if (!adapter) {
    return base::Unexpected(base::Errorf("the adapter {} is not in the manifest",
                                         base::Quote(clean(opts_.Spec.ACP.Adapter, 200))));
  }
  const acp::manifest::Probe probe = opts_.Probe ? *opts_.Probe : systemProbe();
  // Node is checked before the adapter is looked up, so when both are missing the user is told
  // about Node first.
  if (adapter->NeedsNode) {
    auto st = acp::manifest::CheckNode(stop_.get_token(), probe, *adapter);
    if (!st) {
      // Only this error becomes a setup step. Other errors leave setup unset, and launch then
      // reports the pane as failed instead of needing setup.
      if (const auto* need = base::As<acp::manifest::NodeRequiredError>(st.error())) {
        *setup = structured::Setup{.Kind = "node",
                                   .Message = clean(need->Text(), kErrLimit),
                                   .Methods = {},
                                   .Login = clean(need->Fix, kErrLimit)};
      }
      return base::Unexpected(st.error());
    }
  }
  auto found = probe.LookPath ? probe.LookPath(adapter->Command) : base::LookPath(adapter->Command);
  if (found) {
    std::error_code ec;
    std::string path = *found;
    // The adapter is started in the pane's folder, where a relative PATH hit would point somewhere
    // else, so it is resolved against this process's directory first. If that fails, the path is
    // used as found.
    auto abs = std::filesystem::absolute(path, ec);
    if (!ec) path = abs.string();
    return Command{path, adapter->ArgList(), env};
  }
  const std::string message = fmt::format("{} was not found on PATH", adapter->Command);
  const std::string hint = !opts_.Spec.Install.empty() ? opts_.Spec.Install : adapter->Install;
  *setup = structured::Setup{.Kind = "install",
                             .Message = clean(message, kErrLimit),
                             .Methods = {},
                             .Login = clean(hint, kErrLimit)};
  return base::Unexpected(base::Error::New(hint.empty() ? message : message + ". " + hint));
}

// Returns true once a session is open and the prompt loop may run. On the false paths the end
// phase is set here or through failure, unless a stop has already settled it.
bool Runtime::launch() {
  std::optional<structured::Setup> setup;
  auto cmd = resolve(&setup);
  if (!cmd) {
    if (setup) {
      // Copied first because the order in which arguments are evaluated is unspecified: setup
      // could be moved from before its message was read.
      const std::string msg = setup->Message;
      setPhase(kNeedsSetup, msg, std::move(setup));
    } else {
      setPhase(kFailed, clean(cmd.error().Text(), kErrLimit), std::nullopt);
    }
    return false;
  }
  std::shared_ptr<structured::Recorder> recorder = opts_.Recorder;
  if (!recorder && opts_.Records) {
    auto started = opts_.Records();
    if (started) {
      recorder = *started;
    } else {
      // A recording that can't start does not stop the pane. It goes on unrecorded and the reason
      // stays visible in Err.
      std::lock_guard lk(mu_);
      err_ =
          "the stream recording could not be started: " + clean(started.error().Text(), kErrLimit);
    }
  }
  {
    std::lock_guard lk(mu_);
    recorder_ = recorder;
  }
  acp::Config cfg;
  cfg.Path = cmd->Path;
  cfg.Args = cmd->Args;
  cfg.Env = cmd->Env;
  cfg.Dir = opts_.Cwd;
  cfg.Handler = std::make_shared<Handler>(
      this, acp::bridge::MakeHandler(
                bridge_, [this](std::stop_token withdrawn, const acp::bridge::Card& card) {
                  return ask(withdrawn, card);
                }));
  cfg.ClientName = "quillmoor";
  cfg.OnProtocolError = [this](std::string_view) {
    protocol_errors_.fetch_add(1);
    wakeSubscribers();
  };
  if (recorder) {
    // The tap holds its own reference to the recorder, so the recorder outlives whatever the
    // client still sends through it.
    cfg.Tap = [recorder](std::string_view dir, std::string_view line) { recorder->Tap(dir, line); };
  }
  // Called after the other fields are set, so the hook can replace any of them, the tap and the
  // handler included.
  if (opts_.Client) opts_.Client(cfg);
  auto client = acp::Client::Start(std::move(cfg));
  if (!client) {
    setPhase(kFailed, clean(client.error().Text(), kErrLimit), std::nullopt);
    return false;
  }
  client_owner_ = std::move(*client);
  acp::Client* c = client_owner_.get();
  {
    std::lock_guard lk(mu_);
    client_ = c;
  }
  // Started after client_owner_ is set, since reportGap reads that pointer without a lock.
  if (recorder) tap_watcher_ = std::jthread([this](std::stop_token st) { tapWatch(st); });
  const acp::Context ctx{.stop = stop_.get_token(), .deadline = std::nullopt};
  auto init = c->Initialize(ctx);
  if (!init) {
    failure(init.error());
    return false;
  }
  if (init->Agent) {
    std::lock_guard lk(mu_);
    agent_ = clean(init->Agent->Title.empty() ? init->Agent->Name : init->Agent->Title, 200);
  }
  std::vector<acp::MCPServer> none;
  const auto& servers = opts_.Spec.ACP.MCP ? opts_.MCPServers : none;
  std::string load_err;
  if (!opts_.LoadSession.empty()) {
    if (!init->LoadSession) {
      load_err = "the agent does not offer to reopen its sessions";
    } else {
      {
        // Holding is switched on before the request goes out, because the replayed updates can
        // arrive before the load's answer does.
        std::lock_guard lk(replay_mu_);
        holding_ = true;
      }
      auto loaded = c->LoadSession(ctx, opts_.LoadSession, opts_.Cwd, servers);
      // The replay goes into the bridge before the phase turns ready. A queued prompt can't start
      // until then, so its turn comes after the old conversation.
      release(loaded.has_value());
      if (loaded) {
        {
          std::lock_guard lk(mu_);
          session_ = opts_.LoadSession;
          loaded_ = true;
          if (phase_ == kStarting) phase_ = std::string(kReady);
        }
        wakeSubscribers();
        return true;
      }
      // When the pane is stopping or the agent is gone or wants a login, a new session would fail
      // as well. Other refusals fall through to NewSession with the reason kept in load_err.
      if (stop_.stop_requested() || endsPane(loaded.error())) {
        failure(loaded.error());
        return false;
      }
      load_err = clean(loaded.error().Text(), 200);
    }
  }
  auto session = c->NewSession(ctx, opts_.Cwd, servers);
  if (!session) {
    failure(session.error());
    return false;
  }
  {
    std::lock_guard lk(mu_);
    session_ = *session;
    load_err_ = std::move(load_err);
    if (phase_ == kStarting) phase_ = std::string(kReady);
  }
  wakeSubscribers();
  return true;
}

bool Runtime::hold(const acp::Update& u) {
  std::lock_guard lk(replay_mu_);
  if (!holding_) return false;
  // Up to 20000 updates are stored. The next one ends the holding, sends the stored ones to the
  // bridge in order, and returns false so that the handler passes on that update itself, after
  // them.
  if (held_.size() < kMaxHeldReplay) {
    held_.push_back(u);
    return true;
  }
  // Too long to hold: what was held goes first, the rest as it comes.
  holding_ = false;
  for (const auto& h : held_) bridge_->Update(h);
  held_.clear();
  return false;
}

void Runtime::release(bool apply) {
  std::vector<acp::Update> held;
  {
    std::lock_guard lk(replay_mu_);
    holding_ = false;
    // Swapped out under the lock and applied after it is released, so the bridge is not called
    // with replay_mu_ held.
    held.swap(held_);
  }
  if (apply) {
    for (const auto& u : held) bridge_->Update(u);
  }
}

bool Runtime::endsPane(const base::Error& err) const {
  if (base::As<acp::AuthRequiredError>(err) || base::As<acp::ExitError>(err)) return true;
  if (base::Is(err, acp::kErrClosed)) return true;
  // Catches errors of some other kind that were reported although the client had already ended.
  return client_owner_ && client_owner_->Done().Fired();
}

void Runtime::failure(const base::Error& err) {
  // Once a stop is requested, a failing call is just the result of shutting down, and finish has
  // already set the phase.
  if (stop_.stop_requested()) return;
  if (const auto* auth = base::As<acp::AuthRequiredError>(err)) {
    structured::Setup s{.Kind = "login",
                        .Message = clean(auth->Message, kErrLimit),
                        .Methods = {},
                        .Login = clean(opts_.Spec.ACP.Login, kErrLimit)};
    for (const auto& m : auth->Methods) {
      s.Methods.push_back({clean(m.ID, 200), clean(m.Name, 200), clean(m.Description, 300), ""});
    }
    const std::string msg = s.Message;
    setPhase(kNeedsSetup, msg, std::move(s));
  } else if (const auto* exit = base::As<acp::ExitError>(err)) {
    setPhase(kExited, exitText(exit->Stderr), std::nullopt);
  } else if (base::Is(err, acp::kErrClosed)) {
    setPhase(kClosed, "", std::nullopt);
  } else if (client_owner_ && client_owner_->Done().Fired()) {
    setPhase(kExited, exitText(client_owner_->StderrTail()), std::nullopt);
  } else {
    setPhase(kFailed, clean(err.Text(), kErrLimit), std::nullopt);
  }
}

void Runtime::setPhase(std::string_view phase, std::string err,
                       std::optional<structured::Setup> setup) {
  {
    std::lock_guard lk(mu_);
    // The first end phase wins: after "closed" or "exited", a later call can't change it. An empty
    // err leaves the earlier text in place, such as the note about a recording that didn't start.
    if (phase_ == kStarting || phase_ == kReady) phase_ = std::string(phase);
    if (!err.empty()) err_ = std::move(err);
    setup_ = std::move(setup);
    queue_.clear();
  }
  wakeSubscribers();
}

void Runtime::wakeLoop() {
  std::lock_guard lk(mu_);
  // The flag remembers a wake that comes while the loop is busy with a turn; the stop request ends
  // a wait that is already under way.
  wake_set_ = true;
  wake_wait_.request_stop();
}

void Runtime::promptLoop() {
  acp::Client* c = client_owner_.get();
  // The runtime's context ending interrupts the loop's wait too.
  std::stop_callback on_stop(stop_.get_token(), [this] { wakeLoop(); });
  for (;;) {
    if (stop_.stop_requested()) return;
    std::optional<std::string> prompt;
    std::string session;
    std::stop_token interrupt;
    {
      std::lock_guard lk(mu_);
      if (phase_ == kReady && !queue_.empty()) {
        prompt = std::move(queue_.front());
        queue_.erase(queue_.begin());
        session = session_;
      } else if (wake_set_) {
        // A stop source can't be re-armed, so a used one is replaced under the lock and the queue
        // is looked at again. The token below is taken under the same lock as the empty-queue
        // check, so a Send arriving between that check and the wait fires exactly this token and
        // the wait ends at once.
        wake_set_ = false;
        wake_wait_ = std::stop_source();
        continue;
      } else {
        interrupt = wake_wait_.get_token();
      }
    }
    if (prompt) {
      bridge_->TurnStart(*prompt);
      wakeSubscribers();
      // Blocks for the whole turn, which is what keeps turns one at a time; prompts sent meanwhile
      // collect in queue_.
      auto stop =
          c->Prompt({.stop = stop_.get_token(), .deadline = std::nullopt}, session, *prompt);
      if (stop) {
        bridge_->TurnEnd(*stop);
      } else if (stop_.stop_requested()) {
        return;
      } else if (endsPane(stop.error())) {
        bridge_->TurnEnd("failed");
        failure(stop.error());
        return;
      } else {
        // An error that doesn't end the pane fails this turn alone. The phase stays ready and the
        // next queued prompt is sent.
        const std::string why = clean(stop.error().Text(), kPromptErrLimit);
        bridge_->TurnEnd("failed: " + why);
        std::lock_guard lk(mu_);
        err_ = why;
      }
      wakeSubscribers();
      continue;
    }
    // True means the client has ended by itself, false that a wake interrupted the wait and the
    // loop should look again.
    if (c->Done().Wait(interrupt)) {
      setPhase(kExited, exitText(c->StderrTail()), std::nullopt);
      return;
    }
  }
}

void Runtime::finish(std::string_view phase) {
  std::vector<std::shared_ptr<Waiter>> taken;
  {
    std::lock_guard lk(mu_);
    if (phase == kClosed) closed_ = true;
    if (phase_ == kStarting || phase_ == kReady) phase_ = std::string(phase);
    queue_.clear();
    // The open asks are taken out under the lock and released after it, so an answer arriving now
    // no longer finds them.
    taken.swap(waiters_);
  }
  for (auto& w : taken) w->Put("");
  // Must run without mu_ held: request_stop calls the loop's stop callback on this thread, and
  // wakeLoop locks mu_.
  stop_.request_stop();
  wakeSubscribers();
}

void Runtime::teardown() {
  std::call_once(teardown_once_, [this] {
    std::string final_phase;
    {
      std::lock_guard lk(mu_);
      final_phase = phase_ == kStarting || phase_ == kReady ? std::string(kClosed) : phase_;
    }
    // Comes before the client is closed, because an ask may be blocking one of the client's tasks
    // and has to be released first.
    finish(final_phase);
    // The watcher is joined before the last reportGap, since both change reported_drops_ without a
    // lock.
    if (tap_watcher_.joinable()) {
      tap_watcher_.request_stop();
      tap_watcher_.join();
    }
    std::shared_ptr<structured::Recorder> recorder;
    {
      std::lock_guard lk(mu_);
      recorder = recorder_;
    }
    if (client_owner_) {
      client_owner_->Close();
      // Read after the client has closed, to include lines lost up to the end, and before the
      // recorder closes, while it can still take the gap.
      if (recorder) reportGap();
    }
    if (recorder) (void)recorder->Close();
    wakeSubscribers();
  });
}

void Runtime::reportGap() {
  std::shared_ptr<structured::Recorder> recorder;
  {
    std::lock_guard lk(mu_);
    recorder = recorder_;
  }
  if (!recorder || !client_owner_) return;
  // The client's figure is a running total, the recorder wants the increase. With 5 reported and 8
  // now, Gap gets 3, and a second call without new losses reports nothing.
  const int64_t now = client_owner_->TapDropped();
  if (now > reported_drops_) {
    recorder->Gap(now - reported_drops_);
    reported_drops_ = now;
  }
}

void Runtime::tapWatch(std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  // The predicate is constantly false, so the wait returns false both on timeout and on stop. The
  // check inside is therefore what ends the loop.
  while (!cv.wait_for(lk, stop, kTapEvery, [] { return false; })) {
    if (stop.stop_requested()) return;
    reportGap();
  }
}

void Runtime::wakeSubscribers() {
  // Takes mu_, which is not recursive, so callers must have left their own locked block before
  // calling this.
  std::lock_guard lk(mu_);
  for (auto& [id, sig] : subscribers_) sig->Put(true);
}

// Runs on the task that delivered the request and blocks it until there is an answer, a withdrawal
// or a stop. An empty result means that no option was chosen.
std::string Runtime::ask(std::stop_token withdrawn, const acp::bridge::Card& card) {
  auto w = std::make_shared<Waiter>();
  w->card = card;
  {
    std::lock_guard lk(mu_);
    // Checked under the same lock as the insertion: either finish finds this ask in the list and
    // releases it, or the ask sees closed_ and never waits.
    if (closed_) return {};
    waiters_.push_back(w);
  }
  wakeSubscribers();
  std::optional<std::string> answer;
  {
    const std::stop_token rt_stop = stop_.get_token();
    auto poke = [w] {
      // Locking before the notify keeps it from falling between the waiter's check of the
      // condition and its going to sleep, where it would be lost.
      std::lock_guard lk(w->mu);
      w->cv.notify_all();
    };
    // Registered before w->mu is locked on the next line. If the runtime has already stopped, poke
    // runs inside this constructor on this same thread and would deadlock on a mutex it already
    // held.
    std::stop_callback on_rt(rt_stop, poke);
    std::unique_lock lk(w->mu);
    w->cv.wait(lk, withdrawn, [&] { return w->answer.has_value() || rt_stop.stop_requested(); });
    answer = w->answer;
  }
  if (answer) return *answer;
  {
    // Without an answer nobody has removed the ask, so it removes itself. When there is one,
    // answer or finish has already taken it from the list.
    std::lock_guard lk(mu_);
    std::erase(waiters_, w);
  }
  wakeSubscribers();
  return {};
}

base::Status Runtime::Send(std::string prompt) {
  if (base::TrimSpace(prompt).empty()) {
    return base::Unexpected(base::Error::New("structured: the prompt is empty"));
  }
  // Measured in bytes, so text outside ASCII reaches the limit with fewer characters. The blank
  // check above doesn't alter the prompt, which is queued untrimmed.
  if (prompt.size() > kMaxPrompt) {
    return base::Unexpected(base::Errorf("structured: the prompt is {} bytes; the most is {}",
                                         prompt.size(), kMaxPrompt));
  }
  {
    std::lock_guard lk(mu_);
    // Prompts are accepted while the pane is still starting and wait in the queue until a session
    // is open.
    if (closed_ || (phase_ != kStarting && phase_ != kReady)) {
      return base::Unexpected(kErrNotRunning);
    }
    if (queue_.size() >= kMaxQueued) {
      return base::Unexpected(base::Error::New("structured: too many prompts are waiting"));
    }
    queue_.push_back(std::move(prompt));
  }
  wakeLoop();
  wakeSubscribers();
  return {};
}

base::Status Runtime::Cancel() {
  acp::Client* c;
  std::string session;
  std::string phase;
  {
    std::lock_guard lk(mu_);
    c = client_;
    session = session_;
    phase = phase_;
    // The queue is emptied even when the call then returns an error, for example while the pane is
    // starting. The client is called later from copies, outside the lock.
    queue_.clear();
  }
  wakeSubscribers();
  if (phase == kReady && c && !session.empty()) return c->Cancel(session);
  return base::Unexpected(kErrNotRunning);
}

base::Status Runtime::Answer(std::string_view request_id, std::string_view option_id) {
  // Seq 0 matches any card, so the request id alone decides, and the oldest open ask with that id
  // is taken.
  return answer(0, request_id, option_id);
}

base::Status Runtime::AnswerCard(uint64_t seq, std::string_view request_id,
                                 std::string_view option_id) {
  // A window always names the card it saw; 0 names none.
  if (seq == 0) return base::Unexpected(kErrNoRequest);
  return answer(seq, request_id, option_id);
}

base::Status Runtime::answer(uint64_t seq, std::string_view request_id,
                             std::string_view option_id) {
  std::shared_ptr<Waiter> w;
  {
    // Finding the ask, checking the option and removing the ask share one lock, so of two
    // simultaneous answers one gets kErrNoRequest. An unknown option returns before the removal,
    // and the ask stays open for a valid one.
    std::lock_guard lk(mu_);
    auto it = std::find_if(waiters_.begin(), waiters_.end(), [&](const auto& x) {
      return x->card.RequestID == request_id && (seq == 0 || x->card.Seq == seq);
    });
    if (it == waiters_.end()) return base::Unexpected(kErrNoRequest);
    const auto& opts = (*it)->card.Options;
    if (std::none_of(opts.begin(), opts.end(),
                     [&](const auto& o) { return o.OptionID == option_id; })) {
      return base::Unexpected(kErrNoOption);
    }
    w = *it;
    waiters_.erase(it);
  }
  w->Put(std::string(option_id));
  wakeSubscribers();
  return {};
}

Snapshot Runtime::Snap() const {
  Snapshot s;
  acp::Client* c;
  {
    std::lock_guard lk(mu_);
    s.Phase = phase_;
    s.Queued = static_cast<int>(queue_.size());
    s.Err = err_;
    s.Agent = agent_;
    s.Setup = setup_;
    s.Session = session_;
    s.Loaded = loaded_;
    s.LoadErr = load_err_;
    c = client_;
  }
  // The status first: a turn's end is in the entries read after it, so a
  // snapshot that says idle never shows the turn still unfinished.
  if (s.Phase == kReady) s.Status = bridge_->StatusOf();
  s.Entries = bridge_->Snapshot();
  s.Plan = bridge_->Plan();
  s.Usage = bridge_->UsageOf();
  s.Dropped = bridge_->Dropped();
  s.Pending = bridge_->Pending();
  s.Activity = bridge_->Activity();
  // The client is still null before launch has started it, and stays so if the launch fails
  // earlier; the count is then 0.
  s.TapDropped = c ? c->TapDropped() : 0;
  s.ProtocolErrors = protocol_errors_.load();
  return s;
}

std::optional<acp::bridge::Detail> Runtime::DetailOf(std::string_view id) const {
  return bridge_->DetailOf(id);
}

std::pair<std::shared_ptr<Signal>, std::function<void()>> Runtime::Subscribe() {
  auto sig = std::make_shared<Signal>();
  uint64_t id;
  {
    std::lock_guard lk(mu_);
    id = next_subscriber_++;
    subscribers_[id] = sig;
  }
  // Ids count upwards and are not reused, so calling this twice can't remove another subscriber.
  // It holds a plain pointer to the runtime and must not be called after the runtime is destroyed;
  // the signal itself is shared and stays valid.
  return {sig, [this, id] {
            std::lock_guard lk(mu_);
            subscribers_.erase(id);
          }};
}

base::Status Runtime::Close() {
  finish(kClosed);
  // Running out of time gives an error but doesn't abandon the work: the run thread goes on with
  // its teardown, and the destructor's join later waits for it without a limit.
  if (done_.WaitFor(kCloseLimit)) return {};
  return base::Unexpected(base::Error::New("structured: the agent did not end in time"));
}

}  // namespace quillmoor::structured
