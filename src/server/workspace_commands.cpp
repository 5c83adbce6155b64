/*
 * Carries out the workspace commands a window sends, from tabs and panes to projects, saving and
 * quitting. InstallWorkspaceCommands stores a State among the hub's parts and registers one entry
 * for each row of kSteps. When a command arrives, its handler looks the State up, wraps it with
 * the command and its context in a Step, and calls the row's function. That function works on the
 * Workspace and answers with a notice to the asking window, a push through the hub, or both. The
 * handlers run on the command loop, so the State has no lock; the quit and restart callbacks leave
 * the loop as short tasks.
 */
#include "server/workspace_commands.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "base/utf8.h"
#include "server/browse.h"
#include "server/commands.h"
#include "server/control.h"
#include "workspace/workspace.h"

namespace quillmoor::server {

namespace {

constexpr std::string_view kPaneGone = "That pane is no longer open";
constexpr std::string_view kTabGone = "That tab is no longer open";
// A refused quit or restart goes ahead when asked again within this time.
constexpr auto kAskAgainWithin = std::chrono::minutes(2);

// What the commands of one hub share; the mutable part is touched on the
// command loop only.
struct State {
  WorkspaceCommandDeps deps;
  // When a quit or restart was last refused for a failed save; empty until that happens. Both
  // commands share it, so a refused quit also lets a restart through within the two minutes.
  std::optional<base::Clock::MonoTime> unsaved_asked_at;

  // Needs deps.ws to be set; the registered handler returns before building a Step when it is
  // null.
  workspace::Workspace& ws() const { return *deps.ws; }
  base::Clock& clock() const { return deps.clock != nullptr ? *deps.clock : base::RealClock(); }
  // A callback given in the deps takes the place of the workspace's own save, here and in
  // saveLayouts.
  base::Status saveAll() const { return deps.save_all ? deps.save_all() : deps.ws->SaveAll(); }
  base::Status saveLayouts() const {
    return deps.save_layouts ? deps.save_layouts() : deps.ws->SaveLayouts();
  }
  // A quit or restart refused for a failed save less than 2 minutes ago
  // lets this one go ahead; otherwise this refusal's time is remembered.
  bool askedAgainPastFailedSave() {
    auto now = clock().Mono();
    // Going ahead leaves the stored time as it was. After a refusal at 0:00, a try at 1:59 passes,
    // while one at 2:00 is refused and starts a new two minutes.
    if (unsaved_asked_at && now - *unsaved_asked_at < kAskAgainWithin) return true;
    unsaved_asked_at = now;
    return false;
  }
};

// Null once UninstallWorkspaceCommands has erased the State, so the caller has to test it. The
// shared pointer keeps the State alive while a command uses it.
std::shared_ptr<State> stateOf(const ControlHub& hub) { return hub.parts().Of<State>(); }

// ---- Reading the command's words ----

session::Kind kindOf(const Command& c) {
  // Any word but "shell", the empty one included, gives an agent pane.
  return c.kind == "shell" ? session::KindShell : session::KindAgent;
}

// Only "v" stacks; anything else lays side by side.
layout::Dir splitDirOf(const Command& c) {
  return c.dir == "v" ? layout::Dir::kColumn : layout::Dir::kRow;
}

// An unknown word, the empty one included, means right.
layout::Edge edgeOf(std::string_view word) {
  if (word == "left") return layout::Edge::kLeft;
  if (word == "top") return layout::Edge::kTop;
  if (word == "bottom") return layout::Edge::kBottom;
  return layout::Edge::kRight;
}

// The words differ from those of edgeOf: "up" and "down" here, "top" and "bottom" there. A word
// from the wrong set falls through to right.
layout::Direction directionOf(std::string_view word) {
  if (word == "left") return layout::Direction::kLeft;
  if (word == "up") return layout::Direction::kUp;
  if (word == "down") return layout::Direction::kDown;
  return layout::Direction::kRight;
}

// ---- Answers ----

struct Step {
  // These are references, so a Step is good only during the handler call that built it. Work
  // queued for later has to own what it uses.
  CommandContext& ctx;
  State& st;
  const Command& c;

  workspace::Workspace& ws() const { return st.ws(); }
  void push() const { ctx.hub.MarkAsked(); }
  void refuse(std::string_view text) const { ctx.hub.Notify(*ctx.window, text, true); }
  void tell(std::string_view text) const { ctx.hub.Notify(*ctx.window, text, false); }
  // An operation's error as a notice; a push when it succeeded.
  void done(const base::Status& s) const {
    // The return skips the push, so a failed operation gives a notice alone; reportAndPush is the
    // variant that does both.
    if (!s) return refuse(s.error().Text());
    push();
  }
  // The named pane, else the focused pane of the tab on show (empty: none).
  std::string paneOrFocus() const {
    if (!c.id.empty()) return c.id;
    auto p = ws().FocusedPane();
    return p ? p->ID : std::string();
  }
  // Focuses the named pane; true when the tab on show now has it as focus.
  bool focusFor() const {
    // No id means the current focus is kept, and that counts as success even when no tab is on
    // show.
    if (c.id.empty()) return true;
    ws().FocusPane(c.id);
    // The outcome is read back from the tab on show: a pane that is gone, or that did not become
    // the focus there, gives false.
    workspace::Tab* t = ws().CurrentTab();
    return t != nullptr && t->Focus == c.id;
  }
};

using StepFn = void (*)(const Step&);

// ---- Tabs ----

void newTab(const Step& s) {
  s.ws().NewTabWith(kindOf(s.c), s.c.agent, s.c.model, s.c.path, TabTitle(s.c.text));
  s.push();
}

void closeTab(const Step& s) {
  // Looked up before closing, so that the refusal can say how many panes stand in the way.
  auto locked = s.ws().TabLockedPanes(s.c.id);
  if (locked.size() == 1) return s.refuse("That tab has a locked pane; unlock it to close the tab");
  if (locked.size() > 1) {
    return s.refuse(
        fmt::format("That tab has {} locked panes; unlock them to close the tab", locked.size()));
  }
  if (!s.ws().CloseTab(s.c.id)) return s.refuse(kTabGone);
  s.push();
}

void selectTab(const Step& s) {
  // SelectTab's outcome is not looked at here, so the lookup before it is what tells the window
  // that the tab is gone.
  if (s.ws().Tab(s.c.id) == nullptr) return s.refuse(kTabGone);
  s.ws().SelectTab(s.c.id);
  s.push();
}

void nextTab(const Step& s) {
  s.ws().NextTab();
  s.push();
}

void prevTab(const Step& s) {
  s.ws().PrevTab();
  s.push();
}

void renameTab(const Step& s) {
  workspace::Tab* t = s.ws().Tab(s.c.id);
  if (t == nullptr) return s.refuse(kTabGone);
  std::string title = TabTitle(s.c.text);
  // A title that is empty after cleaning, such as one of spaces only, asks for the automatic title
  // back. If the tab already has it, the window is told so, and the push still follows.
  if (!title.empty()) {
    s.ws().NameTab(s.c.id, title);
  } else if (!s.ws().UseAutoTitle(s.c.id)) {
    s.tell("This tab already has its automatic title");
  }
  s.push();
}

void moveTab(const Step& s) { s.done(s.ws().MoveTab(s.c.id, s.c.target)); }

void mergeTab(const Step& s) { s.done(s.ws().MergeTab(s.c.id, s.c.target, splitDirOf(s.c))); }

void mergeAllTabs(const Step& s) { s.done(s.ws().MergeTabsInProject(s.c.id, splitDirOf(s.c))); }

// ---- Panes ----

void splitPane(const Step& s) {
  // The split calls below take no pane id and work on the focus, so the named pane has to become
  // the focus first.
  if (!s.focusFor()) return s.refuse(kPaneGone);
  // A project root takes precedence over a path: with a root given, the command's path is not
  // used.
  if (!s.c.root.empty()) {
    s.ws().SplitPaneInProjectWith(splitDirOf(s.c), kindOf(s.c), s.c.agent, s.c.model, s.c.root);
  } else {
    s.ws().SplitPaneInWith(splitDirOf(s.c), kindOf(s.c), s.c.agent, s.c.model, s.c.path);
  }
  s.push();
}

void closePane(const Step& s) {
  std::string id = s.paneOrFocus();
  if (s.ws().PaneLocked(id)) return s.refuse("That pane is locked; unlock it to close it");
  if (!s.ws().ClosePaneByID(id)) return s.refuse(kPaneGone);
  s.push();
}

void closeFinishedPanes(const Step& s) {
  auto r = s.ws().CloseFinishedPanes();
  // The last argument shows the notice as a refusal only when locked panes were all there was to
  // report: 0 closed with 2 locked is one, 3 closed with 2 locked is not.
  s.ctx.hub.Notify(*s.ctx.window, ClosedFinishedNotice(r.Panes, r.Tabs, r.Locked),
                   r.Panes == 0 && r.Locked > 0);
  s.push();
}

void lockPane(const Step& s) {
  if (!s.ws().SetPaneLocked(s.paneOrFocus(), s.c.locked)) return s.refuse(kPaneGone);
  s.push();
}

void focusPane(const Step& s) {
  s.ws().FocusPane(s.c.id);
  s.push();
}

void restartPane(const Step& s) {
  if (!s.ws().RestartPaneByID(s.paneOrFocus())) return s.refuse(kPaneGone);
  s.push();
}

void toggleZoom(const Step& s) {
  if (!s.ws().ToggleZoomByID(s.paneOrFocus())) return s.refuse(kPaneGone);
  s.push();
}

void mutePane(const Step& s) {
  // Only the named pane is meant; an empty id does not fall back to the focus as it does in
  // lockPane.
  if (!s.ws().SetPaneMuted(s.c.id, s.c.muted)) return s.refuse(kPaneGone);
  s.push();
}

void autoReview(const Step& s) {
  // A pane that is not found passes this check and is left to SetPaneAutoReview, so the window
  // reads that it is gone and not that it is a shell.
  auto p = s.ws().Pane(s.c.id);
  if (p && !p->IsAgent()) {
    return s.refuse(
        "Auto-approve read-only is for agent panes. A shell makes no tool calls to approve");
  }
  if (!s.ws().SetPaneAutoReview(s.c.id, s.c.auto_review)) return s.refuse(kPaneGone);
  (void)s.st.saveLayouts();
  s.push();
}

void movePane(const Step& s) { s.done(s.ws().MovePane(s.c.id, s.c.target, edgeOf(s.c.edge))); }

void swapPanes(const Step& s) { s.done(s.ws().SwapPanes(s.c.id, s.c.target)); }

void movePaneDir(const Step& s) { s.done(s.ws().MovePaneDir(directionOf(s.c.dir))); }

void movePaneToTab(const Step& s) { s.done(s.ws().MovePaneToTab(s.c.id, s.c.target)); }

void movePaneToNewTab(const Step& s) { s.done(s.ws().MovePaneToNewTab(s.c.id)); }

void tilePanes(const Step& s) { s.done(s.ws().TilePanes()); }

void setWeights(const Step& s) {
  workspace::Tab* t = s.ws().CurrentTab();
  // A node id that is no longer in the tree changes nothing. The push below comes either way.
  if (t != nullptr && t->Tree) {
    // The tree's own rule decides which weights fit; a refusal changes nothing.
    if (layout::Node* n = t->Tree->FindNode(s.c.node)) (void)n->SetChildWeights(s.c.weights);
  }
  s.push();
}

void resize(const Step& s) {
  // Clamped as 64-bit values before the cast, because narrowing first could wrap: 4294967297 would
  // turn into 1 column, whereas here it becomes 100000.
  s.ws().ResizePaneTerminal(s.c.id, static_cast<int>(std::clamp<int64_t>(s.c.cols, 0, 100000)),
                            static_cast<int>(std::clamp<int64_t>(s.c.rows, 0, 100000)));
  s.push();
}

// ---- Prompts and broadcast ----

void toggleBroadcast(const Step& s) {
  s.ws().ToggleBroadcast();
  s.push();
}

void toggleBroadcastMember(const Step& s) {
  // ToggleBroadcastMember takes no id and acts on the focus, so the named pane is focused first.
  if (!s.focusFor()) return s.refuse(kPaneGone);
  s.ws().ToggleBroadcastMember();
  s.push();
}

void sendPrompt(const Step& s) {
  workspace::Tab* t = s.ws().CurrentTab();
  std::string target = t != nullptr ? t->Focus : "";
  if (!s.c.id.empty()) {
    // A prompt written for a named pane must not land in another one after the user has changed
    // tabs, so the pane has to be in the tree of the tab on show. Without an id the prompt goes to
    // that tab's focus.
    if (t == nullptr || !t->Tree || t->Tree->Find(s.c.id) == nullptr) {
      return s.refuse(
          "The pane that prompt was written for is no longer in the tab on screen, so it was not "
          "sent. ↑ in the prompt bar brings it back");
    }
    target = s.c.id;
  }
  // Asked before sending, so a prompt that would reach no pane gives a notice instead of
  // vanishing.
  if (s.ws().BroadcastTargetsFor(target).empty()) {
    return s.refuse(
        "Nothing in this tab is running to send that to. Restart the pane and send it again");
  }
  s.ws().SendPromptTo(target, s.c.text, true);
  s.push();
}

// ---- Projects and groups ----

void openProject(const Step& s) {
  // Unquoting comes first, since a leading quote mark would fail the test for a full path.
  std::string path = UnquotePath(s.c.path);
  if (!base::HasPrefix(path, "/")) return s.refuse("A project has to be named by its full path");
  // OpenProject succeeds for a project that is already open too, so the number of roots tells the
  // cases apart: 3 before and 3 after means a switch, 4 after means a newly opened one.
  size_t before = s.ws().OpenRoots().size();
  if (auto st = s.ws().OpenProject(path); !st) return s.refuse(st.error().Text());
  std::string name = base::BaseName(base::CleanPath(path));
  if (s.ws().OpenRoots().size() == before) {
    s.tell("Switched to " + name + ", which was already open");
  } else {
    s.tell("Opened " + name);
  }
  s.push();
}

void selectProject(const Step& s) {
  s.ws().SelectProject(s.c.root);
  s.push();
}

void selectRepo(const Step& s) {
  s.ws().SelectRepo(s.c.root);
  s.push();
}

// Reports an error, and pushes either way.
void reportAndPush(const Step& s, const base::Status& st) {
  if (!st) s.refuse(st.error().Text());
  s.push();
}

void closeProject(const Step& s) { reportAndPush(s, s.ws().CloseProject(s.c.root)); }

void addRepoToGroup(const Step& s) {
  std::string path = UnquotePath(s.c.path);
  if (!base::HasPrefix(path, "/")) return s.refuse("A repo has to be named by its full path");
  // The command's root names the project group and the path names the repo that joins it.
  if (auto st = s.ws().AddRepoToGroup(s.c.root, path); !st) return s.refuse(st.error().Text());
  s.tell("Added " + base::BaseName(base::CleanPath(path)) + " to the project");
  s.push();
}

void removeRepoFromGroup(const Step& s) { reportAndPush(s, s.ws().RemoveRepoFromGroup(s.c.root)); }

void renameGroup(const Step& s) { reportAndPush(s, s.ws().RenameGroup(s.c.root, s.c.text)); }

void groupProjects(const Step& s) {
  auto r = s.ws().NewGroupFrom(s.c.roots, s.c.text);
  // Only success or the error matters here, so the result's value is dropped and its error is
  // carried over into a plain Status.
  reportAndPush(s, r ? base::Status{} : base::Status(base::Unexpected(r.error())));
}

// ---- Saving, quitting, restarting, detaching ----

void save(const Step& s) {
  (void)s.st.saveAll();
  s.push();
}

// Off the loop (quitting closes it), and not behind the long tasks.
void runTask(const Step& s, std::function<void()> fn) {
  // A callback that was not given in the deps is empty, and then no task is started.
  if (!fn) return;
  s.ctx.hub.SpawnShort([fn = std::move(fn)](std::stop_token) { fn(); }, s.ctx.window.get());
}

void quit(const Step& s) {
  // Tested before the save, so a relay window's request has no effect at all.
  if (s.ctx.window->remote()) {
    return s.refuse(
        "A window reached through the relay cannot quit Quillmoor. Quit it on the machine it "
        "runs on");
  }
  // The save is tried on each request, and askedAgainPastFailedSave runs only when it failed. A
  // good save therefore neither uses up nor starts the two minutes.
  if (auto st = s.st.saveAll(); !st && !s.st.askedAgainPastFailedSave()) {
    return s.refuse(
        "The layout could not be saved, so Quillmoor did not quit: quitting now would lose what "
        "changed since it last was (" +
        st.error().Text() + "). Quit again to quit anyway.");
  }
  runTask(s, s.st.deps.quit);
  s.push();
}

void restart(const Step& s) {
  if (s.ctx.window->remote()) {
    return s.refuse(
        "A window reached through the relay cannot restart Quillmoor. Restart it on the machine "
        "it runs on");
  }
  // The same rule as in quit, with the same stored time: a quit refused a minute ago lets this
  // restart go ahead in spite of a failed save.
  if (auto st = s.st.saveAll(); !st && !s.st.askedAgainPastFailedSave()) {
    return s.refuse(
        "The layout could not be saved, so Quillmoor did not restart: it would come back without "
        "what changed since it last was (" +
        st.error().Text() + "). Restart again to restart anyway.");
  }
  // Without a restart callback the quit callback runs in its place.
  runTask(s, s.st.deps.restart ? s.st.deps.restart : s.st.deps.quit);
  s.push();
}

void detach(const Step& s) {
  if (s.ctx.window->remote()) {
    return s.tell(
        "Closing a window reached through the relay never stops the agents, so there is nothing "
        "to detach");
  }
  // The callback runs before the save, so a failed save does not undo the detach; that is why the
  // refusal below opens with "Detached, but". No second request is needed to get past it.
  if (s.st.deps.detach) s.st.deps.detach();
  if (auto st = s.st.saveAll(); !st) {
    return s.refuse(
        "Detached, but the layout could not be saved, so a crash now would lose what changed "
        "since it last was (" +
        st.error().Text() +
        "); the agents keep running, the save is tried again every half minute, and this window "
        "can be closed");
  }
  // Sent to the asking window alone, and only once the save has succeeded.
  s.ctx.hub.Send(*s.ctx.window, R"({"type":"detached"})");
  s.push();
}

// ---- The table ----

struct Named {
  std::string_view name;
  StepFn fn;
};

// The name on the left is the word the command is registered under. A new step function is reached
// only through a row here.
const Named kSteps[] = {
    {"newTab", newTab},
    {"closeTab", closeTab},
    {"selectTab", selectTab},
    {"nextTab", nextTab},
    {"prevTab", prevTab},
    {"renameTab", renameTab},
    {"moveTab", moveTab},
    {"mergeTab", mergeTab},
    {"mergeAllTabs", mergeAllTabs},
    {"splitPane", splitPane},
    {"closePane", closePane},
    {"closeFinishedPanes", closeFinishedPanes},
    {"lockPane", lockPane},
    {"focusPane", focusPane},
    {"restartPane", restartPane},
    {"toggleZoom", toggleZoom},
    {"mutePane", mutePane},
    {"autoReview", autoReview},
    {"movePane", movePane},
    {"swapPanes", swapPanes},
    {"movePaneDir", movePaneDir},
    {"movePaneToTab", movePaneToTab},
    {"movePaneToNewTab", movePaneToNewTab},
    {"tilePanes", tilePanes},
    {"setWeights", setWeights},
    {"resize", resize},
    {"toggleBroadcast", toggleBroadcast},
    {"toggleBroadcastMember", toggleBroadcastMember},
    {"sendPrompt", sendPrompt},
    {"openProject", openProject},
    {"selectProject", selectProject},
    {"selectRepo", selectRepo},
    {"closeProject", closeProject},
    {"addRepoToGroup", addRepoToGroup},
    {"removeRepoFromGroup", removeRepoFromGroup},
    {"renameGroup", renameGroup},
    {"groupProjects", groupProjects},
    {"save", save},
    {"detach", detach},
    {"quit", quit},
    {"restart", restart},
};

}  // namespace

std::string TabTitle(std::string_view text) {
  // Splitting on white space and joining with single spaces also trims the ends, so a text of
  // spaces alone becomes an empty title.
  std::string s = base::Join(base::Fields(text), " ");
  constexpr size_t kMaxRunes = 40;
  if (base::utf8::RuneCount(s) <= kMaxRunes) return s;
  // The limit counts characters, not bytes. A text of 40 stays whole; one of 41 keeps its first 40
  // and gains the ellipsis. The trim comes before the ellipsis, so a cut just after a word leaves
  // no gap.
  return base::TrimSpace(base::utf8::CutRunes(s, kMaxRunes)) + "…";
}

std::string ClosedFinishedNotice(int64_t closed, int64_t tabs, int64_t locked) {
  auto lockedText = [locked] {
    return locked == 1 ? std::string("1 is") : fmt::format("{} are", locked);
  };
  // With nothing closed, the tab count is left out and only locked panes are worth a mention.
  if (closed == 0) {
    if (locked == 0) return "No finished panes to close";
    return "No finished panes closed: " + lockedText() + " locked";
  }
  // For 2 closed, 1 tab and 1 locked the parts add up to "Closed 2 finished panes and 1 empty tab;
  // 1 is locked".
  std::string s = fmt::format("Closed {} finished pane{}", closed, closed == 1 ? "" : "s");
  if (tabs > 0) s += fmt::format(" and {} empty tab{}", tabs, tabs == 1 ? "" : "s");
  if (locked > 0) s += "; " + lockedText() + " locked";
  return s;
}

void InstallWorkspaceCommands(ControlHub& hub, WorkspaceCommandDeps deps) {
  auto st = std::make_shared<State>();
  st->deps = std::move(deps);
  // Stored before the commands are added, so a handler finds the State from its first call.
  hub.parts().Set(std::move(st));
  std::vector<CommandEntry> entries;
  for (const Named& n : kSteps) {
    // Windows from the relay can reach these handlers too, which is why quit, restart and detach
    // test for a remote window themselves.
    entries.push_back({.name = n.name,
                       .runs = Runs::kLoop,
                       .relay = relay::kFullDevices,
                       .handler = [fn = n.fn](CommandContext& ctx, const Command& c) {
                         // The handler captures only the step function and fetches the State at
                         // each call, so it holds nothing that would outlive an uninstall.
                         std::shared_ptr<State> st = stateOf(ctx.hub);
                         if (!st || st->deps.ws == nullptr) return;
                         fn(Step{ctx, *st, c});
                       }});
  }
  hub.AddCommands(std::move(entries));
}

// Only the State goes. The command entries stay registered, and from then on their handlers find
// no State and return without an answer.
void UninstallWorkspaceCommands(ControlHub& hub) { hub.parts().Erase<State>(); }

}  // namespace quillmoor::server
