// A working directory of the tools' own for each test, inside a temporary
// home, with helpers to lay out files and links in it.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "base/fs.h"
#include "chat/tool/tools.h"
#include "testsupport/temp_state.h"

namespace quillmoor::chat::tool {

class ToolTest : public ::testing::Test {
 protected:
  ToolTest() {
    outside_ = state_.root() + "/outside";
    dir_ = state_.root() + "/work";
    EXPECT_TRUE(base::MkdirAll(dir_, 0755));
    EXPECT_TRUE(base::MkdirAll(outside_, 0755));
    auto r = Root::Make(dir_);
    EXPECT_TRUE(r) << r.error().Text();
    root_ = *r;
    dir_ = root_->Dir();  // with the temporary folder's links resolved
    outside_ = *base::RealPath(outside_);
  }

  // Writes rel under the working directory, parents made.
  std::string put(const std::string& rel, const std::string& data) {
    std::string p = dir_ + "/" + rel;
    EXPECT_TRUE(base::MkdirAll(base::DirName(p), 0755));
    EXPECT_TRUE(base::WriteFile(p, data));
    return p;
  }
  void link(const std::string& target, const std::string& rel) {
    std::string p = dir_ + "/" + rel;
    EXPECT_TRUE(base::MkdirAll(base::DirName(p), 0755));
    ASSERT_EQ(::symlink(target.c_str(), p.c_str()), 0) << p;
  }
  std::string read(const std::string& rel) {
    auto r = base::ReadFile(dir_ + "/" + rel);
    return r ? *r : "<" + r.error().Text() + ">";
  }
  // Runs a tool; the text, or "error: " and the error's text.
  std::string run(Tool& t, const std::string& args, std::stop_token stop = {}) {
    auto r = t.Run(stop, args);
    return r ? *r : "error: " + r.error().Text();
  }

  testsupport::TempState state_;
  std::string dir_, outside_;
  std::shared_ptr<const Root> root_;
};

}  // namespace quillmoor::chat::tool
