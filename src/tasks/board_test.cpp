/*
 * Checks the board as a whole: the first write and the exact file it gives, refusals that leave
 * the disk alone, the size limit, the giving out of ids, pruning, and listing and counting. The
 * tests go through the public operations and compare answers with the file's own text. Where a
 * state would be slow or awkward to reach by operations, a BoardFile is built by hand and written
 * through encodeBoard. Ages come from moving clock_ on, not from waiting.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "base/fs.h"
#include "tasks/board_test_fixture.h"
#include "tasks/file_form.h"

namespace quillmoor::tasks {
namespace {

using namespace std::chrono_literals;
using testing::BoardTest;
using testing::kManager;
using testing::kWorker;

TEST_F(BoardTest, EmptyBoardThenFirstAdd) {
  auto l = board_->List({});
  ASSERT_TRUE(l);
  EXPECT_TRUE(l->Tasks.empty());
  EXPECT_EQ(l->Hidden, 0);
  EXPECT_EQ(board_->Count(kWorker).value().Phrase(), "the board has no open tasks");
  EXPECT_EQ(board_->Get("T1").error().Text(),
            "no task T1 on this project's board; `quillmoor task list -state all` lists them");
  // Three reads have gone by and there is still no file to examine.
  EXPECT_EQ(board_->Stamp(), "none");
  EXPECT_FALSE(base::IsDir(root_ + "/.quillmoor")) << "reading created the folder";

  // The input is untidy on purpose: runs of white space in the title become one blank, the body is
  // trimmed and the role is put in lower case.
  auto c = board_->Add(kWorker, NewTask{"Fix  the\ntoken refresh", " body ", "Worker", ""});
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->Kind, "added");
  EXPECT_EQ(c->Task.ID, "T1");
  EXPECT_EQ(c->Task.Title, "Fix the token refresh");
  EXPECT_EQ(c->Task.OwnerRole, "worker");
  EXPECT_EQ(c->Task.State, "planned");
  ASSERT_EQ(c->Task.History.size(), 1u);
  EXPECT_EQ(c->Task.History[0].What, "added the task");
  EXPECT_EQ(excluded_, std::vector<std::string>{root_});

  // Pins the stored form byte by byte: empty fields such as branch, notes and owner pane are left
  // out, next is already 2, and no newline follows the last brace.
  EXPECT_EQ(read(),
            "{\n"
            "  \"version\": 1,\n"
            "  \"next\": 2,\n"
            "  \"tasks\": [\n"
            "    {\n"
            "      \"id\": \"T1\",\n"
            "      \"title\": \"Fix the token refresh\",\n"
            "      \"body\": \"body\",\n"
            "      \"ownerRole\": \"worker\",\n"
            "      \"creator\": {\n"
            "        \"pane\": \"p-w\",\n"
            "        \"role\": \"worker\",\n"
            "        \"name\": \"wally\"\n"
            "      },\n"
            "      \"state\": \"planned\",\n"
            "      \"history\": [\n"
            "        {\n"
            "          \"actor\": {\n"
            "            \"pane\": \"p-w\",\n"
            "            \"role\": \"worker\",\n"
            "            \"name\": \"wally\"\n"
            "          },\n"
            "          \"time\": \"2023-11-14T22:13:20Z\",\n"
            "          \"what\": \"added the task\"\n"
            "        }\n"
            "      ],\n"
            "      \"created\": \"2023-11-14T22:13:20Z\",\n"
            "      \"updated\": \"2023-11-14T22:13:20Z\"\n"
            "    }\n"
            "  ]\n"
            "}");
  struct stat st {};
  ASSERT_EQ(::stat(board_->Path().c_str(), &st), 0);
  // File and folders are open to their owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((root_ + "/.quillmoor").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((root_ + "/.quillmoor/team").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Later writes do not look at the exclude file again.
  add("second");
  EXPECT_EQ(excluded_.size(), 1u);
}

// Covers three ways to write nothing: input refused before the file is read, an id that is not
// found, and a prune with nothing to remove. The last two get as far as reading the board, and
// even they must not create its folder.
TEST_F(BoardTest, RefusedChangeOnANewProjectLeavesNothing) {
  EXPECT_EQ(board_->Add(kWorker, NewTask{"  ", "", "", ""}).error().Text(), "the title is empty");
  EXPECT_EQ(board_->SetState(kWorker, true, "T1", "done", "").error().Text(),
            "no task T1 on this project's board; `quillmoor task list -state all` lists them");
  EXPECT_EQ(board_->Prune(kManager, true, 0).value(), 0);
  EXPECT_FALSE(base::IsDir(root_ + "/.quillmoor"));
}

TEST_F(BoardTest, FullBoardDropsOldestFinishedElseRefusesAndWritesNothing) {
  BoardFile f;
  // The ids run from T1 to T2000, so the next one is T2001.
  f.Next = kMaxTasks + 1;
  for (int i = 1; i <= kMaxTasks; ++i) {
    Task t;
    t.ID = fmt::format("T{}", i);
    t.Title = "t";
    t.State = "planned";
    // All tasks share one time, so that the tie rule decides further down.
    t.Updated = base::Time::FromSysUTC(clock_.Now());
    f.Tasks.push_back(t);
  }
  write(encodeBoard(f));
  const std::string before = read();

  auto refused = board_->Add(kManager, NewTask{"one more", "", "", ""});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(),
            "the board holds 2000 tasks, all of them open, which is the most it takes; finish or "
            "cancel some, then `quillmoor task prune` removes old finished ones");
  // The refusal must leave the same bytes, not just the same number of tasks.
  EXPECT_EQ(read(), before);

  // Two finished tasks changed at the same time: the lower id goes first;
  // one changed earlier goes before both.
  f.Tasks[9].State = "done";
  // Index 4 is T5, index 9 above is T10 and index 1999 below is T2000.
  f.Tasks[4].State = "cancelled";
  f.Tasks[1999].State = "done";
  // A minute older than the rest, so T2000 goes first in spite of its high number.
  f.Tasks[1999].Updated.unix_sec -= 60;
  write(encodeBoard(f));
  // This add pushes out T2000 and takes T2001; the next finds T5 and T10 tied, pushes out T5 and
  // takes T2002. One out for one in keeps the board at 2000.
  ASSERT_TRUE(board_->Add(kManager, NewTask{"first", "", "", ""}));
  ASSERT_TRUE(board_->Add(kManager, NewTask{"second", "", "", ""}));
  auto all = board_->List(Filter{.All = true}).value();
  ASSERT_EQ(all.Tasks.size(), 2000u);
  std::set<std::string> have;
  for (const auto& t : all.Tasks) have.insert(t.ID);
  EXPECT_FALSE(have.contains("T2000"));
  EXPECT_FALSE(have.contains("T5"));
  EXPECT_TRUE(have.contains("T10"));
  EXPECT_TRUE(have.contains("T2001"));
  EXPECT_TRUE(have.contains("T2002"));
}

// Pruning removes the two highest ids, T40 and T41. The next add must still give T42, from the
// stored next, and not T40, counted from the highest task left.
TEST_F(BoardTest, IdsAreNeverReusedAfterPrune) {
  for (int i = 0; i < 41; ++i) add("task");
  ASSERT_EQ(board_->Get("T41").value().Title, "task");
  move("T41", "cancelled");
  move("T40", "cancelled");
  // Prune with 0 days takes only tasks changed before the present instant, so time has to pass
  // after the cancelling.
  clock_.Advance(1s);
  EXPECT_EQ(board_->Prune(kManager, true, 0).value(), 2);
  EXPECT_EQ(add("after"), "T42");
  EXPECT_FALSE(board_->Get("T41"));
}

// When pruning starts, T1 was last changed 49 hours ago and T3 one hour ago. So 3 days removes
// nothing, 1 day removes T1, and 0 days removes T3; T2 is open and stays whatever its age.
TEST_F(BoardTest, PruneRules) {
  add("old done");     // T1
  add("old open");     // T2
  add("recent done");  // T3
  move("T1", "cancelled");
  clock_.Advance(48h);
  move("T3", "cancelled");
  clock_.Advance(1h);
  const std::string before = read();
  const std::string stamp = board_->Stamp();
  EXPECT_EQ(board_->Prune(kManager, true, 3).value(), 0);
  EXPECT_EQ(read(), before);
  // The stamp includes the modification time, so it would show a rewrite with identical content,
  // which comparing the text cannot.
  EXPECT_EQ(board_->Stamp(), stamp) << "a prune that removed nothing rewrote the file";
  EXPECT_EQ(board_->Prune(kManager, true, 1).value(), 1);
  EXPECT_EQ(ids(Filter{.All = true}), (std::vector<std::string>{"T2", "T3"}));
  EXPECT_EQ(board_->Prune(kManager, true, 0).value(), 1);
  EXPECT_EQ(ids(Filter{.All = true}), (std::vector<std::string>{"T2"}));
  EXPECT_EQ(board_->Prune(kManager, true, -1).error().Text(), "the age in days cannot be negative");
  EXPECT_EQ(board_->Prune(kWorker, true, 0).error().Text(),
            "only the manager role prunes the board");
  // So many days cannot be turned into seconds in 64 bits; the answer is 0 removed, not an error
  // or a wrapped cutoff.
  EXPECT_EQ(board_->Prune(kManager, true, INT64_MAX).value(), 0);
}

TEST_F(BoardTest, ListOrderAndFilters) {
  // File order T10 before T2: the listing is in id number order.
  BoardFile f;
  f.Next = 11;
  auto mk = [&](std::string id, std::string state, std::string role, std::string pane) {
    Task t;
    t.ID = std::move(id);
    t.Title = "t";
    t.State = std::move(state);
    t.OwnerRole = std::move(role);
    t.OwnerPane = std::move(pane);
    return t;
  };
  // Two finished tasks, T3 and T5, and four open ones; T4 has the worker role but belongs to
  // another pane.
  f.Tasks = {mk("T10", "planned", "worker", ""), mk("T2", "in-progress", "worker", "p-w"),
             mk("T3", "done", "worker", ""),     mk("T4", "assigned", "worker", "p-other"),
             mk("T5", "cancelled", "", ""),      mk("T6", "planned", "reviewer", "")};
  write(encodeBoard(f));

  auto plain = board_->List({}).value();
  EXPECT_EQ(plain.Hidden, 2);
  EXPECT_EQ(ids(), (std::vector<std::string>{"T2", "T4", "T6", "T10"}));
  EXPECT_EQ(ids(Filter{.All = true}),
            (std::vector<std::string>{"T2", "T3", "T4", "T5", "T6", "T10"}));
  auto done = board_->List(Filter{.State = "done"}).value();
  // Asking for a state by name hides nothing, though T5 is finished and not listed.
  EXPECT_EQ(done.Hidden, 0);
  ASSERT_EQ(done.Tasks.size(), 1u);
  EXPECT_EQ(done.Tasks[0].ID, "T3");
  EXPECT_EQ(ids(Filter{.Role = "reviewer"}), (std::vector<std::string>{"T6"}));
  // Still 2, although neither finished task has the reviewer role: Hidden ignores the role filter.
  EXPECT_EQ(board_->List(Filter{.Role = "reviewer"}).value().Hidden, 2);
  // T2 is the worker's by its pane and T10 by its role, as no pane holds it; T4 has the right role
  // but another pane's name on it.
  EXPECT_EQ(ids(Filter{.Mine = true, .Me = kWorker}), (std::vector<std::string>{"T2", "T10"}));
  EXPECT_EQ(ids(Filter{.Mine = true, .Me = UserActor()}), std::vector<std::string>{});

  auto counts = board_->Count(kWorker).value();
  // Open are T2, T4, T6 and T10. T2 and T10 are the worker's, T2 is the one in progress and T10
  // the unclaimed one. T6 has no pane but does have a role, so nothing counts as unassigned.
  EXPECT_EQ(counts, (Counts{.Total = 4, .Mine = 2, .MineActive = 1, .Unclaimed = 1}));
}

}  // namespace
}  // namespace quillmoor::tasks
