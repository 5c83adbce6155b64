// The running instance with hostile files in Claude Code's store: a named
// pipe and a link to /dev/zero under conversation names. The Resume list,
// pane info and `recordings export` answer at once, the command loop keeps
// answering throughout, and -quit still ends the instance cleanly.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>

#include "base/fs.h"
#include "base/json.h"
#include "cmd/quillmoor_runner.h"
#include "net/ws_test_client.h"
#include "store/instance.h"

namespace quillmoor::cmd {
namespace {

using ::testing::HasSubstr;
using testing::User;

constexpr char kPipe[] = "11111111-1111-4111-8111-111111111111";
constexpr char kZero[] = "22222222-2222-4222-8222-222222222222";
constexpr char kReal[] = "33333333-3333-4333-8333-333333333333";

// Claude Code's folder name for a short ASCII path.
std::string slugOf(std::string path) {
  for (char& c : path) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
  }
  return path;
}

class HostileStoreInstance : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string folder = u_.state().home() + "/.claude/projects/" + slugOf(u_.work());
    ASSERT_TRUE(base::MkdirAll(folder, 0700));
    ASSERT_EQ(::mkfifo((folder + "/" + kPipe + ".jsonl").c_str(), 0600), 0);
    ASSERT_EQ(::symlink("/dev/zero", (folder + "/" + kZero + ".jsonl").c_str()), 0);
    const std::string line = R"({"type":"user","cwd":")" + u_.work() +
                             R"(","timestamp":"2026-01-02T03:04:05Z","uuid":"u1",)"
                             R"("message":{"role":"user","content":"fix the bug"}})"
                             "\n";
    ASSERT_TRUE(base::WriteFile(folder + "/" + kReal + ".jsonl", line));
  }

  // The next message of that type on the window, within the time left.
  static std::optional<base::Json> next(net::WsTestClient& w, const std::string& type) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      net::WsTestClient::Outcome out = net::WsTestClient::kOther;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      auto m = base::Parse(w.Read(nullptr, &out, left));
      if (out != net::WsTestClient::kOk) return std::nullopt;
      if (m && m->is_object() && m->value("type", "") == type) return *m;
    }
    return std::nullopt;
  }

  User u_;
};

TEST_F(HostileStoreInstance, PipesAndDevicesInTheStoreHoldNothing) {
  auto a = u_.Start({"-no-window", "-shell"}, {"SHELL=/bin/sh"});
  ASSERT_TRUE(a->WaitForOut("Press Ctrl+C, or run `quillmoor -quit`, to stop.\n")) << a->Err();
  auto loaded = store::LoadInstance();
  ASSERT_TRUE(loaded && *loaded);
  const store::Instance rec = **loaded;
  const auto port = static_cast<uint16_t>(std::stoi(rec.URL.substr(rec.URL.rfind(':') + 1)));
  net::WsTestClient window(port);
  ASSERT_EQ(window.Handshake("/ws/control?t=" + rec.Token), net::WsTestClient::kOk);
  auto state = next(window, "state");
  ASSERT_TRUE(state) << "no first state";
  ASSERT_TRUE((*state)["panes"].is_object() && !(*state)["panes"].empty());
  const std::string pane = (*state)["panes"].begin().key();

  // The Resume list: the pipe and the device are passed over unread.
  ASSERT_EQ(window.Write(R"({"cmd":"conversations"})", false), net::WsTestClient::kOk);
  auto list = next(window, "conversations");
  ASSERT_TRUE(list) << "the Resume list never came";
  ASSERT_TRUE((*list)["items"].is_array()) << list->dump();
  ASSERT_EQ((*list)["items"].size(), 1u) << list->dump();
  EXPECT_EQ((*list)["items"][0]["id"], kReal);

  // The command loop still answers.
  ASSERT_EQ(window.Write(R"({"cmd":"paneInfo","id":")" + pane + R"("})", false),
            net::WsTestClient::kOk);
  EXPECT_TRUE(next(window, "paneInfo")) << "the command loop did not answer";

  // The command line's export refuses them at once, as stored nowhere.
  for (const char* id : {kPipe, kZero}) {
    auto r = u_.Run({"recordings", "export", id});
    EXPECT_NE(r.status, 0) << id;
    EXPECT_THAT(r.err, HasSubstr("no pane or stored conversation")) << id << ": " << r.err;
  }
  ASSERT_EQ(window.Write(R"({"cmd":"conversations"})", false), net::WsTestClient::kOk);
  EXPECT_TRUE(next(window, "conversations")) << "the loop stopped answering";

  auto ended = std::async(std::launch::async, [&] { return a->Wait(std::chrono::seconds(60)); });
  auto q = u_.Run({"-quit"});
  EXPECT_EQ(q.status, 0) << q.err;
  ASSERT_EQ(ended.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto status = ended.get();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
}

}  // namespace
}  // namespace quillmoor::cmd
