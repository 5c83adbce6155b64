// The TypeSafe key command through a real window server and control socket:
// the window learns only whether a key is stored, never the key.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/json.h"
#include "server/server.h"
#include "server/settings.h"
#include "server/wsclient_test.h"
#include "testsupport/temp_state.h"

namespace quillmoor::server {
namespace {

using namespace std::chrono_literals;

class DudKeyCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Options o;
    o.pool = &pool_;
    o.allowed_hosts = "";
    o.print = [](std::string_view) {};
    o.log_note = [](const std::string&) {};
    auto s = Server::New(std::move(o));
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    srv_ = std::move(*s);
  }
  // TearDown also runs after a failed assertion in SetUp, when srv_ is still empty.
  void TearDown() override {
    if (srv_) (void)srv_->Close();
  }

  // The next message of that type, keeping every frame read.
  base::Json Next(testing::WsClient& c, const std::string& type) {
    // The 20 seconds apply to each read, not to the whole wait. A failed read gives a null value,
    // which then fails the caller's comparison instead of hanging the test.
    for (;;) {
      testing::WsFrame f = c.Read(20s);
      if (!f.ok) return base::Json();
      seen_.push_back(f.data);
      auto m = base::Parse(f.data);
      if (m && m->value("type", "") == type) return *m;
    }
  }
  // A missing file reads as an empty string, so a search for the key in it fails.
  std::string KeyFile() const {
    std::ifstream in(tmp_.StateDir() + "/keys.json");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Members are destroyed in reverse order: the server goes before the pool it was given, and the
  // temporary state goes last.
  testsupport::TempState tmp_;
  net::IoPool pool_{2};
  std::unique_ptr<Server> srv_;
  std::vector<std::string> seen_;
};

TEST_F(DudKeyCommandTest, TheWindowHearsWhetherAKeyIsSetAndNeverTheKey) {
  ::unsetenv("TYPESAFE_API_KEY");
  testing::WsClient c;
  ASSERT_EQ(c.Open(srv_->Port(), "/ws/control?t=" + srv_->Token()), 101);
  Next(c, "hello");

  struct Step {
    std::string frame;
    std::string notice;  // empty: the reply comes alone
    bool error;
    bool set;
  };
  const std::string secret = "ts-live-never-shown-7f3a9c";
  // The steps share one server and build on each other: the third stores a key, the fourth sees
  // it, the fifth clears it and the sixth finds nothing left. The blank text in the second must
  // leave no key set.
  const std::vector<Step> steps = {
      {R"({"cmd":"dudKey","kind":"get"})", "", false, false},
      {R"({"cmd":"dudKey","kind":"set","text":"   "})",
       "Could not save the TypeSafe key: the key is empty", true, false},
      {R"({"cmd":"dudKey","kind":"set","text":" )" + secret + R"( "})",
       "Saved the TypeSafe key. Nothing is sent to TypeSafe until you turn on a setting that uses "
       "it",
       false, true},
      {R"({"cmd":"dudKey","kind":"get"})", "", false, true},
      {R"({"cmd":"dudKey","kind":"clear"})", "Cleared the TypeSafe key", false, false},
      {R"({"cmd":"dudKey","kind":"clear"})", "There was no TypeSafe key set in Settings to clear",
       false, false},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.frame);
    // Frames of earlier steps are dropped, so a notice found below belongs to this step.
    seen_.clear();
    ASSERT_TRUE(c.Text(s.frame));
    // Reading stops at the reply, so a notice counts only if it was sent before it; dudKey sends
    // its notices first.
    base::Json reply = Next(c, "dudKey");
    // The whole message is compared, so an added field would fail here too.
    EXPECT_EQ(reply, (base::Json{{"type", "dudKey"}, {"set", s.set}, {"env", false}}));
    bool noticed = false;
    for (const std::string& f : seen_) {
      auto m = base::Parse(f);
      if (!m || m->value("type", "") != "notice") continue;
      noticed = true;
      EXPECT_EQ((*m)["text"], s.notice);
      EXPECT_EQ((*m)["error"], s.error);
    }
    EXPECT_EQ(noticed, !s.notice.empty());
    if (s.set) {
      EXPECT_NE(KeyFile().find(secret), std::string::npos);
    }
    // This covers the reply as well as the notices, since Next keeps the frames it returns.
    for (const std::string& f : seen_) EXPECT_EQ(f.find(secret), std::string::npos) << f;
  }
}

TEST_F(DudKeyCommandTest, TheEnvironmentsKeyIsReportedApart) {
  ::setenv("TYPESAFE_API_KEY", " ts-from-env ", 1);
  testing::WsClient c;
  ASSERT_EQ(c.Open(srv_->Port(), "/ws/control?t=" + srv_->Token()), 101);
  Next(c, "hello");
  ASSERT_TRUE(c.Text(R"({"cmd":"dudKey","kind":"get"})"));
  base::Json reply = Next(c, "dudKey");
  ::unsetenv("TYPESAFE_API_KEY");
  // A key in the environment shows in env alone; set stays false because none was stored through
  // the window.
  EXPECT_EQ(reply["set"], false);
  EXPECT_EQ(reply["env"], true);
  // seen_ was not cleared here, so the hello message is searched too.
  for (const std::string& f : seen_) EXPECT_EQ(f.find("ts-from-env"), std::string::npos) << f;
}

TEST_F(DudKeyCommandTest, ARelayWindowGetsOnlyTheRefusal) {
  // Port 0 lets the system pick a free port. This second listener serves the relay's handlers, and
  // the window opens there with a device header and no token in the path.
  auto relay = net::HttpServer::ListenTCP(pool_, "127.0.0.1", 0, {}, srv_->RelayHandlers());
  ASSERT_TRUE(relay.has_value());
  testing::WsClient c;
  ASSERT_EQ(
      c.Open((*relay)->port(), "/ws/control", nullptr, {{"Quillmoor-Remote-Device", "phone"}}),
      101);
  Next(c, "hello");
  ASSERT_TRUE(c.Text(R"({"cmd":"dudKey","kind":"set","text":"ts-relay-secret"})"));
  // A later command's answer shows that the first one was done with.
  ASSERT_TRUE(c.Text(R"({"cmd":"fontSize","size":15})"));
  // For a remote window dudKey answers directly, without spawning a task, so its notices are out
  // before the later command is handled.
  Next(c, "prefs");
  for (const std::string& f : seen_) {
    auto m = base::Parse(f);
    ASSERT_TRUE(m.has_value());
    EXPECT_NE(m->value("type", ""), "dudKey") << f;
  }
  // The refusal must also leave nothing behind: the sent key may not have created the key file.
  EXPECT_FALSE(std::filesystem::exists(tmp_.StateDir() + "/keys.json"));
}

}  // namespace
}  // namespace quillmoor::server
