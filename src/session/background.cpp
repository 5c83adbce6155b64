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

constexpr auto kUnverifiedAfter = 30min;
constexpr auto kEndedShown = 2min;
constexpr size_t kEndedKept = 8;

constexpr std::string_view kByStart = "its start";
constexpr std::string_view kByList = "Claude Code's list at the end of a turn";

std::string_view bareID(std::string_view id) {
  size_t c = id.find(':');
  return c == std::string_view::npos ? id : id.substr(c + 1);
}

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

void Session::debug(std::string_view msg,
                    const std::vector<std::pair<std::string, std::string>>& kv) {
  if (logger_) logger_(msg, kv);
}

void Session::recordEndedLocked(session::BackgroundWork w, std::string evidence, Time at) {
  debug("background work ended", {{"work", w.ID}, {"evidence", evidence}});
  background_ended_.push_back({std::move(w), std::move(evidence), at});
  if (background_ended_.size() > kEndedKept) {
    background_ended_.erase(background_ended_.begin(),
                            background_ended_.end() - static_cast<std::ptrdiff_t>(kEndedKept));
  }
}

void Session::endBackgroundLocked(const std::string& id, const std::string& evidence, Time at,
                                  bool& ended) {
  const std::string_view bare = bareID(id);
  for (auto it = background_.begin(); it != background_.end();) {
    if (it->first == id || bareID(it->first) == bare) {
      recordEndedLocked(std::move(it->second), evidence, at);
      it = background_.erase(it);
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
  {
    std::unique_lock lk(mu_);
    if (event == "SessionStart") {
      did = !background_.empty() || !background_ended_.empty();
      background_.clear();
      background_ended_.clear();
    } else if (id.empty()) {
      // nothing to note
    } else if (action == "start") {
      auto [it, fresh] = background_.try_emplace(id);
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
      endBackgroundLocked(id, evidence, now, did);
    }
  }
  if (did) changed();
}

void Session::SetBackgroundWork(const std::vector<std::string>& ids,
                                const std::map<std::string, BackgroundInfo>& infos) {
  const Time now = clock_.Now();
  bool did = false;
  {
    std::unique_lock lk(mu_);
    std::map<std::string, session::BackgroundWork> next;
    std::set<std::string> kept;
    for (const auto& id : ids) {
      if (id.empty()) continue;
      session::BackgroundWork w;
      std::string key = id;
      if (auto it = background_.find(id); it != background_.end()) {
        w = it->second;
      } else {
        auto found = std::find_if(background_.begin(), background_.end(),
                                  [&](const auto& kv) { return bareID(kv.first) == bareID(id); });
        if (found != background_.end()) {
          w = found->second;
          key = found->first;
        } else {
          w.Since = now;
          w.Listed = true;
        }
      }
      w.ID = id;
      kept.insert(key);
      if (auto in = infos.find(id); in != infos.end()) mergeInfo(w.Info, in->second);
      w.Confirmed = now;
      w.ConfirmedBy = kByList;
      w.Unverified = false;
      next[id] = std::move(w);
    }
    did = next.size() != background_.size();
    for (const auto& [id, w] : next) {
      auto old = background_.find(id);
      if (old == background_.end() || old->second.Info != w.Info || old->second.Unverified) {
        did = true;
      }
    }
    for (auto& [key, w] : background_) {
      if (!kept.contains(key)) {
        recordEndedLocked(std::move(w),
                          "ended: not in Claude Code's list of running work at the end of a turn",
                          now);
        did = true;
      }
    }
    background_ = std::move(next);
  }
  if (did) changed();
}

bool Session::EndBackgroundWork(const std::string& id, const std::string& evidence) {
  const Time now = clock_.Now();
  bool ended = false;
  {
    std::unique_lock lk(mu_);
    endBackgroundLocked(id, evidence, now, ended);
  }
  if (ended) changed();
  return ended;
}

bool Session::EndBackgroundWorkSeen(const std::string& id, Time at, const std::string& evidence) {
  if (at == Time{}) return false;
  const Time now = clock_.Now();
  bool ended = false;
  {
    std::unique_lock lk(mu_);
    const std::string_view bare = bareID(id);
    for (auto it = background_.begin(); it != background_.end();) {
      const auto& w = it->second;
      if (bareID(it->first) == bare && at > w.Since && at > w.Confirmed) {
        recordEndedLocked(std::move(it->second), evidence, now);
        it = background_.erase(it);
        ended = true;
      } else {
        ++it;
      }
    }
  }
  if (ended) changed();
  return ended;
}

bool Session::ConfirmBackgroundWork(const std::string& id, Time at, const std::string& by) {
  const Time now = clock_.Now();
  {
    std::unique_lock lk(mu_);
    auto it = background_.find(id);
    if (it == background_.end() || !(at > it->second.Confirmed)) return false;
    auto& w = it->second;
    w.Confirmed = at;
    w.ConfirmedBy = by;
    // An old sign leaves the item unverified.
    if (w.Unverified && now - at < kUnverifiedAfter) w.Unverified = false;
  }
  changed();
  return true;
}

bool Session::RefreshBackground(Time now) {
  bool did = false;
  {
    std::unique_lock lk(mu_);
    for (auto& [id, w] : background_) {
      const bool stale = now - w.Confirmed >= kUnverifiedAfter;
      if (stale == w.Unverified) continue;
      w.Unverified = stale;
      did = true;
      if (stale) {
        debug("background work unverified",
              {{"work", id}, {"lastConfirmed", timeText(w.Confirmed)}, {"by", w.ConfirmedBy}});
      }
    }
    const size_t before = background_ended_.size();
    std::erase_if(background_ended_,
                  [&](const session::BackgroundEnded& e) { return now - e.At >= kEndedShown; });
    did = did || background_ended_.size() != before;
  }
  if (did) changed();
  return did;
}

std::vector<BackgroundWork> Session::BackgroundWork() const {
  std::vector<session::BackgroundWork> out;
  {
    std::shared_lock lk(mu_);
    out.reserve(background_.size());
    for (const auto& [id, w] : background_) out.push_back(w);
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    if (a.Since != b.Since) return a.Since < b.Since;
    return a.ID < b.ID;
  });
  return out;
}

std::vector<BackgroundEnded> Session::BackgroundEnded() const {
  const Time now = clock_.Now();
  std::vector<session::BackgroundEnded> out;
  std::shared_lock lk(mu_);
  for (const auto& e : background_ended_) {
    if (now - e.At < kEndedShown) out.push_back(e);
  }
  return out;
}

int Session::BackgroundTasks() const {
  std::shared_lock lk(mu_);
  return static_cast<int>(background_.size());
}

int Session::BackgroundVerified() const {
  std::shared_lock lk(mu_);
  return static_cast<int>(std::count_if(background_.begin(), background_.end(),
                                        [](const auto& kv) { return !kv.second.Unverified; }));
}

}  // namespace quillmoor::session
