/*
 * Checks the encoding and the reductions of the state message on hand-made data, without a
 * workspace. One fixture with nearly all fields filled feeds the golden comparison, the
 * repeatability test and the two viewer tests, so a change to it also needs a new golden file. The
 * other tests build small inputs of their own for empty messages, escaping, rounding and the
 * limits on conflicts. Where the exact bytes do not matter, the encoded text is parsed again and
 * looked up by key.
 */
#include "server/snapshot.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>

#include "base/json.h"

namespace quillmoor::server {
namespace {

// QM_SERVER_TESTDATA has to be defined by the build as a string literal naming the folder of the
// golden file.
std::string goldenPath() { return std::string(QM_SERVER_TESTDATA) + "/state.golden.json"; }

// Two projects, the first on show with two tabs: a split of an agent pane
// waiting on a question and a shell pane, and a tab without a tree.
StateMsg fixture() {
  StateMsg m;
  m.root = "/home/u/app";
  m.claude_available = true;
  m.active_tab = "t1";
  m.broadcast = false;
  m.waiting = 1;
  m.working = 2;

  ProjectView app;
  app.root = "/home/u/app";
  app.name = "app";
  app.active = true;
  app.tabs = 2;
  app.waiting = 1;
  app.working = 1;
  app.activity = "waiting";
  app.panes = 2;
  ProjectView lib;
  lib.root = "/home/u/lib";
  // The angle brackets put HTML escaping into the golden bytes; the pane p-b carries the same text
  // as its project.
  lib.name = "lib <core>";
  lib.tabs = 1;
  lib.working = 1;
  lib.panes = 1;
  lib.members = {{"/home/u/lib", "lib"}, {"/home/u/lib-docs", "lib-docs"}};
  lib.archived = true;
  m.projects = {app, lib};

  TabView t1;
  t1.id = "t1";
  // Quotes inside a title have to come out escaped, or the message would not parse.
  t1.title = "fix the \"parser\"";
  t1.focus = "p-b";
  t1.attention = true;
  t1.activity = "waiting";
  NodeView root;
  root.id = "n0";
  root.dir = "h";
  root.weight = 1;
  NodeView left;
  left.id = "n1";
  left.pane = "p-b";
  left.weight = 0.6;
  NodeView right;
  right.id = "n2";
  right.pane = "p-a";
  right.weight = 0;  // sent as 1
  root.children = {left, right};
  t1.root = root;
  t1.named = true;
  TabView t2;
  t2.id = "t2";
  t2.title = "empty";
  t2.zoom = true;
  t2.delegated = true;
  m.tabs = {t1, t2};

  PaneView a;
  // This pane leaves most optional fields unset, so the golden bytes cover left out keys next to
  // the nearly full set of p-b.
  a.id = "p-a";
  a.kind = "shell";
  a.name = "app";
  a.cwd = "/home/u/app";
  a.branch = "main";
  a.status = "idle";
  a.activity = "idle";
  a.broadcast = true;
  a.cols = 120;
  a.rows = 40;
  a.dirty = 3;
  a.untracked = 1;

  PaneView b;
  b.id = "p-b";
  b.kind = "agent";
  b.name = "worker";
  b.cwd = "/home/u/app/sub dir";
  b.branch = "feature/x";
  b.project = "lib <core>";
  b.parent = "p-a";
  b.role = "builder";
  b.status = "waiting";
  b.activity = "waiting";
  b.detail = "Allow Bash?";
  b.status_since = "2026-01-02T03:04:05Z";
  b.ask_json = R"({"questions":[]})";
  b.permission_json = R"({"tool":"Bash","options":[]})";
  b.muted = true;
  b.locked = true;
  b.recording = true;
  b.unread = 2;
  b.auto_review = true;
  b.auto_approved = 4;
  b.background = 3;
  b.background_work_json = R"([{"id":"1","since":"2026-01-02T03:04:05Z"}])";
  b.background_unverified = 1;
  b.peer_name = "builder-1";
  b.task = "make it fast & safe";
  b.structured = true;
  b.runs_unasked = true;
  b.remote_viewers = {"dev1"};
  b.remote_insecure = true;
  b.last = LastReplyView{"Done.", "2026-01-02T03:04:06Z", "text"};
  b.agent = "claude";
  b.model = "opus";
  b.routed = "deep";
  b.route = "r1";
  b.err = "The process ended: exit status 1.";
  b.failed = true;
  b.cols = 80;
  b.rows = 24;
  b.ahead = 2;
  b.behind = 1;
  b.git_timed_out = true;
  ConflictView c;
  c.id = "p-c";
  c.name = "other";
  c.paths = {"a.go", "b.go"};
  c.more = 5;
  b.conflicts = {c};
  b.conflicts_more = 2;
  b.cpu = 12;
  b.rss = 1536;
  b.procs = 3;
  b.spend_json = R"({"usd":0.5})";

  // Inserted out of order: the panes object is written in key order.
  m.panes.emplace(b.id, b);
  m.panes.emplace(a.id, a);
  // recall_json is left empty on purpose of contrast with the members around it: its key must be
  // absent from the golden bytes.
  m.agents_json = R"({"items":[],"default":"claude"})";
  m.update_json = R"({"version":"1.2.0"})";
  m.remote_json = R"({"state":"disabled"})";
  m.can_start_agent = true;
  m.can_search_conversation = true;
  m.can_mute_pane = true;
  m.can_auto_review = true;
  return m;
}

// Any change to key order, key names, escaping or number format shows up here as a difference in
// bytes, even when the JSON would still mean the same.
TEST(SnapshotTest, EncodesTheFixtureToTheGoldenBytes) {
  std::string got = EncodeState(fixture());
  // QM_UPDATE_GOLDEN=1 rewrites the file after a deliberate change of the message.
  if (std::getenv("QM_UPDATE_GOLDEN") != nullptr) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the file is opened for reading below. In this mode the message is compared with what was
    // just written.
    std::ofstream(goldenPath()) << got << '\n';
  }
  std::ifstream in(goldenPath());
  ASSERT_TRUE(in.good()) << goldenPath();
  std::stringstream want;
  want << in.rdbuf();
  // The file ends in a newline that the message does not have; it is stripped before comparing.
  std::string golden = want.str();
  while (!golden.empty() && golden.back() == '\n') golden.pop_back();
  EXPECT_EQ(got, golden);
  // The bytes are one valid JSON object.
  ASSERT_TRUE(base::Parse(got).has_value());
}

// Keys that are always present appear with false, zero or empty values, and the agent catalog
// turns from an empty string into {}. A default message has none of the can... keys, since those
// are left out when false.
TEST(SnapshotTest, EmptyPictureKeepsItsListsAndLeavesOptionalKeysOut) {
  EXPECT_EQ(EncodeState(StateMsg{}),
            R"({"type":"state","root":"","claudeAvailable":false,"activeTab":"","broadcast":false,)"
            R"("waiting":0,"working":0,"projects":[],"tabs":[],"panes":{},"agents":{}})");
}

TEST(SnapshotTest, TextIsEscapedAsEveryOtherMessage) {
  StateMsg m;
  // Covers a quote, a backslash, the three HTML characters, a newline, a bare control byte and a
  // character outside ASCII.
  m.root = "a\"b\\c<d>&\n\x01é";
  PaneView p;
  // The id also becomes a key of the panes object, so keys need the same escaping as values.
  p.id = "x\"y";
  m.panes.emplace(p.id, p);
  std::string got = EncodeState(m);
  auto parsed = base::Parse(got);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ((*parsed)["root"], m.root);
  EXPECT_TRUE((*parsed)["panes"].contains("x\"y"));
  // Same escaping as the project's writer: HTML characters as \u escapes.
  EXPECT_NE(got.find(R"(c\u003cd\u003e\u0026)"), std::string::npos);
}

// Comparing bytes is how an unchanged picture is recognised. Two separately built equal messages
// must match, and a single count going from 3 to 4 must be enough to differ.
TEST(SnapshotTest, SamePictureSameBytes) {
  StateMsg a = fixture();
  StateMsg b = fixture();
  EXPECT_EQ(EncodeState(a), EncodeState(b));
  b.panes["p-a"].dirty = 4;
  EXPECT_NE(EncodeState(a), EncodeState(b));
}

// Results are bytes again, not units. 99 MiB + 960 KiB is 99.9375 MiB, below 100, so it keeps one
// decimal and gives 99.9 MiB; 150 MiB + 300 KiB is about 150.29 MiB and drops to 150. The expected
// fractions are cut to whole bytes by the cast, so ShownMemory has to cut them too.
TEST(SnapshotTest, ShownMemory) {
  struct Case {
    uint64_t in, want;
  };
  const uint64_t MiB = 1024 * 1024;
  const Case cases[] = {
      {0, 0},
      {1000, 1000},
      {1023, 1023},
      {1536, 1536},                         // 1.5 KiB
      {1024 + 51, 1024},                    // 1.0498 KiB: rounds to 1.0 KiB
      {150 * MiB + 300 * 1024, 150 * MiB},  // a little over 150 MiB: whole MiB
      {99 * MiB + 960 * 1024, static_cast<uint64_t>(99.9 * MiB)},
      {static_cast<uint64_t>(2.25 * MiB), static_cast<uint64_t>(2.3 * MiB)},  // half away from zero
  };
  for (const Case& c : cases) EXPECT_EQ(ShownMemory(c.in), c.want) << c.in;
}

// Zero, negative, infinite and NaN weights all fall back to 1, while a valid one passes unrounded.
// 12.5 percent lies exactly on the half and goes up to 13.
TEST(SnapshotTest, ShownWeightAndCPU) {
  EXPECT_EQ(ShownWeight(0), 1);
  EXPECT_EQ(ShownWeight(-2), 1);
  EXPECT_EQ(ShownWeight(std::numeric_limits<double>::infinity()), 1);
  EXPECT_EQ(ShownWeight(std::nan("")), 1);
  EXPECT_EQ(ShownWeight(0.25), 0.25);
  EXPECT_EQ(ShownCPU(12.5), 13);
  EXPECT_EQ(ShownCPU(12.49), 12);
  EXPECT_EQ(ShownCPU(0.4), 0);
}

// The fixture sets both remote fields on p-b, an update view and a relay view, so their absence
// shows that ViewerState removed them. claudeAvailable and agents are not optional keys: they stay
// in the message, but as false and {} although the fixture fills them.
TEST(SnapshotTest, ViewerWithWatchSeesThePictureButNotWhoWatches) {
  StateMsg full = fixture();
  std::string got = EncodeState(ViewerState(full, true));
  auto v = base::Parse(got);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ((*v)["root"], "/home/u/app");
  EXPECT_EQ((*v)["activeTab"], "t1");
  EXPECT_EQ((*v)["waiting"], 1);
  EXPECT_EQ((*v)["tabs"].size(), 2u);
  EXPECT_EQ((*v)["panes"].size(), 2u);
  EXPECT_FALSE((*v)["panes"]["p-b"].contains("remoteViewers"));
  EXPECT_FALSE((*v)["panes"]["p-b"].contains("remoteInsecure"));
  EXPECT_TRUE((*v)["canSearchConversation"]);
  EXPECT_FALSE(v->contains("canStartAgent"));
  EXPECT_FALSE(v->contains("update"));
  EXPECT_FALSE(v->contains("remote"));
  EXPECT_EQ((*v)["claudeAvailable"], false);
  EXPECT_EQ((*v)["agents"], base::Json::object());
}

// The result must equal a default message byte for byte, so not even the root or the counts of
// waiting and working panes get through.
TEST(SnapshotTest, ViewerWithoutWatchSeesNothing) {
  EXPECT_EQ(EncodeState(ViewerState(fixture(), false)), EncodeState(StateMsg{}));
}

// Of p0 to p7, seven are alive. p0, p1, p3, p4 and p5 are shown, which leaves p6 and p7 for a
// count of 2. The 25 paths of p0 are cut to f0 to f19, with 5 more.
TEST(SnapshotTest, ConflictViewsShowFiveLivePanesAndTwentyPaths) {
  std::vector<ConflictFacts> in;
  for (int i = 0; i < 8; ++i) in.push_back({"p" + std::to_string(i), {"f.go"}});
  std::vector<std::string> many;
  for (int i = 0; i < 25; ++i) many.push_back("f" + std::to_string(i));
  in[0].paths = many;
  // p2 has closed: neither shown nor counted.
  auto other = [](const std::string& id) -> std::optional<ConflictView> {
    if (id == "p2") return std::nullopt;
    ConflictView v;
    v.id = id;
    v.name = "name-" + id;
    return v;
  };
  int more = -1;
  std::vector<ConflictView> got = ConflictViews(in, other, &more);
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(more, 2);
  EXPECT_EQ(got[0].paths.size(), 20u);
  EXPECT_EQ(got[0].paths.back(), "f19");
  EXPECT_EQ(got[0].more, 5);
  EXPECT_EQ(got[1].id, "p1");
  EXPECT_EQ(got[2].id, "p3");
  EXPECT_EQ(got[2].name, "name-p3");
  EXPECT_EQ(got[4].id, "p5");
  EXPECT_EQ(got[4].more, 0);
}

}  // namespace
}  // namespace quillmoor::server
