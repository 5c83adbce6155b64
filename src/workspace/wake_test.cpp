// Typed wake on a fake clock: the words of the lines, the switches, and the
// service's decisions, with a stand-in pane that records what was typed.
#include "workspace/wake.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "base/defer.h"
#include "base/utf8.h"
#include "testsupport/due_timers.h"

namespace quillmoor::workspace {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using WallTime = base::Clock::WallTime;

// Gives the message text and sender and leaves the read fields at their defaults, so the fakes
// below count it as unread. With the default sender, which has no pane, the message counts as
// coming from the user.
team::Message msg(int64_t id, std::string text, team::Sender from = {}) {
  team::Message m;
  m.ID = id;
  m.Text = std::move(text);
  m.From = std::move(from);
  return m;
}

// Pane, role and name are three strings in a row, so swapping two still compiles and only changes
// the words. An empty pane makes the sender the user even without the flag.
team::Sender from(std::string pane, std::string role, std::string name, bool user = false) {
  team::Sender s;
  s.Pane = std::move(pane);
  s.Role = std::move(role);
  s.Name = std::move(name);
  s.User = user;
  return s;
}

// ---- Wake lines ----

TEST(WakeLineTest, CleaningAndWords) {
  team::Sender reviewer = from("p9", "reviewer", "Rita");
  EXPECT_EQ(wakeTextLine(msg(4, "  first\tsecond\n\nthird  ", reviewer)),
            "Quillmoor message from reviewer: first second third");
  // The terminal-title cases pin down where such a sequence ends: at BEL, or at ESC followed by a
  // backslash. In "t ESC BEL" the lone ESC ends nothing and the BEL does; with no end at all, the
  // rest of the text is swallowed. A real U+FFFD in the text is kept, while the invalid byte 0xff,
  // which a decoder may report as the same character, is dropped.
  struct Case {
    std::string in, out;
  } cleaned[] = {
      {"\x1b[31mred\x1b[0m", "red"},
      {"a\x1b]0;title\a b", "a b"},
      {"a\x1b]0;title with no end", "a"},
      {"a\x1bP q \x1b\\b", "ab"},
      {"a\x1b]0;t\x1b\a after", "a after"},
      {"a\x1b]0;t\x1b\x1b\\b", "ab"},
      {"soft\u00adhy\u200bphen", "softhyphen"},
      {"bad\xff byte", "bad byte"},
      {"keep \xef\xbf\xbd mark", "keep \xef\xbf\xbd mark"},
      {"priv\ue000ate", "private"},
      {"nbsp\u00a0and\u2003em", "nbsp and em"},
      {"\x01\x02\x7f", ""},
  };
  for (const auto& c : cleaned) EXPECT_EQ(cleanWakeText(c.in), c.out) << c.in;

  // A message that cleans to nothing falls back to the plain mail line in a terminal. A prompt
  // instead keeps its sender and says that there is no readable text.
  EXPECT_EQ(wakeTextLine(msg(12, "\x01\x02")),
            "Quillmoor: new mail, message 12. Run: quillmoor inbox read 12");
  EXPECT_EQ(wakeTextPrompt(msg(12, "\x01\x02", from("p", "", "x"))),
            "Quillmoor message from agent \"x\": (no readable text)");

  // Senders without role or name, the user flag and quotes in a name.
  EXPECT_EQ(wakeTextSender(msg(1, "", from("p", "", ""))), "another agent");
  EXPECT_EQ(wakeTextSender(msg(1, "", {})), "the user");
  EXPECT_EQ(wakePromptSender(msg(1, "", from("p", "", ""))), "an unnamed agent");
  EXPECT_EQ(wakePromptSender(msg(1, "", from("", "", "the user", true))), "the user");
  // The name already carries quotes; they are not doubled or escaped inside the pair that the
  // prompt adds.
  EXPECT_EQ(wakePromptSender(msg(1, "", from("p", "", "\"Bob\""))), "agent \"Bob\"");

  std::string long_text;
  for (int i = 0; i < 1000; ++i) long_text += "x";
  std::string line = wakeTextLine(msg(1, long_text, reviewer));
  // The limit counts characters, not bytes. The cut prompt below ends in an ellipsis, one
  // character but three bytes in UTF-8, so its 300 characters take 302 bytes.
  EXPECT_EQ(base::utf8::RuneCount(line), 300u);
  std::string prompt = wakeTextPrompt(msg(1, long_text, reviewer));
  EXPECT_EQ(base::utf8::RuneCount(prompt), 300u);
  EXPECT_TRUE(prompt.ends_with("x…"));

  // An unfinished sequence takes what there is of it, so a caller that skips by this length still
  // moves forward at the end of the text.
  EXPECT_EQ(escapeLen("\x1b"), 1u);
  EXPECT_EQ(escapeLen("\x1b("), 2u);
  EXPECT_EQ(escapeLen("\x1b(B rest"), 3u);
  // The literal is split because \x takes as many hex digits as follow: in one piece, the 7 would
  // become part of the escape's number.
  EXPECT_EQ(escapeLen("\x1b" "7rest"), 2u);
  // The first four characters are "ab" and two spaces; the spaces go after the cut, so the result
  // is shorter than the limit.
  EXPECT_EQ(cutRunes("ab  cd", 4), "ab");
}

// ---- Switches ----

TEST(PrefsWakeTest, ReadsAtMostOnceASecondAndHoldsOffOnDamage) {
  base::FakeClock clock;
  int reads = 0;
  bool damaged = false;
  prefsWake w(clock, [&]() -> base::Result<store::Prefs> {
    ++reads;
    if (damaged) return base::Unexpected(base::Error::New("the preferences file is damaged"));
    store::Prefs p;
    // The two lists work in opposite ways: an agent named in the first has wake switched off,
    // while one named in the second has message text switched on.
    p.wake.agents = {"codex"};
    p.wake.textAgents = {"aider"};
    return p;
  });
  EXPECT_TRUE(w.WakeEnabled("claude", "p1"));
  EXPECT_FALSE(w.WakeEnabled("codex", "p1"));
  EXPECT_TRUE(w.WakeText("aider"));
  EXPECT_EQ(reads, 1);
  damaged = true;
  // At 999 ms the kept answer still holds, so the damage goes unseen. One millisecond later the
  // file is read again, the read fails and wake goes off.
  clock.Advance(milliseconds(999));
  EXPECT_TRUE(w.WakeEnabled("claude", "p1"));
  clock.Advance(milliseconds(1));
  EXPECT_FALSE(w.WakeEnabled("claude", "p1"));
  EXPECT_FALSE(w.WakeText("aider"));
  damaged = false;
  // The clock has not moved since the failed read, so without this call the failure would still be
  // the kept answer.
  w.Invalidate();
  EXPECT_TRUE(w.WakeEnabled("claude", "p1"));
  // One read at the start, one after the full second and one after Invalidate. The WakeText
  // question asked during the damage added none, so a failed read is kept for its second as well.
  EXPECT_EQ(reads, 3);
}

// ---- The service ----

struct FakePane : wakeSession {
  // Guards the typed lines and the two input times, which a line's job and the test thread both
  // reach. The other fields are read without it, so change them while no job is running.
  std::mutex mu;
  bool exited = false;
  session::Status status = session::Status::kIdle;
  WallTime user{}, own{};
  session::WakeReading reading;
  std::vector<std::string> typed;
  bool failWrite = false;
  std::function<void()> onType;  // runs after each write

  bool Exited() override { return exited; }
  WallTime LastQuillmoorInput() override {
    std::lock_guard l(mu);
    return own;
  }
  WallTime LastUserInput() override {
    std::lock_guard l(mu);
    return user;
  }
  session::Status Status() override { return status; }
  session::WakeReading WakeReading() override { return reading; }
  // A failing write returns before anything is noted or the hook runs. A successful one does not
  // move the pane's own-input time, so a test that wants that refusal must set the time itself.
  base::Status WriteStringFrom(session::InputSource, std::string_view text) override {
    if (failWrite) {
      return base::Unexpected(base::Error::New("pane p has exited; nothing is listening"));
    }
    {
      std::lock_guard l(mu);
      typed.emplace_back(text);
    }
    // Runs after the lock is released, since a hook may take the same mutex, which is not
    // recursive.
    if (onType) onType();
    return base::Ok();
  }
  std::vector<std::string> Typed() {
    std::lock_guard l(mu);
    return typed;
  }
};

struct FakeMail : wakeMail {
  std::mutex mu;
  std::map<std::string, std::vector<team::Message>> boxes;
  std::vector<int64_t> woken;
  std::vector<int64_t> read;
  std::vector<team::Message> List(const std::string& pane, bool all) override {
    std::lock_guard l(mu);
    std::vector<team::Message> out;
    for (const auto& m : boxes[pane]) {
      if (all || !m.Read) out.push_back(m);
    }
    return out;
  }
  void MarkWoken(const std::string&, const std::vector<int64_t>& ids) override {
    std::lock_guard l(mu);
    woken.insert(woken.end(), ids.begin(), ids.end());
  }
  // Returns the last unread message in the box, so tests must add messages in rising id order; 0
  // means none.
  int64_t NewestUnread(const std::string& pane) override {
    std::lock_guard l(mu);
    int64_t id = 0;
    for (const auto& m : boxes[pane]) {
      if (!m.Read) id = m.ID;
    }
    return id;
  }
  base::Result<team::Message> Read(const std::string& pane, int64_t id) override {
    std::lock_guard l(mu);
    // Noted even when the id is not found. Because ReadNow below does not add to this list, it
    // holds just the reads that the service made itself.
    read.push_back(id);
    for (auto& m : boxes[pane]) {
      if (m.ID == id) {
        m.Read = true;
        return m;
      }
    }
    return base::Unexpected(base::Error::New("no message"));
  }
  // Stands for the agent reading its mail: unlike Read, it also sets the time of reading, which
  // the service needs to tell whether the agent read something since its lines began.
  void ReadNow(const std::string& pane, int64_t id, WallTime at) {
    std::lock_guard l(mu);
    for (auto& m : boxes[pane]) {
      if (m.ID == id) {
        m.Read = true;
        m.ReadAt = base::Time::FromSys(at);
      }
    }
  }
};

struct FakeSettings : WakeSettings {
  // Atomic because a pane's hook can flip the switch on the job's thread while the test thread
  // also uses it.
  std::atomic<bool> on{true};
  std::atomic<bool> text{false};
  void Invalidate() override {}
  bool WakeEnabled(const std::string&, const std::string&) override { return on; }
  bool WakeText(const std::string&) override { return text; }
};

class WakeServiceTest : public ::testing::Test {
 protected:
  WakeServiceTest() {
    // From here on the pane passes every check: the rule says yes, the screen has stood still for
    // 10 s and nobody has typed. Each test then breaks one thing.
    pane_->reading.Verdict = agent::WakeVerdict::kOk;
    pane_->reading.Version = "3";
    pane_->reading.Source = "built-in";
    // The control character is there on purpose: the logged event must show the prompt without it.
    pane_->reading.Prompt = "> \x01prompt";
    pane_->reading.Tail.ChangedAt = clock_.Now() - seconds(10);
    mail_.boxes["p1"] = {msg(12, "hello", from("p2", "reviewer", ""))};
    WakeService::Deps d;
    d.panes = [this] { return cands_; };
    d.mail = &mail_;
    d.lastNotice = [this](const std::string&) { return told_; };
    d.settings = &settings_;
    d.record = [this](const team::Event& ev) {
      std::lock_guard l(evMu_);
      events_.push_back(ev);
    };
    d.clock = &clock_;
    // Jobs are queued, not run in place. A job sleeps on the fake clock until the test thread
    // moves it, so running it on that thread would hang. The queue also lets a test change the
    // pane between the decision and the typing.
    d.run = [this](std::function<void()> job) {
      std::lock_guard l(evMu_);
      pending_.push_back(std::move(job));
      return true;
    };
    svc_ = std::make_unique<WakeService>(std::move(d));
    cands_ = {cand("p1")};
  }
  ~WakeServiceTest() override {
    // The order matters. Lines handed over but not yet started are started first, so that Stop
    // does not wait for a job nobody runs. Clearing the threads then joins them while the service
    // still exists; as the last member, it would otherwise be destroyed before them.
    startJobs();
    svc_->Stop();
    jobs_.clear();
  }

  // Starts the lines the service handed over, each on a thread of its own.
  size_t startJobs() {
    std::lock_guard l(evMu_);
    size_t n = pending_.size();
    for (auto& job : pending_) jobs_.emplace_back(std::move(job));
    pending_.clear();
    return n;
  }
  // Runs the one line handed over to its end, Enter's wait included when
  // settle is set.
  void runLine(bool settle) {
    // A failed assertion leaves this function but not its caller, so wakeFully would still return
    // an empty string, though the test is marked as failed.
    ASSERT_EQ(startJobs(), 1u);
    if (settle) {
      // The job must be asleep before the clock moves; if it began its wait after the advance,
      // nothing would move time on for it. Jobs that end before Enter's wait have no sleeper,
      // hence the flag.
      EXPECT_TRUE(clock_.WaitForSleepers(1));
      clock_.Advance(milliseconds(100));
    }
    jobs_.back().join();
  }

  wakeCandidate cand(const std::string& id, const std::string& root = "/w") {
    wakeCandidate c;
    c.ID = id;
    c.Agent = "claude";
    c.Root = root;
    // All candidates share one pane, so lines for different ids land in the same typed list.
    c.Sess = pane_;
    return c;
  }

  // n panes q0, q1, … of one project, each with one unread message.
  std::vector<wakeCandidate> mailedPanes(int n) {
    std::vector<wakeCandidate> out;
    for (int i = 0; i < n; ++i) {
      std::string id = "q" + std::to_string(i);
      mail_.boxes[id] = {msg(100 + i, "x")};
      out.push_back(cand(id));
    }
    return out;
  }

  // Starts a line and lets it run to its end: the typing, the settle, Enter.
  std::string wakeFully(const wakeCandidate& c) {
    // An empty reason means that a line was started, not that it was submitted; tests look at the
    // typed text and the events for the outcome. A full run moves the clock by 100 ms.
    std::string why = svc_->consider(c);
    if (!why.empty()) return why;
    runLine(true);
    return "";
  }

  std::vector<team::Event> Events() {
    std::lock_guard l(evMu_);
    return events_;
  }

  base::FakeClock clock_;
  std::shared_ptr<FakePane> pane_ = std::make_shared<FakePane>();
  FakeMail mail_;
  FakeSettings settings_;
  std::optional<WallTime> told_;
  std::vector<wakeCandidate> cands_;
  std::mutex evMu_;
  std::vector<team::Event> events_;
  std::vector<std::function<void()>> pending_;
  std::vector<std::jthread> jobs_;
  std::unique_ptr<WakeService> svc_;
};

TEST_F(WakeServiceTest, TypesTheMailLineThenEnterAndRecordsIt) {
  ASSERT_EQ(wakeFully(cands_[0]), "");
  EXPECT_THAT(pane_->Typed(),
              ElementsAre("Quillmoor: new mail, message 12. Run: quillmoor inbox read 12", "\r"));
  EXPECT_THAT(mail_.woken, ElementsAre(12));
  // The plain line leaves the message unread, since the agent is told to fetch it by itself.
  EXPECT_THAT(mail_.read, IsEmpty());
  auto ev = Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Kind, "wake");
  EXPECT_EQ(ev[0].ID, 12);
  EXPECT_EQ(ev[0].Pane, "p1");
  EXPECT_EQ(ev[0].Agent, "claude");
  EXPECT_EQ(ev[0].Rule, "3");
  EXPECT_EQ(ev[0].RuleSource, "built-in");
  EXPECT_EQ(ev[0].Prompt, "> prompt");
  EXPECT_FALSE(ev[0].Unsubmitted);
}

TEST_F(WakeServiceTest, RefusalsInOrder) {
  struct Case {
    std::string name;
    std::function<void()> set;
    std::string why;
  } cases[] = {
      {"no mail", [&] { mail_.boxes["p1"].clear(); }, "no unread mail"},
      {"exited", [&] { pane_->exited = true; }, "no running process"},
      {"off", [&] { settings_.on = false; }, "switched off"},
      {"working", [&] { pane_->status = session::Status::kWorking; }, "not idle"},
      {"told", [&] { told_ = clock_.Now() - seconds(30); }, "told by a hook a moment ago"},
      {"user", [&] { pane_->user = clock_.Now() - seconds(29); }, "the user is typing"},
      {"own", [&] { pane_->own = clock_.Now() - seconds(4); },
       "Quillmoor typed into the pane a moment ago"},
      {"rule", [&] { pane_->reading.Verdict = agent::WakeVerdict::kNo; },
       "the rule does not allow it"},
      {"moved", [&] { pane_->reading.Tail.ChangedAt = clock_.Now() - seconds(4); },
       "output changed a moment ago"},
  };
  for (const auto& c : cases) {
    // Each case starts again from the passing state. A fault left over from an earlier case could
    // be reported in place of the one being tested.
    auto saved = mail_.boxes["p1"];
    auto savedPane = std::make_tuple(pane_->exited, pane_->status, pane_->user, pane_->own,
                                     pane_->reading.Verdict, pane_->reading.Tail.ChangedAt);
    c.set();
    EXPECT_EQ(svc_->consider(cands_[0]), c.why) << c.name;
    mail_.boxes["p1"] = saved;
    std::tie(pane_->exited, pane_->status, pane_->user, pane_->own, pane_->reading.Verdict,
             pane_->reading.Tail.ChangedAt) = savedPane;
    settings_.on = true;
    told_.reset();
  }
  // A structured pane without text wake, and a claim that fails.
  wakeCandidate structured = cand("p1");
  // Having Deliver is what makes the candidate structured. It takes prompts, not commands to run,
  // so with message text switched off there is nothing useful to send it.
  structured.Deliver = [](const std::string&) { return base::Ok(); };
  EXPECT_EQ(svc_->consider(structured), "no text wake for a pane that cannot read mail");
  wakeCandidate busy = cand("p1");
  busy.Claim = [] { return false; };
  EXPECT_EQ(svc_->consider(busy), "a send is in flight");
  EXPECT_THAT(pane_->Typed(), IsEmpty());
  EXPECT_EQ(wakeFully(cands_[0]), "") << "a refused claim gives back the minute";
}

TEST_F(WakeServiceTest, OneLineAMinuteAndThreeBeforeTheAgentReads) {
  ASSERT_EQ(wakeFully(cands_[0]), "");
  EXPECT_EQ(svc_->consider(cands_[0]), "one line a minute");
  // With 100 ms per line, the three lines start at 0, 60.1 and 120.2 s. The fourth try, at 180.3
  // s, is past the minute but is held by the count of unanswered lines.
  clock_.Advance(seconds(60));
  ASSERT_EQ(wakeFully(cands_[0]), "");
  clock_.Advance(seconds(60));
  ASSERT_EQ(wakeFully(cands_[0]), "");
  clock_.Advance(seconds(60));
  EXPECT_EQ(svc_->consider(cands_[0]), "waiting for the agent to read");
  // The agent reads one message; new mail starts the count again.
  mail_.ReadNow("p1", 12, clock_.Now());
  // Needed because message 12 is now read: without new mail the refusal would be "no unread mail",
  // and the restarted count would go untested.
  mail_.boxes["p1"].push_back(msg(13, "more"));
  clock_.Advance(seconds(1));
  EXPECT_EQ(wakeFully(cands_[0]), "");
}

TEST_F(WakeServiceTest, ProjectLimitForTheHour) {
  std::vector<wakeCandidate> many = mailedPanes(21);
  // Twenty panes with one line each reach the project's limit without touching any pane's own.
  // They take 2 s in all, well inside the hour.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(wakeFully(many[i]), "") << i;
  EXPECT_EQ(svc_->consider(many[20]), "project limit for the hour");
  // Another project is not held back.
  mail_.boxes["other"] = {msg(200, "x")};
  // The hour's count is kept by root, so a different root starts from zero.
  EXPECT_EQ(wakeFully(cand("other", "/elsewhere")), "");
  clock_.Advance(std::chrono::hours(1));
  EXPECT_EQ(wakeFully(many[20]), "");
}

// A clock set back does not hold lines off until it has caught up: times
// far ahead count as long past; a little ahead, as just now.
TEST_F(WakeServiceTest, AClockSetBackDoesNotHoldLinesOff) {
  std::vector<wakeCandidate> many = mailedPanes(22);
  for (int i = 0; i < 20; ++i) ASSERT_EQ(wakeFully(many[i]), "") << i;
  // The earlier lines now lie up to about 30 s in the future and still count as recent. After the
  // further two hours below they lie too far ahead and count as long past.
  clock_.SetWallBy(-std::chrono::seconds(30));
  EXPECT_EQ(svc_->consider(many[20]), "project limit for the hour");
  EXPECT_EQ(svc_->consider(many[19]), "one line a minute");
  clock_.SetWallBy(-std::chrono::hours(2));
  EXPECT_EQ(wakeFully(many[20]), "");
  mail_.boxes["q19"].push_back(msg(300, "more"));
  EXPECT_EQ(wakeFully(many[19]), "");
}

TEST_F(WakeServiceTest, UserKeyDuringTheSettleLeavesTheLineUnsubmitted) {
  pane_->onType = [this] {
    std::lock_guard l(pane_->mu);
    // The size check limits this to the first write. The key falls 50 ms after the line, halfway
    // through the wait for Enter.
    if (pane_->typed.size() == 1) pane_->user = clock_.Now() + milliseconds(50);
  };
  ASSERT_EQ(wakeFully(cands_[0]), "");
  EXPECT_EQ(pane_->Typed().size(), 1u) << "no Enter";
  // An unsubmitted line has told the agent nothing, so its message is not marked as woken.
  EXPECT_THAT(mail_.woken, IsEmpty());
  auto ev = Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_TRUE(ev[0].Unsubmitted);
  pane_->onType = nullptr;
  // The user's key counts as typing for 30 s; after that the stuck mark goes
  // at once, since the key came after the line.
  clock_.Advance(seconds(29));
  EXPECT_EQ(svc_->consider(cands_[0]), "the user is typing");
  clock_.Advance(seconds(31));
  EXPECT_EQ(wakeFully(cands_[0]), "");
  EXPECT_EQ(pane_->Typed().back(), "\r");
}

TEST_F(WakeServiceTest, SwitchedOffDuringTheSettleStaysStuckUntilTheUserTypes) {
  pane_->onType = [this] { settings_.on = false; };
  ASSERT_EQ(wakeFully(cands_[0]), "");
  EXPECT_EQ(pane_->Typed().size(), 1u);
  pane_->onType = nullptr;
  settings_.on = true;
  // Long past the minute, so time alone does not clear the mark: the text may still be in the
  // input box, and another line would be added to it.
  clock_.Advance(seconds(120));
  EXPECT_EQ(svc_->consider(cands_[0]), "an earlier line may still be in the input box");
  // A key typed after the clock was set back, so at a time before the line.
  clock_.SetWallBy(-std::chrono::hours(1));
  // The key is nearly an hour before the line by the clock, yet it clears the mark, because the
  // service looks for a key time that differs from the one it noted, not for a later one. The 31 s
  // keep it out of the typing window.
  pane_->user = clock_.Now() - seconds(31);
  EXPECT_EQ(wakeFully(cands_[0]), "");
}

TEST_F(WakeServiceTest, FailedWriteKeepsTheMinuteAndGivesBackTheHour) {
  pane_->failWrite = true;
  // Twenty failures equal the project's limit, so if they counted, the line after the loop would
  // be refused. Each pane still keeps its minute, which stops a broken pane from being tried at
  // every tick.
  for (int i = 0; i < 20; ++i) {
    std::string id = "f" + std::to_string(i);
    mail_.boxes[id] = {msg(300 + i, "x")};
    ASSERT_EQ(svc_->consider(cand(id)), "");
    runLine(false);
    EXPECT_EQ(svc_->consider(cand(id)), "one line a minute");
  }
  pane_->failWrite = false;
  EXPECT_EQ(wakeFully(cands_[0]), "") << "the hour's count was given back";
  // One event for 21 tries: a line whose write failed is not logged.
  EXPECT_TRUE(Events().size() == 1u);
}

TEST_F(WakeServiceTest, ScreenChangeBeforeTypingGivesBackTheMinute) {
  // The screen moves between the decision and the job.
  ASSERT_EQ(svc_->consider(cands_[0]), "");
  // Six seconds of stillness would pass the decision, as the second try below shows. The job gives
  // up because the time differs from the one the decision saw.
  pane_->reading.Tail.ChangedAt = clock_.Now() - seconds(6);
  runLine(false);
  EXPECT_THAT(pane_->Typed(), IsEmpty());
  EXPECT_EQ(wakeFully(cands_[0]), "") << "the minute was given back";
}

TEST_F(WakeServiceTest, TextWakeTypesTheMessageAndReadsIt) {
  settings_.text = true;
  // Message text needs both this and the switch above. The text line then takes the oldest unread
  // message and reads it, so a later line can go on to the next; the plain line names the newest.
  cands_[0].TextOK = true;
  mail_.boxes["p1"].push_back(msg(13, "second"));
  ASSERT_EQ(wakeFully(cands_[0]), "");
  EXPECT_EQ(pane_->Typed()[0], "Quillmoor message from reviewer: hello");
  EXPECT_THAT(mail_.read, ElementsAre(12)) << "the oldest unread message";

  // Without the agent's capability the plain line is typed, for the newest.
  settings_.text = true;
  wakeCandidate plain = cand("p3");
  mail_.boxes["p3"] = {msg(20, "a"), msg(21, "b")};
  ASSERT_EQ(wakeFully(plain), "");
  // Index 2, because the first line and its Enter fill 0 and 1 of the shared list.
  EXPECT_EQ(pane_->Typed()[2], "Quillmoor: new mail, message 21. Run: quillmoor inbox read 21");
}

TEST_F(WakeServiceTest, StructuredPaneGetsThePrompt) {
  settings_.text = true;
  std::vector<std::string> sent;
  // The candidate's text capability stays false: a structured pane needs just the switch.
  wakeCandidate c = cand("p1");
  c.Deliver = [&](const std::string& text) {
    sent.push_back(text);
    return base::Ok();
  };
  ASSERT_EQ(svc_->consider(c), "");
  // A prompt goes out whole, with no Enter to wait for, so there is no sleeper here.
  runLine(false);
  EXPECT_THAT(sent, ElementsAre("Quillmoor message from agent \"reviewer\": hello"));
  EXPECT_THAT(mail_.woken, ElementsAre(12));
  EXPECT_THAT(mail_.read, ElementsAre(12));
  ASSERT_EQ(Events().size(), 1u);
  EXPECT_FALSE(Events()[0].Unsubmitted);
}

// With no agent pane to look at the ticker lapses, so that an instance of
// shells is not woken for it; an agent pane's start brings it back, and the
// pane's mail is announced at the next tick.
TEST_F(WakeServiceTest, TicksOnlyWhileThereIsAnAgentPane) {
  std::vector<wakeCandidate> agents = std::exchange(cands_, {});
  svc_->Start();
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(seconds(2));
  ASSERT_TRUE(testsupport::WaitForDueTimers(clock_));
  EXPECT_EQ(clock_.Sleepers(), 0) << "the ticker went on with no agent pane";

  cands_ = std::move(agents);  // no tick is armed or running
  svc_->Kick();
  ASSERT_TRUE(clock_.WaitForSleepers(1)) << "an agent pane's start armed no tick";
  clock_.Advance(seconds(2));
  ASSERT_TRUE(testsupport::WaitForDueTimers(clock_));
  // The line handed over is still queued and not asleep, so the one sleeper is the ticker armed
  // again.
  EXPECT_EQ(clock_.Sleepers(), 1) << "the ticker lapsed with an agent pane";
  EXPECT_EQ(startJobs(), 1u) << "the tick after the start handed over no line";
}

TEST_F(WakeServiceTest, TicksEveryTwoSecondsAndStopLeavesAWaitingLineUnsubmitted) {
  svc_->Start();
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(seconds(2));
  // The tick hands a line over; its job then waits for the settle.
  for (int i = 0; i < 3000; ++i) {
    {
      std::lock_guard l(evMu_);
      if (!pending_.empty()) break;
    }
    // Real time, up to 30 s, because the tick runs on another thread and the fake clock cannot
    // tell when it has handed over the line.
    std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_EQ(startJobs(), 1u);
  // The re-armed ticker and the job's wait.
  ASSERT_TRUE(clock_.WaitForSleepers(2));
  ASSERT_EQ(pane_->Typed().size(), 1u);
  // The fake clock stands still, so Stop has to break off the wait for Enter itself. It returns
  // after the line has been logged, which is why the event can be checked at once.
  svc_->Stop();
  EXPECT_EQ(pane_->Typed().size(), 1u);
  ASSERT_EQ(Events().size(), 1u);
  EXPECT_TRUE(Events()[0].Unsubmitted);
}

}  // namespace
}  // namespace quillmoor::workspace

namespace quillmoor::workspace {
namespace {

// The real terminal: a program reading lines in a pseudo-terminal sees the
// mail line and then Enter, as two writes, and answers it. The agent's rule
// verdict is given (no built-in rule is marked tested yet); everything else
// is the pane's session itself.
struct RuleSaysOk : wakeSession {
  explicit RuleSaysOk(std::shared_ptr<wakeSession> s) : s(std::move(s)) {}
  bool Exited() override { return s->Exited(); }
  WallTime LastQuillmoorInput() override { return s->LastQuillmoorInput(); }
  WallTime LastUserInput() override { return s->LastUserInput(); }
  session::Status Status() override { return session::Status::kIdle; }
  session::WakeReading WakeReading() override {
    // A fresh reading each time has the same change time, so the terminal's real output does not
    // look like a screen change between the decision and the typing.
    session::WakeReading r;
    r.Verdict = agent::WakeVerdict::kOk;
    r.Source = "built-in";
    return r;
  }
  base::Status WriteStringFrom(session::InputSource src, std::string_view text) override {
    return s->WriteStringFrom(src, text);
  }
  std::shared_ptr<wakeSession> s;
};

TEST(WakeTerminalTest, LineAndEnterReachTheProgram) {
  // The shell's read returns at the end of a line, so an answer proves that Enter arrived as well
  // as the text.
  auto started = session::Session::Start(
      {.ID = "p1", .Argv = {"sh", "-c", "while read l; do echo \"got[$l]\"; done"}});
  ASSERT_TRUE(started.has_value()) << started.error().Text();
  std::shared_ptr<session::Session> s = std::move(*started);
  base::Defer close([&] { (void)s->Close(); });

  FakeMail mail;
  mail.boxes["p1"] = {msg(7, "hi")};
  FakeSettings settings;
  std::vector<team::Event> events;
  WakeService::Deps d;
  d.mail = &mail;
  d.settings = &settings;
  d.record = [&](const team::Event& ev) { events.push_back(ev); };
  WakeService svc(std::move(d));  // real clock; the line runs in place
  wakeCandidate c;
  c.ID = "p1";
  c.Agent = "claude";
  c.Root = "/w";
  c.Sess = std::make_shared<RuleSaysOk>(terminalWakeSession(s));
  // With no runner given, this returns after the text, the real 100 ms wait and Enter, so the
  // events need no lock.
  ASSERT_EQ(svc.consider(c), "");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_FALSE(events[0].Unsubmitted);
  EXPECT_NE(s->LastQuillmoorInput(), WallTime{});

  // The "got[" prefix tells the program's answer from the terminal's own echo of the typed line.
  const std::string want = "got[Quillmoor: new mail, message 7. Run: quillmoor inbox read 7]";
  std::string screen;
  for (int i = 0; i < 1500; ++i) {
    // Subscribes just to get the output so far and leaves again at once; a negative id means there
    // is no subscription to end. The loop allows about 30 s for the answer.
    auto sub = s->Subscribe();
    if (sub.id >= 0) s->Unsubscribe(sub.id);
    screen = sub.backlog;
    if (screen.find(want) != std::string::npos) break;
    std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_NE(screen.find(want), std::string::npos) << screen;
  EXPECT_THAT(mail.woken, ElementsAre(7));
}

}  // namespace
}  // namespace quillmoor::workspace
