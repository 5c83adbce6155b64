#include "session/pty.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"

namespace quillmoor::session {
namespace {

// Everything the program side of pty reads, up to n bytes.
std::string readPeer(int peer, size_t n) {
  std::string got;
  char buf[4096];
  while (got.size() < n) {
    ssize_t r = ::read(peer, buf, std::min(sizeof buf, n - got.size()));
    if (r <= 0) break;
    got.append(buf, static_cast<size_t>(r));
  }
  return got;
}

TEST(PtyTest, ConcurrentWritesNeverInterleave) {
  auto pty = Pty::Open();
  ASSERT_TRUE(pty.has_value());
  // Raw input: bytes reach the program as written, and a write larger than
  // the terminal's input buffer goes through in many parts.
  struct termios t {};
  ASSERT_EQ(::tcgetattr((*pty)->PeerFd(), &t), 0);
  ::cfmakeraw(&t);
  ASSERT_EQ(::tcsetattr((*pty)->PeerFd(), TCSANOW, &t), 0);

  constexpr size_t kEach = 64 * 1024;
  const std::string as(kEach, 'a'), bs(kEach, 'b');
  std::string got;
  {
    std::jthread reader([&] { got = readPeer((*pty)->PeerFd(), 2 * kEach); });
    std::jthread wa([&] { EXPECT_EQ((*pty)->Write(as).value_or(0), kEach); });
    std::jthread wb([&] { EXPECT_EQ((*pty)->Write(bs).value_or(0), kEach); });
  }
  ASSERT_EQ(got.size(), 2 * kEach);
  // Two runs: one writer's bytes, then the other's.
  size_t runs = 1;
  for (size_t i = 1; i < got.size(); ++i) runs += got[i] != got[i - 1];
  EXPECT_EQ(runs, 2u);
}

TEST(PtyTest, CloseRacesInterruptAndWrite) {
  // Under ThreadSanitizer: Interrupt and a blocked Write against Close.
  for (int round = 0; round < 20; ++round) {
    auto pty = Pty::Open();
    ASSERT_TRUE(pty.has_value());
    Pty& p = **pty;
    std::jthread writer([&] {
      // Nobody reads: this fills the input buffer and waits, until Close.
      (void)p.Write(std::string(64 * 1024, 'x'));
    });
    std::jthread interrupter([&] {
      for (int i = 0; i < 50; ++i) p.Interrupt();
    });
    EXPECT_TRUE(p.Close().has_value());
    writer.join();
    interrupter.join();
    EXPECT_FALSE(p.Write("late").has_value());
  }
}

TEST(PtyTest, ProgramSeesOnlyItsTerminal) {
  // Opened without close-on-exec, as a library might.
  base::UniqueFd leaked(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(leaked.valid());
  auto pty = Pty::Open();
  ASSERT_TRUE(pty.has_value());
  auto proc = StartOnTerminal(
      Command{.path = "/bin/sh",
              .argv = {"sh", "-c",
                       "[ -t 0 ] && echo tty;"
                       // Its own session's leader, with this terminal as its
                       // controlling terminal (/dev/tty opens only then).
                       "read -r p c s pp g sid rest </proc/$$/stat; [ \"$sid\" = $$ ] && echo leader;"
                       "(: </dev/tty) 2>/dev/null && echo ctty;"
                       "for f in /proc/self/fd/*; do echo ${f##*/}; done"}},
      **pty);
  ASSERT_TRUE(proc.has_value()) << proc.error().Text();
  (*pty)->ReleasePeer();
  std::string out;
  std::vector<char> buf(4096);
  while (auto n = (*pty)->Read(buf)) out.append(buf.data(), *n);
  ASSERT_TRUE(proc->Wait().has_value());
  auto lines = base::Fields(out);
  ASSERT_GE(lines.size(), 3u) << out;
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 3),
            (std::vector<std::string>{"tty", "leader", "ctty"}));
  std::vector<std::string> fds(lines.begin() + 3, lines.end());
  std::sort(fds.begin(), fds.end());
  // The listing's own folder descriptor is the lowest free number, 3.
  EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2", "3"}));
}

TEST(PtyTest, StartFailureComesBack) {
  auto pty = Pty::Open();
  ASSERT_TRUE(pty.has_value());
  auto proc =
      StartOnTerminal(Command{.path = "/bin/true", .argv = {"true"}, .dir = "/nonexistent"}, **pty);
  ASSERT_FALSE(proc.has_value());
  EXPECT_EQ(proc.error().Text(), "chdir /nonexistent: no such file or directory");
}

}  // namespace
}  // namespace quillmoor::session
