// run_command: one program, no shell, in a process session of its own that
// is ended whole when the program ends, times out or is interrupted, so no
// child is left holding the output or running unseen. Programs see this
// process's environment without the variables that hold API keys.
#include <fcntl.h>
#include <poll.h>
#include <re2/re2.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "base/json.h"
#include "base/lookpath.h"
#include "base/text.h"
#include "base/utf8.h"
#include "chat/tool/tools.h"
#include "proctree/proctree.h"
#include "review/review.h"

// Turns the model's command line into words, decides whether the user is asked and what an
// "always" answer may cover, then runs the program with bounded time and output. Approval, Prefix
// and Run start from the same decode and splitCommand, so a line that cannot be split raises no
// question and fails in Run. Run polls the output pipe, the program's exit and the stop request
// together while Capture keeps both ends of the output. The text is then cleaned and closed with a
// bracketed line saying how the run ended.
extern char** environ;

namespace quillmoor::chat::tool {

namespace {

using std::chrono::steady_clock;

constexpr size_t kHead = 32768;
constexpr size_t kTailKeep = 32768;
// The tail may grow to twice kTailKeep before it is cut back, so bytes are not shifted on each
// write. String relies on this being equal to kHead + kTailKeep: up to that total nothing is
// dropped.
constexpr size_t kTailMax = 65536;
constexpr int64_t kDefaultTimeout = 120;
constexpr int64_t kMaxTimeout = 1800;

bool isBlankOrDot(char c) { return c == ' ' || c == '.'; }

std::string trimDotsBlanks(std::string s) {
  while (!s.empty() && isBlankOrDot(s.back())) s.pop_back();
  return s;
}

bool inList(std::string_view name, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// An option's name: leading dashes off, cut at the first "=".
std::string optionName(std::string_view w) {
  while (!w.empty() && w[0] == '-') w.remove_prefix(1);
  return std::string(w.substr(0, w.find('=')));
}

// Looks for git options that start another program or write a file. The test on long names runs
// both ways: "--upload-pa" is caught because git accepts shortened options, and
// "--output-directory" because it begins with "output". Words after "--" are operands and are not
// looked at.
bool gitGoesFurther(const Root& root, const std::vector<std::string>& rest) {
  static constexpr std::string_view kLong[] = {"output", "upload-pack", "receive-pack",
                                               "exec",   "extcmd",      "open-files-in-pager"};
  for (size_t i = 0; i < rest.size(); ++i) {
    const std::string& w = rest[i];
    if (w == "--") break;
    if (base::HasPrefix(w, "--")) {
      std::string name =
          w.substr(2, w.find('=') == std::string::npos ? std::string::npos : w.find('=') - 2);
      if (name.empty()) continue;
      for (auto l : kLong) {
        if (base::HasPrefix(l, name) || base::HasPrefix(name, l)) return true;
      }
    } else if (w.size() > 1 && w[0] == '-') {
      // Short options can be bundled, so the letter counts anywhere in the word, not just after
      // the dash.
      if (w.find('O') != std::string::npos) return true;
      size_t o = w.find('o');
      if (o != std::string::npos) {
        // The value is the remainder of the word ("-oout" gives "out") or, when that is empty, the
        // next word. An empty answer from editPrefix for it counts as going further.
        std::string value = w.substr(o + 1);
        if (value.empty() && i + 1 < rest.size()) value = rest[i + 1];
        if (editPrefix(root, value).empty()) return true;
      }
    }
  }
  return false;
}

// Cuts each word at "=" and at blanks so that a flag nested in another value is found too:
// "GOFLAGS=-toolexec=x" yields "GOFLAGS", "-toolexec" and "x", and the second one matches. One or
// two dashes make no difference.
bool goGoesFurther(const std::vector<std::string>& rest) {
  for (const auto& w : rest) {
    for (const auto& eq : base::Split(w, "=")) {
      for (const auto& piece : base::Fields(eq)) {
        if (piece.empty() || piece[0] != '-') continue;
        std::string_view name = piece;
        while (!name.empty() && name[0] == '-') name.remove_prefix(1);
        if (name == "exec" || name == "toolexec" || name == "vettool") return true;
      }
    }
  }
  return false;
}

std::string exitLine(int wait_status) {
  // A program ended by a signal has no exit code and is reported as -1.
  int code = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
  return fmt::format("[exit status {}]\n", code);
}

// An eventfd that becomes readable when stop is requested.
class StopFd {
 public:
  // The callback runs inside this constructor if stop was already requested, so fd_ must be
  // declared before cb_. Destruction goes the other way round: cb_ is removed first, waiting for a
  // callback in progress, and only then is the descriptor closed.
  explicit StopFd(std::stop_token stop)
      : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), cb_(std::move(stop), [this] {
          uint64_t one = 1;
          if (fd_.valid()) (void)!::write(fd_.get(), &one, sizeof one);
        }) {}
  int get() const { return fd_.get(); }

 private:
  base::UniqueFd fd_;
  std::stop_callback<std::function<void()>> cb_;
};

}  // namespace

// ---- Splitting and naming ----

base::Result<std::vector<std::string>> splitCommand(std::string_view command) {
  if (base::TrimSpace(command).empty())
    return base::Unexpected(base::Error::New("command is empty"));
  std::vector<std::string> words;
  std::string cur;
  bool in_word = false;
  char quote = 0;
  for (char c : command) {
    if (quote) {
      if (c == quote) {
        quote = 0;
      } else {
        cur += c;
      }
      continue;
    }
    if (c == ' ' || c == '\t') {
      if (in_word) words.push_back(std::move(cur));
      cur.clear();
      in_word = false;
    } else if (c == '\n' || c == '\r') {
      return base::Unexpected(
          base::Error::New("the command spans more than one line; run one program at a time"));
    } else if (c == '"' || c == '\'') {
      quote = c;
      // Set at the opening quote so that "" still yields an empty argument.
      in_word = true;
    } else if (std::strchr("|&;<>`", c)) {
      return base::Unexpected(base::Errorf(
          "{} is shell syntax and there is no shell here; run one program at a time, and use "
          "read_file, glob or grep instead of a pipeline",
          base::Quote(std::string(1, c))));
    } else {
      cur += c;
      in_word = true;
    }
  }
  if (quote) {
    return base::Unexpected(
        base::Errorf("the command has an unclosed {} quote", std::string(1, quote)));
  }
  if (in_word) words.push_back(std::move(cur));
  if (words.empty()) return base::Unexpected(base::Error::New("command is empty"));
  return words;
}

// Reduces a path to a lower-case name that the lists below can be compared with: "/opt/NPM.cmd"
// becomes "npm". Trailing dots and blanks are trimmed before the extension is looked for, which
// they would otherwise hide, and again after it is removed.
std::string programName(std::string_view path) {
  const size_t slash = path.rfind('/');
  const std::string lower = base::ToLowerASCII(
      trimDotsBlanks(std::string(path.substr(slash == path.npos ? 0 : slash + 1))));
  std::string_view name = lower;
  for (std::string_view ext : {".exe", ".com", ".cmd", ".bat"}) {
    if (base::HasSuffix(name, ext)) name.remove_suffix(ext.size());
  }
  return trimDotsBlanks(std::string(name));
}

// True when the command hands its arguments on as code or as another command, so its first words
// say nothing about what will run. Launchers count with whatever argument follows; interpreters
// count only when an option, a path starting with "/" or "eval" comes next. Thus "python -c x" is
// true and "python tool.py" is false.
bool runsAnything(const std::vector<std::string>& names, const std::vector<std::string>& words) {
  if (words.size() < 2) return false;
  const std::string second = base::ToLowerASCII(words[1]);
  for (const auto& n : names) {
    if (inList(n, {"cmd", "env", "npx", "wsl", "doas", "nice", "sudo", "time", "nohup", "runas",
                   "start", "watch", "xargs", "busybox", "conhost", "timeout", "forfiles",
                   "powershell"})) {
      return true;
    }
    if (inList(n, {"py", "sh", "bun", "ksh", "php", "zsh", "node", "ruby", "bash", "dash", "deno",
                   "fish", "perl", "pwsh", "python", "python3"}) &&
        (base::HasPrefix(second, "-") || base::HasPrefix(second, "/") || second == "eval")) {
      return true;
    }
  }
  return false;
}

// Checks one level deeper than runsAnything: subcommands and options with which an otherwise
// ordinary tool runs other programs or changes how it does so. sub must already be in lower case,
// and rest holds the words after it. True makes Prefix return empty.
bool goesFurther(const Root& root, const std::vector<std::string>& names, std::string_view sub,
                 const std::vector<std::string>& rest) {
  for (const auto& n : names) {
    if (n == "git") {
      if (inList(sub, {"clone", "bisect", "config", "rebase", "submodule", "filter-branch"})) {
        return true;
      }
      if (sub == "difftool") {
        for (const auto& w : rest) {
          if (w == "--") break;
          // Finds x in a bundle such as "-yx" as well, since git difftool takes a command to run
          // with it.
          if (w.size() > 1 && w[0] == '-' && w[1] != '-' && w.find('x') != std::string::npos) {
            return true;
          }
        }
      }
      if (gitGoesFurther(root, rest)) return true;
    } else if (n == "npm") {
      if (sub == "x" || base::HasPrefix(sub, "exe") || base::HasPrefix(sub, "explo")) return true;
      for (const auto& w : rest) {
        if (w == "--") break;
        // Words without a dash are kept when they hold "=", so that both "--script-shell=sh" and
        // "script-shell=sh" are compared. Underscores and capitals are evened out below.
        if (!base::HasPrefix(w, "-") && w.find('=') == std::string::npos) continue;
        std::string name = base::ToLowerASCII(optionName(w));
        std::replace(name.begin(), name.end(), '_', '-');
        if (name == "script-shell") return true;
      }
    } else if (n == "docker") {
      if (sub == "run" || sub == "exec") return true;
      if (sub == "container" || sub == "compose") {
        for (const auto& w : rest) {
          if (w == "run" || w == "exec") return true;
        }
      }
    } else if (n == "go") {
      if (goGoesFurther(rest)) return true;
      if (sub == "env") {
        for (const auto& w : rest) {
          // go env -w stores settings that later go commands pick up, so its effect outlasts this
          // run.
          if (base::HasPrefix(w, "-") && optionName(w) == "w") return true;
        }
      }
    }
  }
  return false;
}

// ---- Output ----

void Capture::Write(std::string_view p) {
  total_ += static_cast<int64_t>(p.size());
  if (head_.size() < kHead) {
    size_t k = std::min(p.size(), kHead - head_.size());
    head_.append(p.substr(0, k));
    p.remove_prefix(k);
  }
  if (p.empty()) return;
  tail_.append(p);
  if (tail_.size() > kTailMax) tail_.erase(0, tail_.size() - kTailKeep);
}

// With 70000 bytes written the head holds 32768 and the tail 37232; the tail is cut to its last
// 32768 and 4464 bytes are reported as omitted. With 60000 bytes everything is returned.
std::string Capture::String() const {
  std::string_view tail = tail_;
  if (tail.size() > kTailKeep && total_ > static_cast<int64_t>(kTailMax)) {
    tail = tail.substr(tail.size() - kTailKeep);
  }
  const int64_t kept = static_cast<int64_t>(head_.size() + tail.size());
  // Joined before cleaning, so a character split between head and tail is whole again. Across a
  // gap the halves are cleaned apart, as they do not belong together.
  if (kept == total_) return dropInvalid(head_ + std::string(tail));
  return dropInvalid(head_) + "\n" +
         fmt::format("[... {} of output omitted ...]", humanBytes(total_ - kept)) + "\n" +
         dropInvalid(tail);
}

std::string stripControls(std::string_view text) {
  static const RE2* re = [] {
    RE2::Options o;
    // Latin-1 makes the pattern match byte by byte, so output that is not valid UTF-8 is handled
    // as well.
    o.set_encoding(RE2::Options::EncodingLatin1);
    o.set_log_errors(false);
    return new RE2(R"(\x1b\[[0-9;?<=>!]*[ -/]*[@-~]|\x1b\][^\x07\x1b]*(?:\x07|\x1b\\))", o);
  }();
  std::string s(text);
  if (s.find('\x1b') != std::string::npos) RE2::GlobalReplace(&s, *re, "");
  return s;
}

// Keeps what a terminal line would be left with after progress updates: "10%\r50%\r100%\n" becomes
// "100%\n". A single "\r" at the end of a line is set aside first and put back, so CRLF endings do
// not blank their own line.
std::string settleLines(std::string_view text) {
  if (text.find('\r') == std::string_view::npos) return std::string(text);
  std::string out;
  size_t i = 0;
  bool first = true;
  for (;;) {
    size_t j = text.find('\n', i);
    std::string_view line = text.substr(i, j == std::string_view::npos ? text.npos : j - i);
    bool cr = !line.empty() && line.back() == '\r';
    if (cr) line.remove_suffix(1);
    size_t last = line.rfind('\r');
    if (last != std::string_view::npos) line = line.substr(last + 1);
    if (!first) out += '\n';
    first = false;
    out += line;
    if (cr) out += '\r';
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return out;
}

// ---- The tool ----

Schema RunCommand::Describe() {
  Schema s{.Name = "run_command",
           .Description =
               "Run one program in the working directory and return its output and exit status. "
               "There is no shell, so pipes, redirection, globbing and command chaining (| > < ; "
               "&& ||) are not available: run one program at a time and use the other tools to "
               "read files or find them. Arguments may be quoted with single or double quotes. "
               "The user is asked before anything runs."};
  s.Params.Properties = {
      {"command",
       {.Type = "string", .Description = "The command line, for example: go test ./..."}},
      {"timeout_seconds",
       {.Type = "integer",
        .Description = "How long to allow before the command is killed. Defaults to 120."}},
  };
  s.Params.Required = {"command"};
  return s;
}

std::vector<std::string> RunCommand::environ() const {
  std::vector<std::string> out;
  for (char** e = ::environ; e && *e; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    // The inherited entry is dropped so that the one added at the end is the only one. With 0, git
    // fails instead of waiting for credentials nobody can type.
    if (name == "GIT_TERMINAL_PROMPT") continue;
    if (std::find(hide_.begin(), hide_.end(), name) != hide_.end()) continue;
    if (std::find(std::begin(kKeyVars), std::end(kKeyVars), name) != std::end(kKeyVars)) continue;
    out.emplace_back(entry);
  }
  out.emplace_back("GIT_TERMINAL_PROMPT=0");
  return out;
}

base::Result<std::string> RunCommand::program(std::string_view word) const {
  std::string w(word);
  // A relative path with a slash is taken from the root, where the program will run, and not from
  // this process's own working directory.
  if (w.find('/') != std::string::npos && w[0] != '/') w = root_->Dir() + "/" + w;
  if (w.find('/') == std::string::npos) {
    // Only the absolute folders of PATH: "." or an empty entry would let a
    // checkout supply the program.
    return base::LookPathIn(w, base::EnvValue(environ(), "PATH"));
  }
  if (auto found = base::LookPathIn(w, "")) return *found;
  // Not found, yet returned as it is: starting it then reports the error.
  return w;
}

// The name as typed, as found and with links resolved, without duplicates. A link to bash under
// another name is therefore still judged as bash. If the lookup fails, only the typed name
// remains.
std::vector<std::string> RunCommand::programNames(std::string_view word) const {
  std::vector<std::string> names;
  auto add = [&](std::string_view p) {
    std::string n = programName(p);
    if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
  };
  add(word);
  if (auto p = program(word)) {
    add(*p);
    if (auto real = base::RealPath(*p)) add(*real);
  }
  return names;
}

bool RunCommand::readsQuillmoorMail(std::string_view command) const {
  base::Json j = base::Json::object();
  j["command"] = std::string(command);
  std::string input;
  try {
    input = base::MarshalCompact(j);
  } catch (...) {
    // False leads to the question being asked, so a command that cannot be encoded is put to the
    // user.
    return false;
  }
  std::string exe = self_exe;
  if (exe.empty()) {
    if (auto p = base::Readlink("/proc/self/exe")) exe = *p;
  }
  auto env = review::MailEnvFrom(environ(), exe);
  return review::MailRead("Bash", input, root_->Dir(), env.Path, env.Exe).Allow;
}

// Gives the leading words an "always" answer would stand for, or empty when none should be
// offered: "go test ./..." gives "go test", "ls" gives "ls" and "git -C x log" gives empty. Tests
// use the lower-case second word, while the result keeps the spelling as typed.
std::string RunCommand::Prefix(std::string_view args) {
  std::string command;
  int64_t timeout = 0;
  if (!decode(args, {{"command", &command}, {"timeout_seconds", nullptr, &timeout}})) return "";
  auto words = splitCommand(command);
  if (!words) return "";
  auto names = programNames((*words)[0]);
  if (runsAnything(names, *words)) return "";
  if (words->size() == 1) return (*words)[0];
  const std::string sub = base::ToLowerASCII((*words)[1]);
  if (base::HasPrefix(sub, "-")) return "";
  if (goesFurther(*root_, names, sub, std::vector<std::string>(words->begin() + 2, words->end()))) {
    return "";
  }
  // npm run's second word names no program: the script after it is what runs,
  // and an agent can write any script into package.json. So "always" for
  // npm run test stays with the test script and never covers npm run build.
  const bool npm = std::find(names.begin(), names.end(), "npm") != names.end();
  if (npm && (sub == "run" || sub == "run-script" || sub == "rum" || sub == "urn") &&
      words->size() > 2) {
    if (base::HasPrefix((*words)[2], "-")) return "";
    return (*words)[0] + " " + (*words)[1] + " " + (*words)[2];
  }
  return (*words)[0] + " " + (*words)[1];
}

std::string RunCommand::Approval(std::string_view args) {
  std::string command;
  int64_t timeout = 0;
  // Empty normally means "run without asking", but here nothing can start: Run repeats this decode
  // and split and returns their error first. Keep the checks in step, or an unasked command could
  // run.
  if (!decode(args, {{"command", &command}, {"timeout_seconds", nullptr, &timeout}})) return "";
  auto words = splitCommand(command);
  if (!words || words->empty()) return "";
  if (readsQuillmoorMail(command)) return "";
  return fmt::format("Run `{}` in {}?", base::TrimSpace(command), root_->Dir());
}

// Errors are returned only for what prevents a start. Once the program runs, a failing exit, a
// timeout or an interruption comes back as text, together with the output so far.
base::Result<std::string> RunCommand::Run(std::stop_token stop, std::string_view args) {
  std::string command;
  int64_t timeout = 0;
  if (auto st = decode(args, {{"command", &command}, {"timeout_seconds", nullptr, &timeout}});
      !st) {
    return base::Unexpected(st.error());
  }
  auto words = splitCommand(command);
  if (!words) return base::Unexpected(words.error());
  // Zero and negative values mean the default; 5000 is cut to 1800.
  const int64_t secs = timeout <= 0 ? kDefaultTimeout : std::min(timeout, kMaxTimeout);
  const auto limit = std::chrono::seconds(secs);

  auto path = program((*words)[0]);
  if (!path) return base::Unexpected(path.error());
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return base::Unexpected(base::Error::Sys("pipe", errno));
  base::UniqueFd rd(pipefd[0]), wr(pipefd[1]);
  proctree::Command cmd{.path = *path,
                        .args = *words,
                        .env = environ(),
                        .dir = root_->Dir(),
                        .stdin_fd = -1,
                        .stdout_fd = wr.get(),
                        .stderr_fd = wr.get()};
  auto tree = proctree::Start(std::move(cmd));
  if (!tree) return base::Unexpected(tree.error());
  // This process must give up its write end, or the pipe would never report end of file.
  wr.reset();
  proctree::Process& proc = tree->process();

  StopFd stopfd(stop);
  Capture cap;
  const auto deadline = steady_clock::now() + limit;
  steady_clock::time_point exited_at{};
  bool exited = false, eof = false, timed_out = false, cancelled = false, held_open = false;
  int wait_status = 0;
  char buf[65536];
  while (!(exited && eof)) {
    auto now = steady_clock::now();
    // After the exit the deadline no longer counts. Only output_grace is left for the pipe to
    // reach its end, because a child left behind can hold it open indefinitely.
    auto until = exited ? exited_at + output_grace : deadline;
    if (now >= until) {
      if (exited) {
        held_open = true;
      } else {
        timed_out = true;
      }
      break;
    }
    // Rounded up, so that less than a millisecond left does not become a zero timeout and a busy
    // loop.
    int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(until - now).count());
    // Without a pidfd the exit is only seen by asking, so ask often.
    if (!exited && proc.PidFd() < 0) ms = std::min(ms, 50);
    // poll ignores negative descriptors. Without this a finished pipe or an exited program would
    // stay ready and wake every pass.
    struct pollfd fds[3] = {{eof ? -1 : rd.get(), POLLIN, 0},
                            {exited ? -1 : proc.PidFd(), POLLIN, 0},
                            {stopfd.get(), POLLIN, 0}};
    int n = ::poll(fds, 3, ms);
    if (n < 0 && errno == EINTR) continue;
    if (fds[2].revents) {
      cancelled = true;
      break;
    }
    if (fds[0].revents) {
      // Also reached on a hang-up without data, where read returns 0 and marks the end.
      ssize_t got = ::read(rd.get(), buf, sizeof buf);
      if (got > 0) {
        cap.Write(std::string_view(buf, static_cast<size_t>(got)));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        eof = true;
      }
    }
    if (!exited && (fds[1].revents || proc.PidFd() < 0)) {
      auto st = proc.WaitFor(proc.PidFd() < 0 ? std::chrono::milliseconds(10)
                                              : std::chrono::milliseconds(0));
      if (st) {
        exited = true;
        wait_status = *st;
        exited_at = steady_clock::now();
      }
    }
  }

  // The whole session goes: the program if it still runs, and whatever it
  // started, which may still hold the output open.
  base::Signal reaped;
  // Already reaped by the loop, so there is nothing left to wait for. Otherwise the thread below
  // reaps the program while End is ending it, and fires the signal that End was given.
  if (exited) reaped.Fire();
  {
    // Declared in this inner block so that it is joined before wait_status is read below, and
    // before reaped, which it uses, goes away.
    std::jthread waiter;
    if (!exited) {
      waiter = std::jthread([&] {
        auto st = proc.Wait();
        if (st) wait_status = *st;
        reaped.Fire();
      });
    }
    tree->End(&reaped, std::chrono::seconds(3));
  }

  // Escape sequences go first: in "done\r\x1b[0m\n" the sequence would otherwise count as the text
  // after the last "\r" and replace "done".
  std::string text = settleLines(stripControls(cap.String()));
  if (!text.empty() && text.back() != '\n') text += '\n';
  if (timed_out) {
    text += fmt::format(
        "[killed after {}; a longer run can be asked for with timeout_seconds, up to {}]\n",
        base::FormatDuration(limit), kMaxTimeout);
  } else if (cancelled) {
    // Only a clean exit gets the longer explanation; with any other status the exit line matters
    // more and is given instead.
    text += "[stopped: the user interrupted it]\n";
  } else if (held_open && WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0) {
    text +=
        "[exit status 0; something it started was still running and holding its output, so it "
        "was ended]\n";
  } else {
    text += exitLine(wait_status);
  }
  return text;
}

}  // namespace quillmoor::chat::tool
