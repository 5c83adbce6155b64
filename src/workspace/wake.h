// Typed wake: one line typed into an idle agent's terminal when it has unread
// team mail and nothing else told it, or sent as a prompt to a structured pane.
//
// The service looks at every agent pane every 2 s on the clock's timer service
// and types only when that is safe: the pane is idle, its agent's wake rule
// accepts the screen, nobody typed or wrote into it a moment ago, its screen
// stood still, no hook reply told it of the mail just now, and the limits (one
// line a minute per pane, three before the agent reads something, 20 an hour
// per project) allow it. The line goes out on a job of its own (the worker
// pool): the line, then Enter 100 ms later, unless the user typed meanwhile or
// the switches changed. Every line is logged as a "wake" team event.
//
// The words of a line come from the wake-line functions below; the switches
// from the preferences file's wake section, read at most once a second.
//
//   WakeService::Deps d{...};           // candidates, mail, notices, settings
//   auto svc = std::make_unique<WakeService>(std::move(d));
//   svc->Start();                       // ticks every 2 s while there are agents
//   svc->Kick();                        // an agent pane started
//   ...
//   svc->Stop();                        // waits for lines still being sent
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "session/screen.h"
#include "session/session.h"
#include "store/prefs.h"
#include "team/events.h"
#include "team/messages.h"

namespace quillmoor::workspace {

class PaneRuntime;

// ---- Wake lines ----

// "Quillmoor: new mail, message %d. Run: quillmoor inbox read %d".
std::string wakeMailLine(int64_t id);
// The text on one line: escape sequences, control, format, surrogate and
// private-use characters and invalid bytes dropped, white space runs folded.
std::string cleanWakeText(std::string_view text);
// How many bytes the escape sequence at the start of s takes.
size_t escapeLen(std::string_view s);
// The first n characters, trailing spaces removed; the text when shorter.
std::string cutRunes(std::string_view text, size_t n);
// The sender as a typed line names it: role, else name, else by its pane.
std::string wakeTextSender(const team::Message& m);
// The line typed into a terminal pane for one message (at most 300 characters).
std::string wakeTextLine(const team::Message& m);
// The sender as a prompt names it: "the user", agent "name", an unnamed agent.
std::string wakePromptSender(const team::Message& m);
// The prompt sent to a structured pane for one message (at most 300 characters).
std::string wakeTextPrompt(const team::Message& m);

// ---- Switches ----

// The wake switches of the preferences file, asked by the service and the
// briefing. Any thread.
class WakeSettings {
 public:
  virtual ~WakeSettings() = default;
  // Forget what was read, so that the next question reads the file again.
  virtual void Invalidate() = 0;
  virtual bool WakeEnabled(const std::string& agent, const std::string& pane) = 0;
  virtual bool WakeText(const std::string& agent) = 0;
};

// The switches read through store::ReadWake, kept for one second. A read that
// fails (a damaged file) holds wake off everywhere until a read succeeds.
class prefsWake : public WakeSettings {
 public:
  using Reader = std::function<base::Result<store::Prefs>()>;
  explicit prefsWake(
      base::Clock& clock, Reader read = [] { return store::ReadWake(); });
  void Invalidate() override;
  bool WakeEnabled(const std::string& agent, const std::string& pane) override;
  bool WakeText(const std::string& agent) override;

 private:
  void refreshLocked();

  base::Clock& clock_;
  Reader read_;
  std::mutex mu_;
  std::optional<base::Clock::MonoTime> at_;
  store::Prefs prefs_;
  bool failed_ = false;
};

// ---- The service ----

// One pane as the service sees it: a terminal session, or a structured
// runtime seen through the same questions.
class wakeSession {
 public:
  virtual ~wakeSession() = default;
  virtual bool Exited() = 0;
  virtual base::Clock::WallTime LastQuillmoorInput() = 0;
  virtual base::Clock::WallTime LastUserInput() = 0;
  virtual session::Status Status() = 0;
  virtual session::WakeReading WakeReading() = 0;
  virtual base::Status WriteStringFrom(session::InputSource src, std::string_view text) = 0;
};

// A terminal pane's session as a wakeSession; type, when given, writes its
// typing instead of the session's own WriteStringFrom.
using wakeTyping = std::function<base::Status(session::InputSource src, std::string_view text)>;
std::shared_ptr<wakeSession> terminalWakeSession(std::shared_ptr<session::Session> s,
                                                 wakeTyping type = {});

// A structured pane's runtime as a wakeSession: it takes prompts (the
// candidate's Deliver), never keystrokes.
std::shared_ptr<wakeSession> structuredWakeSession(std::shared_ptr<PaneRuntime> rt);

struct wakeCandidate {
  std::string ID;
  std::string Agent;
  std::string Root;
  std::shared_ptr<wakeSession> Sess;
  std::function<bool()> Claim;    // takes the pane's send right; may be empty
  std::function<void()> Release;  // gives it back; may be empty
  bool TextOK = false;            // the agent's catalog entry takes typed message text
  // Sends a text as a prompt; set for structured panes only.
  std::function<base::Status(const std::string&)> Deliver;
};

// Whether the line for this candidate may carry the message text.
bool wakeTextAllowed(WakeSettings& settings, const wakeCandidate& c);

// The team message store as the service uses it.
class wakeMail {
 public:
  virtual ~wakeMail() = default;
  virtual std::vector<team::Message> List(const std::string& pane, bool all) = 0;
  virtual void MarkWoken(const std::string& pane, const std::vector<int64_t>& ids) = 0;
  virtual int64_t NewestUnread(const std::string& pane) = 0;
  virtual base::Result<team::Message> Read(const std::string& pane, int64_t id) = 0;
};

// The store itself as wakeMail.
std::unique_ptr<wakeMail> storeWakeMail(team::Store& store);

class WakeService {
 public:
  struct Deps {
    std::function<std::vector<wakeCandidate>()> panes;
    wakeMail* mail = nullptr;
    // When the pane was last told of its mail in a hook reply; none for never.
    std::function<std::optional<base::Clock::WallTime>(const std::string& pane)> lastNotice;
    WakeSettings* settings = nullptr;
    std::function<void(const team::Event&)> record;  // may be empty
    base::Clock* clock = nullptr;                    // null: the machine's
    // Runs a line's job off the ticking thread; false when it refused. Empty:
    // the job runs in place.
    std::function<bool(std::function<void()>)> run;
    std::chrono::milliseconds settle{100};
    int projectHour = 20;
  };

  explicit WakeService(Deps d);
  ~WakeService();  // stops
  WakeService(const WakeService&) = delete;
  WakeService& operator=(const WakeService&) = delete;

  // Ticks every 2 s on the clock's timer service until Stop, while a tick
  // finds an agent pane to look at.
  void Start();
  // An agent pane started: ticking resumes if it had lapsed.
  void Kick();
  // Stops ticking and waits until no line is being sent; a line waiting for
  // its Enter is left unsubmitted. Any thread, any number of times.
  void Stop();
  // One pass over every candidate (the timer's work; tests call it directly);
  // false when there was none.
  bool Tick();

  // Why consider refused, for tests: empty when a line was started.
  std::string consider(const wakeCandidate& c);

 private:
  struct paneState {
    base::Clock::WallTime lastWake{};
    int streak = 0;
    base::Clock::WallTime streakFrom{};
    bool inFlight = false;
    bool stuck = false;
    // The user's last key before the stuck line was typed: any other since
    // means the user has seen to the input box, whatever the clock says.
    base::Clock::WallTime userBefore{};
  };
  struct line {
    int64_t id = 0;
    bool text = false;
    base::Clock::WallTime start{};
    wakeCandidate cand;
    session::WakeReading reading;
  };

  void arm();
  void fire(const line& l);
  void deliver(const line& l, const std::string& text);
  void undo(const line& l, bool sent);
  void finish(const line& l);
  bool switchesStillOn(const line& l);
  bool readSince(const std::string& pane, base::Clock::WallTime t);

  Deps d_;
  base::Clock& clock_;
  std::stop_source stop_;

  std::mutex mu_;  // guards everything below; taken before a pane's send right
  std::map<std::string, paneState> state_;
  std::map<std::string, std::vector<base::Clock::WallTime>> projects_;
  int inflight_ = 0;
  bool stopped_ = false;
  bool started_ = false;
  bool ticking_ = false;  // a tick is armed or running
  uint64_t kicks_ = 0;    // Kick calls so far
  std::condition_variable idle_;
  std::unique_ptr<base::Timer> ticker_;
};

}  // namespace quillmoor::workspace
