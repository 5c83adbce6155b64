// Helper apps as a user meets them: a helper installed in the state
// directory, started, listed, opened and stopped with `quillmoor helpers`
// through the running instance, and gone when the instance quits.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <future>
#include <regex>
#include <thread>

#include "base/fs.h"
#include "cmd/quillmoor_runner.h"
#include "helpers/store.h"
#include "httpclient/http_client.h"
#include "store/instance.h"

namespace quillmoor::cmd {
namespace helpers_e2e {

using ::testing::HasSubstr;
using testing::Started;
using testing::User;

const char* const kServingLine = "Press Ctrl+C, or run `quillmoor -quit`, to stop.\n";

// A minimal helper that listens on the port given in PORT and then prints its name, version and
// address. The socket is bound before the line is printed, so the address already takes
// connections when it is read. The flush matters: Python buffers output to a pipe, and the line
// would otherwise sit there while serve_forever runs.
constexpr std::string_view kFakeHelper = R"PY(#!/usr/bin/python3
import http.server, os
port = int(os.environ["PORT"])
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"ok")
    def log_message(self, *a):
        pass
srv = http.server.HTTPServer(("127.0.0.1", port), H)
print("tarn 1.0.0 at http://localhost:%d/" % port, flush=True)
try:
    srv.serve_forever()
except KeyboardInterrupt:
    pass
)PY";

// Polls every 100 ms for up to 600 tries, about a minute, then gives the condition one last
// chance.
bool soon(const std::function<bool()>& pred) {
  for (int i = 0; i < 600; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return pred();
}

// Signal 0 only tests whether the process exists. ESRCH is required because kill also fails with
// EPERM for a live process of another user. An exited child that its parent has not yet collected
// still counts as present.
bool helperGone(int64_t pid) { return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

class HelpersE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    helpers::Store s(u_.state().StateDir() + "/apps");
    const std::string dir = s.versionDir("tarn", "1.0.0");
    ASSERT_TRUE(base::MkdirAll(dir, 0700));
    ASSERT_TRUE(base::WriteFile(dir + "/tarn", kFakeHelper, 0755));
    // Taken from the file just written, so the recorded checksum follows any edit of the script.
    auto sum = helpers::fileSHA256(dir + "/tarn");
    ASSERT_TRUE(sum);
    ASSERT_TRUE(base::WriteFile(dir + "/install.json",
                                "{\"version\":\"1.0.0\",\"binarySha256\":\"" + *sum + "\"}"));
    ASSERT_TRUE(base::WriteFile(s.currentFile("tarn"), "{\"version\":\"1.0.0\"}"));
    // The desktop's opener, as the instance finds it on its PATH.
    bin_ = u_.state().root() + "/bin";
    opened_ = u_.state().root() + "/opened";
    ASSERT_TRUE(base::MkdirAll(bin_, 0755));
    ASSERT_TRUE(
        base::WriteFile(bin_ + "/xdg-open", "#!/bin/sh\necho \"$1\" >> " + opened_ + "\n", 0755));
    // bin_ comes first so that this xdg-open wins over an installed one; the system folders stay
    // for the other programs.
    path_ = "PATH=" + bin_ + ":/usr/bin:/bin";
  }
  // Gives nothing both when loading fails and when there is no record.
  std::optional<store::Instance> record() {
    auto r = store::LoadInstance();
    if (!r || !*r) return std::nullopt;
    return **r;
  }
  // Sends the given method, not just POST, to the start route. The instance must be running, since
  // its record supplies the address. A failed request is noted and yields a default response, so
  // the caller's comparisons still run.
  httpclient::Response post(const std::string& method, const std::string& query) {
    auto rec = record();
    httpclient::Request req{.method = method, .url = rec->URL + "/helpers/start" + query};
    req.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    auto r = httpclient::Do(req);
    EXPECT_TRUE(r);
    return r ? *r : httpclient::Response{};
  }
  User u_;
  std::string bin_, opened_, path_;
};

TEST_F(HelpersE2E, StartedOpenedStoppedAndGoneAtQuit) {
  auto a = u_.Start({"-no-window", "-shell"}, {"SHELL=/bin/sh", path_});
  ASSERT_TRUE(a->WaitForOut(kServingLine)) << a->Err();
  auto rec = record();
  ASSERT_TRUE(rec);

  // The routes refuse what is not a desk request for a known helper.
  const std::string t = "?t=" + rec->Token;
  struct Case {
    std::string method, query;
    int status;
    std::string body;
  };
  // Each request is wrong in one way only: the GET has a good token and helper, the 403 cases name
  // a known helper, and the 400 cases carry the right token. So each status can be traced to its
  // own check.
  const std::vector<Case> cases = {
      {"GET", t + "&id=tarn", 405, "use POST\n"},
      {"POST", "?id=tarn", 403, "forbidden\n"},
      {"POST", "?t=wrong&id=tarn", 403, "forbidden\n"},
      {"POST", t, 400, "no helper named\n"},
      {"POST", t + "&id=nope", 400, "not a helper Quillmoor knows\n"},
  };
  for (const auto& c : cases) {
    auto r = post(c.method, c.query);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.query;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.query;
  }

  // This also shows that none of the refused requests started the helper.
  auto opened = u_.Run({"helpers", "open", "tarn"}, {path_});
  EXPECT_EQ(opened.status, 1);
  EXPECT_EQ(opened.err, "quillmoor helpers: tarn is stopped, not running; start it first\n");

  auto started = u_.Run({"helpers", "start", "tarn"}, {path_});
  ASSERT_EQ(started.status, 0) << started.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(started.out, m,
                                std::regex("tarn is running at (http://127\\.0\\.0\\.1:[0-9]+/)")))
      << started.out;
  // Copied out now, because m refers into started.out and is reused for the list below.
  const std::string url = m[1];
  EXPECT_THAT(started.out, HasSubstr("Open it with: quillmoor helpers open tarn\n"));

  auto listed = u_.Run({"helpers", "list"}, {path_});
  EXPECT_EQ(listed.status, 0);
  ASSERT_TRUE(std::regex_search(listed.out, m, std::regex("running \\(process ([0-9]+)\\)")))
      << listed.out;
  const int64_t pid = std::stoll(m[1]);

  opened = u_.Run({"helpers", "open", "tarn"}, {path_});
  EXPECT_EQ(opened.status, 0) << opened.err;
  EXPECT_EQ(opened.out, "Opened " + url + " in your browser.\n");
  // Polled, so the test does not depend on the opener having finished when the command returns.
  EXPECT_TRUE(soon([&] { return base::ReadFile(opened_).value_or("") == url + "\n"; }));

  auto stopped = u_.Run({"helpers", "stop", "tarn"}, {path_});
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_EQ(stopped.out, "tarn is stopped.\n");
  // Checked once without polling: stop may return only after the process has ended.
  EXPECT_TRUE(helperGone(pid));

  // Started again so that a live helper, with a new process number, is there when the instance
  // quits.
  started = u_.Run({"helpers", "start", "tarn"}, {path_});
  ASSERT_EQ(started.status, 0) << started.err;
  listed = u_.Run({"helpers", "list"}, {path_});
  ASSERT_TRUE(std::regex_search(listed.out, m, std::regex("running \\(process ([0-9]+)\\)")));
  const int64_t second = std::stoll(m[1]);

  // Quitting stops the helper with the instance.
  auto ended = std::async(std::launch::async, [&] { return a->Wait(); });
  // The wait is already under way on another thread, so the instance's exit is collected while
  // -quit is still being handled.
  auto q = u_.Run({"-quit"}, {path_});
  EXPECT_EQ(q.status, 0) << q.err;
  EXPECT_EQ(ended.get(), 0);
  EXPECT_TRUE(helperGone(second));
  // A clean quit must leave no run.json behind for the helper.
  EXPECT_FALSE(base::Stat(u_.state().StateDir() + "/apps/tarn/run.json"));
}

}  // namespace helpers_e2e
}  // namespace quillmoor::cmd
