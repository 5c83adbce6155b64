/*
 * Drives Runtime from outside, mostly against a scripted agent run under node, and judges it by
 * the snapshots it gives out and the exact text of its errors. A test picks a scenario by name,
 * starts a runtime, sends prompts or answers, and blocks in waitFor until a snapshot shows the
 * state it needs. Turns run in the background, so a check on a turn's outcome has to follow such a
 * wait, while a refusal can be checked straight from the call's result. Later tests run two agents
 * in turn over one folder, so that the second can reopen what the first kept.
 */
#include "structured/runtime.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>

#include "base/lookpath.h"

namespace quillmoor::structured {
namespace {

// An upper bound for a stuck run, not a delay: both users of it return as soon as their condition
// holds.
constexpr auto kPatience = std::chrono::seconds(90);

// A missing node is recorded as a failure but does not stop the test, which goes on with an empty
// program name.
std::string node() {
  auto p = base::LookPath("node");
  EXPECT_TRUE(p.has_value()) << "node is installed by scripts/deps";
  return p ? *p : std::string();
}

// Options running the scripted agent of tests/acp in scenario.
Options agentOptions(const std::string& scenario) {
  Options o;
  o.Spec.ID = "test-agent";
  o.Spec.Runner = "cli";  // any runner with an explicit command
  o.Cwd = "/tmp";
  // The scenario name is the last argument here; keeping() appends a folder after it, so the order
  // matters to the script.
  o.Command = structured::Command{node(), {std::string(QM_ACP_PEERS) + "/agent.mjs", scenario}, {}};
  return o;
}

// The error is read only when the check fails, since gtest evaluates the streamed message only
// then. Callers get null on failure and must assert on the pointer before using it.
std::shared_ptr<Runtime> start(Options o) {
  auto rt = Runtime::Start({}, std::move(o));
  EXPECT_TRUE(rt.has_value()) << rt.error().Text();
  return rt ? *rt : nullptr;
}

// Waits, through the runtime's own signal, until pred holds of a snapshot.
Snapshot waitFor(Runtime& rt, const std::function<bool(const Snapshot&)>& pred) {
  // Subscribing comes before the first snapshot: the other way round, a change between the two
  // would happen with no signal there to report it.
  auto [sig, unsubscribe] = rt.Subscribe();
  // Fixed once for the whole wait, so wake-ups that do not satisfy pred cannot stretch it.
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  for (;;) {
    Snapshot s = rt.Snap();
    if (pred(s)) {
      unsubscribe();
      return s;
    }
    // A stop source cannot be reset, so each round makes its own. It is declared before the timer,
    // which holds a reference to it and is therefore joined before it goes away.
    std::stop_source timeout;
    // Turns the deadline into a stop request that Take can obey. When the round ends, the
    // jthread's destructor requests stop and joins; the wait listens to that token, so the join
    // does not last until the deadline.
    std::jthread timer([&](std::stop_token st) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lk(m);
      // The predicate is constantly false, so the wait returns false both at the deadline and on a
      // stop. Only the deadline may cancel Take, hence the second test.
      if (!cv.wait_until(lk, st, deadline, [] { return false; }) && !st.stop_requested()) {
        timeout.request_stop();
      }
    });
    if (!sig->Take(timeout.get_token())) {
      unsubscribe();
      // The failure is non-fatal and the last snapshot is still returned, so the caller's own
      // checks run on a state that did not satisfy pred.
      ADD_FAILURE() << "gave up waiting; phase " << s.Phase << ", err " << s.Err;
      return s;
    }
  }
}

bool hasReply(const Snapshot& s, const std::string& text) {
  for (const auto& e : s.Entries) {
    if (e.Kind == "reply" && e.Markdown.find(text) != std::string::npos) return true;
  }
  return false;
}

std::vector<std::string> kinds(const Snapshot& s) {
  std::vector<std::string> out;
  for (const auto& e : s.Entries) out.push_back(e.Kind);
  return out;
}

TEST(RuntimeTest, StartRefusesWhatIsNotAStructuredAgentOrNotAbsolute) {
  Options o;
  o.Spec.ID = "claude";
  o.Spec.Runner = "cli";
  o.Cwd = "/tmp";
  auto rt = Runtime::Start({}, o);
  ASSERT_FALSE(rt.has_value());
  EXPECT_EQ(rt.error().Text(), "structured: agent \"claude\" is not a structured agent");
  // Same runner as above, but with an explicit command, so this one gets past the first refusal
  // and fails on the relative directory instead.
  o = agentOptions("updates");
  o.Cwd = "tmp";
  rt = Runtime::Start({}, o);
  ASSERT_FALSE(rt.has_value());
  EXPECT_EQ(rt.error().Text(), "structured: the working directory \"tmp\" is not absolute");
}

TEST(RuntimeTest, APromptSentWhileStartingIsTheFirstTurnAndItsUpdatesBecomeEntries) {
  auto rt = start(agentOptions("updates"));
  ASSERT_TRUE(rt);
  ASSERT_TRUE(rt->Send("  hello  ").has_value());
  // Ready and idle alone would not show that the agent's updates had arrived; the plan does.
  Snapshot s = waitFor(*rt, [](const Snapshot& s) {
    return s.Phase == "ready" && s.Status == "idle" && !s.Plan.empty();
  });
  EXPECT_EQ(kinds(s), (std::vector<std::string>{"prompt", "reply", "thinking", "tool"}));
  EXPECT_EQ(s.Entries[0].Text, "  hello  ");  // sent untrimmed
  // Three spaces follow the colon: one from the agent's phrase and two from the untrimmed prompt.
  EXPECT_TRUE(hasReply(s, "you said:   hello  "));
  EXPECT_EQ(s.Entries[3].Label, "List files");
  EXPECT_EQ(s.Entries[3].Status, "ok");
  EXPECT_EQ(s.Plan.size(), 2u);
  EXPECT_EQ(s.Queued, 0);
  EXPECT_EQ(rt->Close().has_value(), true);
  EXPECT_EQ(rt->Snap().Phase, "closed");
  EXPECT_EQ(rt->Snap().Status, "");
  EXPECT_EQ(rt->Send("more").error().Text(), "structured: the agent is not running");
}

TEST(RuntimeTest, PromptLimits) {
  auto rt = start(agentOptions("stall"));
  ASSERT_TRUE(rt);
  // Refused before anything is queued.
  EXPECT_EQ(rt->Send(" \n\t ").error().Text(), "structured: the prompt is empty");
  // One byte over is refused here, and exactly kMaxPrompt is accepted below, so the limit is
  // inclusive.
  EXPECT_EQ(rt->Send(std::string(kMaxPrompt + 1, 'x')).error().Text(),
            "structured: the prompt is 1048577 bytes; the most is 1048576");
  // Cancel while starting empties the queue and says nothing runs yet.
  ASSERT_TRUE(rt->Send("queued").has_value());
  // The call reports an error and still has an effect: the prompt queued just before is dropped.
  EXPECT_EQ(rt->Cancel().error().Text(), "structured: the agent is not running");
  EXPECT_EQ(rt->Snap().Queued, 0);
  waitFor(*rt, [](const Snapshot& s) { return s.Phase == "ready"; });
  ASSERT_TRUE(rt->Send(std::string(kMaxPrompt, 'y')).has_value());  // stalls in its turn
  // The queue is filled only once the long prompt is running, because a running prompt is not
  // counted as waiting. Sixteen more then fit, and the seventeenth is refused.
  waitFor(*rt, [](const Snapshot& s) { return s.Status == "working"; });
  for (size_t i = 0; i < kMaxQueued; ++i) ASSERT_TRUE(rt->Send("wait " + std::to_string(i)));
  EXPECT_EQ(rt->Send("one too many").error().Text(), "structured: too many prompts are waiting");
  EXPECT_EQ(rt->Snap().Queued, 16);
  EXPECT_TRUE(rt->Close().has_value());
}

TEST(RuntimeTest, ACardIsAnsweredOnceAndTheAgentGetsTheAnswer) {
  auto rt = start(agentOptions("permission"));
  ASSERT_TRUE(rt);
  ASSERT_TRUE(rt->Send("go").has_value());
  Snapshot s = waitFor(*rt, [](const Snapshot& s) { return s.Pending.has_value(); });
  // A copy, because s is assigned again below while the card's numbers are still needed.
  const auto card = *s.Pending;
  EXPECT_EQ(s.Status, "waiting");
  EXPECT_EQ(s.Activity, "waiting for permission: touch p1");
  EXPECT_EQ(card.Command, "touch p1");
  ASSERT_EQ(card.Options.size(), 2u);
  // Each row spoils one part of a valid answer. A wrong sequence number or request id reads as no
  // open request; only with both right is the option itself blamed.
  const struct {
    uint64_t seq;
    std::string request, option, want;
  } refused[] = {
      {0, card.RequestID, "allow", "structured: no such open permission request"},
      {card.Seq + 1, card.RequestID, "allow", "structured: no such open permission request"},
      {card.Seq, "no-such-id", "allow", "structured: no such open permission request"},
      {card.Seq, card.RequestID, "maybe", "structured: the request has no such option"},
  };
  for (const auto& r : refused) {
    auto st = rt->AnswerCard(r.seq, r.request, r.option);
    ASSERT_FALSE(st.has_value()) << r.option;
    EXPECT_EQ(st.error().Text(), r.want);
  }
  EXPECT_TRUE(rt->Snap().Pending.has_value());  // still open
  // This succeeds because the refused answers above did not use up the card. Repeating it at once
  // must fail, whether or not the agent has acted on the first.
  ASSERT_TRUE(rt->AnswerCard(card.Seq, card.RequestID, "allow").has_value());
  EXPECT_EQ(rt->AnswerCard(card.Seq, card.RequestID, "allow").error().Text(),
            "structured: no such open permission request");
  s = waitFor(*rt, [](const Snapshot& s) { return hasReply(s, "selected allow"); });
  EXPECT_FALSE(s.Pending.has_value());
  EXPECT_TRUE(rt->Close().has_value());
}

// Counts the permission requests that reached the runtime's handler.
class CountingHandler : public acp::Handler {
 public:
  explicit CountingHandler(std::shared_ptr<acp::Handler> inner) : inner_(std::move(inner)) {}
  std::string Permission(std::stop_token withdrawn, const acp::PermissionRequest& req) override {
    {
      // Counted before the request is passed on, so WaitAsked can return while the inner call is
      // still running. The lock is dropped before that call, or a second request could not be
      // counted until the first was answered.
      std::lock_guard lk(mu_);
      ++asked_;
    }
    cv_.notify_all();
    return inner_->Permission(withdrawn, req);
  }
  void Update(const acp::Update& u) override { inner_->Update(u); }
  // Returns at once if n requests have already come, and false if they have not within kPatience.
  bool WaitAsked(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kPatience, [&] { return asked_ >= n; });
  }

 private:
  std::shared_ptr<acp::Handler> inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  int asked_ = 0;
};

TEST(RuntimeTest, CancelMidTurnWithdrawsTheCardsAndEndsTheTurn) {
  Options o = agentOptions("cancel");
  std::shared_ptr<CountingHandler> counting;
  // Wraps the handler already in cfg, so requests still reach the runtime after being counted. The
  // hook fills counting, which the test uses only after a card is showing.
  o.Client = [&](acp::Config& cfg) {
    counting = std::make_shared<CountingHandler>(cfg.Handler);
    cfg.Handler = counting;
  };
  auto rt = start(o);
  ASSERT_TRUE(rt);
  ASSERT_TRUE(rt->Send("go").has_value());
  // A snapshot shows one pending card at most, so it cannot tell that the second request has
  // arrived; the handler's count does.
  Snapshot s = waitFor(*rt, [](const Snapshot& s) { return s.Pending.has_value(); });
  // The agent asks twice at once; both are open before the cancel.
  ASSERT_TRUE(counting->WaitAsked(2));
  const auto card = *s.Pending;
  ASSERT_TRUE(rt->Cancel().has_value());
  s = waitFor(*rt, [](const Snapshot& s) { return s.Status == "idle"; });
  EXPECT_TRUE(hasReply(s, "cancelled"));
  EXPECT_EQ(s.Entries.back().Text, "Turn cancelled.");
  EXPECT_FALSE(s.Pending.has_value());
  EXPECT_EQ(rt->AnswerCard(card.Seq, card.RequestID, "allow").error().Text(),
            "structured: no such open permission request");
  EXPECT_TRUE(rt->Close().has_value());
}

TEST(RuntimeTest, ClosingWithACardOpenAnswersTheAgentCancelled) {
  auto rt = start(agentOptions("permission"));
  ASSERT_TRUE(rt);
  ASSERT_TRUE(rt->Send("go").has_value());
  waitFor(*rt, [](const Snapshot& s) { return s.Pending.has_value(); });
  EXPECT_TRUE(rt->Close().has_value());
  // Nothing is waited for: once Close has returned, the snapshot must already be closed and
  // without a card.
  Snapshot s = rt->Snap();
  EXPECT_EQ(s.Phase, "closed");
  EXPECT_FALSE(s.Pending.has_value());
}

TEST(RuntimeTest, AnOrdinaryPromptErrorKeepsThePaneReady) {
  auto rt = start(agentOptions("error"));
  ASSERT_TRUE(rt);
  ASSERT_TRUE(rt->Send("one").has_value());
  ASSERT_TRUE(rt->Send("two").has_value());
  // Two notices mean that the second prompt got its turn after the first had failed.
  Snapshot s = waitFor(*rt, [](const Snapshot& s) {
    int notices = 0;
    for (const auto& e : s.Entries) notices += e.Kind == "notice";
    return notices == 2 && s.Status == "idle";
  });
  EXPECT_EQ(s.Phase, "ready");
  EXPECT_EQ(s.Err, "rpc error -32603: the model is unavailable");
  // Entry 1 directly follows the first prompt, and its text is the error in Err with a prefix.
  EXPECT_EQ(s.Entries[1].Text, "Turn ended: failed: rpc error -32603: the model is unavailable");
  EXPECT_TRUE(rt->Close().has_value());
}

TEST(RuntimeTest, ACrashedAdapterShowsExitedWithItsLastErrorLines) {
  auto rt = start(agentOptions("crash"));
  ASSERT_TRUE(rt);
  ASSERT_TRUE(rt->Send("boom").has_value());
  Snapshot s = waitFor(*rt, [](const Snapshot& s) { return s.Phase == "exited"; });
  EXPECT_EQ(s.Err, "the agent exited: fatal: the model exploded");
  EXPECT_EQ(s.Status, "");
  EXPECT_EQ(rt->Send("again").error().Text(), "structured: the agent is not running");
  EXPECT_TRUE(rt->Close().has_value());
  // Close succeeds on an agent that has already exited, but does not turn the phase into "closed".
  EXPECT_EQ(rt->Snap().Phase, "exited");  // final
}

TEST(RuntimeTest, AMissingAdapterNeedsSetup) {
  // Stands in for the machine's PATH: node is found and reports a version, any other program is
  // missing. The outcome then does not depend on what is installed.
  const acp::manifest::Probe probe{
      .LookPath = [](std::string_view name) -> base::Result<std::string> {
        if (name == "node") return std::string("/usr/bin/node");
        return base::Unexpected(base::Error::New("not found"));
      },
      .Output = [](std::stop_token, const std::string&, const std::vector<std::string>&)
          -> base::Result<std::string> { return std::string("v22.1.0\n"); }};
  // An empty setup_kind means that no setup is expected. With no install text the login line is a
  // ready-made npm command; with one, that text is shown cleaned: the escape byte goes, its
  // printable "[1m" stays, and the tab becomes a space.
  const struct {
    std::string adapter, install, phase, err, setup_kind, login;
  } cases[] = {
      {"codex", "", "needs setup", "codex-acp was not found on PATH", "install",
       "npm install --prefix <folder> @agentclientprotocol/codex-acp@2.2.2"},
      {"codex", "use \x1b[1mnpm\x1b[0m\tnow", "needs setup", "codex-acp was not found on PATH",
       "install", "use [1mnpm[0m now"},
      {"nope", "", "failed", "the adapter \"nope\" is not in the manifest", "", ""},
  };
  for (const auto& c : cases) {
    // No Command is set, unlike in agentOptions, so the adapter has to be looked up through the
    // probe.
    Options o;
    o.Spec.ID = "codex-acp";
    o.Spec.Runner = "acp";
    o.Spec.ACP.Adapter = c.adapter;
    o.Spec.Install = c.install;
    o.Cwd = "/tmp";
    o.Probe = probe;
    auto rt = start(o);
    ASSERT_TRUE(rt);
    // Waits for any phase but "starting", so a wrong outcome fails at once in the checks below
    // instead of using up the whole wait.
    Snapshot s = waitFor(*rt, [](const Snapshot& s) { return s.Phase != "starting"; });
    SCOPED_TRACE(c.adapter + " " + c.install);
    EXPECT_EQ(s.Phase, c.phase);
    EXPECT_EQ(s.Err, c.err);
    EXPECT_EQ(s.Setup.has_value(), !c.setup_kind.empty());
    if (s.Setup) {
      EXPECT_EQ(s.Setup->Kind, c.setup_kind);
      EXPECT_EQ(s.Setup->Login, c.login);
    }
    EXPECT_TRUE(rt->Close().has_value());
    EXPECT_EQ(rt->Snap().Phase, c.phase);
  }
}

// A folder of its own for the agent's kept sessions, removed at the end.
struct Journal {
  // The destructor deletes this folder, so a Journal is passed by reference; a copy would remove
  // it early. Tests declare it before their runtime, so it is removed last.
  std::string dir;
  Journal() {
    // mkdtemp replaces the X's in place, so it needs a writable string, and t holds the real name
    // afterwards.
    std::string t = (std::filesystem::temp_directory_path() / "qm-journal-XXXXXX").string();
    dir = mkdtemp(t.data()) ? t : std::string();
    EXPECT_FALSE(dir.empty());
  }
  ~Journal() {
    // With an error code, remove_all reports failure without throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Options keeping(const std::string& scenario, const Journal& j) {
  Options o = agentOptions(scenario);
  o.Command->Args.push_back(j.dir);
  return o;
}

// Runs one session of the session-keeping agent with the given prompts and
// gives its id.
std::string keptSession(const Journal& j, const std::vector<std::string>& prompts) {
  auto rt = start(keeping("load", j));
  if (!rt) return {};
  for (const auto& p : prompts) EXPECT_TRUE(rt->Send(p).has_value());
  // The reply text alone could appear while its turn is still running, so idle and an empty queue
  // are required too. prompts must not be empty, since its last element is read.
  Snapshot s = waitFor(*rt, [&](const Snapshot& s) {
    return s.Phase == "ready" && s.Status == "idle" && s.Queued == 0 &&
           hasReply(s, "you said: " + prompts.back());
  });
  EXPECT_FALSE(s.Loaded);
  EXPECT_TRUE(s.LoadErr.empty());
  // Closed before the id is handed back, so the next runtime reopens a session that no running
  // agent still holds.
  EXPECT_TRUE(rt->Close().has_value());
  return s.Session;
}

TEST(RuntimeTest, AnEarlierSessionIsReopenedAndItsReplayIsTheConversation) {
  Journal j;
  const std::string id = keptSession(j, {"one", "two"});
  ASSERT_FALSE(id.empty());
  Options o = keeping("load", j);
  o.LoadSession = id;
  auto rt = start(o);
  ASSERT_TRUE(rt);
  Snapshot s = waitFor(*rt, [](const Snapshot& s) { return s.Phase == "ready"; });
  EXPECT_TRUE(s.Loaded);
  EXPECT_EQ(s.Session, id);
  EXPECT_EQ(s.LoadErr, "");
  // Ready only once the whole replay is in: the user's words as prompts.
  EXPECT_EQ(kinds(s), (std::vector<std::string>{"prompt", "reply", "prompt", "reply"}));
  EXPECT_EQ(s.Entries[0].Text, "one");
  EXPECT_EQ(s.Entries[3].Markdown, "you said: two");
  ASSERT_TRUE(rt->Send("three").has_value());
  s = waitFor(*rt, [](const Snapshot& s) { return hasReply(s, "you said: three"); });
  // Four entries from the replay, plus the new prompt and its reply.
  EXPECT_EQ(s.Entries.size(), 6u);
  EXPECT_TRUE(rt->Close().has_value());
}

TEST(RuntimeTest, ARefusedOrUnofferedLoadOpensANewSession) {
  Journal j;
  const std::string id = keptSession(j, {"one"});
  ASSERT_FALSE(id.empty());
  struct Case {
    std::string scenario, session, err;
  };
  // Three ways for a load to fail: the agent refuses a session that was kept, does not know the
  // id, or does not offer loading at all.
  const std::vector<Case> cases = {
      {"load-refused", id, "that session is gone"},
      {"load", "sess-gone", "no session sess-gone"},
      {"updates", id, "the agent does not offer to reopen its sessions"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.scenario + " " + k.session);
    Options o = keeping(k.scenario, j);
    o.LoadSession = k.session;
    auto rt = start(o);
    ASSERT_TRUE(rt);
    ASSERT_TRUE(rt->Send("again").has_value());
    Snapshot s = waitFor(*rt, [](const Snapshot& s) { return hasReply(s, "you said: again"); });
    EXPECT_FALSE(s.Loaded);
    // The fallback must have an id of its own, not the requested one and not an empty one.
    EXPECT_NE(s.Session, k.session);
    EXPECT_FALSE(s.Session.empty());
    EXPECT_NE(s.LoadErr.find(k.err), std::string::npos) << s.LoadErr;
    // Nothing of a refused replay is shown, and the failure is no pane error.
    EXPECT_EQ(kinds(s)[0], "prompt");
    EXPECT_EQ(s.Entries[0].Text, "again");
    EXPECT_EQ(s.Err, "");
    EXPECT_TRUE(rt->Close().has_value());
  }
}

TEST(RuntimeTest, CleanAndExitText) {
  // The tab, the carriage return and the newline become one space each, which leaves two between b
  // and c. The invisible characters and the invalid byte vanish, and the ends are trimmed.
  EXPECT_EQ(clean("  a\tb\r\nc\u200E\u00AD\xff d  ", 300), "a b  c d");
  // The limit counts the characters kept; the ellipsis comes on top.
  EXPECT_EQ(clean("abcdef", 3), "abc…");
  EXPECT_EQ(exitText(""), "the agent exited");
  // Only the last three lines with anything left after cleaning are used: the blank one and the
  // lone escape are skipped, so "one" falls out.
  EXPECT_EQ(exitText("one\n\n two \nthree\n\x1b\nfour\n"), "the agent exited: two / three / four");
  const std::string long_line(400, 'z');
  // The cut line is 300 z's and an ellipsis, and " / end" adds 6, making 307 characters. Keeping
  // the last 300 drops 7 z's, which leaves 293, and a leading ellipsis marks the cut.
  const std::string t = exitText(long_line + "\nend");
  // Each line is cut to 300 first; the joined text keeps its last 300.
  EXPECT_EQ(t, "the agent exited: …" + std::string(293, 'z') + "… / end");
}

}  // namespace
}  // namespace quillmoor::structured
