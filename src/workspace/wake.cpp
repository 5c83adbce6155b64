// Typed wake: the lines, the switches and the service (see wake.h).

#include "workspace/wake.h"

#include <algorithm>
#include <set>

#include "base/aligned_timer.h"
#include "base/text.h"
#include "base/utf8.h"
#include "team/text.h"
#include "workspace/workspace.h"

namespace quillmoor::workspace {

namespace {

using WallTime = base::Clock::WallTime;

constexpr std::chrono::seconds kWakeTick{2};
// These four windows hold a line back after a hook's notice, a key from the user, Quillmoor's own
// typing and a change of output.
constexpr std::chrono::seconds kToldWindow{60};
constexpr std::chrono::seconds kUserWindow{30};
constexpr std::chrono::seconds kOwnInputWindow{5};
constexpr std::chrono::seconds kStillWindow{5};
constexpr std::chrono::seconds kLineEvery{60};
constexpr std::chrono::hours kProjectWindow{1};
// After this many lines in a row the pane gets no more until some mail is marked read later than
// the first of them.
constexpr int kMaxStreak = 3;
// The limits on text below count runes, not bytes.
constexpr size_t kWakeLineMax = 300;
constexpr size_t kWakeSenderMax = 32;
constexpr size_t kWakePromptLineMax = 160;

// The three private use areas of Unicode, whose characters have no agreed meaning.
bool privateUse(char32_t r) {
  return (r >= 0xE000 && r <= 0xF8FF) || (r >= 0xF0000 && r <= 0xFFFFD) ||
         (r >= 0x100000 && r <= 0x10FFFD);
}

// A time that never happened passes every "less than d ago" check. So does
// one d or more ahead of now: the clock was set back past it, and waiting for
// the clock to get there again would hold the pane for as long. A time a
// little ahead still counts as just now.
bool within(WallTime t, WallTime now, base::Clock::Duration d) {
  // With d = 30 s, a time 29 s ago or 29 s ahead counts, and one exactly 30 s away on either side
  // does not.
  return t != WallTime{} && now - t < d && t - now < d;
}

}  // namespace

// ---- Wake lines ----

std::string wakeMailLine(int64_t id) {
  return fmt::format("Quillmoor: new mail, message {}. Run: quillmoor inbox read {}", id, id);
}

// Gives the length of the escape sequence that s starts with; the caller has already seen the
// escape byte. The result is at least 1 for any text that is not empty, so the caller's loop moves
// on, and a sequence that is not finished takes the rest of the text.
size_t escapeLen(std::string_view s) {
  if (s.size() < 2) return s.size();
  unsigned char b = static_cast<unsigned char>(s[1]);
  // These open a string that runs to a bell or to escape and backslash, such as a window title:
  // ESC ]0;t BEL has length 6.
  if (b == 'P' || b == 'X' || b == ']' || b == '^' || b == '_') {
    for (size_t i = 2; i < s.size(); ++i) {
      if (s[i] == '\a') return i + 1;
      // An escape followed by anything else does not end it; the byte after
      // it is looked at in turn (a bell or another escape may end it).
      if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '\\') return i + 2;
    }
    return s.size();
  }
  // A control sequence ends at its first byte from 64 to 126. Parameters are digits and signs
  // below 64, so ESC [31m ends at the m with length 5.
  if (b == '[') {
    for (size_t i = 2; i < s.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      if (c >= 64 && c <= 126) return i + 1;
    }
    return s.size();
  }
  // An intermediate byte takes one more byte with it, as in ESC ( B.
  if (b >= 32 && b <= 47) return s.size() > 2 ? 3 : 2;
  return 2;
}

// Makes one line of any text, so that it can be typed into a terminal, where a carriage return
// left inside would act as Enter. A run of white space is only noted, and one space is written
// when the next kept character comes, so none is left at either end: " a ESC[31m \n b " gives "a
// b".
std::string cleanWakeText(std::string_view text) {
  std::string out;
  bool pending = false;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '\x1b') {
      i += escapeLen(text.substr(i));
      continue;
    }
    size_t size = 0;
    char32_t r = base::utf8::Decode(text.substr(i), &size);
    // A size of 0 would leave i where it is and the loop would not end.
    if (size == 0) size = 1;
    std::string_view raw = text.substr(i, size);
    i += size;
    // The size tells a bad byte from a replacement character really written in the text, which
    // takes several bytes.
    if (r == base::utf8::kRuneError && size == 1) continue;  // an invalid byte
    if (base::utf8::IsSpace(r)) {
      pending = true;
      continue;
    }
    if (base::utf8::IsControl(r) || base::utf8::IsFormat(r) || (r >= 0xD800 && r <= 0xDFFF) ||
        privateUse(r)) {
      continue;
    }
    if (pending && !out.empty()) out.push_back(' ');
    pending = false;
    out.append(raw);
  }
  return out;
}

// Trailing spaces are dropped only after a cut, so the result can be shorter than n.
std::string cutRunes(std::string_view text, size_t n) {
  if (base::utf8::RuneCount(text) <= n) return std::string(text);
  std::string out(base::utf8::CutRunes(text, n));
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// A role or name that is empty once cleaned falls through to the next choice. With neither, a
// sender without a pane is taken for the user.
std::string wakeTextSender(const team::Message& m) {
  std::string s = cleanWakeText(m.From.Role);
  if (s.empty()) s = cleanWakeText(m.From.Name);
  if (s.empty()) s = m.From.Pane.empty() ? "the user" : "another agent";
  return cutRunes(s, kWakeSenderMax);
}

// The sender counts towards the 300 runes as well. A message with nothing readable gets the line
// that points to the inbox.
std::string wakeTextLine(const team::Message& m) {
  std::string text = cleanWakeText(m.Text);
  if (text.empty()) return wakeMailLine(m.ID);
  return cutRunes("Quillmoor message from " + wakeTextSender(m) + ": " + text, kWakeLineMax);
}

// The user is known by the flag and not by a name: an agent whose role is "the user" still reads
// as agent "the user". Quotes are removed from the name so that it cannot close the ones put round
// it.
std::string wakePromptSender(const team::Message& m) {
  if (m.From.User) return "the user";
  std::string s = cleanWakeText(m.From.Role);
  if (s.empty()) s = cleanWakeText(m.From.Name);
  s.erase(std::remove(s.begin(), s.end(), '"'), s.end());
  s = cutRunes(s, kWakeSenderMax);
  if (s.empty()) return "an unnamed agent";
  return "agent \"" + s + "\"";
}

std::string wakeTextPrompt(const team::Message& m) {
  std::string text = cleanWakeText(m.Text);
  if (text.empty()) text = "(no readable text)";
  std::string p = "Quillmoor message from " + wakePromptSender(m) + ": " + text;
  // One rune is kept for the ellipsis: 300 runes pass whole, and 301 become at most 299 and the
  // mark.
  if (base::utf8::RuneCount(p) > kWakeLineMax) return cutRunes(p, kWakeLineMax - 1) + "…";
  return p;
}

bool wakeTextAllowed(WakeSettings& settings, const wakeCandidate& c) {
  return (c.Deliver || c.TextOK) && settings.WakeText(c.Agent);
}

// ---- Switches ----

prefsWake::prefsWake(base::Clock& clock, Reader read) : clock_(clock), read_(std::move(read)) {}

// The next question reads the preferences again, however recent the last read was.
void prefsWake::Invalidate() {
  std::lock_guard lock(mu_);
  at_.reset();
}

// The caller holds mu_. A failed read is kept for the second just like a good one, and until the
// next read both switches answer no.
void prefsWake::refreshLocked() {
  auto now = clock_.Mono();
  if (at_ && now - *at_ < std::chrono::seconds(1)) return;
  auto got = read_();
  failed_ = !got.has_value();
  prefs_ = got ? std::move(*got) : store::Prefs{};
  at_ = now;
}

bool prefsWake::WakeEnabled(const std::string& agent, const std::string& pane) {
  std::lock_guard lock(mu_);
  refreshLocked();
  return !failed_ && prefs_.WakeEnabled(agent, pane);
}

bool prefsWake::WakeText(const std::string& agent) {
  std::lock_guard lock(mu_);
  refreshLocked();
  return !failed_ && prefs_.WakeText(agent);
}

// ---- Adapters ----

namespace {

class terminalWake : public wakeSession {
 public:
  terminalWake(std::shared_ptr<session::Session> s, wakeTyping type)
      : s_(std::move(s)), type_(std::move(type)) {}
  bool Exited() override { return s_->Exited(); }
  WallTime LastQuillmoorInput() override { return s_->LastQuillmoorInput(); }
  WallTime LastUserInput() override { return s_->LastUserInput(); }
  session::Status Status() override { return s_->status().first; }
  session::WakeReading WakeReading() override { return s_->ReadWakeReading(); }
  base::Status WriteStringFrom(session::InputSource src, std::string_view text) override {
    // A typing function, when given, replaces the direct write to the session.
    return type_ ? type_(src, text) : s_->WriteStringFrom(src, text);
  }

 private:
  std::shared_ptr<session::Session> s_;
  wakeTyping type_;
};

// Presents a structured pane as a wakeSession. Its text goes through the candidate's Deliver, so
// writing keystrokes is refused.
class structuredWake : public wakeSession {
 public:
  explicit structuredWake(std::shared_ptr<PaneRuntime> rt) : rt_(std::move(rt)) {}
  bool Exited() override {
    auto alive = rt_->Alive();
    // When Alive itself fails, the pane counts as running.
    return alive && !*alive;
  }
  WallTime LastQuillmoorInput() override { return rt_->LastPromptSent(); }
  // The empty time is never within a window, so the checks for a typing user pass.
  WallTime LastUserInput() override { return {}; }
  session::Status Status() override { return rt_->Status().first; }
  session::WakeReading WakeReading() override {
    session::WakeReading r;
    r.Verdict = agent::WakeVerdict::kOk;
    r.Version = "structured";
    r.Source = "structured";
    // The verdict is fixed, so the time of the last status change is what makes consider wait for
    // the pane to settle.
    r.Tail.ChangedAt = rt_->StatusSince();
    return r;
  }
  base::Status WriteStringFrom(session::InputSource, std::string_view) override {
    return base::Unexpected(
        base::Error::New("a structured pane takes prompts and not keystrokes"));
  }

 private:
  std::shared_ptr<PaneRuntime> rt_;
};

// Holds only a reference, so the store must outlive it.
class storeMail : public wakeMail {
 public:
  explicit storeMail(team::Store& s) : s_(s) {}
  std::vector<team::Message> List(const std::string& pane, bool all) override {
    return s_.List(pane, all);
  }
  void MarkWoken(const std::string& pane, const std::vector<int64_t>& ids) override {
    s_.MarkWoken(pane, ids);
  }
  int64_t NewestUnread(const std::string& pane) override { return s_.NewestUnread(pane); }
  base::Result<team::Message> Read(const std::string& pane, int64_t id) override {
    return s_.Read(pane, id);
  }

 private:
  team::Store& s_;
};

}  // namespace

// A null session gives a null adapter, which consider reports as "no running process".
std::shared_ptr<wakeSession> terminalWakeSession(std::shared_ptr<session::Session> s,
                                                 wakeTyping type) {
  if (!s) return nullptr;
  return std::make_shared<terminalWake>(std::move(s), std::move(type));
}

std::shared_ptr<wakeSession> structuredWakeSession(std::shared_ptr<PaneRuntime> rt) {
  if (!rt) return nullptr;
  return std::make_shared<structuredWake>(std::move(rt));
}

std::unique_ptr<wakeMail> storeWakeMail(team::Store& store) {
  return std::make_unique<storeMail>(store);
}

// ---- The service ----

WakeService::WakeService(Deps d)
    : d_(std::move(d)), clock_(d_.clock ? *d_.clock : base::RealClock()) {}

// Ticker callbacks and jobs hold this, so they must be over before the members go.
WakeService::~WakeService() { Stop(); }

void WakeService::Start() {
  std::lock_guard lock(mu_);
  if (stopped_ || started_) return;
  started_ = true;
  ticking_ = true;
  arm();
}

// The ticker goes on while there is an agent pane to look at. A pass that
// finds none lets it lapse, unless a pane started meanwhile (Kick), so that
// an instance of shells alone is not woken every 2 s for nothing.
void WakeService::arm() {
  // The caller holds mu_. Each callback sets the next one only after its pass is done.
  ticker_ = base::AfterFuncAligned(clock_, kWakeTick, [this] {
    uint64_t kicks = 0;
    {
      // Taken before the pass, so that a Kick during it shows as a changed count and the ticker
      // goes on even if the pass found nothing.
      std::lock_guard lock(mu_);
      kicks = kicks_;
    }
    // Runs without mu_, which Tick and consider lock themselves.
    const bool looked = Tick();
    std::lock_guard lock(mu_);
    if (stopped_) return;
    if (!looked && kicks == kicks_) {
      ticking_ = false;
      return;
    }
    arm();
  });
}

void WakeService::Kick() {
  std::unique_ptr<base::Timer> lapsed;  // let go outside mu_
  // Locked after lapsed is declared, so the lock is released first and the old timer is destroyed
  // after it.
  std::lock_guard lock(mu_);
  ++kicks_;
  if (stopped_ || !started_ || ticking_) return;
  ticking_ = true;
  lapsed = std::move(ticker_);
  arm();
}

// stopped_ is set first, so that no callback arms again. The ticker is moved out and stopped
// without mu_, because the pass being waited for needs that lock to finish.
void WakeService::Stop() {
  std::unique_ptr<base::Timer> ticker;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    ticker = std::move(ticker_);
  }
  stop_.request_stop();        // cuts short a line waiting for its Enter
  if (ticker) ticker->Stop();  // waits for a pass under way
  std::unique_lock lock(mu_);
  // Jobs given to d_.run are not covered by the ticker, so they are waited for here.
  idle_.wait(lock, [this] { return inflight_ == 0; });
}

bool WakeService::Tick() {
  std::vector<wakeCandidate> cands = d_.panes ? d_.panes() : std::vector<wakeCandidate>{};
  std::set<std::string> seen;
  for (const auto& c : cands) {
    seen.insert(c.ID);
    {
      std::lock_guard lock(mu_);
      if (stopped_) return true;
    }
    consider(c);
  }
  std::lock_guard lock(mu_);
  for (auto it = state_.begin(); it != state_.end();) {
    // The state of a pane that is gone is dropped, except while a line is in flight, when fire and
    // finish still use it.
    if (!seen.count(it->first) && !it->second.inFlight) {
      it = state_.erase(it);
    } else {
      ++it;
    }
  }
  return !cands.empty();
}

// Asks for read mail too, and counts only a reading later than t.
bool WakeService::readSince(const std::string& pane, WallTime t) {
  for (const auto& m : d_.mail->List(pane, true)) {
    if (!m.ReadAt.IsZero() && m.ReadAt.ToSys() > t) return true;
  }
  return false;
}

// Returns why no line was started, or an empty string when one was. The checks on the pane come
// first, without mu_; the counters are then checked and booked in one locked step, so that two
// passes cannot both start a line for one pane.
std::string WakeService::consider(const wakeCandidate& c) {
  WakeSettings& settings = *d_.settings;
  // 1: the message to announce.
  bool text = wakeTextAllowed(settings, c);
  int64_t id = 0;
  if (text) {
    // With text, the list's first unread message is sent, and fire reads it afterwards so that a
    // later pass reaches the next. A mail line names only the newest.
    auto unread = d_.mail->List(c.ID, false);
    if (!unread.empty()) id = unread.front().ID;
  } else {
    id = d_.mail->NewestUnread(c.ID);
  }
  if (id == 0) return "no unread mail";
  if (!c.Sess || c.Sess->Exited()) return "no running process";
  if (!settings.WakeEnabled(c.Agent, c.ID)) return "switched off";
  if (c.Deliver && !text) return "no text wake for a pane that cannot read mail";
  WallTime now = clock_.Now();
  if (c.Sess->Status() != session::Status::kIdle) return "not idle";
  if (auto told = d_.lastNotice ? d_.lastNotice(c.ID) : std::nullopt;
      told && within(*told, now, kToldWindow)) {
    return "told by a hook a moment ago";
  }
  WallTime user = c.Sess->LastUserInput();
  if (within(user, now, kUserWindow)) return "the user is typing";
  if (within(c.Sess->LastQuillmoorInput(), now, kOwnInputWindow)) {
    return "Quillmoor typed into the pane a moment ago";
  }
  session::WakeReading reading = c.Sess->WakeReading();
  if (reading.Verdict != agent::WakeVerdict::kOk) return "the rule does not allow it";
  if (within(reading.Tail.ChangedAt, now, kStillWindow)) return "output changed a moment ago";

  line l{.id = id, .text = text, .start = now, .cand = c, .reading = std::move(reading)};
  {
    std::lock_guard lock(mu_);
    if (stopped_) return "stopped";
    paneState& st = state_[c.ID];
    if (st.inFlight) return "a line is being typed";
    // A line was typed without its Enter. The pane is left alone until the time of the user's last
    // input changes, as a new line would be joined to the old one.
    if (st.stuck) {
      if (user == st.userBefore) return "an earlier line may still be in the input box";
      st.stuck = false;
    }
    if (st.streak > 0 && readSince(c.ID, st.streakFrom)) st.streak = 0;
    if (within(st.lastWake, now, kLineEvery)) return "one line a minute";
    if (st.streak >= kMaxStreak) return "waiting for the agent to read";
    // Starts are counted per Root over a sliding hour. With a limit of 2 and starts at 10:00 and
    // 10:30, the next is allowed from 11:00.
    auto& starts = projects_[c.Root];
    std::erase_if(starts, [&](WallTime t) { return !within(t, now, kProjectWindow); });
    if (static_cast<int>(starts.size()) >= d_.projectHour) return "project limit for the hour";
    // Claimed last, because no check after it may return: from here on finish has to run to
    // release it.
    if (c.Claim && !c.Claim()) return "a send is in flight";
    starts.push_back(now);
    st.lastWake = now;
    if (st.streak == 0) st.streakFrom = now;
    ++st.streak;
    st.inFlight = true;
    ++inflight_;
  }
  // The line is copied into the job, which may run after consider has returned.
  auto job = [this, l] { fire(l); };
  if (d_.run) {
    if (!d_.run(job)) {
      // The job was not taken, so the booking is given back and the next pass may try again.
      undo(l, false);
      finish(l);
    }
  } else {
    job();
  }
  return "";
}

bool WakeService::switchesStillOn(const line& l) {
  // Without this, a switch turned off within the last second would be missed.
  d_.settings->Invalidate();
  if (!d_.settings->WakeEnabled(l.cand.Agent, l.cand.ID)) return false;
  return !l.text || wakeTextAllowed(*d_.settings, l.cand);
}

// Runs once for each line that consider booked, on every way out. Release comes before the count
// drops, so Stop does not return while a claim is held.
void WakeService::finish(const line& l) {
  if (l.cand.Release) l.cand.Release();
  std::lock_guard lock(mu_);
  if (auto it = state_.find(l.cand.ID); it != state_.end()) it->second.inFlight = false;
  --inflight_;
  // Notified under mu_, so that Stop cannot return and let the service be destroyed before this
  // call is done.
  idle_.notify_all();
}

// Takes back the hourly start and the streak. When sent is false, nothing was tried on the pane
// and the minute's wait is lifted too; when true, the wait stays.
void WakeService::undo(const line& l, bool sent) {
  std::lock_guard lock(mu_);
  auto& starts = projects_[l.cand.Root];
  if (auto it = std::find(starts.begin(), starts.end(), l.start); it != starts.end()) {
    starts.erase(it);
  }
  auto it = state_.find(l.cand.ID);
  if (it == state_.end()) return;
  if (!sent) it->second.lastWake = WallTime{};
  if (it->second.streak > 0) --it->second.streak;
}

// Types the line in two steps, text and then Enter. Since it may run well after consider, it
// repeats the checks that can have changed: the user's input, the switches and the reading.
void WakeService::fire(const line& l) {
  wakeSession& s = *l.cand.Sess;
  auto giveBack = [&](bool sent) {
    undo(l, sent);
    finish(l);
  };
  if (within(s.LastUserInput(), clock_.Now(), kUserWindow)) return giveBack(false);
  if (!switchesStillOn(l)) return giveBack(false);
  session::WakeReading fresh = s.WakeReading();
  // Any output since consider looked moves ChangedAt, and the line is given up.
  if (fresh.Verdict != l.reading.Verdict || fresh.Tail.ChangedAt != l.reading.Tail.ChangedAt) {
    return giveBack(false);
  }
  std::string text = wakeMailLine(l.id);
  if (l.text) {
    // If the message is no longer unread, nothing matches and the mail line stays.
    for (const auto& m : d_.mail->List(l.cand.ID, false)) {
      if (m.ID == l.id) {
        text = l.cand.Deliver ? wakeTextPrompt(m) : wakeTextLine(m);
        break;
      }
    }
  }
  if (l.cand.Deliver) {
    deliver(l, text);
    return;
  }
  const WallTime userBefore = s.LastUserInput();
  if (!s.WriteStringFrom(session::InputQuillmoor, text)) return giveBack(true);
  WallTime typed = clock_.Now();
  // Gives the program time to take in the text before the Enter. Stop cuts it short, and then no
  // Enter is sent.
  bool waited = clock_.Sleep(stop_.get_token(), d_.settle);
  bool entered = false;
  if (waited) {
    WallTime user = s.LastUserInput();
    // If the user typed meanwhile, Enter would submit their words together with the line.
    if (user == userBefore && switchesStillOn(l)) {
      entered = s.WriteStringFrom(session::InputQuillmoor, "\r").has_value();
    }
  }
  if (entered) {
    d_.mail->MarkWoken(l.cand.ID, {l.id});
    if (l.text) (void)d_.mail->Read(l.cand.ID, l.id);
  } else {
    // The text is in the input box without its Enter. userBefore is the time from before typing,
    // so a key pressed during the wait already counts as the user having been there.
    std::lock_guard lock(mu_);
    auto& st = state_[l.cand.ID];
    st.stuck = true;
    st.userBefore = userBefore;
  }
  if (d_.record) {
    team::Event ev;
    ev.Kind = "wake";
    ev.ID = l.id;
    // The time at which the text was written, not the Enter.
    ev.Time = base::Time::FromSys(typed);
    ev.Pane = l.cand.ID;
    ev.Agent = l.cand.Agent;
    ev.Rule = l.reading.Version;
    ev.RuleSource = l.reading.Source;
    ev.Prompt = team::CleanLine(l.reading.Prompt, kWakePromptLineMax);
    ev.Line = text;
    ev.Unsubmitted = !entered;
    d_.record(ev);
  }
  finish(l);
}

// The prompt is handed over whole, so there is no Enter to wait for and no stuck state. On failure
// the minute's wait stays, so the pane is not tried again on every tick.
void WakeService::deliver(const line& l, const std::string& text) {
  if (!l.cand.Deliver(text)) {
    undo(l, true);
    finish(l);
    return;
  }
  d_.mail->MarkWoken(l.cand.ID, {l.id});
  if (l.text) (void)d_.mail->Read(l.cand.ID, l.id);
  if (d_.record) {
    team::Event ev;
    ev.Kind = "wake";
    ev.ID = l.id;
    ev.Time = base::Time::FromSys(clock_.Now());
    ev.Pane = l.cand.ID;
    ev.Agent = l.cand.Agent;
    ev.Rule = l.reading.Version;
    ev.RuleSource = l.reading.Source;
    ev.Line = text;
    d_.record(ev);
  }
  finish(l);
}

}  // namespace quillmoor::workspace
