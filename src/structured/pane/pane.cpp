// The workspace's view of a structured pane.

#include "structured/pane/pane.h"

#include <fmt/format.h>

#include <filesystem>

#include "agent/acp_settings.h"
#include "base/json.h"
#include "base/text.h"
#include "base/utf8.h"

namespace quillmoor::structured {

namespace {

// Adapts the protocol runtime of one pane to the interfaces of the workspace and the window
// server. PaneFactory::Start checks the working directory and calls StartPane, which builds the
// pane around a running runtime and starts a watcher thread. Most queries take a fresh runtime
// snapshot and translate it, while status, its detail and its start time are cached under mu_ and
// brought up to date by refresh, from the watcher or the caller. Entries of earlier sessions are
// kept apart from the runtime's and joined in front of them only by Snap, which View uses.
std::chrono::system_clock::time_point now() { return std::chrono::system_clock::now(); }

// These phases end the watcher and make Alive false. Closed is final but not a failure: Failed
// reports only the other two.
bool finalPhase(std::string_view phase) {
  return phase == kClosed || phase == kExited || phase == kFailed;
}

// White-space runs as one space, control characters dropped, cut to n.
std::string plain(std::string_view s, size_t n) {
  std::string out;
  bool space = false;
  for (size_t i = 0; i < s.size();) {
    // Decode puts the byte length of the character in k, while plain ASCII skips it and keeps the
    // length of 1.
    size_t k = 1;
    const auto c = static_cast<unsigned char>(s[i]);
    const char32_t r = c < 0x80 ? char32_t(c) : base::utf8::Decode(s.substr(i), &k);
    // A space is only remembered here and written before the next kept character, so leading and
    // trailing ones vanish: "  a   b " becomes "a b". Testing for space before control makes a
    // character that is both a separator instead of dropping it.
    if (base::utf8::IsSpace(r)) {
      space = true;
    } else if (!base::utf8::IsControl(r) && !(r == base::utf8::kRuneError && k <= 1)) {
      if (space && !out.empty()) out += ' ';
      space = false;
      out.append(s.substr(i, k));
    }
    i += k;
  }
  return std::string(base::utf8::CutRunes(out, n));
}

}  // namespace

// The closing step is measured first and the message gets what is left, so a long message loses
// its own end and never the closing step. Kinds other than "node" and "install" get the sign-in
// text.
std::string setupText(std::string_view agent_id, const structured::Setup& s) {
  const std::string name = plain(agent_id, 40);
  std::string message, closing;
  if (s.Kind == "node") {
    message = s.Message;
    closing = s.Login;
  } else if (s.Kind == "install") {
    message = s.Message + (s.Login.empty() ? "" : ". " + s.Login);
    closing = "Then start the pane again.";
  } else {
    message =
        "Sign in to " + (name.empty() ? std::string("the agent") : name) + " with its own tool";
    std::vector<std::string> names;
    for (const auto& m : s.Methods) {
      if (!m.Name.empty()) names.push_back(m.Name);
    }
    if (!names.empty()) message += " (" + base::Join(names, ", ") + ")";
    if (!s.Login.empty()) message += ". " + s.Login;
    closing = "Quillmoor does not sign in for you. Then start the pane again.";
  }
  closing = plain(closing, 200);
  const size_t closing_len = base::utf8::RuneCount(closing);
  // Besides returning a closing that fills the whole limit, this keeps the unsigned subtraction
  // below from wrapping when the length is 200.
  if (closing_len >= 200) return closing;
  // One character goes to the joining space: a closing of 26 leaves 173 for the message, and 173 +
  // 1 + 26 is 200. The trim removes that space when either side is empty.
  return base::TrimSpace(plain(message, 199 - closing_len) + " " + closing);
}

// The fields are filled in before the watcher starts, because that thread reads rt_ and changed_
// without a lock. When the runtime fails to start, its error is returned and no pane is made.
base::Result<std::shared_ptr<StructuredPaneRuntime>> StartPane(PaneStart start,
                                                               std::function<void()> changed) {
  Options o;
  o.Spec = start.Spec;
  o.Cwd = start.Cwd;
  o.Command = start.Command;
  o.Probe = start.Probe;
  o.LoadSession = start.LoadSession;
  auto rt = Runtime::Start({}, std::move(o));
  if (!rt) return base::Unexpected(rt.error());
  std::shared_ptr<StructuredPaneRuntime> p(new StructuredPaneRuntime());
  p->pane_ = start.Pane;
  p->agent_ = start.Spec.ID;
  p->adapter_ = start.Spec.ACP.Adapter;
  p->rt_ = *rt;
  p->unasked_ = agent::RunsWithoutAsking(start.Spec);
  p->started_ = p->since_ = now();
  p->prior_ = std::move(start.Prior);
  p->changed_ = std::move(changed);
  // A refused opening prompt is dropped: the pane shows why it is not running.
  if (!base::TrimSpace(start.Prompt).empty()) (void)p->rt_->Send(start.Prompt);
  // The thread holds a raw pointer so that it does not own the pane. A shared pointer would keep
  // the pane alive for as long as the loop ran, and dropping the last outside reference could not
  // stop it.
  p->watcher_ = std::jthread([raw = p.get()](std::stop_token st) { raw->watch(st); });
  return p;
}

base::Result<std::shared_ptr<workspace::PaneRuntime>> PaneFactory::Start(
    const workspace::PaneRuntimeStart& start) {
  std::error_code ec;
  // The error_code overload reports trouble without throwing. A path that exists but is a file
  // leaves ec clear, hence the separate wording below.
  if (!std::filesystem::is_directory(start.Cwd, ec)) {
    const base::Error why =
        ec ? base::Error::New(ec.message()) : base::Error::New("it is not a folder");
    return base::Unexpected(base::Errorf(
        "the directory this pane works in, {}, is not there: {}. Put it back and restart the "
        "pane, or close it",
        start.Cwd, why));
  }
  PaneStart ps;
  ps.Pane = start.Pane;
  ps.Spec = start.Spec;
  ps.Cwd = start.Cwd;
  ps.Prompt = start.Prompt;
  ps.Prior = start.Prior;
  ps.LoadSession = start.LoadSession;
  if (start.Command) ps.Command = structured::Command{start.Command->Path, start.Command->Args, {}};
  auto rt = StartPane(std::move(ps), start.OnChange);
  if (!rt) {
    return base::Unexpected(base::Errorf("{} (working directory {})", rt.error(), start.Cwd));
  }
  return std::shared_ptr<workspace::PaneRuntime>(std::move(*rt));
}

StructuredPaneRuntime::~StructuredPaneRuntime() {
  // The stop request has to come before the join, since the watcher may be waiting in Take with
  // this token. After an earlier Close has joined the thread, nothing is left to join.
  watcher_.request_stop();
  std::lock_guard lk(close_mu_);
  if (watcher_.joinable() && watcher_.get_id() != std::this_thread::get_id()) watcher_.join();
}

void StructuredPaneRuntime::watch(std::stop_token stop) {
  // Subscribing before the first refresh means a change that comes between the two leaves a signal
  // to take, instead of going unseen until the next one.
  auto [sig, unsubscribe] = rt_->Subscribe();
  for (;;) {
    refresh();
    if (changed_) changed_();
    // This test follows the callback, so a pane that is already final on the first pass still gets
    // one call of changed_.
    if (finalPhase(rt_->Snap().Phase)) break;
    if (!sig->Take(stop)) break;
  }
  unsubscribe();
}

void StructuredPaneRuntime::refresh() {
  const Snapshot s = rt_->Snap();
  // Exited is the fallback for every phase not matched below, which covers closed, exited and
  // failed.
  session::Status st = session::Status::kExited;
  std::string detail;
  if (s.Phase == kReady) {
    if (s.Status == acp::bridge::kWaiting) {
      st = session::Status::kWaiting;
      if (s.Pending) detail = s.Pending->Tool;
    } else if (s.Status == acp::bridge::kWorking) {
      st = session::Status::kWorking;
      detail = s.Activity;
    } else {
      st = session::Status::kIdle;
    }
  } else if (s.Phase == kStarting) {
    st = session::Status::kStarting;
  } else if (s.Phase == kNeedsSetup) {
    st = session::Status::kBlocked;
    detail = "needs setup";
  }
  std::lock_guard lk(mu_);
  // Only a change of status moves since_. Going from one activity to another while working
  // replaces the detail and keeps the time.
  if (st != status_) {
    status_ = st;
    since_ = now();
  }
  detail_ = std::move(detail);
}

std::pair<session::Status, std::string> StructuredPaneRuntime::Status() {
  // Refreshing here gives the caller the current state without waiting for the watcher. It must
  // happen before mu_ is taken, because refresh locks the same non-recursive mutex.
  refresh();
  std::lock_guard lk(mu_);
  return {status_, detail_};
}

base::Clock::WallTime StructuredPaneRuntime::StatusSince() {
  refresh();
  std::lock_guard lk(mu_);
  return since_;
}

workspace::Activity StructuredPaneRuntime::Activity() {
  const auto [st, detail] = Status();
  // Exited covers both a closed pane and a broken one, and Failed tells them apart: a closed pane
  // stays exited.
  if (st == session::Status::kExited) {
    if (auto f = Failed(); f && f->second) return std::string(workspace::kActivityFailed);
  }
  return std::string(session::String(st));
}

workspace::PaneCaps StructuredPaneRuntime::Caps() {
  return {.Structured = true, .AnswerPermission = true, .RunsUnasked = unasked_};
}

base::Status StructuredPaneRuntime::Close() {
  auto st = rt_->Close();
  // The watcher is done once Close returns, so nothing it calls outlives the
  // workspace's close.
  watcher_.request_stop();
  std::lock_guard lk(close_mu_);
  // A Close called from changed_ runs on the watcher thread, which cannot join itself, so the join
  // is skipped there. On a repeated Close the thread is no longer joinable.
  if (watcher_.joinable() && watcher_.get_id() != std::this_thread::get_id()) watcher_.join();
  return st;
}

workspace::ConversationSource StructuredPaneRuntime::Conversation() {
  workspace::ConversationSource c;
  c.ID = pane_;
  return c;
}

// Any phase past starting counts, including needing setup and having failed.
bool StructuredPaneRuntime::HasRun() { return rt_->Snap().Phase != kStarting; }

// Searches from the newest entry back and skips replies with no text. It reads the runtime's own
// snapshot, so replies carried from earlier sessions are not found.
std::optional<workspace::LastReply> StructuredPaneRuntime::LastReply() {
  const Snapshot s = rt_->Snap();
  for (auto it = s.Entries.rbegin(); it != s.Entries.rend(); ++it) {
    if (it->Kind == "reply" && !it->Markdown.empty()) {
      return workspace::LastReply{it->Markdown, it->Ts, "reply"};
    }
  }
  return std::nullopt;
}

// The tool name is ignored: the options are those of the pending card, or none without one.
std::vector<workspace::PermissionOption> StructuredPaneRuntime::PermissionOptions(
    std::string_view) {
  std::vector<workspace::PermissionOption> out;
  if (auto card = rt_->Snap().Pending) {
    for (const auto& o : card->Options) out.push_back({o.OptionID, o.Name, o.Kind});
  }
  return out;
}

base::Status StructuredPaneRuntime::Record(bool) {
  return base::Unexpected(base::Error::New("recording a structured pane is not available yet"));
}

std::optional<workspace::SetupNeeded> StructuredPaneRuntime::Setup() {
  const Snapshot s = rt_->Snap();
  if (s.Phase != kNeedsSetup || !s.Setup) return std::nullopt;
  return workspace::SetupNeeded{s.Setup->Kind, setupText(agent_, *s.Setup)};
}

// The detail is returned in every status, but the tool input only while waiting.
workspace::WaitingOn StructuredPaneRuntime::Waiting() {
  const auto [st, detail] = Status();
  workspace::WaitingOn w{detail, ""};
  if (st != session::Status::kWaiting) return w;
  // This is a later snapshot than the one behind Status, so the card may be gone by now, and
  // ToolInput then stays empty. A card with only a command "ls" gives {"command":"ls"}.
  if (auto card = rt_->Snap().Pending) {
    base::Json j = base::Json::object();
    if (!card->Command.empty()) j["command"] = card->Command;
    if (!card->Summary.empty()) j["description"] = card->Summary;
    if (!card->File.empty()) j["filePath"] = card->File;
    w.ToolInput = j.dump();
  }
  return w;
}

base::Status StructuredPaneRuntime::Wake(std::string_view text) {
  auto st = rt_->Send(std::string(text));
  // Only an accepted prompt moves the time, so a refused wake leaves LastPromptSent as it was.
  if (st) {
    std::lock_guard lk(mu_);
    sent_ = now();
  }
  return st;
}

std::vector<session::transcript::Entry> StructuredPaneRuntime::SessionEntries() {
  return rt_->Snap().Entries;
}

base::Clock::WallTime StructuredPaneRuntime::LastPromptSent() {
  std::lock_guard lk(mu_);
  return sent_;
}

std::optional<bool> StructuredPaneRuntime::Alive() { return !finalPhase(rt_->Snap().Phase); }

// The optional is always set, so callers must test the bool: it is false, with empty text, unless
// the phase is exited or failed.
std::optional<std::pair<std::string, bool>> StructuredPaneRuntime::Failed() {
  const Snapshot s = rt_->Snap();
  if (s.Phase != kExited && s.Phase != kFailed) return std::pair<std::string, bool>{"", false};
  return std::pair<std::string, bool>{s.Err.empty() ? "the agent ended" : s.Err, true};
}

std::optional<server::PermissionCard> StructuredPaneRuntime::PendingPermission() {
  auto card = rt_->Snap().Pending;
  if (!card) return std::nullopt;
  server::PermissionCard c;
  c.Seq = card->Seq;
  c.RequestID = card->RequestID;
  for (const auto& o : card->Options) c.Options.push_back({o.OptionID, o.Name, o.Kind});
  return c;
}

base::Status StructuredPaneRuntime::AnswerPermission(uint64_t seq, const std::string& request_id,
                                                     const std::string& option_id) {
  auto st = rt_->AnswerCard(seq, request_id, option_id);
  // The runtime's error is turned into the server's own kind with its text kept, so the server can
  // recognise it. Other errors pass through unchanged.
  if (!st && base::Is(st.error(), kErrNoRequest)) {
    return base::Unexpected(base::Error::Wrap(st.error().Text(), server::kErrPermissionNotWaiting));
  }
  return st;
}

server::StructuredView StructuredPaneRuntime::View() {
  const Snapshot s = Snap();
  server::StructuredView v;
  v.Phase = s.Phase;
  v.Status = s.Status;
  v.Activity = s.Activity;
  v.Err = s.Err;
  v.Queued = s.Queued;
  if (s.Setup)
    v.Setup = server::StructuredView::SetupView{s.Setup->Kind, s.Setup->Message, s.Setup->Login};
  v.Entries = s.Entries;
  for (const auto& r : s.Plan) v.Plan.push_back({r.Content, r.Priority, r.Status});
  if (s.Pending) {
    server::StructuredView::CardView c;
    c.Seq = s.Pending->Seq;
    c.RequestID = s.Pending->RequestID;
    c.Tool = s.Pending->Tool;
    c.Kind = s.Pending->Kind;
    c.Summary = s.Pending->Summary;
    c.File = s.Pending->File;
    c.Command = s.Pending->Command;
    for (const auto& o : s.Pending->Options) c.Options.push_back({o.OptionID, o.Name, o.Kind});
    v.Card = std::move(c);
  }
  v.Used = s.Usage.Used;
  v.Size = s.Usage.Size;
  v.Cost = s.Usage.Cost;
  v.Currency = s.Usage.Currency;
  return v;
}

std::optional<session::transcript::Detail> StructuredPaneRuntime::EntryDetail(std::string_view id) {
  return rt_->DetailOf(id);
}

base::Status StructuredPaneRuntime::CancelTurn() {
  auto st = rt_->Cancel();
  // Translated for the server in the same way as in AnswerPermission.
  if (!st && base::Is(st.error(), kErrNotRunning)) {
    return base::Unexpected(base::Error::Wrap(st.error().Text(), server::kErrNothingRunning));
  }
  return st;
}

// Gives the entries to show ahead of the runtime's own: nothing after a successful reopen,
// otherwise the prior ones, plus a notice when reopening failed. Three prior entries and a load
// error give four, the notice last. It may lock mu_, so callers must not hold it.
std::vector<acp::bridge::Entry> StructuredPaneRuntime::carried(const Snapshot& s) {
  // A reopened session's replay is the conversation: the copy carried from
  // before would show it twice.
  if (s.Loaded) return {};
  std::vector<acp::bridge::Entry> out = prior_;
  if (s.LoadErr.empty()) return out;
  std::lock_guard lk(mu_);
  // The notice is built once and kept, so its timestamp stays the same however often the entries
  // are read.
  if (!load_notice_) {
    acp::bridge::Entry e;
    e.ID = "load-failed";
    e.Kind = "notice";
    e.Ts = base::FormatRFC3339Seconds(base::Time::FromSys(now()));
    e.Text =
        "The earlier session could not be reopened (" + s.LoadErr + "), so this is a new session.";
    load_notice_ = std::move(e);
  }
  out.push_back(*load_notice_);
  return out;
}

std::vector<session::transcript::Entry> StructuredPaneRuntime::PriorEntries() {
  return carried(rt_->Snap());
}

std::optional<workspace::AgentSession> StructuredPaneRuntime::Session() {
  const Snapshot s = rt_->Snap();
  if (s.Session.empty()) return std::nullopt;
  return workspace::AgentSession{.Adapter = adapter_, .ID = s.Session};
}

// Both parts come from one snapshot, so the decision to carry entries matches the entries they are
// put in front of.
Snapshot StructuredPaneRuntime::Snap() {
  Snapshot s = rt_->Snap();
  auto before = carried(s);
  if (!before.empty()) s.Entries.insert(s.Entries.begin(), before.begin(), before.end());
  return s;
}

}  // namespace quillmoor::structured
