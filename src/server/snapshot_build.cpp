// Building the state picture from the workspace, on the command loop.
#include <map>

#include "base/text.h"
#include "layout/tree.h"
#include "server/bgviews.h"
#include "server/routing.h"
#include "server/snapshot.h"
#include "server/waiting.h"
#include "workspace/workspace.h"

namespace quillmoor::server {

namespace {

// Walks the tree depth first and appends each leaf's pane id to leaves on the way. BuildState then
// builds pane views from that list alone, so a pane enters the picture only through a leaf of a
// tab on show. A leaf without a pane still becomes a node but adds nothing to the list.
NodeView nodeView(const layout::Node& n, std::vector<std::string>& leaves) {
  NodeView v;
  v.id = n.ID;
  v.weight = ShownWeight(n.Weight);
  if (n.IsLeaf()) {
    v.pane = n.Pane;
    if (!n.Pane.empty()) leaves.push_back(n.Pane);
    return v;
  }
  v.dir = n.Dir == layout::Dir::kColumn ? "v" : "h";
  v.children.reserve(n.Children.size());
  for (const auto& c : n.Children) {
    // A null child is skipped, so the view can have fewer children than the tree node.
    if (c) v.children.push_back(nodeView(*c, leaves));
  }
  return v;
}

// The range check comes before the name lookup: a status numbered 6 or more reads as "unknown"
// until the bound here is raised with it.
std::string statusText(session::Status st) {
  int v = static_cast<int>(st);
  if (v < 0 || v > 5) return "unknown";
  return std::string(session::String(st));
}

// "/home/u/lib" and, once cleaned, "/home/u/lib/" both give "lib". A path of one character is
// returned whole, because cutting "/" after its slash would leave an empty name.
std::string baseName(const std::string& path) {
  std::string clean = base::CleanPath(path);
  size_t slash = clean.rfind('/');
  return slash == std::string::npos || clean.size() == 1 ? clean : clean.substr(slash + 1);
}

// A default constructed time stands for "not set" and gives an empty text, so the optional key is
// left out instead of showing 1970.
std::string timeText(base::Clock::WallTime t) {
  if (t == base::Clock::WallTime{}) return "";
  return base::FormatRFC3339(base::Time::FromSysUTC(t));
}

}  // namespace

// Fills the message-wide fields first, then the project names, then the tabs, whose leaves decide
// which panes are read. Each function of the inputs is tested before it is called, so a caller may
// leave any of them unset.
std::shared_ptr<StateMsg> BuildState(workspace::Workspace& ws, const StateInputs& in) {
  auto m = std::make_shared<StateMsg>();
  if (in.attention) std::tie(m->waiting, m->working) = in.attention();
  // A new project on show gets its checkouts refreshed now.
  if (in.git_shown != nullptr && *in.git_shown != ws.ActiveRoot()) {
    *in.git_shown = ws.ActiveRoot();
    // The new root is stored before this call, so the next picture of the same root does not ask
    // again. It is stored even when git_now is empty.
    if (in.git_now) in.git_now();
  }
  m->agents_json = in.agents_json;
  m->update_json = in.update_json;
  m->recall_json = in.recall_json;
  m->remote_json = in.remote_json;
  m->root = ws.ActiveRoot();
  m->claude_available = ws.ClaudeAvailable();
  m->active_tab = ws.ActiveTabID();
  m->broadcast = in.broadcast && in.broadcast();
  // These are set in each picture built here; ViewerState is what withholds them from a viewer,
  // apart from conversation search.
  m->can_start_agent = true;
  m->can_search_conversation = true;
  m->can_mute_pane = true;
  m->can_auto_review = true;

  // Keyed by the cleaned root, because panes look their project up by a cleaned root too. When two
  // projects clean to the same path, the later name wins.
  std::map<std::string, std::string> project_names;
  if (in.projects) {
    m->projects = in.projects();
    for (const ProjectView& p : m->projects) project_names[base::CleanPath(p.root)] = p.name;
  }

  std::optional<agent::Catalog> catalog;
  // Looks up the other side of a conflict for ConflictViews. Nothing is returned for a closed
  // pane, which drops that conflict without counting it; paths and the count of further ones are
  // filled in by ConflictViews.
  auto otherPane = [&](const std::string& id) -> std::optional<ConflictView> {
    auto p = ws.Pane(id);
    if (!p) return std::nullopt;
    ConflictView v;
    v.id = p->ID;
    v.name = p->Name;
    if (in.git) {
      if (auto g = in.git(id)) v.branch = g->branch;
    }
    return v;
  };

  std::vector<const workspace::Tab*> tabs;
  if (in.visible_tabs) tabs = in.visible_tabs();
  for (const workspace::Tab* t : tabs) {
    if (t == nullptr) continue;
    TabView tv;
    tv.id = t->ID;
    tv.title = t->Title;
    tv.focus = t->Focus;
    tv.zoom = t->Zoom;
    tv.activity = ws.TabActivity(*t);
    tv.attention = workspace::NeedsAttention(tv.activity);
    tv.named = t->Named;
    tv.delegated = t->Delegated;
    std::vector<std::string> leaves;
    if (t->Tree) tv.root = nodeView(*t->Tree, leaves);
    m->tabs.push_back(std::move(tv));
    const std::string tab_root = base::CleanPath(t->Root);

    for (const std::string& id : leaves) {
      // A tree can name a pane the workspace no longer has. It gets no entry in panes, while the
      // node built above keeps its id.
      auto p = ws.Pane(id);
      if (!p) continue;
      std::shared_ptr<workspace::PaneRuntime> rt = ws.Runtime(p);
      PaneView v;
      v.id = p->ID;
      v.kind = p->IsAgent() ? "agent" : "shell";
      v.name = p->Name;
      v.cwd = p->Cwd;
      auto [st, detail] = ws.PaneStatus(p);
      v.status = statusText(st);
      v.detail = detail;
      v.activity = ws.PaneActivity(p);
      v.broadcast = in.in_broadcast && in.in_broadcast(id);
      v.recording = ws.PaneRecording(id);
      v.locked = ws.PaneLocked(id);
      v.auto_review = ws.PaneAutoReview(id);
      v.muted = p->Muted;
      v.unread = in.unread ? in.unread(id) : 0;
      v.auto_approved = ws.AutoApprovedOf(id);
      v.peer_name = ws.PeerNameOf(id);
      v.task = p->Task;
      v.role = p->Role;
      // Without a runtime the fields set in this block keep their defaults and are left out of the
      // message.
      if (rt) {
        v.structured = rt->Transport() == workspace::kTransportStructured;
        v.runs_unasked = rt->Caps().RunsUnasked;
        // The question and the permission prompt are read only while the pane waits, so an
        // answered one disappears with the next picture.
        if (st == session::Status::kWaiting) {
          workspace::WaitingOn w = rt->Waiting();
          WaitingViews views = waitingViews(w.Detail, w.ToolInput, in.differ);
          if (views.ask) v.ask_json = AskViewJSON(*views.ask);
          if (views.permission) {
            // The options come from the runtime, by the tool's name, and must be added before the
            // prompt is encoded below: later additions would not reach the JSON.
            for (const auto& o : rt->PermissionOptions(views.permission->tool)) {
              views.permission->options.push_back({o.ID, o.Name, o.Kind});
            }
            v.permission_json = PermissionViewJSON(*views.permission);
          }
        }
        if (p->IsAgent()) {
          if (auto last = rt->LastReply()) v.last = LastReplyView{last->Text, last->TS, last->Kind};
        }
        workspace::BackgroundWork bg = rt->Background();
        FillBackground(v, bg.Tasks, bg.Verified, bg.Running, bg.Ended);
        v.status_since = timeText(rt->StatusSince());
      }
      if (p->IsAgent()) {
        v.agent = p->Agent;
        v.model = p->Model;
      }
      if (!p->Routed.empty()) {
        // Only routed panes need the catalog, copied once per picture.
        if (!catalog) catalog = ws.Catalog();
        PaneRouteView r = paneRoute(*catalog, p.get());
        v.routed = r.routed;
        v.routed_from = r.routedFrom;
        v.routed_from_agent = r.routedFromAgent;
        v.route = r.route;
      }
      if (!p->Root.empty()) {
        std::string root = base::CleanPath(p->Root);
        // Only a pane from another project than its tab's names its project. In a tab of
        // /home/u/app, a pane of /home/u/lib shows that project's name, or "lib" when the list has
        // no such root.
        if (root != tab_root) {
          auto it = project_names.find(root);
          v.project = it != project_names.end() ? it->second : baseName(root);
        }
      }
      // A parent that has closed is not sent, so windows get no id they cannot resolve.
      if (!p->Parent.empty() && ws.Pane(p->Parent)) v.parent = p->Parent;
      base::Error err = ws.ErrOf(p);
      if (err) v.err = err.Text();
      auto [reason, failed] = ws.PaneFailed(p);
      // Runs after ErrOf, so the reason the process ended replaces any earlier error text: "exit
      // status 1" becomes "The process ended: exit status 1."
      if (failed) {
        v.failed = true;
        v.err = "The process ended: " + reason + ".";
      }
      if (auto sess = ws.SessionOf(p)) {
        std::tie(v.cols, v.rows) = sess->Size();
        if (in.windows > 0) {
          session::Usage u = sess->ReadUsage();
          // Rounding keeps small movements from changing the bytes: 12.1 and 12.4 percent both
          // give 12, so the picture still compares as unchanged.
          v.cpu = ShownCPU(u.CPUPercent);
          v.rss = ShownMemory(u.RSSBytes);
          v.procs = u.Procs;
        }
      }
      if (in.git) {
        if (auto g = in.git(id)) {
          v.branch = g->branch;
          v.dirty = g->dirty;
          v.untracked = g->untracked;
          v.ahead = g->ahead;
          v.behind = g->behind;
          v.git_timed_out = g->timed_out;
        }
      }
      if (in.conflicts) v.conflicts = ConflictViews(in.conflicts(id), otherPane, &v.conflicts_more);
      if (in.spend_json) v.spend_json = in.spend_json(id);
      if (in.remote_viewers) v.remote_viewers = in.remote_viewers(id);
      v.remote_insecure = in.remote_insecure && in.remote_insecure(id);
      // A pane named by two leaves ends up with one entry, the one built last.
      m->panes.insert_or_assign(id, std::move(v));
    }
  }
  return m;
}

}  // namespace quillmoor::server
