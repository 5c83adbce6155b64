// The file's damage and format rules, and the operations that change one
// task: assigning, moving, claiming, notes, branch and baton.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/fs.h"
#include "tasks/board_test_fixture.h"
#include "tasks/file_form.h"

namespace quillmoor::tasks {
namespace {

using namespace std::chrono_literals;
using testing::BoardTest;
using testing::kManager;
using testing::kWorker;

// The seed breaks the rules in several ways: no version, a repeated T7, the ids X and T0, keys in
// another case, an unknown key, and a next of 3 that lies below the highest id. What survives is
// T7 and T2, and next is lifted past 7, so the add gets T8 and stores 9.
TEST_F(BoardTest, LoadingRepairsIdsAndNext) {
  write(R"({"next": 3, "tasks": [
    {"id": "T7", "title": "a", "state": "planned"},
    {"id": "T7", "title": "dup", "state": "planned"},
    {"id": "X", "title": "x", "state": "planned"},
    {"id": "T0", "title": "zero", "state": "planned"},
    {"ID": "T2", "Title": "case", "state": "planned", "extra": [1]}
  ]})");
  EXPECT_EQ(ids(), (std::vector<std::string>{"T2", "T7"}));
  // Of two tasks with one id the first in the file wins; "dup" is dropped.
  EXPECT_EQ(board_->Get("T7").value().Title, "a");
  EXPECT_EQ(board_->Get("T2").value().Title, "case");
  EXPECT_EQ(add("next"), "T8");
  auto file = decodeBoard(read()).value();
  EXPECT_EQ(file.Version, 1);
  EXPECT_EQ(file.Next, 9);
  // T7 and T2 from the seed, plus the new T8.
  EXPECT_EQ(file.Tasks.size(), 3u);
}

// The clock stands at 1700000000 seconds, and the name of the file set aside ends in that time in
// nanoseconds.
TEST_F(BoardTest, DamagedFileIsSetAsideEvenByAListing) {
  write("this is not JSON");
  auto l = board_->List({});
  ASSERT_TRUE(l) << l.error().Text();
  EXPECT_TRUE(l->Tasks.empty());
  auto names = base::ReadDirNames(base::DirName(board_->Path())).value();
  std::string aside;
  for (const auto& n : names) {
    if (n.starts_with("tasks.json.corrupt-")) aside = n;
  }
  EXPECT_EQ(aside, "tasks.json.corrupt-1700000000000000000");
  ASSERT_EQ(logged_.size(), 1u);
  EXPECT_TRUE(logged_[0].starts_with("quillmoor: the task board file " + board_->Path() +
                                     " could not be read ("))
      << logged_[0];
  EXPECT_TRUE(logged_[0].ends_with("; it was moved to " + board_->Path() +
                                   ".corrupt-1700000000000000000 and the board starts empty"));
  // The listing leaves no file at the old path: starting empty does not mean writing an empty
  // board.
  EXPECT_FALSE(base::Stat(board_->Path()));

  // A wrong type counts as damage too; the next change writes a new file and
  // asks for the exclude entry again.
  write(R"({"version": 1, "next": "two", "tasks": []})");
  // Moving the clock on gives the second damaged file another time suffix than the first.
  clock_.Advance(1s);
  EXPECT_EQ(add("fresh"), "T1");
  // The single entry comes from the add; the listing above wrote no board and so asked for no
  // exclude entry.
  EXPECT_EQ(excluded_.size(), 1u);
}

// Reading and changing are refused with the same message, and the comparison of the whole text at
// the end shows that the refused add left the file as it was.
TEST_F(BoardTest, NewerFormatIsNeverWritten) {
  const std::string newer = R"({"version": 2, "next": 5, "tasks": []})";
  write(newer);
  const std::string want = "the task board at " + board_->Path() +
                           " was written by a newer Quillmoor (format 2, this one reads 1)";
  EXPECT_EQ(board_->List({}).error().Text(), want);
  EXPECT_EQ(board_->Add(kManager, NewTask{"x", "", "", ""}).error().Text(), want);
  EXPECT_EQ(read(), newer);
}

TEST_F(BoardTest, AssignMoveClaimNoteBranchBaton) {
  add("work", kManager, "worker");  // T1
  Assignee paneA{"p-a", "worker", "alpha"};
  Assignee paneB{"p-b", "worker", "beta"};

  auto a = board_->Assign(kManager, true, "T1", paneA).value();
  EXPECT_EQ(a.Kind, "assigned");
  // From holds the state before the change, while the task in the answer already carries the new
  // one.
  EXPECT_EQ(a.From, "planned");
  EXPECT_EQ(a.Task.State, "assigned");
  EXPECT_EQ(a.Task.History.back().What, "assigned the task to worker alpha");
  EXPECT_EQ(a.Overrode, "");

  const Actor paneAActor{"p-a", "worker", "alpha", false};
  move("T1", "in-progress", paneAActor);
  // Giving a task in progress to the pane that already has it takes nothing away, so no override
  // is reported.
  EXPECT_EQ(board_->Assign(kManager, true, "T1", paneA).value().Overrode, "");
  auto over = board_->Assign(kManager, true, "T1", paneB).value();
  // The override names the owner who lost the task, not the new one.
  EXPECT_EQ(over.Overrode, "worker alpha (pane p-a)");
  // Only a planned task turns into an assigned one; work under way keeps its state when it changes
  // hands.
  EXPECT_EQ(over.Task.State, "in-progress");
  // An assignee with a role but no pane opens the task to the whole role, and the former pane and
  // name must be cleared with it.
  auto toRole = board_->Assign(kManager, true, "T1", Assignee{"", "worker", ""}).value();
  EXPECT_EQ(toRole.Overrode, "worker beta (pane p-b)");
  EXPECT_EQ(toRole.Task.OwnerPane, "");
  EXPECT_EQ(toRole.Task.OwnerName, "");
  EXPECT_EQ(toRole.Task.History.back().What, "assigned the task to any worker");

  // A worker claims the role's task by starting it; the manager does not.
  add("second", kManager, "worker");  // T2
  // The manager's role is not the task's role, so the state moves but the owner pane stays empty.
  auto byManager = board_->SetState(kManager, true, "T2", "in-progress", "").value();
  EXPECT_FALSE(byManager.Claimed);
  EXPECT_EQ(byManager.Task.OwnerPane, "");
  add("third", kManager, "worker");  // T3
  // A note of blanks counts as no note here, whereas AddNote refuses one at the end of this test.
  auto claim = board_->SetState(kWorker, true, "T3", "in-progress", "  ").value();
  EXPECT_TRUE(claim.Claimed);
  EXPECT_EQ(claim.Task.OwnerPane, "p-w");
  EXPECT_EQ(claim.Task.OwnerName, "wally");
  EXPECT_EQ(claim.Note, "");
  EXPECT_TRUE(claim.Task.Notes.empty());
  EXPECT_EQ(claim.Task.History.back().What, "moved the task from planned to in-progress");

  auto review = board_->SetState(kWorker, true, "T3", "in-review", " ready ").value();
  EXPECT_EQ(review.Note, "ready");
  ASSERT_EQ(review.Task.Notes.size(), 1u);
  EXPECT_EQ(review.Task.Notes[0].Author, kWorker);

  // The claim above made this worker the owner, which was enough for in-review but is not enough
  // for done.
  EXPECT_EQ(board_->SetState(kWorker, true, "T3", "done", "").error().Text(),
            "moving T3 from in-review to done is for a manager or a reviewer or a tester; you are "
            "the owner of this task");

  auto br = board_->SetBranch(kWorker, true, "T3", " fix-auth ").value();
  EXPECT_EQ(br.Kind, "branch");
  EXPECT_EQ(br.Task.Branch, "fix-auth");
  EXPECT_EQ(br.Task.History.back().What, "set the branch to fix-auth");
  auto bt = board_->SetBaton(kWorker, true, "T3", "b-42").value();
  EXPECT_EQ(bt.Task.History.back().What, "pointed the task at baton b-42");

  move("T3", "cancelled");
  auto n = board_->AddNote(kWorker, "T3", "  late thought ").value();
  EXPECT_EQ(n.Kind, "noted");
  EXPECT_EQ(n.Note, "late thought");
  // A note adds no history event, so the newest event is still the cancelling move.
  EXPECT_EQ(n.Task.History.back().What, "moved the task from in-review to cancelled");
  EXPECT_EQ(board_->SetBranch(kWorker, true, "T3", "x").error().Text(),
            "T3 is cancelled; reopen it before changing it");
  EXPECT_EQ(board_->AddNote(kWorker, "T3", " ").error().Text(), "the note is empty");
}

// With 101 notes against a limit of 100, note 1 falls out. History gets "added the task" and then
// 50 branch events against a limit of 50, so the adding event falls out and b0 becomes the oldest.
// The notes use up no history, or b0 would not follow directly.
TEST_F(BoardTest, NotesAndHistoryKeepTheNewest) {
  add("busy");
  for (int i = 1; i <= 101; ++i) {
    ASSERT_TRUE(board_->AddNote(kManager, "T1", fmt::format("note {}", i)));
  }
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(board_->SetBranch(kManager, true, "T1", fmt::format("b{}", i)));
  }
  Task t = board_->Get("T1").value();
  ASSERT_EQ(t.Notes.size(), 100u);
  EXPECT_EQ(t.Notes.front().Text, "note 2");
  EXPECT_EQ(t.Notes.back().Text, "note 101");
  ASSERT_EQ(t.History.size(), 50u);
  EXPECT_EQ(t.History.front().What, "set the branch to b0");
}

}  // namespace
}  // namespace quillmoor::tasks
