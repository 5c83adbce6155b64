/*
 * Checks how paths are confined to a root, using real files, links and folders laid out by the
 * fixture, then the text helpers the tools share. Resolve settles a name to a location, and Open
 * has to reach the same verdict again by itself, because the tree can change between the two
 * calls. The swap tests move a folder away, put a link in its place and then undo it, so both
 * passes of their loop start from the same tree. Later tests cover size formatting, binary
 * detection, UTF-16 reading and argument decoding.
 */
#include "chat/tool/root.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "chat/tool/tool_fixture_test.h"

namespace quillmoor::chat::tool {
namespace {

using namespace std::string_literals;

using RootTest = ToolTest;

// The verdict follows the real location, not the spelling: an absolute path through outside_/in is
// accepted because that link leads back into dir_, while the plain name "etc" is refused. A file
// that does not exist yet, such as new/file.txt, still resolves, since a tool may be about to
// create it.
TEST_F(RootTest, ResolvesPathsInsideAndRefusesTheRest) {
  put("a.txt", "a");
  put("sub/b.txt", "b");
  link("/etc", "etc");
  // Neither target exists, so the link's text has to decide. The one aimed outside is refused; the
  // one aimed inside is expected back under the link's own name.
  link(outside_ + "/missing", "dangling_out");
  link(dir_ + "/not_yet", "dangling_in");
  // These two links point at each other and never settle on a location; that counts as outside,
  // not as an error of its own.
  link("loop2", "loop1");
  link("loop1", "loop2");
  ASSERT_EQ(::symlink(dir_.c_str(), (outside_ + "/in").c_str()), 0);
  const std::string out = ": path is outside the pane's working directory";
  struct Case {
    std::string path, want;  // want: the resolved path, or the error's text
  } cases[] = {
      {"", dir_},
      {"   ", dir_},
      {".", dir_},
      {" . ", dir_},
      {"a.txt", dir_ + "/a.txt"},
      {"sub/../a.txt", dir_ + "/a.txt"},
      {"sub//b.txt", dir_ + "/sub/b.txt"},
      {"new/file.txt", dir_ + "/new/file.txt"},
      {dir_ + "/sub/b.txt", dir_ + "/sub/b.txt"},
      {"../x", "../x" + out},
      {"/etc/passwd", "/etc/passwd" + out},
      {"etc/passwd", "etc/passwd" + out},
      {"etc", "etc" + out},
      {"dangling_out", "dangling_out" + out},
      {"dangling_in", dir_ + "/dangling_in"},
      {outside_ + "/in/a.txt", dir_ + "/a.txt"},
      {"loop1", "loop1" + out},
  };
  for (const auto& c : cases) {
    auto r = root_->Resolve(c.path);
    // One column holds either outcome, so an unexpected error shows its text in the mismatch.
    EXPECT_EQ(r ? *r : r.error().Text(), c.want) << "path " << c.path;
    if (!r) {
      EXPECT_TRUE(base::Is(r.error(), kErrOutside)) << c.path;
    }
  }
  // Resolve takes a blank path as the working directory, but ResolveFile needs a file to be named
  // and refuses it.
  auto none = root_->ResolveFile("  ");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "path is required");
}

// "/" already ends in a slash, so a containment check that adds another would compare against "//"
// and miss /etc/passwd.
TEST_F(RootTest, TheFileSystemRootHoldsEveryAbsolutePath) {
  auto r = Root::Make("/");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->Dir(), "/");
  EXPECT_EQ(*(*r)->Resolve("/etc/passwd"), "/etc/passwd");
  EXPECT_EQ((*r)->Rel("/etc/passwd"), "etc/passwd");
  EXPECT_EQ((*r)->Rel("/"), ".");
}

TEST_F(RootTest, MakingTheRoot) {
  std::string file = put("f", "x");
  struct Case {
    std::string dir, want;
  } cases[] = {
      {"", "no working directory for the tools"},
      {" \t ", "no working directory for the tools"},
      {dir_ + "/missing",
       "working directory: stat " + dir_ + "/missing: no such file or directory"},
      {file, "working directory " + file + " is not a directory"},
  };
  for (const auto& c : cases) {
    auto r = Root::Make(c.dir);
    ASSERT_FALSE(r) << c.dir;
    EXPECT_EQ(r.error().Text(), c.want);
  }
  // A relative directory is taken from the current one, links resolved.
  ASSERT_EQ(::symlink(dir_.c_str(), (outside_ + "/ln").c_str()), 0);
  // The current directory belongs to the whole process, so it is put back before the result is
  // checked; a failed check then cannot leave later tests in outside_. Dir() must be absolute by
  // that time.
  char cwd[4096];
  ASSERT_TRUE(::getcwd(cwd, sizeof cwd));
  ASSERT_EQ(::chdir(outside_.c_str()), 0);
  auto r = Root::Make("ln");
  ASSERT_EQ(::chdir(cwd), 0);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->Dir(), dir_);
}

TEST_F(RootTest, FileErrorsNameTheRelativePath) {
  // ENOENT reads "file does not exist" here, unlike the stat text from Root::Make, and the error
  // still matches by kind through base::Is and IsNotExist.
  auto e = root_->fsError(dir_ + "/sub/missing.txt", ENOENT);
  EXPECT_EQ(e.Text(), "sub/missing.txt: file does not exist");
  EXPECT_TRUE(base::IsNotExist(e));
  EXPECT_EQ(root_->fsError(dir_ + "/x", EACCES).Text(), "x: permission denied");
  EXPECT_TRUE(base::Is(root_->fsError(dir_ + "/x", EACCES), base::kErrPermission));
}

// A folder checked by Resolve and swapped for a link to outside before the
// open: the open refuses it, with openat2 and with the element-wise walk.
TEST_F(RootTest, ALinkSwappedInAfterResolveLeadsNowhere) {
  // The same file name exists on both sides, so after the swap the path leads to a readable file
  // and the refusal cannot be a mere missing file.
  put("sub/secret.txt", "inside");
  std::string secret = outside_ + "/secret.txt";
  ASSERT_TRUE(base::WriteFile(secret, "outside"));
  for (bool walk : {false, true}) {
    SCOPED_TRACE(walk ? "walk" : "openat2");
    root_->useWalkForTests(walk);
    auto p = root_->Resolve("sub/secret.txt");
    ASSERT_TRUE(p);
    // Opening once before the swap shows that the path itself works, which leaves the link as the
    // only reason for the later refusal.
    ASSERT_TRUE(root_->Open(*p, O_RDONLY));
    ASSERT_EQ(::rename((dir_ + "/sub").c_str(), (dir_ + "/sub.kept").c_str()), 0);
    ASSERT_EQ(::symlink(outside_.c_str(), (dir_ + "/sub").c_str()), 0);
    // The real location is worked out again at the open, so a path whose
    // folder became a link to outside is refused there.
    auto fd = root_->Open(*p, O_RDONLY);
    ASSERT_FALSE(fd);
    EXPECT_TRUE(base::Is(fd.error(), kErrOutside)) << fd.error().Text();
    ASSERT_EQ(::unlink((dir_ + "/sub").c_str()), 0);
    ASSERT_EQ(::rename((dir_ + "/sub.kept").c_str(), (dir_ + "/sub").c_str()), 0);
  }
}

// The race itself: the link takes the folder's place after the real location
// was worked out and before the open. The kernel's check refuses it, with
// openat2 and with the element-wise walk alike.
TEST_F(RootTest, ALinkSwappedInDuringTheOpenIsRefusedByTheKernel) {
  put("sub/f", "inside");
  ASSERT_TRUE(base::WriteFile(outside_ + "/f", "outside"));
  for (bool walk : {false, true}) {
    SCOPED_TRACE(walk ? "walk" : "openat2");
    root_->useWalkForTests(walk);
    // An ASSERT inside the hook returns from the lambda only, so this flag tells the test body
    // that the hook ran and the swap succeeded.
    bool swapped = false;
    root_->beforeOpenForTests([&] {
      ASSERT_EQ(::rename((dir_ + "/sub").c_str(), (dir_ + "/sub.kept").c_str()), 0);
      ASSERT_EQ(::symlink(outside_.c_str(), (dir_ + "/sub").c_str()), 0);
      swapped = true;
    });
    auto fd = root_->Open(dir_ + "/sub/f", O_RDONLY);
    // The hook refers to locals of this pass and must be gone before they are.
    root_->beforeOpenForTests(nullptr);
    ASSERT_TRUE(swapped);
    // The message is built only when the open wrongly succeeds; it then shows which file the
    // descriptor reached.
    ASSERT_FALSE(fd) << "read: " << *base::ReadFile("/proc/self/fd/" + std::to_string(fd->get()));
    EXPECT_TRUE(base::Is(fd.error(), kErrOutside)) << fd.error().Text();
    EXPECT_EQ(fd.error().Text(), "sub/f: path is outside the pane's working directory");
    ASSERT_EQ(::unlink((dir_ + "/sub").c_str()), 0);
    ASSERT_EQ(::rename((dir_ + "/sub.kept").c_str(), (dir_ + "/sub").c_str()), 0);
  }
}

TEST(HumanBytes, Table) {
  struct Case {
    int64_t n;
    std::string want;
  } cases[] = {{0, "0 B"},          {1023, "1023 B"},       {1024, "1.0 kB"},
               {1536, "1.5 kB"},    {1048575, "1024.0 kB"}, {1048576, "1.0 MB"},
               {3145728, "3.0 MB"}, {1126, "1.1 kB"},       {2148532224, "2049.0 MB"}};
  for (const auto& c : cases) EXPECT_EQ(humanBytes(c.n), c.want) << c.n;
}

TEST(LooksBinary, OnlyTheFirst8KiBCount) {
  EXPECT_FALSE(looksBinary("plain text"));
  EXPECT_TRUE(looksBinary(std::string("a\0b", 3)));
  // The zero byte sits at index 8192, the first one past the examined range.
  std::string late(8192, 'a');
  late += '\0';
  EXPECT_FALSE(looksBinary(late));
}

// The byte order mark picks the order: FE FF D8 3D DE 00 is the surrogate pair D83D DE00, or
// U+1F600, four bytes in UTF-8. A surrogate without its partner becomes U+FFFD and the unit after
// it is kept. Without a mark the bytes pass unchanged, even invalid ones.
TEST_F(RootTest, Utf16FilesReadAsUtf8) {
  struct Case {
    std::string bytes, want;
    bool utf16;
  } cases[] = {
      {"\xFF\xFE\x41\x00\x0A\x00"s, "A\n", true},
      {"\xFE\xFF\xD8\x3D\xDE\x00"s, "\xF0\x9F\x98\x80", true},
      {"\xFF\xFE\x3D\xD8\x41\x00"s,
       "\xEF\xBF\xBD"
       "A",
       true},
      {"\xFF\xFE\x00\xDC"s, "\xEF\xBF\xBD", true},
      {"\xFF\xFE\x41\x00\x42"s, "A", true},  // an odd last byte
      {"\xFF"s, "\xFF", false},
      {"AB", "AB", false},
  };
  for (const auto& c : cases) {
    std::string p = put("u.txt", c.bytes);
    base::UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
    TextReader tr(fd.get());
    EXPECT_EQ(tr.utf16(), c.utf16);
    std::string got;
    char buf[3];  // small, so characters are split over reads
    // The four-byte character cannot fit in one read of three, so the reader has to carry the rest
    // over; a count of zero means the end.
    for (;;) {
      auto n = tr.reader().Read(buf, sizeof buf);
      ASSERT_TRUE(n);
      if (*n == 0) break;
      got.append(buf, *n);
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(Decode, ArgumentsAndTheirErrors) {
  std::string path;
  int64_t n = 7;
  bool flag = true;
  // The starting values are not zero, so a field left alone can be told from one that was set to
  // empty.
  auto args = [&](std::string_view text) {
    path = "x";
    n = 7;
    flag = true;
    // The position of the pointer in an entry gives the type expected: string, then integer, then
    // boolean.
    auto st =
        decode(text, {{"path", &path}, {"offset", nullptr, &n}, {"all", nullptr, nullptr, &flag}});
    return st ? std::string("ok") : st.error().Text();
  };
  EXPECT_EQ(args(""), "ok");
  EXPECT_EQ(path, "x");  // nothing given: the record as it was (zero in a tool)
  EXPECT_EQ(args("{}"), "ok");
  EXPECT_EQ(args("null"), "ok");
  // Member names match whatever their case, and unknown members are ignored.
  EXPECT_EQ(args(R"({"PATH":"a.txt","Offset":3,"ALL":false,"other":[1]})"), "ok");
  EXPECT_EQ(path, "a.txt");
  EXPECT_EQ(n, 3);
  EXPECT_FALSE(flag);
  const std::string prefix = "arguments are not valid JSON for this tool: ";
  // Wrong types, a fraction for an integer, broken text and a non-object all fail alike; only the
  // prefix is fixed, and some detail must follow it.
  for (std::string_view bad : {R"({"path":3})", R"({"offset":"3"})", R"({"offset":2.5})",
                               R"({"all":"yes"})", "{", "[1]", "nope"}) {
    auto got = args(bad);
    EXPECT_EQ(got.substr(0, prefix.size()), prefix) << bad << ": " << got;
    EXPECT_GT(got.size(), prefix.size()) << bad;
  }
}

}  // namespace
}  // namespace quillmoor::chat::tool
