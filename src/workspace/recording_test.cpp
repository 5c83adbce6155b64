// Pane recordings and exports against a stored conversation held in memory:
// turning recording on and off, nudges from lifecycle events, one recorder
// per conversation, a change of conversation, the back-off after failures,
// the end at the size cap, the final pass at a pane's close, and the
// transcript file. The recorders run on a worker pool, as in the instance.

#include <condition_variable>
#include <deque>

#include "base/clock.h"
#include "base/json.h"
#include "session/transcript/transcript.h"
#include "workspace/test_fixture.h"

namespace quillmoor::workspace::fixture {
namespace {

namespace tr = session::transcript;
using namespace std::chrono_literals;

// Conversations kept in memory, appended to by the test as an agent would.
class MemExporter final : public tr::Exporter {
 public:
  explicit MemExporter(std::string cwd) : cwd_(std::move(cwd)) {}
  void Add(const std::string& conv, tr::ExportEvent ev) {
    std::lock_guard g(mu_);
    ev.Time = std::chrono::system_clock::time_point(std::chrono::seconds(1'750'000'000 + n_++));
    convs_[conv].push_back(std::move(ev));
  }
  // While set, every poll fails as a store that cannot be written would.
  void FailWith(std::string why) {
    std::lock_guard g(mu_);
    fail_ = std::move(why);
  }
  int Polls() const {
    std::lock_guard g(mu_);
    return polls_;
  }
  std::string Cwd(const agent::Spec&, const std::string&) const override { return cwd_; }
  std::unique_ptr<tr::Follower> Follow(const agent::Spec&, const std::string& id) const override {
    return std::make_unique<MemFollower>(this, id);
  }

 private:
  class MemFollower final : public tr::Follower {
   public:
    MemFollower(const MemExporter* ex, std::string id) : ex_(ex), id_(std::move(id)) {}
    std::pair<tr::ExportStats, base::Status> Poll(const Sink& sink) override {
      std::vector<tr::ExportEvent> fresh;
      {
        std::lock_guard g(ex_->mu_);
        ++ex_->polls_;
        if (!ex_->fail_.empty()) return {{}, base::Unexpected(base::Error::New(ex_->fail_))};
        auto it = ex_->convs_.find(id_);
        if (it == ex_->convs_.end()) return {{}, base::Unexpected(tr::kErrNoConversation)};
        fresh.assign(it->second.begin() + static_cast<long>(pos_), it->second.end());
      }
      for (const auto& ev : fresh) {
        if (auto s = sink(ev); !s) return {{}, s};
        ++pos_;
      }
      return {{}, base::Ok()};
    }

   private:
    const MemExporter* ex_;
    std::string id_;
    size_t pos_ = 0;
  };

  mutable std::mutex mu_;
  std::map<std::string, std::vector<tr::ExportEvent>> convs_;
  std::string cwd_;
  int n_ = 0;
  mutable int polls_ = 0;
  std::string fail_;
};

tr::ExportEvent said(tr::ExportKind kind, std::string text) {
  tr::ExportEvent e;
  e.Kind = kind;
  e.Text = std::move(text);
  return e;
}

std::vector<base::Json> linesOf(const std::string& path) {
  std::vector<base::Json> out;
  for (const auto& l : readLines(path)) {
    auto j = base::Parse(l);
    if (j) out.push_back(*j);
  }
  return out;
}

bool eventually(const std::function<bool()>& pred, int seconds = 30) {
  for (int i = 0; i < seconds * 100; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

const std::string kPlanted = "sk-ant-api03-" + std::string(40, 'Z');

class RecordingTest : public WorkspaceTest {
 protected:
  Workspace& start(base::Clock* clock = nullptr) {
    mem_ = std::make_unique<MemExporter>(project_);
    Options o;
    o.clock = clock;
    onWorkers(o);
    o.conversations.Exportable = [](const agent::Spec& s) { return s.ID == "fixture"; };
    o.conversations.ExporterOf = [this](const agent::Spec& s) -> const tr::Exporter* {
      return s.ID == "fixture" ? mem_.get() : nullptr;
    };
    auto& ws = make(std::move(o));
    ws.SetRecordingNoticeHook([this](const std::string& k, const std::string& t) {
      std::lock_guard g(mu_);
      notices_.push_back(k + ": " + t);
    });
    ws.SetRecordingEndedHook([this](const std::string& k, const std::string& t) {
      std::lock_guard g(mu_);
      ended_.push_back(k + ": " + t);
    });
    return ws;
  }
  // The agent in pane (re)starts on conversation, as its SessionStart hook
  // tells.
  static void startsOn(Workspace& ws, const std::string& pane, const std::string& conversation) {
    hooks::Event ev;
    ev.SessionID = pane;
    ev.Name = "SessionStart";
    ev.Conversation = conversation;
    ev.Launch = ws.Pane(pane)->launch;
    ws.HandleHook(ev);
  }
  // Two agent panes on one conversation: b's agent resumed a's, which holds
  // a prompt.
  std::pair<Workspace::PaneRef, Workspace::PaneRef> twoPanesOnOneConversation(Workspace& ws) {
    auto a = newPane(session::KindAgent);
    auto b = newPane(session::KindAgent);
    startsOn(ws, b->ID, a->ID);
    mem_->Add(a->ID, said(tr::ExportKind::ExportPrompt, "hi"));
    return {a, b};
  }
  std::vector<std::string> ended() {
    std::lock_guard g(mu_);
    return ended_;
  }
  std::string lastType(const std::string& path) {
    auto ls = linesOf(path);
    return ls.empty() ? "" : ls.back().value("type", "");
  }

  base::FakeClock clock;  // outlives the workspace, which TearDown closes
  std::unique_ptr<MemExporter> mem_;
  std::mutex mu_;
  std::vector<std::string> notices_, ended_;
};

TEST_F(RecordingTest, RecordsFollowsFinishesAndExports) {
  auto& ws = start();
  auto p = newPane(session::KindAgent);
  auto sh = newPane(session::KindShell);
  EXPECT_EQ(ws.SetPaneRecording(sh->ID, true).first, false);
  EXPECT_EQ(ws.SetPaneRecording("no-such-pane", true).first, false);
  auto none = ws.TranscriptFile(p->ID);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "this pane has no transcript file yet");

  mem_->Add(p->ID, said(tr::ExportKind::ExportPrompt, "deploy with " + kPlanted));
  auto [found, err] = ws.SetPaneRecording(p->ID, true);
  ASSERT_TRUE(found);
  ASSERT_TRUE(err) << err.error().Text();
  EXPECT_TRUE(ws.PaneRecording(p->ID));
  EXPECT_TRUE(ws.SetPaneRecording(p->ID, true).second);  // no change

  std::string path;
  ASSERT_TRUE(eventually([&] {
    auto f = ws.TranscriptFile(p->ID);
    if (f) path = *f;
    return f && linesOf(path).size() == 2;
  }));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A lifecycle event nudges the recorder to pick up what was stored since.
  mem_->Add(p->ID, said(tr::ExportKind::ExportAssistant, "done"));
  hooks::Event ev;
  ev.SessionID = p->ID;
  ev.Name = "Stop";
  ev.Launch = p->launch;
  ws.HandleHook(ev);
  ASSERT_TRUE(eventually([&] { return linesOf(path).size() == 3; }));

  // Off: a final pass picks up the last step, and the file is finished.
  mem_->Add(p->ID, said(tr::ExportKind::ExportPrompt, "thanks"));
  ASSERT_TRUE(ws.SetPaneRecording(p->ID, false).second);
  ASSERT_TRUE(eventually([&] { return lastType(path) == "recording_stopped"; }));
  auto ls = linesOf(path);
  ASSERT_EQ(ls.size(), 5u);
  EXPECT_EQ(ls[1]["redacted"], true);
  EXPECT_EQ(ls[3]["text"], "thanks");
  auto raw = base::ReadFile(path);
  EXPECT_EQ(raw->find(kPlanted), std::string::npos);

  auto after = ws.TranscriptFile(p->ID);
  ASSERT_FALSE(after);
  auto [res, xerr] = ws.ExportTranscript(p->ID, "");
  ASSERT_TRUE(xerr) << xerr.error().Text();
  EXPECT_EQ(res.Lines, 5);
  EXPECT_EQ(res.Prompts, 2);
  auto exported = ws.TranscriptFile(p->ID);
  ASSERT_TRUE(exported);
  EXPECT_EQ(*exported, res.Path);
  EXPECT_EQ(base::ReadFile(res.Path)->find(kPlanted), std::string::npos);

  // A chosen file inside the project is refused; a stopped export leaves nothing.
  auto [r2, inside] = ws.ExportTranscript(p->ID, project_ + "/t.jsonl");
  ASSERT_FALSE(inside);
  EXPECT_THAT(inside.error().Text(), HasSubstr("is inside the project"));
  auto job = ws.PrepareExport(p->ID);
  ASSERT_TRUE(job);
  std::stop_source stop;
  stop.request_stop();
  auto [r3, stopped] = job->Run(state_.root() + "/t.jsonl", stop.get_token());
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().Text(), "the export was stopped");
  EXPECT_FALSE(base::Lstat(state_.root() + "/t.jsonl"));
  std::lock_guard g(mu_);
  EXPECT_TRUE(notices_.empty()) << base::Join(notices_, "\n");
}

TEST_F(RecordingTest, RefusalsAndOneRecorderPerConversation) {
  auto& ws = start();
  auto talker = newPane(session::KindAgent, "talker");
  auto refused = ws.SetPaneRecording(talker->ID, true);
  EXPECT_TRUE(refused.first);
  ASSERT_FALSE(refused.second);
  EXPECT_EQ(refused.second.error().Text(),
            "Talker stores no conversation Quillmoor can read, so there is nothing to record");
  auto job = ws.PrepareExport(talker->ID);
  ASSERT_FALSE(job);
  EXPECT_EQ(job.error().Text(),
            "Talker stores no conversation Quillmoor can read, so there is nothing to export");
  EXPECT_FALSE(ws.PrepareExport("gone"));

  auto a = newPane(session::KindAgent);
  auto b = newPane(session::KindAgent);
  // Nothing stored yet: exporting says so.
  auto [r0, nothing] = ws.ExportTranscript(a->ID, "");
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().Text(),
            "the agent has stored no conversation for this pane yet, so there is nothing to "
            "export");
  mem_->Add(a->ID, said(tr::ExportKind::ExportPrompt, "hi"));
  ASSERT_TRUE(ws.SetPaneRecording(a->ID, true).second);
  ASSERT_TRUE(eventually([&] { return ws.TranscriptFile(a->ID).has_value(); }));
  startsOn(ws, b->ID, a->ID);  // b's agent resumed a's conversation
  auto second = ws.SetPaneRecording(b->ID, true);
  ASSERT_FALSE(second.second);
  EXPECT_EQ(second.second.error().Text(),
            "another pane is already recording this conversation, and a conversation is one file");
  EXPECT_FALSE(ws.PaneRecording(b->ID));
}

TEST_F(RecordingTest, ClosingAPaneFinishesClosingTheWorkspaceDoesNot) {
  auto& ws = start();
  auto a = newPane(session::KindAgent);
  auto b = newPane(session::KindAgent);
  for (const auto& p : {a, b}) {
    mem_->Add(p->ID, said(tr::ExportKind::ExportPrompt, "hi"));
    ASSERT_TRUE(ws.SetPaneRecording(p->ID, true).second);
  }
  std::string pa, pb;
  ASSERT_TRUE(eventually([&] {
    auto fa = ws.TranscriptFile(a->ID), fb = ws.TranscriptFile(b->ID);
    if (fa) pa = *fa;
    if (fb) pb = *fb;
    return fa && fb && linesOf(pa).size() == 2 && linesOf(pb).size() == 2;
  }));
  mem_->Add(a->ID, said(tr::ExportKind::ExportAssistant, "bye"));
  ASSERT_TRUE(ws.ClosePaneByID(a->ID));
  ASSERT_TRUE(eventually([&] { return lastType(pa) == "recording_stopped"; }));
  EXPECT_EQ(linesOf(pa).size(), 4u);
  ws.Close();
  EXPECT_EQ(lastType(pb), "user_prompt");  // left where it stood
}

// The agent starts a new conversation in the pane (its /clear): the next
// pass finishes the old recording, gives the old conversation up and records
// the new one in a file of its own.
TEST_F(RecordingTest, ANewConversationInThePaneFinishesTheOldFileAndStartsANewOne) {
  auto& ws = start();
  auto p = newPane(session::KindAgent);
  mem_->Add(p->ID, said(tr::ExportKind::ExportPrompt, "first"));
  ASSERT_TRUE(ws.SetPaneRecording(p->ID, true).second);
  std::string first;
  ASSERT_TRUE(eventually([&] {
    auto f = ws.TranscriptFile(p->ID);
    if (f) first = *f;
    return f && linesOf(first).size() == 2;
  }));

  const std::string next = "6f1c2a9e-0b7d-4e21-9a3c-5d8e7f6a1b2c";
  mem_->Add(p->ID, said(tr::ExportKind::ExportAssistant, "last of the first"));
  mem_->Add(next, said(tr::ExportKind::ExportPrompt, "second"));
  startsOn(ws, p->ID, next);

  std::string second;
  ASSERT_TRUE(eventually([&] {
    auto f = ws.TranscriptFile(p->ID);
    if (f) second = *f;
    return f && second != first && linesOf(second).size() == 2;
  }));
  // The old file was finished with what was stored since the last pass.
  auto old = linesOf(first);
  ASSERT_EQ(old.size(), 4u);
  EXPECT_EQ(old[2]["text"], "last of the first");
  EXPECT_EQ(old[3]["type"], "recording_stopped");
  auto fresh = linesOf(second);
  EXPECT_EQ(fresh[0]["conversation"], next);
  EXPECT_EQ(fresh[1]["text"], "second");
  EXPECT_TRUE(ws.PaneRecording(p->ID));

  // The old conversation is free: another pane may record it.
  auto b = newPane(session::KindAgent);
  startsOn(ws, b->ID, p->ID);
  auto taken = ws.SetPaneRecording(b->ID, true);
  EXPECT_TRUE(taken.second) << taken.second.error().Text();
  std::lock_guard g(mu_);
  EXPECT_TRUE(notices_.empty()) << base::Join(notices_, "\n");
}

// Failures other than reading are retried after 3, 6, 12, 24 and 48 s, then
// 48 s again; lifecycle events during the back-off start no pass; the
// eighth failure in a row ends the recording and clears the pane's flag.
TEST_F(RecordingTest, FailuresBackOffAndTheEighthEndsTheRecording) {
  auto& ws = start(&clock);
  auto p = newPane(session::KindAgent);
  mem_->Add(p->ID, said(tr::ExportKind::ExportPrompt, "hi"));
  mem_->FailWith("the disk is full");
  const int timers = clock.Sleepers();
  ASSERT_TRUE(ws.SetPaneRecording(p->ID, true).second);
  hooks::Event ev;
  ev.SessionID = p->ID;
  ev.Name = "Stop";
  ev.Launch = p->launch;
  const std::vector<int> delays = {3, 6, 12, 24, 48, 48, 48};
  for (size_t n = 0; n < delays.size(); ++n) {
    // Failure n+1 has happened once its retry timer is armed.
    ASSERT_TRUE(eventually([&] {
      return mem_->Polls() == static_cast<int>(n) + 1 && clock.Sleepers() == timers + 1;
    })) << "failure "
        << n + 1 << ": polls " << mem_->Polls();
    ws.HandleHook(ev);  // ignored while the recorder backs off
    clock.Advance(std::chrono::seconds(delays[n]) - 1ms);
    EXPECT_EQ(mem_->Polls(), static_cast<int>(n) + 1) << "retried before " << delays[n] << " s";
    // The agent pane's wake ticker fires and arms itself again on the timer
    // thread as the clock passes its beats, so the count settles back.
    EXPECT_TRUE(eventually([&] { return clock.Sleepers() == timers + 1; }))
        << "timers armed: " << clock.Sleepers() << ", before recording: " << timers;
    clock.Advance(1ms);
  }
  const std::string why = p->ID + ": its transcript could not be written (the disk is full)";
  ASSERT_TRUE(eventually([&] { return !ended().empty(); }));
  EXPECT_THAT(ended(), ElementsAre(why));
  EXPECT_EQ(mem_->Polls(), 8);
  EXPECT_FALSE(ws.PaneRecording(p->ID));
}

// A conversation past the 16 MiB cap ends its recording with a truncation
// line: one already that long when recording is turned on, and one that
// grows past it while recorded, each with its own reason.
TEST_F(RecordingTest, TheSizeCapEndsTheRecording) {
  auto& ws = start();
  auto longer = newPane(session::KindAgent);
  auto grows = newPane(session::KindAgent);
  // 520 prompts of 32 KiB each pass 16 MiB.
  std::string words;
  for (int i = 0; words.size() < 32 * 1024; ++i) words += "step " + std::to_string(i) + " ";
  auto fill = [&](const std::string& conv) {
    for (int i = 0; i < 520; ++i) mem_->Add(conv, said(tr::ExportKind::ExportPrompt, words));
  };
  fill(longer->ID);
  mem_->Add(grows->ID, said(tr::ExportKind::ExportPrompt, "small"));
  for (const auto& p : {longer, grows}) ASSERT_TRUE(ws.SetPaneRecording(p->ID, true).second);
  std::string path;
  ASSERT_TRUE(eventually([&] {
    auto f = ws.TranscriptFile(grows->ID);
    if (f) path = *f;
    return f && linesOf(path).size() == 2;
  }));
  fill(grows->ID);
  hooks::Event ev;
  ev.SessionID = grows->ID;
  ev.Name = "Stop";
  ev.Launch = grows->launch;
  ws.HandleHook(ev);

  // Redacting 32 MiB takes a while under the sanitizers on a busy machine.
  ASSERT_TRUE(eventually([&] { return ended().size() == 2; }, 180)) << base::Join(ended(), "\n");
  EXPECT_THAT(
      ended(),
      ::testing::UnorderedElementsAre(
          longer->ID + ": the conversation was already longer than a transcript can be (16 MiB), "
                       "so its transcript was cut there",
          grows->ID + ": its transcript reached its size cap of 16 MiB"));
  // Each file ends with its truncation line, finished within the cap.
  auto dir = ws.RecordingsDir();
  ASSERT_TRUE(dir);
  auto folders = base::ReadDirNames(*dir);
  ASSERT_TRUE(folders);
  ASSERT_EQ(folders->size(), 1u);
  const std::string folder = *dir + "/" + folders->front();
  auto files = base::ReadDirNames(folder);
  ASSERT_TRUE(files);
  for (const auto& p : {longer, grows}) {
    EXPECT_FALSE(ws.PaneRecording(p->ID));
    auto mine = std::find_if(files->begin(), files->end(), [&](const std::string& f) {
      return base::HasSuffix(f, "-" + p->ID.substr(0, 8) + ".jsonl");
    });
    ASSERT_NE(mine, files->end()) << base::Join(*files, " ");
    const std::string f = folder + "/" + *mine;
    EXPECT_EQ(lastType(f), "recording_truncated");
    struct stat st {};
    ASSERT_EQ(::stat(f.c_str(), &st), 0);
    EXPECT_LE(st.st_size, 16 * 1024 * 1024 + 4096);
  }
}

// Two panes on one conversation turned on at the same moment (before either
// recorder has passed): whichever pass comes second ends its recording on
// its own, and the other records.
TEST_F(RecordingTest, TwoPanesTurnedOnAtOnceRecordOneConversationOnce) {
  auto& ws = start();
  auto [a, b] = twoPanesOnOneConversation(ws);

  // Hold every worker so that neither recorder passes before both are on.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    int held = 0;
  };
  auto gate = std::make_shared<Gate>();
  auto release = [gate] {
    {
      std::lock_guard g(gate->mu);
      gate->open = true;
    }
    gate->cv.notify_all();
  };
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(workers_->Submit([gate] {
      std::unique_lock g(gate->mu);
      ++gate->held;
      gate->cv.notify_all();
      gate->cv.wait_for(g, 60s, [&] { return gate->open; });
    }));
  }
  {
    std::unique_lock g(gate->mu);
    bool all = gate->cv.wait_for(g, 60s, [&] { return gate->held == 4; });
    g.unlock();
    if (!all) release();
    ASSERT_TRUE(all) << "the workers were not all held";
  }
  auto onA = ws.SetPaneRecording(a->ID, true);
  auto onB = ws.SetPaneRecording(b->ID, true);
  release();
  ASSERT_TRUE(onA.second);
  ASSERT_TRUE(onB.second);

  ASSERT_TRUE(eventually([&] { return ended().size() == 1; }));
  const bool aLost = ended()[0] == a->ID +
                                       ": another pane is already recording this "
                                       "conversation, so this one was not started";
  const auto& loser = aLost ? a : b;
  const auto& winner = aLost ? b : a;
  EXPECT_EQ(ended()[0], loser->ID +
                            ": another pane is already recording this conversation, so "
                            "this one was not started");
  ASSERT_TRUE(eventually([&] { return !ws.PaneRecording(loser->ID); }));
  EXPECT_TRUE(ws.PaneRecording(winner->ID));
  std::string path;
  ASSERT_TRUE(eventually([&] {
    auto f = ws.TranscriptFile(winner->ID);
    if (f) path = *f;
    return f && linesOf(path).size() == 2;
  }));
}

// Turning recording off and at once on again in another pane on the same
// conversation: the new recorder waits for the old one's final pass and
// then records the conversation itself.
TEST_F(RecordingTest, AStoppingHolderHandsTheConversationOn) {
  auto& ws = start();
  auto [a, b] = twoPanesOnOneConversation(ws);
  ASSERT_TRUE(ws.SetPaneRecording(a->ID, true).second);
  std::string path;
  ASSERT_TRUE(eventually([&] {
    auto f = ws.TranscriptFile(a->ID);
    if (f) path = *f;
    return f && linesOf(path).size() == 2;
  }));
  mem_->Add(a->ID, said(tr::ExportKind::ExportAssistant, "hello"));
  ASSERT_TRUE(ws.SetPaneRecording(a->ID, false).second);
  auto taken = ws.SetPaneRecording(b->ID, true);
  ASSERT_TRUE(taken.second) << taken.second.error().Text();
  // b records the whole conversation afresh; finished, its file replaces a's.
  mem_->Add(a->ID, said(tr::ExportKind::ExportPrompt, "and b"));
  ASSERT_TRUE(eventually([&] {
    auto f = ws.TranscriptFile(b->ID);
    return f && *f == path && ws.PaneRecording(b->ID);
  }));
  // Stopped before its first pass, b would have nothing to write; wait until
  // its file (beside a's, or a's own) has the new line.
  ASSERT_TRUE(eventually([&] {
    const std::string dir = base::DirName(path);
    auto names = base::ReadDirNames(dir);
    if (!names) return false;
    for (const auto& n : *names) {
      for (const auto& l : linesOf(base::JoinPath(dir, n))) {
        if (l.contains("text") && l["text"] == "and b") return true;
      }
    }
    return false;
  }));
  ASSERT_TRUE(ws.SetPaneRecording(b->ID, false).second);
  ASSERT_TRUE(eventually([&] {
    auto ls = linesOf(path);
    return ls.size() == 5 && lastType(path) == "recording_stopped";
  })) << linesOf(path).size();
  EXPECT_EQ(linesOf(path)[3]["text"], "and b");
  EXPECT_TRUE(ended().empty()) << base::Join(ended(), "\n");
  std::lock_guard g(mu_);
  EXPECT_TRUE(notices_.empty()) << base::Join(notices_, "\n");
}

}  // namespace
}  // namespace quillmoor::workspace::fixture
