/*
 * Drives the project list commands through a real hub and the stored recents, with the workspace
 * replaced by plain vectors and counters. A test sends a frame, waits for the answering frames by
 * index, then checks the store and what the callbacks recorded. Because the recents frame is sent
 * after the edit, its arrival means the edit is done.
 */
#include "server/projectlist.h"

#include <gtest/gtest.h>

#include "server/control_fixture_test.h"
#include "store/projects.h"

namespace quillmoor::server {
namespace {

using namespace testing;

struct ProjectListFixture {
  Fixture f;
  std::vector<std::string> open;
  std::vector<std::string> closed;
  int reloads = 0;
  std::atomic<int> recents_sent{0};

  // The callbacks capture this, so the fixture must stay where it was built.
  ProjectListFixture() {
    ProjectListDeps d;
    d.open_roots = [this] { return open; };
    d.reload_meta = [this] { ++reloads; };
    d.close_project = [this](const std::string& root) -> base::Status {
      closed.push_back(root);
      // Closing changes the open list as a workspace would, so later calls of open_roots no longer
      // see the root.
      std::erase(open, root);
      return base::Ok();
    };
    d.send_recents = [this](ControlClient& w) {
      ++recents_sent;
      f.hub->Send(w, R"({"type":"recents"})");
    };
    InstallProjectListCommands(*f.hub, std::move(d));
  }
  // Runs before the members are destroyed, so the callbacks leave the hub while the hub and the
  // vectors still exist.
  ~ProjectListFixture() { UninstallProjectListCommands(*f.hub); }

  std::optional<store::Project> recent(const std::string& root) {
    auto list = store::Recents();
    // An unreadable list and a root that is not in it both give an empty result.
    if (!list) return std::nullopt;
    for (const auto& p : *list) {
      if (p.Root == root) return p;
    }
    return std::nullopt;
  }
};

TEST(ProjectListTest, RenameArchiveAndForgetEditTheStoredList) {
  ProjectListFixture t;
  const std::string root = t.f.temp.root() + "/app";
  ASSERT_TRUE(store::TouchRecent(root).has_value());
  store::FlushRecents();
  auto w = t.f.Connect();
  // Frame 0 is the hello and frame 1 the first state, so answers to commands start at frame 2.
  ASSERT_EQ(typeOf(w->Frame(1)), "state");

  w->Peer(R"({"cmd":"renameProject","root":")" + root + R"(","text":"  My App  "})");
  EXPECT_EQ(typeOf(w->Frame(2)), "recents");
  store::FlushRecents();
  ASSERT_TRUE(t.recent(root).has_value());
  EXPECT_EQ(t.recent(root)->Name, "My App");

  w->Peer(R"({"cmd":"archiveProject","root":")" + root + R"(","archived":true})");
  EXPECT_EQ(typeOf(w->Frame(3)), "recents");
  store::FlushRecents();
  EXPECT_TRUE(t.recent(root)->Archived);

  w->Peer(R"({"cmd":"forgetRecent","root":")" + root + R"("})");
  EXPECT_EQ(typeOf(w->Frame(4)), "recents");
  EXPECT_FALSE(t.recent(root).has_value());
  // One reload for each of the three successful edits.
  EXPECT_EQ(t.reloads, 3);
}

TEST(ProjectListTest, TheOnlyOpenProjectStaysOpen) {
  ProjectListFixture t;
  const std::string root = t.f.temp.root() + "/solo";
  t.open = {root};
  auto w = t.f.Connect();
  ASSERT_EQ(typeOf(w->Frame(1)), "state");
  // However the root is spelt, it is the open project.
  int frame = 2;
  // Each spelling uses two frames, the notice and then the recents: 2 and 3, 4 and 5, 6 and 7.
  for (const std::string& spelt : {root, root + "/", t.f.temp.root() + "/./solo"}) {
    SCOPED_TRACE(spelt);
    // Stored under the plain spelling each round, so the check at the end of the round shows that
    // the refusal came before any forgetting.
    ASSERT_TRUE(store::TouchRecents({root}).has_value());
    store::FlushRecents();
    w->Peer(R"({"cmd":"removeProject","root":")" + spelt + R"("})");
    base::Json n = parse(w->Frame(frame++));
    EXPECT_EQ(n["type"], "notice");
    EXPECT_EQ(n["error"], true);
    EXPECT_EQ(n["text"],
              "Could not remove solo: solo can't be removed: close another project first, or it "
              "would leave nothing open");
    EXPECT_EQ(typeOf(w->Frame(frame++)), "recents");
    EXPECT_TRUE(t.recent(root).has_value());
  }
  EXPECT_TRUE(t.closed.empty());
  EXPECT_EQ(t.reloads, 0);
}

TEST(ProjectListTest, RemovingAnOpenProjectClosesItFirst) {
  ProjectListFixture t;
  const std::string a = t.f.temp.root() + "/a", b = t.f.temp.root() + "/b";
  ASSERT_TRUE(store::TouchRecents({a, b}).has_value());
  store::FlushRecents();
  // Two open projects get past the rule that one must stay open.
  t.open = {a, b};
  auto w = t.f.Connect();
  ASSERT_EQ(typeOf(w->Frame(1)), "state");
  // The raw string adds a slash, so the window asks for "/a/" while the open root is "/a".
  w->Peer(R"({"cmd":"removeProject","root":")" + a + R"(/"})");
  EXPECT_EQ(typeOf(w->Frame(2)), "recents");
  // No trailing slash here: the close callback got the open project's own spelling.
  EXPECT_EQ(t.closed, std::vector<std::string>{a});
  EXPECT_FALSE(t.recent(a).has_value());
  EXPECT_TRUE(t.recent(b).has_value());
}

}  // namespace
}  // namespace quillmoor::server
