/*
 * Implements two short-lived commands. Hook reads one lifecycle event, sends it through Emit and
 * prints a JSON answer only when there is context or an allow decision. Statusline reads its input
 * once and uses it twice at the same time: a thread posts the usage figures taken from it, while
 * the user's own status line command receives the same text. Both commands ignore SIGPIPE for the
 * whole process, so a reader that goes away shows up as a failed write, which writeAll gives up
 * on.
 */
#include "hooks/commands.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/flags.h"
#include "base/json.h"
#include "base/json_fields.h"
#include "base/text.h"
#include "hooks/client.h"
#include "proctree/process.h"
#include "session/launch_env.h"
#include "session/transcript/claude_home.h"

namespace quillmoor::hooks {

namespace {

using base::Json;

// 16 MiB. The user's command is fed the same text, so it gets no more than this either.
constexpr size_t kMaxStatusInput = 16u << 20;

// write may take only part of the data, so the loop goes on with the rest. An interrupted call is
// repeated; any other error drops what is left without a report.
void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Standard error shared by the command and the user's status-line command:
// each write goes out whole under the lock, so lines do not interleave.
class LockedWriter {
 public:
  explicit LockedWriter(int fd) : fd_(fd) {}
  void Write(std::string_view data) {
    std::lock_guard lock(mu_);
    writeAll(fd_, data);
  }

 private:
  std::mutex mu_;
  int fd_;
};

// Reads fd to its end, at most max bytes; nullopt when nothing could be read
// at all because the descriptor is unusable. A later failure keeps what was read.
std::optional<std::string> readAll(int fd, size_t max) {
  std::string out;
  char buf[65536];
  while (out.size() < max) {
    // Keeps the last read within the limit: with max at 100,000 and a full first read of 65,536,
    // the second asks for 34,464.
    size_t want = std::min(sizeof buf, max - out.size());
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Another error on the first read gives an empty string, not nullopt.
      if (out.empty() && errno == EBADF) return std::nullopt;
      break;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// The pane's token: the flag, else QUILLMOOR_TOKEN, else the old name, silently.
std::string tokenFrom(const std::string& flag) {
  if (!flag.empty()) return flag;
  for (const char* name : {"QUILLMOOR_TOKEN", "VESKO_TOKEN"}) {
    // A variable that is set but empty counts as missing, so the next name is tried.
    if (const char* v = std::getenv(name); v != nullptr && *v != '\0') return v;
  }
  return {};
}

// Returns the command's exit status, 1 if it could not be run or waited for, and 255 if it ended
// without exiting, for example by a signal.
int runUserStatusLine(const std::string& command, const std::string& input, int out_fd,
                      LockedWriter& err) {
  auto fail = [&](const base::Error& e) {
    err.Write(fmt::format("quillmoor statusline: could not run your status line command: {}\n",
                          e.Text()));
    return 1;
  };
  int inPipe[2], errPipe[2];
  // O_CLOEXEC keeps the child from inheriting the spare pipe ends. If it held the write end of its
  // own input, it would never see that input end.
  if (::pipe2(inPipe, O_CLOEXEC) != 0) return fail(base::Error::Sys("pipe", errno));
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    // Saved first, because close may overwrite errno.
    int e = errno;
    ::close(inPipe[0]);
    ::close(inPipe[1]);
    return fail(base::Error::Sys("pipe", e));
  }
  proctree::Command cmd = session::ClaudeShellCommand(command);
  cmd.stdin_fd = inPipe[0];
  // Output goes straight to the caller's descriptor; only the error stream passes through this
  // process.
  cmd.stdout_fd = out_fd;
  cmd.stderr_fd = errPipe[1];
  // After this the parent closes its copies of the child's ends. Holding errPipe[1] would keep the
  // relay from ever seeing the end, and holding inPipe[0] would leave the feeder stuck on a full
  // pipe instead of failing when the command is gone.
  auto proc = proctree::Spawn(cmd);
  ::close(inPipe[0]);
  ::close(errPipe[1]);
  if (!proc) {
    ::close(inPipe[1]);
    ::close(errPipe[0]);
    return fail(proc.error());
  }
  // The input goes in while the error output comes back; a command that does
  // not read its input ends the writer with a broken pipe.
  std::jthread feeder([fd = inPipe[1], &input] {
    writeAll(fd, input);
    ::close(fd);
  });
  std::jthread relay([fd = errPipe[0], &err] {
    char buf[8192];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      err.Write(std::string_view(buf, static_cast<size_t>(n)));
    }
    ::close(fd);
  });
  auto status = proc->Wait();
  feeder.join();
  relay.join();
  if (!status) return fail(status.error());
  if (WIFEXITED(*status)) return WEXITSTATUS(*status);
  return 255;
}

}  // namespace

void Hook(const std::vector<std::string>& args, int in_fd, int out_fd, int err_fd) {
  // The agent may have stopped reading its hook's answer; the command ends
  // with status 0 all the same.
  std::signal(SIGPIPE, SIG_IGN);
  base::FlagSet flags("hook");
  std::string given_token, endpoint, sessionID, event;
  flags.String(&endpoint, "endpoint", "", "Quillmoor hook endpoint");
  flags.String(&given_token, "token", "",
               "shared secret; the pane's QUILLMOOR_TOKEN when not given");
  flags.String(&sessionID, "session", "", "pane session id");
  flags.String(&event, "event", "", "lifecycle event name");
  std::string complaint;
  // Collects the parser's messages, so they go out in one piece and only if parsing fails.
  flags.SetOutput([&](std::string_view s) { complaint += s; });
  if (!flags.Parse(args)) {
    writeAll(err_fd, complaint);
    return;
  }
  const std::string token = tokenFrom(given_token);
  if (endpoint.empty() || sessionID.empty() || event.empty()) {
    writeAll(err_fd, "quillmoor hook: -endpoint, -session and -event are all required\n");
    return;
  }
  const char* launch = std::getenv("QUILLMOOR_LAUNCH");
  auto resp = Emit(readAll(in_fd, kMaxHookInput), endpoint, token, sessionID, event,
                   launch == nullptr ? "" : launch);
  if (!resp) {
    writeAll(err_fd, fmt::format("quillmoor hook: {}\n", resp.error().Text()));
    return;
  }
  // A reason alone prints nothing, so an "ask" answer leaves the output empty. A blank context
  // does not count here either, but next to an allow it is still passed on, since the test below
  // is only for emptiness.
  if (base::TrimSpace(resp->Context).empty() && !resp->Allow) return;
  Json specific = Json::object();
  specific["hookEventName"] = event;
  if (!resp->Context.empty()) specific["additionalContext"] = resp->Context;
  if (resp->Allow) specific["permissionDecision"] = "allow";
  if (!resp->Reason.empty()) specific["permissionDecisionReason"] = resp->Reason;
  Json out = Json::object();
  out["hookSpecificOutput"] = std::move(specific);
  writeAll(out_fd, base::MarshalCompact(out));
}

// Returns 2 for bad flags, otherwise the status of the user's command, or 0 if there is none to
// run. A failed post is reported on the error stream and does not change the status.
int Statusline(const std::vector<std::string>& args, int in_fd, int out_fd, int err_fd) {
  LockedWriter err(err_fd);
  base::FlagSet flags("statusline");
  std::string given_token, endpoint, pane, then;
  flags.String(&endpoint, "endpoint", "", "where to post the figures");
  flags.String(&given_token, "token", "",
               "shared secret; the pane's QUILLMOOR_TOKEN when not given");
  flags.String(&pane, "session", "", "pane session id");
  flags.String(&then, "then", "", "the user's own status line command, base64url");
  std::string complaint;
  flags.SetOutput([&](std::string_view s) { complaint += s; });
  if (!flags.Parse(args)) {
    err.Write(complaint);
    return 2;
  }
  // The user's command may leave its input unread; a broken pipe must not
  // end this process.
  std::signal(SIGPIPE, SIG_IGN);
  const std::string token = tokenFrom(given_token);
  const std::string input = readAll(in_fd, kMaxStatusInput).value_or("");

  std::string command;
  if (!then.empty()) {
    auto decoded = decodeBase64URL(then);
    // A command that does not decode is left empty, so it is not run, but the figures are still
    // posted.
    if (!decoded) {
      err.Write(fmt::format(
          "quillmoor statusline: the status line command it was given does not decode, so it is "
          "not run: {}\n",
          decoded.error().Text()));
    } else {
      command = std::move(*decoded);
    }
  }

  // Runs beside the user's command so that a slow server does not delay it. The thread borrows the
  // locals above, so it must finish before they go out of scope.
  std::jthread poster([&] {
    if (endpoint.empty() || pane.empty()) return;
    auto report = statusReport(input, pane, claudeAccount());
    if (!report) return;
    if (auto st = Report(endpoint, token, std::chrono::seconds(1), *report); !st) {
      err.Write(fmt::format("quillmoor statusline: {}\n", st.error().Text()));
    }
  });
  int status = 0;
  if (!base::TrimSpace(command).empty()) status = runUserStatusLine(command, input, out_fd, err);
  // Waits for the post, which has a timeout of one second.
  poster.join();
  return status;
}

// Empty when no home directory is known; statusReport then leaves out the rate limit windows.
std::string claudeAccount() {
  std::string home = session::transcript::claudeHome();
  if (home.empty()) return {};
  return "claude:" + base::CleanPath(home);
}

// Gives nullopt for text that does not parse, a top level that is neither object nor null, or a
// field of the wrong type. Rate limit entries are judged more loosely: a malformed one is skipped
// and the others stay. A top-level null gives a report with only pane, account and the cumulative
// mark.
std::optional<spend::Report> statusReport(std::string_view input, const std::string& pane,
                                          const std::string& account) {
  auto parsed = base::Parse(input);
  if (!parsed) return std::nullopt;
  const Json& v = *parsed;
  if (!v.is_object() && !v.is_null()) return std::nullopt;
  spend::Report r;
  r.Pane = pane;
  r.Account = account;
  r.Cumulative = true;
  if (v.is_null()) return r;

  base::Error err;
  base::GetString(v, "session_id", r.Conversation, &err);
  // A missing or null member is simply not there. One of another type is noted in err, where the
  // first error is kept, and the function goes on until the check below.
  auto object = [&](const Json& obj, std::string_view key) -> const Json* {
    const Json* m = base::Find(obj, key);
    if (m == nullptr || m->is_null()) return nullptr;
    if (!m->is_object()) {
      if (err.ok()) err = base::Error::New("wrong type");
      return nullptr;
    }
    return m;
  };
  if (const Json* model = object(v, "model")) base::GetString(*model, "id", r.Model, &err);
  if (const Json* cost = object(v, "cost")) {
    if (const Json* usd = base::Find(*cost, "total_cost_usd"); usd != nullptr && !usd->is_null()) {
      if (!usd->is_number()) return std::nullopt;
      r.Cost.USD = usd->get<double>();
      r.Cost.Known = true;
      r.Cost.Source = "agent";
    }
  }
  if (const Json* cw = object(v, "context_window")) {
    if (auto st = base::DecodeFields(*cw, {{"total_input_tokens", base::IntField(r.Tokens.In)},
                                           {"total_output_tokens", base::IntField(r.Tokens.Out)}});
        !st && err.ok()) {
      err = st.error();
    }
  }
  const Json* limits = object(v, "rate_limits");
  // Must come after the last call to object, which may itself set err.
  if (!err.ok()) return std::nullopt;
  if (limits != nullptr && !account.empty()) {
    for (const auto& [name, val] : limits->items()) {
      if (!val.is_object()) continue;
      const Json* used = base::Find(val, "used_percentage");
      if (used == nullptr || !used->is_number()) continue;
      const Json* resets = base::Find(val, "resets_at");
      // A missing or null reset time is fine, but one of another type rules out the whole entry.
      if (resets != nullptr && !resets->is_null() && !resets->is_number()) continue;
      spend::Window w;
      w.Account = account;
      w.Name = name;
      w.Used = used->get<double>();
      w.Percent = true;
      if (resets != nullptr && resets->is_number()) {
        double at = resets->get<double>();
        // Cut to a whole number, so 1700.9 becomes 1700. Zero or a negative value leaves ResetsAt
        // unset.
        if (at > 0) w.ResetsAt = base::Time{static_cast<int64_t>(at), 0, 0};
      }
      w.Source = "Claude Code status line";
      r.Windows.push_back(std::move(w));
    }
  }
  return r;
}

// Collects six bits per character and emits a byte whenever eight are waiting. For "TWE" the
// values are 19, 22 and 4: after W twelve bits are held, the top eight give 77, "M"; after E the
// next eight give 97, "a", and two bits are left over. Padding with "=" is refused as an illegal
// character.
base::Result<std::string> decodeBase64URL(std::string_view s) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\n' || c == '\r') continue;
    int v = value(c);
    if (v < 0) return base::Unexpected(base::Errorf("illegal base64 data at input byte {}", i));
    // Old bits may run off the top of acc without harm, because at most twelve are still needed.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    ++count;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // One character beyond a group of four carries only six bits, too few for a byte, so a text of
  // five characters is refused. Line breaks were skipped and are not counted.
  if (count % 4 == 1) {
    return base::Unexpected(base::Errorf("illegal base64 data at input byte {}", s.size() - 1));
  }
  return out;
}

}  // namespace quillmoor::hooks
