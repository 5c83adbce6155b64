#include "chat/session.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>

#include "base/errorlog.h"
#include "base/json.h"
#include "chat/input.h"
#include "chat/session_impl.h"
#include "chat/transcript.h"
#include "testsupport/model_standin.h"
#include "testsupport/temp_state.h"

namespace quillmoor::chat {
namespace {

using namespace std::chrono_literals;
using testsupport::HttpStandin;

// A tool that reads a file of the test's, asking first; "always" is keyed by
// the path, exactly.
class ReadTool : public Tool, public AlwaysApprover {
 public:
  // A question that is not empty makes the session ask before it calls Run.
  std::string Approval(std::string_view args) override { return "read " + path(args) + "?"; }
  Schema Describe() override {
    return {"reads a file", R"({"type":"object","properties":{"path":{"type":"string"}}})"};
  }
  std::string Name() override { return "read_file"; }
  // The count goes up as the tool runs, so a declined call leaves it at 0. The output ends in a
  // status line because the session's one-line summary is expected to lead with such a line.
  base::Result<std::string> Run(std::stop_token, std::string_view args) override {
    ++runs;
    return "contents of " + path(args) + "\n[exit status 0]";
  }
  // The path is part of the key, so an "always" given for README.md says nothing about another
  // file.
  std::string AlwaysKey(std::string_view args) override { return "read " + path(args); }
  // Atomic because the session runs on Chat's runner thread while the test reads the count from
  // its own.
  std::atomic<int> runs{0};

 private:
  // Arguments that do not parse, are not an object or have no path give an empty string, so the
  // tool still has something to ask and answer with.
  static std::string path(std::string_view args) {
    auto j = base::Parse(args);
    return j && j->is_object() ? j->value("path", "") : "";
  }
};

// A chat session fed through pipes, its output gathered as it comes.
class Chat {
 public:
  // console: the input is a terminal (a pseudo-terminal's far end), as in a pane.
  explicit Chat(Options opts, bool console = false) {
    // In both pairs index 0 is the end that is read and index 1 the end that is written, as pipe()
    // fills them.
    int in[2], out[2];
    if (console) {
      // The controlling end goes to in[1] and the terminal end to in[0], so the rest of the class
      // can use the pair just as it uses a pipe.
      EXPECT_EQ(::openpty(&in[1], &in[0], nullptr, nullptr, nullptr), 0);
      termios t{};
      ::tcgetattr(in[0], &t);
      // With echo on, the terminal would send typed text back to the controlling end, which
      // nothing here reads.
      t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      ::tcsetattr(in[0], TCSANOW, &t);
    } else {
      EXPECT_EQ(::pipe(in), 0);
    }
    EXPECT_EQ(::pipe(out), 0);
    in_w_ = in[1];
    // The session gets stdio streams but Chat keeps both pointers: the runner closes the output
    // when Run returns, and the destructor closes the input.
    opts.In = ::fdopen(in[0], "r");
    opts.Out = ::fdopen(out[1], "w");
    in_file_ = opts.In;
    out_file_ = opts.Out;
    // The options are this object's own copy, so a Signals made here does not reach the caller's
    // options, and a later Chat built from the same ones gets a fresh one.
    if (!opts.signals) opts.signals = std::make_shared<Signals>();
    signals = opts.signals;
    // Empties the output pipe for as long as the session runs; a full pipe would block the session
    // in the middle of a write. It stops when read returns 0, which happens once the runner has
    // closed the writing end.
    collector_ = std::jthread([this, fd = out[0]] {
      char buf[4096];
      for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        std::lock_guard lk(mu_);
        seen_.append(buf, static_cast<size_t>(n));
        cv_.notify_all();
      }
      ::close(fd);
    });
    // Run blocks until the conversation is over, so it has a thread of its own. The lambda is
    // mutable so that the options it holds can be moved into Run.
    runner_ = std::jthread([this, o = std::move(opts)]() mutable {
      auto st = chat::Run({}, std::move(o));
      // Closed before mu_ is taken. The flush can wait on a full pipe, and the collector needs mu_
      // to store what it reads, so holding the lock here could leave each waiting for the other.
      std::fclose(out_file_);
      std::lock_guard lk(mu_);
      result_ = std::move(st);
      done_ = true;
      cv_.notify_all();
    });
  }
  // Ending the input lets a session that sits at its prompt finish, even when a failed assertion
  // left the test early. The runner is joined first because its closing of the output is what ends
  // the collector, and the input stream is closed last, when no session reads it any more.
  ~Chat() {
    end();
    runner_.join();
    collector_.join();
    std::fclose(in_file_);
  }

  // Expects one write to take the whole text. Text larger than the pipe can hold blocks here until
  // the session reads some of it, so a very long line has to be typed from another thread.
  void type(std::string_view s) {
    ASSERT_EQ(::write(in_w_, s.data(), s.size()), static_cast<ssize_t>(s.size()));
  }
  // May be called more than once: -1 marks the end as closed, so finish and then the destructor do
  // not close a descriptor that may by then belong to something else.
  void end() {
    if (in_w_ >= 0) ::close(in_w_);
    in_w_ = -1;
  }
  // Waits until the output holds text n times; false after a generous limit.
  bool waitFor(std::string_view text, int n = 1) {
    std::unique_lock lk(mu_);
    // The count starts from the beginning of the session's output, not from the last call, so text
    // that is already there is found at once. To wait for a later showing of the same text, pass
    // its number as n.
    return cv_.wait_for(lk, 60s, [&] {
      int found = 0;
      // The search goes on one byte after each find, so overlapping finds count too: "aa" is in
      // "aaa" twice.
      for (size_t at = seen_.find(text); at != std::string::npos; at = seen_.find(text, at + 1)) {
        ++found;
      }
      return found >= n;
    });
  }
  // Ends the input and waits for Run to return, then gives its status. It also works after /exit,
  // when done_ may already be set and the wait returns at once.
  base::Status finish() {
    end();
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, 60s, [&] { return done_; });
    EXPECT_TRUE(done_);
    return result_;
  }
  // Returns a copy made under the lock, since the collector may still be adding to the text.
  std::string seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }
  // The object the session listens to; Send on it plays the part of Ctrl+C.
  std::shared_ptr<Signals> signals;

 private:
  int in_w_ = -1;
  std::FILE* in_file_ = nullptr;
  std::FILE* out_file_ = nullptr;
  // Guards seen_, done_ and result_, which the two threads write and the test reads. A change to
  // seen_ or done_ is followed by a notify on cv_, which waitFor and finish sleep on.
  std::mutex mu_;
  std::condition_variable cv_;
  std::string seen_;
  bool done_ = false;
  base::Status result_;
  // A jthread would join by itself, but only after the destructor's body, and in_file_ must not be
  // closed before the runner is done.
  std::jthread collector_;
  std::jthread runner_;
};

class ChatSession : public ::testing::Test {
 protected:
  Options options(std::string wire_name = "anthropic") {
    Options o;
    // Here the openai wire takes its address with /v1 and the anthropic one without. Passing the
    // wire in ready-made skips key and address handling; tests about those reset it and set
    // BaseURL instead.
    auto w = NewWire(wire_name, wire_name == "openai" ? apis.URL() + "/v1" : apis.URL(), "");
    EXPECT_TRUE(w.has_value());
    o.wire = std::move(*w);
    o.Wire = wire_name;
    o.Dir = state.StateDir() + "/chats";
    o.Cwd = state.root();
    // A fixed id, so the transcript's path is known beforehand. A test that runs separate
    // conversations must change it, or the second would share the first one's file.
    o.Session = "0f0e0d0c-0b0a-4908-8706-050403020100";
    o.Model = "m";
    // A set width keeps line breaks the same wherever the tests run. Tests that look for a long
    // line raise it.
    o.Width = 80;
    o.API = hooks.URL();
    o.Token = "tok";
    return o;
  }
  std::vector<Entry> transcript(const Options& o) {
    // Reads the file itself, so it works after the session is gone. A read that fails is reported
    // and gives an empty list.
    auto e = readTail(o.Dir + "/" + o.Session + ".jsonl", kWholeFile);
    EXPECT_TRUE(e.has_value());
    return e ? *e : std::vector<Entry>{};
  }
  // The hook events posted, in order.
  std::vector<std::string> events() {
    std::vector<std::string> out;
    for (const auto& r : hooks.Requests()) {
      // Usage reports arrive at the same server under another path and would otherwise mix with
      // the lifecycle events.
      if (r.target != "/hook") continue;
      auto j = base::Parse(r.body);
      if (j) out.push_back(j->value("event", ""));
    }
    return out;
  }

  testsupport::TempState state;
  testsupport::ModelStandin apis;
  HttpStandin hooks;
  void SetUp() override {
    // Answers each post with 204, a success without a body, so reporting does not get in the way
    // of the test.
    hooks.SetHandler(
        [](const HttpStandin::Request&) { return HttpStandin::Response{.status = 204}; });
  }
};

// The plain path through a session: one prompt, one streamed answer, end of input. It checks the
// heading, the transcript, the file's mode, the order of the hook events and the usage report.
TEST_F(ChatSession, ATurnStreamsTheAnswerKeepsTheTranscriptAndReportsItsLifecycle) {
  Options o = options();
  {
    Chat c(o);
    c.type("hi\n");
    ASSERT_TRUE(c.waitFor("hello from fake"));
    ASSERT_TRUE(c.waitFor("you > "));
    ASSERT_TRUE(c.finish().has_value());
    EXPECT_NE(c.seen().find("quillmoor chat · anthropic · m · /help for commands"),
              std::string::npos);
  }
  auto entries = transcript(o);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].type, "user");
  EXPECT_EQ(entries[0].text, "hi");
  EXPECT_EQ(entries[0].cwd, state.root());
  EXPECT_EQ(entries[1].type, "assistant");
  EXPECT_EQ(entries[1].text, "hello from fake");
  EXPECT_EQ(entries[1].model, "m");
  EXPECT_GT(entries[1].in, 0);
  struct stat st {};
  ASSERT_EQ(::stat((o.Dir + "/" + o.Session + ".jsonl").c_str(), &st), 0);
  // st_mode also holds the file's type, so the mask keeps just the permission bits. The transcript
  // holds the conversation, so its owner alone may read or write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(events(),
            (std::vector<std::string>{"SessionStart", "UserPromptSubmit", "Stop", "SessionEnd"}));
  // The usage went to /usage, priced as a gateway's since the address is the session's own.
  bool usage = false;
  for (const auto& r : hooks.Requests()) {
    if (r.target != "/usage") continue;
    auto j = base::Parse(r.body);
    ASSERT_TRUE(j.has_value());
    EXPECT_EQ((*j)["session"], o.Session);
    EXPECT_EQ((*j)["token"], "tok");
    usage = true;
  }
  EXPECT_TRUE(usage);
}

TEST_F(ChatSession, AToolCallIsAskedAboutRunAndAnswered) {
  Options o = options();
  auto tool = std::make_shared<ReadTool>();
  o.Tools = {tool};
  {
    Chat c(o);
    c.type("use a tool\n");
    ASSERT_TRUE(c.waitFor("read README.md?"));
    ASSERT_TRUE(c.waitFor("[a] always for `read README.md`"));
    // Punctuation after the answer does not matter: "y!" is a yes.
    c.type("y!\n");
    ASSERT_TRUE(c.waitFor("done: tool ran"));
    ASSERT_TRUE(c.finish().has_value());
    // The closing status line leads the summary.
    EXPECT_NE(c.seen().find("[exit status 0] (2 lines; /output shows them)"), std::string::npos);
  }
  EXPECT_EQ(tool->runs, 1);
  auto entries = transcript(o);
  // The prompt, the assistant's entry that came with the call, the tool's output and the closing
  // answer.
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[1].type, "assistant");
  EXPECT_EQ(entries[2].type, "tool");
  EXPECT_EQ(entries[2].tool, "read_file");
  EXPECT_EQ(entries[2].call, "read_file README.md");
  EXPECT_EQ(entries[2].text, "contents of README.md\n[exit status 0]");
  EXPECT_EQ(entries[3].text, "done: tool ran");
  // Notification comes with the question, before the tool's own pair of events, so someone looking
  // elsewhere can learn that the session is waiting.
  EXPECT_EQ(events(),
            (std::vector<std::string>{"SessionStart", "UserPromptSubmit", "Notification",
                                      "PreToolUse", "PostToolUse", "Stop", "SessionEnd"}));
}

// The same call is made three times: allowed by the answer, allowed by the standing permission,
// then asked about again after /forget and stopped. That is why the tool has run twice at the end.
TEST_F(ChatSession, AlwaysRemembersTheKeyUntilForget) {
  Options o = options();
  auto tool = std::make_shared<ReadTool>();
  o.Tools = {tool};
  Chat c(o);
  c.type("use a tool\n");
  ASSERT_TRUE(c.waitFor("  > "));
  c.type("ALWAYS\n");
  ASSERT_TRUE(c.waitFor("done: tool ran"));
  c.type("use a tool\n");
  ASSERT_TRUE(c.waitFor("allowed for the rest of the session: `read README.md`"));
  c.type("/forget\n");
  ASSERT_TRUE(c.waitFor("withdrew 1 standing permission; every call is asked about again"));
  c.type("use a tool\n");
  ASSERT_TRUE(c.waitFor("  > "));
  c.type("stop\n");
  ASSERT_TRUE(c.waitFor("(stopped; /retry carries on)"));
  ASSERT_TRUE(c.finish().has_value());
  EXPECT_EQ(tool->runs, 2);
}

// Words that are not one of the choices count as a no with a reason. They reach the model as the
// result of the call, not as a new prompt, so the turn goes on to its answer.
TEST_F(ChatSession, TypedTextDeclinesAndGoesToTheModel) {
  Options o = options();
  auto tool = std::make_shared<ReadTool>();
  o.Tools = {tool};
  {
    Chat c(o);
    c.type("use a tool\n");
    ASSERT_TRUE(c.waitFor("  > "));
    c.type("Look at main.c instead\n");
    ASSERT_TRUE(c.waitFor("not run; what you typed goes to the model instead"));
    ASSERT_TRUE(c.waitFor("done: tool ran"));
    ASSERT_TRUE(c.finish().has_value());
  }
  EXPECT_EQ(tool->runs, 0);
  auto entries = transcript(o);
  ASSERT_GE(entries.size(), 3u);
  EXPECT_EQ(entries[2].text, "the user declined this, and said: Look at main.c instead");
}

TEST_F(ChatSession, ACallOfAToolThatIsNotThereIsAnsweredWithItsName) {
  Options o = options();
  {
    Chat c(o);
    c.type("use a tool\n");
    ASSERT_TRUE(c.waitFor("there is no tool called read_file"));
    ASSERT_TRUE(c.waitFor("done: tool ran"));
    ASSERT_TRUE(c.finish().has_value());
  }
  auto entries = transcript(o);
  ASSERT_GE(entries.size(), 3u);
  EXPECT_EQ(entries[2].text, "there is no tool called \"read_file\" in this pane");
}

TEST_F(ChatSession, BusyAnswersAreRetriedAfterTwoThenSixSeconds) {
  Options o = options();
  for (int i = 0; i < 2; ++i) {
    apis.server().Push({.status = 503, .body = R"({"error":{"message":"try later"}})"});
  }
  Chat c(o);
  c.type("hi\n");
  ASSERT_TRUE(
      c.waitFor("(the API is failing on its side (503 Service Unavailable); trying again in 2s)"));
  ASSERT_TRUE(
      c.waitFor("(the API is failing on its side (503 Service Unavailable); trying again in 6s)"));
  ASSERT_TRUE(c.waitFor("hello from fake"));
  ASSERT_TRUE(c.finish().has_value());
}

TEST_F(ChatSession, CtrlCDuringAnAnswerStopsItAndTheSessionGoesOn) {
  Options o = options();
  std::promise<void> release;
  // A shared future can be copied into the stream callback, which a plain one cannot.
  std::shared_future<void> released = release.get_future().share();
  apis.server().Push({.status = 200,
                      .headers = {{"Content-Type", "text/event-stream"}},
                      .stream = [released](const HttpStandin::Send& send) {
                        // A line that starts with a colon is a comment in an event stream. It
                        // starts the response without giving the session any text, and the wait
                        // then holds the answer open.
                        send(": waiting\n\n");
                        released.wait();
                      }});
  Chat c(o);
  c.type("hi\n");
  // The interrupt must come while the request is under way. Sent earlier, it would land at the
  // prompt, where the first Ctrl+C just shows a hint.
  apis.server().WaitForRequests(1);
  c.signals->Send();
  ASSERT_TRUE(c.waitFor("(interrupted; /retry carries on)"));
  release.set_value();
  c.type("/retry\n");
  ASSERT_TRUE(c.waitFor("hello from fake"));
  ASSERT_TRUE(c.finish().has_value());
}

// At the prompt the first Ctrl+C gives a hint and the second leaves. Waiting for the hint in
// between makes sure the first has been dealt with before the second is sent.
TEST_F(ChatSession, TwoCtrlCAtThePromptEndTheSession) {
  Options o = options();
  Chat c(o);
  ASSERT_TRUE(c.waitFor("you > "));
  c.signals->Send();
  ASSERT_TRUE(c.waitFor("(press Ctrl+C again to leave, or type /exit)"));
  c.signals->Send();
  std::this_thread::yield();
  ASSERT_TRUE(c.finish().has_value());
  EXPECT_EQ(events().back(), "SessionEnd");
}

// Goes through the commands that need no model. A near miss is answered with a suggestion, a word
// close to nothing with a pointer to /help, and 0 is refused as a number of entries. /EXIT shows
// that case does not matter.
TEST_F(ChatSession, CommandsAnswerAndMistypedOnesAreHinted) {
  Options o = options();
  o.Width = 400;  // the transcript's path on one line
  Chat c(o);
  c.type("/help\n");
  ASSERT_TRUE(
      c.waitFor("  /retry        carry on a turn that failed, was interrupted or hit its limit"));
  ASSERT_TRUE(
      c.waitFor("  At a tool's question, y runs it, Enter declines it, stop ends the turn."));
  c.type("/hlep\n");
  ASSERT_TRUE(c.waitFor("no such command: /hlep — did you mean /help?"));
  c.type("/xyz\n");
  ASSERT_TRUE(c.waitFor("no such command: /xyz — try /help"));
  c.type("/retry\n");
  ASSERT_TRUE(c.waitFor("there is nothing to retry: the last turn was answered"));
  c.type("/output\n");
  ASSERT_TRUE(c.waitFor("no tool has run in this conversation yet"));
  c.type("/history 0\n");
  ASSERT_TRUE(c.waitFor("/history takes a number: /history 10 draws the last ten entries"));
  c.type("/status\n");
  ASSERT_TRUE(c.waitFor("session " + o.Session));
  ASSERT_TRUE(c.waitFor("transcript " + o.Dir + "/" + o.Session + ".jsonl"));
  c.type("/EXIT\n");
  ASSERT_TRUE(c.finish().has_value());
  // Commands are not written to the transcript.
  EXPECT_TRUE(transcript(o).empty());
}

// The second Chat uses the same directory and session id, so it opens the transcript the first one
// left and adds to it.
TEST_F(ChatSession, AResumedConversationIsDrawnAndGoesOn) {
  Options o = options();
  {
    Chat c(o);
    c.type("hi\n");
    ASSERT_TRUE(c.waitFor("hello from fake"));
    ASSERT_TRUE(c.finish().has_value());
  }
  o.Resume = true;
  {
    Chat c(o);
    // This Chat has gathered nothing yet and no prompt has been typed, so the text can only come
    // from the replayed transcript.
    ASSERT_TRUE(c.waitFor("hello from fake"));
    c.type("again\n");
    ASSERT_TRUE(c.waitFor("you > "));
    c.type("/history\n");
    ASSERT_TRUE(c.finish().has_value());
  }
  // The second request carried the first exchange.
  auto reqs = apis.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  auto body = base::Parse(reqs[1].body);
  ASSERT_TRUE(body.has_value());
  // The first prompt, its answer and the new prompt.
  ASSERT_EQ((*body)["messages"].size(), 3u);
  EXPECT_EQ(transcript(o).size(), 4u);
  bool resumed = false;
  for (const auto& r : hooks.Requests()) {
    auto j = base::Parse(r.body);
    if (j && j->value("event", "") == "SessionStart" && j->value("source", "") == "resume") {
      resumed = true;
    }
  }
  EXPECT_TRUE(resumed);
}

// Without a ready-made wire the session has to find a key. At a terminal it could ask for one;
// here the input is a pipe, so Run returns an error before there is any conversation.
TEST_F(ChatSession, AMissingKeyAtAnInputThatIsNotATerminalStopsTheStart) {
  Options o = options();
  o.wire.reset();
  o.Agent = "";
  o.Wire = "openai";
  o.BaseURL = "https://models.example.com/v1";
  // A key set in the environment the tests run in would let the session start.
  for (const char* n : {"OPENAI_API_KEY", "QUILLMOOR_API_KEY"}) ::unsetenv(n);
  Chat c(o);
  auto st = c.finish();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(),
            "no API key for openai: set QUILLMOOR_API_KEY, or run `quillmoor keys set <agent>` "
            "and start this with -agent <agent>; then restart this pane (Restart pane, in the "
            "command palette)");
}

// Needs the pseudo-terminal, since lines that arrive together on a plain pipe are separate
// prompts.
TEST_F(ChatSession, ContinuedLinesAndPastesAreOnePrompt) {
  Options o = options();
  {
    Chat c(o, true);
    ASSERT_TRUE(c.waitFor("you > "));
    // The C++ text is "first", a backslash and a line feed; the backslash at the end of the line
    // asks for another line.
    c.type("first\\\n");
    ASSERT_TRUE(c.waitFor("   … "));
    c.type("second\n");
    ASSERT_TRUE(c.waitFor("hello from fake"));
    // The second prompt must be up before the paste is typed, or its lines would count as typed
    // while the model worked, which gives a different message.
    ASSERT_TRUE(c.waitFor("you > ", 2));
    std::string ten;
    for (int i = 1; i <= 10; ++i) ten += "line " + std::to_string(i) + "\n";
    // One write delivers the ten lines together, as a paste would arrive.
    c.type(ten);
    ASSERT_TRUE(c.waitFor("(10 pasted lines, sent as one prompt)"));
    ASSERT_TRUE(c.waitFor("you > "));
    c.type("/exit\n");
    ASSERT_TRUE(c.finish().has_value());
  }
  auto entries = transcript(o);
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].text, "first\nsecond");
  EXPECT_EQ(entries[2].text.substr(0, 14), "line 1\nline 2\n");
}

// Input that is not a terminal: lines that come together are prompts of
// their own, a last line without a line feed is one too, and the end of the
// input ends the session once the last is answered.
TEST_F(ChatSession, LinesFromAFileAreEachAPromptToTheEnd) {
  Options o = options();
  {
    Chat c(o);
    c.type("one\ntwo\nthree");
    c.end();
    ASSERT_TRUE(c.finish().has_value());
  }
  std::vector<std::string> texts;
  // Putting the type before the text checks the order as well: each prompt is answered before the
  // next one is taken.
  for (const auto& e : transcript(o)) texts.push_back(e.type + ": " + e.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"user: one", "assistant: hello from fake", "user: two",
                                             "assistant: hello from fake", "user: three",
                                             "assistant: hello from fake"}));
  EXPECT_EQ(events().back(), "SessionEnd");
}

// The long line must be dropped whole: were its tail read as a new line, the transcript would not
// start with "hi".
TEST_F(ChatSession, AnOverLongLineIsNotSentAndTheNextIsRead) {
  Options o = options();
  {
    Chat c(o);
    // 9 << 20 is 9,437,184 bytes, above the limit of 8 MB and far more than a pipe holds. The
    // write blocks until the session reads, so it has its own thread while the test watches the
    // output.
    std::jthread writer([&c] { c.type(std::string(9 << 20, 'x') + "\nhi\n"); });
    ASSERT_TRUE(c.waitFor("(that line was longer than 8 MB and was not sent; put it in a file"));
    ASSERT_TRUE(c.waitFor("hello from fake"));
    // finish closes the descriptor the writer uses, so the writer has to be done first.
    writer.join();
    ASSERT_TRUE(c.finish().has_value());
  }
  auto entries = transcript(o);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].text, "hi");
}

// Numbers count from 1. Other text is matched against ids and names regardless of case: one match
// is chosen, several are listed under their numbers in the full list, and none means the text
// itself is taken as an id, as with brand-new.
TEST_F(ChatSession, ModelsAreChosenByNumberIdOrPartOfAName) {
  Options o = options();
  o.Width = 200;
  // Two models share a name, so "same" has to list both and cannot pick one.
  o.Models = {{"claude-opus-4-1", "Opus", ""},
              {"claude-sonnet-4-5", "Sonnet", "fast"},
              {"b-two", "Same", ""},
              {"c-three", "Same", ""}};
  Chat c(o);
  struct Step {
    const char* typed;
    std::vector<std::string> shown;
  } steps[] = {
      {"/model 9", {"there is no model 9 in the list; /model shows it"}},
      {"/model 0", {"there is no model 0 in the list; /model shows it"}},
      {"/model SONNET", {"answering with claude-sonnet-4-5 from here on"}},
      {"/model claude",
       {"more than one model goes by claude:", "    1  claude-opus-4-1  Opus",
        "    2  claude-sonnet-4-5  Sonnet", "switch with /model <number>"}},
      {"/model same", {"    3  b-two  Same", "    4  c-three  Same"}},
      {"/model 1", {"answering with claude-opus-4-1 from here on"}},
      {"/model",
       {"answering with claude-opus-4-1", "  * 1  claude-opus-4-1  Opus",
        "    2  claude-sonnet-4-5  Sonnet — fast",
        "switch with /model <number>, or /model <id> for any other"}},
      {"/model brand-new", {"answering with brand-new from here on"}},
  };
  // The order of the steps matters: the star in the plain /model list stands at number 1 because
  // the step before chose it, and the last step sets the model that the request must carry.
  for (const auto& st : steps) {
    c.type(std::string(st.typed) + "\n");
    for (const auto& want : st.shown) ASSERT_TRUE(c.waitFor(want)) << st.typed << ": " << want;
  }
  c.type("hi\n");
  ASSERT_TRUE(c.waitFor("hello from fake"));
  ASSERT_TRUE(c.finish().has_value());
  auto body = base::Parse(apis.Requests().back().body);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ((*body)["model"], "brand-new");
}

// Of 45 models the list shows the first 40 and the current one, m43, which leaves 45 - 41 = 4 for
// the closing line. m43 keeps its own number, so /model 43 still means what the list shows.
TEST_F(ChatSession, ALongListShowsFortyAndTheCurrentModel) {
  Options o = options();
  o.Width = 200;
  for (int i = 1; i <= 45; ++i) o.Models.push_back({"m" + std::to_string(i), "", ""});
  Chat c(o);
  c.type("/model m43\n");
  ASSERT_TRUE(c.waitFor("answering with m43 from here on"));
  c.type("/model\n");
  ASSERT_TRUE(c.waitFor("  (and 4 more; /model <part of a name> lists the ones that match)"));
  ASSERT_TRUE(c.finish().has_value());
  const std::string seen = c.seen();
  EXPECT_NE(seen.find("    40  m40\n"), std::string::npos);
  EXPECT_NE(seen.find("  * 43  m43\n"), std::string::npos);
  EXPECT_EQ(seen.find("    41  m41"), std::string::npos);
}

// With no model named, the session asks the endpoint for its list before the first prompt. The
// queued answer offers a single one, so there is nothing to choose.
TEST_F(ChatSession, ALocalServerWithOneModelAnswersWithIt) {
  Options o = options("openai");
  o.Model = "";
  o.BaseURL = apis.URL() + "/v1";
  apis.server().Push({.status = 200, .body = R"({"object":"list","data":[{"id":"only-one"}]})"});
  Chat c(o);
  ASSERT_TRUE(c.waitFor("(answering with only-one, the one model the endpoint offers)"));
  c.type("hi\n");
  ASSERT_TRUE(c.waitFor("hello from fake"));
  ASSERT_TRUE(c.finish().has_value());
  auto reqs = apis.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The first request is the one for the list; the prompt is the second and names the model that
  // was found.
  EXPECT_EQ(reqs[0].target, "/v1/models");
  EXPECT_EQ((*base::Parse(reqs[1].body))["model"], "only-one");
}

TEST_F(ChatSession, TheKeyIsNeverShownEvenWhenTheEndpointEchoesIt) {
  Options o = options();
  // Without the ready-made wire the session builds its own from BaseURL and takes the key from the
  // variable named in KeyEnv.
  o.wire.reset();
  o.BaseURL = apis.URL();
  o.KeyEnv = {"QMT_CHAT_SESSION_KEY"};
  ::setenv("QMT_CHAT_SESSION_KEY", "plainsecretvalue", 1);
  // The endpoint puts the key into its error message, which the session goes on to show; the key
  // has to be replaced before the message is printed.
  apis.server().Push(
      {.status = 400, .body = R"({"error":{"message":"no good: plainsecretvalue"}})"});
  {
    Chat c(o);
    c.type("hi\n");
    ASSERT_TRUE(c.waitFor("no good: [a key]"));
    c.type("/status\n");
    ASSERT_TRUE(
        c.waitFor("key from QMT_CHAT_SESSION_KEY; `quillmoor keys set <agent>` changes it"));
    ASSERT_TRUE(c.finish().has_value());
    EXPECT_EQ(c.seen().find("plainsecretvalue"), std::string::npos);
  }
  ::unsetenv("QMT_CHAT_SESSION_KEY");
  // The key went to the endpoint, and nowhere into the transcript.
  EXPECT_EQ(apis.Requests()[0].Header("x-api-key"), "plainsecretvalue");
  for (const auto& e : transcript(o)) EXPECT_EQ(e.text.find("plainsecretvalue"), std::string::npos);
  // Nor can a panic of this process print it.
  EXPECT_EQ(base::MaskLogSecrets("failed with plainsecretvalue").find("plainsecretvalue"),
            std::string::npos);
}

// Short waits are sat out by the session, but 120 seconds is handed back to the user and shown as
// 2m0s. /retry then asks at once: its answer has to come within waitFor's 60 seconds, half of the
// wait the API asked for.
TEST_F(ChatSession, ALongRetryAfterIsNotWaitedForAndSaysHowLong) {
  Options o = options();
  apis.server().Push({.status = 429,
                      .headers = {{"Retry-After", "120"}},
                      .body = R"({"error":{"type":"rate_limit_error","message":"slow down"}})"});
  Chat c(o);
  c.type("hi\n");
  ASSERT_TRUE(c.waitFor("the API is limiting how often this key asks: slow down"));
  ASSERT_TRUE(c.waitFor("(the API asked to be left for 2m0s; /retry asks again after that)"));
  c.type("/retry\n");
  ASSERT_TRUE(c.waitFor("hello from fake"));
  ASSERT_TRUE(c.finish().has_value());
}

// A tool that runs without asking.
class EchoTool : public Tool {
 public:
  // An empty question means the call runs without asking.
  std::string Approval(std::string_view) override { return ""; }
  Schema Describe() override { return {"echoes", ""}; }
  std::string Name() override { return "read_file"; }
  base::Result<std::string> Run(std::stop_token, std::string_view) override { return "ok"; }
};

TEST_F(ChatSession, AModelThatAlwaysCallsToolsIsStoppedOnThirtyPasses) {
  Options o = options();
  o.Tools = {std::make_shared<EchoTool>()};
  // Every answer asks for the tool again.
  apis.server().SetHandler([](const HttpStandin::Request& req) {
    HttpStandin::Request again = req;
    auto body = base::Parse(req.body);
    (*body)["messages"] =
        base::Json::array({base::Json{{"role", "user"}, {"content", "use a tool"}}});
    again.body = body->dump();
    return testsupport::ModelAnswer(again);
  });
  {
    Chat c(o);
    c.type("go\n");
    ASSERT_TRUE(c.waitFor("stopping: the model has asked for tools 30 times in one turn"));
    ASSERT_TRUE(c.waitFor("(/retry lets it carry on for as many again)"));
    ASSERT_TRUE(c.finish().has_value());
  }
  // The calls of the first 30 answers are run. The 31st answer asks again, and that call is turned
  // down.
  EXPECT_EQ(apis.Requests().size(), 31u);
  auto entries = transcript(o);
  // The call that was turned down still gets a result, so the conversation stays complete for the
  // /retry that the message offers.
  EXPECT_EQ(entries.back().text, "not run: the turn reached its limit of tool calls");
}

// The key from the environment is sent first and refused. The session then looks up the stored
// key, finds a different one and repeats the request without the user typing anything.
TEST_F(ChatSession, ARefusedKeyIsReplacedOnceByTheOneNowStored) {
  Options o = options();
  o.wire.reset();
  o.Agent = "standin";
  o.BaseURL = apis.URL();
  o.KeyEnv = {"QMT_CHAT_REFUSED_KEY"};
  ::setenv("QMT_CHAT_REFUSED_KEY", "first-key-value", 1);
  // The lookup is a setting outside the session, so the test puts an empty one back at the end to
  // keep it from other tests.
  SetStoredKeyLookup([](const std::string&) { return std::string("second-key-value"); });
  apis.server().Push(
      {.status = 401, .body = R"({"error":{"type":"authentication_error","message":"no"}})"});
  {
    Chat c(o);
    c.type("hi\n");
    ASSERT_TRUE(c.waitFor("(the key was refused; trying again with the one now set)"));
    ASSERT_TRUE(c.waitFor("hello from fake"));
    // The source that /status names has changed along with the key.
    c.type("/status\n");
    ASSERT_TRUE(
        c.waitFor("key stored with `quillmoor keys set standin`; running it again changes it"));
    ASSERT_TRUE(c.finish().has_value());
  }
  SetStoredKeyLookup({});
  ::unsetenv("QMT_CHAT_REFUSED_KEY");
  auto reqs = apis.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Header("x-api-key"), "first-key-value");
  EXPECT_EQ(reqs[1].Header("x-api-key"), "second-key-value");
}

// The first address is a local port where nothing listens, so connecting fails. The session then
// asks the lookup where the agent's endpoint is now, and sends the same prompt there.
TEST_F(ChatSession, AnUnreachableEndpointIsFollowedToTheAddressTheCatalogNowGives) {
  Options o = options();
  o.wire.reset();
  o.Agent = "standin";
  o.BaseURL = "http://127.0.0.1:" + std::to_string(testsupport::ClosedLoopbackPort());
  const std::string now_at = apis.URL();
  // The lambda keeps its own copy of the address, because the lookup stays set outside this scope
  // until it is cleared below.
  SetEndpointLookup([now_at](const std::string&) { return now_at; });
  {
    Chat c(o);
    c.type("hi\n");
    ASSERT_TRUE(c.waitFor("(the address is now " + now_at + "; asking there)"));
    ASSERT_TRUE(c.waitFor("hello from fake"));
    ASSERT_TRUE(c.finish().has_value());
  }
  SetEndpointLookup({});
}

// The interrupt ends the turn, not the session. The call gets a result saying that it was not run,
// so a later /retry does not send a call without an answer.
TEST_F(ChatSession, CtrlCAtAQuestionLeavesTheCallUnansweredAndNotRun) {
  Options o = options();
  auto tool = std::make_shared<ReadTool>();
  o.Tools = {tool};
  {
    Chat c(o);
    c.type("use a tool\n");
    ASSERT_TRUE(c.waitFor("  > "));
    c.signals->Send();
    ASSERT_TRUE(c.waitFor("(interrupted; /retry carries on)"));
    ASSERT_TRUE(c.finish().has_value());
  }
  EXPECT_EQ(tool->runs, 0);
  auto entries = transcript(o);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[2].text, "the user did not answer, so this was not run");
}

// One server-sent event of the Anthropic stream.
std::string anthropicEvent(const std::string& type, const std::string& rest = "") {
  // rest is put straight after the type's value, so it has to start with its own comma. Without
  // it, "message_stop" gives data of {"type":"message_stop"}. The blank line at the end closes the
  // event.
  return "event: " + type + "\ndata: {\"type\":\"" + type + "\"" + rest + "}\n\n";
}

// A tool that asks first but offers no "always" key.
class AskingTool : public Tool {
 public:
  std::string Approval(std::string_view) override { return "read it?"; }
  Schema Describe() override { return {"reads a file", R"({"type":"object"})"}; }
  std::string Name() override { return "read_file"; }
  base::Result<std::string> Run(std::stop_token, std::string_view) override {
    ++runs;
    return std::string("read");
  }
  std::atomic<int> runs{0};
};

TEST_F(ChatSession, ATaskIsTheFirstPromptAndACommandTaskRunsAsOne) {
  {
    Options o = options();
    // The spaces around a task are dropped before it is sent.
    o.Task = "  hi  ";
    Chat c(o);
    ASSERT_TRUE(c.waitFor("hello from fake"));
    ASSERT_TRUE(c.finish().has_value());
    auto entries = transcript(o);
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries[0].text, "hi");
  }
  {
    Options o = options();
    // A session id of its own gives the second part a separate transcript, so it can be checked
    // for being empty.
    o.Session = "1f0e0d0c-0b0a-4908-8706-050403020100";
    o.Task = "/status";
    Chat c(o);
    ASSERT_TRUE(c.waitFor("session " + o.Session));
    ASSERT_TRUE(c.finish().has_value());
    EXPECT_TRUE(transcript(o).empty());
  }
  EXPECT_EQ(apis.Requests().size(), 1u);  // the command was not sent to the model
}

// Two answers that fail in different ways: one ends properly but has no text, the other stops
// after its first words. Neither is asked again until /retry is typed, unlike the busy answers,
// which the session repeats by itself.
TEST_F(ChatSession, AnEmptyAnswerAndOneCutShortAreNotRetriedUntilAsked) {
  Options o = options();
  const std::string start = anthropicEvent(
      "message_start", R"(,"message":{"usage":{"input_tokens":5,"output_tokens":1}})");
  apis.server().Push(
      {.status = 200,
       .headers = {{"Content-Type", "text/event-stream"}},
       .body = start +
               anthropicEvent("message_delta", R"(,"delta":{"stop_reason":"end_turn"},)"
                                               R"("usage":{"output_tokens":1})") +
               anthropicEvent("message_stop")});
  // Part of an answer, then the connection drops.
  apis.server().Push(
      {.status = 200,
       .headers = {{"Content-Type", "text/event-stream"}},
       .stream =
           [start](const HttpStandin::Send& send) {
             send(start);
             send(anthropicEvent("content_block_start",
                                 R"(,"index":0,"content_block":{"type":"text","text":""})"));
             send(anthropicEvent(
                 "content_block_delta",
                 R"(,"index":0,"delta":{"type":"text_delta","text":"the first part"})"));
           },
       .cut = true});
  Chat c(o);
  c.type("hi\n");
  ASSERT_TRUE(c.waitFor("(the model answered with nothing; /retry asks again)"));
  c.type("/retry\n");
  ASSERT_TRUE(c.waitFor("the connection to the endpoint dropped part-way through the answer"));
  ASSERT_TRUE(c.waitFor("(/retry asks again)"));
  c.type("/retry\n");
  ASSERT_TRUE(c.waitFor("hello from fake"));
  ASSERT_TRUE(c.finish().has_value());

  // Three requests, none of them automatic; the part that came stays in the
  // transcript, and /retry asked without it.
  const auto reqs = apis.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  auto last = base::Parse(reqs[2].body);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ((*last)["messages"].size(), 1u);
  std::vector<std::string> texts;
  for (const auto& e : transcript(o)) texts.push_back(e.type + ": " + e.text);
  // The empty answer leaves no entry, so the broken one follows the prompt directly.
  EXPECT_EQ(texts, (std::vector<std::string>{"user: hi", "assistant: the first part",
                                             "assistant: hello from fake"}));
}

TEST_F(ChatSession, TheAnswersToAQuestion) {
  struct Case {
    // Case and closing punctuation are ignored, and an empty line is a no. "always" with a key is
    // asked once for two runs; without a key it still counts as a yes, but just for that call, so
    // the second call is asked about too.
    std::string answer;
    bool keyed;  // the tool offers an "always" key
    int runs;    // after two calls of the tool
    int asked;   // questions shown
  } cases[] = {
      {"sure.", true, 2, 2}, {"Yes!", true, 2, 2},   {"no.", true, 0, 2},
      {"", true, 0, 2},      {"ALWAYS", true, 2, 1}, {"always", false, 2, 2},
  };
  int n = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.answer + (k.keyed ? " (keyed)" : ""));
    Options o = options();
    // Numbers from 01 to 06 fill the last two places, so the ids keep their length and each case
    // writes its own transcript.
    o.Session = fmt::format("2f0e0d0c-0b0a-4908-8706-0504030201{:02d}", ++n);
    o.Width = 200;  // the choices on one line
    // New tools for each case start their counts at 0. Just one is offered, so the other adds
    // nothing to the sum checked below.
    auto keyed = std::make_shared<ReadTool>();
    auto plain = std::make_shared<AskingTool>();
    if (k.keyed) {
      o.Tools = {keyed};
    } else {
      o.Tools = {plain};
    }
    Chat c(o);
    for (int i = 1; i <= 2; ++i) {
      c.type("use a tool\n");
      // Once "always" has been taken no second question comes, and an answer typed then would be
      // read as the next prompt.
      if (i <= k.asked) {
        ASSERT_TRUE(c.waitFor("  > ", i));
        c.type(k.answer + "\n");
      }
      ASSERT_TRUE(c.waitFor("done: tool ran", i));
    }
    ASSERT_TRUE(c.finish().has_value());
    EXPECT_EQ(keyed->runs + plain->runs, k.runs);
    const std::string seen = c.seen();
    const std::string choices =
        k.keyed ? "  [y] yes, once   [a] always for `read README.md`   [n] no (Enter)   or type "
                  "what to do instead"
                : "  [y] yes   [n] no (Enter)   or type what to do instead";
    EXPECT_NE(seen.find(choices), std::string::npos) << seen;
  }
}

// The choices do not fit in 30 columns on one line. The line feed in each expected text shows that
// nothing follows the choice on its line.
TEST_F(ChatSession, ANarrowTerminalPutsEachChoiceOnALineOfItsOwn) {
  Options o = options();
  o.Width = 30;
  o.Tools = {std::make_shared<ReadTool>()};
  Chat c(o);
  c.type("use a tool\n");
  ASSERT_TRUE(c.waitFor("  > "));
  c.type("n\n");
  ASSERT_TRUE(c.waitFor("done: tool ran"));
  ASSERT_TRUE(c.finish().has_value());
  const std::string seen = c.seen();
  for (const char* l : {"  [y] yes, once\n", "  [n] no (Enter)\n"}) {
    EXPECT_NE(seen.find(l), std::string::npos) << l << "\n" << seen;
  }
}

// Uses the pseudo-terminal because joining early lines is for someone typing; from a pipe the two
// lines would be two prompts.
TEST_F(ChatSession, LinesTypedWhileTheModelWorksAreTheNextPrompt) {
  Options o = options();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  apis.server().Push({.status = 200,
                      .headers = {{"Content-Type", "text/event-stream"}},
                      .stream = [released](const HttpStandin::Send& send) {
                        send(": waiting\n\n");
                        released.wait();
                      }});
  Chat c(o, /*console=*/true);
  c.type("hi\n");
  // Both lines must arrive while the answer is still held open, so they are typed after the
  // request is seen and before the release.
  apis.server().WaitForRequests(1);
  c.type("one\ntwo\n");
  release.set_value();
  ASSERT_TRUE(c.waitFor("(2 lines typed while the model worked, sent as one prompt)"));
  ASSERT_TRUE(c.waitFor("hello from fake"));
  ASSERT_TRUE(c.finish().has_value());
  auto entries = transcript(o);
  ASSERT_GE(entries.size(), 2u);
  // The held answer brought no text and so left no entry, which puts the second prompt straight
  // after the first.
  EXPECT_EQ(entries[1].type, "user");
  EXPECT_EQ(entries[1].text, "one\ntwo");
}

// A resumed transcript of twenty entries and two tool outputs: the replay
// draws the last twelve, and /history, /output and /clear read the file.
TEST_F(ChatSession, AResumeDrawsTheLastTwelveAndTheCommandsReadTheTranscript) {
  Options o = options();
  o.Width = 200;
  {
    // The transcript is written through the session's own log, in a scope that ends before the
    // session opens the same file.
    auto log = OpenLog(o.Dir, o.Session, o.Cwd);
    ASSERT_TRUE(log.has_value());
    // Nine prompts with answers make 18 entries and the two tool outputs bring them to 20. Drawing
    // 12 leaves 8 earlier ones, and /history 5 leaves 15.
    for (int i = 1; i <= 9; ++i) {
      ASSERT_TRUE((*log)->Append({.type = "user", .text = fmt::format("prompt {}", i)}));
      ASSERT_TRUE((*log)->Append({.type = "assistant", .text = fmt::format("answer {}", i)}));
    }
    ASSERT_TRUE((*log)->Append(
        {.type = "tool", .text = "first\n[exit status 0]", .tool = "run_command", .call = "a"}));
    ASSERT_TRUE((*log)->Append(
        {.type = "tool", .text = "second output", .tool = "run_command", .call = "b"}));
  }
  o.Resume = true;
  Chat c(o);
  ASSERT_TRUE(c.waitFor("(8 earlier entries; /history shows the whole conversation)"));
  // The file ends in tool outputs with no answer after them, which marks the last turn as
  // unfinished.
  ASSERT_TRUE(
      c.waitFor("(the last prompt had no answer when the pane closed; /retry asks it again)"));
  c.type("/history 5\n");
  ASSERT_TRUE(c.waitFor("(15 earlier entries; /history alone draws them all)"));
  c.type("/output 3\n");
  ASSERT_TRUE(c.waitFor("there have been 2 tool outputs so far"));
  // Outputs are counted back from the newest: 1 is call b and 2 is call a.
  c.type("/output 2\n");
  ASSERT_TRUE(c.waitFor("· a\nfirst\n[exit status 0]\n"));
  c.type("/clear\n");
  ASSERT_TRUE(c.waitFor("(cleared: the model starts afresh; the transcript keeps what was said)"));
  // /clear also sets aside the outputs that came before it, though the file still holds them.
  c.type("/output\n");
  ASSERT_TRUE(c.waitFor("no tool has run in this conversation yet"));
  ASSERT_TRUE(c.finish().has_value());
  // The commands work from the transcript, so nothing was asked of the model.
  EXPECT_TRUE(apis.Requests().empty());
}

// /clear empties what the model is sent but not what the user has allowed. The second call
// therefore runs without a question, and the notice tells the user which permissions still stand.
TEST_F(ChatSession, ClearKeepsStandingPermissionsAndSaysSo) {
  Options o = options();
  o.Tools = {std::make_shared<ReadTool>()};
  Chat c(o);
  c.type("use a tool\n");
  ASSERT_TRUE(c.waitFor("  > "));
  c.type("a\n");
  ASSERT_TRUE(c.waitFor("done: tool ran"));
  c.type("/clear\n");
  ASSERT_TRUE(
      c.waitFor("(still allowed without asking: `read README.md`; /forget withdraws them)"));
  c.type("use a tool\n");
  ASSERT_TRUE(c.waitFor("allowed for the rest of the session: `read README.md`"));
  ASSERT_TRUE(c.finish().has_value());
  const std::vector<std::string> sources = [&] {
    std::vector<std::string> out;
    for (const auto& r : hooks.Requests()) {
      auto j = base::Parse(r.body);
      if (j && j->value("event", "") == "SessionStart") out.push_back(j->value("source", ""));
    }
    return out;
  }();
  // /clear reports a new SessionStart with a source of its own, so the running instance can tell
  // it from a launch.
  EXPECT_EQ(sources, (std::vector<std::string>{"startup", "clear"}));
}

// The slash must come first, so "hi /help" is a prompt. A lone "/" counts as a command, since it
// holds none of the characters that mark a path.
TEST(ChatIsCommand, SlashWordsAreCommandsAndPathsArePrompts) {
  struct Case {
    const char* line;
    bool want;
  } cases[] = {{"/help", true},  {"/model 2", true},  {"/usr/bin/env", false},
               {"/./x", false},  {"/a.b", false},     {"/c:x", false},
               {"/x\\y", false}, {"hi /help", false}, {"/", true}};
  for (const auto& c : cases) EXPECT_EQ(isCommand(c.line), c.want) << c.line;
}

// Case is ignored, and a word too far from each command gives an empty string, which the session
// answers with a pointer to /help.
TEST(ChatCommands, TheNearestNameIsWithinTwoEdits) {
  EXPECT_EQ(nearestCommand("exitt"), "exit");
  EXPECT_EQ(nearestCommand("HLEP"), "help");
  EXPECT_EQ(nearestCommand("xyz"), "");
  // Three edits: k becomes s, e becomes i, and a g is added.
  EXPECT_EQ(editDistance("kitten", "sitting"), 3);
}

// Once a larger unit is used, the smaller ones are written even when they are zero: 120 seconds is
// "2m0s", not "2m".
TEST(ChatWaitText, WholeSecondsWithEverySmallerUnit) {
  EXPECT_EQ(waitText(2s), "2s");
  EXPECT_EQ(waitText(60s), "1m0s");
  EXPECT_EQ(waitText(120s), "2m0s");
  EXPECT_EQ(waitText(3600s), "1h0m0s");
}

// These helpers fit a call or its output on one line of the pane.
TEST(ChatCalls, DescriptionsSummariesAndClipping) {
  // Runs of spaces and line feeds in the command become single spaces, so a command of several
  // lines stays on one.
  EXPECT_EQ(describeCall(80, {.name = "run_command", .args = R"({"command":"ls   -l\n x"})"}),
            "run_command ls -l x");
  EXPECT_EQ(describeCall(80, {.name = "grep", .args = R"({"pattern":"a\"b","path":"src"})"}),
            "grep \"a\\\"b\" in src");
  EXPECT_EQ(describeCall(80, {.name = "list_dir", .args = "{}"}), "list_dir");
  // The line feed at the end does not start a fourth line, so the count is 3. The status line
  // leads because it says how the run went.
  EXPECT_EQ(summarise("a\nb\n[exit status 1]\n", 80),
            "[exit status 1] (3 lines; /output shows them)");
  EXPECT_EQ(summarise("", 80), "(no output)");
  EXPECT_EQ(summarise("x\n2 matches in 1 file.", 80),
            "2 matches in 1 file. (2 lines; /output shows them)");
  // A wide character is never split: the kept part stays within the width less one.
  const std::string clipped = clipTo("漢字漢字漢字漢字漢字", 8);
  // Each of these characters takes two columns. Of the 8, one is kept for the ellipsis; three
  // characters fill 6 of the remaining 7 and a fourth would need 8, so the result is 7 columns
  // wide.
  EXPECT_EQ(clipped, "漢字漢…");
  EXPECT_LE(displayWidth(clipped), 8);
}

}  // namespace
}  // namespace quillmoor::chat
