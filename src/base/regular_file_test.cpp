/*
 * Runs the regular-file reader against real entries in a temporary folder: files, links, a pipe, a
 * bound socket and links to devices. The first test walks a table that pairs each name with either
 * its content or the refusal it must give. The others pin the byte bound at its edge, the
 * deadline, the offsets of positional reads, and a file replaced by a rename.
 */
#include "base/regular_file.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "testsupport/temp_state.h"

namespace quillmoor::base {
namespace {

using testing::HasSubstr;
using namespace std::chrono_literals;

// Each test gets its own state_, so names such as "f" can be used again in several tests without
// meeting each other.
class RegularFileTest : public testing::Test {
 protected:
  // Joins rel to the root by text and creates nothing, which is how names that must not exist,
  // such as d/nowhere, are formed.
  std::string path(const std::string& rel) const { return state_.root() + "/" + rel; }
  testsupport::TempState state_;
};

// Nothing here may wait: a read that does is ended by the test watchdog, with
// every thread's stack in the log.

TEST_F(RegularFileTest, WhatLiesAtTheNameIsJudgedWithoutWaiting) {
  // Writing this file comes first because the links, the pipe and the socket below are made inside
  // the same folder d.
  const std::string file = state_.WriteFile("d/file", "text");
  ASSERT_EQ(::symlink(file.c_str(), path("d/link").c_str()), 0);
  ASSERT_EQ(::symlink(path("d/nowhere").c_str(), path("d/dangling").c_str()), 0);
  ASSERT_EQ(::symlink("/dev/zero", path("d/zero").c_str()), 0);
  // Nobody opens this pipe for writing, so a plain blocking open for reading would hang here. That
  // makes the pipe cases a check of not waiting as well as of the wording.
  ASSERT_EQ(::mkfifo(path("d/pipe").c_str(), 0600), 0);
  ASSERT_EQ(::symlink(path("d/pipe").c_str(), path("d/pipelink").c_str()), 0);
  // A socket in the folder, bound by the test.
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = path("d/sock");
  // The comparison is strict because the copy below takes size() + 1 bytes, the last being the
  // terminating zero.
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sock_path.c_str(), sock_path.size() + 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  // One name to read and what must come of it. A null identity means the read succeeds and content
  // is compared; otherwise identity and words describe the refusal.
  struct Case {
    std::string path;
    FinalLink link;
    std::string content;    // when read
    const Error* identity;  // when refused
    std::string words;
  };
  const Case cases[] = {
      {file, FinalLink::kFollow, "text", nullptr, ""},
      {path("d/link"), FinalLink::kFollow, "text", nullptr, ""},
      {path("d/link"), FinalLink::kRefuse, "", &kErrIsLink, "is a link"},
      {path("d/dangling"), FinalLink::kFollow, "", &kErrDanglingLink, "is a link to nothing"},
      {path("d"), FinalLink::kFollow, "", &kErrIsFolder, "is a folder"},
      {path("d/pipe"), FinalLink::kFollow, "", &kErrNotRegular, "is a named pipe"},
      {path("d/pipelink"), FinalLink::kFollow, "", &kErrNotRegular, "is a named pipe"},
      {path("d/zero"), FinalLink::kFollow, "", &kErrNotRegular, "is a character device"},
      {"/dev/null", FinalLink::kFollow, "", &kErrNotRegular, "is a character device"},
      {sock_path, FinalLink::kFollow, "", &kErrNotRegular, "is a socket"},
  };
  for (const auto& c : cases) {
    auto got = ReadRegularFile(c.path, {.link = c.link});
    if (c.identity == nullptr) {
      ASSERT_TRUE(got) << c.path << ": " << got.error().Text();
      EXPECT_EQ(*got, c.content);
      continue;
    }
    ASSERT_FALSE(got) << c.path;
    EXPECT_TRUE(Is(got.error(), *c.identity)) << got.error().Text();
    // The refusal names the file and says why.
    EXPECT_THAT(got.error().Text(), HasSubstr(c.path + " " + c.words)) << c.path;
  }
  // A missing name is kept out of the table because its error is tested by errno through
  // IsNotExist, not by one of the refusal identities.
  auto missing = ReadRegularFile(path("d/missing"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotExist(missing.error()));
  ::close(sock);
}

TEST_F(RegularFileTest, TheByteBoundRefusesAnythingLarger) {
  // The two sizes sit on either side of the bound: 1000 bytes with maxBytes 1000 must pass, and
  // 1001 must not, so the bound itself is allowed.
  const std::string exact = state_.WriteFile("exact", std::string(1000, 'x'));
  const std::string over = state_.WriteFile("over", std::string(1001, 'x'));
  auto a = ReadRegularFile(exact, {.maxBytes = 1000});
  ASSERT_TRUE(a);
  EXPECT_EQ(a->size(), 1000u);
  auto b = ReadRegularFile(over, {.maxBytes = 1000});
  ASSERT_FALSE(b);
  EXPECT_TRUE(Is(b.error(), kErrTooLarge));
  EXPECT_THAT(b.error().Text(), HasSubstr(over + " is larger than 1000 bytes"));

  // A sparse file of 2 GiB takes no room on disk and is refused from its size,
  // not read.
  const std::string sparse = path("sparse");
  {
    UniqueFd fd(::open(sparse.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd.valid());
    // The shift is done in 64 bits, as 2 << 30 is 2147483648, one more than a 32-bit int can hold.
    ASSERT_EQ(::ftruncate(fd.get(), int64_t{2} << 30), 0);
  }
  auto s = ReadRegularFile(sparse, {.maxBytes = 1 << 20});
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), kErrTooLarge));
}

TEST_F(RegularFileTest, TheDeadlineEndsAReading) {
  const std::string file = state_.WriteFile("f", std::string(100, 'x'));
  // Passed() compares with >=, so a deadline of zero has passed by the first time it is asked, and
  // the test needs no sleep.
  auto r = ReadRegularFile(file, {.within = 0s});
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kErrReadTimedOut));
  EXPECT_THAT(r.error().Text(), HasSubstr(file + " took longer than"));

  auto f = OpenRegular(file);
  ASSERT_TRUE(f);
  char buf[16];
  EXPECT_EQ(ReadAt(f->fd.get(), buf, sizeof buf, 0, Deadline(0s)), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  // The file has 100 bytes, so a 16-byte request at offset 96 yields the 4 that are left, and one
  // at 100 yields 0, the sign of the end.
  EXPECT_EQ(ReadAt(f->fd.get(), buf, sizeof buf, 96), 4);
  EXPECT_EQ(ReadAt(f->fd.get(), buf, sizeof buf, 100), 0);
}

TEST_F(RegularFileTest, AFileReplacedByARenameIsTheNewFile) {
  const std::string file = state_.WriteFile("f", "old");
  const std::string next = state_.WriteFile("g", "new");
  // The rename puts a different file under the old name before the open, so the reader must
  // deliver "new" and not treat the swap as an error.
  ASSERT_EQ(::rename(next.c_str(), file.c_str()), 0);
  auto r = ReadRegularFile(file);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "new");
}

}  // namespace
}  // namespace quillmoor::base
