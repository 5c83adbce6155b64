/*
 * Pins the move table row by row, the order in which the checks refuse, and the wording of every
 * refusal. Tasks start from taskIn and are then altered into unowned, role-owned or owner-created
 * ones, while the constant actors match or miss them by pane id and role. The ids in taskIn and in
 * the actors therefore belong together: changing one alone changes which capacities a test
 * exercises.
 */
#include "tasks/rules.h"

#include <gtest/gtest.h>

namespace quillmoor::tasks {
namespace {

// A task created by pane "c1" and, unless changed, owned by pane "o1" of the
// role "worker".
Task taskIn(std::string_view state) {
  Task t;
  t.ID = "T3";
  t.Title = "Fix it";
  t.State = std::string(state);
  // The creator shares the owner's role but not its pane, so on this claimed task the role alone
  // does not make it an owner.
  t.Creator = Actor{"c1", "worker", "creator", false};
  t.OwnerPane = "o1";
  t.OwnerRole = "worker";
  t.OwnerName = "owner";
  return t;
}

const Actor kBoss{"m1", "manager", "boss", false};
const Actor kOwner{"o1", "worker", "owner", false};
const Actor kCreator{"c1", "worker", "creator", false};
const Actor kReviewer{"r1", "reviewer", "rev", false};
const Actor kTester{"t1", "tester", "tes", false};
// The role "writer" grants nothing and the pane is neither creator nor owner, so this actor holds
// no capacity on a task from taskIn.
const Actor kStranger{"s1", "writer", "other", false};

TEST(MoveTable, EveryRowSaysWhoItIsFor) {
  // For every row: who may make it, and the exact refusal a pane with no
  // part in the task reads.
  struct Row {
    std::string from, to;
    std::string isFor;
    bool note;
  };
  // Typed out in full instead of derived from MoveTable(), so a change to the table has to be
  // repeated here on purpose. The review row reads "or a reviewer or a tester" because the last
  // capacity's own wording already contains an "or".
  const std::vector<Row> rows = {
      {"planned", "assigned", "a manager", false},
      {"planned", "in-progress", "a manager or the owner", false},
      {"planned", "blocked", "a manager or the owner", false},
      {"planned", "cancelled", "a manager or the creator", false},
      {"assigned", "planned", "a manager", false},
      {"assigned", "in-progress", "a manager or the owner", false},
      {"assigned", "blocked", "a manager or the owner", false},
      {"assigned", "cancelled", "a manager or the creator", false},
      {"in-progress", "in-review", "a manager or the owner", false},
      {"in-progress", "done", "a manager", false},
      {"in-progress", "blocked", "a manager or the owner", false},
      {"in-progress", "cancelled", "a manager or the creator", false},
      {"in-review", "in-progress", "a manager, the owner or a reviewer or a tester", true},
      {"in-review", "done", "a manager or a reviewer or a tester", false},
      {"in-review", "blocked", "a manager or the owner", false},
      {"in-review", "cancelled", "a manager or the creator", false},
      {"blocked", "planned", "a manager", false},
      {"blocked", "assigned", "a manager", false},
      {"blocked", "in-progress", "a manager or the owner", false},
      {"blocked", "cancelled", "a manager or the creator", false},
      {"done", "in-progress", "a manager", true},
      {"cancelled", "planned", "a manager", true},
  };
  // Rows are compared by index, so their order is tested too, and the sizes must match first to
  // keep MoveTable()[i] in range.
  ASSERT_EQ(MoveTable().size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    EXPECT_EQ(MoveTable()[i].From, r.from);
    EXPECT_EQ(MoveTable()[i].To, r.to);
    EXPECT_EQ(MoveTable()[i].NeedNote, r.note);
    // The task has an owner in every state, which lets the user's move to assigned pass the owner
    // check further down.
    Task t = taskIn(r.from);
    auto refused = CheckMove(r.to, kStranger, true, t, "why");
    // Stops the test if the move was allowed, since the next line reads an error that would not be
    // there.
    ASSERT_FALSE(refused) << r.from << " -> " << r.to;
    EXPECT_EQ(refused.error().Text(), "moving T3 from " + r.from + " to " + r.to + " is for " +
                                          r.isFor + "; you have no part in this task");
    // The user may make every move, given a note where one is needed.
    EXPECT_TRUE(CheckMove(r.to, UserActor(), true, t, "why")) << r.from << " -> " << r.to;
    if (r.note) {
      // Two spaces count as no note, because the note is trimmed before it is tested.
      EXPECT_EQ(CheckMove(r.to, UserActor(), true, t, "  ").error().Text(),
                "moving T3 from " + r.from + " to " + r.to +
                    " needs a note that says why: add -note <text>");
    } else {
      EXPECT_TRUE(CheckMove(r.to, UserActor(), true, t, ""));
    }
  }
}

// Each row names the rule it pins. Where a row breaks more than one rule, it also pins which check
// answers first: the stranger moving a done task to done reads "already done", not that it has no
// part in the task.
TEST(CheckMove, Refusals) {
  struct Case {
    std::string name;
    Actor actor;
    bool hasManager;
    Task task;
    std::string to, note;
    std::string want;  // empty: allowed
  };
  // Owned() looks at the pane and the role, so both must be cleared for the "has no owner"
  // refusal; the name has no say in it.
  Task unowned = taskIn("planned");
  unowned.OwnerPane.clear();
  unowned.OwnerRole.clear();
  unowned.OwnerName.clear();
  // With the role kept and the pane cleared the task is unclaimed, so any pane of the role
  // "worker" counts as its owner.
  Task roleOwned = taskIn("assigned");
  roleOwned.OwnerPane.clear();
  roleOwned.OwnerName.clear();
  // Gives one pane two capacities, owner (2) and creator (4), which the refusal joins as "the
  // owner and the creator". Neither is enough for in-progress to done, a move for the manager
  // alone.
  Task ownerIsCreator = taskIn("in-progress");
  ownerIsCreator.Creator = kOwner;
  // Used with hasManager both ways: the same pane may finish the task while there is no live
  // manager and may not once there is one.
  const Actor noRole{"n1", "", "plain", false};
  // Has the owner's role but another pane, so it may start the role-owned task and not the one
  // that o1 has claimed.
  const Actor otherWorker{"w2", "worker", "w2", false};
  const std::vector<Case> cases = {
      {"owner cannot finish", kOwner, true, taskIn("in-progress"), "done", "",
       "moving T3 from in-progress to done is for a manager; you are the owner of this task"},
      {"owner and creator", kOwner, true, ownerIsCreator, "done", "",
       "moving T3 from in-progress to done is for a manager; you are the owner and the creator of "
       "this task"},
      {"no part", kStranger, true, taskIn("in-progress"), "in-review", "",
       "moving T3 from in-progress to in-review is for a manager or the owner; you have no part "
       "in this task"},
      {"same state first", kStranger, true, taskIn("done"), "done", "", "T3 is already done"},
      {"not in the table", UserActor(), true, taskIn("done"), "planned", "",
       "T3 is done and cannot go straight to planned; from done it can go to in-progress"},
      {"planned to done", UserActor(), true, taskIn("planned"), "done", "",
       "T3 is planned and cannot go straight to done; from planned it can go to assigned, "
       "in-progress, blocked, cancelled"},
      {"reviewer without note", kReviewer, true, taskIn("in-review"), "in-progress", " ",
       "moving T3 from in-review to in-progress needs a note that says why: add -note <text>"},
      {"reviewer with note", kReviewer, true, taskIn("in-review"), "in-progress", "tests fail", ""},
      {"tester may finish a review", kTester, true, taskIn("in-review"), "done", "", ""},
      {"reviewer may not finish work in progress", kReviewer, true, taskIn("in-progress"), "done",
       "",
       "moving T3 from in-progress to done is for a manager; you are a reviewer or tester of "
       "this task"},
      {"unowned to assigned", UserActor(), true, unowned, "assigned", "",
       "T3 has no owner; `quillmoor task assign T3 <role|name|pane>` assigns it"},
      {"no role, no manager: acts as manager", noRole, false, taskIn("in-progress"), "done", "",
       ""},
      {"no role, live manager", noRole, true, taskIn("in-progress"), "done", "",
       "moving T3 from in-progress to done is for a manager; you have no part in this task"},
      {"manager role always", kBoss, true, taskIn("in-progress"), "done", "", ""},
      {"any pane of the owning role", otherWorker, true, roleOwned, "in-progress", "", ""},
      {"claimed: only the claiming pane", otherWorker, true, taskIn("assigned"), "in-progress", "",
       "moving T3 from assigned to in-progress is for a manager or the owner; you have no part "
       "in this task"},
      {"creator cancels", kCreator, true, taskIn("in-progress"), "cancelled", "", ""},
      {"reopen needs a note", kBoss, true, taskIn("cancelled"), "planned", "",
       "moving T3 from cancelled to planned needs a note that says why: add -note <text>"},
  };
  for (const auto& c : cases) {
    auto got = CheckMove(c.to, c.actor, c.hasManager, c.task, c.note);
    // An empty want marks an allowed move, so it must be told apart before any error text is read.
    if (c.want.empty()) {
      EXPECT_TRUE(got) << c.name << ": " << got.error().Text();
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Text(), c.want) << c.name;
    }
  }
}

// Offers come in table order. The unowned planned task loses "assigned" even for the user, because
// CheckMove refuses that move without an owner. In review, a reviewer gets only the two of the
// four moves whose rows carry the reviewer bit.
TEST(Moves, ListsOnlyWhatTheActorMay) {
  Task unowned = taskIn("planned");
  unowned.OwnerPane.clear();
  unowned.OwnerRole.clear();
  EXPECT_EQ(
      Moves(UserActor(), true, unowned),
      (std::vector<Allowed>{{"in-progress", false}, {"blocked", false}, {"cancelled", false}}));
  EXPECT_EQ(Moves(kReviewer, true, taskIn("in-review")),
            (std::vector<Allowed>{{"in-progress", true}, {"done", false}}));
  EXPECT_EQ(Moves(kStranger, true, taskIn("in-progress")), std::vector<Allowed>{});
  // The reopening move is listed although no note was given; its true flag says that one will be
  // needed.
  EXPECT_EQ(Moves(kBoss, true, taskIn("done")), (std::vector<Allowed>{{"in-progress", true}}));
}

TEST(Checks, PruneAssignEdit) {
  const Actor noRole{"n1", "", "plain", false};
  EXPECT_TRUE(CheckPrune(UserActor(), true));
  EXPECT_TRUE(CheckPrune(kBoss, true));
  EXPECT_TRUE(CheckPrune(noRole, false));
  EXPECT_EQ(CheckPrune(noRole, true).error().Text(), "only the manager role prunes the board");
  // The lack of a live manager helps only a pane without a role, so the worker is refused here
  // although noRole passed above with the same flag.
  EXPECT_EQ(CheckPrune(kOwner, false).error().Text(), "only the manager role prunes the board");

  EXPECT_TRUE(CheckAssign(kBoss, true, taskIn("in-progress")));
  EXPECT_EQ(CheckAssign(kOwner, true, taskIn("planned")).error().Text(),
            "only the manager role assigns tasks; ask the manager to assign T3");
  // The user has the manager's rights, so this refusal can come only from the closed state.
  EXPECT_EQ(CheckAssign(UserActor(), true, taskIn("cancelled")).error().Text(),
            "T3 is cancelled; reopen it before assigning it");

  // Owner and creator each pass on that one capacity. The reviewer's bit (8) lies outside the mask
  // of manager, owner and creator (1 + 2 + 4 = 7), so reviewing a task gives no right to edit it.
  EXPECT_TRUE(CheckEdit(kOwner, true, taskIn("in-progress")));
  EXPECT_TRUE(CheckEdit(kCreator, true, taskIn("in-progress")));
  EXPECT_EQ(CheckEdit(kReviewer, true, taskIn("in-progress")).error().Text(),
            "only the owner, the creator or the manager role may change T3");
  EXPECT_EQ(CheckEdit(UserActor(), true, taskIn("cancelled")).error().Text(),
            "T3 is cancelled; reopen it before changing it");
  EXPECT_EQ(CheckEdit(UserActor(), true, taskIn("done")).error().Text(),
            "T3 is done; reopen it before changing it");
}

TEST(Who, Sentences) {
  // 15 is 1 + 2 + 4 + 8, all four capacities at once. It shows the table order of the words, the
  // joining word ("or" for whom a move is for, "and" for what the actor is) and the two wordings
  // of the reviewer bit.
  EXPECT_EQ((Who{15}).String(), "a manager, the owner, the creator or a reviewer or a tester");
  EXPECT_EQ((Who{15}).held(),
            "you are a manager, the owner, the creator and a reviewer or tester of this task");
  // The empty set has a sentence of its own, since there would be no words to put after "you are".
  EXPECT_EQ((Who{0}).held(), "you have no part in this task");
}

}  // namespace
}  // namespace quillmoor::tasks
