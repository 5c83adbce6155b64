// The register of a pane's background work: what the agent left running when
// its turn ended, how each item was last shown to be running, and what ended
// lately and why.

#include <algorithm>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "base/text.h"
#include "session/session.h"

namespace quillmoor::session {

using namespace std::chrono_literals;

namespace {

// An age of exactly 30 minutes is already stale: RefreshBackground tests with >=, and
// ConfirmBackgroundWork clears the mark with <, so the two agree at the border.
constexpr auto kUnverifiedAfter = 30min;
constexpr auto kEndedShown = 2min;
constexpr size_t kEndedKept = 8;

constexpr std::string_view kByStart = "its start";
constexpr std::string_view kByList = "Claude Code's list at the end of a turn";

// Returns what follows the first colon: "shell:1" gives "1", "a:b:c" gives "b:c", and an id
// without a colon comes back whole. The result views the argument's bytes, so the argument must
// outlive it.
std::string_view bareID(std::string_view id) {
  size_t c = id.find(':');
  return c == std::string_view::npos ? id : id.substr(c + 1);
}

// An empty field counts as not told, so the earlier value stays.
void mergeInfo(BackgroundInfo& into, const BackgroundInfo& from) {
  if (!from.Type.empty()) into.Type = from.Type;
  if (!from.AgentType.empty()) into.AgentType = from.AgentType;
  if (!from.Description.empty()) into.Description = from.Description;
  if (!from.Command.empty()) into.Command = from.Command;
}

std::string timeText(base::Clock::WallTime t) {
  return base::FormatRFC3339(base::Time::FromSysUTC(t));
}

}  // namespace

// Writes the entries gathered under the register's lock, after it.
void Session::debug(const LogEntries& log) const {
  if (!logger_) return;
  for (const auto& [msg, kv] : log) logger_(msg, kv);
}

// The caller holds register_.mu and takes the item out of running itself. The log entry comes
// first because it copies the ID and evidence that the next step moves away.
void Session::recordEndedLocked(session::BackgroundWork w, std::string evidence, Time at,
                                LogEntries& log) {
  log.push_back({"background work ended", {{"work", w.ID}, {"evidence", evidence}}});
  register_.ended.push_back({std::move(w), std::move(evidence), at});
  if (register_.ended.size() > kEndedKept) {
    // New items join at the back, so cutting the front keeps the latest: a ninth entry pushes out
    // the first.
    register_.ended.erase(register_.ended.begin(),
                          register_.ended.end() - static_cast<std::ptrdiff_t>(kEndedKept));
  }
}

void Session::endBackgroundLocked(const std::string& id, const std::string& evidence, Time at,
                                  bool& ended, LogEntries& log) {
  const std::string_view bare = bareID(id);
  for (auto it = register_.running.begin(); it != register_.running.end();) {
    if (it->first == id || bareID(it->first) == bare) {
      recordEndedLocked(std::move(it->second), evidence, at, log);
      it = register_.running.erase(it);
      ended = true;
    } else {
      ++it;
    }
  }
}

void Session::NoteBackgroundWork(std::string_view event, std::string_view action,
                                 const std::string& id, const BackgroundInfo& info) {
  const Time now = clock_.Now();
  bool did = false;
  LogEntries log;
  {
    std::lock_guard lk(register_.mu);
    if (event == "SessionStart") {
      // Looked at before the clearing, so a new session over an empty register sends no notice.
      // Cleared items leave without evidence or a log entry.
      did = !register_.running.empty() || !register_.ended.empty();
      register_.running.clear();
      register_.ended.clear();
    } else if (id.empty()) {
      // nothing to note
    } else if (action == "start") {
      // A second start of a known id keeps its Since; the info is merged and the confirmation
      // renewed.
      auto [it, fresh] = register_.running.try_emplace(id);
      session::BackgroundWork& w = it->second;
      if (fresh) {
        w.ID = id;
        w.Since = now;
      }
      mergeInfo(w.Info, info);
      w.Confirmed = now;
      w.ConfirmedBy = kByStart;
      w.Unverified = false;
      did = true;
    } else if (action == "end") {
      std::string evidence;
      if (event == "PostToolUse") {
        evidence = "ended: stopped by the agent (KillShell/TaskStop)";
      } else if (event == "SubagentStop") {
        evidence = "ended: the subagent's SubagentStop hook";
      } else if (event == "UserPromptSubmit") {
        evidence = "ended: Claude Code's task notification";
      } else {
        evidence = "ended: " + std::string(event);
      }
      endBackgroundLocked(id, evidence, now, did, log);
    }
  }
  debug(log);
  if (did) changed();
}

// Makes running match the list. A known item is carried over by exact id, else by bare id, and the
// rest are ended. With "agent:7" and "shell:2" running, the list "task:7", "monitor:9" keeps the
// first under its new id, adds the second as Listed and ends "shell:2".
void Session::SetBackgroundWork(const std::vector<std::string>& ids,
                                const std::map<std::string, BackgroundInfo>& infos) {
  const Time now = clock_.Now();
  bool did = false;
  LogEntries log;
  {
    std::lock_guard lk(register_.mu);
    std::map<std::string, session::BackgroundWork> next;
    std::set<std::string> kept;
    for (const auto& id : ids) {
      if (id.empty()) continue;
      session::BackgroundWork w;
      std::string key = id;
      if (auto it = register_.running.find(id); it != register_.running.end()) {
        // Copied, not moved: the comparison further down still needs the old item.
        w = it->second;
      } else {
        auto found = std::find_if(register_.running.begin(), register_.running.end(),
                                  [&](const auto& kv) { return bareID(kv.first) == bareID(id); });
        if (found != register_.running.end()) {
          w = found->second;
          key = found->first;
        } else {
          w.Since = now;
          w.Listed = true;
        }
      }
      w.ID = id;
      // Holds the key the item had until now, which may differ from id; with id instead, the last
      // loop would record the same work as ended.
      kept.insert(key);
      if (auto in = infos.find(id); in != infos.end()) mergeInfo(w.Info, in->second);
      w.Confirmed = now;
      w.ConfirmedBy = kByList;
      w.Unverified = false;
      next[id] = std::move(w);
    }
    // A newer confirmation alone is no change, so repeating a list sends no notice. This must run
    // before items are moved out and the map is replaced.
    did = next.size() != register_.running.size();
    for (const auto& [id, w] : next) {
      auto old = register_.running.find(id);
      if (old == register_.running.end() || old->second.Info != w.Info || old->second.Unverified) {
        did = true;
      }
    }
    for (auto& [key, w] : register_.running) {
      if (!kept.contains(key)) {
        recordEndedLocked(std::move(w),
                          "ended: not in Claude Code's list of running work at the end of a turn",
                          now, log);
        did = true;
      }
    }
    register_.running = std::move(next);
  }
  debug(log);
  if (did) changed();
}

bool Session::EndBackgroundWork(const std::string& id, const std::string& evidence) {
  const Time now = clock_.Now();
  bool ended = false;
  LogEntries log;
  {
    std::lock_guard lk(register_.mu);
    endBackgroundLocked(id, evidence, now, ended, log);
  }
  debug(log);
  if (ended) changed();
  return ended;
}

// Ends an item only on evidence dated after both its start and its last confirmation: with a
// confirmation at 10:05, a sign from 10:03 leaves it running. The ended entry carries the present
// time, not at, so it gets its full two minutes of display.
bool Session::EndBackgroundWorkSeen(const std::string& id, Time at, const std::string& evidence) {
  if (at == Time{}) return false;
  const Time now = clock_.Now();
  bool ended = false;
  LogEntries log;
  {
    std::lock_guard lk(register_.mu);
    const std::string_view bare = bareID(id);
    for (auto it = register_.running.begin(); it != register_.running.end();) {
      const auto& w = it->second;
      if (bareID(it->first) == bare && at > w.Since && at > w.Confirmed) {
        recordEndedLocked(std::move(it->second), evidence, now, log);
        it = register_.running.erase(it);
        ended = true;
      } else {
        ++it;
      }
    }
  }
  debug(log);
  if (ended) changed();
  return ended;
}

// Matches the exact id, unlike the ending methods, and refuses a time that is not newer than the
// last confirmation.
bool Session::ConfirmBackgroundWork(const std::string& id, Time at, const std::string& by) {
  const Time now = clock_.Now();
  {
    std::lock_guard lk(register_.mu);
    auto it = register_.running.find(id);
    if (it == register_.running.end() || !(at > it->second.Confirmed)) return false;
    auto& w = it->second;
    w.Confirmed = at;
    w.ConfirmedBy = by;
    // An old sign leaves the item unverified.
    if (w.Unverified && now - at < kUnverifiedAfter) w.Unverified = false;
  }
  changed();
  return true;
}

// Ages the register against the caller's now: items turn unverified and old ended entries are
// dropped when this is called, not by themselves.
bool Session::RefreshBackground(Time now) {
  bool did = false;
  LogEntries log;
  {
    std::lock_guard lk(register_.mu);
    for (auto& [id, w] : register_.running) {
      const bool stale = now - w.Confirmed >= kUnverifiedAfter;
      // Acting on a flip alone keeps a stale item from being logged again at each refresh.
      if (stale == w.Unverified) continue;
      w.Unverified = stale;
      did = true;
      if (stale) {
        log.push_back(
            {"background work unverified",
             {{"work", id}, {"lastConfirmed", timeText(w.Confirmed)}, {"by", w.ConfirmedBy}}});
      }
    }
    const size_t before = register_.ended.size();
    std::erase_if(register_.ended,
                  [&](const session::BackgroundEnded& e) { return now - e.At >= kEndedShown; });
    did = did || register_.ended.size() != before;
  }
  debug(log);
  if (did) changed();
  return did;
}

std::vector<BackgroundWork> Session::ListBackgroundWork() const {
  std::vector<session::BackgroundWork> out;
  {
    std::lock_guard lk(register_.mu);
    out.reserve(register_.running.size());
    for (const auto& [id, w] : register_.running) out.push_back(w);
  }
  // Oldest first; the ID settles equal start times, so the order does not vary between calls.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    if (a.Since != b.Since) return a.Since < b.Since;
    return a.ID < b.ID;
  });
  return out;
}

std::vector<BackgroundEnded> Session::ListBackgroundEnded() const {
  const Time now = clock_.Now();
  std::vector<session::BackgroundEnded> out;
  std::lock_guard lk(register_.mu);
  for (const auto& e : register_.ended) {
    // The same limit as in RefreshBackground, so an expired entry is hidden even before a refresh
    // drops it.
    if (now - e.At < kEndedShown) out.push_back(e);
  }
  return out;
}

int Session::BackgroundTasks() const {
  std::lock_guard lk(register_.mu);
  return static_cast<int>(register_.running.size());
}

// Counts by the flags as they stand; it does not work out ages itself.
int Session::BackgroundVerified() const {
  std::lock_guard lk(register_.mu);
  return static_cast<int>(std::count_if(register_.running.begin(), register_.running.end(),
                                        [](const auto& kv) { return !kv.second.Unverified; }));
}

}  // namespace quillmoor::session
