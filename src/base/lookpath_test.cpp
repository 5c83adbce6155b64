/*
 * Checks program lookup against a small tree of real files. The fixture creates an executable, a
 * plain file and a folder under bin, puts further programs under proj, and makes proj the current
 * folder, so a lookup that honoured relative entries would find them.
 */
#include "base/lookpath.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/fs.h"
#include "testsupport/temp_state.h"

namespace quillmoor::base {
namespace {

class LookPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = testsupport::MakeTempDir("lookpath");
    ASSERT_TRUE(MkdirAll(root_ + "/bin", 0700));
    ASSERT_TRUE(MkdirAll(root_ + "/proj/sub", 0700));
    // A folder with its execute bits set, so that permission bits alone cannot rule it out.
    ASSERT_TRUE(MkdirAll(root_ + "/bin/dir-tool", 0700));
    file("bin/tool", 0755);
    file("bin/plain", 0644);
    file("proj/tool2", 0755);
    file("proj/sub/tool3", 0755);
    char buf[4096];
    ASSERT_NE(::getcwd(buf, sizeof buf), nullptr);
    old_cwd_ = buf;
    ASSERT_EQ(::chdir((root_ + "/proj").c_str()), 0);
  }
  // Steps out of the temporary tree before deleting it, since the working folder belongs to the
  // whole process and later tests need a valid one.
  void TearDown() override {
    EXPECT_EQ(::chdir(old_cwd_.c_str()), 0);
    (void)RemoveAll(root_);
  }
  // The separate Chmod makes the mode exact whatever the umask does to new files.
  void file(const std::string& rel, mode_t mode) {
    ASSERT_TRUE(WriteFile(root_ + "/" + rel, "#!/bin/sh\n", mode));
    ASSERT_TRUE(Chmod(root_ + "/" + rel, mode));
  }

  std::string root_, old_cwd_;
};

TEST_F(LookPathTest, SearchesAbsoluteFoldersOnly) {
  const std::string bin = root_ + "/bin";
  EXPECT_EQ(LookPathIn("tool", bin).value_or(""), bin + "/tool");
  EXPECT_EQ(LookPathIn("tool", "/nonexistent:" + bin).value_or(""), bin + "/tool");
  // A program in the current folder is never picked up through an empty,
  // "." or relative entry.
  EXPECT_FALSE(LookPathIn("tool2", ""));
  EXPECT_FALSE(LookPathIn("tool2", ":" + bin));
  EXPECT_FALSE(LookPathIn("tool2", ".:" + bin));
  EXPECT_FALSE(LookPathIn("tool3", "sub"));
  EXPECT_FALSE(LookPathIn("plain", bin));     // not executable
  EXPECT_FALSE(LookPathIn("dir-tool", bin));  // a folder
  EXPECT_FALSE(LookPathIn("", bin));
}

TEST_F(LookPathTest, NameWithSlashIsCheckedAsGiven) {
  EXPECT_EQ(LookPathIn(root_ + "/bin/tool", "").value_or(""), root_ + "/bin/tool");
  // A name with a slash skips the search, so a relative path works even with an empty list and
  // comes back unchanged.
  EXPECT_EQ(LookPathIn("./tool2", "").value_or(""), "./tool2");
  EXPECT_FALSE(LookPathIn(root_ + "/bin/plain", ""));
  auto err = LookPathIn("nope", root_ + "/bin");
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Text(), "exec: \"nope\": executable file not found in $PATH");
}

}  // namespace
}  // namespace quillmoor::base
