/*
 * Pins down the exact text the read, write and edit tools answer with, and what they leave on
 * disk. A test puts files and links into the fixture's folder, passes JSON arguments to run,
 * Approval or Prefix, and compares the string that comes back; tests that write then read the
 * files again. Several tests walk a table whose rows share one set of files, so a row that changes
 * a file is seen by the rows after it. A failed run reads as text beginning with "error: ", while
 * an empty Approval means there is no question to put. The text helpers are tested last, without
 * the fixture.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "chat/tool/tool_fixture_test.h"

namespace quillmoor::chat::tool {
namespace {

using namespace std::string_literals;

// The base class is built before these members, so root_ exists by the time the three tools take
// it. GoogleTest builds a new fixture for each test, so no tool state passes from one test to the
// next.
class FilesTest : public ToolTest {
 protected:
  ReadFile rf{root_};
  WriteFile wf{root_};
  EditFile ef{root_};
};

// Builds the reader's output form: line number, tab, text, line feed. numbered(1, 2) gives
// "1\tx\n2\tx\n", and a range with from above to gives an empty string.
std::string numbered(int from, int to, const std::string& text = "x") {
  std::string out;
  for (int i = from; i <= to; ++i) out += std::to_string(i) + "\t" + text + "\n";
  return out;
}

TEST_F(FilesTest, ReadFileWindowsAndLimits) {
  put("three.txt", "a\nb\nc\n");
  put("nolf.txt", "a\r\nb");
  std::string many;
  for (int i = 0; i < 2500; ++i) many += "x\n";
  put("many.txt", many);
  // The first line is 904 bytes over the 4096 shown of a line (5000 - 4096). The short second line
  // proves that the rest of the long one is skipped and not counted as a new line.
  put("long.txt", std::string(5000, 'y') + "\nz\n");
  std::string wide;
  // Wide lines make total size the bound that stops the reader, well before 2000 lines. The 65
  // expected lines come to 260251 bytes: 9 of 4003 and 56 of 4004, as the number takes one digit
  // or two.
  for (int i = 0; i < 100; ++i) wide += std::string(4000, 'w') + "\n";
  put("wide.txt", wide);
  put("empty.txt", "");
  // The s suffix keeps the NUL inside the string; as a plain literal it would end at "abc", and
  // the file would be 3 bytes of text and not 7 of binary.
  put("bin.dat", "abc\0def"s);
  put("u16.txt",
      "\xFF\xFE"
      "h\0i\0\n\0"s);
  put("sub/in.txt", "in\n");
  // The target comes first and the link's name second. The link itself lies inside the folder, so
  // the refusal has to come from where it leads.
  link("/etc/passwd", "pw");
  struct Case {
    std::string args, want;
  } cases[] = {
      {R"({"path":"three.txt"})", "1\ta\n2\tb\n3\tc\n"},
      {R"({"path":"three.txt","offset":0,"limit":0})", "1\ta\n2\tb\n3\tc\n"},
      {R"({"path":"three.txt","offset":-5})", "1\ta\n2\tb\n3\tc\n"},
      {R"({"path":"three.txt","offset":3})", "3\tc\n"},
      {R"({"path":"three.txt","offset":2,"limit":1})",
       "2\tb\n\n[1 more line; read again with offset 3]\n"},
      {R"({"path":"three.txt","offset":4})",
       "error: three.txt has 3 lines; offset 4 is past the end"},
      {R"({"path":"nolf.txt"})", "1\ta\n2\tb\n"},
      {R"({"path":"many.txt"})",
       numbered(1, 2000) + "\n[500 more lines; read again with offset 2001]\n"},
      {R"({"path":"long.txt"})",
       "1\t" + std::string(4096, 'y') + " [... 904 B more on this line]\n2\tz\n"},
      {R"({"path":"wide.txt"})",
       numbered(1, 65, std::string(4000, 'w')) + "\n[35 more lines; read again with offset 66]\n"},
      {R"({"path":"empty.txt"})", "empty.txt is empty."},
      {R"({"path":"bin.dat"})", "error: bin.dat looks like a binary file (7 B)"},
      {R"({"path":"u16.txt"})", "1\thi\n"},
      {R"({"path":"sub"})", "error: sub is a directory; use list_dir"},
      {R"({"path":"sub/../sub/in.txt"})", "1\tin\n"},
      {R"({"path":"missing.txt"})", "error: missing.txt: file does not exist"},
      {R"({"path":""})", "error: path is required"},
      {R"({"path":"../outside"})",
       "error: ../outside: path is outside the pane's working directory"},
      {R"({"path":"pw"})", "error: pw: path is outside the pane's working directory"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(rf, c.args), c.want) << c.args;
  }
  // Only the first 51 characters, the tool's own words, are compared; what follows is the detail
  // of the JSON error.
  EXPECT_EQ(run(rf, R"({"path":7})").substr(0, 51),
            "error: arguments are not valid JSON for this tool: ");
  // Reading raises no question, so the approval text is empty.
  EXPECT_EQ(rf.Approval(R"({"path":"three.txt"})"), "");
}

// Files no reader should open, or open and wait on: a pipe with no writer,
// and a sparse 2 GB file, which is refused at its first bytes.
TEST_F(FilesTest, HostileFilesAreRefusedAtOnce) {
  // Opening a pipe for reading normally blocks until a writer comes, so a tool that opened this
  // one plainly would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo((dir_ + "/fifo").c_str(), 0644), 0);
  std::string big = dir_ + "/big.img";
  {
    base::UniqueFd fd(::open(big.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    // Extending by ftruncate writes no data, and the hole reads back as zeros, which is why the
    // file counts as binary. The int64_t is needed because 2 << 30 does not fit in a 32-bit int.
    ASSERT_EQ(::ftruncate(fd.get(), int64_t{2} << 30), 0);
  }
  const std::string pipe =
      "fifo is not a regular file but a named pipe, which the file tools do not read or write";
  EXPECT_EQ(run(rf, R"({"path":"fifo"})"), "error: " + pipe);
  EXPECT_EQ(run(wf, R"({"path":"fifo","content":"x"})"), "error: " + pipe);
  EXPECT_EQ(run(ef, R"({"path":"fifo","old_string":"a","new_string":"b"})"), "error: " + pipe);
  // An empty question is not a permission: the same arguments fail when run, so there is nothing
  // worth asking.
  EXPECT_EQ(wf.Approval(R"({"path":"fifo","content":"x"})"), "");
  EXPECT_EQ(run(rf, R"({"path":"big.img"})"),
            "error: big.img looks like a binary file (2048.0 MB)");
  // Devices are refused for where they are, before their kind matters; the link named null below
  // gets the same answer under its own name.
  EXPECT_EQ(run(rf, R"({"path":"/dev/zero"})"),
            "error: /dev/zero: path is outside the pane's working directory");
  link("/dev/null", "null");
  EXPECT_EQ(run(rf, R"({"path":"null"})"),
            "error: null: path is outside the pane's working directory");
}

TEST_F(FilesTest, WriteFileQuestions) {
  put("same.txt", "one\ntwo\n");
  // 10 bytes on disk against 8 in the new content, yet the question must call them the same,
  // because a write keeps the file's CRLF line ends.
  put("crlf.txt", "one\r\ntwo\r\n");
  ASSERT_TRUE(base::MkdirAll(dir_ + "/d", 0755));
  struct Case {
    std::string args, want;
  } cases[] = {
      {R"({"path":"a/b/c.txt","content":"hello\nworld\n"})",
       "Create a/b/c.txt (12 B, 2 lines), making the directory a/?\n  │ hello\n  │ world"},
      {R"({"path":"new.txt","content":"x"})", "Create new.txt (1 B, 1 line)?\n  │ x"},
      {R"({"path":"same.txt","content":"one\ntwo\n"})",
       "Overwrite same.txt (8 B, 2 lines) with 8 B, 2 lines?\n  (it is the same as what the file "
       "holds now)"},
      {R"({"path":"same.txt","content":"one\n2\nthree\n"})",
       "Overwrite same.txt (8 B, 2 lines) with 12 B, 3 lines?\n  the first change is at line 2:\n"
       "  │ 2\n  │ three"},
      {R"({"path":"crlf.txt","content":"one\ntwo\n"})",
       "Overwrite crlf.txt (10 B, 2 lines) with 8 B, 2 lines?\n  (it is the same as what the file "
       "holds now)"},
      {R"({"path":"d","content":"x"})", ""},
      {R"({"path":"../x","content":"x"})", ""},
      {R"({"path":"x","content":5})", ""},
  };
  // Approval only describes the write and changes nothing, so same.txt can serve two rows and
  // still be 8 bytes in the second.
  for (const auto& c : cases) EXPECT_EQ(wf.Approval(c.args), c.want) << c.args;
  // A file it cannot read is still asked about, never written unasked.
  std::string locked = put("locked.txt", "secret");
  // Write permission without read permission: the size can still be told, but not the line count
  // or the first change.
  ASSERT_EQ(::chmod(locked.c_str(), 0200), 0);
  if (::access(locked.c_str(), R_OK) != 0) {  // root reads it anyway
    EXPECT_EQ(wf.Approval(R"({"path":"locked.txt","content":"x"})"),
              "Overwrite locked.txt (6 B) with 1 B, 1 line?\n  (what it holds now could not be "
              "read: locked.txt: permission denied)");
  } else {
    // Root can read the file in spite of its mode, so the wording differs; what still must hold is
    // that a question is asked.
    EXPECT_NE(wf.Approval(R"({"path":"locked.txt","content":"x"})"), "");
  }
}

TEST_F(FilesTest, WriteFileKeepsLineEndsMarksAndMode) {
  // The sizes reported are those on disk, after conversion. Here "x\ny\n" is 4 bytes and becomes 6
  // with CRLF; in bom.txt 4 bytes become 7 with the three-byte mark kept. The UTF-16 file is the
  // exception, rewritten as UTF-8 without a mark.
  put("crlf.txt", "old\r\nold\r\n");
  put("bom.txt", "\xEF\xBB\xBFold\n");
  put("u16.txt", "\xFF\xFEh\0"s);
  std::string script = put("run.sh", "#!/bin/sh\n");
  // A mode unlike the usual one for new files, so that a rewrite which lost the old mode would
  // show.
  ASSERT_EQ(::chmod(script.c_str(), 0750), 0);
  struct Case {
    std::string args, result, rel, content;
  } cases[] = {
      {R"({"path":"a/b/c.txt","content":"hi\n"})", "Wrote a/b/c.txt (1 line, 3 B).", "a/b/c.txt",
       "hi\n"},
      {R"({"path":"crlf.txt","content":"x\ny\n"})", "Wrote crlf.txt (2 lines, 6 B).", "crlf.txt",
       "x\r\ny\r\n"},
      {R"({"path":"bom.txt","content":"new\n"})", "Wrote bom.txt (1 line, 7 B).", "bom.txt",
       "\xEF\xBB\xBFnew\n"},
      {R"({"path":"u16.txt","content":"plain\n"})", "Wrote u16.txt (1 line, 6 B).", "u16.txt",
       "plain\n"},
      {R"({"path":"run.sh","content":"#!/bin/sh\necho\n"})", "Wrote run.sh (2 lines, 15 B).",
       "run.sh", "#!/bin/sh\necho\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(wf, c.args), c.result) << c.args;
    EXPECT_EQ(read(c.rel), c.content) << c.rel;
  }
  struct stat st {};
  ASSERT_EQ(::stat(script.c_str(), &st), 0);
  // The mask drops the file type bits from st_mode and keeps the permission, set-id and sticky
  // bits.
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  // Giving a file to another user takes root, so this part runs only there.
  if (::geteuid() == 0) {
    // Root rewriting another user's file leaves it theirs.
    ASSERT_EQ(::chown(script.c_str(), 1234, 1234), 0);
    EXPECT_EQ(run(wf, R"({"path":"run.sh","content":"x\n"})"), "Wrote run.sh (1 line, 2 B).");
    ASSERT_EQ(::stat(script.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 1234u);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
  }
  ASSERT_EQ(::stat((dir_ + "/a/b").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(run(wf, R"({"path":"a","content":"x"})"), "error: a is a directory");
  // Nothing but the files themselves is left in the folders.
  EXPECT_EQ(*base::ReadDirNames(dir_ + "/a/b"), std::vector<std::string>{"c.txt"});
}

// A link inside leading out, or a folder link swapped in, never lets a write
// reach outside; a write through a link inside writes the file it names.
TEST_F(FilesTest, WritesStayInside) {
  ASSERT_TRUE(base::WriteFile(outside_ + "/target", "keep"));
  link(outside_ + "/target", "out_link");
  // The target does not exist, so a plain existence check would take this for a new file, and
  // creating it would make the file outside.
  link(outside_ + "/new", "out_dangling");
  link(outside_, "out_dir");
  put("real.txt", "old");
  link("real.txt", "in_link");
  const std::string outside = ": path is outside the pane's working directory";
  EXPECT_EQ(run(wf, R"({"path":"out_link","content":"x"})"), "error: out_link" + outside);
  EXPECT_EQ(run(wf, R"({"path":"out_dangling","content":"x"})"), "error: out_dangling" + outside);
  EXPECT_EQ(run(wf, R"({"path":"out_dir/f","content":"x"})"), "error: out_dir/f" + outside);
  EXPECT_EQ(run(wf, R"({"path":"/tmp/qm-never","content":"x"})"), "error: /tmp/qm-never" + outside);
  EXPECT_EQ(*base::ReadFile(outside_ + "/target"), "keep");
  // A failed read here shows that the write through the dangling link created nothing.
  EXPECT_FALSE(base::ReadFile(outside_ + "/new"));
  EXPECT_EQ(run(wf, R"({"path":"in_link","content":"new"})"), "Wrote in_link (1 line, 3 B).");
  EXPECT_EQ(read("real.txt"), "new");
  // readlink adds no closing NUL. The zeroed buffer and the one byte held back from the length
  // supply it for the string comparison.
  char buf[64] = {};
  ASSERT_GT(::readlink((dir_ + "/in_link").c_str(), buf, sizeof buf - 1), 0);
  EXPECT_STREQ(buf, "real.txt");  // the link is still a link
}

// A write that fails part-way (a full disk) leaves the old file whole and no
// temporary file behind.
TEST_F(FilesTest, AFailedWriteLeavesTheOldFile) {
  put("keep.txt", "the old content\n");
  auto saved = writeSeam;
  int calls = 0;
  // Stands in for the write call underneath both tools. The first call takes at most 4 bytes, a
  // short write that forces the tool to call again, and the later ones fail as a full disk would.
  writeSeam = [&](int fd, const void* p, size_t n) -> ssize_t {
    if (++calls > 1) {
      errno = ENOSPC;
      return -1;
    }
    return ::write(fd, p, std::min<size_t>(n, 4));
  };
  std::string got = run(wf, R"({"path":"keep.txt","content":"a much longer new content\n"})");
  // The count is already 2 here, so the edit fails on its very first write.
  std::string edit = run(ef, R"({"path":"keep.txt","old_string":"old","new_string":"new"})");
  // Put back before the checks: the lambda holds calls by reference and must not outlive this
  // test.
  writeSeam = saved;
  EXPECT_EQ(got, "error: keep.txt: no space left on device");
  // Two calls come from the write and one from the edit, which also shows that neither tries again
  // after the error.
  EXPECT_EQ(calls, 3);  // the first four bytes went, then every write failed
  EXPECT_EQ(edit, "error: keep.txt: no space left on device");
  EXPECT_EQ(read("keep.txt"), "the old content\n");
  EXPECT_EQ(*base::ReadDirNames(dir_), std::vector<std::string>{"keep.txt"});
}

TEST_F(FilesTest, EditFilePlansAndRuns) {
  // The first row must fail without touching the file, since the second needs both occurrences of
  // foo still there.
  put("twice.txt", "foo bar foo\n");
  put("indent.go", "func f() {\n\tif x {\n\t\treturn 1\n\t}\n}\n");
  put("crlf.txt", "one\r\ntwo\r\nthree\r\n");
  put("u16.txt", "\xFF\xFEh\0"s);
  put("bin.dat", "a\0b"s);
  struct Case {
    std::string args, want, rel, content;  // content: the file after, when it changed
  } cases[] = {
      {R"({"path":"twice.txt","old_string":"foo","new_string":"baz"})",
       "error: old_string appears 2 times in twice.txt; include more surrounding text so it is "
       "unique, or set replace_all",
       "", ""},
      {R"({"path":"twice.txt","old_string":"foo","new_string":"baz","replace_all":true})",
       "Edited twice.txt, replacing 2 occurrences.", "twice.txt", "baz bar baz\n"},
      {R"({"path":"indent.go","old_string":"if x {\n  return 1","new_string":"y"})",
       "error: old_string does not appear in indent.go as written, but does at line 2 with "
       "different spacing or indentation; read those lines again and copy them exactly",
       "", ""},
      {R"({"path":"indent.go","old_string":"nowhere","new_string":"y"})",
       "error: old_string does not appear in indent.go", "", ""},
      {R"({"path":"crlf.txt","old_string":"one\ntwo","new_string":"1\n2"})",
       "Edited crlf.txt, replacing 1 occurrence.", "crlf.txt", "1\r\n2\r\nthree\r\n"},
      {R"({"path":"u16.txt","old_string":"h","new_string":"i"})",
       "error: u16.txt is UTF-16 text, which edit_file cannot change in place; write_file can "
       "rewrite it whole, as UTF-8",
       "", ""},
      {R"({"path":"bin.dat","old_string":"a","new_string":"c"})",
       "error: bin.dat looks like a binary file", "", ""},
      {R"({"path":"x","old_string":"","new_string":"c"})",
       "error: old_string is empty; use write_file to create a file", "", ""},
      {R"({"path":"x","old_string":"c","new_string":"c"})",
       "error: old_string and new_string are identical, so the edit would change nothing", "", ""},
      {R"({"path":"missing","old_string":"a","new_string":"c"})",
       "error: missing: file does not exist", "", ""},
  };
  // Rows with an empty rel expect an error and only their message is checked. The two rows with
  // path "x" name a file that does not exist, yet get the complaint about old_string, so the
  // arguments are checked before the file is looked up.
  for (const auto& c : cases) {
    EXPECT_EQ(run(ef, c.args), c.want) << c.args;
    if (!c.rel.empty()) {
      EXPECT_EQ(read(c.rel), c.content) << c.rel;
    }
  }
}

TEST_F(FilesTest, EditFileQuestions) {
  // Approval edits nothing, so all three questions see this same text. The last one finds no
  // match, and an edit that would fail asks nothing.
  put("f.txt", "alpha\nbeta\ngamma\n");
  EXPECT_EQ(ef.Approval(R"({"path":"f.txt","old_string":"beta\ngamma","new_string":"b"})"),
            "Edit f.txt, replacing 1 occurrence?\n  - beta\n  - gamma\n  + b");
  EXPECT_EQ(ef.Approval(R"({"path":"f.txt","old_string":"beta\n","new_string":""})"),
            "Edit f.txt, replacing 1 occurrence?\n  - beta\n  + (nothing: the text is removed)");
  EXPECT_EQ(ef.Approval(R"({"path":"f.txt","old_string":"delta","new_string":"d"})"), "");
}

TEST_F(FilesTest, AlwaysKeysLeaveOutVersionControlFolders) {
  ASSERT_TRUE(base::MkdirAll(dir_ + "/.git", 0755));
  // Makes g/config lead into .git though its spelling does not show it, so the path has to be
  // resolved before its folders are judged.
  link(".git", "g");
  struct Case {
    std::string path, want;
  } cases[] = {
      {"src/main.go", "edits to files"},
      {".git/config", ""},
      {".GIT/hooks/pre-commit", ""},
      {"sub/.hg/hgrc", ""},
      {"g/config", ""},
      {"../x", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    // One set of arguments serves both tools, each finding the fields it needs. The path goes in
    // unescaped, so a row must not hold quotes or backslashes.
    std::string args =
        R"({"path":")" + c.path + R"(","content":"x","old_string":"a","new_string":"b"})";
    // Both tools must give the same key, so that an answer given for one covers the other; an
    // empty key leaves nothing to remember.
    EXPECT_EQ(wf.Prefix(args), c.want) << c.path;
    EXPECT_EQ(ef.Prefix(args), c.want) << c.path;
  }
}

TEST(TextHelpers, Table) {
  EXPECT_EQ(countLines(""), 0);
  EXPECT_EQ(countLines("a"), 1);
  // A final line feed ends a line and does not begin another, so "a" and "a\n" both count as one.
  EXPECT_EQ(countLines("a\n"), 1);
  EXPECT_EQ(countLines("a\n\n"), 2);
  EXPECT_EQ(linesOf("a\nb"), "2 lines");
  EXPECT_EQ(withCRLF("a\nb\r\nc"), "a\r\nb\r\nc");
  EXPECT_EQ(textLines("a\r\nb\n"), (std::vector<std::string>{"a", "b"}));
  // Differs from countLines, which gives 0 for empty text: here there is one line, and it is
  // empty.
  EXPECT_EQ(textLines(""), (std::vector<std::string>{""}));
  // Six lines are shown and the rest counted, 8 - 6 = 2.
  EXPECT_EQ(marked({"1", "2", "3", "4", "5", "6", "7", "8"}, "+"),
            "  + 1\n  + 2\n  + 3\n  + 4\n  + 5\n  + 6\n  + … 2 more lines");
  EXPECT_EQ(marked({std::string(101, 'x')}, "-"), "  - " + std::string(100, 'x') + "…");
  // Lines count from 1, and the text has two, so 3 and 0 both fall outside and give an empty
  // excerpt.
  EXPECT_EQ(excerpt("a\nb\n", 3), "");
  EXPECT_EQ(excerpt("a\nb\n", 0), "");
  // 0 means no difference, which is free to use because lines count from 1.
  EXPECT_EQ(firstChange("a\nb", "a\nb"), 0);
  EXPECT_EQ(firstChange("a\nb", "a\nc"), 2);
  EXPECT_EQ(firstChange("a\nb\nc", "a\nb"), 2);
  EXPECT_EQ(firstChange("a", "a\nb"), 2);
  // Runs of spaces compare as one and the ends of lines are ignored; the result is the line where
  // the match starts, or 0 for none.
  EXPECT_EQ(looseMatch("x\n  foo   bar  \ny", "foo bar"), 2);
  EXPECT_EQ(looseMatch("int a = f(\n    b,\n    c);\n", "f(\n b,\n c"), 1);
  EXPECT_EQ(looseMatch("a\nb\n", "zzz"), 0);
}

}  // namespace
}  // namespace quillmoor::chat::tool
