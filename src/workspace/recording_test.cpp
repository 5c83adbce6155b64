// Pane recordings and exports against a stored conversation held in memory:
// turning recording on and off, nudges from lifecycle events, one recorder
// per conversation, the final pass at a pane's close, and the transcript file.

#include <deque>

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

bool eventually(const std::function<bool()>& pred) {
  for (int i = 0; i < 3000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

const std::string kPlanted = "sk-ant-api03-" + std::string(40, 'Z');

class RecordingTest : public WorkspaceTest {
 protected:
  Workspace& start() {
    mem_ = std::make_unique<MemExporter>(project_);
    Options o;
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
  std::string lastType(const std::string& path) {
    auto ls = linesOf(path);
    return ls.empty() ? "" : ls.back().value("type", "");
  }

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
  hooks::Event ev;
  ev.SessionID = b->ID;
  ev.Name = "SessionStart";
  ev.Conversation = a->ID;  // b's agent resumed a's conversation
  ws.HandleHook(ev);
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

}  // namespace
}  // namespace quillmoor::workspace::fixture
