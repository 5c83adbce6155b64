// The team graph of one project: every pane as a node of the spawn tree, the
// teams, what each pane waits on, what needs the user, spend and helper
// capacity, and the spawn, message and send-message edges. Watched graphs
// are pushed at most every 500 ms and rebuilt every 30 s while watched.
//
// Structured panes' own facts (a setup they need) come from their runtime;
// until structured runtimes run here, those fields stay empty.
#include <fmt/format.h>

#include <set>

#include "server/commands.h"
#include "server/desk_impl.h"
#include "server/waiting.h"
#include "tasks/board.h"
#include "tasks/records.h"
#include "team/graph.h"
#include "team/graph_json.h"
#include "team/messages.h"
#include "team/text.h"

namespace quillmoor::server {

namespace {

using base::Json;

// Panes past this count are cut from the graph and reported as panesHidden.
constexpr size_t kMaxGraphPanes = 500;
// Bounds message edges and sent edges separately, so a frame can carry up to 100 of one and 100 of
// the other, besides its spawn edges.
constexpr size_t kMaxEdges = 100;
constexpr int kHelperMax = 8;
// A member's spend above this amount is not added to the team's sum; it is handled like an unknown
// amount.
constexpr double kSpendCeiling = 1'000'000;
constexpr auto kGraphGap = std::chrono::milliseconds(500);
// Shortest delay ArmGraph sets, even when the gap since the last build has already passed, so that
// changes arriving close together share one build.
constexpr auto kGraphLeast = std::chrono::milliseconds(50);

std::string graphTime(const base::Time& t) { return base::FormatRFC3339Seconds(t); }

}  // namespace

// The first line that is not blank, as plain text of at most limit characters.
std::string GraphLine(std::string_view text, size_t limit) {
  size_t start = 0;
  // The bound is inclusive, so an empty text gets one pass with an empty line and then falls
  // through to the empty result. For "\n  \nhi" the passes start at 0, 1 and 4, and the third
  // returns "hi".
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    // The last line has no newline; setting end to the size also keeps the end + 1 below from
    // wrapping round from npos.
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!base::TrimSpace(line).empty()) return team::PlainText(line, limit);
    start = end + 1;
  }
  return "";
}

// What graphs keep between builds, by resolved project root. PushGraph and DropUnwatchedStatics
// remove entries, so a reference into statics must not be held across either of them.
struct GraphCache {
  // The part of a graph drawn from the task board, the mail and the roster. It stays valid as long
  // as stamp matches; pane status, git facts and spend are read afresh for each graph and do not
  // belong here.
  struct Static {
    std::string stamp;
    std::vector<team::GraphTask> tasks;
    std::vector<team::TaskMove> moves;
    std::map<std::string, Json> chips;
    std::map<std::string, base::Time> unread_since;
    std::vector<Json> edges;
    std::string board_error;
  };
  std::map<std::string, Static> statics;
  // Counts the rebuilds of a static part; a graph served from a matching stamp leaves it
  // unchanged.
  int64_t builds = 0;
};

std::shared_ptr<GraphCache> NewGraphCache() { return std::make_shared<GraphCache>(); }

namespace {

// Order in which a pane's open tasks compete for its one chip, lowest first: a task in progress
// hides a blocked one (0 against 3). States not listed rank last.
int chipRank(std::string_view state) {
  if (state == tasks::kInProgress) return 0;
  if (state == tasks::kInReview) return 1;
  if (state == tasks::kAssigned) return 2;
  if (state == tasks::kBlocked) return 3;
  return 4;
}

// Reads a state change back out of the history's wording, so the prefix and " to " must match the
// text the board writes. "moved the task from a to b" gives "a" and "b"; the split is at the first
// " to ", whose length is the 4 skipped below. On false, neither output is touched.
bool parseMove(std::string_view what, std::string* from, std::string* to) {
  constexpr std::string_view kPrefix = "moved the task from ";
  if (!what.starts_with(kPrefix)) return false;
  std::string_view rest = what.substr(kPrefix.size());
  size_t at = rest.find(" to ");
  if (at == std::string_view::npos) return false;
  *from = std::string(rest.substr(0, at));
  *to = std::string(rest.substr(at + 4));
  return true;
}

// Returns the cached static part of root, rebuilding it when the stamp differs. Errors from the
// board or the mail do not fail the call: they end up in board_error and the graph is shown with
// what could be read. The reference points into the cache and lasts until that entry is rebuilt or
// dropped.
const GraphCache::Static& graphStaticFor(workspace::Workspace& ws, GraphCache& cache,
                                         const std::string& root,
                                         const std::vector<team::Member>& roster) {
  std::shared_ptr<tasks::Board> board;
  std::string board_error;
  if (auto b = ws.TeamBoard(root)) {
    board = *b;
  } else {
    board_error = b.error().Text();
  }
  // The stamp must cover whatever the code below reads. The roster is part of it because roles and
  // exits decide the reviewer, and membership decides which message edges are kept; a new input
  // that is left out would leave old data on show.
  std::string stamp = fmt::format("{}#{}#", board ? board->Stamp() : std::string("none"),
                                  ws.TeamMessageRev());
  for (const team::Member& m : roster) {
    stamp += fmt::format("{}|{}|{};", m.Pane, m.Role, m.Exited());
  }
  if (auto it = cache.statics.find(root); it != cache.statics.end() && it->second.stamp == stamp) {
    return it->second;
  }
  ++cache.builds;
  GraphCache::Static s;
  s.stamp = stamp;
  s.board_error = board_error;
  std::vector<tasks::Task> listed;
  if (board) {
    if (auto l = board->List(tasks::Filter{.All = true})) {
      listed = std::move(l->Tasks);
    } else {
      s.board_error = l.error().Text();
    }
  }
  // Holds pointers into listed, which therefore must not change until the chips are encoded.
  std::map<std::string, const tasks::Task*> chip_of;
  for (const tasks::Task& t : listed) {
    team::GraphTask g;
    g.ID = t.ID;
    g.State = t.State;
    g.OwnerRole = t.OwnerRole;
    g.OwnerPane = t.OwnerPane;
    g.Title = t.Title;
    if (!t.Notes.empty()) g.LastNote = t.Notes.back().Text;
    // Names the role a task in review waits on: a running reviewer if there is one, else a running
    // tester. The task's owner does not count for its own review, and with neither role present
    // ReviewerRole stays empty.
    if (t.State == tasks::kInReview) {
      for (std::string_view role : {"reviewer", "tester"}) {
        bool found = false;
        for (const team::Member& m : roster) {
          found = found || (m.Role == role && m.Pane != t.OwnerPane && !m.Exited());
        }
        if (found) {
          g.ReviewerRole = std::string(role);
          break;
        }
      }
    }
    s.tasks.push_back(std::move(g));
    for (const tasks::Event& e : t.History) {
      team::TaskMove mv;
      // History entries that are not state changes are skipped.
      if (!parseMove(e.What, &mv.From, &mv.To)) continue;
      mv.Task = t.ID;
      mv.Time = e.Time;
      // A note belongs to a move when author and time both equal the event's; the first such note
      // is taken.
      for (const tasks::Note& n : t.Notes) {
        if (n.Author == e.Actor && n.Time == e.Time) {
          mv.Note = n.Text;
          break;
        }
      }
      s.moves.push_back(std::move(mv));
    }
    if (!t.OwnerPane.empty() && tasks::IsOpen(t.State)) {
      auto& kept = chip_of[t.OwnerPane];
      // The comparison is strict, so of two tasks with equal rank the one listed first keeps the
      // chip.
      if (kept == nullptr || chipRank(t.State) < chipRank(kept->State)) kept = &t;
    }
  }
  for (const auto& [pane, t] : chip_of) {
    Json chip = Json::object();
    chip["id"] = t->ID;
    chip["title"] = team::PlainText(t->Title, 120);
    chip["state"] = t->State;
    s.chips[pane] = std::move(chip);
  }
  if (auto mail = ws.TeamMessages(root); !mail) {
    // A board error recorded earlier takes precedence over the mail's, as the frame has room for
    // one text.
    if (s.board_error.empty()) s.board_error = mail.error().Text();
  } else {
    std::set<std::string> members;
    for (const team::Member& m : roster) members.insert(m.Pane);
    const auto& msgs = mail->Messages;
    for (const team::Message& m : msgs) {
      if (m.Read) continue;
      // Ends up with the earliest unread time per recipient: emplace leaves an existing entry
      // alone, and the next line lowers it when this message is older.
      auto [it, fresh] = s.unread_since.emplace(m.To, m.Time);
      if (!fresh && m.Time.ToSys() < it->second.ToSys()) it->second = m.Time;
    }
    // Walks from the end of the list so that the cap drops messages nearer its beginning. Messages
    // skipped for a sender or recipient outside the roster do not use up the cap, and an empty
    // list ends the loop at once.
    for (size_t i = msgs.size(); i-- > 0 && s.edges.size() < kMaxEdges;) {
      const team::Message& m = msgs[i];
      if (m.From.Pane.empty() || !members.contains(m.From.Pane) || !members.contains(m.To)) {
        continue;
      }
      Json e = Json::object();
      e["kind"] = "message";
      e["from"] = m.From.Pane;
      e["to"] = m.To;
      if (m.ID != 0) e["id"] = m.ID;
      e["time"] = graphTime(m.Time);
      if (std::string text = GraphLine(m.Text, 140); !text.empty()) e["text"] = text;
      e["delivery"] = m.Delivery();
      s.edges.push_back(std::move(e));
    }
  }
  return cache.statics[root] = std::move(s);
}

// What the encoding needs of a pane beyond its GraphPane. rt may be null, so it is tested before
// use; live is empty when the pane has exited or has no status detail.
struct PaneFacts {
  std::shared_ptr<workspace::PaneRuntime> rt;
  workspace::Workspace::PaneRef pane;
  std::string live;
};

}  // namespace

// Builds the frame in three steps: gather facts per pane, let the team library derive tree, teams
// and needs from them, then encode. Returns the resolved root with the bytes; a watch stores that
// root rather than the one asked for. Fails when the root, its panes or its members cannot be
// read, while a board failure only adds boardError.
base::Result<std::pair<std::string, std::string>> GraphData(workspace::Workspace& ws,
                                                            GraphCache& cache,
                                                            const std::string& root_in,
                                                            const base::Time& now,
                                                            const SpendOf& spend) {
  auto resolved = ws.TeamRoot(root_in);
  if (!resolved) return base::Unexpected(resolved.error());
  const std::string& root = *resolved;
  auto panes = ws.TeamPanes(root);
  if (!panes) return base::Unexpected(panes.error());
  size_t panes_hidden = 0;
  // With 503 panes the last 3 are dropped and panesHidden is 3. The roster below is read
  // separately and is not shortened.
  if (panes->size() > kMaxGraphPanes) {
    panes_hidden = panes->size() - kMaxGraphPanes;
    panes->resize(kMaxGraphPanes);
  }
  auto roster = ws.TeamMembers(root);
  if (!roster) return base::Unexpected(roster.error());
  std::string project;
  for (const workspace::Project& pr : ws.Projects()) {
    if (pr.Root == root) project = pr.Name;
  }
  const GraphCache::Static& st = graphStaticFor(ws, cache, root, *roster);

  std::vector<team::GraphPane> facts;
  std::map<std::string, PaneFacts> by_id;
  std::set<std::string> used;
  for (const auto& p : *panes) used.insert(p->ID);
  for (const auto& p : *panes) {
    team::GraphPane g;
    g.ID = p->ID;
    g.Parent = p->Parent;
    g.Role = p->Role;
    g.Name = p->Name;
    g.Agent = p->Agent;
    g.Peer = ws.PeerNameOf(p->ID);
    g.Shell = !p->IsAgent();
    std::shared_ptr<workspace::PaneRuntime> rt = ws.Runtime(p);
    auto [status, detail] = ws.PaneStatus(p);
    g.Status = DeskStatusWord(static_cast<int>(status));
    g.Activity = ws.PaneActivity(p);
    // A default wall time means that no time is known, so StatusSince is left at its zero value
    // and the node gets no since key.
    if (rt && rt->StatusSince() != base::Clock::WallTime{}) {
      g.StatusSince = base::Time::FromSysUTC(rt->StatusSince());
    }
    g.Unread = ws.Unread(p->ID);
    if (auto it = st.unread_since.find(p->ID); it != st.unread_since.end()) {
      g.UnreadSince = it->second;
    }
    g.Exited = status == session::Status::kExited;
    // An error recorded for the pane counts for shells too and takes precedence; the failure
    // reported by PaneFailed counts for agents only.
    if (base::Error err = ws.ErrOf(p)) {
      g.Failed = true;
      g.FailureReason = team::PlainText(err.Text(), 120);
    } else if (auto [reason, failed] = ws.PaneFailed(p); failed && !g.Shell) {
      g.Failed = true;
      g.FailureReason = team::PlainText(reason, 120);
    }
    if (status == session::Status::kBlocked && rt) {
      if (auto setup = rt->Setup()) g.SetupText = setup->Text;
    }
    if (status == session::Status::kWaiting && rt) {
      workspace::WaitingOn w = rt->Waiting();
      WaitingViews views = waitingViews(w.Detail, w.ToolInput);
      // A question goes before a permission prompt when both are present. Its text is the first
      // question that is not empty, with "a question" standing in when there is none.
      if (views.ask) {
        g.PromptKind = "ask";
        g.PromptText = "a question";
        for (const auto& q : views.ask->questions) {
          if (!q.question.empty()) {
            g.PromptText = q.question;
            break;
          }
        }
        g.HasPrompt = true;
      } else if (views.permission) {
        g.PromptKind = "permission";
        const PermissionView& pv = *views.permission;
        // Shows the most specific text there is: the command, else the summary, else the tool's
        // name.
        g.PromptText = !pv.command.empty() ? pv.command : !pv.summary.empty() ? pv.summary : pv.tool;
        g.HasPrompt = true;
      }
    }
    PaneFacts pf{rt, p, ""};
    if (!detail.empty() && !g.Exited) pf.live = GraphLine(detail, 140);
    by_id[p->ID] = std::move(pf);
    facts.push_back(std::move(g));
  }
  std::vector<team::PaneConflict> conflicts;
  for (const auto& [id, pf] : by_id) {
    for (const workspace::PaneConflict& c : ws.ConflictsOf(id)) {
      // Conflicts with panes that are not in this graph, among them those cut by the pane limit,
      // are left out.
      if (by_id.count(c.With)) conflicts.push_back({id, c.With, c.Paths, {}});
    }
  }
  team::Graph graph = team::BuildGraph(facts, st.tasks);
  std::map<std::string, team::TeamNeeds> needs =
      team::NeedsYou(graph, facts, st.tasks, conflicts, st.moves, now);

  // Points into facts, as node_of below points into graph.Nodes; neither vector may grow or be
  // reordered from here on.
  std::map<std::string, const team::GraphPane*> fact_of;
  for (const auto& f : facts) fact_of.emplace(f.ID, &f);
  Json nodes = Json::array();
  Json edges = Json::array();
  std::map<std::string, const team::GraphNode*> node_of;
  for (const team::GraphNode& n : graph.Nodes) {
    node_of[n.Pane] = &n;
    // Relies on BuildGraph naming only panes that were passed in as facts, since an unknown id
    // would yield a null pointer here.
    const team::GraphPane& f = *fact_of[n.Pane];
    const PaneFacts& pf = by_id[n.Pane];
    Json j = Json::object();
    j["pane"] = n.Pane;
    if (!n.Parent.empty()) j["parent"] = n.Parent;
    if (!n.Children.empty()) j["children"] = n.Children;
    j["depth"] = n.Depth;
    if (!n.Team.empty()) j["team"] = n.Team;
    if (n.Orphaned) j["orphaned"] = true;
    Json w = Json::object();
    w["kind"] = n.Waiting.Kind;
    if (!n.Waiting.Text.empty()) w["text"] = n.Waiting.Text;
    if (!n.Waiting.Ref.empty()) w["ref"] = n.Waiting.Ref;
    j["waitingOn"] = std::move(w);
    // A pane without a runtime is reported with the terminal transport.
    j["kind"] = pf.rt ? pf.rt->Transport() : std::string(workspace::kTransportTerminal);
    j["name"] = team::PlainText(f.Name, 80);
    if (std::string peer = team::PlainText(f.Peer, 80); !peer.empty()) j["peer"] = peer;
    if (!f.Role.empty()) j["role"] = f.Role;
    if (std::string agent = team::PlainText(f.Agent, 80); !agent.empty()) j["agent"] = agent;
    if (f.Shell) j["shell"] = true;
    j["status"] = f.Status;
    j["activity"] = f.Activity;
    if (!f.StatusSince.IsZero()) j["since"] = graphTime(f.StatusSince);
    std::string live = pf.live;
    // An agent without a status detail shows the first line of its last reply instead; a shell
    // does not get this fallback.
    if (live.empty() && !f.Shell && pf.rt) {
      if (auto last = pf.rt->LastReply()) live = GraphLine(last->Text, 140);
    }
    if (!live.empty()) j["live"] = live;
    if (auto g = ws.GitOf(n.Pane)) {
      if (std::string b = team::PlainText(g->Branch, 120); !b.empty()) j["branch"] = b;
      if (g->Git.Dirty != 0) j["dirty"] = g->Git.Dirty;
      if (g->Git.Untracked != 0) j["untracked"] = g->Git.Untracked;
      if (g->Git.Ahead != 0) j["ahead"] = g->Git.Ahead;
      if (g->Git.Behind != 0) j["behind"] = g->Git.Behind;
    }
    if (auto it = st.chips.find(n.Pane); it != st.chips.end()) j["task"] = it->second;
    if (f.Unread != 0) j["unread"] = f.Unread;
    if (pf.pane && ws.PaneAutoReview(n.Pane)) j["autoReview"] = true;
    if (int n_ok = ws.AutoApprovedOf(n.Pane); n_ok != 0) j["autoApproved"] = n_ok;
    nodes.push_back(std::move(j));
    if (!n.Parent.empty()) {
      Json e = Json::object();
      e["kind"] = "spawn";
      e["from"] = n.Parent;
      e["to"] = n.Pane;
      edges.push_back(std::move(e));
    }
  }
  for (const Json& e : st.edges) edges.push_back(e);

  // The agents' own send-message calls, newest first.
  int unread_taps = 0;
  size_t sent = 0;
  std::vector<team::Tap> taps = ws.Taps();
  for (size_t i = taps.size(); i-- > 0;) {
    const team::Tap& t = taps[i];
    // Calls by panes outside the graph are ignored before anything is counted.
    if (!node_of.contains(t.From)) continue;
    if (!t.Understood) {
      ++unread_taps;
      continue;
    }
    // Past the cap the loop goes on instead of stopping, so that older calls that were not
    // understood are still counted: 120 drawable calls and 3 such ones give 100 edges and a count
    // of 3.
    if (t.To.empty() || !node_of.contains(t.To) || sent >= kMaxEdges) continue;
    Json e = Json::object();
    e["kind"] = "sent";
    e["from"] = t.From;
    e["to"] = t.To;
    e["time"] = graphTime(t.Time);
    edges.push_back(std::move(e));
    ++sent;
  }

  Json teams = Json::array();
  for (const team::GraphTeam& t : graph.Teams) {
    Json j = Json::object();
    j["id"] = t.ID;
    j["manager"] = t.Root;
    j["members"] = t.Members;
    const PaneFacts& root_pf = by_id[t.Root];
    if (root_pf.pane) {
      if (std::string goal = team::PlainText(root_pf.pane->Task, 300); !goal.empty()) {
        j["goal"] = goal;
      }
    }
    if (root_pf.rt && root_pf.rt->StartedAt() != base::Clock::WallTime{}) {
      j["started"] = graphTime(base::Time::FromSysUTC(root_pf.rt->StartedAt()));
    }
    double usd = 0;
    // Two different marks: partial says that a member which has run contributed nothing to the
    // sum, includes_partial that some member's own figure is incomplete.
    bool partial = false, includes_partial = false;
    Json caps = Json::array();
    for (const std::string& m : t.Members) {
      std::optional<SpendFacts> sp = spend ? spend(m) : std::nullopt;
      if (sp && sp->partial) includes_partial = true;
      // Only a priced amount above zero and within the ceiling is summed. Otherwise the total is
      // marked partial if the member has run and is past starting. Members at 1.50 and at an
      // unknown amount after a run give spendUSD 1.5 with spendPartial.
      if (sp && sp->usd > 0 && sp->usd <= kSpendCeiling && !sp->unpriced) {
        usd += sp->usd;
      } else {
        const PaneFacts& pf = by_id[m];
        const team::GraphPane* f = fact_of[m];
        if (pf.rt && pf.rt->HasRun() && f != nullptr && f->Status != "starting") partial = true;
      }
      const team::GraphNode* node = node_of[m];
      // Helper capacity is listed for the team's root, even without helpers, and for members that
      // have children.
      if (m == t.Root || (node != nullptr && !node->Children.empty())) {
        Json cap = Json::object();
        cap["pane"] = m;
        cap["used"] = ws.HelpersBelow(m);
        cap["max"] = kHelperMax;
        caps.push_back(std::move(cap));
      }
    }
    j["spendUSD"] = usd;
    if (partial) j["spendPartial"] = true;
    if (includes_partial) j["spendIncludesPartial"] = true;
    j["caps"] = std::move(caps);
    Json team_needs = Json::array();
    int hidden = 0;
    if (auto it = needs.find(t.ID); it != needs.end()) {
      team_needs = team::NeedsItemsJSON(it->second.Items);
      hidden = it->second.Hidden;
    }
    j["needs"] = std::move(team_needs);
    if (hidden != 0) j["needsHidden"] = hidden;
    teams.push_back(std::move(j));
  }

  Json m = Json::object();
  m["type"] = "graph";
  m["root"] = root;
  m["project"] = project;
  m["teams"] = std::move(teams);
  m["nodes"] = std::move(nodes);
  m["edges"] = std::move(edges);
  m["solo"] = graph.Solo;
  Json solo_needs = Json::array();
  int solo_hidden = 0;
  // The needs stored under the empty team id are sent as soloNeeds.
  if (auto it = needs.find(""); it != needs.end()) {
    solo_needs = team::NeedsItemsJSON(it->second.Items);
    solo_hidden = it->second.Hidden;
  }
  m["soloNeeds"] = std::move(solo_needs);
  if (solo_hidden != 0) m["soloNeedsHidden"] = solo_hidden;
  if (!st.board_error.empty()) m["boardError"] = st.board_error;
  if (unread_taps != 0) m["sendMessageUnread"] = unread_taps;
  if (panes_hidden != 0) m["panesHidden"] = panes_hidden;
  return std::pair{root, base::MarshalCompact(m)};
}

// ---- Push ----

void DeskViews::Impl::DropUnwatchedStatics() {
  if (graph_cache->statics.empty()) return;
  std::set<std::string> watched;
  for (const auto& w : hub.ListClients(true)) {
    if (!w->feeds().graph_root.empty()) watched.insert(w->feeds().graph_root);
  }
  for (auto it = graph_cache->statics.begin(); it != graph_cache->statics.end();) {
    it = watched.contains(it->first) ? std::next(it) : graph_cache->statics.erase(it);
  }
}

// Schedules one later PushGraph; further calls while it is pending do nothing. With the last build
// 200 ms ago the delay is 300 ms, with 480 ms ago it is the least delay of 50 ms, as it is when
// there was no build yet.
void DeskViews::Impl::ArmGraph(const std::shared_ptr<Impl>& self) {
  if (graph_armed) return;
  graph_armed = true;
  auto since = graph_at ? clock.Mono() - *graph_at : base::Clock::Duration(kGraphGap);
  auto delay = std::max<base::Clock::Duration>(kGraphLeast, kGraphGap - since);
  std::weak_ptr<Impl> weak = self;
  // Rounded up, because a timer firing a fraction early would find the gap not yet over and have
  // to be armed again.
  After(&Impl::graph_timer, std::chrono::ceil<std::chrono::milliseconds>(delay),
        [weak] {
          if (auto me = weak.lock()) {
            // Cleared before the push, since PushGraph may need to arm this same timer again.
            me->graph_armed = false;
            me->PushGraph(me);
          }
        },
        self);
}

// Keeps a periodic rebuild going: the timer calls PushGraph, which arms it anew. Once no window
// watches, PushGraph returns before that point and the ticking ends.
void DeskViews::Impl::ArmGraphTick(const std::shared_ptr<Impl>& self) {
  if (graph_tick_armed) return;
  graph_tick_armed = true;
  std::weak_ptr<Impl> weak = self;
  After(&Impl::graph_tick_timer, opts.graph_tick,
        [weak] {
          if (auto me = weak.lock()) {
            me->graph_tick_armed = false;
            me->PushGraph(me);
          }
        },
        self);
}

// Sends watching windows their graph if its bytes differ from what they last got. A call within
// the gap sends nothing itself and leaves the work to the timer.
void DeskViews::Impl::PushGraph(const std::shared_ptr<Impl>& self) {
  auto windows = hub.ListClients(true);
  bool any = false;
  for (const auto& w : windows) any = any || !w->feeds().graph_root.empty();
  if (!any) {
    graph_cache->statics.clear();
    return;
  }
  DropUnwatchedStatics();
  // Armed before the gap check, so that the early return below does not end the periodic rebuild.
  ArmGraphTick(self);
  auto now = clock.Mono();
  if (graph_at && now - *graph_at < kGraphGap) return ArmGraph(self);
  graph_at = now;
  // Windows watching the same root share one build within a push.
  std::map<std::string, std::string> built;
  bool retry = false;
  for (const auto& w : windows) {
    auto& marks = w->feeds();
    if (marks.graph_root.empty()) continue;
    auto it = built.find(marks.graph_root);
    if (it == built.end()) {
      auto data = GraphData(ws, *graph_cache, marks.graph_root, Now(), opts.spend);
      // A graph that cannot be built is replaced by a frame saying so. The window keeps its watch,
      // so a later push delivers the graph once it can be built again.
      std::string bytes =
          data ? data->second : TeamGoneFrame(marks.graph_root, data.error().Text());
      it = built.emplace(marks.graph_root, std::move(bytes)).first;
    }
    if (it->second == marks.graph_sent) continue;
    // The bytes are remembered only after a successful send. The retry then reaches the windows
    // that missed them, while those already holding the same bytes are skipped.
    if (hub.Send(*w, it->second)) {
      marks.graph_sent = it->second;
    } else {
      retry = true;
    }
  }
  if (retry) ArmGraph(self);
}

// ---- Commands ----

namespace {

// Serves the three graph commands. Watch and unwatch are posted and return at once, so they
// capture the window and the command by value; a snapshot waits for the loop's answer and leaves
// the window's watch as it was.
void graphCommand(CommandContext& ctx, const Command& c) {
  if (RefuseRelay(ctx.hub, *ctx.window, c.req, c.cmd)) return;
  auto d = DeskOf(ctx.hub);
  if (!d) return;
  std::weak_ptr<DeskViews::Impl> weak = d;
  std::shared_ptr<ControlClient> window = ctx.window;
  if (c.cmd == "graphWatch") {
    ctx.hub.Post([weak, window, c] {
      auto me = weak.lock();
      if (!me) return;
      auto& marks = window->feeds();
      auto data = GraphData(me->ws, *me->graph_cache, c.root, me->Now(), me->opts.spend);
      if (!data) {
        // A refused watch also ends the one the window had before.
        marks.graph_root.clear();
        marks.graph_sent.clear();
        me->hub.Send(*window, TeamRefusal(c.req, c.cmd, data.error().Text()));
        return;
      }
      marks.graph_root = data->first;
      // Emptied before sending, so that after a failed send the next push sees a difference and
      // sends the graph.
      marks.graph_sent.clear();
      if (me->hub.Send(*window, data->second)) {
        marks.graph_sent = data->second;
        // Counts as a build for the gap, so the next push to any window waits out the rest of the
        // 500 ms.
        me->graph_at = me->clock.Mono();
      } else {
        me->ArmGraph(me);
      }
      // The window may have been the last one watching its former project.
      me->DropUnwatchedStatics();
      me->ArmGraphTick(me);
    });
    return;
  }
  if (c.cmd == "graphUnwatch") {
    ctx.hub.Post([weak, window] {
      window->feeds().graph_root.clear();
      window->feeds().graph_sent.clear();
      if (auto me = weak.lock()) me->DropUnwatchedStatics();
    });
    return;
  }
  if (c.cmd != "graphSnapshot") return;
  auto frame = ctx.loop.Ask<std::string>([weak, c]() -> std::string {
    auto me = weak.lock();
    if (!me) return {};
    auto data = GraphData(me->ws, *me->graph_cache, c.root, me->Now(), me->opts.spend);
    if (!data) return TeamRefusal(c.req, c.cmd, data.error().Text());
    return data->second;
  });
  // The frame is empty when the desk is already gone, and there is no result when the loop could
  // not answer; in both cases nothing is sent.
  if (frame && !frame->empty()) ctx.hub.Send(*window, *frame);
}

}  // namespace

// Registers one handler under three names. It branches on the command's name and silently ignores
// one it does not know, so a name added here needs a branch there.
void InstallGraphCommands(ControlHub& hub) {
  std::vector<CommandEntry> entries;
  for (std::string_view name : {"graphSnapshot", "graphWatch", "graphUnwatch"}) {
    entries.push_back({.name = name,
                       .runs = Runs::kReader,
                       .relay = relay::kFullDevices,
                       .handler = graphCommand});
  }
  hub.AddCommands(std::move(entries));
}

}  // namespace quillmoor::server
