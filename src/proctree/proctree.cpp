#include "proctree/proctree.h"

#include <signal.h>

#include <cctype>
#include <cerrno>
#include <thread>

#include "base/fs.h"
#include "base/text.h"

namespace quillmoor::proctree {

namespace {

constexpr size_t kMinStatFields = 24;

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// The numeric entries of /proc, in the order listed; nullopt when unreadable.
std::optional<std::vector<int>> procIds() {
  auto names = base::ReadDirNames("/proc");
  if (!names) return std::nullopt;
  std::vector<int> ids;
  ids.reserve(names->size());
  for (const auto& n : *names) {
    if (!allDigits(n) || n.size() > 9) continue;
    ids.push_back(std::stoi(n));
  }
  return ids;
}

}  // namespace

std::optional<std::vector<std::string>> splitStat(std::string_view line) {
  size_t open = line.find('(');
  size_t close = line.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return std::nullopt;
  }
  std::vector<std::string> f;
  f.push_back(base::TrimSpace(line.substr(0, open)));
  f.emplace_back(line.substr(open + 1, close - open - 1));
  for (auto& x : base::Fields(line.substr(close + 1))) f.push_back(std::move(x));
  if (f.size() < kMinStatFields) return std::nullopt;
  return f;
}

std::optional<std::vector<std::string>> Stat(int pid) {
  if (pid <= 0) return std::nullopt;
  auto text = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  return splitStat(*text);
}

std::optional<std::unordered_map<int, int>> Parents() {
  auto ids = procIds();
  if (!ids) return std::nullopt;
  std::unordered_map<int, int> out;
  out.reserve(ids->size());
  for (int id : *ids) {
    auto f = Stat(id);
    int64_t ppid = 0;
    if (!f || !base::ParseInt((*f)[3], &ppid)) continue;
    out[id] = static_cast<int>(ppid);
  }
  return out;
}

std::vector<int> SessionMembers(int sid) {
  std::vector<int> out;
  auto ids = procIds();
  if (!ids) return out;
  for (int id : *ids) {
    if (id == sid) continue;
    auto f = Stat(id);
    int64_t s = 0;
    if (f && base::ParseInt((*f)[5], &s) && s == sid) out.push_back(id);
  }
  return out;
}

void signalSession(pid_t leader, int sig) {
  if (leader <= 1) return;  // 0 and 1 would reach our own group or every process
  (void)::kill(-leader, sig);
  for (int m : SessionMembers(leader)) (void)::kill(m, sig);
}

bool signalLeftBehind(pid_t leader, int sig) {
  if (leader <= 1) return false;
  if (::kill(leader, 0) == 0 || errno != ESRCH) return false;
  bool any = ::kill(-leader, sig) == 0;
  for (int m : SessionMembers(leader)) {
    if (::kill(m, sig) == 0) any = true;
  }
  return any;
}

void End(const Process& leader, base::Signal* reaped, std::chrono::nanoseconds grace) {
  if (reaped == nullptr) {
    (void)leader.Signal(SIGKILL);
    return;
  }
  const pid_t pid = leader.Pid();
  if (!reaped->Fired()) {
    signalSession(pid, SIGHUP);
    (void)reaped->WaitFor(kHangupGrace);
    signalSession(pid, SIGKILL);
  } else if (signalLeftBehind(pid, SIGHUP)) {
    std::this_thread::sleep_for(kHangupGrace);
    (void)signalLeftBehind(pid, SIGKILL);
  }
  (void)leader.Signal(SIGKILL);
  if (grace > std::chrono::nanoseconds::zero()) {
    (void)reaped->WaitFor(grace);
  }
}

void Tree::End(base::Signal* reaped, std::chrono::nanoseconds grace) const {
  proctree::End(process_, reaped, grace);
}

base::Result<Tree> Start(Command cmd) {
  cmd.new_session = true;
  auto p = Spawn(cmd);
  if (!p) return base::Unexpected(p.error());
  return Tree(std::move(*p));
}

void KillTree(pid_t leader) {
  signalSession(leader, SIGHUP);
  std::this_thread::sleep_for(kHangupGrace);
  signalSession(leader, SIGKILL);
}

}  // namespace quillmoor::proctree
