/*
 * Runs the agent API server on loopback and talks to it over real HTTP, checking statuses, bodies
 * and which handlers were called. Most tests install handlers through the setters, post JSON
 * carrying the server's token, and compare the answer. Handlers run on the server's worker
 * threads, so what they share with the test is atomic, locked, or changed only between requests.
 * The later tests hold handlers or spawn replies open on purpose, to see how waiting, bursts, held
 * starts and closing behave; these depend on releasing what is held before the threads are joined.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <stop_token>
#include <sstream>
#include <thread>

#include "base/json.h"
#include "base/pools.h"
#include "hooks/api.h"
#include "hooks/client.h"
#include "httpclient/http_client.h"
#include "net/http.h"
#include "spend/book.h"
#include "testsupport/temp_state.h"

namespace quillmoor::hooks {
namespace {

using namespace std::chrono_literals;

// What a request got back. The status stays 0 when no response arrived, which matches no expected
// status.
struct Answer {
  int status = 0;
  std::string body;
  std::string type;
};

// Sends one request and blocks until it is answered or 10 seconds pass. A transport failure marks
// the test as failed here, so tests in which the connection may legitimately break call
// httpclient::Do themselves.
Answer send(const std::string& url, const std::string& body, const std::string& method = "POST") {
  httpclient::Request req;
  req.method = method;
  req.url = url;
  req.body = body;
  req.headers.push_back({"Content-Type", "application/json"});
  req.deadline = std::chrono::steady_clock::now() + 10s;
  auto resp = httpclient::Do(req);
  EXPECT_TRUE(resp.has_value()) << resp.error().Text();
  if (!resp) return {};
  return {resp->status, resp->body, resp->Header("Content-Type")};
}

// Gives each test its own server, whose event handler records what it receives. The I/O pool is
// declared before the server so that it is destroyed after it.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = Server::Serve(pool_, [this](const Event& ev) {
      // Runs on a worker thread of the server while the test may be reading the list.
      std::lock_guard lock(mu_);
      events_.push_back(ev);
    });
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    srv_ = std::move(*s);
  }
  void TearDown() override {
    // Null when SetUp failed or the test destroyed the server itself. A test that has already
    // closed it passes too, since a second Close returns Ok at once.
    if (srv_) {
      EXPECT_TRUE(srv_->Close().has_value());
    }
  }

  // Adds the right token unless the test supplied one of its own.
  std::string body(base::Json j) {
    if (!j.contains("token")) j["token"] = srv_->Token();
    return base::MarshalCompact(j);
  }
  Answer post(const std::string& path, const base::Json& j) {
    return send(srv_->BaseURL() + path, body(j));
  }
  // Returns a copy taken under the lock, so the caller can inspect it while further events arrive.
  std::vector<Event> events() {
    std::lock_guard lock(mu_);
    return events_;
  }

  net::IoPool pool_{2};
  std::unique_ptr<Server> srv_;
  std::mutex mu_;
  std::vector<Event> events_;
};

TEST_F(ServerTest, AddressesAndToken) {
  EXPECT_EQ(srv_->Token().size(), 32u);
  EXPECT_EQ(srv_->Token().find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_TRUE(srv_->BaseURL().starts_with("http://127.0.0.1:"));
  EXPECT_EQ(srv_->Endpoint(), srv_->BaseURL() + "/hook");
  EXPECT_EQ(srv_->UsageEndpoint(), srv_->BaseURL() + "/usage");

  // Port 0 lets the system pick a free port, so two servers can run side by side. A null event
  // handler is accepted: the hook route tests it before calling.
  auto other = Server::Serve(pool_, nullptr);
  ASSERT_TRUE(other.has_value());
  EXPECT_NE((*other)->BaseURL(), srv_->BaseURL());
  EXPECT_NE((*other)->Token(), srv_->Token());
  EXPECT_TRUE((*other)->Close().has_value());
}

TEST_F(ServerTest, CommonRefusals) {
  const std::string routes[] = {"/hook", "/usage", "/spawn", "/peer-name", "/close",
                                "/team", "/msg",   "/inbox", "/task"};
  std::string token = srv_->Token();
  std::string oneOff = token;
  // Only the last digit differs, so the length still matches and the comparison has to take in the
  // final byte to refuse it.
  oneOff[31] = oneOff[31] == '0' ? '1' : '0';
  // Just over 1 MiB yet under the 4 MiB the HTTP layer takes, so the server itself answers. The
  // cut at 1 MiB leaves the session string unterminated: the early token scan cannot read the
  // object and defers to the full read, which fails with 400 although the token is right.
  std::string big =
      R"({"token":")" + token + R"(","session":")" + std::string(1 << 20, 'a') + R"("})";
  struct Case {
    std::string name, method, body;
    int status;
    std::string text;
  };
  // Each row must get the same answer on all routes. GET gives 405 despite its empty body because
  // the method is checked before the body is read. A token of the wrong type is a malformed
  // record, hence 400, while an absent or wrong one is 403.
  const std::vector<Case> cases = {
      {"get", "GET", "", 405, "method not allowed\n"},
      {"not json", "POST", "hello", 400, "bad request\n"},
      {"empty body", "POST", "", 400, "bad request\n"},
      {"past 1 MiB", "POST", big, 400, "bad request\n"},
      {"array", "POST", "[1]", 400, "bad request\n"},
      {"token of wrong type", "POST", R"({"token":5})", 400, "bad request\n"},
      {"no token", "POST", R"({"session":"p1","event":"Stop"})", 403, "forbidden\n"},
      {"short token", "POST", R"({"token":"abc"})", 403, "forbidden\n"},
      {"one digit off", "POST", R"({"token":")" + oneOff + R"("})", 403, "forbidden\n"},
  };
  for (const auto& route : routes) {
    for (const auto& c : cases) {
      Answer a = send(srv_->BaseURL() + route, c.body, c.method);
      EXPECT_EQ(a.status, c.status) << route << " " << c.name;
      EXPECT_EQ(a.body, c.text) << route << " " << c.name;
      EXPECT_EQ(a.type, "text/plain; charset=utf-8") << route << " " << c.name;
    }
  }
  EXPECT_TRUE(events().empty());
  // The path is looked up before the token matters, so a valid token does not change the 404.
  EXPECT_EQ(send(srv_->BaseURL() + "/nowhere", body({})).status, 404);
}

// A large body's token is looked for before the body is read, so a caller
// without it is refused even where the body would have been refused anyway.
TEST_F(ServerTest, LargeBodiesWithoutTheTokenAreRefusedBeforeTheyAreRead) {
  std::string token = srv_->Token();
  // 200 KiB is past the 64 KiB from which the token is looked for first, and below the 1 MiB read
  // limit.
  std::string filler(200 << 10, 'x');
  struct Case {
    std::string name, body;
    int status;
  };
  // The scan sees top-level members only, so the right token inside tool_input does not count. It
  // goes by member, not position: a token after the filler is still found, in any letter case of
  // its key.
  const std::vector<Case> cases = {
      // Unread, the session of the wrong type would have made this a 400.
      {"no token", R"({"session":5,"prompt":")" + filler + R"("})", 403},
      {"wrong token", R"({"token":"0123","session":5,"prompt":")" + filler + R"("})", 403},
      {"token in a nested value only",
       R"({"session":"p1","event":"Stop","tool_input":{"token":")" + token + R"("},"prompt":")" +
           filler + R"("})",
       403},
      {"right token",
       R"({"session":"p1","event":"Stop","prompt":")" + filler + R"(","token":")" + token + R"("})",
       204},
      {"right token, other letter case",
       R"({"session":"p1","event":"Stop","prompt":")" + filler + R"(","Token":")" + token + R"("})",
       204},
  };
  for (const auto& c : cases) {
    Answer a = send(srv_->Endpoint(), c.body);
    EXPECT_EQ(a.status, c.status) << c.name;
  }
  EXPECT_EQ(events().size(), 2u);
}

TEST_F(ServerTest, TrailingTextAfterTheValueIsNotRead) {
  // The body is parsed as a prefix: reading stops at the closing brace of the record.
  std::string b = body({{"session", "p1"}, {"event", "Stop"}}) + " trailing garbage";
  EXPECT_EQ(send(srv_->Endpoint(), b).status, 204);
  ASSERT_EQ(events().size(), 1u);
}

TEST_F(ServerTest, HookWithoutSessionCallsNothing) {
  std::atomic<int> asked{0};
  srv_->SetContextHandler([&](const std::string&) {
    ++asked;
    return std::string("ctx");
  });
  // The empty session is noticed after the token check but before any handler runs, so the reply
  // is a plain 204 even for SessionStart, which would otherwise ask for context.
  Answer a = post("/hook", {{"session", ""}, {"event", "SessionStart"}});
  EXPECT_EQ(a.status, 204);
  EXPECT_EQ(a.body, "");
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(asked, 0);
}

TEST_F(ServerTest, HookReplies) {
  // Without handlers every event answers 204.
  for (const char* ev : {"SessionStart", "UserPromptSubmit", "PostToolUse", "PreToolUse", "Stop"}) {
    EXPECT_EQ(post("/hook", {{"session", "p1"}, {"event", ev}}).status, 204) << ev;
  }
  // The handlers read these by reference on a worker thread. They are changed only between
  // requests, and post returns after the handler is done, so no lock is needed.
  std::string notice;
  bool allow = false;
  srv_->SetContextHandler(
      [](const std::string& pane) { return pane == "p1" ? "" : "ctx " + pane; });
  srv_->SetNoticeHandler([&](const std::string&) { return notice; });
  srv_->SetReviewHandler([&](const std::string& pane, const Event& ev) {
    EXPECT_EQ(pane, "p2");
    EXPECT_EQ(ev.Tool, "Read");
    return ReviewDecision{allow, "read-only"};
  });

  struct Case {
    std::string pane, event, tool, notice;
    bool allow;
    int status;
    std::string body;
  };
  // SessionStart answers 200 whenever a context handler is installed, so p1's empty context gives
  // {} and not 204. The other events need something to say: an empty notice or a review that does
  // not allow gives 204. PreToolUse ignores notices, and event names are matched with their exact
  // letter case, so sessionstart is just an unknown event.
  const std::vector<Case> cases = {
      {"p1", "SessionStart", "", "", false, 200, "{}\n"},
      {"p2", "SessionStart", "", "", false, 200, "{\"context\":\"ctx p2\"}\n"},
      {"p2", "UserPromptSubmit", "", "", false, 204, ""},
      {"p2", "UserPromptSubmit", "", "mail", false, 200, "{\"context\":\"mail\"}\n"},
      {"p2", "PostToolUse", "", "mail", false, 200, "{\"context\":\"mail\"}\n"},
      {"p2", "PreToolUse", "Read", "mail", false, 204, ""},
      {"p2", "PreToolUse", "Read", "", true, 200,
       "{\"permissionDecision\":\"allow\",\"permissionReason\":\"read-only\"}\n"},
      {"p2", "Stop", "", "mail", true, 204, ""},
      {"p2", "Notification", "", "mail", true, 204, ""},
      {"p2", "sessionstart", "", "", false, 204, ""},
  };
  for (const auto& c : cases) {
    notice = c.notice;
    allow = c.allow;
    base::Json j = {{"session", c.pane}, {"event", c.event}};
    if (!c.tool.empty()) j["tool"] = c.tool;
    Answer a = post("/hook", j);
    EXPECT_EQ(a.status, c.status) << c.event;
    EXPECT_EQ(a.body, c.body) << c.event;
    if (c.status == 200) {
      EXPECT_EQ(a.type, "application/json") << c.event;
    }
  }
}

TEST_F(ServerTest, EventHandlerSeesTheEventBeforeTheReplyIsBuilt) {
  // Written by two handlers on worker threads, and read once post has returned. The hook handler
  // set below replaces the recording one from SetUp, so events_ stays empty in this test.
  std::vector<std::string> order;
  std::mutex mu;
  srv_->SetHookHandler([&](const Event& ev) {
    std::lock_guard lock(mu);
    order.push_back("event " + ev.Name);
  });
  srv_->SetNoticeHandler([&](const std::string&) {
    std::lock_guard lock(mu);
    order.push_back("notice");
    return std::string();
  });
  base::Json j = {{"session", "p1"},
                  {"event", "PostToolUse"},
                  {"tool", "Bash"},
                  {"backgroundTasks", base::Json::array()},
                  {"detail", {{"toolUseId", "t1"}, {"input", {{"command", "ls"}}}}}};
  EXPECT_EQ(post("/hook", j).status, 204);
  ASSERT_EQ(order, (std::vector<std::string>{"event PostToolUse", "notice"}));
}

TEST_F(ServerTest, DecodedEventCarriesEveryField) {
  base::Json j = {{"session", "p1"},
                  {"event", "Stop"},
                  {"launch", "L1"},
                  {"backgroundTasks", base::Json::array({"shell:b1"})},
                  {"backgroundTaskInfo", {{"shell:b1", {{"type", "shell"}, {"command", "sleep"}}}}},
                  {"detail", {{"message", "done"}}}};
  // A 204 does not show that the fields were understood, so the decoded event is inspected as the
  // handler received it.
  EXPECT_EQ(post("/hook", j).status, 204);
  auto evs = events();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].Launch, "L1");
  ASSERT_TRUE(evs[0].BackgroundTasks.has_value());
  EXPECT_EQ(*evs[0].BackgroundTasks, std::vector<std::string>{"shell:b1"});
  EXPECT_EQ(evs[0].BackgroundTaskInfo.at("shell:b1").Command, "sleep");
  ASSERT_TRUE(evs[0].Details.has_value());
  EXPECT_EQ(evs[0].Details->Message, "done");

  // An event name of the wrong type makes the record unreadable: 400, before any handler is
  // called.
  EXPECT_EQ(post("/hook", {{"session", "p1"}, {"event", 5}}).status, 400);
}

TEST_F(ServerTest, LaunchTokenMustBelongToThePaneNamed) {
  std::atomic<int> asked{0};
  srv_->SetContextHandler([&](const std::string&) {
    ++asked;
    return std::string("secret briefing");
  });
  // Ties the launch token to one pane: L1 is good for p1 only, so the pair is judged and not the
  // token alone.
  srv_->SetLaunchCheck([](const std::string& pane, const std::string& launch) {
    return pane == "p1" && launch == "L1";
  });
  EXPECT_EQ(post("/hook", {{"session", "p1"}, {"event", "SessionStart"}, {"launch", "L1"}}).status,
            200);
  // Another pane's token, or an earlier start's: answered, and nothing changes.
  for (const auto& [pane, launch] : {std::pair{"p2", "L1"}, std::pair{"p1", "L0"}}) {
    Answer a = post("/hook", {{"session", pane}, {"event", "SessionStart"}, {"launch", launch}});
    EXPECT_EQ(a.status, 204) << pane << " " << launch;
    EXPECT_EQ(a.body, "") << pane << " " << launch;
  }
  // The launch check comes before both the event handler and the context handler, so the two
  // mismatched requests add to neither count.
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(events().size(), 1u);
}

TEST_F(ServerTest, UsageRoute) {
  std::vector<spend::Report> got;
  std::mutex mu;
  base::Json report = {{"session", "p1"},
                       {"model", "claude-opus-5"},
                       {"tokens", {{"in", 12}, {"out", 5}}},
                       {"cost", {{"usd", 0.5}, {"known", true}, {"source", "agent"}}},
                       {"cumulative", true}};
  // Before a handler is installed the report is dropped, still 204.
  EXPECT_EQ(post("/usage", report).status, 204);
  srv_->SetUsageHandler([&](const spend::Report& r) {
    std::lock_guard lock(mu);
    got.push_back(r);
  });
  Answer a = post("/usage", report);
  EXPECT_EQ(a.status, 204);
  // An empty session is a valid report that names no pane: it is answered 204 but not handed on.
  // Together with the 400 on the next line, this leaves one report in got out of the three sent
  // after the handler was installed.
  EXPECT_EQ(post("/usage", {{"session", ""}, {"tokens", base::Json::object()}}).status, 204);
  EXPECT_EQ(post("/usage", {{"session", "p1"}, {"tokens", "many"}}).status, 400);
  std::lock_guard lock(mu);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Pane, "p1");
  EXPECT_EQ(got[0].Tokens.In, 12);
  EXPECT_EQ(got[0].Cost.USD, 0.5);
  EXPECT_TRUE(got[0].Cumulative);
}

TEST_F(ServerTest, NotAvailableAnswers) {
  struct Case {
    std::string path;
    base::Json body;
    std::string text;
  };
  // Each body is complete enough to reach the handler lookup. The name and the target matter here:
  // without them /peer-name and /close would answer 400 first.
  const std::vector<Case> cases = {
      {"/spawn", {{"parent", "p1"}, {"task", "x"}}, "spawning is not available\n"},
      {"/peer-name", {{"pane", "p1"}, {"name", "n"}}, "reporting a peer name is not available\n"},
      {"/close", {{"pane", "p1"}, {"target", "p2"}}, "closing a pane is not available\n"},
      {"/team", {{"pane", "p1"}}, "the team list is not available\n"},
      {"/msg", {{"pane", "p1"}}, "messaging is not available\n"},
      {"/inbox", {{"pane", "p1"}}, "the inbox is not available\n"},
      {"/task", {{"pane", "p1"}, {"op", "list"}}, "the task board is not available\n"},
  };
  for (const auto& c : cases) {
    Answer a = post(c.path, c.body);
    EXPECT_EQ(a.status, 503) << c.path;
    EXPECT_EQ(a.body, c.text) << c.path;
  }
  // A target of spaces counts as none, and this is checked before the missing handler, so the
  // answer is 400 and not 503.
  Answer a = post("/close", {{"pane", "p1"}, {"target", "  "}});
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, "a pane to close is required, or -finished for every finished one\n");
}

TEST_F(ServerTest, HandlersAnswerAndRefuse) {
  // A spawn answers through its reply instead of a return value, and may do so before the handler
  // returns. An error passed to the reply becomes a 400 with the error's text as the body.
  srv_->SetSpawnHandler([](const SpawnRequest& r, std::stop_token, SpawnReply reply) {
    if (r.Task.empty()) return reply(base::Unexpected(base::Error::New("say what the helper should do")));
    SpawnResult res;
    res.PaneID = "p9";
    res.Cwd = "/w";
    res.Role = r.Role;
    reply(res);
  });
  srv_->SetCloseHandler([](const CloseRequest& r) -> base::Result<CloseResult> {
    return CloseResult{.Closed = !r.Finished, .Panes = r.Finished ? 2 : 0};
  });
  // The peer-name route passes the launch token on to its handler, so a stale one is turned down
  // here, with the handler's own text and a 400.
  srv_->SetPeerNameHandler([](const PeerNameRequest& r) -> base::Status {
    if (r.Launch != "L1") return base::Unexpected(base::Error::New("pane \"p1\" was restarted"));
    return base::Ok();
  });
  srv_->SetTaskHandler([](const TaskRequest& r) -> base::Result<std::string> {
    return base::MarshalCompact(base::Json{{"op", r.Op}, {"days", r.Days}, {"pane", r.Pane}});
  });

  Answer a = post("/spawn", {{"parent", "p1"}, {"task", "fix it"}, {"role", "tester"}});
  EXPECT_EQ(a.status, 200);
  // The expected text depends on members keeping the order in which they were set. Empty fields
  // are left out, so no batonId appears.
  EXPECT_EQ(a.body, "{\"paneId\":\"p9\",\"cwd\":\"/w\",\"role\":\"tester\"}\n");
  a = post("/spawn", {{"parent", "p1"}, {"task", ""}});
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, "say what the helper should do\n");
  // False and zero are left out of the answer: Closed is false and Panes is 2, which gives
  // {"panes":2} alone.
  EXPECT_EQ(post("/close", {{"pane", "p1"}, {"finished", true}}).body, "{\"panes\":2}\n");
  EXPECT_EQ(post("/close", {{"pane", "p1"}, {"target", "p2"}}).body, "{\"closed\":true}\n");
  EXPECT_EQ(post("/peer-name", {{"pane", "p1"}, {"name", "n"}, {"launch", "L1"}}).status, 204);
  a = post("/peer-name", {{"pane", "p1"}, {"name", "n"}, {"launch", "L0"}});
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, "pane \"p1\" was restarted\n");
  a = post("/task", {{"pane", "p1"}, {"op", "prune"}, {"days", 3}});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "{\"op\":\"prune\",\"days\":3,\"pane\":\"p1\"}\n");
}

// A spawn that waits (for the user to let a baton go elsewhere, say) stops
// waiting when the agent that asked gives up.
TEST_F(ServerTest, ASpawnStopsWaitingWhenItsCallerGivesUp) {
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
  std::optional<std::stop_callback<std::function<void()>>> watch;
  srv_->SetSpawnHandler([&](const SpawnRequest&, std::stop_token st, SpawnReply reply) {
    // Kept outside the handler because a stop callback is deregistered when it is destroyed: as a
    // local it would be gone before the caller gave up. Its copy of the reply also keeps the
    // request open after the handler returns.
    watch.emplace(st, [&, reply] {
      {
        std::lock_guard lk2(mu);
        stopped = true;
      }
      cv.notify_all();
      reply(base::Unexpected(base::Error::New("the request was cancelled")));
    });
  });
  httpclient::Request req;
  req.method = "POST";
  req.url = srv_->BaseURL() + "/spawn";
  req.body = body({{"parent", "p1"}, {"task", "fix it"}});
  req.headers.push_back({"Content-Type", "application/json"});
  // The short deadline plays the caller giving up. Nothing answers the spawn before then, so the
  // request has to fail on the client's side.
  req.deadline = std::chrono::steady_clock::now() + 300ms;
  EXPECT_FALSE(httpclient::Do(req).has_value());
  std::unique_lock lk(mu);
  EXPECT_TRUE(cv.wait_for(lk, 60s, [&] { return stopped; }));
  lk.unlock();
  // Destroying the callback waits for it if it is still running on another thread, so it no longer
  // uses mu and cv when they go out of scope.
  watch.reset();
}

// A spawn that waits on a person answers later and holds no worker while it
// waits: with more of them pending than the API has workers, other requests
// are still answered, and each pending one gets its own answer, given from
// another thread, including one after a continuation on the workers.
TEST_F(ServerTest, WaitingSpawnsHoldNoWorker) {
  // Four more than the workers. If a waiting spawn held its worker, the last four would not reach
  // the handler and the wait for kPending replies below would run out.
  constexpr size_t kPending = base::pools::kAgentApi.threads + 4;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, SpawnReply>> replies;
  srv_->SetSpawnHandler([&](const SpawnRequest& r, std::stop_token, SpawnReply reply) {
    {
      std::lock_guard lk(mu);
      replies.emplace_back(r.Task, std::move(reply));
    }
    cv.notify_all();
  });
  srv_->SetTeamHandler([](const TeamRequest& r) -> base::Result<std::string> {
    return base::MarshalCompact(base::Json{{"pane", r.Pane}});
  });
  std::vector<std::future<Answer>> pending;
  for (size_t i = 0; i < kPending; ++i) {
    pending.push_back(std::async(std::launch::async, [this, i] {
      return post("/spawn", {{"parent", "p1"}, {"task", "task " + std::to_string(i)}});
    }));
  }
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 60s, [&] { return replies.size() == kPending; }));
  }
  Answer team = post("/team", {{"pane", "p1"}});
  EXPECT_EQ(team.status, 200);
  EXPECT_EQ(team.body, "{\"pane\":\"p1\"}\n");
  // None of the spawns may have been answered by the time /team was.
  for (auto& p : pending) EXPECT_EQ(p.wait_for(0s), std::future_status::timeout);

  std::thread answerer([&] {
    std::lock_guard lk(mu);
    for (auto& [task, reply] : replies) {
      SpawnResult res;
      res.PaneID = task == "task 0" ? "later" : task;
      if (task == "task 0") {
        // The continuation runs on a worker and owns a copy of the reply. Without that copy,
        // clearing replies below could drop the last one and send the 503 meant for abandoned
        // spawns.
        EXPECT_TRUE(reply.Continue([reply] {
          SpawnResult r;
          r.PaneID = "continued";
          reply(r);
        }));
      } else {
        reply(res);
        // The first answer takes the stored reply and leaves it null, so this call finds nothing
        // to send.
        reply(base::Unexpected(base::Error::New("a second answer is dropped")));
      }
    }
    replies.clear();
  });
  answerer.join();
  for (size_t i = 0; i < kPending; ++i) {
    Answer a = pending[i].get();
    EXPECT_EQ(a.status, 200) << i;
    const std::string id = i == 0 ? "continued" : "task " + std::to_string(i);
    EXPECT_EQ(a.body, "{\"paneId\":\"" + id + "\"}\n") << i;
  }
}

// A reply dropped unanswered tells the caller the API is going away.
TEST_F(ServerTest, ASpawnReplyDroppedUnansweredIsRefused) {
  // The reply is destroyed with the handler's argument, and the destructor of the state behind it
  // sends the refusal.
  srv_->SetSpawnHandler([](const SpawnRequest&, std::stop_token, SpawnReply) {});
  Answer a = post("/spawn", {{"parent", "p1"}, {"task", "fix it"}});
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.body, "the agent API is shutting down\n");
}

// Agents started before their owner installed its handlers: their requests
// wait for it and get the handler's answer; a close refuses what still waits.
TEST_F(ServerTest, HeldRequestsWaitForTheHandlersOrTheClose) {
  srv_->HoldUntilReady();
  auto early = std::async(std::launch::async, [&] {
    return post("/spawn", {{"parent", "p1"}, {"task", "fix it"}});
  });
  // Still unanswered after 300 ms, which shows the request is being held: without the hold it
  // would have been told at once that spawning is not available.
  EXPECT_EQ(early.wait_for(300ms), std::future_status::timeout);
  // Installed before Ready, because a released request looks its handler up straight away and
  // would get a 503 if there were none.
  srv_->SetSpawnHandler([](const SpawnRequest&, std::stop_token, SpawnReply reply) {
    SpawnResult res;
    res.PaneID = "p9";
    res.Cwd = "/w";
    reply(res);
  });
  srv_->Ready();
  ASSERT_EQ(early.wait_for(30s), std::future_status::ready);
  Answer a = early.get();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "{\"paneId\":\"p9\",\"cwd\":\"/w\"}\n");

  srv_->HoldUntilReady();
  auto late = std::async(std::launch::async, [&] {
    // Calls the client directly, since send would fail the test if the close cut the connection.
    // Such a cut gives status 0.
    httpclient::Request req;
    req.method = "POST";
    req.url = srv_->BaseURL() + "/team";
    req.body = body({{"pane", "p1"}});
    // Longer than the 30 seconds a request may be held, so the client does not give up first.
    req.deadline = std::chrono::steady_clock::now() + 60s;
    auto resp = httpclient::Do(req);
    return resp ? resp->status : 0;
  });
  EXPECT_EQ(late.wait_for(300ms), std::future_status::timeout);
  // On its own thread, because Close may block for a while waiting for requests in flight, and the
  // answer is awaited meanwhile.
  std::thread closer([&] { (void)srv_->Close(); });
  ASSERT_EQ(late.wait_for(30s), std::future_status::ready);
  closer.join();
  // Refused one way or the other (the connection may close first), at once.
  EXPECT_NE(late.get(), 200);
}

// Follows a report the whole way: the client's Report encodes it, the usage route decodes it, and
// the book adds it up. Differences between the two JSON forms would show here.
TEST_F(ServerTest, UsageReportsReachTheSpendBook) {
  spend::Book book;
  const base::Time now{1'800'000'000, 0, 0};
  srv_->SetUsageHandler([&](const spend::Report& r) { book.Add(now, r); });
  spend::Report r;
  r.Pane = "p1";
  r.Account = "claude:/h/.claude";
  r.Tokens.In = 1000;
  r.Tokens.Out = 200;
  r.Cost = {1.23456, true, "agent", ""};
  r.Cumulative = true;
  spend::Window w;
  w.Account = r.Account;
  w.Name = "five_hour";
  w.Used = 95;
  w.Percent = true;
  // One hour after now, so the window is still open when the book is asked.
  w.ResetsAt = base::Time{1'800'003'600, 0, 0};
  r.Windows = {w};
  ASSERT_TRUE(Report(srv_->UsageEndpoint(), srv_->Token(), 1s, r).has_value());
  auto v = book.Pane("p1", now);
  ASSERT_TRUE(v.has_value());
  // The book shows the cost to four decimals, 1.23456 as 1.2346, and counts tokens as input plus
  // output, 1000 + 200.
  EXPECT_EQ(v->USD, 1.2346);
  EXPECT_EQ(v->Tokens, 1200);
  ASSERT_EQ(v->Windows.size(), 1u);
  EXPECT_EQ(v->Windows[0].Level, "full");
  EXPECT_EQ(v->Windows[0].ResetsAt, 1'800'003'600);

  // With a wrong token the server answers 403, which the client turns into an error instead of
  // dropping the report silently.
  auto st = Report(srv_->UsageEndpoint(), "0123", 1s, r);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "the application refused the usage report: 403 Forbidden");
}

TEST_F(ServerTest, AThrowingHandlerFailsOnlyItsRequest) {
  // Redirects the state directory for this test; the server finds error.log through it when it
  // records the failure.
  testsupport::TempState state;
  std::filesystem::create_directories(state.StateDir());
  // The failure's text carries the API's token: error.log must not.
  srv_->SetMsgHandler([token = srv_->Token()](const MsgRequest&) -> base::Result<std::string> {
    throw std::runtime_error("boom near " + token);
  });
  Answer a = post("/msg", {{"pane", "p1"}, {"target", "p2"}, {"text", "hi"}});
  EXPECT_EQ(a.status, 500);
  std::ifstream f(state.StateDir() + "/error.log");
  std::stringstream log;
  log << f.rdbuf();
  // Serve registers the token as a log secret, so the log shows … in its place while the rest of
  // the message stays readable.
  EXPECT_NE(log.str().find("panic serving /msg of the agent API: boom near …"), std::string::npos);
  EXPECT_EQ(log.str().find(srv_->Token()), std::string::npos);
  // The worker outlived the exception and the server still answers.
  EXPECT_EQ(post("/hook", {{"session", "p1"}, {"event", "Stop"}}).status, 204);
}

TEST_F(ServerTest, AWaitingHandlerDoesNotHoldUpHooks) {
  std::atomic<int> entered{0};
  std::atomic<bool> release{false};
  srv_->SetInboxHandler([&](const InboxRequest&) -> base::Result<std::string> {
    ++entered;
    while (!release) std::this_thread::sleep_for(5ms);
    return std::string("{\"messages\":null}");
  });
  std::vector<std::jthread> waiting;
  // Three requests occupy three workers, so the hook below is answered only if the pool has more
  // than that.
  for (int i = 0; i < 3; ++i) {
    waiting.emplace_back([&] { post("/inbox", {{"pane", "p1"}}); });
  }
  while (entered < 3) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(post("/hook", {{"session", "p1"}, {"event", "Stop"}}).status, 204);
  // Has to come before the end of the scope, where the jthreads join: their requests end only once
  // the handlers are let go.
  release = true;
}

// More requests at once than there are workers and than the old bound on
// those waiting for one: every one waits its turn and is answered, none is
// refused as busy.
TEST_F(ServerTest, ABurstBeyondTheWorkersWaitsInsteadOfBeingRefused) {
  std::atomic<int> entered{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  srv_->SetInboxHandler([&](const InboxRequest&) -> base::Result<std::string> {
    ++entered;
    released.wait();
    return std::string("{\"messages\":null}");
  });
  // Below the queue bound, which equals the 256 connections the server keeps, so each request
  // finds room to wait.
  constexpr int kBurst = 120;
  std::atomic<int> refused{0}, answered{0};
  std::vector<std::jthread> callers;
  for (int i = 0; i < kBurst; ++i) {
    callers.emplace_back([&] {
      int status = post("/inbox", {{"pane", "p1"}}).status;
      if (status == 503) ++refused;
      if (status == 200) ++answered;
    });
  }
  // Each request is running, waiting for a worker, or was refused at once.
  while (entered + static_cast<int>(srv_->Waiting()) + refused < kBurst) {
    std::this_thread::sleep_for(5ms);
  }
  release.set_value();
  // Joins the callers, so both counters are final when they are compared.
  callers.clear();
  EXPECT_EQ(refused, 0);
  EXPECT_EQ(answered, kBurst);
}

// Separates the two ways of stopping: Close gives running requests one second and then reports the
// deadline, while Drain waits for the workers however long they take.
TEST_F(ServerTest, CloseTimesOutOnARunningRequest) {
  std::atomic<bool> release{false}, entered{false}, finished{false};
  srv_->SetTeamHandler([&](const TeamRequest&) -> base::Result<std::string> {
    entered = true;
    while (!release) std::this_thread::sleep_for(10ms);
    // Set as the handler's last step before it returns, so Drain returning with this still false
    // would mean it had not waited.
    finished = true;
    return std::string("{}");
  });
  std::jthread caller([&] {
    httpclient::Request req{
        .method = "POST", .url = srv_->BaseURL() + "/team", .body = body({{"pane", "p1"}})};
    req.deadline = std::chrono::steady_clock::now() + 10s;
    (void)httpclient::Do(req);
  });
  while (!entered) std::this_thread::sleep_for(5ms);
  // The handler is still blocked, so the request stays in flight and the one-second wait runs out.
  auto st = srv_->Close();
  EXPECT_FALSE(st.has_value());
  if (!st) {
    EXPECT_TRUE(base::Is(st.error(), base::kErrDeadline));
  }
  // Draining waits for the running handler, which its owner may still be
  // about to let go of: when it returns, the handler has ended.
  std::atomic<bool> draining{false}, ended_first{false};
  std::jthread drainer([&] {
    draining = true;
    srv_->Drain();
    ended_first = finished.load();
  });
  while (!draining) std::this_thread::sleep_for(1ms);
  release = true;
  drainer.join();
  EXPECT_TRUE(ended_first) << "Drain returned while the handler was still running";
  caller.join();
  // Destroys the server while the locals its handler captured are still alive; TearDown then finds
  // a null pointer and skips its own Close.
  srv_.reset();
}

}  // namespace
}  // namespace quillmoor::hooks
