// The Team panel at the server: its one picture of a project's team ("team"),
// cached per project while nothing it shows changes, the fifteen commands the
// panel sends, and the push that keeps a watching window's picture current.
#include <fmt/format.h>

#include <algorithm>

#include "hooks/api.h"
#include "server/commands.h"
#include "server/desk_impl.h"
#include "tasks/board.h"
#include "tasks/records.h"
#include "tasks/rules.h"
#include "tasks/text.h"
#include "team/members.h"
#include "team/messages.h"
#include "team/text.h"

namespace quillmoor::server {

namespace {

using base::Json;

// The caps bound only the lists of one frame. What falls outside is reported in openHidden,
// finishedHidden and messagesHidden, while the totals under counts still cover everything.
constexpr size_t kOpenCap = 300;
constexpr size_t kFinishedCap = 100;
constexpr size_t kMessageCap = 100;
// Counted in bytes, not characters, so a cut text can end a little below this.
constexpr size_t kMessageBytes = 600;
// The shortest time between two pushes. kTeamLeast is the floor for the timer's delay, so a push
// that is already due still waits a moment and takes in changes that come close together.
constexpr auto kTeamGap = std::chrono::milliseconds(500);
constexpr auto kTeamLeast = std::chrono::milliseconds(50);

std::string timeText(const base::Time& t) { return base::FormatRFC3339Seconds(t); }

// A manager whose pane has exited does not count. The result is handed to the task rules as
// has_manager, so it affects which moves the panel offers.
bool hasLiveManager(const std::vector<team::Member>& members) {
  return std::any_of(members.begin(), members.end(),
                     [](const team::Member& m) { return m.Role == "manager" && !m.Exited(); });
}

// The pointer aims into the caller's vector and holds only while that vector is unchanged. An
// empty pane returns null before the search, so a task without an owner matches nobody.
const team::Member* memberOf(const std::vector<team::Member>& members, const std::string& pane) {
  if (pane.empty()) return nullptr;
  for (const auto& m : members) {
    if (m.Pane == pane) return &m;
  }
  return nullptr;
}

// The lowest rank wins when teamBuild picks the one task to show beside a pane. States not named
// here share rank 4.
int openRank(std::string_view state) {
  if (state == tasks::kInProgress) return 0;
  if (state == tasks::kInReview) return 1;
  if (state == tasks::kAssigned) return 2;
  if (state == tasks::kBlocked) return 3;
  return 4;
}

// A roster entry before the counts of the build are known.
struct RosterView {
  std::string pane, name, peer, role, agent, model, status, activity, branch;
  bool finished = false, locked = false;
  // These counts and the task below stay at their defaults until teamBuild fills them from the
  // board and the messages. They are not part of the roster stamp.
  int unread = 0, open = 0;
  std::optional<tasks::Task> task;
};

// Name, status and activity are written even when empty. The other keys are left out when empty,
// false or zero, so a reader must take a missing key as that default.
Json rosterJSON(const RosterView& r) {
  Json j = Json::object();
  j["pane"] = r.pane;
  j["name"] = r.name;
  if (!r.peer.empty()) j["peer"] = r.peer;
  if (!r.role.empty()) j["role"] = r.role;
  if (!r.agent.empty()) j["agent"] = r.agent;
  if (!r.model.empty()) j["model"] = r.model;
  j["status"] = r.status;
  j["activity"] = r.activity;
  if (!r.branch.empty()) j["branch"] = r.branch;
  if (r.finished) j["finished"] = true;
  if (r.locked) j["locked"] = true;
  if (r.unread != 0) j["unread"] = r.unread;
  if (r.open != 0) j["open"] = r.open;
  if (r.task) {
    Json t = Json::object();
    t["id"] = r.task->ID;
    t["title"] = r.task->Title;
    t["state"] = r.task->State;
    j["task"] = std::move(t);
  }
  return j;
}

// The members are kept beside the views because the task and message views look up labels and
// roles in them.
struct RosterBase {
  std::vector<team::Member> members;
  std::vector<RosterView> views;
  std::string stamp;
};

base::Result<RosterBase> teamRosterBase(workspace::Workspace& ws, const std::string& root) {
  auto members = ws.TeamMembers(root);
  if (!members) return base::Unexpected(members.error());
  RosterBase out;
  out.members = std::move(*members);
  for (const team::Member& m : out.members) {
    RosterView v;
    v.pane = m.Pane;
    v.name = m.Label();
    if (!m.Peer.empty() && m.Peer != m.Name) v.peer = m.Name;
    v.role = m.Role;
    v.agent = m.Agent;
    v.model = m.Model;
    v.status = m.Status;
    // A member whose pane is no longer found stays in the roster, with no activity or branch and
    // with both flags false.
    if (auto p = ws.Pane(m.Pane)) {
      v.activity = ws.PaneActivity(p);
      if (auto g = ws.GitOf(m.Pane)) v.branch = g->Branch;
      v.locked = ws.PaneLocked(m.Pane);
      v.finished = ws.PaneFinished(m.Pane);
    }
    // Each roster field set so far goes into the stamp, which TeamData makes part of its cache
    // key. A field added to the roster must be added here too, or a change in it alone would keep
    // serving the old cached frame.
    out.stamp += fmt::format("{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{};", v.pane, v.name, v.peer, v.role,
                             v.agent, v.model, v.status, v.activity, v.branch, v.locked,
                             v.finished);
    out.views.push_back(std::move(v));
  }
  for (const workspace::Project& pr : ws.Projects()) {
    // The project name appears in the frame but is no member's field, so it is stamped separately.
    if (pr.Root == root) out.stamp += "project:" + pr.Name;
  }
  return out;
}

Json actorView(const tasks::Actor& a) {
  Json j = Json::object();
  // The user flag takes precedence over any recorded name.
  j["name"] = a.User ? std::string("the user") : team::AgentLabel(a.Name);
  if (!a.Role.empty()) j["role"] = a.Role;
  if (!a.Pane.empty()) j["pane"] = a.Pane;
  if (a.User) j["user"] = true;
  return j;
}

}  // namespace

// The task view the panel shows; full adds the body, baton, creation time,
// notes and history.
Json TeamTaskView(const std::vector<team::Member>& members, bool has_manager, bool full,
                  const tasks::Task& t) {
  // The panel acts as the user, so moves, canAssign and canEdit answer what the user may do, not
  // what the task's owner may do.
  tasks::Actor user = tasks::UserActor();
  Json j = Json::object();
  j["id"] = t.ID;
  j["title"] = t.Title;
  j["state"] = t.State;
  // The label recorded in the task itself, kept when no member has the owner's pane.
  std::string owner = tasks::OwnerLabel(t);
  bool owner_open = false;
  if (const team::Member* m = memberOf(members, t.OwnerPane)) {
    // A live owner is shown under its current label and role.
    tasks::Task shown;
    // A scratch task carrying just the owner fields, so OwnerLabel formats current and recorded
    // owners in the same way and t stays untouched.
    shown.OwnerPane = t.OwnerPane;
    shown.OwnerRole = m->Role;
    shown.OwnerName = m->Label();
    owner = tasks::OwnerLabel(shown);
    // Means that the owner's pane is in the member list; memberOf does not look at whether the
    // member has exited.
    owner_open = true;
  }
  j["owner"] = owner;
  if (!t.OwnerRole.empty()) j["ownerRole"] = t.OwnerRole;
  if (!t.OwnerPane.empty()) j["ownerPane"] = t.OwnerPane;
  if (owner_open) j["ownerOpen"] = true;
  if (!t.Branch.empty()) j["branch"] = t.Branch;
  // Only the number of notes. Their texts go into noteList, and only in the full view.
  j["notes"] = t.Notes.size();
  j["creator"] = actorView(t.Creator);
  j["updated"] = timeText(t.Updated);
  Json moves = Json::array();
  for (const tasks::Allowed& a : tasks::Moves(user, has_manager, t)) {
    Json m = Json::object();
    m["to"] = a.To;
    if (a.NeedNote) m["needNote"] = true;
    moves.push_back(std::move(m));
  }
  j["moves"] = std::move(moves);
  // Only success or refusal matters here; the reason for a refusal is dropped, and the missing key
  // tells the panel not to offer the action.
  if (tasks::CheckAssign(user, has_manager, t)) j["canAssign"] = true;
  if (tasks::CheckEdit(user, has_manager, t)) j["canEdit"] = true;
  if (full) {
    if (!t.Body.empty()) j["body"] = t.Body;
    if (!t.Baton.empty()) j["baton"] = t.Baton;
    if (!t.Created.IsZero()) j["created"] = timeText(t.Created);
    if (!t.Notes.empty()) {
      Json notes = Json::array();
      for (const tasks::Note& n : t.Notes) {
        Json nj = Json::object();
        nj["author"] = actorView(n.Author);
        nj["time"] = timeText(n.Time);
        nj["text"] = n.Text;
        notes.push_back(std::move(nj));
      }
      j["noteList"] = std::move(notes);
    }
    if (!t.History.empty()) {
      Json hist = Json::array();
      for (const tasks::Event& e : t.History) {
        Json ej = Json::object();
        ej["actor"] = actorView(e.Actor);
        ej["time"] = timeText(e.Time);
        ej["what"] = e.What;
        hist.push_back(std::move(ej));
      }
      j["historyList"] = std::move(hist);
    }
  }
  return j;
}

// One message as the panel shows it; a limit below 1 keeps the whole text.
Json TeamMessageView(const std::vector<team::Member>& members, size_t limit,
                     const team::Message& m) {
  // All three tests are needed: an agent in a pane may carry the same name, and its messages must
  // not be shown as the system's.
  bool system = m.From.Pane.empty() && !m.From.User && m.From.Name == "quillmoor";
  Json from = Json::object();
  from["name"] = system         ? std::string("quillmoor")
                 : m.From.User ? std::string("the user")
                               : team::AgentLabel(m.From.Name);
  if (!m.From.Role.empty()) from["role"] = m.From.Role;
  if (!m.From.Pane.empty()) from["pane"] = m.From.Pane;
  if (m.From.User) from["user"] = true;
  Json j = Json::object();
  j["id"] = m.ID;
  j["from"] = std::move(from);
  if (system) j["system"] = true;
  j["to"] = m.To;
  if (const team::Member* to = memberOf(members, m.To)) {
    if (std::string l = to->Label(); !l.empty()) j["toName"] = l;
    if (!to->Role.empty()) j["toRole"] = to->Role;
  }
  j["time"] = timeText(m.Time);
  std::string text = m.Text;
  bool cut = false;
  if (limit >= 1 && text.size() > limit) {
    // With a limit of 600 and a three-byte character starting at byte 599, text[600] is a
    // continuation byte, so the loop steps to 599 and the whole character is dropped. If text[600]
    // starts a character, the text keeps exactly 600 bytes. Reading text[at] is in range because
    // the size is above the limit.
    size_t at = limit;
    // Back over continuation bytes, so the text ends before a character.
    while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
    text.resize(at);
    cut = true;
  }
  j["text"] = text;
  if (cut) j["cut"] = true;
  if (m.Read) j["read"] = true;
  if (m.Seen) j["seen"] = true;
  return j;
}

namespace {

// Builds the complete frame from the roster base, the board and the messages. The views come by
// value because their counts are filled in here. A board failure is shown inside the frame, but a
// failure to read the messages fails the build.
base::Result<std::string> teamBuild(workspace::Workspace& ws, const std::string& root,
                                    const std::vector<team::Member>& members,
                                    std::vector<RosterView> views) {
  bool has_manager = hasLiveManager(members);
  std::string project;
  for (const workspace::Project& pr : ws.Projects()) {
    for (const workspace::RepoSummary& r : pr.Members) {
      // A project that lists this root among its repositories takes precedence over one whose own
      // root it is. The latter is used only while no name has been found, and a later repository
      // match overwrites it.
      if (r.Root == root) project = pr.Name;
    }
    if (pr.Root == root && project.empty()) project = pr.Name;
  }

  std::string board_error;
  std::vector<tasks::Task> listed;
  // Either failure leaves listed empty and goes out as boardError, so the roster and messages stay
  // visible while the board cannot be read.
  if (auto board = ws.TeamBoard(root); !board) {
    board_error = board.error().Text();
  } else if (auto l = (*board)->List(tasks::Filter{.All = true}); !l) {
    board_error = l.error().Text();
  } else {
    listed = std::move(l->Tasks);
  }

  Json state_counts = Json::object();
  std::map<std::string, int> state_count;
  // These pointers, and those in mine, aim into listed, which must not grow, shrink or be
  // reordered until the roster is done.
  std::vector<const tasks::Task*> open, finished;
  struct Mine {
    const tasks::Task* cur = nullptr;
    int open = 0;
  };
  std::map<std::string, Mine> mine;
  for (const tasks::Task& t : listed) {
    ++state_count[t.State];
    if (!tasks::IsOpen(t.State)) {
      finished.push_back(&t);
      continue;
    }
    open.push_back(&t);
    if (t.OwnerPane.empty()) continue;
    Mine& m = mine[t.OwnerPane];
    ++m.open;
    // If a pane owns a blocked task (rank 3) and then one in progress (rank 0), the second
    // replaces the first. On equal ranks the task listed first stays, because the comparison is
    // strict.
    if (m.cur == nullptr || openRank(t.State) < openRank(m.cur->State)) m.cur = &t;
  }
  // Insertion order of the state table follows the board's order of states.
  for (const tasks::Task& t : listed) {
    if (!state_counts.contains(t.State)) state_counts[t.State] = state_count[t.State];
  }
  // Taken before cap shortens the list, so counts.open includes the hidden tasks.
  size_t open_count = open.size();
  // Keeps the n most recently updated tasks and returns how many it dropped. With 350 open tasks
  // and a cap of 300, the 50 with the oldest updates go and 50 is returned. A list within the cap
  // is not sorted at all.
  auto cap = [](std::vector<const tasks::Task*>& list, size_t n) -> size_t {
    if (list.size() <= n) return 0;
    std::stable_sort(list.begin(), list.end(), [](const tasks::Task* a, const tasks::Task* b) {
      return b->Updated.ToSys() < a->Updated.ToSys();
    });
    size_t hidden = list.size() - n;
    list.resize(n);
    return hidden;
  };
  size_t open_hidden = cap(open, kOpenCap);
  size_t finished_hidden = cap(finished, kFinishedCap);
  std::vector<const tasks::Task*> shown = open;
  shown.insert(shown.end(), finished.begin(), finished.end());
  // Merges open and finished tasks into one order by number, undoing the order by update time that
  // cap may have left. Comparing numbers rather than text puts 9 before 10.
  std::stable_sort(shown.begin(), shown.end(), [](const tasks::Task* a, const tasks::Task* b) {
    return tasks::idNumber(a->ID) < tasks::idNumber(b->ID);
  });
  Json task_views = Json::array();
  for (const tasks::Task* t : shown) {
    task_views.push_back(TeamTaskView(members, has_manager, false, *t));
  }

  auto mail = ws.TeamMessages(root);
  if (!mail) return base::Unexpected(mail.error());
  const std::vector<team::Message>& msgs = mail->Messages;
  int unread = 0, unseen = 0;
  std::map<std::string, int> unread_of;
  for (const team::Message& m : msgs) {
    if (!m.Read) {
      ++unread;
      ++unread_of[m.To];
    }
    // Read and seen are counted apart. The user's own messages never count as unseen.
    if (!m.Seen && !m.From.User) ++unseen;
  }
  Json msg_views = Json::array();
  // With 150 messages, the loop below runs from msgs[149] down to msgs[50], last in the list
  // first, and 50 are reported hidden.
  size_t messages_hidden = msgs.size() > kMessageCap ? msgs.size() - kMessageCap : 0;
  for (size_t i = 0; i < msgs.size() && i < kMessageCap; ++i) {
    msg_views.push_back(TeamMessageView(members, kMessageBytes, msgs[msgs.size() - 1 - i]));
  }

  int live = 0;
  Json roster = Json::array();
  for (RosterView& v : views) {
    // The counts are joined to the roster by pane id. Messages or tasks that belong to a pane
    // outside the roster add to the totals but to no entry.
    if (auto it = unread_of.find(v.pane); it != unread_of.end()) v.unread = it->second;
    if (auto it = mine.find(v.pane); it != mine.end()) {
      v.open = it->second.open;
      if (it->second.cur) v.task = *it->second.cur;
    }
    if (v.status != "exited") ++live;
    roster.push_back(rosterJSON(v));
  }

  Json counts = Json::object();
  counts["panes"] = views.size();
  counts["live"] = live;
  counts["tasks"] = std::move(state_counts);
  counts["open"] = open_count;
  counts["messages"] = msgs.size();
  counts["unread"] = unread;
  counts["unseen"] = unseen;

  Json m = Json::object();
  m["type"] = "team";
  m["root"] = root;
  m["project"] = project;
  m["hasManager"] = has_manager;
  m["roster"] = std::move(roster);
  m["counts"] = std::move(counts);
  m["tasks"] = std::move(task_views);
  if (open_hidden != 0) m["openHidden"] = open_hidden;
  if (finished_hidden != 0) m["finishedHidden"] = finished_hidden;
  if (!board_error.empty()) m["boardError"] = board_error;
  m["messages"] = std::move(msg_views);
  if (messages_hidden != 0) m["messagesHidden"] = messages_hidden;
  return base::MarshalCompact(m);
}

}  // namespace

// Returns the resolved root with the frame for it, built or cached. Callers that remember a root
// should keep the resolved one, since the cache is keyed by it.
base::Result<std::pair<std::string, std::string>> TeamData(workspace::Workspace& ws,
                                                           TeamCache& cache,
                                                           const std::string& root) {
  auto resolved = ws.TeamRoot(root);
  if (!resolved) return base::Unexpected(resolved.error());
  auto base = teamRosterBase(ws, *resolved);
  if (!base) return base::Unexpected(base.error());
  // Stands in for the board's stamp while the board cannot be opened, so the key changes once it
  // opens and the frame with the error is not reused.
  std::string board_stamp = "none";
  if (auto board = ws.TeamBoard(*resolved)) board_stamp = (*board)->Stamp();
  // Roster, board and messages each contribute a part, so a change in any one of them misses the
  // cache. The entry for a root is then overwritten, leaving one frame per root.
  std::string key = fmt::format("{}#{}#{}", base->stamp, board_stamp, ws.TeamMessageRev());
  if (auto it = cache.entries.find(*resolved); it != cache.entries.end() && it->second.stamp == key) {
    return std::pair{*resolved, it->second.data};
  }
  auto built = teamBuild(ws, *resolved, base->members, std::move(base->views));
  // A failed build returns before the cache is touched, so an error is not stored and the next
  // call tries again.
  if (!built) return base::Unexpected(built.error());
  ++cache.builds;
  cache.entries[*resolved] = {key, *built};
  return std::pair{*resolved, std::move(*built)};
}

// ---- Push ----

void DeskViews::Impl::ArmTeam(const std::shared_ptr<Impl>& self) {
  // One timer serves all requests made while it is pending.
  if (team_armed) return;
  team_armed = true;
  // Without an earlier push the full gap counts as elapsed, so the delay is the 50 ms floor. After
  // a push 200 ms ago it is 300 ms; after one 480 ms ago the remaining 20 ms are raised to 50.
  auto since = team_at ? clock.Mono() - *team_at : base::Clock::Duration(kTeamGap);
  auto delay = std::max<base::Clock::Duration>(kTeamLeast, kTeamGap - since);
  std::weak_ptr<Impl> weak = self;
  // Rounded up, because a timer firing a fraction early would find the gap still running and have
  // to be armed again.
  After(&Impl::team_timer, std::chrono::ceil<std::chrono::milliseconds>(delay),
        [weak] {
          if (auto me = weak.lock()) {
            // Cleared before the push, because PushTeam may call ArmTeam itself, which would
            // return at once if the flag were still set.
            me->team_armed = false;
            me->PushTeam(me);
          }
        },
        self);
}

void DeskViews::Impl::PushTeam(const std::shared_ptr<Impl>& self) {
  auto windows = hub.ListClients(true);
  bool any = false;
  for (const auto& w : windows) any = any || !w->feeds().team_root.empty();
  if (!any) {
    // With no window watching, the frames are dropped rather than kept for nobody.
    team_cache.entries.clear();
    return;
  }
  auto now = clock.Mono();
  // Too early after the last push: the work is put off to the timer, and team_at keeps its old
  // value so the wait does not start over.
  if (team_at && now - *team_at < kTeamGap) return ArmTeam(self);
  team_at = now;
  // Frames made in this push, by root, so windows watching the same project share one lookup.
  std::map<std::string, std::string> built;
  bool retry = false;
  for (const auto& w : windows) {
    auto& marks = w->feeds();
    if (marks.team_root.empty()) continue;
    auto it = built.find(marks.team_root);
    if (it == built.end()) {
      auto data = TeamData(ws, team_cache, marks.team_root);
      // A failure is sent as a frame of its own and the window keeps its root. It goes through the
      // same comparison below, so an unchanged failure is not sent again, and a later success
      // replaces it.
      std::string bytes = data ? data->second : TeamGoneFrame(marks.team_root, data.error().Text());
      it = built.emplace(marks.team_root, std::move(bytes)).first;
    }
    // Equal bytes mean the window already has this picture.
    if (it->second == marks.team_sent) continue;
    if (hub.Send(*w, it->second)) {
      // Recorded only after a successful send. Otherwise the old mark stays, the frames still
      // differ, and the retry sends the current picture.
      marks.team_sent = it->second;
    } else {
      retry = true;
    }
  }
  // Drops cached projects that no window watches now. This relies on team_root holding resolved
  // roots, the same keys the cache uses.
  for (auto e = team_cache.entries.begin(); e != team_cache.entries.end();) {
    e = built.contains(e->first) ? std::next(e) : team_cache.entries.erase(e);
  }
  // team_at was just set, so the retry comes about one full gap later.
  if (retry) ArmTeam(self);
}

// ---- Commands ----

namespace {

// What a command's work on the loop answers: the frame to send, and whether a
// prompt state push follows.
struct TeamAnswer {
  // Left empty when there is nothing to send; teamCommand then stops without replying.
  std::string frame;
  bool push = false;
};

std::string refusalOf(const Command& c, const base::Error& err) {
  return TeamRefusal(c.req, c.cmd, err.Text());
}

TeamAnswer taskListStep(workspace::Workspace& ws, const Command& c) {
  auto members = ws.TeamMembers(c.root);
  if (!members) return {refusalOf(c, members.error())};
  auto board = ws.TeamBoard(c.root);
  if (!board) return {refusalOf(c, board.error())};
  tasks::Filter f;
  // Case and outer spaces are ignored, so " All " selects every state. An empty filter leaves the
  // board's default listing, and an unknown state is refused.
  std::string want = base::ToLowerASCII(base::TrimSpace(c.state));
  if (want == "all") {
    f.All = true;
  } else if (!want.empty()) {
    auto st = tasks::ParseState(want);
    if (!st) return {refusalOf(c, st.error())};
    f.State = *st;
  }
  auto listing = (*board)->List(f);
  if (!listing) return {refusalOf(c, listing.error())};
  bool has_manager = hasLiveManager(*members);
  Json views = Json::array();
  for (const tasks::Task& t : listing->Tasks) {
    views.push_back(TeamTaskView(*members, has_manager, false, t));
  }
  Json j = Json::object();
  j["type"] = "tasks";
  j["root"] = c.root;
  // The state goes back as the window sent it, not in its parsed form.
  j["state"] = c.state;
  j["tasks"] = std::move(views);
  if (listing->Hidden != 0) j["hidden"] = listing->Hidden;
  return {base::MarshalCompact(j)};
}

// Maps the panel's shared command fields to the request. The same field can mean different things:
// text is the note itself for taskNote but the accompanying note for taskStatus, and size is a
// number of days for taskPrune. A name not handled here leaves Op empty.
hooks::TaskRequest taskRequestOf(const Command& c) {
  hooks::TaskRequest r;
  if (c.cmd == "taskAdd") {
    r.Op = "add";
    r.Title = c.title;
    r.Body = c.task_body;
    r.Role = c.role;
    r.Branch = c.branch;
  } else if (c.cmd == "taskGet") {
    r.Op = "show";
    r.ID = c.id;
  } else if (c.cmd == "taskNote") {
    r.Op = "note";
    r.ID = c.id;
    r.Text = c.text;
  } else if (c.cmd == "taskPrune") {
    r.Op = "prune";
    r.Days = c.size;
  } else if (c.cmd == "taskAssign") {
    r.Op = "assign";
    r.ID = c.id;
    r.Target = c.target;
  } else if (c.cmd == "taskBranch") {
    r.Op = "branch";
    r.ID = c.id;
    r.Branch = c.branch;
  } else if (c.cmd == "taskStatus") {
    r.Op = "status";
    r.ID = c.id;
    r.State = c.state;
    r.Note = c.text;
  }
  return r;
}

Json okResult(const Command& c) {
  Json j = Json::object();
  j["type"] = "teamResult";
  if (!c.req.empty()) j["req"] = c.req;
  j["op"] = c.cmd;
  j["ok"] = true;
  return j;
}

TeamAnswer taskStep(workspace::Workspace& ws, const Command& c) {
  hooks::TaskRequest req = taskRequestOf(c);
  auto r = ws.UserTask(c.root, req);
  if (!r) return {refusalOf(c, r.error())};
  Json j = okResult(c);
  if (r->Task) {
    auto members = ws.TeamMembers(c.root);
    // The request has already succeeded, so a failed member lookup must not turn the answer into a
    // refusal. With an empty list the task shows its recorded owner label and is judged as having
    // no manager.
    std::vector<team::Member> list = members ? *members : std::vector<team::Member>{};
    j["task"] = TeamTaskView(list, hasLiveManager(list), true, *r->Task);
  }
  if (r->Told != 0) j["told"] = r->Told;
  if (r->Pruned != 0) j["pruned"] = r->Pruned;
  if (!r->Warning.empty()) j["warning"] = r->Warning;
  // Showing a task changes nothing, so it asks for no push; the other operations do.
  return {base::MarshalCompact(j), req.Op != "show"};
}

TeamAnswer msgListStep(workspace::Workspace& ws, const Command& c) {
  auto mail = ws.TeamMessages(c.root);
  if (!mail) return {refusalOf(c, mail.error())};
  Json views = Json::array();
  size_t hidden = 0;
  // Without a message id this is a page of shortened messages; with one it is that single message
  // in full, through the limit of 0.
  if (c.msg_id < 1) {
    // Sizes outside 1 to 200 fall back to 100 rather than to the nearest bound: 50 gives 50, but 0
    // and 250 both give 100.
    size_t page = c.size >= 1 && c.size <= 200 ? static_cast<size_t>(c.size) : 100;
    const auto& msgs = mail->Messages;
    hidden = msgs.size() > page ? msgs.size() - page : 0;
    for (size_t i = 0; i < msgs.size() && i < page; ++i) {
      views.push_back(TeamMessageView(mail->Members, kMessageBytes, msgs[msgs.size() - 1 - i]));
    }
  } else {
    for (const team::Message& m : mail->Messages) {
      if (m.ID == c.msg_id) views.push_back(TeamMessageView(mail->Members, 0, m));
    }
    if (views.empty()) {
      return {TeamRefusal(c.req, c.cmd, fmt::format("no message #{} in this project", c.msg_id))};
    }
  }
  Json j = Json::object();
  j["type"] = "messages";
  j["root"] = c.root;
  j["messages"] = std::move(views);
  if (hidden != 0) j["hidden"] = hidden;
  return {base::MarshalCompact(j)};
}

TeamAnswer msgSendStep(workspace::Workspace& ws, const Command& c) {
  auto r = ws.UserMessage(c.root, c.target, c.text);
  if (!r) return {refusalOf(c, r.error())};
  Json j = okResult(c);
  if (!r->Sent.empty()) j["sent"] = r->Sent.size();
  // Delivery can fail in part. The answer is still ok, with the number sent and a warning naming
  // the failures.
  if (!r->Failed.empty()) j["warning"] = "Not delivered to " + base::Join(r->Failed, "; ");
  return {base::MarshalCompact(j), true};
}

TeamAnswer msgSeenStep(workspace::Workspace& ws, const Command& c) {
  // Here id carries a pane, as the answer's key shows, while the task commands use the same field
  // for a task id.
  auto r = ws.UserSeeMessage(c.root, c.id, c.msg_id);
  if (!r) return {refusalOf(c, r.error())};
  Json j = okResult(c);
  if (!c.id.empty()) j["pane"] = c.id;
  if (c.msg_id != 0) j["message"] = c.msg_id;
  return {base::MarshalCompact(j), true};
}

TeamAnswer teamCloseStep(workspace::Workspace& ws, const Command& c) {
  auto r = ws.CloseFinishedIn(c.root, c.panes);
  if (!r) return {refusalOf(c, r.error())};
  Json j = okResult(c);
  if (r->Closed != 0) j["closed"] = r->Closed;
  // Panes that were refused do not fail the command; they are listed beside the number closed.
  if (!r->Refused.empty()) j["skipped"] = r->Refused;
  return {base::MarshalCompact(j), true};
}

void watchStep(DeskViews::Impl& d, const std::shared_ptr<DeskViews::Impl>& self,
               ControlClient& w, const Command& c) {
  auto& marks = w.feeds();
  auto data = TeamData(d.ws, d.team_cache, c.root);
  if (!data) {
    // A root that cannot be shown also ends any watch the window had before, so later pushes skip
    // it.
    marks.team_root.clear();
    marks.team_sent.clear();
    d.hub.Send(w, refusalOf(c, data.error()));
    return;
  }
  // The resolved root, not the one the window sent, because PushTeam compares it with the cache's
  // keys.
  marks.team_root = data->first;
  // Forgets the frame of any earlier watch. If the send below fails, the mark stays empty and the
  // armed push sends the picture again.
  marks.team_sent.clear();
  if (d.hub.Send(w, data->second)) {
    marks.team_sent = data->second;
  } else {
    d.ArmTeam(self);
  }
}

void teamCommand(CommandContext& ctx, const Command& c) {
  if (RefuseRelay(ctx.hub, *ctx.window, c.req, c.cmd)) return;
  auto d = DeskOf(ctx.hub);
  if (!d) return;
  // Held weakly, so a command still queued does not keep the desk alive.
  std::weak_ptr<DeskViews::Impl> weak = d;
  std::shared_ptr<ControlClient> window = ctx.window;
  if (c.cmd == "teamWatch") {
    // Posted rather than run here, because it touches the window's marks and the team cache, which
    // PushTeam uses too. The command and the window are captured by value since this call may
    // return first.
    ctx.hub.Post([weak, window, c] {
      if (auto me = weak.lock()) watchStep(*me, me, *window, c);
    });
    return;
  }
  if (c.cmd == "teamUnwatch") {
    ctx.hub.Post([window] {
      window->feeds().team_root.clear();
      window->feeds().team_sent.clear();
    });
    return;
  }
  auto answer = ctx.loop.Ask<TeamAnswer>([weak, c]() -> TeamAnswer {
    auto me = weak.lock();
    // The desk is gone: the empty frame makes the code below return without a reply.
    if (!me) return {};
    workspace::Workspace& ws = me->ws;
    if (c.cmd == "teamSnapshot") {
      auto data = TeamData(ws, me->team_cache, c.root);
      if (!data) return {refusalOf(c, data.error())};
      return {data->second};
    }
    if (c.cmd == "taskList") return taskListStep(ws, c);
    if (c.cmd == "msgList") return msgListStep(ws, c);
    if (c.cmd == "msgSend") return msgSendStep(ws, c);
    if (c.cmd == "msgSeen") return msgSeenStep(ws, c);
    if (c.cmd == "teamClose") return teamCloseStep(ws, c);
    // Whatever is not matched above is taken as a task command, so a new command needs a branch
    // here or in taskRequestOf.
    return taskStep(ws, c);
  });
  if (!answer || answer->frame.empty()) return;
  // The window gets its answer before the push is requested.
  ctx.hub.Send(*window, answer->frame);
  if (answer->push) ctx.hub.MarkAsked();
}

}  // namespace

void InstallTeamCommands(ControlHub& hub) {
  std::vector<CommandEntry> entries;
  // These names must match the strings compared in teamCommand and taskRequestOf, since one
  // handler serves them all and tells them apart by name.
  for (std::string_view name :
       {"teamSnapshot", "teamWatch", "teamUnwatch", "teamClose", "msgList", "msgSeen", "msgSend",
        "taskList", "taskAdd", "taskGet", "taskNote", "taskPrune", "taskAssign", "taskBranch",
        "taskStatus"}) {
    entries.push_back({.name = name,
                       .runs = Runs::kReader,
                       .relay = relay::kFullDevices,
                       .handler = teamCommand});
  }
  hub.AddCommands(std::move(entries));
}

}  // namespace quillmoor::server
