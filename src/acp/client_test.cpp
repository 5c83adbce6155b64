// The protocol client against a conforming agent written with the protocol's
// own SDK (tests/acp/agent.mjs), scripted per test.

#include "acp/client.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "acp/test_peer.h"
#include "base/fs.h"
#include "base/text.h"
#include "testsupport/temp_state.h"

namespace quillmoor::acp {
namespace {

using testpeer::Lines;
using testpeer::Recorder;

// Compared byte for byte with the first line the client writes, so key order and spacing count as
// well as values. The keys stand in alphabetical order at each level, and an empty client version
// still goes out as "version":"".
constexpr char kFirstInitialize[] =
    R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"clientCapabilities":)"
    R"({"fs":{"readTextFile":false,"writeTextFile":false},"terminal":false},"clientInfo":)"
    R"({"name":"quillmoor","title":"Quillmoor","version":""},"protocolVersion":1}})";

// Starts adapters and collects what passes over the tap and standard error. The callbacks hold a
// pointer to the fixture, which works because each test keeps its client in a local variable: the
// client is destroyed, and its tasks joined, before these members go.
class SdkAgentTest : public ::testing::Test {
 protected:
  // Gives null when the adapter did not start, after recording the failure; callers check the
  // pointer with ASSERT_TRUE before using it.
  std::unique_ptr<Client> start(const std::string& scenario, Config extra = {},
                                const std::string& journal = "") {
    // The current recorder_ is passed here, so a test that wants a fresh recorder or its own
    // permission answer sets it before calling start.
    Config c = testpeer::sdkAgent(scenario, recorder_, journal);
    c.Dir = state_.root();
    // Splits the traffic by direction: lines to the agent land in out_, the rest in in_. The tap
    // runs on a task of its own, so a line can be sent before its copy shows up here; tests wait
    // on out_ before they count or index it.
    c.Tap = [this](std::string_view dir, std::string_view msg) {
      (dir == kTapOut ? out_ : in_).Add(msg);
    };
    c.Stderr = [this](std::string_view line) { stderr_.Add(line); };
    // ExitGrace is the one field taken from extra, and just when it is positive; other fields set
    // there have no effect.
    if (extra.ExitGrace.count() > 0) c.ExitGrace = extra.ExitGrace;
    auto client = Client::Start(std::move(c));
    // EXPECT rather than ASSERT, since ASSERT expands to a bare return and this method returns a
    // value.
    EXPECT_TRUE(client.has_value()) << client.error().Text();
    return client ? std::move(*client) : nullptr;
  }
  // Initialize and session/new, which every turn needs first.
  void open(Client& c) {
    auto init = c.Initialize({});
    ASSERT_TRUE(init.has_value()) << init.error().Text() << "\n" << c.StderrTail();
    auto session = c.NewSession({}, state_.root(), {});
    ASSERT_TRUE(session.has_value()) << session.error().Text();
    // Checked here because later tests write "sess-1" out instead of passing the id along.
    EXPECT_EQ(*session, "sess-1");
  }

  testsupport::TempState state_;
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
  Lines out_, in_, stderr_;
};

TEST_F(SdkAgentTest, ATurnFlowsFromInitializeToEndTurn) {
  auto c = start("updates");
  ASSERT_TRUE(c);
  auto init = c->Initialize({});
  ASSERT_TRUE(init.has_value()) << init.error().Text();
  EXPECT_EQ(init->ProtocolVersion, 1);
  ASSERT_TRUE(init->Agent.has_value());
  EXPECT_EQ(init->Agent->Title, "Test agent");
  // The capabilities are kept as the JSON text the agent sent, so this compares text and not
  // decoded fields.
  EXPECT_EQ(init->AgentCapabilities, R"({"loadSession":false})");
  ASSERT_EQ(init->AuthMethods.size(), 1u);
  EXPECT_EQ(init->AuthMethods[0].Description, "Sign in with a browser");
  // The agent's SDK accepted it, and it went out byte for byte as written.
  ASSERT_TRUE(out_.WaitUntil([](const std::vector<std::string>& ls) { return !ls.empty(); }));
  EXPECT_EQ(out_.Get()[0], kFirstInitialize);

  // The two empty braces are the server's arguments and environment. They must reach the agent as
  // empty arrays, not be left out, which the check on the session/new line below confirms.
  auto session = c->NewSession({}, state_.root(), {{"files", "/bin/true", {}, {}}});
  ASSERT_TRUE(session.has_value()) << session.error().Text();
  auto stop = c->Prompt({}, *session, "hello <there>");
  ASSERT_TRUE(stop.has_value()) << stop.error().Text();
  EXPECT_EQ(*stop, "end_turn");

  // Every update reached the handler before the turn's answer, in order.
  auto ups = recorder_->updates();
  // No wait is needed: Update runs on the reader, which gets to the turn's answer only after it
  // has handled the lines before it.
  ASSERT_EQ(ups.size(), 5u);
  EXPECT_EQ(ups[0].Kind, "agent_message_chunk");
  ASSERT_TRUE(ups[0].Content.has_value());
  EXPECT_EQ(ups[0].Content->Text, "you said: hello <there>");
  EXPECT_EQ(ups[1].Kind, "agent_thought_chunk");
  EXPECT_EQ(ups[2].Kind, "tool_call");
  EXPECT_EQ(ups[2].ToolKind, "execute");
  EXPECT_EQ(ups[2].RawInput, R"({"command":"ls"})");
  ASSERT_EQ(ups[2].Locations.size(), 1u);
  EXPECT_EQ(ups[2].Locations[0].Line, 4);
  EXPECT_EQ(ups[3].Kind, "tool_call_update");
  EXPECT_EQ(ups[3].Status, "completed");
  ASSERT_EQ(ups[3].Contents.size(), 2u);
  EXPECT_EQ(ups[3].Contents[0].Content->Text, "a.txt");
  // An old text that is present but empty differs from one that is absent, so the comparison is
  // with an optional holding "" and not with nullopt.
  EXPECT_EQ(ups[3].Contents[1].OldText, std::optional<std::string>(""));
  EXPECT_EQ(ups[4].Kind, "plan");
  ASSERT_EQ(ups[4].Plan.size(), 2u);
  EXPECT_EQ(ups[4].Plan[1].Status, "pending");
  for (const auto& u : ups) EXPECT_EQ(u.SessionID, "sess-1");

  // Request ids count from 1; the prompt went out as one text block.
  ASSERT_TRUE(out_.WaitUntil([](const std::vector<std::string>& ls) { return ls.size() >= 3; }));
  auto out = out_.Get();
  // Exactly three lines: initialize, session/new and session/prompt. An extra message from the
  // client would fail here.
  ASSERT_EQ(out.size(), 3u);
  EXPECT_TRUE(base::HasPrefix(out[1], R"({"id":2,"jsonrpc":"2.0","method":"session/new",)"));
  EXPECT_NE(
      out[1].find(R"("mcpServers":[{"name":"files","command":"/bin/true","args":[],"env":[]}])"),
      std::string::npos);
  EXPECT_EQ(out[2],
            R"({"id":3,"jsonrpc":"2.0","method":"session/prompt","params":{"prompt":[{"text":)"
            R"("hello \u003cthere\u003e","type":"text"}],"sessionId":"sess-1"}})");
  EXPECT_EQ(c->ProtocolErrors(), 0);
  c->Close();
  EXPECT_EQ(c->TapDropped(), 0);
  EXPECT_EQ(c->TapPanics(), 0);
}

TEST_F(SdkAgentTest, LoadSessionReplaysTheConversationBeforeItsAnswer) {
  // Both adapter processes get the same journal path. The second is a new process, yet it has to
  // replay the turns held with the first.
  const std::string journal = state_.root();
  std::string id;
  {
    auto c = start("load", {}, journal);
    ASSERT_TRUE(c);
    auto init = c->Initialize({});
    ASSERT_TRUE(init.has_value()) << init.error().Text();
    EXPECT_TRUE(init->LoadSession);
    auto session = c->NewSession({}, state_.root(), {});
    ASSERT_TRUE(session.has_value()) << session.error().Text();
    id = *session;
    ASSERT_TRUE(c->Prompt({}, id, "one").has_value());
    ASSERT_TRUE(c->Prompt({}, id, "two").has_value());
    c->Close();
  }
  // The first client was destroyed at the closing brace and its tasks joined, so no late update or
  // tap copy can slip in after the recorder is replaced and out_ cleared. What is seen from here
  // on belongs to the second client.
  recorder_ = std::make_shared<Recorder>();
  out_.Clear();
  auto c = start("load", {}, journal);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Initialize({}).has_value());
  auto loaded = c->LoadSession({}, id, state_.root(), {{"files", "/bin/true", {}, {}}});
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Text() << "\n" << c->StderrTail();
  // The whole replay reached the handler before the answer, in order.
  std::vector<std::pair<std::string, std::string>> seen;
  for (const auto& u : recorder_->updates()) {
    EXPECT_EQ(u.SessionID, id);
    seen.emplace_back(u.Kind, u.Content ? u.Content->Text : "");
  }
  // Two earlier turns give four updates, the user's text and then the agent's reply for each.
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{
                      {"user_message_chunk", "one"},
                      {"agent_message_chunk", "you said: one"},
                      {"user_message_chunk", "two"},
                      {"agent_message_chunk", "you said: two"}}));
  ASSERT_TRUE(out_.WaitUntil([](const std::vector<std::string>& ls) { return ls.size() >= 2; }));
  // Ids start again at 1 with each client, so after initialize this request has id 2. The folder
  // and the session id are pasted in unescaped, which fits as long as they hold no character that
  // JSON would escape.
  EXPECT_EQ(out_.Get()[1],
            R"({"id":2,"jsonrpc":"2.0","method":"session/load","params":{"cwd":")" + state_.root() +
                R"(","mcpServers":[{"name":"files","command":"/bin/true","args":[],"env":[]}],)"
                R"("sessionId":")" +
                id + R"("}})");
  // The reopened session goes on.
  auto stop = c->Prompt({}, id, "three");
  ASSERT_TRUE(stop.has_value()) << stop.error().Text();
  EXPECT_EQ(*stop, "end_turn");
  EXPECT_EQ(c->ProtocolErrors(), 0);
  c->Close();
}

// Covers both sources of a refusal. The first two rows are answered by the agent; the last two
// carry the "acp: " text of the client's own argument checks. Each of those two has just one bad
// argument, so the message shows which check refused it.
TEST_F(SdkAgentTest, LoadSessionRefusalsAndBadArguments) {
  struct Case {
    std::string scenario, id, cwd, want;
  };
  const std::vector<Case> cases = {
      {"load-refused", "sess-9", state_.root(), "that session is gone"},
      {"load", "sess-unknown", state_.root(), "no session sess-unknown"},
      {"load", "sess-9", "relative", "acp: the session cwd \"relative\" is not absolute"},
      {"load", "", state_.root(), "acp: no session id to load"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.scenario + " " + k.id + " " + k.cwd);
    auto c = start(k.scenario, {}, state_.root());
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Initialize({}).has_value());
    auto loaded = c->LoadSession({}, k.id, k.cwd, {});
    ASSERT_FALSE(loaded.has_value());
    // A substring is enough, because an error answered by the agent can print with a prefix such
    // as "rpc error" and its code.
    EXPECT_NE(loaded.error().Text().find(k.want), std::string::npos) << loaded.error().Text();
    c->Close();
  }
}

TEST_F(SdkAgentTest, VersionTwoIsRefused) {
  auto c = start("version2");
  ASSERT_TRUE(c);
  auto init = c->Initialize({});
  ASSERT_FALSE(init.has_value());
  EXPECT_EQ(init.error().Text(), "acp: the agent speaks protocol version 2, this client speaks 1");
  const auto* v = base::As<UnsupportedVersionError>(init.error());
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->Version, 2);
  // Initialize failed, yet the answer stays readable, so a caller can still name the agent it
  // could not work with.
  ASSERT_TRUE(c->LastInit().has_value());
  EXPECT_EQ(c->LastInit()->Agent->Name, "test-agent");
}

TEST_F(SdkAgentTest, SignInRequiredCarriesTheOfferedMethods) {
  auto c = start("auth");
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Initialize({}).has_value());
  auto s = c->NewSession({}, state_.root(), {});
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Text(), "authentication required (session/new): Authentication required");
  // The same error gives up both an AuthRequiredError and, below, an RPCError: the sign-in error
  // adds the methods without hiding the agent's code. The method list comes from the earlier
  // initialize answer.
  const auto* auth = base::As<AuthRequiredError>(s.error());
  ASSERT_NE(auth, nullptr);
  ASSERT_EQ(auth->Methods.size(), 1u);
  EXPECT_EQ(auth->Methods[0].ID, "login");
  const auto* rpc = base::As<RPCError>(s.error());
  ASSERT_NE(rpc, nullptr);
  EXPECT_EQ(rpc->Code, kCodeAuthRequired);

  // Signing in is the user's step; the call only passes the chosen method on.
  EXPECT_TRUE(c->Authenticate({}, "login").has_value());
  auto wrong = c->Authenticate({}, "password");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().Text(), "rpc error -32602: no such sign-in method");
  // Four lines: initialize, session/new and two authenticate calls, the last of them with
  // "password". Waiting for the fourth also makes the count taken below a settled one.
  ASSERT_TRUE(out_.WaitUntil([](const std::vector<std::string>& ls) { return ls.size() == 4; }));
  EXPECT_NE(out_.Get().back().find(R"("method":"authenticate","params":{"methodId":"password"})"),
            std::string::npos);

  // A relative folder is refused before anything is sent (the tap hands its
  // copies over on a task of its own: all four are in by now).
  const size_t sent = out_.Get().size();
  auto rel = c->NewSession({}, "project", {});
  ASSERT_FALSE(rel.has_value());
  EXPECT_EQ(rel.error().Text(), R"(acp: the session cwd "project" is not absolute)");
  EXPECT_EQ(out_.Get().size(), sent);
}

// An answer counts only if it names an option the agent offered. Anything else, be it an unknown
// id, an empty string or an exception from the handler, reaches the agent as "cancelled", and the
// turn still ends normally.
TEST_F(SdkAgentTest, PermissionAnswers) {
  struct Case {
    std::function<std::string()> answer;
    std::string agent_saw;
  };
  const Case cases[] = {
      {[] { return std::string("allow"); }, "selected allow"},
      {[] { return std::string("reject"); }, "selected reject"},
      {[] { return std::string("allow_always"); }, "cancelled"},  // not offered
      {[] { return std::string(); }, "cancelled"},
      {[]() -> std::string { throw std::runtime_error("the window went away"); }, "cancelled"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.agent_saw);
    // A fresh recorder for each case, so that asked() and said() hold the entries of this round
    // alone.
    recorder_ = std::make_shared<Recorder>();
    // Captures tc by reference. The client is destroyed at the end of each round and joins the
    // tasks that call this, so tc outlives every call.
    recorder_->on_permission = [&](std::stop_token, const PermissionRequest&) {
      return tc.answer();
    };
    auto c = start("permission");
    ASSERT_TRUE(c);
    open(*c);
    auto stop = c->Prompt({}, "sess-1", "make a file");
    ASSERT_TRUE(stop.has_value()) << stop.error().Text();
    EXPECT_EQ(recorder_->said(), std::vector<std::string>{tc.agent_saw});
    auto asked = recorder_->asked();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].SessionID, "sess-1");
    EXPECT_EQ(asked[0].Call.Title, "touch p1");
    EXPECT_EQ(asked[0].Call.RawInput, R"({"command":"touch p1"})");
    ASSERT_EQ(asked[0].Options.size(), 2u);
    EXPECT_EQ(asked[0].Options[1].OptionID, "reject");
    EXPECT_FALSE(asked[0].RequestID.empty());
    EXPECT_NE(asked[0].Raw.find("\"toolCall\""), std::string::npos);
  }
}

TEST_F(SdkAgentTest, TheThirtyThirdRequestIsRefused) {
  std::atomic<bool> release{false};
  // The lock, the condition variable and the flag are declared before the client and so destroyed
  // after it, while handler tasks may still be using them.
  std::mutex mu;
  std::condition_variable cv;
  recorder_->on_permission = [&](std::stop_token, const PermissionRequest&) {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return release.load(); });
    return std::string("allow");
  };
  auto c = start("many-permissions");
  ASSERT_TRUE(c);
  open(*c);
  // Prompt blocks until the turn ends, and the turn cannot end until the handlers are released
  // below, so it needs a thread of its own.
  std::thread turn([&] {
    auto stop = c->Prompt({}, "sess-1", "go");
    EXPECT_TRUE(stop.has_value());
  });
  // 32 are in the handler's hands and the 33rd was refused before any ends.
  EXPECT_TRUE(recorder_->WaitUntil([&] { return recorder_->askingLocked() == 32; }));
  // Seen while the 32 handlers are still blocked, which shows that the refusal does not wait for a
  // free place.
  EXPECT_TRUE(out_.WaitFor(R"("error":{"code":-32001,"message":"too many requests in flight"})"));
  {
    // The flag changes under the mutex so that a handler which has just tested it and is about to
    // sleep cannot miss the notification.
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  turn.join();
  auto said = recorder_->said();
  ASSERT_EQ(said.size(), 33u);
  // Counted rather than compared in order, since the 32 handlers wake in no fixed order.
  EXPECT_EQ(std::count(said.begin(), said.end(), "selected allow"), 32);
  EXPECT_EQ(std::count(said.begin(), said.end(), "error -32001 too many requests in flight"), 1);
}

TEST_F(SdkAgentTest, CancelAnswersOpenRequestsBeforeTheCancel) {
  std::atomic<int> withdrawn{0};
  recorder_->on_permission = [&](std::stop_token st, const PermissionRequest&) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lk(m);
    // The predicate stays false, so a notification or spurious wakeup does not end the wait; only
    // the stop token does.
    cv.wait(lk, st, [] { return false; });  // until the request is withdrawn
    withdrawn.fetch_add(1);
    return std::string("allow");  // too late: already answered
  };
  auto c = start("cancel");
  ASSERT_TRUE(c);
  open(*c);
  // Written by the turn's thread and read only after join, so it needs no lock.
  base::Result<std::string> stop;
  std::thread turn([&] { stop = c->Prompt({}, "sess-1", "two at once"); });
  // Both requests must be open before Cancel is called, or it might find just one to answer.
  ASSERT_TRUE(recorder_->WaitUntil([&] { return recorder_->askingLocked() == 2; }));
  ASSERT_TRUE(c->Cancel("sess-1").has_value());
  turn.join();
  ASSERT_TRUE(stop.has_value()) << stop.error().Text();
  // A cancelled turn is a success with the stop reason "cancelled", not an error.
  EXPECT_EQ(*stop, "cancelled");
  EXPECT_EQ(recorder_->said(), (std::vector<std::string>{"cancelled", "cancelled"}));
  EXPECT_TRUE(recorder_->WaitUntil([&] { return recorder_->askingLocked() == 0; }));
  EXPECT_EQ(withdrawn.load(), 2);
  // Both answers went out before session/cancel, and nothing after them.
  ASSERT_TRUE(out_.WaitUntil([](const std::vector<std::string>& ls) { return ls.size() >= 6; }));
  auto out = out_.Get();
  ASSERT_GE(out.size(), 6u);
  EXPECT_NE(out[3].find(R"("result":{"outcome":{"outcome":"cancelled"}})"), std::string::npos);
  EXPECT_NE(out[4].find(R"("result":{"outcome":{"outcome":"cancelled"}})"), std::string::npos);
  EXPECT_EQ(out[5],
            R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"sess-1"}})");
  EXPECT_EQ(out.size(), 6u);
}

TEST_F(SdkAgentTest, CloseAnswersOpenRequestsOnce) {
  recorder_->on_permission = [&](std::stop_token st, const PermissionRequest&) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lk(m);
    cv.wait(lk, st, [] { return false; });
    return std::string("allow");  // after Close answered: never sent
  };
  auto c = start("permission");
  ASSERT_TRUE(c);
  open(*c);
  base::Result<std::string> stop;
  std::thread turn([&] { stop = c->Prompt({}, "sess-1", "make a file"); });
  ASSERT_TRUE(recorder_->WaitUntil([&] { return recorder_->askingLocked() == 1; }));
  c->Close();
  turn.join();
  // The agent may still answer the turn while the cancel answer drains.
  if (!stop.has_value()) {
    // Two outcomes are accepted, since the agent's answer races with the closing: a stop reason,
    // or ErrClosed for a call that was still pending.
    EXPECT_TRUE(base::Is(stop.error(), kErrClosed)) << stop.error().Text();
  }
  EXPECT_TRUE(recorder_->WaitUntil([&] { return recorder_->askingLocked() == 0; }));
  int answers = 0;
  // Each line with a permission result adds one. Two would mean that the handler's "allow" went
  // out after the answer given by Close.
  for (const auto& l : out_.Get()) answers += l.find(R"("result":{"outcome")") != std::string::npos;
  EXPECT_EQ(answers, 1);
  EXPECT_NE(out_.Get().back().find(R"("outcome":"cancelled")"), std::string::npos);
}

TEST_F(SdkAgentTest, UnsupportedMethodsAndAgentErrors) {
  {
    auto c = start("fs");
    ASSERT_TRUE(c);
    open(*c);
    // The refused file request does not fail the turn: the agent gets an error for its own
    // request, reports it, and still ends the turn.
    ASSERT_TRUE(c->Prompt({}, "sess-1", "read").has_value());
    EXPECT_EQ(recorder_->said(),
              std::vector<std::string>{"error -32601 method not supported: fs/read_text_file"});
  }
  auto c = start("error");
  ASSERT_TRUE(c);
  open(*c);
  auto stop = c->Prompt({}, "sess-1", "anything");
  ASSERT_FALSE(stop.has_value());
  // Here the agent answers the prompt itself with an error, and the code and message reach the
  // caller unchanged.
  const auto* rpc = base::As<RPCError>(stop.error());
  ASSERT_NE(rpc, nullptr);
  EXPECT_EQ(rpc->Code, -32603);
  EXPECT_EQ(stop.error().Text(), "rpc error -32603: the model is unavailable");
}

TEST_F(SdkAgentTest, ACrashFailsTheTurnWithWhatTheAgentSaid) {
  auto c = start("crash");
  ASSERT_TRUE(c);
  open(*c);
  auto stop = c->Prompt({}, "sess-1", "go");
  ASSERT_FALSE(stop.has_value());
  // The tail of standard error is added as written, with its line end. The Stderr callback gets
  // the same line without it, as the comparison further down shows.
  EXPECT_EQ(stop.error().Text(),
            "acp: the agent closed its output; stderr: fatal: the model exploded\n");
  ASSERT_NE(base::As<ExitError>(stop.error()), nullptr);
  // Done fires once every pending call has been told; the standard-error
  // callback hears the line on a task of its own.
  EXPECT_TRUE(c->Done().WaitFor(testpeer::kPatience));
  ASSERT_TRUE(stderr_.WaitFor("fatal"));
  EXPECT_EQ(stderr_.Get(), std::vector<std::string>{"fatal: the model exploded"});
  // Nothing will answer any more: a new call fails at once.
  auto again = c->Prompt({}, "sess-1", "again");
  ASSERT_FALSE(again.has_value());
  EXPECT_NE(base::As<ExitError>(again.error()), nullptr);
  c->Close();
  auto closed = c->Prompt({}, "sess-1", "after close");
  ASSERT_FALSE(closed.has_value());
  // Before Close a new call fails with the adapter's ExitError; after Close the same call gives
  // ErrClosed.
  EXPECT_TRUE(base::Is(closed.error(), kErrClosed));
}

TEST_F(SdkAgentTest, AStalledTurnEndsWithItsContext) {
  auto c = start("stall");
  ASSERT_TRUE(c);
  open(*c);
  auto late =
      c->Prompt({.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200)},
                "sess-1", "wait");
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(base::Is(late.error(), base::kErrDeadline));

  std::stop_source stop;
  base::Result<std::string> cancelled;
  std::thread turn([&] { cancelled = c->Prompt({.stop = stop.get_token()}, "sess-1", "wait"); });
  // Initialize, session/new and two prompts make four, so the second prompt is known to have been
  // sent before the stop is requested. That way the stop ends a waiting call and not one that has
  // yet to begin.
  ASSERT_TRUE(out_.WaitUntil([](const std::vector<std::string>& ls) { return ls.size() == 4; }));
  stop.request_stop();
  turn.join();
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(base::Is(cancelled.error(), base::kErrCanceled));

  // A turn still waiting when the client closes fails with ErrClosed.
  base::Result<std::string> pending;
  std::thread third([&] { pending = c->Prompt({}, "sess-1", "wait"); });
  // The fifth line is the third prompt, so Close meets a turn that is already under way.
  ASSERT_TRUE(out_.WaitUntil([](const std::vector<std::string>& ls) { return ls.size() == 5; }));
  c->Close();
  third.join();
  ASSERT_FALSE(pending.has_value());
  EXPECT_TRUE(base::Is(pending.error(), kErrClosed));
  c->Close();  // again: at once
  // Turns given up by deadline or stop are not counted as protocol errors.
  EXPECT_EQ(c->ProtocolErrors(), 0);
}

// Waits until the process pid has ended (a pidfd turns readable then), also
// one that is not our child; false at the test's patience.
bool waitEnded(int pid) {
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  // ESRCH means that the process is already gone, which counts as ended. Any other failure gives
  // false, as nothing could be observed.
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  // kPatience counts seconds and poll takes milliseconds. One ready descriptor means the process
  // ended; a timeout gives 0 and an error -1, and both return false.
  int n = ::poll(&p, 1, static_cast<int>(testpeer::kPatience.count() * 1000));
  ::close(fd);
  return n == 1;
}

// Whether pid names a process that has not ended (a zombie has ended).
bool running(int pid) {
  auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // No readable stat file is taken to mean that the process is gone.
  if (!stat) return false;
  // The state letter follows the command name, which stands in parentheses and may itself hold
  // spaces or parentheses, so the search is for the last one. In "42 (a) b) S 1" the last ")" is
  // at 8 and the state "S" at 10.
  size_t paren = stat->rfind(')');
  return paren != std::string::npos && paren + 2 < stat->size() && (*stat)[paren + 2] != 'Z';
}

TEST_F(SdkAgentTest, CloseEndsAnAdapterThatTrapsHangUp) {
  auto c = start("trap");
  ASSERT_TRUE(c);
  ASSERT_TRUE(stderr_.WaitFor("child "));
  // Cuts off the six characters of "child ", so "child 4711" gives 4711. This relies on that line
  // being the first on standard error.
  const int child = std::stoi(stderr_.Get()[0].substr(6));
  const int adapter = c->Pid();
  ASSERT_TRUE(c->Initialize({}).has_value());
  ASSERT_TRUE(running(adapter));
  ASSERT_TRUE(running(child));
  const auto began = std::chrono::steady_clock::now();
  c->Close();
  const auto took = std::chrono::steady_clock::now() - began;
  // The hang-up is ignored by both, so the kill after it ends them.
  EXPECT_LT(took, std::chrono::milliseconds(12250));
  EXPECT_TRUE(c->Done().Fired());
  // The child was started by the adapter, so this test cannot wait for it with waitpid and uses a
  // pidfd. The adapter itself is checked without a wait: it must have ended by the time Close
  // returns.
  EXPECT_TRUE(waitEnded(child));
  EXPECT_FALSE(running(child));
  EXPECT_FALSE(running(adapter));
  auto after = c->Initialize({});
  ASSERT_FALSE(after.has_value());
  EXPECT_TRUE(base::Is(after.error(), kErrClosed));
}

}  // namespace
}  // namespace quillmoor::acp
