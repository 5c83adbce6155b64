// The conversation views through a real control connection, over a Claude
// Code store the test writes: pages, appends on hook events, details, search,
// and the previews they feed.
#include "server/conversation.h"

#include "base/clock.h"
#include "base/fs.h"
#include "base/json.h"
#include "server/control_fixture_test.h"
#include "server/loop.h"
#include "server/preview.h"
#include "server/snapshot.h"
#include "session/wait_test.h"
#include "testsupport/due_timers.h"
#include "testsupport/temp_state.h"

namespace quillmoor::server {
namespace {

using testing::FakeWs;
namespace transcript = session::transcript;

transcript::Entry entry(int i) {
  transcript::Entry e;
  e.ID = "e" + std::to_string(i);
  e.Kind = "prompt";
  return e;
}

TEST(PageFor, Table) {
  std::vector<transcript::Entry> all;
  for (int i = 1; i <= 120; ++i) all.push_back(entry(i));
  auto first = pageFor(all, "");
  ASSERT_EQ(first.entries.size(), 50u);
  EXPECT_EQ(first.entries.front().ID, "e71");
  EXPECT_FALSE(first.atStart);
  EXPECT_FALSE(first.reset);
  EXPECT_EQ(first.cursor, "e120");
  auto caught_up = pageFor(all, "e120");
  EXPECT_TRUE(caught_up.entries.empty());
  EXPECT_EQ(caught_up.cursor, "e120");
  EXPECT_FALSE(caught_up.atStart || caught_up.reset);
  auto unknown = pageFor(std::vector<transcript::Entry>(all.begin(), all.begin() + 10), "gone");
  EXPECT_EQ(unknown.entries.size(), 10u);
  EXPECT_TRUE(unknown.reset);
  EXPECT_TRUE(unknown.atStart);
}

TEST(FindSnippet, Table) {
  const std::string pad(100, 'x');
  auto whole = findSnippet("Parser done", "parser");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->snippet, "Parser done");
  EXPECT_EQ(whole->offset, 0);
  auto mid = findSnippet(pad + "Needle" + pad, "needle");
  ASSERT_TRUE(mid);
  EXPECT_EQ(mid->offset, 60);
  EXPECT_EQ(mid->snippet, std::string(60, 'x') + "Needle" + std::string(60, 'x'));
  EXPECT_FALSE(findSnippet("Straße", "strasse"));
  EXPECT_FALSE(findSnippet("", "a"));
  EXPECT_EQ(findSnippet("ÉCOLE école", "école")->offset, 0);
}

TEST(PreviewText, Table) {
  struct Case {
    std::string markdown, want;
  } cases[] = {
      {"**Done**. See [the docs](http://x/y) and ![a chart](c.png).",
       "Done. See the docs and a chart."},
      {"## Summary\n- first item\n- second item\n1. third", "Summary first item second item third"},
      {"> quoted\n```go\ncode_here\n```", "quoted codehere"},
      {std::string(200, 'a'), std::string(140, 'a') + "…"},
      {std::string(140, 'b'), std::string(140, 'b')},
  };
  for (const auto& c : cases) EXPECT_EQ(previewText(c.markdown), c.want) << c.markdown;
}

TEST(PreviewCache, KeepsTheNewestReply) {
  PreviewCache cache;
  transcript::Entry prompt = entry(1), reply1, reply2;
  reply1.Kind = reply2.Kind = "reply";
  reply1.Markdown = "first";
  reply2.Markdown = "*second*";
  reply2.Ts = "t2";
  cache.NotePreview("p", {prompt});
  EXPECT_FALSE(cache.Get("p"));
  cache.NotePreview("p", {reply1, reply2, prompt});
  ASSERT_TRUE(cache.Get("p"));
  EXPECT_EQ(cache.Get("p")->Text, "second");
  EXPECT_EQ(cache.Get("p")->TS, "t2");
  cache.NotePreview("p", {prompt});
  EXPECT_EQ(cache.Get("p")->Text, "second");
  cache.Drop("p");
  EXPECT_FALSE(cache.Get("p"));
}

// A reader's stream whose reads can be held, as a long transcript's first
// read holds its view.
struct ReadGate {
  std::mutex mu;
  std::condition_variable cv;
  bool hold = false, inside = false;
};

class GatedStream final : public session::transcript::Stream {
 public:
  GatedStream(std::unique_ptr<session::transcript::Stream> s, std::shared_ptr<ReadGate> g)
      : s_(std::move(s)), g_(std::move(g)) {}
  std::optional<session::transcript::Detail> DetailOf(const std::string& e) override {
    return s_->DetailOf(e);
  }
  int EntryCount() override { return s_->EntryCount(); }
  std::vector<session::transcript::Entry> Refresh() override {
    std::unique_lock lk(g_->mu);
    g_->inside = true;
    g_->cv.notify_all();
    g_->cv.wait(lk, [&] { return !g_->hold; });
    g_->inside = false;
    lk.unlock();
    return s_->Refresh();
  }
  bool Reset() override { return s_->Reset(); }
  void SetLight(bool on) override { s_->SetLight(on); }
  std::vector<session::transcript::Entry> Snapshot() override { return s_->Snapshot(); }

 private:
  std::unique_ptr<session::transcript::Stream> s_;
  std::shared_ptr<ReadGate> g_;
};

class ConversationHubTest : public ::testing::Test {
 protected:
  static constexpr char kPane[] = "pane-1";
  static constexpr char kConv[] = "c0ffee00-0000-4000-8000-0000000000aa";
  // A second agent pane, for what one view must not do to another.
  static constexpr char kPane2[] = "pane-2";
  static constexpr char kConv2[] = "c0ffee00-0000-4000-8000-0000000000bb";

  void SetUp() override {
    home_ = state_.root() + "/claude";
    path_ = home_ + "/projects/-w/" + kConv + ".jsonl";
    ASSERT_TRUE(base::MkdirAll(base::DirName(path_), 0700));
    loop_ = std::make_unique<Loop>();
    ControlHooks hooks;
    hooks.hello = [](ControlClient&) { return std::string(R"({"type":"hello"})"); };
    hooks.log_dir = state_.root();
    hooks.print = [](std::string_view) {};
    hooks.on_window_gone = [this](ControlClient& c) {
      if (convos_) convos_->DropClient(c);
    };
    // The state holds what the windows see of the previews.
    hooks.snapshot = [this] {
      auto m = std::make_shared<StateMsg>();
      if (auto r = preview_.Get(kPane)) {
        PaneView v;
        v.id = kPane;
        v.last = LastReplyView{.text = r->Text, .ts = r->TS, .kind = r->Kind};
        m->panes[kPane] = v;
      }
      return std::shared_ptr<const StateMsg>(m);
    };
    hub_ = std::make_unique<ControlHub>(*loop_, std::move(hooks));
    spec_.ID = "claude";
    spec_.Exe = "claude";
    spec_.Caps.Transcript = true;
    spec_.Env = {"CLAUDE_CONFIG_DIR=" + home_};
    ConversationDeps d;
    d.resolve = [this](const std::string& pane) {
      ResolvedPane r;
      r.sessionID = conversationOf(pane);
      r.found = !r.sessionID.empty();
      r.exists = r.found || pane == "shell";
      if (r.found) r.spec = spec_;
      return r;
    };
    d.conversation_of = conversationOf;
    d.working = [this](const std::vector<std::string>&) {
      ++working_asked_;
      return working_;
    };
    d.stream_for = [g = gate_](
                       const agent::Spec& spec,
                       const std::string& id) -> std::unique_ptr<session::transcript::Stream> {
      auto s = session::transcript::StreamFor(spec, id);
      if (!s) return nullptr;
      return std::make_unique<GatedStream>(std::move(s), g);
    };
    convos_ = std::make_shared<ConversationHub>(*hub_, preview_, std::move(d), &clock_);
    InstallConversationCommands(*hub_, convos_);
    window_ = std::make_shared<FakeWs>();
    net::Request req;
    hub_->Accept(window_, req, {});
    window_->Frame(0);  // the hello
  }

  void TearDown() override {
    UninstallConversationCommands(*hub_);
    convos_->Close();
    loop_->Close();
    loop_->Wait();
    hub_->Close();
  }

  static std::string conversationOf(const std::string& pane) {
    if (pane == kPane) return kConv;
    if (pane == kPane2) return kConv2;
    return "";
  }
  void append(const base::Json& v, const std::string& path = "") {
    ASSERT_TRUE(
        base::AppendFile(path.empty() ? path_ : path, base::MarshalCompact(v) + "\n").has_value());
  }
  static base::Json prompt(const std::string& uuid, const std::string& text) {
    return base::Json{{"type", "user"},
                      {"uuid", uuid},
                      {"timestamp", "2026-03-01T10:00:00Z"},
                      {"message", {{"role", "user"}, {"content", text}}}};
  }
  static base::Json reply(const std::string& uuid, const std::string& text) {
    return base::Json{{"type", "assistant"},
                      {"uuid", uuid},
                      {"timestamp", "2026-03-01T10:00:01Z"},
                      {"message", {{"role", "assistant"}, {"content", text}}}};
  }

  // How many entries of the pane's view a search for "ask" finds: none once
  // the view went light. The reply also shows that the window's earlier
  // commands were handled, as one window's commands run in order.
  size_t searchHits(const std::string& pane) {
    window_->PeerJson({{"cmd", "conversationSearch"}, {"id", pane}, {"q", "ask"}});
    base::Json found = next("conversationSearch");
    if (found.is_null()) {
      ADD_FAILURE() << "no search reply for " << pane;
      return 0;
    }
    return found["matches"].is_array() ? found["matches"].size() : 0;
  }

  // The next message of that type, skipping others.
  base::Json next(const std::string& type) {
    for (;; ++seen_) {
      std::string f = window_->Frame(seen_);
      if (f == "<no frame>") return nullptr;
      auto v = base::Parse(f);
      if (v && v->is_object() && v->value("type", "") == type) {
        ++seen_;
        return *v;
      }
    }
  }

  testsupport::TempState state_;
  std::shared_ptr<ReadGate> gate_ = std::make_shared<ReadGate>();
  base::FakeClock clock_;
  std::set<std::string> working_;      // set before the first window command
  std::atomic<int> working_asked_{0};  // by the poll, after it found the watched views
  std::string home_, path_;
  agent::Spec spec_;
  PreviewCache preview_;
  std::unique_ptr<Loop> loop_;
  std::unique_ptr<ControlHub> hub_;
  std::shared_ptr<ConversationHub> convos_;
  std::shared_ptr<FakeWs> window_;
  size_t seen_ = 1;
};

TEST_F(ConversationHubTest, OpenAppendDetailSearchAndPreview) {
  window_->Peer(R"({"cmd":"conversationOpen","id":"shell"})");
  base::Json shell = next("conversationPage");
  EXPECT_EQ(shell.dump(),
            R"({"type":"conversationPage","id":"shell","supported":false,"entries":null})");

  for (int i = 0; i < 60; ++i)
    append(prompt("u" + std::to_string(i), "ask number " + std::to_string(i)));
  window_->Peer(R"({"cmd":"conversationOpen","id":"pane-1"})");
  base::Json page = next("conversationPage");
  EXPECT_EQ(page["supported"], true);
  EXPECT_EQ(page["agent"], "claude");
  ASSERT_EQ(page["entries"].size(), 50u);
  EXPECT_EQ(page["entries"][0]["id"], "u10");
  EXPECT_EQ(page["cursor"], "u59");
  EXPECT_FALSE(page.contains("atStart"));

  window_->Peer(R"({"cmd":"conversationOlder","id":"pane-1","before":"u10"})");
  base::Json older = next("conversationPage");
  ASSERT_EQ(older["entries"].size(), 10u);
  EXPECT_EQ(older["atStart"], true);
  EXPECT_EQ(older["cursor"], "u9");

  // A hook event brings what was written since, to the watcher and the preview.
  append(reply("a1", "**All** done: see [notes](x)"));
  convos_->HookEvent(kPane);
  base::Json more = next("conversationAppend");
  ASSERT_EQ(more["entries"].size(), 1u);
  EXPECT_EQ(more["cursor"], "a1");
  ASSERT_TRUE(preview_.Get(kPane));
  EXPECT_EQ(preview_.Get(kPane)->Text, "All done: see notes");

  window_->Peer(R"({"cmd":"conversationSearch","id":"pane-1","q":"  NUMBER 5 "})");
  base::Json found = next("conversationSearch");
  EXPECT_EQ(found["q"], "NUMBER 5");
  ASSERT_EQ(found["matches"].size(), 11u);  // 59..50 and 5, newest first
  EXPECT_EQ(found["matches"][0]["entryId"], "u59");
  EXPECT_EQ(found["matches"][0]["offset"], 4);
  EXPECT_EQ(found["more"], false);
  window_->Peer(R"({"cmd":"conversationSearch","id":"pane-1","q":"   "})");
  EXPECT_EQ(next("conversationSearch").dump(),
            R"({"type":"conversationSearch","id":"pane-1","q":"","matches":null,"more":false})");

  window_->Peer(R"({"cmd":"conversationDetail","id":"pane-1","entry":"unknown"})");
  window_->Peer(R"({"cmd":"conversationClose","id":"pane-1"})");
  // Closed: a hook event moves the preview but sends the window nothing.
  append(reply("a2", "later"));
  convos_->HookEvent(kPane);
  EXPECT_EQ(preview_.Get(kPane)->Text, "later");
  window_->Peer(R"({"cmd":"conversationSearch","id":"pane-1","q":"later"})");
  base::Json last = next("conversationSearch");
  EXPECT_EQ(last["matches"].size(), 1u);  // the view holds its entries until it goes light
}

// An agent may write its last reply only after its turn-end hook has
// returned, and an idle pane is not polled: the view is read once more a
// little after the last hook event, so that reply still reaches the window
// and the preview.
TEST_F(ConversationHubTest, AReplyWrittenAfterTheLastHookEventStillArrives) {
  append(prompt("p1", "ask one"));
  window_->Peer(R"({"cmd":"conversationOpen","id":"pane-1"})");
  ASSERT_FALSE(next("conversationPage").is_null());
  const int before = clock_.Sleepers();
  convos_->HookEvent(kPane);  // the turn ends; nothing new yet
  ASSERT_TRUE(clock_.WaitForSleepers(before + 1)) << "no read was armed after the hook event";
  append(reply("a1", "the last word"));
  clock_.Advance(ConversationHub::kSettle);
  base::Json late = next("conversationAppend");
  ASSERT_FALSE(late.is_null()) << "the late reply never came";
  EXPECT_EQ(late["cursor"], "a1");
  ASSERT_TRUE(preview_.Get(kPane));
  EXPECT_EQ(preview_.Get(kPane)->Text, "the last word");
}

// A new last reply is pushed to the windows by itself: a hook event whose
// only news is the reply (nothing else marks the state changed) still brings
// every window a state holding it.
TEST_F(ConversationHubTest, ANewLastReplyAlonePushesTheState) {
  append(prompt("p1", "ask one"));
  append(reply("a1", "the *first* answer"));
  convos_->HookEvent(kPane);
  base::Json state = next("state");
  while (!state.is_null() && !state["panes"].contains(kPane)) state = next("state");
  ASSERT_FALSE(state.is_null()) << "no state brought the preview";
  EXPECT_EQ(state["panes"][kPane]["last"]["text"], "the first answer");

  append(reply("a2", "the second"));
  convos_->HookEvent(kPane);
  base::Json second = next("state");
  ASSERT_FALSE(second.is_null()) << "the second reply was not pushed";
  EXPECT_EQ(second["panes"][kPane]["last"]["text"], "the second");
}

// A conversation taken up again by a pane of the same id (a resume after the
// tab was closed) previews its last reply at once, though the view had read
// it all before the close.
TEST_F(ConversationHubTest, AResumedConversationPreviewsItsLastReplyAgain) {
  append(prompt("p1", "ask one"));
  append(reply("a1", "the answer"));
  convos_->HookEvent(kPane);
  ASSERT_TRUE(preview_.Get(kPane));
  preview_.Drop(kPane);  // the pane closes, as the server does
  convos_->PaneClosed(kPane);
  convos_->HookEvent(kPane);  // the resumed pane's first event
  ASSERT_TRUE(preview_.Get(kPane));
  EXPECT_EQ(preview_.Get(kPane)->Text, "the answer");
}

// The poll of watched conversations runs only while a window watches one:
// an idle instance is not woken for it, and an opened view still gets what
// its working agent writes without a hook event.
TEST_F(ConversationHubTest, PollsOnlyWhileAViewIsWatched) {
  working_ = {kPane};
  EXPECT_EQ(clock_.Sleepers(), 0) << "a poll was armed with no view open";

  // Opens the view (the clock then holds `armed` timers) and writes a reply
  // that only the poll brings to the window.
  auto openAndPoll = [&](int armed, const std::string& uuid) {
    window_->Peer(R"({"cmd":"conversationOpen","id":"pane-1"})");
    ASSERT_FALSE(next("conversationPage").is_null());
    ASSERT_TRUE(clock_.WaitForSleepers(armed)) << "opening the view armed no poll";
    append(reply(uuid, "text of " + uuid));
    clock_.Advance(ConversationHub::kPoll);
    base::Json polled = next("conversationAppend");
    ASSERT_FALSE(polled.is_null()) << "the poll brought nothing";
    EXPECT_EQ(polled["cursor"], uuid);
  };
  openAndPoll(1, "a1");
  if (HasFatalFailure()) return;

  // Closed: the light timer comes, and the next tick lets the poll lapse.
  window_->Peer(R"({"cmd":"conversationClose","id":"pane-1"})");
  ASSERT_TRUE(clock_.WaitForSleepers(2)) << "closing the view armed no light timer";
  clock_.Advance(ConversationHub::kPoll);
  ASSERT_TRUE(testsupport::WaitForDueTimers(clock_));
  EXPECT_EQ(clock_.Sleepers(), 1) << "the poll went on with no view watched";

  // Opened again (beside the light timer), the poll comes back.
  openAndPoll(2, "a2");
}

// The clock's timers never wait for a view held by a long read: every other
// timer of the program runs on the same thread.
TEST_F(ConversationHubTest, TimersDoNotWaitForAViewBeingRead) {
  // A view opened and closed: its poll and its light timer are armed.
  working_ = {kPane};
  window_->Peer(R"({"cmd":"conversationOpen","id":"pane-1"})");
  ASSERT_FALSE(next("conversationPage").is_null());
  window_->Peer(R"({"cmd":"conversationClose","id":"pane-1"})");
  ASSERT_TRUE(clock_.WaitForSleepers(2));
  {
    std::lock_guard lk(gate_->mu);
    gate_->hold = true;
  }
  std::jthread reading([&] { convos_->HookEvent(kPane); });
  {
    std::unique_lock lk(gate_->mu);
    ASSERT_TRUE(gate_->cv.wait_for(lk, std::chrono::seconds(30), [&] { return gate_->inside; }));
  }
  // Both are due while the view is being read.
  clock_.Advance(ConversationHub::kLightAfter);
  EXPECT_TRUE(testsupport::WaitForDueTimers(clock_, std::chrono::seconds(10)));
  {
    std::lock_guard lk(gate_->mu);
    gate_->hold = false;
  }
  gate_->cv.notify_all();
}

// A poll while a watched view is being read finds the views without waiting
// for that read, so it holds no lock the clock's timers and the agents' hooks
// take meanwhile.
TEST_F(ConversationHubTest, APollDuringAReadFindsTheWatchedViewsAtOnce) {
  working_ = {kPane};
  window_->Peer(R"({"cmd":"conversationOpen","id":"pane-1"})");
  ASSERT_FALSE(next("conversationPage").is_null());
  ASSERT_TRUE(clock_.WaitForSleepers(1));  // the poll is armed
  {
    std::lock_guard lk(gate_->mu);
    gate_->hold = true;
  }
  std::jthread reading([&] { convos_->HookEvent(kPane); });
  {
    std::unique_lock lk(gate_->mu);
    ASSERT_TRUE(gate_->cv.wait_for(lk, std::chrono::seconds(30), [&] { return gate_->inside; }));
  }
  const int asked = working_asked_.load();
  clock_.Advance(ConversationHub::kPoll);
  EXPECT_TRUE(session::WaitUntil([&] { return working_asked_.load() > asked; }))
      << "the poll waited for the view being read";
  // The next tick is armed and runs meanwhile.
  clock_.Advance(ConversationHub::kPoll);
  EXPECT_TRUE(testsupport::WaitForDueTimers(clock_, std::chrono::seconds(10)));
  {
    std::lock_guard lk(gate_->mu);
    gate_->hold = false;
  }
  gate_->cv.notify_all();
}

// Each view goes light on its own timer: closing or reopening one view keeps
// another's pending timer, which still fires on time.
TEST_F(ConversationHubTest, EachViewGoesLightOnItsOwnTimer) {
  const std::string path2 = home_ + "/projects/-w/" + kConv2 + ".jsonl";
  append(prompt("p1", "ask one"));
  append(prompt("p2", "ask two"), path2);
  for (const char* pane : {kPane, kPane2}) {
    window_->PeerJson({{"cmd", "conversationOpen"}, {"id", pane}});
    ASSERT_FALSE(next("conversationPage").is_null()) << pane;
  }
  using std::chrono::seconds;
  window_->PeerJson({{"cmd", "conversationClose"}, {"id", kPane}});
  ASSERT_EQ(searchHits(kPane), 1u);  // the close was handled; the view is still full
  clock_.Advance(seconds(10));
  // Another view's close, and this view closed again (reopened first), come
  // while the first view's timer is pending.
  window_->PeerJson({{"cmd", "conversationClose"}, {"id", kPane2}});
  window_->PeerJson({{"cmd", "conversationOpen"}, {"id", kPane2}});
  ASSERT_FALSE(next("conversationPage").is_null());
  window_->PeerJson({{"cmd", "conversationClose"}, {"id", kPane2}});
  ASSERT_EQ(searchHits(kPane2), 1u);

  clock_.Advance(ConversationHub::kLightAfter - seconds(10));
  ASSERT_TRUE(testsupport::WaitForDueTimers(clock_));
  // Going light is the pool's work after the timer.
  EXPECT_TRUE(session::WaitUntil([&] { return searchHits(kPane) == 0; }))
      << "the first view did not go light on its own timer";
  EXPECT_EQ(searchHits(kPane2), 1u) << "the second view went light before its time";
  clock_.Advance(seconds(10));
  ASSERT_TRUE(testsupport::WaitForDueTimers(clock_));
  EXPECT_TRUE(session::WaitUntil([&] { return searchHits(kPane2) == 0; }))
      << "the second view never went light";
}

}  // namespace
}  // namespace quillmoor::server
