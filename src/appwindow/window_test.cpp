#include "appwindow/window.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/fs.h"
#include "net/http.h"
#include "proctree/process.h"
#include "testsupport/temp_state.h"

namespace quillmoor::appwindow {
namespace {

using ::testing::HasSubstr;

TEST(FileURL, EscapesAsAURLPathWithCommasEscaped) {
  EXPECT_EQ(FileURL("/home/a b/notes,v2.md"), "file:///home/a%20b/notes%2Cv2.md");
  EXPECT_EQ(FileURL("/x/ü#?.txt"), "file:///x/%C3%BC%23%3F.txt");
  EXPECT_EQ(FileURL("/a/b-c_d~e"), "file:///a/b-c_d~e");
}

TEST(OpensOutside, OnlyWebAddresses) {
  for (const char* yes : {"https://github.com/o/r/pull/1", "http://example.org/", "HTTPS://x.y/"}) {
    EXPECT_TRUE(OpensOutside(yes)) << yes;
  }
  for (const char* no : {"file:///etc/passwd", "javascript:alert(1)", "about:blank", "https://",
                         "-https://x", "", "ftp://x.y/"}) {
    EXPECT_FALSE(OpensOutside(no)) << no;
  }
}

TEST(RevealFile, RefusesUnsuitablePathsBeforeRunningAnything) {
  struct Case {
    std::string path, err;
  };
  const std::vector<Case> cases = {
      {"relative/file", "\"relative/file\" is not an absolute path"},
      {"", "\"\" is not an absolute path"},
      {"/a\nb", "\"/a\\nb\" is not a path that can be shown"},
      {"/a\rb", "\"/a\\rb\" is not a path that can be shown"},
      {std::string("/a\0b", 4), "\"/a\\x00b\" is not a path that can be shown"},
  };
  for (const auto& c : cases) {
    auto st = RevealFile(c.path);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.err);
  }
}

// Neither the file manager nor xdg-open takes the path: the failure names
// the fallback and how it ended, in words a person can act on.
TEST(RevealFile, SaysHowTheFallbackEnded) {
  testsupport::TempState state;
  for (const char* name : {"dbus-send", "xdg-open"}) {
    std::string path = state.WriteFile(std::string("bin/") + name, "#!/bin/sh\nexit 3\n");
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
  }
  const std::string old_path = base::Getenv("PATH");
  ::setenv("PATH", (state.root() + "/bin").c_str(), 1);
  auto st = RevealFile(state.root() + "/notes.md");
  ::setenv("PATH", old_path.c_str(), 1);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "xdg-open: exit status 3");
}

// The window tests run in children of this test program: the desktop
// libraries keep caches until the process ends (some in modules unloaded by
// then), which the leak check of sanitizer builds cannot be told apart from
// leaks, so it is off in the processes that start them. The window itself
// gets a desktop of its own inside dbus-run-session and xvfb-run.
constexpr const char* kChildVar = "QM_APPWINDOW_CHILD";

bool inChild() { return !base::Getenv(kChildVar).empty(); }

// Runs one test of this program in a child; with_display wraps it in a
// session bus and a virtual display.
void runChild(const std::string& test, bool with_display) {
  auto self = base::Readlink("/proc/self/exe");
  ASSERT_TRUE(self);
  // The desktop libraries keep caches under the home folder: a private one.
  testsupport::TempState state;
  std::vector<std::string> env = {std::string(kChildVar) + "=1",
                                  "PATH=" + base::Getenv("PATH"),
                                  "HOME=" + state.home(),
                                  "XDG_CONFIG_HOME=" + state.config(),
                                  "XDG_CACHE_HOME=" + state.root() + "/cache",
                                  "XDG_DATA_HOME=" + state.root() + "/data",
                                  "ASAN_OPTIONS=detect_leaks=0"};
  // WebKit refuses its sandbox as root; the child alone runs without it.
  if (::geteuid() == 0) env.emplace_back("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1");
  std::vector<std::string> args;
  if (with_display) args = {"dbus-run-session", "--", "xvfb-run", "-a"};
  args.push_back(*self);
  args.push_back("--gtest_filter=" + test);
  proctree::Command cmd{
      .path = with_display ? "/usr/bin/dbus-run-session" : *self, .args = args, .env = env};
  // A desktop, a bus and a web engine starting on a loaded machine can take
  // minutes: the deadline only ends a child that hangs.
  auto r = proctree::Output(cmd, std::chrono::minutes(6), std::chrono::seconds(5));
  ASSERT_TRUE(r.started);
  EXPECT_TRUE(r.Success()) << r.out;
  EXPECT_THAT(r.out, HasSubstr("[  PASSED  ] 1 test"));
}

TEST(Window, ChildNoDisplay) {
  if (!inChild()) GTEST_SKIP();
  auto w = Open("Quillmoor", "d", "", "http://127.0.0.1:1/");
  ASSERT_FALSE(w);
  auto again = Open("Quillmoor", "d", "", "http://127.0.0.1:1/");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "appwindow: Open was already called in this process");
}

TEST(Window, NoDisplayFailsAndOnlyOneOpenPerProcess) {
  if (inChild()) GTEST_SKIP();
  runChild("Window.ChildNoDisplay", false);
}

// In the child: opens the window on a loopback page, waits until the page
// asked for its address, closes the window from another thread and checks
// that the loop ended.
TEST(Window, ChildOpensOnTheLinkAndClosesFromAnotherThread) {
  if (!inChild()) GTEST_SKIP();
  net::IoPool pool(1);
  bool loaded = false;
  std::string seen_target;
  std::mutex mu;
  std::condition_variable_any asked;
  net::Handlers h;
  h.http = [&](net::Request& req, net::Reply reply) {
    {
      std::lock_guard lk(mu);
      if (seen_target.empty()) seen_target = req.target;
      loaded = true;
    }
    asked.notify_all();
    auto r = net::Response::Text(200, "<!doctype html><title>t</title><body>hello</body>");
    r.Set("Content-Type", "text/html; charset=utf-8");
    reply(std::move(r));
  };
  auto srv = net::HttpServer::ListenTCP(pool, "127.0.0.1", 0, {}, std::move(h));
  ASSERT_TRUE(srv);
  std::string link = "http://127.0.0.1:" + std::to_string((*srv)->port()) + "/?w=onetime";
  auto w = Open("Quillmoor", "Runs your coding agents on hardware you control.", "", link);
  ASSERT_TRUE(w) << w.error().Text();
  std::jthread closer([&](std::stop_token stop) {
    {
      std::unique_lock lk(mu);
      asked.wait_for(lk, stop, std::chrono::minutes(5), [&] { return loaded; });
    }
    (*w)->Close();
  });
  auto st = (*w)->Run();
  EXPECT_TRUE(st);
  EXPECT_TRUE((*w)->ended().Fired());
  std::lock_guard lk(mu);
  EXPECT_TRUE(loaded);
  EXPECT_EQ(seen_target, "/?w=onetime");
}

TEST(Window, OpensUnderAVirtualDisplay) {
  if (inChild()) GTEST_SKIP();
  runChild("Window.ChildOpensOnTheLinkAndClosesFromAnotherThread", true);
}

}  // namespace
}  // namespace quillmoor::appwindow
