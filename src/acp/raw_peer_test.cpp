// The protocol client against raw peers: a few lines of Python each, for what
// a conforming agent never sends (banners, foreign ids, over-long lines, a
// flood of standard error).

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "acp/client.h"
#include "acp/test_peer.h"
#include "base/text.h"
#include "testsupport/temp_state.h"

namespace quillmoor::acp {
namespace {

using testpeer::Lines;
using testpeer::Recorder;

// Python that reads the client's requests one line at a time.
constexpr char kPrelude[] =
    "import json, sys\n"
    "def send(o):\n"
    "    sys.stdout.write(o if isinstance(o, str) else json.dumps(o))\n"
    "    sys.stdout.write('\\n')\n"
    "def read():\n"
    "    return json.loads(sys.stdin.readline())\n";

class RawPeerTest : public ::testing::Test {
 protected:
  std::unique_ptr<Client> start(const std::string& body, Config extra = {}) {
    Config c = testpeer::rawPeer(std::string(kPrelude) + body, recorder_);
    c.OnProtocolError = [this](std::string_view t) { errors_.Add(t); };
    if (extra.Tap) c.Tap = extra.Tap;
    if (extra.MaxLineBytes > 0) c.MaxLineBytes = extra.MaxLineBytes;
    if (extra.Stderr) c.Stderr = extra.Stderr;
    auto client = Client::Start(std::move(c));
    EXPECT_TRUE(client.has_value()) << client.error().Text();
    return client ? std::move(*client) : nullptr;
  }

  testsupport::TempState state_;
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
  Lines errors_;
};

TEST_F(RawPeerTest, BadLinesAreCountedAndPassedOver) {
  auto c = start(
      "send('Welcome to the adapter, version 1')\n"
      "send('   ')\n"
      "r = read()\n"
      "send({'jsonrpc': '2.0', 'id': str(r['id']), 'result': {}})\n"
      "send({'jsonrpc': '2.0', 'method': 'x/invented', 'params': {}})\n"
      "send({'jsonrpc': '2.0', 'method': 'session/update', 'params': {'sessionId': 's'}})\n"
      "send({'jsonrpc': '2.0', 'id': r['id'], 'result': {'protocolVersion': 1}})\n"
      "send({'jsonrpc': '2.0', 'id': r['id'], 'result': {'protocolVersion': 1}})\n"
      "slow = read()\n"
      "turn = read()\n"
      "send({'jsonrpc': '2.0', 'id': slow['id'], 'result': {'sessionId': 'late'}})\n"
      "send({'jsonrpc': '2.0', 'id': turn['id'], 'result': {'stopReason': 'end_turn'}})\n"
      "sys.stdin.read()\n");
  ASSERT_TRUE(c);
  auto init = c->Initialize({});
  ASSERT_TRUE(init.has_value()) << init.error().Text();
  // Given up on before its answer came: the late answer is dropped quietly.
  auto session = c->NewSession(
      {.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(100)}, "/tmp", {});
  ASSERT_FALSE(session.has_value());
  EXPECT_TRUE(base::Is(session.error(), base::kErrDeadline));
  auto stop = c->Prompt({}, "s", "go");
  ASSERT_TRUE(stop.has_value()) << stop.error().Text();
  EXPECT_EQ(*stop, "end_turn");
  EXPECT_EQ(errors_.Get(), (std::vector<std::string>{
                               "a line that is not JSON",
                               "a response with an id that is not ours",
                               "a session/update that could not be read",
                               "a response to a request that is not waiting",
                           }));
  EXPECT_EQ(c->ProtocolErrors(), 4);
}

TEST_F(RawPeerTest, AnOverlongLineEndsTheConnection) {
  // With a limit of 200 bytes, a line of exactly 200 with its newline passes
  // and one of 201 ends the connection.
  const std::string script =
      "r = read()\n"
      "def line(n):\n"
      "    head = '{\"jsonrpc\":\"2.0\",\"method\":\"x/pad\",\"params\":\"'\n"
      "    return head + 'a' * (n - 1 - len(head) - 2) + '\"}'\n"
      "send(line(200))\n"
      "send(line(201))\n"
      "sys.stdin.read()\n";
  Config limit;
  limit.MaxLineBytes = 200;
  auto c = start(script, limit);
  ASSERT_TRUE(c);
  auto init = c->Initialize({});
  ASSERT_FALSE(init.has_value());
  EXPECT_TRUE(base::Is(init.error(), kErrLineTooLong));
  EXPECT_EQ(init.error().Text(), "acp: the agent sent a line longer than the limit");
  EXPECT_TRUE(c->Done().WaitFor(testpeer::kPatience));
  EXPECT_EQ(errors_.Get(), std::vector<std::string>{"a line over the limit"});
  // The client closes itself: a Close now waits for that one to finish.
  c->Close();
  auto after = c->Initialize({});
  ASSERT_FALSE(after.has_value());
  EXPECT_TRUE(base::Is(after.error(), kErrClosed));
}

TEST_F(RawPeerTest, TheLastBytesOfStandardErrorExplainTheEnd) {
  // 10,000 bytes in lines of 100, then the end: the tail keeps 4,096.
  auto c = start(
      "r = read()\n"
      "for i in range(100):\n"
      "    sys.stderr.write(('%03d' % i) + 'x' * 96 + '\\n')\n"
      "sys.stderr.flush()\n");
  ASSERT_TRUE(c);
  auto init = c->Initialize({});
  ASSERT_FALSE(init.has_value());
  std::string all;
  for (int i = 0; i < 100; ++i) all += fmt::format("{:03d}", i) + std::string(96, 'x') + "\n";
  ASSERT_EQ(all.size(), 10000u);
  const std::string tail = all.substr(all.size() - 4096);
  EXPECT_EQ(c->StderrTail(), tail);
  EXPECT_EQ(init.error().Text(), "acp: the agent closed its output; stderr: " + tail);
}

TEST_F(RawPeerTest, LongStandardErrorLinesAreCut) {
  Lines lines;
  Config extra;
  extra.Stderr = [&](std::string_view l) { lines.Add(l); };
  auto c = start(
      "sys.stderr.write('a' * 70000 + '\\n' + 'b' * 65535 + '\\n' + 'end\\n')\n"
      "sys.stderr.flush()\n",
      extra);
  ASSERT_TRUE(c);
  ASSERT_TRUE(lines.WaitFor("end"));
  auto got = lines.Get();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], std::string(65536, 'a'));  // cut at 64 KiB, the rest skipped
  EXPECT_EQ(got[1], std::string(65535, 'b'));  // 64 KiB with its newline
  EXPECT_EQ(got[2], "end");
}

TEST_F(RawPeerTest, AFailingTapOrUpdateLeavesTheConnectionAlone) {
  recorder_->on_update = [](const Update&) { throw std::runtime_error("bridge broke"); };
  Config extra;
  extra.Tap = [](std::string_view, std::string_view) { throw std::runtime_error("disk full"); };
  auto c = start(
      "r = read()\n"
      "send({'jsonrpc': '2.0', 'method': 'session/update', 'params': {'sessionId': 's', "
      "'update': {'sessionUpdate': 'agent_message_chunk', 'content': {'type': 'text', "
      "'text': 'hi'}}}})\n"
      "send({'jsonrpc': '2.0', 'id': r['id'], 'result': {'protocolVersion': 1}})\n"
      "sys.stdin.read()\n",
      extra);
  ASSERT_TRUE(c);
  auto init = c->Initialize({});
  ASSERT_TRUE(init.has_value()) << init.error().Text();
  EXPECT_EQ(errors_.Get(), std::vector<std::string>{"the handler panicked in Update"});
  c->Close();
  EXPECT_EQ(c->TapPanics(), 3);  // one line out, two in
  EXPECT_EQ(c->TapDropped(), 0);
}

TEST_F(RawPeerTest, LateAnswersAreDroppedForTheLast256AbandonedCalls) {
  Lines written;
  Config extra;
  extra.Tap = [&](std::string_view dir, std::string_view msg) {
    if (dir == kTapOut) written.Add(msg);
  };
  auto c = start(
      "ids = []\n"
      "while True:\n"
      "    r = read()\n"
      "    if r['params'].get('sessionId') != 'trigger':\n"
      "        ids.append(r['id'])\n"
      "        continue\n"
      "    for i in ids:\n"
      "        send({'jsonrpc': '2.0', 'id': i, 'result': {'stopReason': 'late'}})\n"
      "    send({'jsonrpc': '2.0', 'id': r['id'], 'result': {'stopReason': 'end_turn'}})\n",
      extra);
  ASSERT_TRUE(c);
  std::stop_source gone;
  gone.request_stop();
  for (int i = 0; i < 257; ++i) {
    // The callers give up at once; each request still goes out.
    auto r = c->Prompt({.stop = gone.get_token()}, "s", "never mind");
    ASSERT_FALSE(r.has_value());
    ASSERT_TRUE(base::Is(r.error(), base::kErrCanceled)) << r.error().Text();
    // One at a time, so the outgoing queue never fills on a busy machine.
    ASSERT_TRUE(written.WaitUntil([&](const std::vector<std::string>& ls) {
      return ls.size() == static_cast<size_t>(i) + 1;
    }));
  }
  auto stop = c->Prompt({}, "trigger", "now");
  ASSERT_TRUE(stop.has_value()) << stop.error().Text();
  EXPECT_EQ(*stop, "end_turn");
  // Only the first, forgotten when the 257th gave up, is reported.
  EXPECT_EQ(errors_.Get(), std::vector<std::string>{"a response to a request that is not waiting"});
}

TEST_F(RawPeerTest, CancelAnswersOnlyThatSessionsRequests) {
  std::mutex mu;
  std::vector<std::string> withdrawn;
  recorder_->on_permission = [&](std::stop_token st, const PermissionRequest& req) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lk(m);
    cv.wait(lk, st, [] { return false; });
    std::lock_guard g(mu);
    withdrawn.push_back(req.SessionID);
    return std::string("ok");
  };
  Lines out;
  Config extra;
  extra.Tap = [&](std::string_view dir, std::string_view msg) {
    if (dir == kTapOut) out.Add(msg);
  };
  auto c = start(
      "opts = [{'optionId': 'ok', 'name': 'OK', 'kind': 'allow_once'}]\n"
      "send({'jsonrpc': '2.0', 'id': 100, 'method': 'session/request_permission', 'params': "
      "{'sessionId': 'a', 'toolCall': {'toolCallId': 't'}, 'options': opts}})\n"
      "send({'jsonrpc': '2.0', 'id': 'x', 'method': 'session/request_permission', 'params': "
      "{'sessionId': 'b', 'toolCall': {'toolCallId': 'u'}, 'options': opts}})\n"
      "sys.stdin.read()\n",
      extra);
  ASSERT_TRUE(c);
  ASSERT_TRUE(recorder_->WaitUntil([&] { return recorder_->askingLocked() == 2; }));
  ASSERT_TRUE(c->Cancel("a").has_value());
  ASSERT_TRUE(out.WaitUntil([](const std::vector<std::string>& ls) { return ls.size() == 2; }));
  EXPECT_EQ(out.Get(),
            (std::vector<std::string>{
                R"({"id":100,"jsonrpc":"2.0","result":{"outcome":{"outcome":"cancelled"}}})",
                R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"a"}})",
            }));
  ASSERT_TRUE(recorder_->WaitUntil([&] { return recorder_->askingLocked() == 1; }));
  {
    std::lock_guard g(mu);
    EXPECT_EQ(withdrawn, std::vector<std::string>{"a"});  // b's request is still open
  }
  std::vector<std::string> ids;
  for (const auto& r : recorder_->asked()) ids.push_back(r.RequestID);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"\"x\"", "100"}));
  c->Close();
  auto all = out.Get();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[2], R"({"id":"x","jsonrpc":"2.0","result":{"outcome":{"outcome":"cancelled"}}})");
  EXPECT_EQ(c->TapDropped(), 0);
}

TEST_F(RawPeerTest, AnAgentThatStopsReadingIsRefusedNotWaitedFor) {
  // The peer never reads its input; once told (SIGUSR1) it asks something.
  Lines said;
  Config extra;
  extra.Stderr = [&](std::string_view l) { said.Add(l); };
  auto c = start(
      "import signal\n"
      "signal.signal(signal.SIGUSR1, lambda *a: None)\n"
      "sys.stderr.write('ready\\n')\n"
      "signal.pause()\n"
      "send({'jsonrpc': '2.0', 'id': 9, 'method': 'fs/read_text_file', 'params': {}})\n"
      "signal.pause()\n",
      extra);
  ASSERT_TRUE(c);
  ASSERT_TRUE(said.WaitFor("ready"));
  const std::string session(8192, 's');
  int queued = 0;
  base::Status st;
  // The pipe takes some, the queue 256 more; then the client refuses.
  for (; queued < 10000; ++queued) {
    st = c->Cancel(session);
    if (!st) break;
  }
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), kErrNotReading));
  EXPECT_EQ(st.error().Text(), "acp: the agent is not reading its input");
  EXPECT_GE(queued, 256);
  EXPECT_LT(queued, 256 + 64);
  // Its answer to the agent cannot be queued either.
  ASSERT_EQ(::kill(c->Pid(), SIGUSR1), 0);
  ASSERT_TRUE(errors_.WaitFor("a reply to the agent could not be queued"));
  // The writer is stuck on the full pipe; Close still returns.
  c->Close();
  EXPECT_TRUE(c->Done().Fired());
}

TEST_F(RawPeerTest, AStuckTapOrStderrCallbackNeverHoldsTheReader) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  auto stuck = [&] {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return release; });
  };
  Config extra;
  extra.Tap = [&](std::string_view, std::string_view) { stuck(); };
  extra.Stderr = [&](std::string_view) { stuck(); };
  // 3,000 lines on each stream before the answer: more than the tap's 1,024
  // items and the callback's 256 lines.
  auto c = start(
      "r = read()\n"
      "for i in range(3000):\n"
      "    sys.stderr.write('line %d\\n' % i)\n"
      "    send({'jsonrpc': '2.0', 'method': 'x/ping', 'params': {'n': i}})\n"
      "send({'jsonrpc': '2.0', 'id': r['id'], 'result': {'protocolVersion': 1}})\n"
      "sys.stdin.read()\n",
      extra);
  ASSERT_TRUE(c);
  auto init = c->Initialize({});
  ASSERT_TRUE(init.has_value()) << init.error().Text();
  EXPECT_GE(c->TapDropped(), 3002 - 1024 - 1);
  EXPECT_EQ(c->ProtocolErrors(), 0);
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  c->Close();
  // The tail kept what the callback missed.
  EXPECT_TRUE(c->StderrTail().ends_with("line 2999\n"));
}

TEST(ClientStartTest, Refusals) {
  auto handler = std::make_shared<Recorder>();
  auto cfg = [&](std::string path, bool with_handler) {
    Config c;
    c.Path = std::move(path);
    if (with_handler) c.Handler = handler;
    return c;
  };
  struct Case {
    Config cfg;
    std::string error;
  };
  Case cases[] = {
      {cfg("/bin/true", false), "acp: Config.Handler is required"},
      {cfg("node", true), R"(acp: the agent path "node" is not absolute)"},
      {cfg("/nonexistent/adapter", true), "acp: start /nonexistent/adapter: "},
  };
  for (auto& tc : cases) {
    auto c = Client::Start(tc.cfg);
    ASSERT_FALSE(c.has_value()) << tc.error;
    EXPECT_TRUE(base::HasPrefix(c.error().Text(), tc.error)) << c.error().Text();
  }
}

TEST(MinimalEnvTest, OnlyTheListedNames) {
  ::setenv("LANG", "C.UTF-8", 1);
  ::setenv("TMPDIR", "", 1);  // empty counts as set
  ::setenv("ANTHROPIC_API_KEY", "sk-ant-secret", 1);
  auto env = MinimalEnv();
  ::unsetenv("ANTHROPIC_API_KEY");
  EXPECT_NE(std::find(env.begin(), env.end(), "LANG=C.UTF-8"), env.end());
  EXPECT_NE(std::find(env.begin(), env.end(), "TMPDIR="), env.end());
  for (const auto& e : env) EXPECT_FALSE(base::HasPrefix(e, "ANTHROPIC_")) << e;
  ASSERT_FALSE(env.empty());
  EXPECT_TRUE(base::HasPrefix(env[0], "PATH="));
}

}  // namespace
}  // namespace quillmoor::acp
