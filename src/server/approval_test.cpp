// The approval of batons leaving their company, with windows connected to a
// real hub: who is asked, the first click wins, every way the wait ends, and
// the texts each window is told; the gist on the card and the size wording.

#include "server/approval.h"

#include <atomic>
#include <future>
#include <memory>
#include <set>
#include <thread>

#include "baton/baton.h"
#include "server/control_fixture_test.h"
#include "server/versions.h"

namespace quillmoor::server::testing {
namespace {

WindowInfo deskWindow() {
  WindowInfo w;
  w.origin = "http://127.0.0.1:1";
  return w;
}
WindowInfo relayWindow() {
  WindowInfo w;
  w.kind = WindowKind::Relay("d1", "full");
  return w;
}
const WindowInfo kDesk = deskWindow();
const ApprovalInfo kInfo{"A helper pane", "Codex (openai)", "came from Claude (anthropic)",
                         "It is 900 bytes"};

// The first frame the window was sent that pred accepts, waiting for it.
std::string frameWhere(FakeWs& ws, const std::function<bool(const base::Json&)>& pred) {
  for (size_t i = 0;; ++i) {
    std::string f = ws.Frame(i);
    if (f == "<no frame>") return f;
    if (pred(parse(f))) return f;
  }
}

// The window's first card whose id is not among seen.
base::Json cardOf(FakeWs& ws, const std::set<std::string>& seen = {}) {
  return parse(frameWhere(ws, [&](const base::Json& m) {
    return m.value("type", "") == "notice" && m.value("kind", "") == "approval" &&
           m.contains("action") && !seen.contains(m.value("id", ""));
  }));
}

std::string tokenOf(const base::Json& card) { return card["action"]["send"]["text"]; }

// The text of the window's first approval answer that is not the card.
std::string answerOf(FakeWs& ws, const std::string& text) {
  return frameWhere(ws, [&](const base::Json& m) {
    return m.value("kind", "") == "approval" && !m.contains("action") &&
           m.value("text", "") == text;
  });
}

std::string approveFrame(const std::string& token) {
  return R"({"cmd":"approveBaton","text":")" + token + R"("})";
}

struct Asked {
  std::stop_source stop, closing;
  std::shared_ptr<std::promise<base::Status>> told = std::make_shared<std::promise<base::Status>>();
  std::future<base::Status> result = told->get_future();
  std::atomic<int> calls{0};
};

// Asks on the test's own thread: the question returns at once, holding no
// thread, and its outcome comes later through the continuation.
void ask(Fixture& f, Asked& a, std::chrono::milliseconds life = 20s) {
  ApproveElsewhere(*f.hub, a.stop.get_token(), a.closing.get_token(), kInfo,
                   [told = a.told, &a](base::Status st) {
                     if (a.calls.fetch_add(1) == 0) told->set_value(std::move(st));
                   },
                   life);
}

std::string errorOf(const base::Status& st) { return st ? "" : st.error().Text(); }

class ApprovalTest : public ::testing::Test {
 protected:
  void SetUp() override { InstallApprovalCommand(*f_.hub); }
  Fixture f_;
};

TEST_F(ApprovalTest, NoDeskWindowFailsAtOnceAndShowsNothing) {
  auto relay = f_.Connect(relayWindow());
  auto plain = f_.Connect();  // a socket no page opened
  Asked a;
  ask(f_, a);
  EXPECT_EQ(errorOf(a.result.get()),
            "the baton was not sent: no Quillmoor window is open on this machine to ask whether "
            "it may be sent to another provider");
  // A socket no page opened may not answer either.
  plain->Peer(approveFrame("0123456789abcdef0123456789abcdef"));
  EXPECT_NE(answerOf(*plain, "A baton can only be sent to another provider from the Quillmoor "
                             "window on this machine."),
            "<no frame>");
}

TEST_F(ApprovalTest, FirstClickWinsAndTheOtherWindowIsTold) {
  auto one = f_.Connect(kDesk);
  auto two = f_.Connect(kDesk);
  auto relay = f_.Connect(relayWindow());
  Asked a;
  ask(f_, a);
  base::Json c1 = cardOf(*one), c2 = cardOf(*two);
  EXPECT_EQ(c1["text"],
            "A helper pane asked to start Codex (openai) from a baton that came from Claude "
            "(anthropic). It is 900 bytes. It holds what an agent worked out. Allow it only if "
            "you asked for this.");
  EXPECT_EQ(c1["lead"], "Baton leaving its provider.");
  EXPECT_EQ(c1["lifeMs"], 45000);
  EXPECT_EQ(c1["pin"], true);
  EXPECT_EQ(c1["error"], false);
  EXPECT_EQ(c1["action"]["label"], "Send it");
  EXPECT_EQ(c1["action"]["send"]["cmd"], "approveBaton");
  EXPECT_EQ(c1["id"], c2["id"]);
  EXPECT_EQ(c1["id"].get<std::string>().size(), 16u);
  EXPECT_EQ(tokenOf(c1).size(), 32u);
  EXPECT_NE(tokenOf(c1), tokenOf(c2));

  // Window two presses window one's button: not its token.
  two->Peer(approveFrame(tokenOf(c1)));
  EXPECT_NE(answerOf(*two, "That request was sent to another window, or to this one before it "
                           "reconnected. Ask the agent to try again."),
            "<no frame>");

  one->Peer(approveFrame(tokenOf(c1)));
  EXPECT_EQ(errorOf(a.result.get()), "");
  EXPECT_NE(answerOf(*one, "Approved. Sending the baton."), "<no frame>");
  EXPECT_NE(answerOf(*two, "Another window allowed that baton."), "<no frame>");
  auto withdrawn = [&](const base::Json& m) {
    return m.value("type", "") == "noticeWithdraw" && m.value("id", "") == c1["id"];
  };
  EXPECT_NE(frameWhere(*one, withdrawn), "<no frame>");
  EXPECT_NE(frameWhere(*two, withdrawn), "<no frame>");

  // A second press, and a press on the other card, find the request over.
  one->Peer(approveFrame(tokenOf(c1)));
  two->Peer(approveFrame(tokenOf(c2)));
  EXPECT_NE(answerOf(*two, "That request has run out. Ask the agent to try again."), "<no frame>");

  // The relay window got no card (its refusal notice goes through the relay
  // scrubbing, which this hub has not got).
  relay->Peer(approveFrame(tokenOf(c2)));
  relay->Peer(R"({"cmd":"testEcho","text":"sync"})");
  EXPECT_NE(frameWhere(*relay, [](const base::Json& m) { return m.value("echo", "") == "sync"; }),
            "<no frame>");
  for (size_t i = 0; i < relay->Count(); ++i) {
    EXPECT_FALSE(parse(relay->Frame(i)).contains("action")) << relay->Frame(i);
  }
}

TEST_F(ApprovalTest, EveryWayTheWaitEndsWithoutAClick) {
  struct Case {
    std::string name;
    std::function<void(Asked&)> end;
    std::chrono::milliseconds life;
    std::string error;
  } cases[] = {
      {"time", [](Asked&) {}, 300ms,
       "the baton was not sent: it was not allowed in the Quillmoor window in time"},
      {"cancelled", [](Asked& a) { a.stop.request_stop(); }, 20s,
       "the baton was not sent: the request was cancelled before it was allowed"},
      {"closing", [](Asked& a) { a.closing.request_stop(); }, 20s, "the workspace is shutting down"},
  };
  auto w = f_.Connect(kDesk);
  std::set<std::string> seen;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Asked a;
    ask(f_, a, c.life);
    base::Json card = cardOf(*w, seen);
    seen.insert(card.value("id", ""));
    c.end(a);
    EXPECT_EQ(errorOf(a.result.get()), c.error);
    EXPECT_NE(frameWhere(*w,
                         [&](const base::Json& m) {
                           return m.value("type", "") == "noticeWithdraw" &&
                                  m.value("id", "") == card["id"];
                         }),
              "<no frame>");
    // The late click is told the request ran out, and tells the asker nothing more.
    w->Peer(approveFrame(tokenOf(card)));
    EXPECT_NE(answerOf(*w, "That request has run out. Ask the agent to try again."), "<no frame>");
    EXPECT_EQ(a.calls.load(), 1);
  }
}

// Questions of two hubs are their own: a window of one cannot answer
// another's card, and the cards of many questions hold no thread while they
// wait (far more are pending than any pool has threads).
TEST_F(ApprovalTest, PendingQuestionsHoldNoThreadAndBelongToTheirHub) {
  auto w = f_.Connect(kDesk);
  Fixture other;
  InstallApprovalCommand(*other.hub);
  auto stranger = other.Connect(kDesk);
  constexpr int kMany = 64;
  std::vector<std::unique_ptr<Asked>> asked;
  std::set<std::string> seen;
  std::vector<std::string> tokens;
  for (int i = 0; i < kMany; ++i) {
    asked.push_back(std::make_unique<Asked>());
    ask(f_, *asked.back());
    base::Json card = cardOf(*w, seen);
    seen.insert(card.value("id", ""));
    tokens.push_back(tokenOf(card));
  }
  for (auto& a : asked) {
    EXPECT_EQ(a->result.wait_for(0s), std::future_status::timeout);
  }
  stranger->Peer(approveFrame(tokens.front()));
  EXPECT_NE(answerOf(*stranger, "That request has run out. Ask the agent to try again."),
            "<no frame>");
  EXPECT_EQ(asked.front()->result.wait_for(0s), std::future_status::timeout);
  // Each is answered by its own click.
  for (int i = 0; i < kMany; ++i) w->Peer(approveFrame(tokens[i]));
  for (auto& a : asked) EXPECT_EQ(errorOf(a->result.get()), "");
}

TEST(VersionCommandsTest, ListingAndInstallThroughTheirCallbacks) {
  Fixture none;
  InstallVersionCommands(*none.hub, {});
  auto w = none.Connect(kDesk);
  w->Peer(R"({"cmd":"listVersions"})");
  EXPECT_EQ(frameWhere(*w, [](const base::Json& m) { return m.value("type", "") == "versions"; }),
            R"({"type":"versions"})");
  w->Peer(R"({"cmd":"installVersion","text":"   "})");
  w->Peer(R"({"cmd":"installVersion","text":" v1.2.0 "})");
  EXPECT_NE(frameWhere(*w,
                       [](const base::Json& m) {
                         return m.value("text", "") ==
                                "Installing a specific version is not available in this build";
                       }),
            "<no frame>");

  Fixture some;
  std::string staged;
  VersionDeps deps;
  deps.list = [](std::stop_token, std::chrono::steady_clock::time_point)
      -> base::Result<std::vector<VersionView>> {
    return std::vector<VersionView>{{"v1.2.0", "", "https://example.com/v1.2.0", "", "newer"}};
  };
  deps.install = [&staged](const std::string& v, std::stop_token,
                           std::chrono::steady_clock::time_point) {
    staged = v;
    return std::pair<std::string, bool>{"v1.2.0 is installed at the next start", false};
  };
  InstallVersionCommands(*some.hub, deps);
  auto x = some.Connect(kDesk);
  x->Peer(R"({"cmd":"listVersions"})");
  EXPECT_EQ(frameWhere(*x, [](const base::Json& m) { return m.value("type", "") == "versions"; }),
            R"({"type":"versions","items":[{"version":"v1.2.0","url":"https://example.com/v1.2.0","relation":"newer"}]})");
  x->Peer(R"({"cmd":"installVersion","text":" v1.2.0 "})");
  EXPECT_NE(frameWhere(*x,
                       [](const base::Json& m) {
                         return m.value("text", "") == "v1.2.0 is installed at the next start";
                       }),
            "<no frame>");
  EXPECT_EQ(staged, "v1.2.0");
}

TEST(HumanSizeTest, Wording) {
  struct {
    int64_t n;
    std::string want;
  } cases[] = {{900, "900 bytes"},
               {1023, "1023 bytes"},
               {1536, "1.5 KB"},
               {5 << 20, "5120.0 KB"},
               {12 << 20, "12.0 MB"}};
  for (const auto& c : cases) EXPECT_EQ(humanSize(c.n), c.want) << c.n;
}

TEST(BatonGistTest, FirstMeaningfulLineSizeAndTask) {
  baton::Baton b;
  b.ID = "20260102-100000-abcdef";
  b.Title = "Login work";
  b = b.Set(baton::kGoal, "_Not filled in._");
  b = b.Set(baton::kWhereThingsStand, "## Status\n\nhalf done");
  std::string size = humanSize(static_cast<int64_t>(baton::Render(b).size()));
  EXPECT_EQ(BatonGist("", b), "It is " + size + " and begins: \"Status\"");
  EXPECT_EQ(BatonGist("  fix it  ", b),
            "It is " + size + " and begins: \"Status\", plus a task of 6 bytes");

  baton::Baton bare;
  bare.Title = "Only a title";
  EXPECT_NE(BatonGist("", bare).find("and begins: \"Only a title\""), std::string::npos);

  baton::Baton longLine = bare.Set(baton::kGoal, std::string(150, 'x'));
  EXPECT_NE(BatonGist("", longLine).find("\"" + std::string(100, 'x') + "...\""),
            std::string::npos);
}

TEST(NetworkFsTest, MagicNumbersAndLocalPaths) {
  for (int64_t t : {0x517BLL, 0x6969LL, 0x00C36400LL, 0x01021997LL, 0x5346414FLL, 0x73757245LL,
                    0xFE534D42LL, 0xFF534D42LL, 0x1234FE534D42LL}) {
    EXPECT_TRUE(networkFsType(t)) << std::hex << t;
  }
  EXPECT_FALSE(networkFsType(0xEF53));  // ext4
  EXPECT_TRUE(localVolume("/tmp").has_value());
  EXPECT_TRUE(localVolume("/no/such/dir/file.md").has_value());
}

}  // namespace
}  // namespace quillmoor::server::testing
