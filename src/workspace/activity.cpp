// The runtime every pane answers through, the terminal runtime over a
// pseudo-terminal session, and the activity words of panes and tabs.

#include <array>
#include <chrono>

#include "base/utf8.h"
#include "workspace/internal.h"

namespace quillmoor::workspace {

namespace {

// Claude Code's tools whose permission prompt is offered as choices.
constexpr std::array<std::string_view, 4> kPermissionTools = {"Bash", "Edit", "MultiEdit", "Write"};

constexpr auto kPasteSettle = std::chrono::milliseconds(100);

}  // namespace

std::shared_mutex& runtimeLock() {
  static std::shared_mutex mu;
  return mu;
}

bool NeedsAttention(std::string_view activity) {
  return activity == kActivityBlocked || activity == kActivityWaiting;
}

// ---- Typing into a terminal ----

std::string stripControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c >= 0x20 ? c != 0x7f : (c == '\t' || c == '\n' || c == '\r')) out.push_back(text[i]);
      ++i;
      continue;
    }
    size_t size = 0;
    char32_t r = base::utf8::Decode(text.substr(i), &size);
    bool valid = !(r == 0xFFFD && size <= 1);
    if (!valid || r < 0x80 || r > 0x9f) out.append(text.substr(i, size == 0 ? 1 : size));
    i += size == 0 ? 1 : size;
  }
  return out;
}

// A program that turned bracketed paste on gets every text as one paste, so
// that it knows where the text ends; Claude Code takes text and an Enter that
// arrive together as a paste of its own making, the Enter as one more line of
// it, and the prompt would wait in its input box. The Enter therefore always
// goes on its own, after the pause (typeIntoFrom).
std::pair<std::string, bool> promptInput(std::string_view text, bool bracketed) {
  std::string s = stripControls(text);
  if (!bracketed || s.empty()) return {s, false};
  std::string out = "\x1b[200~";
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') {
      out.push_back('\r');
      ++i;
    } else if (s[i] == '\n') {
      out.push_back('\r');
    } else {
      out.push_back(s[i]);
    }
  }
  out += "\x1b[201~";
  return {out, true};
}

base::Status typeIntoFrom(const std::shared_ptr<session::Session>& s,
                          const Workspace::TypingRoute* typist, session::InputSource src,
                          std::string_view text, bool submit, base::Clock& clock,
                          std::stop_token stop) {
  auto type = [&](std::string bytes) -> base::Status {
    if (typist != nullptr && *typist) return (*typist)(s, src, std::move(bytes), stop);
    auto n = s->WriteFrom(src, bytes);
    if (!n) return base::Unexpected(n.error());
    return {};
  };
  // Typed before the program reads its terminal, the text could be lost: it
  // waits until the program reads (the session gives up waiting after a while).
  if (!s->WaitReading(stop)) return {};
  auto [bytes, pasted] = promptInput(text, s->BracketedPaste());
  (void)pasted;
  if (!bytes.empty()) {
    if (auto st = type(std::move(bytes)); !st) return st;
    // Pasted or typed, the Enter is a key of its own: a program reading raw
    // input takes what arrives in one read as one paste, Enter included.
    if (submit && !clock.Sleep(stop, kPasteSettle)) return {};
  }
  if (!submit) return {};
  return type("\r");
}

// ---- The terminal runtime ----

class terminalRuntime final : public PaneRuntime {
 public:
  terminalRuntime(Workspace* w, Workspace::PaneRef p) : w_(w), p_(std::move(p)) {}

  workspace::Activity Activity() override { return w_->PaneActivity(p_); }

  workspace::BackgroundWork Background() override {
    workspace::BackgroundWork b;
    auto s = w_->SessionOf(p_);
    if (!s || !p_->IsAgent() || s->status().first == session::Status::kExited) return b;
    b.Tasks = s->BackgroundTasks();
    b.Verified = s->BackgroundVerified();
    b.Running = s->ListBackgroundWork();
    b.Ended = s->ListBackgroundEnded();
    return b;
  }

  PaneCaps Caps() override { return {}; }

  std::shared_ptr<session::Session> Terminal() override { return w_->SessionOf(p_); }

  base::Status Close() override {
    auto s = w_->SessionOf(p_);
    if (!s) return {};
    return s->Close();
  }

  // Called with the workspace's mu held: reads Conversation without locking.
  ConversationSource Conversation() override {
    ConversationSource src;
    std::string id = p_->Agent.empty() ? w_->defaultAgentFor(p_->Root) : p_->Agent;
    auto cat = w_->agents();
    if (const auto* spec = cat->Find(id)) src.Spec = *spec;
    src.ID = w_->conversationOf(*p_);
    const auto& files = w_->opts_.conversations;
    src.Exporter = !src.Spec.ID.empty() && files.Exportable && files.Exportable(src.Spec);
    return src;
  }

  bool HasRun() override { return p_->IsAgent() && w_->SessionOf(p_) != nullptr; }

  std::optional<workspace::LastReply> LastReply() override {
    auto fn = w_->hooks_->reply.load();
    if (!fn || !*fn) return std::nullopt;
    return (*fn)(p_->ID);
  }

  std::vector<PermissionOption> PermissionOptions(std::string_view tool) override {
    if (p_->Agent != "claude") return {};
    for (auto t : kPermissionTools) {
      if (t == tool) {
        return {{"yes", "Yes", "allow_once"},
                {"no", "No, and tell Claude what to do differently", "reject_once"}};
      }
    }
    return {};
  }

  base::Status Record(bool on) override { return w_->SetPaneRecording(p_->ID, on).second; }

  std::optional<SetupNeeded> Setup() override { return std::nullopt; }

  base::Clock::WallTime StartedAt() override {
    auto s = w_->SessionOf(p_);
    return s ? s->StartedAt() : base::Clock::WallTime{};
  }

  std::pair<session::Status, std::string> Status() override {
    auto [s, err] = sessionAndErr();
    if (err) return {session::Status::kExited, ""};
    // Not started yet: a restore starts its panes one by one, and a pane is
    // briefed while it starts.
    if (!s) return {session::Status::kStarting, ""};
    return s->status();
  }

  base::Clock::WallTime StatusSince() override {
    auto [s, err] = sessionAndErr();
    if (!s || err) return {};
    return s->StatusSince();
  }

  workspace::Transport Transport() override { return std::string(kTransportTerminal); }

  WaitingOn Waiting() override {
    auto [st, detail] = Status();
    WaitingOn w{detail, ""};
    auto s = w_->SessionOf(p_);
    if (s && st == session::Status::kWaiting) w.ToolInput = s->ToolInput();
    return w;
  }

  base::Status Wake(std::string_view text) override {
    auto s = w_->SessionOf(p_);
    if (!s) {
      return base::Unexpected(base::Error::New(
          "That pane's process has exited, so the text was not sent. Restart the pane and send "
          "it again"));
    }
    auto typist = w_->hooks_->typist.load();
    (void)typeIntoFrom(s, typist.get(), session::InputQuillmoor, text, true, w_->clock_);
    return {};
  }

 private:
  std::pair<std::shared_ptr<session::Session>, bool> sessionAndErr() {
    std::shared_lock lock(w_->mu_);
    return {p_->Sess, static_cast<bool>(p_->Err)};
  }

  Workspace* w_;
  Workspace::PaneRef p_;
};

// An empty pane's runtime: nothing to report.
class noPaneRuntime final : public PaneRuntime {
 public:
  workspace::Activity Activity() override { return ""; }
  workspace::BackgroundWork Background() override { return {}; }
  PaneCaps Caps() override { return {}; }
  base::Status Close() override { return {}; }
  ConversationSource Conversation() override { return {}; }
  bool HasRun() override { return false; }
  std::optional<workspace::LastReply> LastReply() override { return std::nullopt; }
  std::vector<PermissionOption> PermissionOptions(std::string_view) override { return {}; }
  base::Status Record(bool) override { return {}; }
  std::optional<SetupNeeded> Setup() override { return std::nullopt; }
  base::Clock::WallTime StartedAt() override { return {}; }
  std::pair<session::Status, std::string> Status() override {
    return {session::Status::kExited, ""};
  }
  base::Clock::WallTime StatusSince() override { return {}; }
  workspace::Transport Transport() override { return std::string(kTransportTerminal); }
  WaitingOn Waiting() override { return {}; }
  base::Status Wake(std::string_view) override { return {}; }
};

std::shared_ptr<PaneRuntime> Workspace::storedRuntime(const workspace::Pane& p) {
  std::shared_lock lock(runtimeLock());
  return p.rt;
}

std::shared_ptr<PaneRuntime> Workspace::Runtime(const PaneRef& p) {
  if (!p) return std::make_shared<noPaneRuntime>();
  if (auto rt = storedRuntime(*p)) return rt;
  return std::make_shared<terminalRuntime>(this, p);
}

void Workspace::WatchTerminals(std::function<void(const std::string&)> changed) {
  std::lock_guard lk(terminal_watch_mu_);
  terminal_watch_ = std::move(changed);
}

void Workspace::terminalChanged(const std::string& pane) {
  std::function<void(const std::string&)> tell;
  {
    std::lock_guard lk(terminal_watch_mu_);
    tell = terminal_watch_;
  }
  if (tell) tell(pane);
}

void Workspace::UseRuntimeFactory(std::string runner, std::shared_ptr<PaneRuntimeFactory> factory) {
  if (factory) {
    runtime_factories_[std::move(runner)] = std::move(factory);
  } else {
    runtime_factories_.erase(runner);
  }
}

void Workspace::UseStructuredCommand(StructuredCommandFor command) {
  std::unique_lock lock(mu_);
  structured_command_ = std::move(command);
}

bool Workspace::SetRuntime(const std::string& pane, std::shared_ptr<PaneRuntime> rt) {
  auto p = Pane(pane);
  if (!p) return false;
  std::unique_lock lock(runtimeLock());
  p->rt = std::move(rt);
  return true;
}

workspace::Activity Workspace::PaneActivity(const PaneRef& p) {
  if (!p) return "";
  auto [st, detail] = PaneStatus(p);
  if (st == session::Status::kExited && PaneFailed(p).second) return std::string(kActivityFailed);
  switch (st) {
    case session::Status::kStarting:
    case session::Status::kWorking:
    case session::Status::kWaiting:
    case session::Status::kBlocked:
    case session::Status::kExited:
      return std::string(session::String(st));
    case session::Status::kIdle: {
      auto s = SessionOf(p);
      if (s && p->IsAgent() && s->BackgroundVerified() > 0) return std::string(kActivityWorking);
      return std::string(kActivityIdle);
    }
  }
  return std::string(kActivityIdle);
}

void Tally::Add(std::string_view activity) {
  if (NeedsAttention(activity)) ++Waiting;
  if (activity == kActivityWorking) ++Working;
}

workspace::Activity Tally::Activity() const {
  if (Waiting > 0) return std::string(kActivityWaiting);
  if (Working > 0) return std::string(kActivityWorking);
  return "";
}

workspace::Activity Workspace::TabActivity(const workspace::Tab& t) {
  if (!t.Tree) return "";
  Tally tally;
  for (const auto& id : t.Tree->Panes()) tally.Add(Runtime(Pane(id))->Activity());
  return tally.Activity();
}

Tally Workspace::AttentionCount() {
  // The table is copied under the lock and the activities read after it, as
  // a pane's runtime takes the lock itself.
  std::vector<PaneRef> panes;
  {
    std::shared_lock lock(mu_);
    panes.reserve(panes_.size());
    for (const auto& [id, p] : panes_) panes.push_back(p);
  }
  Tally tally;
  for (const auto& p : panes) tally.Add(Runtime(p)->Activity());
  return tally;
}

std::optional<agent::Spec> Workspace::PaneAgentSpec(const std::string& pane) {
  auto p = Pane(pane);
  if (!p || !p->IsAgent()) return std::nullopt;
  return specFor(p->Root, p->Agent);
}

ConversationSource Workspace::conversationSourceLocked(const PaneRef& p) {
  return Runtime(p)->Conversation();
}

}  // namespace quillmoor::workspace
