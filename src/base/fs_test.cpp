#include "base/fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>

#include "base/errorlog.h"
#include "base/random.h"
#include "base/text.h"
#include "testsupport/temp_state.h"

namespace quillmoor::base {
namespace {

TEST(FsTest, DescriptorsAreCloseOnExec) {
  testsupport::TempState ts;
  auto fd = Open(ts.root() + "/f", O_WRONLY | O_CREAT, 0600);
  ASSERT_TRUE(fd) << fd.error().Text();
  EXPECT_TRUE(fcntl(fd->get(), F_GETFD) & FD_CLOEXEC);
  auto tmp = CreateTemp(ts.root(), "x.tmp", 0600);
  ASSERT_TRUE(tmp);
  EXPECT_TRUE(fcntl(tmp->fd.get(), F_GETFD) & FD_CLOEXEC);
}

TEST(FsTest, CreateTempHasExactModeDespiteUmask) {
  testsupport::TempState ts;
  mode_t old = umask(0077);
  auto tmp = CreateTemp(ts.root(), "prefs.json.tmp", 0640);
  umask(old);
  ASSERT_TRUE(tmp);
  EXPECT_EQ(BaseName(tmp->path).rfind("prefs.json.tmp", 0), 0u);
  EXPECT_EQ(Stat(tmp->path)->st_mode & 0777, 0640u);
}

TEST(FsTest, ReadlinkReadsTheLongestLinkWhole) {
  // The longest text a link holds fills the first buffer but one byte; a
  // buffer filled to the end is read again in a larger one, never cut.
  testsupport::TempState ts;
  for (size_t len : {size_t{1}, size_t{PATH_MAX} - 1}) {
    const std::string target(len, 't');
    const std::string link = ts.root() + "/link" + std::to_string(len);
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << len;
    auto got = Readlink(link);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, target);
  }
  auto missing = Readlink(ts.root() + "/none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotExist(missing.error()));
}

// A file dated by hand centuries off keeps its side of now, and its age can
// still be taken, where the clock's nanoseconds wrapped round.
TEST(FsTest, ModificationTimesFarOffAreHeldAtTheBound) {
  using namespace std::chrono;
  struct stat st{};
  st.st_mtim = {.tv_sec = 1'700'000'000, .tv_nsec = 5};
  EXPECT_EQ(ModTime(st).time_since_epoch(), seconds(1'700'000'000) + nanoseconds(5));
  const auto now = system_clock::now();
  for (time_t sec : {time_t{10'413'792'000}, time_t{15'000'000'000}, time_t{INT64_MAX}}) {
    st.st_mtim = {.tv_sec = sec, .tv_nsec = 0};
    EXPECT_GT(ModTime(st), now + hours(24 * 365 * 50)) << sec;
    EXPECT_LT(now - ModTime(st), nanoseconds::zero()) << sec;
  }
  for (time_t sec : {time_t{-10'413'792'000}, time_t{INT64_MIN}}) {
    st.st_mtim = {.tv_sec = sec, .tv_nsec = 0};
    EXPECT_LT(ModTime(st), system_clock::time_point{}) << sec;
    EXPECT_GT(now - ModTime(st), hours(24 * 365 * 100)) << sec;
  }
}

TEST(FsTest, ErrorsKeepErrno) {
  testsupport::TempState ts;
  auto r = ReadFile(ts.root() + "/missing");
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsNotExist(r.error()));
  EXPECT_EQ(r.error().Text(), "open " + ts.root() + "/missing: no such file or directory");
}

TEST(FsTest, PathHelpers) {
  struct Case {
    const char* in;
    const char* dir;
    const char* base;
  } cases[] = {{"/a/b", "/a", "b"},
               {"/a", "/", "a"},
               {"a", ".", "a"},
               {"/a/b/", "/a/b", "b"},
               {"/", "/", "/"}};
  for (const auto& c : cases) {
    EXPECT_EQ(DirName(c.in), c.dir) << c.in;
    EXPECT_EQ(BaseName(c.in), c.base) << c.in;
  }
  EXPECT_EQ(JoinPath("/a/", "/b"), "/a/b");
}

// With PATH twice in an environment the shell runs the last one, so the
// inbox check looks for the program there, not in the first.
TEST(FsTest, EnvValueIsTheLastEntryOfTheName) {
  EXPECT_EQ(EnvValue({"PATH=/first", "HOME=/h", "PATHX=/x", "PATH=/last"}, "PATH"), "/last");
  EXPECT_EQ(EnvValue({"HOME=/h"}, "PATH"), "");
}

TEST(FsTest, UserConfigDirFollowsEnvironment) {
  testsupport::TempState ts;
  EXPECT_EQ(*UserConfigDir(), ts.config());
  setenv("XDG_CONFIG_HOME", "relative/dir", 1);
  EXPECT_FALSE(UserConfigDir());
  unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(*UserConfigDir(), ts.home() + "/.config");
}

TEST(ErrorLogTest, OneLinePerEventWithTime) {
  testsupport::TempState ts;
  std::string path = ts.root() + "/error.log";
  // A moment with a fraction: the log shows whole seconds only.
  FakeClock clock(Clock::WallTime(std::chrono::seconds(1'700'000'000)) +
                  std::chrono::microseconds(123456));
  ASSERT_TRUE(AppendErrorLog(path, "first", clock));
  ASSERT_TRUE(AppendErrorLog(path, "second\n", clock));
  std::string got = *ReadFile(path);
  auto lines = Split(got, "\n");
  ASSERT_EQ(lines.size(), 3u) << got;
  EXPECT_EQ(lines[2], "");
  for (size_t i = 0; i < 2; ++i) {
    auto sp = lines[i].find(' ');
    ASSERT_NE(sp, std::string::npos) << lines[i];
    EXPECT_EQ(lines[i].substr(sp + 1), i == 0 ? "first" : "second");
    std::string stamp = lines[i].substr(0, sp);
    EXPECT_EQ(stamp.find('.'), std::string::npos) << stamp;
    auto t = ParseRFC3339(stamp);
    ASSERT_TRUE(t) << stamp;
    EXPECT_EQ(t->unix_sec, 1'700'000'000);
    EXPECT_EQ(t->nsec, 0);
  }
  EXPECT_EQ(Stat(path)->st_mode & 0777, 0600u);
}

TEST(RandomTest, TokenForms) {
  std::string u = NewUUID();
  ASSERT_EQ(u.size(), 36u);
  EXPECT_EQ(u[14], '4');
  EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos);
  EXPECT_EQ(RandomHex(24).size(), 48u);
  EXPECT_NE(RandomHex(16), RandomHex(16));
  EXPECT_EQ(RandomBase32(5).size(), 8u);
  // 16 bytes give the 26-character launch token form.
  std::string b = RandomBase32(16);
  ASSERT_EQ(b.size(), 26u);
  EXPECT_EQ(b.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos) << b;
}

}  // namespace
}  // namespace quillmoor::base
