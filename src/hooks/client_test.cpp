#include "hooks/client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/json.h"
#include "hooks/commands.h"
#include "testsupport/http_standin.h"
#include "testsupport/temp_state.h"

namespace quillmoor::hooks {
namespace {

using base::Json;
using testsupport::HttpStandin;

// A file that can't be opened gives an empty string, not a failure here. Emit would then post a
// bare event, and the comparison in the test would show the difference.
std::string fixture(const std::string& name) {
  std::ifstream f(std::string(QM_HOOKS_TESTDATA) + "/" + name);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A loopback port where nothing listens.
int deadPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  // sin_port stays 0, so bind takes a free port of the kernel's choosing and getsockname reads
  // back which one. The socket is never put into listening state, and closing it leaves the port
  // with no listener.
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  // The port is stored in network byte order and must be converted before it is printed into a
  // URL.
  return ntohs(a.sin_port);
}

// Runs a command function on real descriptors: the input through a file, the
// output and error streams into files read back afterwards.
struct CmdRun {
  std::string out, err;
  // The value fn returned. hook always supplies 0, because Hook itself returns nothing.
  int status = 0;
};

template <class Fn>
CmdRun runWith(const std::string& input, Fn fn) {
  FILE* in = std::tmpfile();
  FILE* out = std::tmpfile();
  FILE* err = std::tmpfile();
  std::fwrite(input.data(), 1, input.size(), in);
  // The command reads the bare descriptor, past stdio's buffer. Without the flush it could miss
  // the input, and without the rewind it would start at the end of the file, since the stream and
  // the descriptor share one offset.
  std::fflush(in);
  std::rewind(in);
  CmdRun r;
  r.status = fn(fileno(in), fileno(out), fileno(err));
  auto slurp = [](FILE* f) {
    std::string s;
    // The command's writes left the shared offset at the end, so reading must go back to the
    // start. Closing the stream also deletes the temporary file.
    std::rewind(f);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    std::fclose(f);
    return s;
  };
  std::fclose(in);
  r.out = slurp(out);
  r.err = slurp(err);
  return r;
}

CmdRun hook(const std::vector<std::string>& args, const std::string& input) {
  return runWith(input, [&](int i, int o, int e) {
    Hook(args, i, o, e);
    return 0;
  });
}

class ClientTest : public ::testing::Test {
 protected:
  std::string endpoint() { return srv_.URL() + "/hook"; }
  // Gives the body of request i, counted from 0. A missing request is recorded as a failure and
  // gives a null Json, as does a body that does not parse, so the caller's comparison fails
  // instead of reading past the end of the list.
  Json posted(size_t i = 0) {
    auto reqs = srv_.Requests();
    EXPECT_GT(reqs.size(), i);
    if (reqs.size() <= i) return Json();
    EXPECT_EQ(reqs[i].Header("Content-Type"), "application/json");
    return base::Parse(reqs[i].body).value_or(Json());
  }
  // GoogleTest builds a new fixture object for each test, so the requests of one test are not seen
  // by another and indexes start at 0 again.
  HttpStandin srv_;
};

// Sends one fixture per event and compares the n-th request with the n-th case. Json keeps keys in
// the order they were added and both sides are compared as text, so the order of the assignments
// below matters.
TEST_F(ClientTest, PostsEachEventAsClaudeCodeDescribesIt) {
  srv_.SetHandler([](const HttpStandin::Request&) { return HttpStandin::Response{.status = 204}; });
  struct Case {
    std::string event;
    Json want;
  };
  const std::string conv = "fcf05edf-74ea-45e2-83c5-fdedc7d13b31";
  // The tool input is expected in two forms: here as a string that itself holds JSON, for
  // toolInput, and below as an object, for the detail.
  const std::string toolInput =
      R"({"command":"touch made-by-agent.txt","description":"make a file"})";
  const Json input = {{"command", "touch made-by-agent.txt"}, {"description", "make a file"}};
  auto base = [&](const std::string& ev) { return Json{{"session", "p1"}, {"event", ev}}; };
  std::vector<Case> cases;
  {
    Json w = base("SessionStart");
    w["cwd"] = "/home/user/project";
    w["source"] = "startup";
    w["conversation"] = conv;
    w["launch"] = "L7";
    cases.push_back({"SessionStart", w});
  }
  {
    Json w = base("UserPromptSubmit");
    w["cwd"] = "/home/user/project";
    w["prompt"] = "please make a file";
    w["conversation"] = conv;
    w["launch"] = "L7";
    w["detail"] = {{"prompt", "please make a file"}};
    cases.push_back({"UserPromptSubmit", w});
  }
  {
    Json w = base("PreToolUse");
    w["tool"] = "Bash";
    w["cwd"] = "/home/user/project";
    w["conversation"] = conv;
    w["launch"] = "L7";
    w["toolInput"] = toolInput;
    w["detail"] = {{"toolUseId", "toolu_fake2"}, {"input", input}};
    cases.push_back({"PreToolUse", w});
  }
  {
    Json w = base("PostToolUse");
    w["tool"] = "Bash";
    w["cwd"] = "/home/user/project";
    w["conversation"] = conv;
    w["launch"] = "L7";
    w["toolInput"] = toolInput;
    w["detail"] = {
        {"toolUseId", "toolu_fake2"},
        {"input", input},
        {"result",
         R"({"stdout":"","stderr":"","interrupted":false,"isImage":false,"noOutputExpected":true})"}};
    cases.push_back({"PostToolUse", w});
  }
  {
    Json w = base("Notification");
    w["cwd"] = "/home/user/project";
    w["conversation"] = conv;
    w["launch"] = "L7";
    w["notificationType"] = "permission_prompt";
    cases.push_back({"Notification", w});
  }
  {
    Json w = base("Stop");
    w["cwd"] = "/home/user/project";
    w["conversation"] = conv;
    w["launch"] = "L7";
    // The fixture's list is expected as an empty array; leaving the key out would mean that no
    // list was reported.
    w["backgroundTasks"] = Json::array();
    w["detail"] = {{"message", "done: tool ran"}};
    cases.push_back({"Stop", w});
  }
  {
    Json w = base("SessionEnd");
    w["cwd"] = "/home/user/project";
    w["conversation"] = conv;
    w["launch"] = "L7";
    cases.push_back({"SessionEnd", w});
  }
  size_t n = 0;
  for (auto& c : cases) {
    auto resp = Emit(fixture(c.event + ".json"), endpoint(), "tok", "p1", c.event, "L7");
    // Stops at the first failed call, because a request that was never sent would shift the index
    // of all later cases.
    ASSERT_TRUE(resp.has_value()) << c.event << ": " << resp.error().Text();
    // Added last, since the token is the final key of the body.
    c.want["token"] = "tok";
    EXPECT_EQ(base::MarshalCompact(posted(n++)), base::MarshalCompact(c.want)) << c.event;
  }
}

// Covers the inputs that change or reduce the event. Since requests pile up in one server, each
// check after the first reads the newest one, at Count() - 1.
TEST_F(ClientTest, InputCases) {
  srv_.SetHandler([](const HttpStandin::Request&) { return HttpStandin::Response{.status = 204}; });
  // A dropped notification posts nothing.
  auto r =
      Emit(R"({"notification_type":"auth_success"})", endpoint(), "tok", "p1", "Notification", "");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(srv_.Count(), 0u);

  // No usable input: the bare event.
  for (std::optional<std::string> in :
       {std::optional<std::string>(""), std::optional<std::string>("not json"),
        std::optional<std::string>(R"({"cwd":5})"), std::optional<std::string>()}) {
    // The inputs are an empty text, a text that is not JSON, an object whose cwd has the wrong
    // type, and none at all. One field of the wrong type costs the whole payload, so all four post
    // the same body.
    ASSERT_TRUE(Emit(in, endpoint(), "tok", "p1", "Stop", "L1").has_value());
    EXPECT_EQ(base::MarshalCompact(posted(srv_.Count() - 1)),
              R"({"session":"p1","event":"Stop","launch":"L1","token":"tok"})");
  }

  // An interrupted failure is posted as "Interrupted" and keeps its details.
  ASSERT_TRUE(Emit(R"({"is_interrupt":true,"error":"stopped","tool_use_id":"t"})", endpoint(),
                   "tok", "p1", "PostToolUseFailure", "")
                  .has_value());
  Json j = posted(srv_.Count() - 1);
  // Only the name changes; the error text still arrives in the detail.
  EXPECT_EQ(j["event"], "Interrupted");
  EXPECT_EQ(j["detail"]["error"], "stopped");

  // The prompt is cut to 4096 bytes on a character boundary; the source falls back.
  std::string prompt = std::string(4095, 'p') + "é" + std::string(903, 'q');
  ASSERT_TRUE(Emit(base::MarshalCompact(Json{{"prompt", prompt}, {"trigger", "manual"}}),
                   endpoint(), "tok", "p1", "PreCompact", "")
                  .has_value());
  j = posted(srv_.Count() - 1);
  // The prompt has 4095 + 2 + 903 = 5000 bytes. Byte 4096 is the first half of the two-byte "é",
  // so the whole character goes and 4095 bytes remain, one below the limit.
  EXPECT_EQ(j["prompt"].get<std::string>(), std::string(4095, 'p'));
  EXPECT_EQ(j["source"], "manual");
}

TEST_F(ClientTest, BodyAlwaysFitsTheServerLimit) {
  srv_.SetHandler([](const HttpStandin::Request&) { return HttpStandin::Response{.status = 204}; });
  // Control characters are written six bytes each, so clipped texts can grow
  // past the limit once encoded.
  std::string noisy(60000, '\x01');
  // Encoded whole, each noisy text would take 60,000 × 6 = 360,000 bytes, so three of them already
  // pass the 1,000,000 of kMaxHookBody, even without the long path.
  Json input = {{"tool_name", "Edit"},
                {"tool_use_id", "tu"},
                {"tool_input",
                 {{"file_path", std::string(300000, 'f')},
                  {"command", noisy},
                  {"description", noisy},
                  {"old_string", noisy},
                  {"new_string", noisy},
                  {"content", noisy}}},
                {"tool_response", noisy}};
  ASSERT_TRUE(
      Emit(base::MarshalCompact(input), endpoint(), "tok", "p1", "PostToolUse", "").has_value());
  auto reqs = srv_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_LE(reqs[0].body.size(), kMaxHookBody);
  Json j = base::Parse(reqs[0].body).value_or(Json());
  EXPECT_EQ(j["session"], "p1");
  EXPECT_EQ(j["event"], "PostToolUse");
  // The barest level carries no tool name, so this also shows that shrinking stopped before it.
  EXPECT_EQ(j["tool"], "Edit");
  EXPECT_EQ(j["token"], "tok");

  // An event that fits is sent whole.
  std::string body = HookBody(
      base::MarshalCompact(Json{{"tool_name", "Bash"}, {"tool_input", {{"command", "ls"}}}}), "p1",
      "PreToolUse", "", "tok");
  // The detail is present, so no shrinking took place. The empty launch leaves no key in the body.
  EXPECT_EQ(
      body,
      R"({"session":"p1","event":"PreToolUse","tool":"Bash","toolInput":"{\"command\":\"ls\"}",)"
      R"("detail":{"input":{"command":"ls"}},"token":"tok"})");
}

// Pairs one queued answer with one Emit. A 204 and an unreadable 200 both succeed with empty
// fields, while the two refusals show the error text with and without a body to quote.
TEST_F(ClientTest, Answers) {
  struct Case {
    std::string name;
    HttpStandin::Response answer;
    bool ok;
    // error is compared only when ok is false; context, reason and allow only when it is true.
    std::string context, reason, error;
    bool allow;
  };
  const std::vector<Case> cases = {
      {"204", {.status = 204}, true, "", "", "", false},
      {"allow",
       {.status = 200, .body = R"({"permissionDecision":"allow","permissionReason":"read-only"})"},
       true,
       "",
       "read-only",
       "",
       true},
      {"ask",
       {.status = 200, .body = R"({"permissionDecision":"ask","permissionReason":"r"})"},
       true,
       "",
       "r",
       "",
       false},
      {"context", {.status = 200, .body = R"({"context":"mail"})"}, true, "mail", "", "", false},
      {"not a reply", {.status = 200, .body = "<html>"}, true, "", "", "", false},
      {"403",
       {.status = 403, .body = "forbidden\n"},
       false,
       "",
       "",
       "the application refused the PreToolUse hook: forbidden",
       false},
      {"500 empty",
       {.status = 500},
       false,
       "",
       "",
       "the application refused the PreToolUse hook: 500 Internal Server Error",
       false},
  };
  for (const auto& c : cases) {
    srv_.Push(c.answer);
    auto r = Emit(std::string("{}"), endpoint(), "tok", "p1", "PreToolUse", "");
    ASSERT_EQ(r.has_value(), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(r.error().Text(), c.error) << c.name;
      // A failed result holds no Response, so the checks below must not touch it.
      continue;
    }
    EXPECT_EQ(r->Context, c.context) << c.name;
    EXPECT_EQ(r->Allow, c.allow) << c.name;
    EXPECT_EQ(r->Reason, c.reason) << c.name;
  }
}

// Follows the server's answer through to the JSON printed for the agent. The flags are given with
// one dash and with two, and both forms must work. A printed context keeps its surrounding blanks
// and has "<" escaped, while one made only of blanks prints nothing.
TEST_F(ClientTest, HookCommandOutput) {
  struct Case {
    // body is what the server answers; out is what the command must print.
    std::string name, body;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"nothing to say", "", ""},
      {"allow only", R"({"permissionDecision":"allow"})",
       R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"allow"}})"},
      {"allow with reason",
       R"({"permissionDecision":"allow","permissionReason":"git status is read-only"})",
       R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"allow","permissionDecisionReason":"git status is read-only"}})"},
      {"context only", R"({"context":" You have mail <3\n"})",
       R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","additionalContext":" You have mail \u003c3\n"}})"},
      {"blank context", R"({"context":" \n\t"})", ""},
  };
  for (const auto& c : cases) {
    // An empty body stands for a server with nothing to say, which answers 204.
    srv_.Push({.status = c.body.empty() ? 204 : 200, .body = c.body});
    CmdRun r = hook(
        {"--endpoint", endpoint(), "--session", "p1", "--event", "PreToolUse", "-token", "tok"},
        fixture("PreToolUse.json"));
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.err, "") << c.name;
  }
}

// Whatever goes wrong, standard output must stay empty and the explanation goes to the error
// stream.
TEST_F(ClientTest, HookCommandFailuresStayQuiet) {
  testsupport::TempState state;
  ::setenv("QUILLMOOR_TOKEN", "envtok", 1);
  std::string dead = "http://127.0.0.1:" + std::to_string(deadPort()) + "/hook";
  CmdRun r = hook({"-endpoint", dead, "-session", "p1", "-event", "Stop"}, "{}");
  EXPECT_EQ(r.out, "");
  // Only the prefix is fixed, as the rest depends on how the connection failed.
  EXPECT_TRUE(r.err.starts_with("quillmoor hook: ")) << r.err;
  // The token taken from the environment must not show up in the message.
  EXPECT_EQ(r.err.find("envtok"), std::string::npos);

  r = hook({"-endpoint", dead, "-session", "p1"}, "{}");
  EXPECT_EQ(r.out, "");
  // -event is the flag left out here; the message names all three whichever is missing.
  EXPECT_EQ(r.err, "quillmoor hook: -endpoint, -session and -event are all required\n");

  r = hook({"-bogus"}, "");
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("flag provided but not defined: -bogus\nUsage of hook:\n"))
      << r.err;
  EXPECT_NE(r.err.find("  -endpoint string\n    \tQuillmoor hook endpoint\n"), std::string::npos);

  // The token comes from the pane's environment when no flag gives it.
  srv_.Push({.status = 204});
  hook({"-endpoint", endpoint(), "-session", "p1", "-event", "Stop"}, "{}");
  // Index 0 is right although the command ran three times before: none of those runs reached this
  // server.
  EXPECT_EQ(posted()["token"], "envtok");
  ::unsetenv("QUILLMOOR_TOKEN");
}

// Checks the exact body of an almost empty report, then the message for a refused one.
TEST_F(ClientTest, UsageReport) {
  spend::Report rep;
  rep.Pane = "p1";
  srv_.Push({.status = 204});
  ASSERT_TRUE(Report(srv_.URL() + "/usage", "tok", std::chrono::seconds(1), rep).has_value());
  // With only the pane set, tokens and cost are still written, as empty objects, and the token
  // follows them.
  EXPECT_EQ(srv_.Requests()[0].body, R"({"session":"p1","tokens":{},"cost":{},"token":"tok"})");

  srv_.Push({.status = 403, .body = "forbidden\n"});
  auto st = Report(srv_.URL() + "/usage", "bad", std::chrono::seconds(1), rep);
  ASSERT_FALSE(st.has_value());
  // The answer's own text, "forbidden\n", is not quoted; the message is built from the status,
  // hence the capital F.
  EXPECT_EQ(st.error().Text(), "the application refused the usage report: 403 Forbidden");
}

}  // namespace
}  // namespace quillmoor::hooks
