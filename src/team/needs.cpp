// What needs the user, per team, in its fixed order.
#include <algorithm>
#include <set>
#include <unordered_map>

#include "team/graph.h"
#include "team/text.h"

namespace quillmoor::team {

namespace {

NeedsItem need(std::string kind, const std::string& key, const std::string& pane,
               const base::Time& time, std::string text) {
  NeedsItem n;
  // Must come before the next line, which moves kind away.
  n.ID = kind + ":" + key;
  n.Kind = std::move(kind);
  n.Pane = pane;
  n.Time = time;
  n.Text = std::move(text);
  return n;
}

}  // namespace

// Lower ranks are listed first. A permission and an ask share rank 0, so their times decide
// between them; an unknown kind sorts last.
int needRank(const std::string& kind) {
  if (kind == "permission" || kind == "ask") return 0;
  if (kind == "returned") return 1;
  if (kind == "conflict") return 2;
  if (kind == "down") return 3;
  if (kind == "setup") return 4;
  if (kind == "stale-unread") return 5;
  return 6;
}

// Orders by rank, then items with a time before those without, then oldest first, so the longest
// wait leads. Returned tasks are the exception and go newest first. The id settles equal times,
// which keeps the order the same from call to call.
bool compareNeeds(const NeedsItem& a, const NeedsItem& b) {
  int ra = needRank(a.Kind), rb = needRank(b.Kind);
  if (ra != rb) return ra < rb;
  if (a.Time.IsZero() != b.Time.IsZero()) return !a.Time.IsZero();
  if (a.Time != b.Time) {
    if (a.Kind == "returned" && b.Kind == "returned") return a.Time > b.Time;
    return a.Time < b.Time;
  }
  return a.ID < b.ID;
}

// Names at most five paths, each cut to 80 runes, and counts the rest: seven paths end in "and 2
// more".
std::string conflictText(const std::vector<std::string>& paths) {
  std::vector<std::string> shown;
  for (size_t i = 0; i < paths.size() && i < 5; ++i) shown.push_back(PlainText(paths[i], 80));
  std::string out = base::Join(shown, ", ");
  if (paths.size() > 5) out += fmt::format(" and {} more", paths.size() - 5);
  return out;
}

std::map<std::string, TeamNeeds> NeedsYou(const Graph& graph, const std::vector<GraphPane>& panes,
                                          const std::vector<GraphTask>& tasks,
                                          const std::vector<PaneConflict>& conflicts,
                                          const std::vector<TaskMove>& moves,
                                          const base::Time& now) {
  std::unordered_map<std::string, std::string> teamOf;
  for (const auto& n : graph.Nodes) teamOf[n.Pane] = n.Team;
  std::map<std::string, std::vector<NeedsItem>> lists;
  // Items are listed per team, so an item for a pane that is not in the graph is dropped here.
  auto file = [&](const std::string& pane, const NeedsItem& item) {
    auto it = teamOf.find(pane);
    if (it != teamOf.end()) lists[it->second].push_back(item);
  };

  std::set<std::string> seen;
  for (const auto& p : panes) {
    // A pane listed twice counts once, by its first entry. From here on each branch that files an
    // item moves to the next pane, so a pane gets at most one: down, then prompt, then setup, then
    // stale mail.
    if (!seen.insert(p.ID).second) continue;
    if (p.Exited || p.Failed) {
      // A shell's exit and an exit with code 0 are normal endings. A failed pane is reported
      // whatever its exit code.
      if (!p.Failed && (p.Shell || p.ExitCode == 0)) continue;
      if (p.ClosedByUser) continue;
      std::string text;
      if (p.Failed) {
        text = p.FailureReason.empty() ? "failed" : PlainText("failed: " + p.FailureReason, 200);
      } else {
        text = fmt::format("exited with code {}", p.ExitCode);
      }
      file(p.ID, need("down", p.ID, p.ID, p.StatusSince, text));
      continue;
    }
    if ((p.Activity == "waiting" || p.Activity == "blocked") && p.HasPrompt) {
      std::string kind = p.PromptKind == "permission" ? "permission" : "ask";
      file(p.ID, need(kind, p.ID, p.ID, p.StatusSince, PlainText(p.PromptText, 200)));
      continue;
    }
    if (!p.SetupText.empty()) {
      file(p.ID, need("setup", p.ID, p.ID, p.StatusSince, PlainText(p.SetupText, 200)));
      continue;
    }
    if (p.Activity == "idle" && p.Unread > 0 && !p.UnreadSince.IsZero()) {
      base::Time limit = p.UnreadSince;
      limit.unix_sec += 300;
      // Strictly later: mail unread for exactly 300 seconds is not yet stale, at 301 it is.
      if (now > limit) {
        file(p.ID,
             need("stale-unread", p.ID, p.ID, p.UnreadSince, fmt::format("{} unread", p.Unread)));
      }
    }
  }

  // Only moves from review back to progress within the last 86400 seconds count, both ends
  // included; moves dated after now are skipped.
  base::Time dayAgo = now;
  dayAgo.unix_sec -= 86400;
  std::map<std::string, const TaskMove*> returned;
  for (const auto& m : moves) {
    if (m.From != "in-review" || m.To != "in-progress") continue;
    if (m.Time > now || m.Time < dayAgo) continue;
    // A new slot starts as null, meaning no move yet. The pointers refer into moves, which
    // outlives this map. For equal times the first move stays.
    auto& slot = returned[m.Task];
    if (!slot || m.Time > slot->Time) slot = &m;
  }
  for (const auto& t : tasks) {
    auto it = returned.find(t.ID);
    // The task must still be in progress and owned; one that has since moved on no longer needs
    // the user.
    if (it == returned.end() || t.State != "in-progress" || t.OwnerPane.empty()) continue;
    NeedsItem item =
        need("returned", t.ID, t.OwnerPane, it->second->Time, PlainText(it->second->Note, 200));
    item.Task = t.ID;
    file(t.OwnerPane, item);
  }

  std::set<std::pair<std::string, std::string>> pairs;
  for (const auto& c : conflicts) {
    // Ordering the two panes makes A-B and B-A the same pair, so it is reported once and with the
    // same id. A pane in conflict with itself is skipped.
    std::string lo = std::min(c.A, c.B), hi = std::max(c.A, c.B);
    if (lo == hi || !pairs.emplace(lo, hi).second) continue;
    NeedsItem item = need("conflict", lo + ":" + hi, lo, c.Since, conflictText(c.Paths));
    item.Other = hi;
    file(lo, item);
    auto a = teamOf.find(lo), b = teamOf.find(hi);
    bool sameTeam = a != teamOf.end() && b != teamOf.end() && a->second == b->second;
    // One team needs one copy. Panes of different teams give each team the same item, with the
    // lower pane as Pane and the higher as Other.
    if (!sameTeam) file(hi, item);
  }

  std::map<std::string, TeamNeeds> out;
  for (auto& [team, items] : lists) {
    std::stable_sort(items.begin(), items.end(), compareNeeds);
    TeamNeeds n;
    // Sorted before the cut, so the least urgent items are the ones hidden. Three items over
    // kMaxNeeds give Hidden 3.
    if (items.size() > kMaxNeeds) {
      n.Hidden = static_cast<int>(items.size() - kMaxNeeds);
      items.resize(kMaxNeeds);
    }
    n.Items = std::move(items);
    out[team] = std::move(n);
  }
  return out;
}

}  // namespace quillmoor::team
