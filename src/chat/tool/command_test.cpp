#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/lookpath.h"
#include "chat/tool/tool_fixture_test.h"

namespace quillmoor::chat::tool {
namespace {

// Sets an environment variable for a test's life.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    had_ = base::LookupEnv(name, &old_);
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (had_) {
      ::setenv(name_, old_.c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

class CommandTest : public ToolTest {
 protected:
  CommandTest() {
    bin_ = state_.root() + "/bin";
    EXPECT_TRUE(base::MkdirAll(bin_, 0755));
    rc_.output_grace = std::chrono::milliseconds(300);
  }
  // An executable script in bin.
  std::string tool(const std::string& name, const std::string& body = "#!/bin/sh\n") {
    std::string p = bin_ + "/" + name;
    EXPECT_TRUE(base::WriteFile(p, body, 0755));
    return p;
  }
  std::string runCmd(const std::string& command, int timeout = 0, std::stop_token stop = {}) {
    std::string args = R"({"command":)" + quoteJSON(command) +
                       (timeout ? R"(,"timeout_seconds":)" + std::to_string(timeout) : "") + "}";
    return run(rc_, args, stop);
  }
  static std::string quoteJSON(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += c;
      } else if (c == '\n') {
        out += "\\n";
      } else {
        out += c;
      }
    }
    return out + "\"";
  }
  std::string prefix(const std::string& command) {
    return rc_.Prefix(R"({"command":)" + quoteJSON(command) + "}");
  }

  std::string bin_;
  RunCommand rc_{root_};
};

TEST(SplitCommand, Table) {
  struct Case {
    std::string command;
    std::vector<std::string> words;
    std::string err;
  } cases[] = {
      {"go test ./...", {"go", "test", "./..."}, ""},
      {"  git\tstatus  ", {"git", "status"}, ""},
      {"echo 'a | b'", {"echo", "a | b"}, ""},
      {"echo \"it's\" x\"y z\"", {"echo", "it's", "xy z"}, ""},
      {"echo ''", {"echo", ""}, ""},
      {"echo a\\b $HOME * ~", {"echo", "a\\b", "$HOME", "*", "~"}, ""},
      {"echo 'two\nlines'", {"echo", "two\nlines"}, ""},
      {"ls | wc",
       {},
       "\"|\" is shell syntax and there is no shell here; run one program at a time, and use "
       "read_file, glob or grep instead of a pipeline"},
      {"a && b",
       {},
       "\"&\" is shell syntax and there is no shell here; run one program at a time, and use "
       "read_file, glob or grep instead of a pipeline"},
      {"echo `id`",
       {},
       "\"`\" is shell syntax and there is no shell here; run one program at a time, and use "
       "read_file, glob or grep instead of a pipeline"},
      {"ls\n", {}, "the command spans more than one line; run one program at a time"},
      {"ls\r", {}, "the command spans more than one line; run one program at a time"},
      {"echo 'x", {}, "the command has an unclosed ' quote"},
      {"echo \"x", {}, "the command has an unclosed \" quote"},
      {"", {}, "command is empty"},
      {" \t", {}, "command is empty"},
  };
  for (const auto& c : cases) {
    auto w = splitCommand(c.command);
    if (c.err.empty()) {
      ASSERT_TRUE(w) << c.command << ": " << w.error().Text();
      EXPECT_EQ(*w, c.words) << c.command;
    } else {
      ASSERT_FALSE(w) << c.command;
      EXPECT_EQ(w.error().Text(), c.err) << c.command;
    }
  }
}

TEST(ProgramName, Table) {
  EXPECT_EQ(programName("/usr/bin/Python3.EXE"), "python3");
  EXPECT_EQ(programName("git. "), "git");
  EXPECT_EQ(programName("x.bat.cmd"), "x");  // .cmd, then .bat
  EXPECT_EQ(programName("tool.exe.com"), "tool.exe");
  EXPECT_EQ(programName("./build.sh"), "build.sh");
}

TEST_F(CommandTest, AlwaysKeys) {
  tool("git");
  ASSERT_EQ(::symlink((bin_ + "/git").c_str(), (bin_ + "/g").c_str()), 0);
  ScopedEnv path("PATH", bin_ + ":/usr/bin:/bin");
  struct Case {
    std::string command, key;
  } cases[] = {
      {"go test ./...", "go test"},
      {"git status", "git status"},
      {"g status", "g status"},
      {"git -c x=y status", ""},
      {"git config user.name", ""},
      {"g config user.name", ""},
      {"git log --output=f", ""},
      {"git log --out=f", ""},
      {"git log --oneline", "git log"},
      {"git format-patch -o /tmp/p", ""},
      {"git difftool -x cmd", ""},
      {"git archive -o out.zip HEAD", "git archive"},
      {"git archive -o .git/x HEAD", ""},
      {"git clone url", ""},
      {"npm run test", "npm run test"},
      {"npm run-script build --x", "npm run-script build"},
      {"npm run", "npm run"},
      {"npm run --silent test", ""},
      {"npm exec x", ""},
      {"npm x y", ""},
      {"npm explore x", ""},
      {"npm run --script-shell=sh", ""},
      {"npm run --script_shell sh", ""},
      {"docker ps", "docker ps"},
      {"docker run x", ""},
      {"docker exec x", ""},
      {"docker compose run x", ""},
      {"go env -w X=1", ""},
      {"go env GOPATH", "go env"},
      {"go test -exec=x", ""},
      {"go vet -vettool=x", ""},
      {"bash", "bash"},
      {"bash -c x", ""},
      {"bash /tmp/s.sh", ""},
      {"node -e x", ""},
      {"python3 -c x", ""},
      {"Python3.EXE -c x", ""},
      {"python3 script.py", "python3 script.py"},
      {"perl eval", ""},
      {"sudo ls", ""},
      {"env", "env"},
      {"env X=1 ls", ""},
      {"xargs ls", ""},
      {"timeout 5 ls", ""},
      {"./build.sh release", "./build.sh release"},
      {"ls -la", ""},
      {"ls | wc", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(prefix(c.command), c.key) << c.command;
  EXPECT_EQ(rc_.Prefix("{"), "");
}

TEST_F(CommandTest, Questions) {
  EXPECT_EQ(rc_.Approval(R"({"command":"  ls -la  "})"), "Run `ls -la` in " + dir_ + "?");
  EXPECT_EQ(rc_.Approval(R"({"command":"ls | wc"})"), "");
  EXPECT_EQ(rc_.Approval(R"({"command":""})"), "");
  EXPECT_EQ(rc_.Approval("[]"), "");
}

// Reading the agent's own inbox runs without a question, when the quillmoor
// on PATH is this very program and nothing in the folder could stand in.
TEST_F(CommandTest, InboxReadsAreNotAsked) {
  rc_.self_exe = tool("quillmoor");
  ScopedEnv path("PATH", bin_ + ":/usr/bin:/bin");
  EXPECT_EQ(rc_.Approval(R"({"command":"quillmoor inbox"})"), "");
  EXPECT_EQ(rc_.Approval(R"({"command":"quillmoor inbox read 12"})"), "");
  EXPECT_EQ(rc_.Approval(R"({"command":"quillmoor inbox -wait 90s"})"),
            "Run `quillmoor inbox -wait 90s` in " + dir_ + "?");
  put("quillmoor.sh", "");
  EXPECT_EQ(rc_.Approval(R"({"command":"quillmoor inbox"})"),
            "Run `quillmoor inbox` in " + dir_ + "?");
}

TEST_F(CommandTest, RunsAProgramAndSaysHowItEnded) {
  struct Case {
    std::string command, want;
  } cases[] = {
      {"echo hello 'big world'", "hello big world\n[exit status 0]\n"},
      {"sh -c 'echo out; echo err >&2; exit 3'", "out\nerr\n[exit status 3]\n"},
      {"sh -c 'kill -9 $$'", "[exit status -1]\n"},
      {"true", "[exit status 0]\n"},
      {"printf 'no line end'", "no line end\n[exit status 0]\n"},
      {"printf '10%%\\r50%%\\r100%%\\ndone\\n'", "100%\ndone\n[exit status 0]\n"},
      {"printf '\\033[31mred\\033[0m \\033]0;title\\007ok\\n'", "red ok\n[exit status 0]\n"},
      {"printf 'a\\r\\nb\\r\\n'", "a\r\nb\r\n[exit status 0]\n"},
      {"cat", "[exit status 0]\n"},  // standard input is empty
      {"pwd", dir_ + "\n[exit status 0]\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(runCmd(c.command), c.want) << c.command;
  std::string missing = runCmd("no-such-program-here");
  EXPECT_EQ(missing.substr(0, 7), "error: ") << missing;
  EXPECT_EQ(missing.find("[exit status"), std::string::npos);
  EXPECT_EQ(runCmd("ls | wc").substr(0, 10), "error: \"|\"");
}

TEST_F(CommandTest, LongOutputKeepsItsEnds) {
  std::string got = runCmd("printf '%0102400d' 0");
  std::string zeros(32768, '0');
  EXPECT_EQ(got, zeros + "\n[... 36.0 kB of output omitted ...]\n" + zeros + "\n[exit status 0]\n");
}

TEST_F(CommandTest, TimeLimitAndInterruption) {
  // A program that prints nothing: the status line is the whole answer.
  EXPECT_EQ(runCmd("sleep 60", 1),
            "[killed after 1s; a longer run can be asked for with timeout_seconds, up to "
            "1800]\n");
  std::stop_source src;
  src.request_stop();
  EXPECT_EQ(runCmd("sleep 60", 0, src.get_token()), "[stopped: the user interrupted it]\n");
  // An interruption while the program runs: it opens a pipe to say so.
  std::string fifo = state_.root() + "/started";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::stop_source later;
  std::jthread interrupter([&] {
    base::UniqueFd fd(::open(fifo.c_str(), O_RDONLY | O_CLOEXEC));  // waits for the writer
    char c;
    while (::read(fd.get(), &c, 1) > 0) {
    }
    later.request_stop();
  });
  EXPECT_EQ(runCmd("sh -c 'echo x > " + fifo + "; exec sleep 60'", 0, later.get_token()),
            "[stopped: the user interrupted it]\n");
}

// A program that leaves a child holding its output: the run returns after
// the grace, says so, and the child is ended with it.
TEST_F(CommandTest, AChildHoldingTheOutputIsEnded) {
  std::string got = runCmd("sh -c 'sleep 60 & echo $!'");
  ASSERT_NE(got.find('\n'), std::string::npos) << got;
  pid_t child = std::stoi(got.substr(0, got.find('\n')));
  EXPECT_EQ(got.substr(got.find('\n') + 1),
            "[exit status 0; something it started was still running and holding its output, so "
            "it was ended]\n");
  // Ended means gone: its pidfd becomes readable when it ends.
  int pfd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
  if (pfd >= 0) {
    base::UniqueFd owned(pfd);
    struct pollfd p = {pfd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 20000), 1) << "child " << child << " still runs";
  } else {
    EXPECT_EQ(errno, ESRCH);
  }
  // Without a child, a failing program keeps its own status.
  EXPECT_EQ(runCmd("sh -c 'sleep 60 & exit 4'"), "[exit status 4]\n");
}

TEST_F(CommandTest, TheEnvironmentHoldsNoKey) {
  ScopedEnv a("QM_TEST_STORED", "sk-stored");
  ScopedEnv b("ANTHROPIC_API_KEY", "sk-ant-exported");
  ScopedEnv c("QUILLMOOR_API_KEY", "sk-shared");
  ScopedEnv d("GIT_TERMINAL_PROMPT", "1");
  ScopedEnv e("QM_TEST_KEPT", "kept");
  std::vector<std::string> hide = {"QM_TEST_STORED"};
  rc_.hide(hide);
  std::string got = runCmd("env");
  EXPECT_EQ(got.find("sk-"), std::string::npos) << got;
  EXPECT_NE(got.find("\nGIT_TERMINAL_PROMPT=0\n"), std::string::npos);
  EXPECT_EQ(got.find("GIT_TERMINAL_PROMPT=1"), std::string::npos);
  EXPECT_NE(got.find("QM_TEST_KEPT=kept\n"), std::string::npos);
}

// "." or an empty entry of PATH never lets the working directory supply a
// program; a path to it does.
TEST_F(CommandTest, RelativePathEntriesNeverResolve) {
  put("evil", "#!/bin/sh\necho evil ran\n");
  ASSERT_EQ(::chmod((dir_ + "/evil").c_str(), 0755), 0);
  for (std::string p : {".", "", ".:/usr/bin", ":/bin", "bin:/usr/bin"}) {
    ScopedEnv path("PATH", p);
    std::string got = runCmd("evil");
    EXPECT_EQ(got.substr(0, 7), "error: ") << "PATH=" << p << ": " << got;
  }
  EXPECT_EQ(runCmd("./evil"), "evil ran\n[exit status 0]\n");
}

TEST(CaptureText, HeadTailAndOmission) {
  Capture small;
  small.Write("abc");
  small.Write(
      "\xFF"
      "def");
  EXPECT_EQ(small.String(), "abcdef");
  Capture big;
  for (int i = 0; i < 100; ++i) big.Write(std::string(1024, 'a' + i % 26));
  EXPECT_EQ(big.total(), 102400);
  std::string s = big.String();
  EXPECT_EQ(s.size(),
            32768 + std::string("\n[... 36.0 kB of output omitted ...]\n").size() + 32768);
  EXPECT_EQ(s.substr(0, 1), "a");
  EXPECT_EQ(s.substr(s.size() - 1), std::string(1, 'a' + 99 % 26));
}

TEST(OutputText, ControlsAndProgress) {
  EXPECT_EQ(stripControls("\x1b[1;31mred\x1b[0m \x1b[2K\x1b[?25lx\x1b]8;;http://x\x1b\\link"),
            "red xlink");
  EXPECT_EQ(settleLines("plain\ntext"), "plain\ntext");
  EXPECT_EQ(settleLines("1\r2\r3\nok\r\n"), "3\nok\r\n");
  EXPECT_EQ(settleLines("a\rb\r\n"), "b\r\n");
}

}  // namespace
}  // namespace quillmoor::chat::tool
