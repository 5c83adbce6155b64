/*
 * Runs HandleClose against a Model built from plain closures over three named panes, with a real
 * Loop behind it, and checks both the answer and which panes were closed. Every row of the first
 * test gets its own Loop and Panes, so a close in one row can't change the next. The second test
 * covers the Finished request and then the same handler after the loop is closed.
 */
#include <gtest/gtest.h>

#include <set>

#include "hooks/api.h"
#include "server/loop.h"
#include "server/server.h"

namespace quillmoor::server {
namespace {

// A model of three panes: "idle" (finished), "busy" and "locked".
struct Panes {
  std::set<std::string> open{"idle", "busy", "locked"};
  std::vector<std::string> closed;
  std::string kept;  // the pane close_finished_panes was told to leave open
  Loop* loop = nullptr;
  bool all_on_loop = true;

  // The closures hold this, so the Panes must outlive the Model, and loop must be set before
  // pane_exists is called.
  Model Make() {
    Model m;
    // Latches: a single call away from the loop leaves the flag false for good.
    auto on_loop = [this] { all_on_loop = all_on_loop && loop->OnLoop(); };
    m.pane_exists = [this, on_loop](const std::string& p) {
      on_loop();
      return open.contains(p);
    };
    m.pane_locked = [](const std::string& p) { return p == "locked"; };
    m.pane_finished = [](const std::string& p) { return p == "idle"; };
    m.close_pane = [this](const std::string& p) {
      closed.push_back(p);
      return open.erase(p) > 0;
    };
    m.close_finished_panes = [this](const std::string& asking) {
      kept = asking;
      // Fixed numbers, not worked out from open; the second test looks for them unchanged in the
      // reply.
      return Model::ClosedPanes{2, 1, 1};
    };
    return m;
  }
};

TEST(CloseHandlerTest, Outcomes) {
  struct Case {
    hooks::CloseRequest req;
    std::string error;  // empty: closed
  } cases[] = {
      {{.Pane = "me", .Target = "idle"}, ""},
      {{.Pane = "me", .Target = "busy"},
       "pane \"busy\" is still working; pass -force to close it anyway, or wait until it is idle"},
      {{.Pane = "me", .Target = "busy", .Force = true}, ""},
      {{.Pane = "me", .Target = "locked", .Force = true},
       "pane \"locked\" is locked, so it can't be closed; -force does not override a lock. Ask "
       "the user to unlock it"},
      {{.Pane = "me", .Target = "gone"}, "no pane \"gone\" is open here"},
      {{.Pane = "me", .Target = "me"},
       "a pane can't close itself this way; end the turn or ask the user to close it"},
  };
  // "me" is not in open, yet its row expects the self-close error and not "no pane", so that check
  // has to come before the lookup.
  for (const auto& c : cases) {
    Loop loop;
    Panes panes;
    panes.loop = &loop;
    Model m = panes.Make();
    auto r = HandleClose(loop, m, c.req);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.req.Target << ": " << r.error().Text();
      EXPECT_TRUE(r->Closed);
      EXPECT_EQ(panes.closed, std::vector<std::string>{c.req.Target});
    } else {
      ASSERT_FALSE(r.has_value()) << c.req.Target;
      EXPECT_EQ(r.error().Text(), c.error);
      EXPECT_TRUE(panes.closed.empty());
    }
    EXPECT_TRUE(panes.all_on_loop);
  }
}

TEST(CloseHandlerTest, FinishedIgnoresTheTargetAndAClosedLoopRefuses) {
  Loop loop;
  Panes panes;
  panes.loop = &loop;
  Model m = panes.Make();
  // Target equals Pane here, which a plain close refuses, as the last row above shows.
  auto r = HandleClose(loop, m, {.Pane = "me", .Target = "me", .Finished = true});
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->Closed);
  EXPECT_EQ(r->Panes, 2);
  EXPECT_EQ(r->Tabs, 1);
  EXPECT_EQ(r->Locked, 1);
  EXPECT_EQ(panes.kept, "me");  // the asking pane is left out of the finished ones
  loop.Close();
  auto shut = HandleClose(loop, m, {.Pane = "me", .Target = "idle"});
  ASSERT_FALSE(shut.has_value());
  EXPECT_EQ(shut.error().Text(), "the workspace is shutting down");
  EXPECT_TRUE(panes.closed.empty());
}

}  // namespace
}  // namespace quillmoor::server
