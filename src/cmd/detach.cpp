/*
 * Starts the program again in a new session and stands in for it on the terminal until the copy
 * lets go. The first process marks the copy's environment, spawns it with pipes as its outputs and
 * relays them. In the copy, the same DetachFromTerminal call finds the mark, clears it and returns
 * so that the run goes on. When the copy later points its outputs at /dev/null, the pipes close,
 * the relays end and the first process gets its exit code.
 */
#include "cmd/detach.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "cmd/failure.h"
#include "proctree/process.h"

extern char** environ;

namespace quillmoor::cmd {

namespace {

std::atomic<bool> g_detached_copy{false};

// Copies everything from `from` to `to` until `from` closes.
void relay(int from, int to) {
  char buf[4096];
  while (true) {
    ssize_t n = ::read(from, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the last write end has closed; a read error other than an interruption ends the
    // relay as well.
    if (n <= 0) return;
    (void)base::WriteAll(to, std::string_view(buf, static_cast<size_t>(n)));
  }
}

// The arguments this process was started with, without its name.
std::vector<std::string> ownArgs() {
  std::vector<std::string> out;
  auto raw = base::ReadFile("/proc/self/cmdline");
  if (!raw) return out;
  size_t start = 0;
  bool first = true;
  for (size_t i = 0; i < raw->size(); ++i) {
    // Every argument ends in a NUL, so an empty one is kept: "prog", "-x", "" gives {"-x", ""}.
    if ((*raw)[i] != '\0') continue;
    if (!first) out.push_back(raw->substr(start, i - start));
    first = false;
    start = i + 1;
  }
  return out;
}

}  // namespace

bool DetachedCopy() { return g_detached_copy.load(); }

void OutputsToNull() {
  int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  // Flushed before the descriptors are replaced, or text still buffered would end up in /dev/null.
  std::fflush(stdout);
  std::fflush(stderr);
  ::dup2(fd, 1);
  ::dup2(fd, 2);
  ::close(fd);
}

void LetTerminalGo() {
  ::signal(SIGPIPE, SIG_IGN);
  OutputsToNull();
}

std::vector<std::string> DetachedCopyEnv(char** from) {
  // An entry set but empty would be the one the copy reads first: it would
  // take itself for the first process and detach again, without end.
  std::vector<std::string> env;
  for (char** e = from; *e != nullptr; ++e) {
    // The "=" is part of the match, so a variable whose name merely begins the same way is kept.
    if (!std::string_view(*e).starts_with("QUILLMOOR_DETACHED=")) env.emplace_back(*e);
  }
  env.emplace_back("QUILLMOOR_DETACHED=1");
  return env;
}

DetachOutcome DetachFromTerminal() {
  if (!base::Getenv("QUILLMOOR_DETACHED").empty()) {
    // This is the copy: panes and relaunches must not inherit the mark.
    ::unsetenv("QUILLMOOR_DETACHED");
    g_detached_copy = true;
    ::signal(SIGPIPE, SIG_IGN);
    return {};
  }
  const std::string& self = ProgramPath();
  if (self.empty()) {
    Say("could not tell where the program is, so -detach stays in this terminal");
    return {};
  }
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    Say("-detach: " + base::Error::Sys("pipe", errno).Text());
    return {true, 1};
  }
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    Say("-detach: " + base::Error::Sys("pipe", errno).Text());
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return {true, 1};
  }
  std::vector<std::string> env = DetachedCopyEnv(environ);
  // The resolved path takes the place of the name that ownArgs leaves out.
  std::vector<std::string> args{self};
  for (auto& a : ownArgs()) args.push_back(std::move(a));
  proctree::Command cmd{.path = self,
                        .args = std::move(args),
                        .env = std::move(env),
                        .stdin_fd = -1,
                        .stdout_fd = out_pipe[1],
                        .stderr_fd = err_pipe[1],
                        .new_session = true};
  // The write ends held here must be closed after the spawn, or the relays would never see the end
  // of the pipes.
  auto child = proctree::Spawn(cmd);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (!child) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    Say("-detach: start in the background: " + child.error().Text());
    return {true, 1};
  }
  {
    // Both pipes are drained at once, so a full one cannot stall the copy while the other is being
    // read. The threads join at the end of the block, before the read ends are closed.
    std::jthread a([fd = out_pipe[0]] { relay(fd, 1); });
    std::jthread b([fd = err_pipe[0]] { relay(fd, 2); });
  }
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);
  // Closed outputs can mean that the copy let go or that it died, and this second tells them
  // apart. A copy that exits with 3 in that time makes this process answer 3; one killed by a
  // signal has no exit code, so the answer is 1.
  auto status = child->WaitFor(std::chrono::seconds(1));
  if (!status) return {true, 0};  // still serving: that is the point
  if (WIFEXITED(*status)) return {true, WEXITSTATUS(*status)};
  return {true, 1};
}

}  // namespace quillmoor::cmd
