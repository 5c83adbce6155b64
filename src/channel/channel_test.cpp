/*
 * Runs real channels on unix sockets in temporary folders and checks what a client sees: answers,
 * refusals, limits, file modes, and how the socket is cleaned up or put back. Requests go through
 * a raw socket client or through curl. The fixture supplies a fake clock that drives the link
 * limit, the refusal reports and the watcher, so tests step over minutes without waiting. The
 * channel works on other threads, so the log and loss callbacks record under a mutex, and effects
 * of the watcher are polled for in real time.
 */
#include "channel/channel.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "net/http.h"
#include "proctree/process.h"
#include "testsupport/send_all.h"
#include "testsupport/temp_state.h"

namespace quillmoor::channel {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A connection to a unix socket; -1 when it could not be made.
int dial(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address starts zeroed and the copy leaves its last byte alone, so sun_path stays
  // terminated. A path that does not fit would be cut short.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  // A server that never answers makes read fail after 10 s, so the test ends instead of hanging.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Sends one request and reads the whole answer (the server closes or the
// answer is complete when Content-Length bytes arrived).
std::string exchange(const std::string& path, const std::string& method, const std::string& target,
                     const std::string& body = "") {
  int fd = dial(path);
  if (fd < 0) return "";
  // Connection: close asks the server to hang up after its answer, and that is what ends the read
  // loop below. The answer's own Content-Length is not looked at.
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" +
                    "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  // A connection the server closes at once (over its limit) gives an empty
  // answer rather than SIGPIPE.
  testsupport::SendAll(fd, req);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// curl over the socket: the status line's code, headers and body.
struct CurlAnswer {
  std::string headers;
  std::string body;
};
CurlAnswer curl(const std::string& sock, const std::vector<std::string>& extra) {
  std::string dir = testsupport::MakeTempDir("qmcurl");
  std::vector<std::string> args = {"curl", "-sS", "--max-time", "10", "--unix-socket",
                                   sock,   "-D",  dir + "/h",   "-o", dir + "/b"};
  args.insert(args.end(), extra.begin(), extra.end());
  auto r = proctree::Output(proctree::Command{.path = "/usr/bin/curl", .args = args},
                            std::chrono::seconds(20), std::chrono::seconds(1));
  CurlAnswer a;
  // A curl run that fails before writing its files shows up as empty strings, which the tests'
  // checks on headers and body then catch.
  a.headers = base::ReadFile(dir + "/h").value_or("");
  a.body = base::ReadFile(dir + "/b").value_or("");
  (void)base::RemoveAll(dir);
  return a;
}

// Waits for something the channel's watcher does on its own thread after the
// fake clock moved; false when it never happens.
bool eventually(const std::function<bool()>& pred) {
  // Polls for about 10 s of real time, because moving the fake clock only wakes the watcher and
  // its work still takes a moment.
  for (int i = 0; i < 1000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One more look, for a change that came during the last sleep.
  return pred();
}

class ChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)base::MkdirAll(state_.StateDir(), 0700);
    tmp_ = testsupport::MakeTempDir("qmchtmp");
  }
  void TearDown() override {
    // The channel must go first. ch_ is declared before mu_, logs_ and lost_, so left to member
    // destruction it would outlive them, and its threads could still call Logf or OnLost.
    ch_.reset();
    (void)base::RemoveAll(tmp_);
  }

  Config config() {
    Config c;
    c.StateDir = state_.StateDir();
    c.PID = 4242;
    c.Started = std::chrono::system_clock::time_point(std::chrono::seconds(1'765'000'000));
    c.Version = "v1.2.3";
    // The first link ends in w=1, so a test can tell from the address which link it got, and
    // links_ still at 0 means none was made.
    c.Window = [this] { return "http://127.0.0.1:1/?w=" + std::to_string(++links_); };
    c.Logf = [this](const std::string& s) {
      // The channel may call this from a pool thread or the watcher while the test thread reads
      // logs_.
      std::lock_guard lk(mu_);
      logs_.push_back(s);
    };
    c.OnLost = [this](const std::string& s) {
      std::lock_guard lk(mu_);
      lost_.push_back(s);
    };
    c.Pool = &pool_;
    // Left empty, this would mean the real /tmp, where runs could meet each other's sockets.
    c.Seams.Tmp = tmp_;
    c.Seams.Clock = &clock_;
    return c;
  }

  void start(Config c) {
    auto ch = Channel::Start(std::move(c));
    ASSERT_TRUE(ch) << ch.error().Text();
    ch_ = std::move(*ch);
  }

  // Returns a copy taken under the lock, so that a test can inspect it while the channel goes on
  // logging.
  std::vector<std::string> logs() {
    std::lock_guard lk(mu_);
    return logs_;
  }

  // Repeats the pid and start time set in config(); change them together or the expected paths no
  // longer match.
  std::string name() const {
    return ID(4242, std::chrono::system_clock::time_point(std::chrono::seconds(1'765'000'000))) +
           ".sock";
  }

  testsupport::TempState state_;
  std::string tmp_;
  net::IoPool pool_{2};
  base::FakeClock clock_;
  std::unique_ptr<Channel> ch_;
  int links_ = 0;
  std::mutex mu_;
  std::vector<std::string> logs_;
  std::vector<std::string> lost_;
};

// The hashed text is "123/456", so the start counts in nanoseconds, and the 8 hex digits are the
// first 4 bytes of the digest.
TEST(ChannelID, DigestOfPidAndStartNanoseconds) {
  // printf '123/456' | sha256sum
  EXPECT_EQ(ID(123, std::chrono::system_clock::time_point(std::chrono::nanoseconds(456))),
            "cd094c8b");
}

// Sockets and symbolic links are marked with capital S and L, unlike the lower-case letters ls
// prints. The expected error text in BothPlacesRefusedNamesEachReason uses this form too.
TEST(ChannelModeString, ListingForm) {
  EXPECT_EQ(ModeString(S_IFREG | 0644), "-rw-r--r--");
  EXPECT_EQ(ModeString(S_IFSOCK | 0600), "Srw-------");
  EXPECT_EQ(ModeString(S_IFDIR | 0755), "drwxr-xr-x");
  EXPECT_EQ(ModeString(S_IFLNK | 0777), "Lrwxrwxrwx");
}

TEST_F(ChannelTest, SocketIsPrivateAndNamedAfterTheInstance) {
  start(config());
  std::string dir = state_.StateDir() + "/c";
  EXPECT_EQ(ch_->Path(), dir + "/" + name());
  // lstat does not follow links, so a symbolic link in the socket's place would fail the mode
  // check.
  struct stat st {};
  ASSERT_EQ(::lstat(ch_->Path().c_str(), &st), 0);
  EXPECT_EQ(ModeString(st.st_mode), "Srw-------");
  ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(ChannelTest, IdentifyAndWindowOverCurl) {
  start(config());
  auto id = curl(ch_->Path(), {"-X", "POST", "http://x/identify"});
  EXPECT_THAT(id.headers, StartsWith("HTTP/1.1 200"));
  EXPECT_THAT(id.headers, HasSubstr("Content-Type: application/json"));
  EXPECT_THAT(id.headers, HasSubstr("Cache-Control: no-store"));
  ASSERT_FALSE(id.body.empty());
  EXPECT_EQ(id.body.back(), '\n');
  auto j = base::Parse(id.body);
  ASSERT_TRUE(j);
  std::vector<std::string> keys;
  for (auto& [k, v] : j->items()) keys.push_back(k);
  // The order counts as well as the set: version sits between pid and started, as handle() inserts
  // them.
  EXPECT_EQ(keys, (std::vector<std::string>{"app", "pid", "version", "started"}));
  EXPECT_EQ((*j)["app"], "quillmoor");
  EXPECT_EQ((*j)["pid"], 4242);
  EXPECT_EQ((*j)["version"], "v1.2.3");

  auto w = curl(ch_->Path(), {"-X", "POST", "http://x/window"});
  EXPECT_THAT(w.headers, StartsWith("HTTP/1.1 200"));
  EXPECT_THAT(w.headers, HasSubstr("text/plain; charset=utf-8"));
  EXPECT_EQ(w.body, "http://127.0.0.1:1/?w=1");
}

// Pins each check and its limit: a body of 1024 bytes passes and one of 1025 is refused. The
// method cases use known paths, because an unknown path gets 404 whatever the method.
TEST_F(ChannelTest, RefusalsByMethodPathAndSize) {
  start(config());
  struct Case {
    std::string method, target, body;
    std::string status_line;
    std::string body_want;
  };
  const std::vector<Case> cases = {
      {"GET", "/identify", "", "HTTP/1.1 405", ""},
      {"PUT", "/window", "", "HTTP/1.1 405", ""},
      {"POST", "/elsewhere", "", "HTTP/1.1 404", ""},
      {"POST", "/identify", std::string(1025, 'x'), "HTTP/1.1 413", "request too large\n"},
      {"POST", "/identify", std::string(1024, 'x'), "HTTP/1.1 200", ""},
  };
  for (const auto& c : cases) {
    std::string a = exchange(ch_->Path(), c.method, c.target, c.body);
    EXPECT_THAT(a, StartsWith(c.status_line)) << c.method << " " << c.target;
    if (c.status_line == "HTTP/1.1 405") {
      EXPECT_THAT(a, HasSubstr("Allow: POST"));
    }
    if (!c.body_want.empty()) {
      EXPECT_THAT(a, HasSubstr("\r\n\r\n" + c.body_want));
    }
  }
  // A refused body does not count against the window links.
  for (int i = 0; i < 3; ++i) exchange(ch_->Path(), "POST", "/window", std::string(2000, 'x'));
  // The three bodies of 2000 bytes were refused for their size before a link could be made.
  EXPECT_EQ(links_, 0);
}

// Links are given at 0 to 9 s and the clock then stands at 10 s, so an eleventh is refused. At 60
// s the link from 0 s drops out while the one from 1 s is 59 s old, which frees exactly one place:
// the next request succeeds and the one after it is refused.
TEST_F(ChannelTest, TenWindowLinksAMinute) {
  start(config());
  for (int i = 0; i < 10; ++i) {
    ASSERT_THAT(exchange(ch_->Path(), "POST", "/window"), StartsWith("HTTP/1.1 200")) << i;
    clock_.Advance(std::chrono::seconds(1));
  }
  auto r = curl(ch_->Path(), {"-X", "POST", "http://x/window"});
  EXPECT_THAT(r.headers, StartsWith("HTTP/1.1 429"));
  EXPECT_THAT(r.headers, HasSubstr("Retry-After: 60"));
  EXPECT_EQ(r.body, "too many window links asked for\n");
  // The oldest link is 60 s old 50 s later.
  clock_.Advance(std::chrono::seconds(50));
  EXPECT_THAT(exchange(ch_->Path(), "POST", "/window"), StartsWith("HTTP/1.1 200"));
  EXPECT_THAT(exchange(ch_->Path(), "POST", "/window"), StartsWith("HTTP/1.1 429"));
}

// A folder with mode 0755 is neither used nor repaired: the channel moves to the second place, and
// the folder's mode must be unchanged afterwards.
TEST_F(ChannelTest, SharedFolderIsLeftAloneAndTheTmpPlaceUsed) {
  std::string c = state_.StateDir() + "/c";
  ASSERT_TRUE(base::MkdirAll(c, 0700));
  ASSERT_EQ(::chmod(c.c_str(), 0755), 0);
  start(config());
  EXPECT_EQ(ch_->Path(), tmp_ + "/quillmoor-" + std::to_string(::geteuid()) + "/" + name());
  struct stat st {};
  ASSERT_EQ(::lstat(c.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_THAT(exchange(ch_->Path(), "POST", "/identify"), StartsWith("HTTP/1.1 200"));
}

// Blocks each place in a different way: the first by its folder's mode, the second by an ordinary
// file under the socket's name. The error must give both reasons, first place first, with a
// newline between them.
TEST_F(ChannelTest, BothPlacesRefusedNamesEachReason) {
  std::string c = state_.StateDir() + "/c";
  ASSERT_TRUE(base::MkdirAll(c, 0700));
  ASSERT_EQ(::chmod(c.c_str(), 0755), 0);
  std::string t = tmp_ + "/quillmoor-" + std::to_string(::geteuid());
  ASSERT_TRUE(base::MkdirAll(t, 0700));
  ASSERT_TRUE(base::WriteFile(t + "/" + name(), "not a socket", 0644));
  auto ch = Channel::Start(config());
  ASSERT_FALSE(ch);
  EXPECT_EQ(ch.error().Text(),
            "no safe place for the local channel: " + c + "/" + name() + ": " + c +
                " has mode 0755, not 0700\n" + t + "/" + name() +
                ": something that is not this instance's socket is in the way (mode -rw-r--r--)");
}

TEST_F(ChannelTest, LongStateDirectoryUsesTheTmpPlace) {
  Config cfg = config();
  // One less than the length of the first place's path, so that path is too long by a single
  // character.
  cfg.Seams.MaxPath = static_cast<int>((state_.StateDir() + "/c/" + name()).size()) - 1;
  start(std::move(cfg));
  EXPECT_THAT(ch_->Path(), StartsWith(tmp_));
}

// Each socket differs from the stale one in one respect: the young one lacks the age, and the
// capital one has a name in upper-case hex. Only the stale one may go.
TEST_F(ChannelTest, SweepRemovesOnlyOldRefusingSocketsOfThisUser) {
  std::string dir = state_.StateDir() + "/c";
  ASSERT_TRUE(base::MkdirAll(dir, 0700));
  // Socket files that nothing listens on: bound, then the listener closed.
  auto deadSocket = [&](const std::string& n, bool old) {
    std::string p = dir + "/" + n;
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, p.c_str(), sizeof a.sun_path - 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(fd);
    if (old) {
      // Dates the file 120 s before the fake clock's time, not the system's, to make it old by the
      // clock the channel is given.
      auto t = std::chrono::system_clock::to_time_t(clock_.Now()) - 120;
      timespec ts[2] = {{t, 0}, {t, 0}};
      EXPECT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
    }
    return p;
  };
  std::string stale = deadSocket("0123abcd.sock", true);
  std::string young = deadSocket("0123abce.sock", false);
  std::string capital = deadSocket("0123ABCD.sock", true);
  Config cfg = config();
  // Skips the sweep's wait between its two looks at a socket.
  cfg.Seams.Pause = [] {};
  start(std::move(cfg));
  EXPECT_FALSE(base::Lstat(stale));
  EXPECT_TRUE(base::Lstat(young));
  EXPECT_TRUE(base::Lstat(capital));
  EXPECT_THAT(logs(), ::testing::Contains("local channel: removed a stale socket, " + stale));
}

// The first refusal is logged at once and the next two are only counted, so three requests leave
// one line. The fourth, 60 s later, is reported together with those two as 3. No answer may
// contain the app name, which would give away the instance.
TEST_F(ChannelTest, OtherUsersAreRefusedAndReportedAMinuteApart) {
  Config cfg = config();
  cfg.Seams.Self = "99999";  // nobody connecting is this user
  start(std::move(cfg));
  for (int i = 0; i < 3; ++i) {
    std::string a = exchange(ch_->Path(), "POST", "/identify");
    EXPECT_THAT(a, ::testing::Not(HasSubstr("quillmoor"))) << a;
  }
  EXPECT_EQ(ch_->Denied(), 3);
  auto l = logs();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_THAT(l[0], StartsWith("local channel: refused a connection: peer "));
  EXPECT_THAT(l[0], HasSubstr("belongs to \"0\", not to this user"));
  clock_.Advance(std::chrono::seconds(60));
  exchange(ch_->Path(), "POST", "/identify");
  l = logs();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_THAT(l[1], StartsWith("local channel: refused 3 connections since the last report; the "
                               "latest: peer "));
}

TEST_F(ChannelTest, NinthConnectionIsClosedAtOnce) {
  start(config());
  std::vector<int> held;
  for (int i = 0; i < 8; ++i) {
    int fd = dial(ch_->Path());
    ASSERT_GE(fd, 0);
    held.push_back(fd);
  }
  // Once the eight are accepted, a ninth is closed without an answer. On a
  // loaded machine the server may take a while to accept the eight, and until
  // then a ninth is still answered.
  std::string a;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Tries until an answer comes back empty. If the server still answers at the deadline, the last
  // answer is not empty and the check below fails.
  do {
    a = exchange(ch_->Path(), "POST", "/identify");
    if (a.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(a, "");
  for (int fd : held) ::close(fd);
}

TEST_F(ChannelTest, WatcherPutsARemovedSocketBack) {
  start(config());
  std::string path = ch_->Path();
  ASSERT_EQ(::unlink(path.c_str()), 0);
  // The watcher must already be asleep on the fake clock. If the clock moved first, the watcher
  // would start its 5 s wait from the new time and nothing would wake it.
  clock_.WaitForSleepers(1);
  clock_.Advance(std::chrono::seconds(5));
  EXPECT_TRUE(
      eventually([&] { return exchange(path, "POST", "/identify").starts_with("HTTP/1.1 200"); }));
  EXPECT_FALSE(ch_->Lost());
}

// The folder stays at mode 0755, so every attempt to put the socket back fails and the waits
// between attempts can be measured.
TEST_F(ChannelTest, FolderTamperedWithIsLostAfterThreeAttempts) {
  start(config());
  std::string dir = state_.StateDir() + "/c";
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  // Waits of 5 s, then 10, 20, 40 and 60 s after the failures.
  const std::vector<int> waits = {5, 10, 20, 40};
  // Each round stops 1 ms short of the wait, expects no new line, then moves the last millisecond
  // and expects one. In the second round that is 9.999 s with one line logged, then 10 s with two.
  for (size_t i = 0; i < waits.size(); ++i) {
    clock_.WaitForSleepers(1);
    clock_.Advance(std::chrono::seconds(waits[i]) - std::chrono::milliseconds(1));
    EXPECT_EQ(logs().size(), i) << "a wait was shorter than " << waits[i] << " s";
    clock_.Advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(eventually([&] { return logs().size() == i + 1; }));
    EXPECT_EQ(
        logs()[i].rfind(
            fmt::format("local channel: could not put the socket back (attempt {}): ", i + 1), 0),
        0u)
        << logs()[i];
  }
  EXPECT_TRUE(ch_->Lost());
  std::lock_guard lk(mu_);
  // The loss is announced once, not again for each failed attempt.
  ASSERT_EQ(lost_.size(), 1u);
  EXPECT_EQ(lost_[0],
            "The local channel stopped and could not be started again. It is not used for "
            "anything you can see yet.");
}

// The path now holds a file the channel did not make, so Close must leave it alone and still
// succeed. The second Close must succeed as well.
TEST_F(ChannelTest, CloseTwiceAndLeavesAReplacedFile) {
  start(config());
  std::string path = ch_->Path();
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_TRUE(base::WriteFile(path, "someone else's", 0600));
  EXPECT_TRUE(ch_->Close());
  EXPECT_TRUE(ch_->Close());
  EXPECT_EQ(base::ReadFile(path).value_or(""), "someone else's");
}

TEST_F(ChannelTest, CloseRemovesItsOwnSocket) {
  start(config());
  std::string path = ch_->Path();
  EXPECT_TRUE(ch_->Close());
  EXPECT_FALSE(base::Lstat(path));
}

// Only the pool is set, so the missing Window function is what makes Start fail.
TEST(ChannelStart, NeedsAWindowVerb) {
  net::IoPool pool(1);
  Config c;
  c.Pool = &pool;
  auto ch = Channel::Start(std::move(c));
  ASSERT_FALSE(ch);
  EXPECT_EQ(ch.error().Text(), "channel: no window verb");
}

}  // namespace
}  // namespace quillmoor::channel
