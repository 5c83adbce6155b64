#include "helpers/supervisor.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "base/fs.h"
#include "base/json.h"
#include "helpers/run.h"
#include "proctree/process.h"
#include "testsupport/temp_state.h"

namespace quillmoor::helpers {
namespace {

using namespace std::chrono_literals;

// A stand-in helper app: its MODE says how it misbehaves.
constexpr std::string_view kFakeHelper = R"PY(#!/usr/bin/python3
import http.server, os, signal, sys, threading, time
port = int(os.environ["PORT"])
mode = os.environ.get("MODE", "ok")
with open(os.path.join(os.environ["DATA_DIR"], "env.txt"), "w") as f:
    f.write("\n".join(sorted(os.environ.keys())) + "\n")
    f.write("ARGS=" + " ".join(sys.argv[1:]) + "\n")
    f.write("CWD=" + os.getcwd() + "\n")
banner = "tarn 1.0.0 at http://localhost:%d/" % port
if mode == "silent":
    time.sleep(600)
if mode == "stderr":
    print(banner, file=sys.stderr, flush=True)
    time.sleep(600)
if mode == "wrongport":
    print("tarn 1.0.0 at http://localhost:%d/" % (port + 1), flush=True)
    time.sleep(600)
if mode == "early":
    print("starting up", file=sys.stderr, flush=True)
    sys.exit(3)
if mode == "noint":
    signal.signal(signal.SIGINT, signal.SIG_IGN)
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        code = 200
        if self.path == "/healthz" and mode == "unhealthy":
            code = 500
        self.send_response(code)
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"ok")
    def log_message(self, *a):
        pass
srv = http.server.HTTPServer(("127.0.0.1", port), H)
print(banner, flush=True)
print("\x1b[1mhello\tthere\x1b[0m", flush=True)
if mode == "crash":
    def later():
        time.sleep(0.3)
        os._exit(4)
    threading.Thread(target=later, daemon=True).start()
try:
    srv.serve_forever()
except KeyboardInterrupt:
    pass
)PY";

class SupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = std::make_unique<Store>(state_.StateDir() + "/apps");
    install();
  }
  void TearDown() override { sup_.reset(); }

  void install() {
    const std::string dir = store_->versionDir("tarn", "1.0.0");
    ASSERT_TRUE(base::MkdirAll(dir, 0700));
    ASSERT_TRUE(base::WriteFile(dir + "/tarn", kFakeHelper, 0755));
    auto sum = fileSHA256(dir + "/tarn");
    ASSERT_TRUE(sum);
    ASSERT_TRUE(base::WriteFile(dir + "/install.json",
                                "{\"version\":\"1.0.0\",\"binarySha256\":\"" + *sum + "\"}"));
    ASSERT_TRUE(base::WriteFile(store_->currentFile("tarn"), "{\"version\":\"1.0.0\"}"));
  }

  Entry entry(const std::string& mode) const {
    Entry e = Lookup("tarn").first;
    e.Env["MODE"] = mode;
    return e;
  }

  void make(const std::string& mode, std::function<void(Config&)> more = nullptr) {
    Config c;
    c.Store = store_.get();
    c.Lookup = [this, mode](std::string_view id) -> std::pair<Entry, bool> {
      if (id != "tarn") return {Entry{}, false};
      return {entry(mode), true};
    };
    c.IDs = {"tarn"};
    c.Env = std::vector<std::string>{"QUILLMOOR_TOKEN=secret", "ANTHROPIC_API_KEY=sk-ant-1",
                                     "PATH=/usr/bin:/bin", "HOME=" + state_.StateDir()};
    Timings t;
    t.BannerWait = 1s;
    t.ReadyEvery = 50ms;
    t.ReadyWait = 10s;
    t.HealthEvery = 100ms;
    t.StopGrace = 30s;
    t.Backoff = {50ms, 100ms, 200ms};
    c.Timings = t;
    c.Notify = [this](const Status& s) {
      std::lock_guard lock(mu_);
      seen_.push_back(s);
    };
    if (more) more(c);
    sup_ = std::make_unique<Supervisor>(std::move(c));
  }

  // Waits (within the test's own bound) for the helper's status to satisfy ok.
  Status until(const std::function<bool(const Status&)>& ok) {
    const auto end = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      Status s = sup_->Get("tarn");
      if (ok(s) || std::chrono::steady_clock::now() > end) return s;
      std::this_thread::sleep_for(10ms);
    }
  }
  Status settled() {
    return until([](const Status& s) { return s.State == kStopped || s.State == kFailed; });
  }
  std::vector<Status> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

  testsupport::TempState state_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<Supervisor> sup_;
  std::mutex mu_;
  std::vector<Status> seen_;
};

bool gone(int64_t pid) { return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

TEST_F(SupervisorTest, StartsWatchesAndStops) {
  make("ok");
  auto [first, err] = sup_->Start("tarn");
  ASSERT_TRUE(err.ok()) << err.Text();
  EXPECT_EQ(first.State, kStarting);
  EXPECT_EQ(first.Port, 0);
  EXPECT_TRUE(sup_->Active("tarn"));
  Status s = sup_->Wait({}, std::chrono::steady_clock::now() + 60s, "tarn");
  ASSERT_EQ(s.State, kRunning) << s.Err;
  EXPECT_GT(s.Port, 0);
  EXPECT_GT(s.PID, 0);
  EXPECT_EQ(s.URL, "http://127.0.0.1:" + std::to_string(s.Port) + "/");
  EXPECT_EQ(s.Owner, "verified");
  EXPECT_TRUE(s.Err.empty());
  EXPECT_TRUE(s.Log.empty());

  // A second start is the running helper's status, nothing more.
  auto [again, err2] = sup_->Start("tarn");
  EXPECT_TRUE(err2.ok());
  EXPECT_EQ(again.PID, s.PID);

  // It was given no token, no key, and the arguments and folder it expects.
  auto envText = base::ReadFile(store_->DataDir("tarn") + "/env.txt");
  ASSERT_TRUE(envText);
  EXPECT_EQ(envText->find("QUILLMOOR_TOKEN"), std::string::npos);
  EXPECT_EQ(envText->find("ANTHROPIC_API_KEY"), std::string::npos);
  EXPECT_NE(envText->find("\nPATH\n"), std::string::npos);
  EXPECT_NE(envText->find("ARGS=serve --host 127.0.0.1 --port " + std::to_string(s.Port)),
            std::string::npos);
  EXPECT_NE(envText->find("CWD=" + store_->DataDir("tarn")), std::string::npos);

  auto [rec, ok] = store_->ReadRun("tarn");
  ASSERT_TRUE(ok);
  EXPECT_EQ(rec.PID, s.PID);
  EXPECT_EQ(rec.Port, s.Port);
  EXPECT_EQ(rec.OwnerPID, ::getpid());
  EXPECT_EQ(store_->lastPort("tarn"), s.Port);
  // Another Quillmoor asking sees the helper as running.
  EXPECT_EQ(store_->RunningPID("tarn").first, s.PID);

  const std::string json = StatusJSON(s);
  EXPECT_NE(json.find("\"state\":\"running\""), std::string::npos);
  EXPECT_EQ(json.find("\"error\""), std::string::npos);

  sup_->Stop("tarn");
  Status after = sup_->Get("tarn");
  EXPECT_EQ(after.State, kStopped);
  EXPECT_EQ(after.Port, 0);
  EXPECT_EQ(after.PID, 0);
  EXPECT_TRUE(after.URL.empty());
  EXPECT_FALSE(sup_->Active("tarn"));
  EXPECT_TRUE(gone(s.PID));
  EXPECT_FALSE(store_->ReadRun("tarn").second);

  // What it printed went to the log, printable.
  auto log = base::ReadFile(store_->logFile("tarn"));
  ASSERT_TRUE(log);
  EXPECT_NE(log->find("tarn 1.0.0 at http://localhost:" + std::to_string(s.Port) + "/\n"),
            std::string::npos);
  EXPECT_NE(log->find("?[1mhello there?[0m\n"), std::string::npos);

  // Every change was told, ending with the stop.
  auto told = seen();
  ASSERT_GE(told.size(), 4u);
  EXPECT_EQ(told.front().State, kStarting);
  EXPECT_EQ(told.back().State, kStopped);
  bool sawStopping = false;
  for (const auto& t : told) sawStopping = sawStopping || t.State == kStopping;
  EXPECT_TRUE(sawStopping);
}

TEST_F(SupervisorTest, HelpersThatCannotBeTrustedFail) {
  struct Case {
    std::string mode;
    std::function<std::string(const Status&)> want;
  };
  const std::vector<Case> cases = {
      {"silent",
       [](const Status&) {
         return std::string("it printed nothing in 1s, so Quillmoor cannot tell what it is");
       }},
      {"stderr",
       [](const Status&) {
         return std::string("it printed nothing in 1s, so Quillmoor cannot tell what it is");
       }},
      {"wrongport",
       [](const Status& s) {
         return "its first line was \"tarn 1.0.0 at http://localhost:" +
                std::to_string(s.Port + 1) + "/\", not what tarn prints for port " +
                std::to_string(s.Port) + ", so it was stopped";
       }},
      {"early",
       [](const Status&) {
         return std::string("it exited before it was ready on 3 different ports (exit status 3)");
       }},
  };
  for (const auto& c : cases) {
    make(c.mode);
    int64_t lastPid = 0;
    std::vector<int> ports;
    auto [st, err] = sup_->Start("tarn");
    ASSERT_TRUE(err.ok()) << c.mode << ": " << err.Text();
    Status s = settled();
    EXPECT_EQ(s.State, kFailed) << c.mode;
    EXPECT_EQ(s.Err, c.want(s)) << c.mode;
    EXPECT_EQ(s.PID, 0) << c.mode;
    EXPECT_FALSE(store_->ReadRun("tarn").second) << c.mode;
    EXPECT_NE(StatusJSON(s).find("\"error\""), std::string::npos);
    if (c.mode == "early" || c.mode == "stderr") {
      ASSERT_FALSE(s.Log.empty()) << c.mode;
    }
    for (const auto& t : seen()) {
      if (t.PID != 0 && t.PID != lastPid) {
        lastPid = t.PID;
        ports.push_back(t.Port);
        EXPECT_TRUE(gone(t.PID)) << c.mode;
      }
    }
    if (c.mode == "early") {
      ASSERT_EQ(ports.size(), 3u);
      EXPECT_NE(ports[0], ports[1]);
    } else {
      EXPECT_EQ(ports.size(), 1u) << c.mode;
    }
    sup_.reset();
    std::lock_guard lock(mu_);
    seen_.clear();
  }
}

TEST_F(SupervisorTest, ACrashingHelperIsRestartedThenFailed) {
  make("crash");
  ASSERT_TRUE(sup_->Start("tarn").second.ok());
  Status s = settled();
  ASSERT_EQ(s.State, kFailed);
  EXPECT_EQ(s.Err, "it stopped 4 times in 5m0s (last: exit status 4)");
  std::vector<int> restarts;
  for (const auto& t : seen()) {
    if (t.State == kStarting && t.Restarts > 0 &&
        (restarts.empty() || restarts.back() != t.Restarts)) {
      restarts.push_back(t.Restarts);
      EXPECT_EQ(t.Err, "stopped unexpectedly (exit status 4); restarting");
    }
  }
  EXPECT_EQ(restarts, (std::vector<int>{1, 2, 3}));
}

TEST_F(SupervisorTest, AnUnansweringHelperIsRestarted) {
  make("unhealthy");
  ASSERT_TRUE(sup_->Start("tarn").second.ok());
  Status s = until([](const Status& x) { return x.Restarts >= 1; });
  EXPECT_EQ(s.Err, "stopped unexpectedly (it stopped answering /healthz); restarting");
  bool sawUnresponsive = false;
  for (const auto& t : seen()) sawUnresponsive = sawUnresponsive || t.State == kUnresponsive;
  EXPECT_TRUE(sawUnresponsive);
  sup_->Stop("tarn");
  EXPECT_EQ(sup_->Get("tarn").State, kStopped);
}

TEST_F(SupervisorTest, AHelperIgnoringTheInterruptIsKilledAfterTheGrace) {
  make("noint");
  ASSERT_TRUE(sup_->Start("tarn").second.ok());
  Status s = sup_->Wait({}, std::chrono::steady_clock::now() + 60s, "tarn");
  ASSERT_EQ(s.State, kRunning) << s.Err;
  sup_->StopAll(200ms);
  EXPECT_EQ(sup_->Get("tarn").State, kStopped);
  EXPECT_TRUE(gone(s.PID));
}

TEST_F(SupervisorTest, StartRefusals) {
  bool busy = false;
  make("ok", [&](Config& c) { c.InstallBusy = [&](std::string_view) { return busy; }; });
  struct Case {
    std::string id, want;
    std::function<void()> before;
  };
  auto [e, ok] = sup_->Start("nope");
  EXPECT_EQ(e.State, kStopped);
  EXPECT_EQ(ok.Text(), "\"nope\" is not a helper Quillmoor knows");
  busy = true;
  EXPECT_EQ(sup_->Start("tarn").second.Text(), "tarn is being installed; wait for that to finish");
  busy = false;
  ASSERT_TRUE(base::WriteFile(store_->versionDir("tarn", "1.0.0") + "/tarn", "changed", 0755));
  auto bad = sup_->Start("tarn").second;
  EXPECT_NE(bad.Text().find("refusing to start tarn"), std::string::npos) << bad.Text();
  ASSERT_TRUE(base::RemoveAll(store_->helperDir("tarn")));
  EXPECT_EQ(sup_->Start("tarn").second.Text(),
            "tarn is not installed; run: quillmoor helpers install tarn");
  EXPECT_EQ(sup_->Get("tarn").State, kStopped);
}

TEST_F(SupervisorTest, LeftoversOfAnEarlierInstanceAreEnded) {
  proctree::Command c;
  c.path = "/bin/sh";
  c.args = {"sh", "-c", "exec sleep 600"};
  c.new_session = true;
  auto p = proctree::Spawn(c);
  ASSERT_TRUE(p);
  RunInfo r;
  r.PID = p->Pid();
  r.Started = processStarted(p->Pid());
  r.Port = 4567;
  r.OwnerPID = 999999999;  // an owner long gone
  ASSERT_TRUE(store_->writeRun("tarn", r));

  make("ok", [](Config& c) { c.OtherInstance = [] { return true; }; });
  EXPECT_EQ(sup_->ReapStale(), 0);
  EXPECT_TRUE(store_->ReadRun("tarn").second);

  make("ok");
  EXPECT_EQ(sup_->ReapStale(), 1);
  auto status = p->Wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFSIGNALED(*status));
  EXPECT_FALSE(store_->ReadRun("tarn").second);
}

}  // namespace
}  // namespace quillmoor::helpers
