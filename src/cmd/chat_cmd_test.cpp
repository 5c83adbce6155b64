#include "cmd/chat_cmd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>

#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "cmd/quillmoor_runner.h"
#include "creds/creds.h"
#include "proctree/process.h"
#include "testsupport/model_standin.h"
#include "testsupport/temp_state.h"

namespace quillmoor::cmd {
namespace {

TEST(ChatFront, TheStoredKeyItsVariablesAndTheAddressAsTheCatalogNowReads) {
  testsupport::TempState state;
  ASSERT_TRUE(creds::Set("standin", "  sk-stored-1  ").has_value());
  ASSERT_TRUE(creds::SetDudKey("sk-dud").has_value());
  EXPECT_EQ(storedKey("standin"), "sk-stored-1");
  EXPECT_EQ(storedKey("@typesafe"), "");  // a reserved id is never looked up
  EXPECT_EQ(storedKey("nobody"), "");

  ::setenv("QMT_CHAT_KEY_A", "sk-stored-1", 1);
  ::setenv("QMT_CHAT_KEY_B", "sk-stored-1x", 1);
  const auto hidden = storedKeyVars("standin");
  EXPECT_NE(std::find(hidden.begin(), hidden.end(), "QMT_CHAT_KEY_A"), hidden.end());
  EXPECT_EQ(std::find(hidden.begin(), hidden.end(), "QMT_CHAT_KEY_B"), hidden.end());
  EXPECT_TRUE(storedKeyVars("nobody").empty());
  ::unsetenv("QMT_CHAT_KEY_A");
  ::unsetenv("QMT_CHAT_KEY_B");

  auto agents = [&](const char* base) {
    state.WriteFile(
        "config/quillmoor/agents.json",
        std::string(
            R"({"agents":[{"id":"standin","runner":"api","api":{"wire":"openai","baseURL":")") +
            base + R"("}}]})");
  };
  agents("http://127.0.0.1:1/v1");
  EXPECT_EQ(catalogEndpoint("standin"), "http://127.0.0.1:1/v1");
  agents("http://127.0.0.1:2/v1");  // changed while a chat runs: seen at the next look
  EXPECT_EQ(catalogEndpoint("standin"), "http://127.0.0.1:2/v1");
  EXPECT_EQ(catalogEndpoint("nobody"), "");
}

// `quillmoor chat` as an API agent's pane runs it, its input from a file and
// the model API stand-ins as the endpoint: the options the front completes
// from the catalog, the working-directory tools it hands over, and the
// variable that carries the stored key kept from every command the model runs.
class ChatFrontRun : public ::testing::Test {
 protected:
  struct Ran {
    int status = -1;
    std::string out, err;
  };

  void SetUp() override { Catalog("m"); }

  // The catalog's one agent, at the stand-in, with models m and other, def the default.
  void Catalog(const std::string& def) {
    base::Json spec = {
        {"id", "standin"},
        {"runner", "api"},
        {"api",
         {{"wire", "anthropic"},
          {"baseURL", apis_.URL()},
          {"keyEnv", base::Json::array({"STANDIN_KEY"})}}},
        {"models", base::Json::array({base::Json{{"id", "m"}}, base::Json{{"id", "other"}}})},
        {"defaultModel", def}};
    user_.state().WriteFile("config/quillmoor/agents.json",
                            base::Marshal(base::Json{{"agents", base::Json::array({spec})}}));
  }

  // Runs the chat command with input on its standard input.
  Ran Chat(std::vector<std::string> args, const std::string& input,
           const std::vector<std::string>& env = {}) {
    const std::string dir = testsupport::MakeTempDir("qmchatfront");
    EXPECT_TRUE(base::WriteFile(dir + "/in", input));
    base::UniqueFd in(::open((dir + "/in").c_str(), O_RDONLY | O_CLOEXEC));
    base::UniqueFd out(::open((dir + "/out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    base::UniqueFd err(::open((dir + "/err").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    args.insert(args.begin(), {"quillmoor", "chat"});
    auto p = proctree::Spawn({.path = testing::QuillmoorPath(),
                              .args = std::move(args),
                              .env = user_.Env(env),
                              .dir = user_.work(),
                              .stdin_fd = in.get(),
                              .stdout_fd = out.get(),
                              .stderr_fd = err.get()});
    Ran r;
    EXPECT_TRUE(p.has_value());
    if (p) {
      auto st = p->WaitFor(std::chrono::seconds(60));
      EXPECT_TRUE(st.has_value()) << "the chat did not end";
      if (!st) {
        (void)p->SendSignal(SIGKILL);
        (void)p->Wait();
      } else if (WIFEXITED(*st)) {
        r.status = WEXITSTATUS(*st);
      }
    }
    r.out = base::ReadFile(dir + "/out").value_or("");
    r.err = base::ReadFile(dir + "/err").value_or("");
    (void)base::RemoveAll(dir);
    return r;
  }

  std::vector<base::Json> Transcript(const std::string& session) {
    std::vector<base::Json> out;
    const auto text =
        base::ReadFile(user_.state().StateDir() + "/chats/" + session + ".jsonl").value_or("");
    for (const auto& l : base::Split(text, "\n")) {
      if (auto j = base::Parse(l)) out.push_back(std::move(*j));
    }
    return out;
  }

  testing::User user_;
  testsupport::ModelStandin apis_;
};

TEST_F(ChatFrontRun, HelpPrintsTheUsage) {
  const Ran r = Chat({"-h"}, "");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("Usage: quillmoor chat [flags] [--] [task]"), std::string::npos) << r.err;
}

TEST_F(ChatFrontRun, TheModelsCommandsRunInTheWorkingDirectoryWithoutTheStoredKey) {
  const std::string key = "sk-stored-front-1";
  ASSERT_TRUE(creds::Set("standin", key).has_value());
  const Ran r = Chat({"-agent", "standin", "-model", "m", "-session", "front-1"},
                     "run a command: printenv STANDIN_KEY VISIBLE\ny\n",
                     {"STANDIN_KEY=" + key, "VISIBLE=shown"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Run `printenv STANDIN_KEY VISIBLE` in " + user_.work() + "?"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find(key), std::string::npos);

  // The catalog's wire and address; the key the pane was given, sent to the
  // endpoint only; the seven tools of the working directory offered.
  const auto reqs = apis_.Requests();
  ASSERT_EQ(reqs.size(), 2u) << r.out;
  EXPECT_EQ(reqs[0].target, "/v1/messages");
  EXPECT_EQ(reqs[0].Header("x-api-key"), key);
  std::vector<std::string> tools;
  const auto body = base::Parse(reqs[0].body);
  ASSERT_TRUE(body.has_value());
  for (const auto& t : body->at("tools")) tools.push_back(t.at("name").get<std::string>());
  EXPECT_EQ(tools, (std::vector<std::string>{"read_file", "write_file", "edit_file", "list_dir",
                                             "glob", "grep", "run_command"}));

  // The command saw the pane's other variables, not the one holding the key.
  const auto entries = Transcript("front-1");
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[2].value("type", ""), "tool");
  EXPECT_EQ(entries[2].value("text", ""), "shown\n[exit status 1]\n");
  EXPECT_EQ(entries[3].value("text", ""), "done: tool ran");
}

TEST_F(ChatFrontRun, AWireFromTheEnvironmentWinsOverTheCatalogs) {
  const Ran r = Chat({"-agent", "standin", "-model", "m"}, "hi\n", {"QUILLMOOR_WIRE=openai"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("hello from fake"), std::string::npos) << r.out;
  const auto reqs = apis_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/v1/chat/completions");
}

// A resumed conversation goes back to the model it last used only when the
// pane's model is the catalog's default, so the default must come from there.
TEST_F(ChatFrontRun, TheCatalogsDefaultModelDecidesWhetherAResumeTakesTheLastModel) {
  const std::string note =
      "(answering with older, as this conversation last did; /model changes it)";
  struct Case {
    std::string def;
    bool switched;
  } cases[] = {{"m", true}, {"other", false}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.def);
    Catalog(c.def);
    const std::string session = "front-resume-" + std::to_string(++n);
    user_.state().WriteFile(
        "config/quillmoor/chats/" + session + ".jsonl",
        R"({"type":"user","ts":"2026-01-02T03:04:05Z","text":"hi"})"
        "\n"
        R"({"type":"assistant","ts":"2026-01-02T03:04:06Z","text":"hello","model":"older"})"
        "\n");
    const Ran r =
        Chat({"-agent", "standin", "-model", "m", "-session", session, "-resume"}, "/exit\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("hello"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(note) != std::string::npos, c.switched) << r.out;
  }
}

}  // namespace
}  // namespace quillmoor::cmd
