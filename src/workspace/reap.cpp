// The end, at start, of pane processes an earlier run left running.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/fs.h"
#include "proctree/proctree.h"
#include "store/instance.h"
#include "store/records.h"
#include "workspace/workspace.h"

namespace quillmoor::workspace {

namespace {

// How much later than recorded a process may have started and still be the
// recorded one (the records keep the session's start, not the kernel's).
constexpr int64_t kStartSlackSeconds = 2;

// Whether pid is the recorded leader: alive under that number and started no
// later than the slack after the record (an unknown start counts as the same).
bool isRecordedLeader(pid_t pid, const base::Time& started) {
  if (started.IsZero()) return true;
  auto at = store::ProcessStartedAt(pid);
  if (!at) return true;
  base::Time limit = started;
  limit.unix_sec += kStartSlackSeconds;
  return *at <= limit;
}

// Whether pid, found in the session of a leader that is gone, was started by
// the recorded pane: it started after the pane did and carries the pane's id
// in its environment. A process the pane's program left behind keeps both; a
// later session that took over the number has neither.
bool isPaneMember(pid_t pid, const std::string& pane, const base::Time& started) {
  auto at = store::ProcessStartedAt(pid);
  if (!at) return false;
  base::Time floor = started;
  floor.unix_sec -= kStartSlackSeconds;
  if (!started.IsZero() && *at < floor) return false;
  auto env = base::ReadFile("/proc/" + std::to_string(pid) + "/environ");
  if (!env) return false;
  const std::string mark = "QUILLMOOR_PANE=" + pane;
  for (size_t at_byte = 0; at_byte < env->size();) {
    size_t end = env->find('\0', at_byte);
    if (end == std::string::npos) end = env->size();
    if (std::string_view(*env).substr(at_byte, end - at_byte) == mark) return true;
    at_byte = end + 1;
  }
  return false;
}

// The worktree folder of a pane whose process was ended goes when nothing is
// left in it: an empty folder or a lone file. A linked worktree still holds
// its .git file, so it stays.
void removeIfEmpty(const std::string& path) {
  if (path.empty() || path[0] != '/') return;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    (void)::rmdir(path.c_str());
  } else if (S_ISREG(st.st_mode)) {
    (void)::unlink(path.c_str());
  }
}

}  // namespace

int Workspace::ReapStaleWorktreeProcesses() {
  // Another instance that is running owns the records.
  if (auto inst = store::LoadInstance();
      inst && *inst && (**inst).PID != ::getpid() && store::StillRunning(*inst)) {
    return 0;
  }
  auto records = store::LoadWorktreeProcs();
  if (!records || records->empty()) return 0;
  std::vector<std::string> keys;
  std::vector<proctree::Leftover> leftovers;
  for (const auto& [key, rec] : *records) {
    keys.push_back(key);
    if (rec.PID <= 1 || rec.PID > INT32_MAX) {
      leftovers.push_back({});
      continue;
    }
    leftovers.push_back(proctree::Leftover{
        .leader = static_cast<pid_t>(rec.PID),
        .ours = [key, started = rec.Started](pid_t pid, bool is_leader) {
          return is_leader ? isRecordedLeader(pid, started) : isPaneMember(pid, key, started);
        }});
  }
  std::vector<bool> ended = proctree::EndLeftovers(leftovers);
  int count = 0;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (ended[i]) {
      ++count;
      removeIfEmpty(records->at(keys[i]).Path);
    }
    (void)store::UntrackWorktreeProc(keys[i]);
  }
  return count;
}

}  // namespace quillmoor::workspace
