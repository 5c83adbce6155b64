// The fixture the board's tests share: a project folder in a private
// temporary home, a board on a fake clock in UTC, and recorders for what the
// board logs and which checkouts it asks to exclude the board from.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/fs.h"
#include "tasks/board.h"
#include "testsupport/temp_state.h"

namespace quillmoor::tasks::testing {

inline const Actor kWorker{"p-w", "worker", "wally", false};
inline const Actor kManager{"p-m", "manager", "boss", false};

class BoardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    root_ = state_.root() + "/project";
    ASSERT_TRUE(base::MkdirAll(root_, 0755));
    board_ = std::make_unique<Board>(root_);
    board_->SetClock(&clock_);
    board_->SetLogf([this](const std::string& line) { logged_.push_back(line); });
    board_->SetExclude([this](const std::string& root) -> base::Result<bool> {
      excluded_.push_back(root);
      return true;
    });
  }

  std::string read() { return base::ReadFile(board_->Path()).value_or("<none>"); }
  void write(const std::string& bytes) {
    ASSERT_TRUE(base::MkdirAll(base::DirName(board_->Path()), 0700));
    ASSERT_TRUE(base::WriteFile(board_->Path(), bytes));
  }
  std::string add(const std::string& title, const Actor& by = kManager, std::string role = "") {
    auto c = board_->Add(by, NewTask{title, "", role, ""});
    EXPECT_TRUE(c) << c.error().Text();
    return c ? c->Task.ID : "";
  }
  void move(const std::string& id, std::string_view to, const Actor& by = UserActor(),
            std::string_view note = "") {
    auto c = board_->SetState(by, true, id, to, note);
    ASSERT_TRUE(c) << c.error().Text();
  }
  std::vector<std::string> ids(const Filter& f = {}) {
    std::vector<std::string> out;
    auto l = board_->List(f);
    EXPECT_TRUE(l) << l.error().Text();
    if (l) {
      for (const auto& t : l->Tasks) out.push_back(t.ID);
    }
    return out;
  }

  testsupport::TempState state_;
  base::FakeClock clock_;
  std::string root_;
  std::unique_ptr<Board> board_;
  std::vector<std::string> logged_;
  std::vector<std::string> excluded_;
};

}  // namespace quillmoor::tasks::testing
