/*
 * Looks for evidence in files that an idle agent's background work has ended or is still running.
 * DueBackgroundChecks picks the panes whose pause is over and marks their records running;
 * RunBackgroundCheck reads the new conversation lines, the subagents' transcripts and the output
 * files, then tells the session what it found. Each record keeps the file offset and the scan
 * state from one check to the next. Each job must end in RunBackgroundCheck or
 * SkipBackgroundCheck, or its record stays marked running and gets no further job.
 */
#include "workspace/background_checks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "base/fs.h"
#include "base/json.h"
#include "base/regular_file.h"
#include "base/text.h"
#include "hooks/translate.h"
#include "session/transcript/claude.h"
#include "workspace/workspace.h"

namespace quillmoor::workspace {

namespace {

using namespace std::chrono_literals;

// The pause doubles after a check that settles nothing: 45, 90, 180, 360, then 480 seconds, where
// it is capped.
constexpr auto kBgFirstPause = std::chrono::seconds(45);
constexpr auto kBgLongestPause = std::chrono::seconds(480);
constexpr auto kBgFreshWrite = std::chrono::seconds(120);
// The last line of a transcript must fit in these 262144 bytes, or subagentEnded cannot judge it.
constexpr int64_t kBgHandbackTail = 256 << 10;

// One lock for every workspace's checks: it is taken before a session's or a
// workspace's own lock, never after.
std::mutex& bgChecksLock() {
  static std::mutex mu;
  return mu;
}

// A missing, malformed or zero timestamp gives BgTime{}, which monitorStarted and checkWorkFiles
// take as "no time known".
BgTime bgLineTime(const base::Json& line) {
  const base::Json* ts = base::Find(line, "timestamp");
  if (ts == nullptr || !ts->is_string()) return {};
  auto t = base::ParseRFC3339(ts->get_ref<const std::string&>());
  if (!t || t->IsZero()) return {};
  return t->ToSys();
}

// A missing key, a value of another type and an obj that is no object all give the empty string,
// so callers have one case to test.
std::string bgString(const base::Json& obj, std::string_view key) {
  const base::Json* v = obj.is_object() ? base::Find(obj, key) : nullptr;
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

bool bgTrue(const base::Json& obj, std::string_view key) {
  const base::Json* v = obj.is_object() ? base::Find(obj, key) : nullptr;
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

// The pointer leads into obj and is good only as long as obj is.
const base::Json* bgObject(const base::Json& obj, std::string_view key) {
  const base::Json* v = obj.is_object() ? base::Find(obj, key) : nullptr;
  return v != nullptr && v->is_object() ? v : nullptr;
}

// A task notification whose status says the task ended.
bool bgFinalNotice(std::string_view text, hooks::TaskNotice& out) {
  out = hooks::ParseTaskNotification(text);
  return out.ok && !out.id.empty() && hooks::taskEnded(out.status);
}

backgroundEvidence bgNoticeEnded(const hooks::TaskNotice& n, BgTime at) {
  return {n.id, true, at, "ended: its task notification (" + n.status + ") is in the conversation"};
}

backgroundEvidence bgHandback(std::string id, BgTime at) {
  return {std::move(id), true, at, "ended: its hand-back is in the conversation"};
}

// Most lines of a conversation can say nothing about background work: they
// are skipped without being decoded.
bool bgMayMatter(std::string_view line, const backgroundScan& scan) {
  // The words are sought in the raw text, so a chance match costs one needless parse and no wrong
  // evidence.
  for (std::string_view word : {"queued_command", "handback", "task-notification", "TaskStop",
                                "KillShell", "timeoutMs"}) {
    if (line.find(word) != std::string_view::npos) return true;
  }
  // The result of a stop call need not contain any of the words above, so result lines matter
  // while a stop is waiting for its answer.
  return !scan.stops.empty() && line.find("tool_result") != std::string_view::npos;
}

// Takes evidence from a user line in separate steps, and one line may serve several: a hand-back
// in its origin, a task notification in its message, the answer to a remembered stop, and the
// start of a monitor.
void bgUserLine(const base::Json& line, BgTime at, backgroundScan& scan,
                std::vector<backgroundEvidence>& out) {
  if (const base::Json* origin = bgObject(line, "origin")) {
    if (std::string sender = bgString(*origin, "senderTaskId");
        bgTrue(*origin, "handback") && !sender.empty()) {
      out.push_back(bgHandback(std::move(sender), at));
    }
    if (bgString(*origin, "kind") == "task-notification") {
      if (const base::Json* msg = bgObject(line, "message")) {
        const base::Json* content = base::Find(*msg, "content");
        hooks::TaskNotice n;
        if (content != nullptr && content->is_string()) {
          if (bgFinalNotice(content->get_ref<const std::string&>(), n)) {
            out.push_back(bgNoticeEnded(n, at));
          }
        } else if (content != nullptr && content->is_array()) {
          // The message may be one string or a list of blocks; in a list, each text block is tried
          // as a notification.
          for (const auto& block : *content) {
            if (bgString(block, "type") == "text" && bgFinalNotice(bgString(block, "text"), n)) {
              out.push_back(bgNoticeEnded(n, at));
            }
          }
        }
      }
    }
  }
  if (const base::Json* msg = bgObject(line, "message"); msg != nullptr && !scan.stops.empty()) {
    const base::Json* content = base::Find(*msg, "content");
    if (content != nullptr && content->is_array()) {
      for (const auto& block : *content) {
        if (bgString(block, "type") != "tool_result") continue;
        // Pairs the answer with the call bgAssistantLine remembered: a call "t1" stopping task
        // "b7" is held as stops["t1"] = "b7", and a result for "t1" ends "b7".
        auto it = scan.stops.find(bgString(block, "tool_use_id"));
        if (it == scan.stops.end()) continue;
        // A result without is_error counts as a success.
        const base::Json* err = base::Find(block, "is_error");
        bool failed = err != nullptr && err->is_boolean() && err->get<bool>();
        if (!failed) {
          out.push_back({it->second, true, at, "ended: stopped with TaskStop/KillShell in the conversation"});
        }
        // Erased after a failed stop too, as the call has had its answer; a new attempt comes with
        // its own id.
        scan.stops.erase(it);
      }
    }
  }
  if (const base::Json* result = base::Find(line, "toolUseResult");
      result != nullptr && at != BgTime{}) {
    monitorStarted(scan, *result, at);
  }
}

// A queued command carries its origin inside the attachment, not on the line itself, so
// bgUserLine's steps do not fit here.
void bgAttachmentLine(const base::Json& line, BgTime at, std::vector<backgroundEvidence>& out) {
  const base::Json* a = bgObject(line, "attachment");
  if (a == nullptr || bgString(*a, "type") != "queued_command") return;
  hooks::TaskNotice n;
  if (bgString(*a, "commandMode") == "task-notification" &&
      bgFinalNotice(bgString(*a, "prompt"), n)) {
    out.push_back(bgNoticeEnded(n, at));
  }
  if (const base::Json* origin = bgObject(*a, "origin")) {
    if (std::string sender = bgString(*origin, "senderTaskId");
        bgTrue(*origin, "handback") && !sender.empty()) {
      out.push_back(bgHandback(std::move(sender), at));
    }
  }
}

// Only remembers which task a stop call names. The call proves nothing yet; bgUserLine makes the
// evidence once the result arrives, perhaps in a later check.
void bgAssistantLine(const base::Json& line, backgroundScan& scan) {
  const base::Json* msg = bgObject(line, "message");
  const base::Json* content = msg != nullptr ? base::Find(*msg, "content") : nullptr;
  if (content == nullptr || !content->is_array()) return;
  for (const auto& block : *content) {
    if (bgString(block, "type") != "tool_use") continue;
    std::string name = bgString(block, "name");
    if (name != "TaskStop" && name != "KillShell") continue;
    const base::Json* input = bgObject(block, "input");
    if (input == nullptr) continue;
    std::string task = bgString(*input, "task_id");
    // The task's id is taken from the first of the three keys that holds a non-empty string.
    if (task.empty()) task = bgString(*input, "shell_id");
    if (task.empty()) task = bgString(*input, "bash_id");
    // At the limit further stops are dropped, so calls that never get an answer cannot make the
    // map grow without end.
    if (!task.empty() && scan.stops.size() < kBgMaxEntries) {
      scan.stops[bgString(block, "id")] = std::move(task);
    }
  }
}

// The task-id rule: 1 to 64 ASCII letters, digits, "_" and "-".
bool bgTaskID(std::string_view id) {
  // checkWorkFiles builds file names from the id, so slashes and dots must not pass: "../x" is
  // refused.
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '-';
  });
}

// The file's modification time when it exists (and, with non_empty, holds
// something) and was written less than two minutes before now.
std::optional<BgTime> bgFreshFile(const std::string& path, BgTime now, bool non_empty) {
  auto st = base::Stat(path);
  if (!st || !S_ISREG(st->st_mode) || (non_empty && st->st_size == 0)) return std::nullopt;
  BgTime mod = base::ModTime(*st);
  // A file 119 seconds old is fresh, one 120 seconds old is not. A modification time ahead of now
  // also counts as fresh.
  if (now - mod >= kBgFreshWrite) return std::nullopt;
  return mod;
}

// Reads len bytes at off; false on a read error.
// How long one reading of a conversation or a subagent's transcript may take.
constexpr std::chrono::seconds kBgReadTime{10};

// Returns true at an early end of file as well, with out cut to the bytes that were there, so
// callers must go by out.size() and not len. One deadline covers all the reads together.
bool bgReadAt(int fd, int64_t off, int64_t len, std::string& out) {
  out.resize(static_cast<size_t>(len));
  int64_t got = 0;
  const base::Deadline deadline(kBgReadTime);
  while (got < len) {
    ssize_t n =
        base::ReadAt(fd, out.data() + got, static_cast<size_t>(len - got), off + got, deadline);
    if (n < 0) return false;
    if (n == 0) break;
    got += n;
  }
  out.resize(static_cast<size_t>(got));
  return true;
}

}  // namespace

// Cuts up to the first colon only: "agent:ab12" gives "ab12", and an id without a colon comes back
// unchanged.
std::string bareBackgroundID(std::string_view id) {
  size_t colon = id.find(':');
  return std::string(colon == std::string_view::npos ? id : id.substr(colon + 1));
}

// Notes when a monitor will run out, counted from the time of its line: 12:00:00 with timeoutMs
// 300000 gives 12:05:00. A result must say persistent is false; without that field no deadline is
// kept.
void monitorStarted(backgroundScan& scan, const base::Json& result, BgTime at) {
  if (!result.is_object() || at == BgTime{}) return;
  std::string task = bgString(result, "taskId");
  const base::Json* persistent = base::Find(result, "persistent");
  const base::Json* timeout = base::Find(result, "timeoutMs");
  if (task.empty() || persistent == nullptr || !persistent->is_boolean() ||
      persistent->get<bool>() || timeout == nullptr || !timeout->is_number()) {
    return;
  }
  double ms = timeout->get<double>();
  // Written as a negation so that NaN is refused too; the upper bound keeps the cast to int64_t in
  // range.
  if (!(ms >= 1) || ms > 1e12) return;
  // When the map is full, a task already in it may still get a new deadline.
  if (scan.monitors.size() >= kBgMaxEntries && !scan.monitors.contains(task)) return;
  scan.monitors[task] =
      at + std::chrono::duration_cast<BgTime::duration>(
               std::chrono::milliseconds(static_cast<int64_t>(ms)));
}

// Removes each monitor it reports, so one deadline yields evidence once. The evidence bears the
// deadline's time, not now, and a deadline equal to now has not run out yet.
std::vector<backgroundEvidence> monitorsTimedOut(backgroundScan& scan, BgTime now) {
  std::vector<backgroundEvidence> out;
  for (auto it = scan.monitors.begin(); it != scan.monitors.end();) {
    if (it->second < now) {
      out.push_back({it->first, true, it->second, "ended: its monitor timeout ran out"});
      it = scan.monitors.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

// Lines must come in file order: a stop call changes scan.stops, and bgMayMatter consults that map
// to decide whether the lines after it are read at all.
std::vector<backgroundEvidence> scanConversation(const std::vector<std::string_view>& lines,
                                                 backgroundScan& scan) {
  std::vector<backgroundEvidence> out;
  for (std::string_view raw : lines) {
    std::string line = base::TrimSpace(raw);
    if (line.empty() || !bgMayMatter(line, scan)) continue;
    auto parsed = base::Parse(line);
    if (!parsed || !parsed->is_object()) continue;
    const base::Json& v = *parsed;
    BgTime at = bgLineTime(v);
    std::string type = bgString(v, "type");
    if (type == "user") {
      bgUserLine(v, at, scan, out);
    } else if (type == "attachment") {
      bgAttachmentLine(v, at, out);
    } else if (type == "assistant") {
      bgAssistantLine(v, scan);
    }
  }
  return out;
}

// Returns the evidence and the offset for the next call, which normally lies just after the last
// complete line. The scan carries over stops and monitors whose outcome lies in lines not read
// yet.
std::pair<std::vector<backgroundEvidence>, int64_t> scanConversationFile(const std::string& path,
                                                                         int64_t offset,
                                                                         backgroundScan& scan) {
  // Only a regular file is read: a pipe or a device at the conversation's
  // name would hold the checks' task for good.
  auto fd = base::OpenRegular(path);
  if (!fd) return {{}, offset};
  const int64_t size = fd->size();
  // A file shorter than the offset is not the one read before, so what was remembered from it is
  // dropped and reading starts afresh.
  if (size < offset) {
    scan.stops.clear();
    scan.monitors.clear();
    offset = 0;
  }
  int64_t start = offset;
  int64_t len = 0;
  bool tail = false;
  if (offset == 0) {
    // The first reading takes only the end of a long file. Later ones go on from the offset by at
    // most kBgNextWindow bytes, so a large backlog is spread over several checks.
    start = std::max<int64_t>(0, size - kBgFirstWindow);
    len = size - start;
    tail = start > 0;
  } else {
    len = std::min<int64_t>(kBgNextWindow, size - offset);
  }
  if (len <= 0) return {{}, offset};
  std::string buf;
  if (!bgReadAt(fd->fd.get(), start, len, buf)) return {{}, start};
  const bool full =
      static_cast<int64_t>(buf.size()) == (offset == 0 ? kBgFirstWindow : kBgNextWindow);
  size_t from = 0;
  if (tail) {
    // A window that begins inside the file most likely begins inside a line, so everything up to
    // the first line feed is dropped.
    size_t nl = buf.find('\n');
    if (nl == std::string::npos) return {{}, start + static_cast<int64_t>(buf.size())};
    from = nl + 1;
  }
  size_t last = buf.rfind('\n');
  if (last == std::string::npos || last < from) {
    // A full window without a complete line is stepped over, as reading it again would never get
    // further. A shorter one is left for the next check, when the writer may have finished the
    // line.
    if (full) return {{}, start + static_cast<int64_t>(buf.size())};
    return {{}, start + static_cast<int64_t>(from)};
  }
  std::vector<std::string_view> lines;
  // The views point into buf, which must outlive the scan. With start 100 and the bytes "a\nb\nc",
  // the lines are "a" and "b", and the next offset is 104, where the unfinished "c" begins.
  std::string_view body(buf.data() + from, last - from);
  for (size_t pos = 0; pos <= body.size();) {
    size_t nl = body.find('\n', pos);
    if (nl == std::string_view::npos) nl = body.size();
    lines.push_back(body.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return {scanConversation(lines, scan), start + static_cast<int64_t>(last) + 1};
}

// Gives the time of the transcript's last line if that is a user line with toolEndsTurn true,
// otherwise BgTime{}. A half-written last line does not parse and so counts as not ended.
BgTime subagentEnded(const std::string& transcript) {
  auto fd = base::OpenRegular(transcript);
  if (!fd || fd->size() <= 0) return {};
  const int64_t size = fd->size();
  const int64_t start = std::max<int64_t>(0, size - kBgHandbackTail);
  std::string buf;
  if (!bgReadAt(fd->fd.get(), start, size - start, buf)) return {};
  while (!buf.empty() && (buf.back() == '\r' || buf.back() == '\n' || buf.back() == ' ')) {
    buf.pop_back();
  }
  size_t nl = buf.rfind('\n');
  // Without a line feed in a partial tail, the start of the last line is out of reach.
  if (nl == std::string::npos && start > 0) return {};
  std::string_view last = nl == std::string::npos ? std::string_view(buf)
                                                  : std::string_view(buf).substr(nl + 1);
  auto v = base::Parse(last);
  if (!v || !v->is_object() || bgString(*v, "type") != "user" || !bgTrue(*v, "toolEndsTurn")) {
    return {};
  }
  return bgLineTime(*v);
}

// For "/p/proj/s1.jsonl" and task "x" it looks at "/p/proj/s1/subagents/agent-x.jsonl" and tmp +
// "/claude/proj/s1/tasks/x.output". A missing or old file yields no evidence either way.
std::vector<backgroundEvidence> checkWorkFiles(const std::string& conversation,
                                               const std::string& tmp,
                                               const std::vector<session::BackgroundWork>& work,
                                               BgTime now) {
  std::vector<backgroundEvidence> out;
  // This variable does not hide the namespace: a name before "::" is looked up without regard to
  // variables.
  std::string base = conversation;
  if (base::HasSuffix(base, ".jsonl")) base.resize(base.size() - 6);
  const std::string folder = base::BaseName(base::DirName(conversation));
  const std::string session = base::BaseName(base);
  for (const auto& w : work) {
    size_t colon = w.ID.find(':');
    if (colon == std::string::npos) continue;
    const std::string kind = w.ID.substr(0, colon);
    const std::string task = w.ID.substr(colon + 1);
    if (!bgTaskID(task)) continue;
    if (kind == "agent" || kind == "task") {
      const std::string transcript = base + "/subagents/agent-" + task + ".jsonl";
      // Asked before the freshness test, because a transcript that has just ended is freshly
      // written too and would pass for running work.
      if (BgTime at = subagentEnded(transcript); at != BgTime{}) {
        out.push_back({task, true, at, "ended: its transcript ends on its hand-back"});
        continue;
      }
      if (auto mod = bgFreshFile(transcript, now, false)) {
        out.push_back({task, false, *mod, "its transcript is being written"});
        continue;
      }
    }
    const std::string output =
        tmp + "/claude/" + folder + "/" + session + "/tasks/" + task + ".output";
    // The output must hold something, as a file that is merely created does not show work going
    // on.
    if (auto mod = bgFreshFile(output, now, true)) {
      out.push_back({task, false, *mod, "its output is being written"});
    }
  }
  return out;
}

// ---- The workspace's side ----

std::vector<BackgroundJob> Workspace::DueBackgroundChecks(BgTime now) {
  // The panes are copied so that mu_ is released before the checks' lock is taken, which keeps the
  // lock order.
  std::vector<PaneRef> panes;
  {
    std::shared_lock lock(mu_);
    panes.reserve(panes_.size());
    for (const auto& [id, p] : panes_) panes.push_back(p);
  }
  std::sort(panes.begin(), panes.end(),
            [](const PaneRef& a, const PaneRef& b) { return a->ID < b->ID; });
  std::vector<BackgroundJob> jobs;
  std::lock_guard checks(bgChecksLock());
  std::set<std::string> kept;
  for (const auto& p : panes) {
    auto sess = SessionOf(p);
    if (!sess || !p->IsAgent()) continue;
    kept.insert(p->ID);
    (void)sess->RefreshBackground(now);
    auto work = sess->ListBackgroundWork();
    auto it = bg_checks_.find(p->ID);
    if (work.empty() || sess->status().first != session::Status::kIdle) {
      // With seen cleared, the next idle spell looks like a changed list of work and starts again
      // with the 45-second pause.
      if (it != bg_checks_.end()) it->second->seen.clear();
      continue;
    }
    if (it == bg_checks_.end()) {
      it = bg_checks_.emplace(p->ID, std::make_shared<backgroundCheck>()).first;
    }
    backgroundCheck& rec = *it->second;
    std::vector<std::string> ids;
    ids.reserve(work.size());
    for (const auto& w : work) ids.push_back(w.ID);
    // Any change in the list restarts the pause, so new work is not left waiting out a long
    // interval earned by older work.
    if (std::string joined = base::Join(ids, ","); joined != rec.seen) {
      rec.seen = std::move(joined);
      rec.interval = kBgFirstPause;
      rec.next = now + kBgFirstPause;
    }
    if (rec.running || rec.next > now) continue;
    auto spec = specFor(p->Root, p->Agent);
    // The checks read the Claude transcript's line format and folder layout, so agents with
    // another transcript reader get no job.
    if (!spec || dynamic_cast<const session::transcript::Claude*>(
                     &session::transcript::For(*spec)) == nullptr) {
      continue;
    }
    // Set under the lock before the job is handed out, so a second call cannot give out the same
    // record while the first job is under way.
    rec.running = true;
    jobs.push_back({p->ID, sess, *spec, ConversationOf(p->ID), it->second});
  }
  // Drops the records of panes that are gone, have no session or are no agents. A job already
  // handed out shares ownership of its record, so it can still finish.
  std::erase_if(bg_checks_, [&](const auto& kv) { return !kept.contains(kv.first); });
  return jobs;
}

void Workspace::RunBackgroundCheck(BgTime now, const BackgroundJob& job) {
  backgroundCheck& rec = *job.Check;
  std::string path;
  if (opts_.conversations.Path) path = opts_.conversations.Path(job.Spec, job.Conversation);
  int64_t offset = 0;
  backgroundScan scan;
  {
    std::lock_guard lock(bgChecksLock());
    // Another path means another conversation: the old offset, stops and deadlines say nothing
    // about it.
    if (path != rec.path) {
      rec.path = path;
      rec.offset = 0;
      rec.scan = {};
    }
    offset = rec.offset;
    // Offset and scan are copied so that the lock is not held during the slow file reads; the
    // running mark keeps other jobs off the record meanwhile.
    scan = rec.scan;
  }
  std::vector<backgroundEvidence> evidence;
  if (!path.empty()) {
    auto [found, next] = scanConversationFile(path, offset, scan);
    offset = next;
    evidence = std::move(found);
    std::string tmp = base::Getenv("TMPDIR");
    if (tmp.empty()) tmp = "/tmp";
    auto files = checkWorkFiles(path, tmp, job.Session->ListBackgroundWork(), now);
    evidence.insert(evidence.end(), files.begin(), files.end());
    // Comes after the conversation scan, so a monitor whose start was read only just now, but
    // whose time has already passed, is reported in this check.
    auto timed_out = monitorsTimedOut(scan, now);
    evidence.insert(evidence.end(), timed_out.begin(), timed_out.end());
  }
  bool success = false;
  for (const auto& e : evidence) {
    if (e.ended) {
      if (job.Session->EndBackgroundWorkSeen(e.id, e.at, e.what)) {
        success = true;
        if (opts_.debug) {
          opts_.debug("background work ended by evidence",
                      {{"pane", job.PaneID},
                       {"task", e.id},
                       {"evidence", e.what},
                       {"at", base::FormatRFC3339(base::Time::FromSysUTC(e.at))}});
        }
      }
      continue;
    }
    for (const auto& w : job.Session->ListBackgroundWork()) {
      // Evidence holds the bare task id while confirming needs the full one, so the list is
      // searched: "agent:ab12" matches "ab12".
      if (bareBackgroundID(w.ID) == e.id && job.Session->ConfirmBackgroundWork(w.ID, e.at, e.what)) {
        success = true;
      }
    }
  }
  (void)job.Session->RefreshBackground(now);
  std::lock_guard lock(bgChecksLock());
  rec.offset = offset;
  rec.scan = std::move(scan);
  rec.running = false;
  // Ended and confirmed work both count as success and bring the pause back to 45 seconds. Finding
  // nothing, or having no conversation path, doubles it.
  rec.interval = success ? kBgFirstPause : std::min<std::chrono::seconds>(rec.interval * 2, kBgLongestPause);
  // Counted from the caller's now, not from the end of the reading.
  rec.next = now + rec.interval;
}

// Leaves next as it was, already in the past, so a pane whose work has not changed is due again at
// the next DueBackgroundChecks.
void Workspace::SkipBackgroundCheck(const BackgroundJob& job) {
  std::lock_guard lock(bgChecksLock());
  job.Check->running = false;
}

}  // namespace quillmoor::workspace
