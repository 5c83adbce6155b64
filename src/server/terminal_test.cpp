#include "server/terminal.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "server/loop.h"
#include "server/wsclient_test.h"
#include "session/session.h"
#include "testsupport/temp_state.h"

namespace quillmoor::server {
namespace {

using namespace std::chrono_literals;
using testing::WsClient;
using testing::WsFrame;

bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = 15s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The workspace as the terminal stream sees it: panes by id with their
// sessions, and the terminal resize with the workspace's bounds.
class FakePanes : public TermPanes {
 public:
  // Each change is told on the command loop, as the workspace tells it.
  void Put(const std::string& id, std::shared_ptr<session::Session> s, bool structured = false) {
    {
      std::lock_guard lk(mu_);
      panes_[id] = {structured, std::move(s)};
    }
    tell(id);
  }
  void Remove(const std::string& id) {
    {
      std::lock_guard lk(mu_);
      panes_.erase(id);
    }
    tell(id);
  }
  // The loop the changes are told on; none: on the caller's thread.
  void TellOn(Loop* loop) {
    std::lock_guard lk(mu_);
    loop_ = loop;
  }
  void WatchTerminals(std::function<void(const std::string&)> changed) override {
    std::lock_guard lk(mu_);
    changed_ = std::move(changed);
  }
  Found PaneSession(const std::string& id) override {
    std::lock_guard lk(mu_);
    ++lookups_[id];
    auto it = panes_.find(id);
    if (it == panes_.end()) return {};
    return {true, it->second.first, it->second.second};
  }
  void ResizePaneTerminal(const std::string& id, int cols, int rows) override {
    std::shared_ptr<session::Session> s;
    {
      std::lock_guard lk(mu_);
      auto it = panes_.find(id);
      if (it == panes_.end() || cols < 20 || rows < 5) return;
      cols = std::min(cols, 500);
      rows = std::min(rows, 200);
      s = it->second.second;
    }
    // Noted once the terminal has it, so that a test seeing a size noted
    // also sees the session at that size.
    if (s) s->Resize(cols, rows);
    std::lock_guard lk(mu_);
    resizes_.emplace_back(cols, rows);
  }
  std::vector<std::pair<int, int>> Resizes() {
    std::lock_guard lk(mu_);
    return resizes_;
  }
  // How often the stream asked for the pane.
  int Lookups(const std::string& id) {
    std::lock_guard lk(mu_);
    return lookups_[id];
  }
  void ClearResizes() {
    std::lock_guard lk(mu_);
    resizes_.clear();
  }

 private:
  void tell(const std::string& id) {
    std::function<void(const std::string&)> changed;
    Loop* loop = nullptr;
    {
      std::lock_guard lk(mu_);
      changed = changed_;
      loop = loop_;
    }
    if (!changed) return;
    if (loop == nullptr) return changed(id);
    (void)loop->Post([changed, id] { changed(id); });
  }

  std::mutex mu_;
  std::map<std::string, std::pair<bool, std::shared_ptr<session::Session>>> panes_;
  std::vector<std::pair<int, int>> resizes_;
  std::function<void(const std::string&)> changed_;
  Loop* loop_ = nullptr;
  std::map<std::string, int> lookups_;
};

// Reads frames until the binary output holds text; gives every frame read.
struct Stream {
  std::vector<WsFrame> frames;
  std::string output;  // every binary frame, in order
  WsFrame last;
};

bool ReadUntil(WsClient& c, Stream& s, const std::function<bool(const Stream&)>& done) {
  while (!done(s)) {
    WsFrame f = c.Read();
    s.last = f;
    if (!f.ok) return false;
    if (f.binary) s.output += f.data;
    s.frames.push_back(std::move(f));
  }
  return true;
}

bool ReadUntilText(WsClient& c, Stream& s, const std::string& text, size_t times = 1) {
  return ReadUntil(c, s, [&](const Stream& st) {
    size_t n = 0;
    for (size_t p = st.output.find(text); p != std::string::npos; p = st.output.find(text, p + 1)) {
      ++n;
    }
    return n >= times;
  });
}

// A window's frame far larger than its terminal holds, in the terminal only
// in part, with the instance's own typing (a prompt sent to the pane) queued
// behind it.
struct HeldPrompt {
  WsClient window;
  Stream st;
  std::atomic<bool> sent{false};
  std::atomic<bool> returned{false};
  base::Status typed = base::Unexpected(base::Error::New("not typed"));
  std::jthread typist;    // sends may block while the terminal is full
  std::jthread instance;  // waits until the prompt is written
};

std::string Letters(size_t n) {
  std::string f(n, ' ');
  for (size_t i = 0; i < n; ++i) f[i] = static_cast<char>('a' + i % 26);
  return f;
}

class TermHubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TermOptions o;
    o.loop = &loop_;
    o.pool = &pool_;
    panes_->TellOn(&loop_);
    o.panes = panes_;
    o.device_access = [this](const std::string& d) -> std::optional<DeviceAccess> {
      auto it = devices_.find(d);
      if (it == devices_.end()) return std::nullopt;
      return it->second;
    };
    o.log_line = [this](const std::string& l) {
      std::lock_guard lk(log_mu_);
      log_.push_back(l);
    };
    hub_ = std::make_unique<TermHub>(std::move(o));
    net::Handlers h;
    h.http = [](net::Request&, net::Reply r) { r(net::Response::Text(404, "not found")); };
    h.ws_check = [this](const net::Request& req) { return hub_->Check(req, windowOf(req)); };
    h.ws_open = [this](std::shared_ptr<net::WebSocket> ws, const net::Request& req) {
      hub_->Accept(std::move(ws), req, windowOf(req));
    };
    net::ServerOptions so;
    so.ws_max_message = TermHub::kMaxMessage;
    auto srv = net::HttpServer::ListenTCP(pool_, "127.0.0.1", 0, so, std::move(h));
    ASSERT_TRUE(srv.has_value());
    srv_ = std::move(*srv);
  }

  void TearDown() override {
    hub_->Close();
    srv_->Close();
    loop_.Close();
    for (auto& s : sessions_) (void)s->Close();
  }

  static WindowInfo windowOf(const net::Request& req) {
    WindowInfo w;
    if (req.Has("X-Test-Device")) {
      w.kind = WindowKind::Relay(req.Get("X-Test-Device"));
    }
    return w;
  }

  std::shared_ptr<session::Session> Start(const std::string& id, const std::string& script) {
    session::StartOptions so;
    so.ID = id;
    so.Kind = session::KindShell;
    so.Argv = {"/bin/sh", "-c", script};
    so.Env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + state_.home(),
                                      "TERM=xterm-256color", "PS1=$ "};
    so.Cols = 80;
    so.Rows = 24;
    auto s = session::Session::Start(std::move(so));
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().Text());
    std::shared_ptr<session::Session> sp = std::move(*s);
    sessions_.push_back(sp);
    return sp;
  }

  // A program that reads no typing until the test lets it go (Release), then
  // takes exactly count bytes of it into TypedFile() and says "got-all".
  std::shared_ptr<session::Session> StartHeldReader(const std::string& id, size_t count) {
    auto s = Start(id, "stty raw -echo; printf 'ready\\n'; while [ ! -e '" + Go() +
                           "' ]; do sleep 0.05; done; head -c " + std::to_string(count) + " > '" +
                           TypedFile() + "'; printf 'got-all\\n'; exec cat");
    panes_->Put(id, s);
    return s;
  }
  std::string Go() const { return state_.root() + "/go"; }
  std::string TypedFile() const { return state_.root() + "/typed"; }
  // Types n frames, frame(i) each, beside the test: the writes may block
  // while the hub stops reading. ok turns false when one fails.
  static std::thread TypeBeside(WsClient& a, size_t n, std::function<std::string(size_t)> frame,
                                std::atomic<bool>& ok) {
    return std::thread([&a, n, frame = std::move(frame), &ok] {
      for (size_t i = 0; i < n; ++i) {
        if (!a.Binary(frame(i))) {
          ok = false;
          return;
        }
      }
    });
  }
  void Release() const { std::ofstream(Go()) << "go"; }

  // Opens a window on s, which reads nothing yet, has it type frame and the
  // instance type prompt, and returns once the prompt waits behind the frame.
  void HoldPrompt(HeldPrompt& h, const std::shared_ptr<session::Session>& s,
                  const std::string& frame, const std::string& prompt) {
    ASSERT_EQ(Open(h.window, "id=" + s->ID()), 101);
    ASSERT_TRUE(ReadUntilText(h.window, h.st, "ready"));
    h.typist = std::jthread([&h, &frame] { h.sent = h.window.Binary(frame); });
    ASSERT_TRUE(WaitFor([&] { return s->TypedWrites() >= 1; }, 60s))
        << "the window's frame never reached the terminal";
    h.instance = std::jthread([this, &h, s, &prompt] {
      h.typed = hub_->TypeInto()(s, session::InputQuillmoor, prompt, std::stop_token{});
      h.returned = true;
    });
    ASSERT_TRUE(WaitFor([&] { return hub_->TypingQueued(s) >= 2; }, 60s))
        << "the prompt never queued behind the frame; typing queued: " << hub_->TypingQueued(s);
  }

  std::string Target(const std::string& query) { return "/ws/pty?" + query; }
  int Open(WsClient& c, const std::string& query, std::string* body = nullptr,
           const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    return c.Open(srv_->port(), Target(query), body, headers);
  }
  std::vector<std::string> Log() {
    std::lock_guard lk(log_mu_);
    return log_;
  }

  testsupport::TempState state_;
  net::IoPool pool_{2};
  Loop loop_;
  std::shared_ptr<FakePanes> panes_ = std::make_shared<FakePanes>();
  std::map<std::string, DeviceAccess> devices_;
  std::unique_ptr<TermHub> hub_;
  std::unique_ptr<net::HttpServer> srv_;
  std::vector<std::shared_ptr<session::Session>> sessions_;
  std::mutex log_mu_;
  std::vector<std::string> log_;
};

std::string Header(int64_t epoch, int64_t offset, bool resumed, int64_t end) {
  return fmt::format(R"({{"epoch":{},"offset":{},"resumed":{},"end":{}}})", epoch, offset,
                     resumed ? "true" : "false", end);
}

TEST_F(TermHubTest, HeaderBacklogLiveAndResumeWithoutDuplicates) {
  auto s = Start("p1", "printf 'hello\\n'; exec cat");
  panes_->Put("p1", s);
  ASSERT_TRUE(WaitFor([&] { return s->Written() >= 7; }));
  const int64_t written = s->Written();

  WsClient a;
  ASSERT_EQ(Open(a, "id=p1&from=-1&epoch=0"), 101);
  WsFrame h = a.Read();
  ASSERT_TRUE(h.ok);
  ASSERT_FALSE(h.binary);
  auto hv = base::Parse(h.data);
  ASSERT_TRUE(hv.has_value());
  const int64_t offset = (*hv)["offset"].get<int64_t>();
  EXPECT_EQ(h.data, Header(s->Epoch(), offset, false, written));
  Stream sa;
  ASSERT_TRUE(ReadUntil(a, sa, [&](const Stream& st) {
    return static_cast<int64_t>(st.output.size()) >= written - offset;
  }));
  EXPECT_EQ(static_cast<int64_t>(sa.output.size()), written - offset);
  EXPECT_NE(sa.output.find("hello"), std::string::npos);

  // Resuming three bytes before the end replays exactly those three bytes.
  WsClient b;
  ASSERT_EQ(Open(b, fmt::format("id=p1&from={}&epoch={}", written - 3, s->Epoch())), 101);
  WsFrame hb = b.Read();
  ASSERT_TRUE(hb.ok);
  EXPECT_EQ(hb.data, Header(s->Epoch(), written - 3, true, written));

  // Resuming at the end: no backlog, the first frame is live output.
  WsClient c;
  ASSERT_EQ(Open(c, fmt::format("id=p1&from={}&epoch={}", written, s->Epoch())), 101);
  WsFrame hc = c.Read();
  ASSERT_TRUE(hc.ok);
  EXPECT_EQ(hc.data, Header(s->Epoch(), written, true, written));

  ASSERT_TRUE(c.Binary("xyz\r"));
  Stream sb, sc;
  // The terminal echoes the line and cat prints it again.
  ASSERT_TRUE(ReadUntilText(a, sa, "xyz", 2));
  ASSERT_TRUE(ReadUntilText(b, sb, "xyz", 2));
  ASSERT_TRUE(ReadUntilText(c, sc, "xyz", 2));
  EXPECT_EQ(sc.output.rfind("xyz", 0), 0u) << sc.output;
  EXPECT_EQ(sb.output, sa.output.substr(static_cast<size_t>(written - 3 - offset)));
  EXPECT_EQ(sc.output, sa.output.substr(static_cast<size_t>(written - offset)));

  // Without from: no header, the whole ring.
  WsClient d;
  ASSERT_EQ(Open(d, "id=p1"), 101);
  WsFrame fd = d.Read();
  ASSERT_TRUE(fd.ok);
  EXPECT_TRUE(fd.binary);
  EXPECT_NE(fd.data.find("hello"), std::string::npos);
}

// The program echoes every key at once, and the window waits for each echo
// before the next key: the answers to typing, written from the pane's
// thread, reach every window on the pane whole and in order.
TEST_F(TermHubTest, EchoesOfTypingReachEveryWindowWholeAndInOrder) {
  auto s = Start("p", "stty raw -echo; printf 'ready\\n'; exec cat");
  panes_->Put("p", s);
  WsClient a, b;
  ASSERT_EQ(Open(a, "id=p"), 101);
  ASSERT_EQ(Open(b, "id=p"), 101);
  Stream sa, sb;
  ASSERT_TRUE(ReadUntilText(a, sa, "ready\n"));
  std::string typed;
  for (int i = 0; i < 200; ++i) {
    const std::string key(1, static_cast<char>('a' + i % 26));
    ASSERT_TRUE(a.Binary(key));
    typed += key;
    ASSERT_TRUE(ReadUntil(a, sa, [&](const Stream& st) { return st.output.ends_with(typed); }))
        << "the echo of key " << i << "; the window saw: " << sa.output;
  }
  ASSERT_TRUE(ReadUntil(b, sb, [&](const Stream& st) { return st.output.size() >= sa.output.size(); }));
  EXPECT_EQ(sb.output, sa.output);
  EXPECT_EQ(sa.output.substr(sa.output.find("ready\n") + 6), typed);
}

TEST_F(TermHubTest, RefusalsBeforeTheUpgrade) {
  auto s = Start("term", "exec cat");
  panes_->Put("term", s);
  panes_->Put("acp", nullptr, /*structured=*/true);
  devices_["phone-full"] = {"full", false};
  devices_["phone-viewer"] = {"viewer", false};
  devices_["phone-watch"] = {"viewer", true};
  struct Case {
    std::string query;
    std::string device;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"id=nope", "", 404, "no such pane"},
      {"", "", 404, "no such pane"},
      {"id=acp", "", 409, "this pane has no terminal; it is a structured agent pane"},
      {"id=term", "", 101, ""},
      {"id=term", "phone-full", 101, ""},
      {"id=term", "phone-watch", 101, ""},
      {"id=term", "phone-viewer", 403, "this device can only view"},
      // A device the access table does not list has no access.
      {"id=term", "phone-unknown", 403, "this device can only view"},
  };
  for (const auto& c : cases) {
    WsClient cl;
    std::string body;
    std::vector<std::pair<std::string, std::string>> hdr;
    if (!c.device.empty()) hdr.emplace_back("X-Test-Device", c.device);
    EXPECT_EQ(Open(cl, c.query, &body, hdr), c.status) << c.query << " " << c.device;
    if (c.status != 101) {
      EXPECT_EQ(body, c.body) << c.query << " " << c.device;
    }
  }
}

TEST_F(TermHubTest, FollowsThePaneAcrossARestartAndClosesWhenItGoes) {
  auto first = Start("p", "printf 'one\\n'; read x");
  panes_->Put("p", first);
  WsClient a;
  ASSERT_EQ(Open(a, "id=p&from=-1"), 101);
  ASSERT_TRUE(a.Read().ok);  // header
  Stream sa;
  ASSERT_TRUE(ReadUntilText(a, sa, "one"));
  ASSERT_TRUE(a.Binary("\r"));  // the program ends
  ASSERT_TRUE(WaitFor([&] { return first->Exited(); }));

  auto second = Start("p", "printf 'two\\n'; exec cat");
  panes_->Put("p", second);
  Stream after;
  ASSERT_TRUE(ReadUntil(a, after, [&](const Stream& st) {
    return std::any_of(st.frames.begin(), st.frames.end(), [](const WsFrame& f) {
      return f.binary && f.data ==
                             "\x1b"
                             "c";
    });
  }));
  WsFrame h = a.Read();
  ASSERT_TRUE(h.ok);
  EXPECT_FALSE(h.binary);
  auto hv = base::Parse(h.data);
  ASSERT_TRUE(hv.has_value());
  EXPECT_EQ((*hv)["epoch"].get<int64_t>(), second->Epoch());
  EXPECT_FALSE((*hv)["resumed"].get<bool>());
  Stream s2;
  ASSERT_TRUE(ReadUntilText(a, s2, "two"));
  EXPECT_EQ(s2.output.find("one"), std::string::npos);

  // Typing now goes to the new session.
  ASSERT_TRUE(a.Binary("again\r"));
  ASSERT_TRUE(ReadUntilText(a, s2, "again", 2));

  // The pane is closed: its session ends and the socket is told.
  panes_->Remove("p");
  (void)second->Close();
  Stream end;
  EXPECT_FALSE(ReadUntil(a, end, [](const Stream&) { return false; }));
  EXPECT_EQ(end.last.code, 1000);
  EXPECT_EQ(end.last.reason, "pane closed");
}

// A socket waiting for its pane's next session is woken by the change and
// looks for nothing meanwhile: while another pane prints for well over a
// second, the waiting socket does not ask the loop again.
TEST_F(TermHubTest, ASocketWaitingForARestartLooksOnlyWhenThePaneChanges) {
  auto first = Start("p", "printf 'one\\n'; read x");
  panes_->Put("p", first);
  WsClient a;
  ASSERT_EQ(Open(a, "id=p"), 101);
  Stream sa;
  ASSERT_TRUE(ReadUntilText(a, sa, "one"));
  const int opened = panes_->Lookups("p");
  ASSERT_TRUE(a.Binary("\r"));  // the program ends
  ASSERT_TRUE(WaitFor([&] { return first->Exited(); }));
  // The stream's end makes it look once, finding the ended session.
  ASSERT_TRUE(WaitFor([&] { return panes_->Lookups("p") > opened; }));
  const int waiting = panes_->Lookups("p");

  // A change of another pane wakes nobody here.
  auto ticker = Start("t", "i=0; while [ $i -lt 30 ]; do printf 'tick%s\\n' $i; i=$((i+1)); "
                           "sleep 0.05; done; printf 'ticked\\n'; exec cat");
  panes_->Put("t", ticker);
  WsClient b;
  ASSERT_EQ(Open(b, "id=t"), 101);
  Stream sb;
  ASSERT_TRUE(ReadUntilText(b, sb, "ticked"));
  EXPECT_EQ(panes_->Lookups("p"), waiting) << "the waiting socket polled";

  // The pane's own change does.
  auto second = Start("p", "printf 'two\\n'; exec cat");
  panes_->Put("p", second);
  Stream s2;
  ASSERT_TRUE(ReadUntilText(a, s2, "two"));
  EXPECT_EQ(panes_->Lookups("p"), waiting + 1);
}

TEST_F(TermHubTest, TypingIntoAPaneThatDoesNotReadSlowsTheWindowAndLosesNothing) {
  auto s = StartHeldReader("p", 20000);
  WsClient a;
  ASSERT_EQ(Open(a, "id=p"), 101);
  Stream st;
  ASSERT_TRUE(ReadUntilText(a, st, "ready"));
  // The window types far more than the terminal holds; its writes may block
  // while the hub stops reading, so they run beside the test.
  std::atomic<bool> typed_ok{true};
  std::thread typist = TypeBeside(
      a, 20000, [](size_t i) { return std::string(1, static_cast<char>('a' + i % 26)); }, typed_ok);
  ASSERT_TRUE(WaitFor([&] { return s->TypedWrites() > 100; }));
  Release();
  typist.join();
  EXPECT_TRUE(typed_ok.load());
  ASSERT_TRUE(ReadUntilText(a, st, "got-all"));
  auto typed = base::ReadFile(TypedFile());
  ASSERT_TRUE(typed.has_value());
  ASSERT_EQ(typed->size(), 20000u);
  for (size_t i = 0; i < typed->size(); ++i) {
    ASSERT_EQ((*typed)[i], static_cast<char>('a' + i % 26)) << "at " << i;
  }
  EXPECT_EQ(hub_->Sockets(), 1u);
}

// A few large frames (a big paste) hold the window back as many small ones
// do: the bytes waiting count, not only the frames.
TEST_F(TermHubTest, TypingHeldBackCountsBytesAsWellAsFrames) {
  constexpr size_t kFrame = 512 * 1024, kFrames = 3;
  auto s = StartHeldReader("p", kFrame * kFrames);
  WsClient a;
  ASSERT_EQ(Open(a, "id=p"), 101);
  Stream st;
  ASSERT_TRUE(ReadUntilText(a, st, "ready"));
  std::atomic<bool> typed_ok{true};
  std::thread typist = TypeBeside(
      a, kFrames, [&](size_t i) { return std::string(kFrame, static_cast<char>('a' + i)); },
      typed_ok);
  EXPECT_TRUE(WaitFor([&] { return hub_->TypingPaused() == 1; }));
  Release();
  typist.join();
  EXPECT_TRUE(typed_ok.load());
  ASSERT_TRUE(ReadUntilText(a, st, "got-all"));
  EXPECT_TRUE(WaitFor([&] { return hub_->TypingPaused() == 0; }));
  auto typed = base::ReadFile(TypedFile());
  ASSERT_TRUE(typed.has_value());
  ASSERT_EQ(typed->size(), kFrame * kFrames);
  for (size_t i = 0; i < kFrames; ++i) {
    EXPECT_EQ(typed->substr(i * kFrame, kFrame), std::string(kFrame, static_cast<char>('a' + i)));
  }
}

// Two windows type into one pane whose program reads nothing at first, far
// more than its terminal holds: once it reads, every frame has arrived whole
// (never cut by the other window's bytes) and each window's frames in the
// order it typed them.
TEST_F(TermHubTest, TwoWindowsTypingIntoAFullTerminalNeverMixTheirFrames) {
  constexpr int kFrames = 60;
  constexpr size_t kFrameSize = 1000;
  // "<window><4-digit number>" and a filler letter of the number's, whole.
  const auto frame = [&](char who, int i) {
    std::string f = fmt::format("{}{:04}", who, i);
    f.resize(kFrameSize, static_cast<char>('a' + i % 26));
    return f;
  };
  const size_t total = 2 * kFrames * kFrameSize;
  auto s = StartHeldReader("p", total);
  WsClient a;
  WsClient b;
  ASSERT_EQ(Open(a, "id=p"), 101);
  ASSERT_EQ(Open(b, "id=p"), 101);
  Stream sa;
  Stream sb;
  ASSERT_TRUE(ReadUntilText(a, sa, "ready"));
  ASSERT_TRUE(ReadUntilText(b, sb, "ready"));
  // Sends may block once the hub stops reading, so each window types beside
  // the test.
  std::atomic<int> failed{0};
  const auto type = [&](WsClient& c, char who) {
    for (int i = 0; i < kFrames; ++i) {
      if (!c.Binary(frame(who, i))) {
        ++failed;
        return;
      }
    }
  };
  std::thread ta([&] { type(a, 'A'); });
  std::thread tb([&] { type(b, 'B'); });
  ta.join();
  tb.join();
  ASSERT_EQ(failed.load(), 0) << "a window could not type";
  // The terminal is full with frames of both windows waiting before the
  // program reads.
  ASSERT_TRUE(WaitFor([&] { return s->TypedWrites() >= 2; }, 60s))
      << "frames written so far: " << s->TypedWrites();
  Release();
  ASSERT_TRUE(ReadUntilText(a, sa, "got-all")) << "the program did not get all the typing";
  auto typed = base::ReadFile(TypedFile());
  ASSERT_TRUE(typed.has_value());
  ASSERT_EQ(typed->size(), total);
  std::map<char, int> next{{'A', 0}, {'B', 0}};
  for (size_t at = 0; at < typed->size(); at += kFrameSize) {
    const char who = (*typed)[at];
    ASSERT_TRUE(next.count(who)) << "no frame starts at " << at;
    const std::string want = frame(who, next[who]++);
    ASSERT_EQ(typed->substr(at, kFrameSize), want) << "the frame at " << at << " is not whole";
  }
  EXPECT_EQ(next['A'], kFrames);
  EXPECT_EQ(next['B'], kFrames);
  EXPECT_EQ(hub_->Sockets(), 2u);
}

TEST_F(TermHubTest, TypingOfTheInstanceKeepsItsPlaceAmongTheWindowsFrames) {
  const std::string frame = Letters(200000);
  const std::string prompt = "PROMPT-FROM-THE-INSTANCE";
  const std::string keys = "keys-typed-after";
  const std::string want = frame + prompt + keys;
  auto s = StartHeldReader("p", want.size());
  HeldPrompt h;
  HoldPrompt(h, s, frame, prompt);
  ASSERT_FALSE(HasFatalFailure());
  h.typist.join();
  ASSERT_TRUE(h.sent.load()) << "the window could not type its frame";
  ASSERT_TRUE(h.window.Binary(keys));
  Release();
  h.instance.join();
  EXPECT_TRUE(h.typed.has_value()) << h.typed.error().Text();
  ASSERT_TRUE(ReadUntilText(h.window, h.st, "got-all")) << "the program did not get all the typing";
  auto got = base::ReadFile(TypedFile());
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), want.size());
  EXPECT_EQ(got->find(prompt), frame.size()) << "the prompt landed inside the window's frame";
  EXPECT_EQ(*got, want);
  EXPECT_NE(s->LastQuillmoorInput(), session::Session::Time{}) << "the prompt was not the instance's";
}

// The hub closes while the instance's prompt waits behind a window's frame:
// the prompt leaves the closed hub's queue and is written straight, as typing
// after the hub is gone is, instead of waiting on a queue nobody serves.
TEST_F(TermHubTest, ClosingTheHubHandsTheInstancesWaitingTypingBackToBeWrittenStraight) {
  const std::string frame = Letters(200000);
  const std::string prompt = "PROMPT-FROM-THE-INSTANCE\n";
  // Once let go, the program keeps the first line that holds the prompt.
  auto s = Start("p", "stty raw -echo; printf 'ready\\n'; while [ ! -e '" + Go() +
                          "' ]; do sleep 0.05; done; sed -n '/PROMPT/{p;q}' > '" + TypedFile() +
                          ".part' && mv '" + TypedFile() + ".part' '" + TypedFile() +
                          "'; exec cat");
  panes_->Put("p", s);
  HeldPrompt h;
  HoldPrompt(h, s, frame, prompt);
  ASSERT_FALSE(HasFatalFailure());
  hub_->Close();
  EXPECT_TRUE(WaitFor([&] { return hub_->TypingQueued(s) == 0; }, 60s))
      << "the closed hub still holds typing: " << hub_->TypingQueued(s);
  Release();
  ASSERT_TRUE(WaitFor([&] { return h.returned.load(); }, 60s)) << "the prompt's typing never returned";
  EXPECT_TRUE(h.typed.has_value()) << h.typed.error().Text();
  base::Result<std::string> got;
  ASSERT_TRUE(WaitFor(
      [&] {
        got = base::ReadFile(TypedFile());
        return got.has_value();
      },
      60s))
      << "the program never read the prompt";
  ASSERT_GE(got->size(), prompt.size());
  const size_t before = got->size() - prompt.size();
  EXPECT_EQ(got->substr(before), prompt);
  EXPECT_EQ(got->substr(0, before), frame.substr(0, before))
      << "only the part of the window's frame the terminal took comes before the prompt";
}

// A window that stops reading while its pane prints: once the socket holds
// the output the hub lets wait for a window, the pane's further output (here
// many small prints, each its own chunk) wakes its stream no more, however
// much the machine's loopback buffers would take. Once the window reads
// again, everything arrives.
TEST_F(TermHubTest, AWindowThatStopsReadingCostsNoStepsWhileItsPanePrints) {
  const std::string go = state_.root() + "/go-on";
  // A block far beyond what the connection holds for a reader that reads
  // nothing (within what the subscription holds for a window), then, once let
  // go, 150 small prints with pauses between.
  auto s = Start("busy", "printf 'start\\n'; while [ ! -e '" + go +
                             "' ]; do sleep 0.05; done; head -c 700000 /dev/zero | tr '\\0' x; "
                             "i=0; while [ $i -lt 150 ]; do printf 'line%s\\n' $i; i=$((i+1)); "
                             "sleep 0.01; done; printf 'all-done\\n'; exec cat");
  panes_->Put("busy", s);
  WsClient viewer;
  viewer.SetReceiveBuffer(4096);
  ASSERT_EQ(Open(viewer, "id=busy"), 101);
  Stream st;
  ASSERT_TRUE(ReadUntilText(viewer, st, "start"));
  const int64_t block_end = s->Written() + 700000;
  { std::ofstream(go) << "go"; }
  // The viewer reads nothing now. The stream hands over the block's first
  // batch, which the socket cannot finish writing.
  ASSERT_TRUE(WaitFor([&] { return s->Written() >= block_end; }, 60s));
  const uint64_t before = hub_->Steps();
  // "line0\r\n" to "line149\r\n", then "all-done\r\n".
  const int64_t lines = 10 * 7 + 90 * 8 + 50 * 9 + 10;
  ASSERT_TRUE(WaitFor([&] { return s->Written() >= block_end + lines; }, 60s));
  const uint64_t during = hub_->Steps() - before;
  // A stream woken per print would have stepped for most of the 150; one that
  // waits for its write wakes only for the block's last batches.
  EXPECT_LE(during, 10u) << "steps while the window read nothing";
  ASSERT_TRUE(ReadUntilText(viewer, st, "all-done"));
  EXPECT_EQ(std::count(st.output.begin(), st.output.end(), 'x'), 700000);
  EXPECT_NE(st.output.find("line149\r\n"), std::string::npos);
  EXPECT_EQ(hub_->Sockets(), 1u);
}

TEST_F(TermHubTest, BacklogAndLiveFramesStayWithinTheirLimits) {
  auto s = Start("big",
                 "head -c 300000 /dev/zero | tr '\\0' a; read x; "
                 "head -c 2000000 /dev/zero | tr '\\0' b; exec cat");
  panes_->Put("big", s);
  ASSERT_TRUE(WaitFor([&] { return s->Written() >= 300000; }));
  WsClient a;
  ASSERT_EQ(Open(a, "id=big&from=-1"), 101);
  WsFrame h = a.Read();
  ASSERT_TRUE(h.ok);
  auto hv = base::Parse(h.data);
  ASSERT_TRUE(hv.has_value());
  const auto backlog =
      static_cast<size_t>((*hv)["end"].get<int64_t>() - (*hv)["offset"].get<int64_t>());
  Stream sa;
  ASSERT_TRUE(ReadUntil(a, sa, [&](const Stream& st) { return st.output.size() >= backlog; }));
  for (const auto& f : sa.frames) EXPECT_LE(f.data.size(), TermHub::kBacklogFrame);
  ASSERT_TRUE(a.Binary("\r"));
  Stream live;
  ASSERT_TRUE(ReadUntil(a, live, [](const Stream& st) {
    return std::count(st.output.begin(), st.output.end(), 'b') >= 2000000;
  }));
  size_t biggest = 0;
  for (const auto& f : live.frames) biggest = std::max(biggest, f.data.size());
  EXPECT_LE(biggest, TermHub::kLiveFrame);
}

TEST_F(TermHubTest, TwoWindowsShareTheSizeOfTheOneUsedLast) {
  auto s = Start("sh", "exec /bin/sh");
  panes_->Put("sh", s);
  WsClient a, b;
  ASSERT_EQ(Open(a, "id=sh&from=-1&size=1"), 101);
  // The hub numbers a socket when it takes it, after the handshake's answer
  // went out: b opens once a is numbered, so the log lists a first.
  ASSERT_TRUE(WaitFor([&] { return hub_->Sockets() == 1; }));
  ASSERT_EQ(Open(b, "id=sh&from=-1"), 101);
  ASSERT_TRUE(a.Text(R"({"resize":{"cols":120,"rows":40}})"));
  ASSERT_TRUE(b.Text(R"({"resize":{"cols":80,"rows":30}})"));
  using Size = std::pair<int, int>;
  // Neither used yet: the smallest of each.
  ASSERT_TRUE(WaitFor([&] { return s->Size() == Size(80, 30); })) << s->Size().first;

  ASSERT_TRUE(a.Text(R"({"focus":true})"));
  ASSERT_TRUE(WaitFor([&] { return s->Size() == Size(120, 40); }));
  // The window with size frames is told, although the pane printed nothing.
  Stream sa;
  ASSERT_TRUE(ReadUntil(a, sa, [](const Stream& st) {
    return std::any_of(st.frames.begin(), st.frames.end(), [](const WsFrame& f) {
      return !f.binary && f.data == R"({"size":{"cols":120,"rows":40}})";
    });
  }));
  ASSERT_TRUE(a.Binary("stty size\r"));
  ASSERT_TRUE(ReadUntilText(a, sa, "40 120"));

  ASSERT_TRUE(b.Text(R"({"focus":true})"));
  ASSERT_TRUE(WaitFor([&] { return s->Size() == Size(80, 30); }));
  Stream sb;
  ASSERT_TRUE(b.Binary("stty size\r"));
  ASSERT_TRUE(ReadUntilText(b, sb, "30 80"));

  // The disagreement was noted in the log.
  ASSERT_TRUE(WaitFor([&] { return !Log().empty(); }));
  EXPECT_NE(Log()[0].find("pane sh: 2 windows measured [[120 40] [80 30]]"), std::string::npos)
      << Log()[0];

  // A report below the minimum is not recorded; the last-used window's
  // socket ending hands the size back to the other.
  ASSERT_TRUE(b.Text(R"({"resize":{"cols":10,"rows":3}})"));
  b.Close();
  ASSERT_TRUE(WaitFor([&] { return s->Size() == Size(120, 40); }));
}

TEST_F(TermHubTest, AFreshWindowAloneOnAFullScreenProgramRepaintsIt) {
  auto s = Start("alt", "printf '\\033[?1049h'; exec cat");
  panes_->Put("alt", s);
  ASSERT_TRUE(WaitFor([&] { return s->AltScreen(); }));
  WsClient a;
  ASSERT_EQ(Open(a, "id=alt&from=-1"), 101);
  ASSERT_TRUE(a.Read().ok);
  ASSERT_TRUE(a.Text(R"({"resize":{"cols":100,"rows":30}})"));
  using Size = std::pair<int, int>;
  ASSERT_TRUE(WaitFor([&] {
    auto r = panes_->Resizes();
    auto shrunk = std::find(r.begin(), r.end(), Size(100, 29));
    return shrunk != r.end() && std::find(shrunk, r.end(), Size(100, 30)) != r.end();
  }));
  EXPECT_EQ(s->Size(), Size(100, 30));
}

// A window that never says its size (a hidden tab's pane) repaints the
// program as well, and leaves it the size it had: every fresh window used to
// take one row off for good.
TEST_F(TermHubTest, AnUnsizedWindowsRepaintGivesTheRowBack) {
  auto s = Start("alt", "printf '\\033[?1049h'; exec cat");
  panes_->Put("alt", s);
  ASSERT_TRUE(WaitFor([&] { return s->AltScreen(); }));
  const auto before = s->Size();
  using Size = std::pair<int, int>;
  for (int round = 0; round < 2; ++round) {
    // Alone on the pane: the last round's window has gone.
    ASSERT_TRUE(WaitFor([&] { return s->Subscribers() == 0; }));
    panes_->ClearResizes();
    WsClient a;
    ASSERT_EQ(Open(a, "id=alt&from=-1"), 101);
    ASSERT_TRUE(a.Read().ok);
    ASSERT_TRUE(WaitFor([&] {
      auto r = panes_->Resizes();
      auto shrunk = std::find(r.begin(), r.end(), Size(before.first, before.second - 1));
      return shrunk != r.end() && std::find(shrunk, r.end(), before) != r.end();
    })) << round;
    EXPECT_EQ(s->Size(), before) << round;
  }
}

TEST(TerminalReplyTest, RepliesAreNotTyping) {
  struct Case {
    std::string bytes;
    bool reply;
  };
  const std::vector<Case> cases = {
      {"\x1b[12;40R", true},
      {"\x1b[?64;1c", true},
      {"\x1b[0n", true},
      {"\x1b[8;24;80t", true},
      {"\x1b[I", true},
      {"\x1b[O", true},
      {"\x1b[?2004;1$y", true},
      {"\x1bP1$r0m\x1b\\", true},
      {"\x1b]11;rgb:0/0/0\x07", true},
      {"\x1b^x", true},
      {"\x1b_x", true},
      {"\x1b[A", false},
      {"\x1b[1I", false},
      {"a", false},
      {"\x1b[", false},
      {"\x1b[<0;3;4M", false},
      {"ls\r", false},
      {"\x1b[2y", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isTerminalReply(c.bytes), c.reply) << c.bytes.substr(1);
}

}  // namespace
}  // namespace quillmoor::server
