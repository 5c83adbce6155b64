/*
 * Tests how artifacts::Root opens files under one folder and which reason it gives for each
 * request it refuses. The fixture builds a project folder with plain files, links, a FIFO and a
 * hard-linked file, then opens a Root on it. The tests call Open and turn the result into a short
 * reason through reasonOf. The swap tests also install hooks that change the folder around the
 * open, since Open walks the path again afterwards. The last tests cover the folders Root::New
 * refuses and the path helpers without a Root.
 */
#include "artifacts/root.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>

#include "base/fs.h"
#include "testsupport/temp_state.h"

namespace quillmoor::artifacts {
namespace {

// Folds a result into one word for the tables: "ok", the refusal's reason, or the text of an error
// that is no Refusal. The prefix on that last form keeps it from matching an expected reason, and
// the failure message then shows the real error.
std::string reasonOf(const base::Result<std::unique_ptr<File>>& r) {
  if (r) return "ok";
  const Refusal* ref = Refusal::Of(r.error());
  return ref ? ref->reason : "not a refusal: " + r.error().Text();
}

class RootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = state_.home() + "/proj";
    ASSERT_TRUE(base::MkdirAll(dir_ + "/a", 0700));
    ASSERT_TRUE(base::MkdirAll(dir_ + "/sub", 0700));
    ASSERT_TRUE(base::WriteFile(dir_ + "/b", "hello"));
    ASSERT_TRUE(base::WriteFile(dir_ + "/a/c", "in a"));
    ASSERT_TRUE(base::WriteFile(dir_ + "/hard", "two names"));
    // The second name lies outside the project folder but leads to the same file, which is what
    // the "hardlink" case needs. link(2) works only within one filesystem, so both folders must
    // share one.
    ASSERT_EQ(::link((dir_ + "/hard").c_str(), (state_.root() + "/hard-outside").c_str()), 0);
    // The two relative targets resolve from the folder that holds the link, so link and dirlink
    // stay inside the root while etclink leaves it. The table expects "link" for all three: where
    // a link leads makes no difference.
    ASSERT_EQ(::symlink("b", (dir_ + "/link").c_str()), 0);
    ASSERT_EQ(::symlink(".", (dir_ + "/dirlink").c_str()), 0);
    ASSERT_EQ(::symlink("/etc", (dir_ + "/etclink").c_str()), 0);
    // Nothing writes to this FIFO, so a plain blocking open for reading would hang the test
    // instead of failing it.
    ASSERT_EQ(::mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
    ASSERT_TRUE(base::WriteFile(dir_ + "/.env", "KEY=1"));
    ASSERT_TRUE(base::MkdirAll(dir_ + "/caf\xc3\xa9", 0700));
    ASSERT_TRUE(base::WriteFile(dir_ + "/caf\xc3\xa9/r\xc3\xa9sum\xc3\xa9.txt", "non-ascii"));
    auto root = Root::New(dir_);
    ASSERT_TRUE(root) << root.error().Text();
    root_ = std::move(*root);
  }

  // Members are destroyed in reverse order, so root_ goes before state_, under whose folders it
  // was opened.
  testsupport::TempState state_;
  std::string dir_;
  std::unique_ptr<Root> root_;
};

TEST_F(RootTest, RefusalTable) {
  std::string longName(255, 'n');
  // 15 components of 255 bytes, one of 254 and "x": 4,096 bytes exactly.
  std::string exact;
  // 15 × 256 = 3,840 bytes, then 254 + 2 make 4,096. That length still gets as far as the lookup
  // ("missing"), and one more byte is refused as "lexical".
  for (int i = 0; i < 15; ++i) exact += longName + "/";
  exact += std::string(254, 'n') + "/x";
  ASSERT_EQ(exact.size(), 4096u);
  std::string seps63, seps64;
  // seps63 has 63 separators and so 64 components, which is still looked up. seps64 puts one more
  // folder in front and is refused before any lookup.
  for (int i = 0; i < 63; ++i) seps63 += "d/";
  seps63 += "f";
  seps64 = "d/" + seps63;
  // The reason also shows which check answers first. a/.env does not exist and is still "denied",
  // so the name decides before the lookup; the bad\xff request is "missing", so bytes that are not
  // UTF-8 pass the lexical check. Some literals are split because a hex escape takes in every hex
  // digit after it: "\x01b" would be one escape, not a control byte and a "b".
  struct Case {
    std::string request;
    std::string reason;
  } cases[] = {
      {"b", "ok"},
      {"a/c", "ok"},
      {"a/../b", "ok"},
      {"./a//c/", "ok"},
      {"caf\xc3\xa9/r\xc3\xa9sum\xc3\xa9.txt", "ok"},
      {"", "outside"},
      {".", "outside"},
      {"..", "outside"},
      {"a/../..", "outside"},
      {"../x", "outside"},
      {"../proj/b", "outside"},
      {"/etc/passwd", "outside"},
      {"\\etc\\passwd", "outside"},
      {"C:/b", "outside"},
      {"etclink/hosts", "link"},
      {"link", "link"},
      {"dirlink/b", "link"},
      {"fifo", "not-regular"},
      {"sub", "not-regular"},
      {"b/x", "not-regular"},
      {"hard", "hardlink"},
      {".env", "denied"},
      {"a/.env", "denied"},
      {"nothing", "missing"},
      {"a/nothing/deeper", "missing"},
      {exact, "missing"},
      {exact + "y", "lexical"},
      {seps63, "missing"},
      {seps64, "lexical"},
      {std::string(256, 'n'), "lexical"},
      {"a/name.", "lexical"},
      {"a/name ", "lexical"},
      {"PROGRA~1/b", "lexical"},
      {"a\\c", "lexical"},
      {"a\x01"
       "b",
       "lexical"},
      {"a\x7f", "lexical"},
      {"a\xc2\x85", "lexical"},
      {"a\xe2\x80\xa8"
       "b",
       "lexical"},
      {"bad\xff"
       "byte",
       "missing"},
  };
  for (const auto& c : cases) {
    // Cut to 80 bytes because the longest requests run past 4,000.
    SCOPED_TRACE(c.request.substr(0, 80));
    auto f = root_->Open(c.request);
    EXPECT_EQ(reasonOf(f), c.reason);
    if (f) {
      EXPECT_TRUE((*f)->Close());
    }
  }
}

// A root given through a symlink keeps both spellings, Path() the resolved one and Given() the one
// passed in, and absolute requests may start with either.
TEST_F(RootTest, AbsoluteRequestsUnderEitherForm) {
  std::string via = state_.root() + "/via";
  ASSERT_EQ(::symlink(dir_.c_str(), via.c_str()), 0);
  auto root = Root::New(via);
  ASSERT_TRUE(root) << root.error().Text();
  EXPECT_EQ((*root)->Path(), *base::RealPath(dir_));
  EXPECT_EQ((*root)->Given(), via);
  EXPECT_EQ(reasonOf((*root)->Open(via + "/b")), "ok");
  EXPECT_EQ(reasonOf((*root)->Open(*base::RealPath(dir_) + "/a/c")), "ok");
  // The root itself is no file in it, with or without a trailing slash, just as "." is "outside"
  // in the table.
  EXPECT_EQ(reasonOf((*root)->Open(via)), "outside");
  EXPECT_EQ(reasonOf((*root)->Open(via + "/")), "outside");
  // This names a sibling whose name merely begins with the root's, so a bare prefix comparison
  // would let it through.
  EXPECT_EQ(reasonOf((*root)->Open(dir_ + "x/b")), "outside");
}

TEST_F(RootTest, ServedFileAndRefusalForms) {
  auto f = root_->Open("a/../b");
  ASSERT_TRUE(f) << f.error().Text();
  // Rel is the cleaned path: the "a/.." of the request is gone.
  EXPECT_EQ((*f)->Rel, "b");
  EXPECT_EQ((*f)->Size, 5);
  // Zeroed and longer than the five bytes read, so the rest terminates the string built from it
  // below.
  char buf[8] = {};
  EXPECT_EQ(::pread((*f)->fd(), buf, sizeof buf, 0), 5);
  EXPECT_EQ(std::string(buf), "hello");
  EXPECT_TRUE((*f)->Close());
  auto again = (*f)->Close();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "file already closed");
  EXPECT_TRUE(base::Is(again.error(), base::kErrClosed));

  auto refused = root_->Open("link");
  ASSERT_FALSE(refused);
  // The text is the same general one whatever the reason; "link" appears only in Refusal::reason.
  // Code that shows the error to a caller therefore does not tell why the file was refused.
  EXPECT_EQ(refused.error().Text(), "artifact unavailable");
  EXPECT_EQ(fmt::format("{}", refused.error()), "artifact unavailable");
  EXPECT_TRUE(base::Is(refused.error(), ErrUnavailable));
  EXPECT_EQ(Refusal::kJSON, "\"unavailable\"");
}

TEST_F(RootTest, FileSwappedBeforeTheOpenIsChanged) {
  ASSERT_TRUE(base::WriteFile(dir_ + "/swap", "first"));
  ASSERT_TRUE(base::WriteFile(dir_ + "/other", "second"));
  // Before the open, the open and the second walk both meet the new file.
  root_->beforeOpenForTests([&] { ASSERT_TRUE(base::Rename(dir_ + "/other", dir_ + "/swap")); });
  EXPECT_EQ(reasonOf(root_->Open("swap")), "ok");
  // Left in place, this hook would move "third" to swap before the open, and the rename in the
  // later hook would find no file called other.
  root_->beforeOpenForTests({});
  ASSERT_TRUE(base::WriteFile(dir_ + "/other", "third"));
  root_->afterOpenForTests([&] { ASSERT_TRUE(base::Rename(dir_ + "/other", dir_ + "/swap")); });
  // The descriptor holds "second" while the name now leads to "third", and the second walk notices
  // that they differ.
  EXPECT_EQ(reasonOf(root_->Open("swap")), "changed");
}

// Puts a link to a folder outside the root in place of a real folder at three moments. Swapped
// between the first walk and the open, the request ends as "outside"; with the link there from the
// start, or swapped in after the open, it ends as "link".
TEST_F(RootTest, FolderSwappedForALinkIsRefused) {
  ASSERT_TRUE(base::MkdirAll(dir_ + "/d\xc3\xa9", 0700));
  ASSERT_TRUE(base::WriteFile(dir_ + "/d\xc3\xa9/f", "inside"));
  ASSERT_TRUE(base::MkdirAll(state_.root() + "/away", 0700));
  ASSERT_TRUE(base::WriteFile(state_.root() + "/away/f", "outside"));
  root_->beforeOpenForTests([&] {
    ASSERT_TRUE(base::Rename(dir_ + "/d\xc3\xa9", dir_ + "/gone"));
    ASSERT_EQ(::symlink((state_.root() + "/away").c_str(), (dir_ + "/d\xc3\xa9").c_str()), 0);
  });
  EXPECT_EQ(reasonOf(root_->Open("d\xc3\xa9/f")), "outside");
  root_->beforeOpenForTests({});
  // The hook is cleared, but the link it made is still there, so the first walk meets it.
  EXPECT_EQ(reasonOf(root_->Open("d\xc3\xa9/f")), "link");
  // Swapped back after the open: the second walk meets the link.
  ASSERT_TRUE(base::Remove(dir_ + "/d\xc3\xa9"));
  ASSERT_TRUE(base::Rename(dir_ + "/gone", dir_ + "/d\xc3\xa9"));
  EXPECT_EQ(reasonOf(root_->Open("d\xc3\xa9/f")), "ok");
  root_->afterOpenForTests([&] {
    ASSERT_TRUE(base::Rename(dir_ + "/d\xc3\xa9", dir_ + "/gone"));
    ASSERT_EQ(::symlink((state_.root() + "/away").c_str(), (dir_ + "/d\xc3\xa9").c_str()), 0);
  });
  EXPECT_EQ(reasonOf(root_->Open("d\xc3\xa9/f")), "link");
}

TEST_F(RootTest, DeviceFileIsNotRegular) {
  // Making a device node usually needs privileges, so an ordinary user's run skips the test rather
  // than failing it.
  if (::mknod((dir_ + "/null").c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0) {
    GTEST_SKIP() << "cannot make a device file here";
  }
  EXPECT_EQ(reasonOf(root_->Open("null")), "not-regular");
}

// Once the root is closed, even a file that exists is "missing", and a second Close reports an
// error as File's does.
TEST_F(RootTest, ClosedRootRefusesAsMissing) {
  EXPECT_TRUE(root_->Close());
  EXPECT_EQ(reasonOf(root_->Open("b")), "missing");
  auto again = root_->Close();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "file already closed");
}

// The home directory is refused as a root although a folder below it is accepted, as SetUp shows.
TEST_F(RootTest, NewRootRefusals) {
  struct Case {
    std::string path;
    std::string text;
  } cases[] = {
      {"", "artifacts: a root must be an absolute directory"},
      {"proj", "artifacts: a root must be an absolute directory"},
      {"/", "artifacts: / is not a safe root: a filesystem or drive root"},
      {state_.home(), "artifacts: " + state_.home() +
                          " is not a safe root: the home directory or a folder above it"},
      {dir_ + "/b", dir_ + "/b is not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = Root::New(c.path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.text);
  }
  // Checked by kind rather than by text.
  auto missing = Root::New(dir_ + "/none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::IsNotExist(missing.error()));
}

// under gives "" both for the root itself and for a path outside it, so callers cannot tell these
// apart by the result. It compares whole components and minds case. checkLexical lets "." and ".."
// pass; refusing a climb out of the root is left to other checks.
TEST(Lexical, UnderAndNameRules) {
  EXPECT_EQ(under("/r", "/r/a"), "a");
  EXPECT_EQ(under("/r/", "/r/a/b"), "a/b");
  EXPECT_EQ(under("/r", "/r"), "");
  EXPECT_EQ(under("/r", "/rx/a"), "");
  EXPECT_EQ(under("/r", "/R/a"), "");
  EXPECT_EQ(under("/", "/a"), "a");
  EXPECT_FALSE(checkLexical(""));
  EXPECT_TRUE(checkLexical("a/./b/.."));
  EXPECT_FALSE(checkLexical("a~1b"));
  EXPECT_TRUE(checkLexical("a~b"));
  EXPECT_TRUE(cleanChars("\xff\xfe"));
  EXPECT_FALSE(cleanChars("a\xe2\x80\xa9"));
}

}  // namespace
}  // namespace quillmoor::artifacts
