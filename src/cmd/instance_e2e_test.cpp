// The instance as a user meets it: started headless, found by a second start,
// stopped by -quit and by signals, its local channel, and its window.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <regex>
#include <thread>

#include "base/fs.h"
#include "base/json.h"
#include "cmd/quillmoor_runner.h"
#include "httpclient/http_client.h"
#include "net/ws_test_client.h"
#include "store/instance.h"

namespace quillmoor::cmd {

// Asks the top-level window titled title to close, as a window manager does
// when its close button is pressed (close_window_x11_test.cpp).
bool closeWindowTitled(const std::string& display, const std::string& title);

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::Started;
using ::testing::StartsWith;
using testing::User;

const char* const kServing = "Press Ctrl+C, or run `quillmoor -quit`, to stop.\n";

// The serving lines: the page's own loopback address (never 127.0.0.1, whose
// cookies every other local server's pages are sent) on the instance's port,
// with its token; then what follows them.
void ExpectServing(const std::string& out, const store::Instance& rec, const std::string& rest) {
  const std::string head = "quillmoor serving at:\n  ";
  ASSERT_THAT(out, StartsWith(head));
  const size_t eol = out.find('\n', head.size());
  ASSERT_NE(eol, std::string::npos) << out;
  const std::string url = out.substr(head.size(), eol - head.size());
  const std::string port = rec.URL.substr(rec.URL.rfind(':'));
  EXPECT_THAT(url, ::testing::MatchesRegex("http://127\\.[0-9]+\\.[0-9]+\\.[0-9]+" + port +
                                           "/\\?t=" + rec.Token));
  EXPECT_THAT(url, Not(StartsWith("http://127.0.0.1:")));
  EXPECT_EQ(out.substr(eol + 1), rest);
}

// The address the serving lines give.
std::string servingURL(const std::string& out) {
  const std::string head = "quillmoor serving at:\n  ";
  if (!out.starts_with(head)) return "";
  return out.substr(head.size(), out.find('\n', head.size()) - head.size());
}

bool eventually(const std::function<bool()>& pred, int tenths = 600) {
  for (int i = 0; i < tenths; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return pred();
}

std::optional<store::Instance> record() {
  auto r = store::LoadInstance();
  if (!r || !*r) return std::nullopt;
  return **r;
}

// The instance's /health answer, or nullopt when it does not answer.
std::optional<base::Json> health(const store::Instance& rec) {
  httpclient::Request req{.url = rec.URL + "/health?t=" + rec.Token};
  req.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  auto r = httpclient::Do(req);
  if (!r || r->status != 200) return std::nullopt;
  auto j = base::Parse(r->body);
  if (!j) return std::nullopt;
  return *j;
}

// A shell for the first pane that ignores the signals a pane is ended with,
// so that ending it takes the whole grace period.
std::string stubbornShell(const User& u) {
  return u.state().WriteFile("bin/stubborn-sh",
                             "#!/bin/sh\ntrap '' TERM HUP INT\nwhile :; do sleep 1; done\n");
}

class Instance : public ::testing::Test {
 protected:
  void SetUp() override {
    shell_ = stubbornShell(u_);
    ::chmod(shell_.c_str(), 0755);
  }
  std::unique_ptr<Started> startHeadless(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> env = {"SHELL=/bin/sh"};
    env.insert(env.end(), extra.begin(), extra.end());
    auto s = u_.Start({"-no-window", "-shell"}, env);
    EXPECT_TRUE(s->WaitForOut(kServing)) << s->Err();
    return s;
  }
  User u_;
  std::string shell_;
};

TEST_F(Instance, HeadlessIsFoundByASecondStartAndStoppedByQuit) {
  auto a = startHeadless();
  auto rec = record();
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->PID, a->Pid());
  EXPECT_THAT(rec->URL, ::testing::MatchesRegex("http://127\\.0\\.0\\.1:[0-9]+"));
  ExpectServing(a->Out(), *rec, kServing);

  // Started from the home folder, a second start only joins: nothing to hand over.
  auto b = u_.Run({"-no-window", "-new", "-shell", "-agent", "claude"}, {}, u_.state().home());
  EXPECT_EQ(b.status, 0) << b.err;
  // The page's own address, the one the first start printed.
  EXPECT_EQ(b.out, "quillmoor is already running at:\n  " + servingURL(a->Out()) + "\n");
  EXPECT_THAT(b.err, ::testing::EndsWith(
                         "quillmoor: joining the instance already running, so -new and -shell and "
                         "-agent have no effect here (use -solo to start a separate one)\n"));
  auto h = health(*rec);
  ASSERT_TRUE(h);
  EXPECT_EQ((*h)["projects"], 1);

  // The instance is this test's child: it is reaped while -quit waits for
  // its process to end, as a shell would.
  auto ended = std::async(std::launch::async, [&] { return a->Wait(); });
  auto q = u_.Run({"-quit"});
  EXPECT_EQ(q.status, 0) << q.err;
  EXPECT_EQ(q.out, "quillmoor: stopped\n");
  EXPECT_EQ(ended.get(), 0);
  EXPECT_FALSE(record());
  // The token never reaches the error log.
  auto log = base::ReadFile(u_.state().StateDir() + "/error.log").value_or("");
  EXPECT_THAT(log, Not(HasSubstr(rec->Token)));
}

TEST_F(Instance, ASecondStartHandsItsFolderOver) {
  auto a = startHeadless();
  auto rec = record();
  ASSERT_TRUE(rec);
  std::string other = u_.state().root() + "/other";
  ASSERT_TRUE(base::MkdirAll(other, 0755));
  auto b = u_.Run({"-no-window"}, {}, other);
  EXPECT_EQ(b.status, 0) << b.err;
  EXPECT_EQ(b.out, "quillmoor is already running at:\n  " + servingURL(a->Out()) + "\n");
  // The instance opens the handed folder on its command loop, after it answered.
  EXPECT_TRUE(eventually([&] {
    auto h = health(*rec);
    return h && (*h)["projects"] == 2;
  }));
  a->Signal(SIGTERM);
  EXPECT_EQ(a->Wait(), 0);
}

TEST_F(Instance, OneInterruptShutsDownInOrder) {
  auto a = startHeadless();
  a->Signal(SIGINT);
  EXPECT_EQ(a->Wait(), 0) << a->Err();
  EXPECT_FALSE(record());
  EXPECT_EQ(a->Err(), "");
}

// What an interrupted helper install left an hour ago or more is swept at
// start-up; a younger one may be an install in progress and stays.
TEST_F(Instance, StartUpSweepsOldHelperInstallLeftovers) {
  const std::string dir = u_.state().StateDir() + "/apps/tarn";
  ASSERT_TRUE(base::MkdirAll(dir + "/staging.new-old/x", 0700));
  ASSERT_TRUE(base::MkdirAll(dir + "/staging.new-young", 0700));
  ASSERT_TRUE(base::WriteFile(dir + "/.tmp-current.json-old", "{}", 0600));
  const time_t old = ::time(nullptr) - 2 * 3600;
  for (const char* name : {"/staging.new-old", "/.tmp-current.json-old"}) {
    struct timespec ts[2] = {{old, 0}, {old, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir + name).c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
  }
  auto a = startHeadless();
  auto names = base::ReadDirNames(dir);
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, std::vector<std::string>{"staging.new-young"});
  a->Signal(SIGINT);
  EXPECT_EQ(a->Wait(), 0) << a->Err();
  EXPECT_EQ(a->Err(), "");
}

TEST_F(Instance, ASecondInterruptEndsAtOnce) {
  auto a = startHeadless({"SHELL=" + shell_});
  auto rec = record();
  ASSERT_TRUE(rec);
  ASSERT_TRUE(eventually([&] { return health(*rec).has_value(); }));
  a->Signal(SIGINT);
  // Once the server stopped answering, the shutdown is under way and waits
  // for the pane that will not end.
  ASSERT_TRUE(eventually([&] { return !health(*rec); }));
  a->Signal(SIGINT);
  EXPECT_EQ(a->Wait(), 1);
  EXPECT_THAT(a->Err(), HasSubstr("quillmoor: shutting down is taking too long, stopping now\n"));
}

// Quitting while the instance is busy: a pane printing without pause, a
// viewer of it that has stopped reading (its socket full), windows that read
// nothing more, and a git checkout with a change for the git loop. The quit
// ends the process within the bound, with status 0 and nothing on stderr
// (where the sanitizers would report).
TEST_F(Instance, QuitWhilePanesAreBusyEndsPromptlyAndCleanly) {
  const std::string work = u_.work();
  const std::string git = "cd '" + work +
                          "' && git init -q && git -c user.name=t -c user.email=t@t commit -q "
                          "--allow-empty -m first && echo change > changed.txt";
  ASSERT_EQ(std::system(git.c_str()), 0);
  auto a = startHeadless();
  auto rec = record();
  ASSERT_TRUE(rec);
  const auto port = static_cast<uint16_t>(std::stoi(rec->URL.substr(rec->URL.rfind(':') + 1)));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  const auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(until -
                                                                 std::chrono::steady_clock::now());
  };

  net::WsTestClient window(port);
  ASSERT_EQ(window.Handshake("/ws/control?t=" + rec->Token), net::WsTestClient::kOk);
  std::string pane;
  while (pane.empty() && left().count() > 0) {
    net::WsTestClient::Outcome out = net::WsTestClient::kOther;
    auto m = base::Parse(window.Read(nullptr, &out, left()));
    ASSERT_EQ(out, net::WsTestClient::kOk) << "the window got no state with a pane";
    if (!m || !m->is_object() || m->value("type", "") != "state") continue;
    const auto& panes = (*m)["panes"];
    if (panes.is_object() && !panes.empty()) pane = panes.begin().key();
  }
  ASSERT_FALSE(pane.empty());
  const std::string target = "/ws/pty?id=" + pane + "&t=" + rec->Token;

  net::WsTestClient typist(port);
  ASSERT_EQ(typist.Handshake(target), net::WsTestClient::kOk);
  ASSERT_EQ(typist.Write("while :; do echo busy-busy-busy-busy; done\r", true),
            net::WsTestClient::kOk);
  std::string seen;
  while (seen.find("busy-busy-busy-busy\r\nbusy") == std::string::npos) {
    net::WsTestClient::Outcome out = net::WsTestClient::kOther;
    seen += typist.Read(nullptr, &out, left());
    ASSERT_EQ(out, net::WsTestClient::kOk) << "the pane did not start printing: " << seen;
    if (seen.size() > 4096) seen.erase(0, seen.size() - 4096);
  }
  // A viewer whose small receive buffer fills at once and is never read.
  net::WsTestClient viewer(port, 4096);
  ASSERT_EQ(viewer.Handshake(target), net::WsTestClient::kOk);

  // The instance is this test's child: it is reaped while -quit waits for
  // its process to end.
  auto ended = std::async(std::launch::async, [&] { return a->Wait(std::chrono::seconds(60)); });
  auto q = u_.Run({"-quit"});
  EXPECT_EQ(q.status, 0) << q.err;
  EXPECT_EQ(q.out, "quillmoor: stopped\n");
  ASSERT_EQ(ended.wait_for(std::chrono::seconds(90)), std::future_status::ready);
  const auto status = ended.get();
  ASSERT_TRUE(status.has_value()) << "the instance did not end after -quit";
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(a->Err(), "");
  EXPECT_FALSE(record());
  auto log = base::ReadFile(u_.state().StateDir() + "/error.log").value_or("");
  EXPECT_THAT(log, Not(HasSubstr("panic")));
  EXPECT_THAT(log, Not(HasSubstr("still busy when the layouts had to be saved")));
  EXPECT_THAT(log, Not(HasSubstr("could not save layout")));
}

TEST_F(Instance, ChannelAnswersTheSameUserOnly) {
  auto a = startHeadless();
  std::string dir = u_.state().StateDir() + "/c";
  auto names = base::ReadDirNames(dir);
  ASSERT_TRUE(names);
  ASSERT_EQ(names->size(), 1u);
  std::string sock = dir + "/" + names->front();
  EXPECT_THAT(sock, ::testing::MatchesRegex(".*/[0-9a-f]{8}\\.sock"));
  struct stat st {};
  ASSERT_EQ(::lstat(sock.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  auto curl = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = {"curl", "-sS",           "-i", "--max-time",
                                     "10",   "--unix-socket", sock};
    args.insert(args.end(), extra.begin(), extra.end());
    return proctree::Output(proctree::Command{.path = "/usr/bin/curl", .args = args},
                            std::chrono::seconds(20), std::chrono::seconds(1))
        .out;
  };
  std::string id = curl({"-X", "POST", "http://quillmoor/identify"});
  EXPECT_THAT(id, StartsWith("HTTP/1.1 200"));
  EXPECT_THAT(id, HasSubstr("{\"app\":\"quillmoor\",\"pid\":" + std::to_string(a->Pid()) +
                            ",\"version\":\"dev\",\"started\":\""));
  std::string get = curl({"http://quillmoor/identify"});
  EXPECT_THAT(get, StartsWith("HTTP/1.1 405"));
  EXPECT_THAT(get, HasSubstr("Allow: POST"));
  std::string big =
      curl({"-X", "POST", "--data-binary", std::string(1025, 'x'), "http://quillmoor/identify"});
  EXPECT_THAT(big, StartsWith("HTTP/1.1 413"));
  EXPECT_THAT(big, HasSubstr("request too large\n"));
  std::string link;
  for (int i = 0; i < 10; ++i) link = curl({"-X", "POST", "http://quillmoor/window"});
  EXPECT_THAT(link, StartsWith("HTTP/1.1 200"));
  EXPECT_THAT(
      link, ::testing::ContainsRegex("\r\n\r\nhttp://127\\.[0-9]+\\.[0-9]+\\.[0-9]+:[0-9]+/\\?w="));
  std::string refused = curl({"-X", "POST", "http://quillmoor/window"});
  EXPECT_THAT(refused, StartsWith("HTTP/1.1 429"));
  EXPECT_THAT(refused, HasSubstr("Retry-After: 60"));

  a->Signal(SIGTERM);
  EXPECT_EQ(a->Wait(), 0);
  EXPECT_FALSE(base::Lstat(sock));
}

TEST_F(Instance, WithoutADisplayItServesAndSaysWhere) {
  std::string empty = u_.state().root() + "/nobin";
  ASSERT_TRUE(base::MkdirAll(empty, 0755));
  auto a = u_.Start({"-shell"}, {"SHELL=/bin/sh", "PATH=" + empty, "ASAN_OPTIONS=detect_leaks=0"});
  ASSERT_TRUE(a->WaitForOut(kServing)) << a->Err();
  auto rec = record();
  ASSERT_TRUE(rec);
  EXPECT_THAT(a->Err(), StartsWith("quillmoor: the window did not open: "));
  EXPECT_THAT(a->Err(), HasSubstr("\nRun `quillmoor -no-window` and open the address it prints "
                                  "instead.\n"));
  ExpectServing(a->Out(), *rec, kServing);
  auto log = base::ReadFile(u_.state().StateDir() + "/error.log").value_or("");
  EXPECT_THAT(log,
              ::testing::ContainsRegex("Z the window did not open: |[+-][0-9:]+ the window did "
                                       "not open: "));
  EXPECT_THAT(log, Not(HasSubstr("quillmoor: the window")));
  a->Signal(SIGINT);
  EXPECT_EQ(a->Wait(), 0);
}

TEST_F(Instance, DetachHandsTheTerminalBackAndKeepsServing) {
  auto r = u_.Run({"-detach", "-shell"}, {"SHELL=/bin/sh"});
  EXPECT_EQ(r.status, 0) << r.err;
  auto rec = record();
  ASSERT_TRUE(rec);
  // The detached copy is no child of this test; it is stopped however this ends.
  std::shared_ptr<void> reap(nullptr, [pid = rec->PID](void*) {
    if (store::ProcessAlive(pid)) ::kill(static_cast<pid_t>(pid), SIGKILL);
  });
  ExpectServing(r.out, *rec,
                "Running detached. Attach with `quillmoor`, stop with `quillmoor -quit`.\n");
  EXPECT_TRUE(store::ProcessAlive(rec->PID));
  auto q = u_.Run({"-quit"});
  EXPECT_EQ(q.status, 0) << q.err;
  EXPECT_EQ(q.out, "quillmoor: stopped\n");
  EXPECT_TRUE(eventually([&] { return !store::ProcessAlive(rec->PID); }));
}

TEST_F(Instance, DetachRelaysTheCopysFailure) {
  auto r = u_.Run({"-detach", "-C", u_.state().root() + "/missing"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "quillmoor: " + u_.state().root() + "/missing does not exist\n");
  EXPECT_EQ(r.out, "");
}

// --- The window, on a virtual display -----------------------------------------

// An X server of the test's own; its display number is read from -displayfd.
class VirtualDisplay {
 public:
  VirtualDisplay() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    proctree::Command cmd{
        .path = "/usr/bin/Xvfb",
        .args = {"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1600x1000x24"},
        .stdout_fd = fds[1]};
    auto p = proctree::Spawn(cmd);
    ::close(fds[1]);
    if (!p) {
      ::close(fds[0]);
      return;
    }
    proc_ = std::move(*p);
    std::string num;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') num += c;
    ::close(fds[0]);
    if (!num.empty()) display_ = ":" + num;
  }
  ~VirtualDisplay() {
    if (proc_.Valid()) {
      (void)proc_.SendSignal(SIGTERM);
      (void)proc_.Wait();
    }
  }
  const std::string& name() const { return display_; }

 private:
  proctree::Process proc_;
  std::string display_;
};

TEST_F(Instance, WindowOpensOnAOneTimeLinkAndClosingItQuits) {
  VirtualDisplay x;
  ASSERT_FALSE(x.name().empty());
  std::vector<std::string> env = {"SHELL=/bin/sh", "DISPLAY=" + x.name(),
                                  "ASAN_OPTIONS=detect_leaks=0"};
  if (::geteuid() == 0) env.emplace_back("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1");
  auto outdir = testsupport::MakeTempDir("qmrun");
  std::vector<std::string> full = u_.Env(env);
  Started a({"-shell"}, full, u_.work(), outdir,
            {"/usr/bin/dbus-run-session", "dbus-run-session", "--"});
  ASSERT_TRUE(eventually([] { return record().has_value(); })) << a.Err();
  auto rec = record();
  // The instance runs under dbus-run-session; it is stopped however this ends.
  std::shared_ptr<void> reap(nullptr, [pid = rec->PID](void*) {
    if (store::ProcessAlive(pid)) ::kill(static_cast<pid_t>(pid), SIGKILL);
  });
  // The page, loaded through the one-time link, connects as a window. A
  // sanitized program starting WebKit's processes on a busy machine can take
  // minutes.
  EXPECT_TRUE(eventually(
      [&] {
        auto h = health(*rec);
        return h && (*h)["windows"].is_number() && (*h)["windows"].get<int>() >= 1;
      },
      3000))
      << a.Err();
  EXPECT_THAT(a.Out(), Not(HasSubstr("serving at")));  // a window, so no serving lines
  ASSERT_TRUE(eventually([&] { return closeWindowTitled(x.name(), "Quillmoor"); }));
  EXPECT_EQ(a.Wait(), 0) << a.Err();
  EXPECT_FALSE(record());
}

}  // namespace
}  // namespace quillmoor::cmd
