// The state message: the whole picture a window shows (projects, the tabs of
// the project on show with their layout trees, their panes), pushed to every
// window whenever it changed.
//
// The picture is plain data, built on the command loop from the workspace;
// EncodeState turns it into the exact bytes windows receive, keys in a fixed
// order and empty optional keys left out, so that the same picture always
// gives the same bytes and an unchanged picture is recognised by comparing
// bytes. Members that other parts of the server own (the agent catalog, the
// update, recall and relay views, a pane's waiting question, permission prompt
// and spend) are carried as already encoded JSON.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmoor::workspace {
class Workspace;
struct Tab;
}  // namespace quillmoor::workspace

namespace quillmoor::server {

struct Differ;

// A node of a tab's layout tree: a leaf names a pane, an inner node a
// direction ("h" side by side, "v" stacked) and children.
struct NodeView {
  std::string id;
  std::string pane;  // leaves only
  std::string dir;   // inner nodes only
  double weight = 1;
  std::vector<NodeView> children;  // inner nodes only
};

struct TabView {
  std::string id;
  std::string title;
  std::string focus;
  bool zoom = false;
  bool attention = false;
  std::string activity;
  std::optional<NodeView> root;  // null for a tab without a tree
  bool named = false;
  bool delegated = false;
};

struct RepoView {
  std::string root;
  std::string name;
};

struct ProjectView {
  std::string root;
  std::string name;
  bool active = false;
  int tabs = 0;
  int waiting = 0;
  int working = 0;
  std::string activity;
  int panes = 0;
  std::vector<RepoView> members;
  bool archived = false;
};

struct ConflictView {
  std::string id;
  std::string name;
  std::string branch;
  std::vector<std::string> paths;  // at most 20
  int more = 0;                    // paths beyond those
};

struct LastReplyView {
  std::string text;
  std::string ts;
  std::string kind;
};

// One pane as windows see it. Optional keys are left out when empty, zero or
// false; the JSON members are encoded objects or lists, empty when absent.
struct PaneView {
  std::string id;
  std::string kind;  // "shell" or "agent"
  std::string name;
  std::string cwd;
  std::string branch;
  std::string project;
  std::string parent;
  std::string role;
  std::string status;
  std::string activity;
  std::string detail;
  std::string status_since;
  std::string ask_json;
  std::string permission_json;
  bool details_on_desktop = false;
  bool muted = false;
  bool locked = false;
  bool recording = false;
  int unread = 0;
  bool auto_review = false;
  int auto_approved = 0;
  int background = 0;
  std::string background_work_json;   // a list of item views
  std::string background_ended_json;  // a list of item views
  int background_unverified = 0;
  std::string peer_name;
  std::string task;
  bool structured = false;
  bool runs_unasked = false;
  std::vector<std::string> remote_viewers;
  bool remote_insecure = false;
  std::optional<LastReplyView> last;
  std::string agent;
  std::string model;
  std::string routed;
  std::string routed_from;
  std::string routed_from_agent;
  std::string route;
  std::string err;
  bool failed = false;
  bool broadcast = false;
  int cols = 0;
  int rows = 0;
  int dirty = 0;
  int untracked = 0;
  int ahead = 0;
  int behind = 0;
  bool git_timed_out = false;
  std::vector<ConflictView> conflicts;
  int conflicts_more = 0;
  double cpu = 0;
  uint64_t rss = 0;
  int procs = 0;
  std::string spend_json;
};

struct StateMsg {
  std::string root;
  bool claude_available = false;
  std::string active_tab;
  bool broadcast = false;
  int waiting = 0;
  int working = 0;
  std::vector<ProjectView> projects;
  std::vector<TabView> tabs;
  std::map<std::string, PaneView> panes;  // encoded in ascending key order
  std::string agents_json;                // the catalog view; "{}" when empty
  std::string update_json;                // absent when empty
  std::string recall_json;                // absent when empty
  std::string remote_json;                // absent when empty
  bool can_start_agent = false;
  bool can_search_conversation = false;
  bool can_mute_pane = false;
  bool can_auto_review = false;
};

// A predicted conflict of a pane with another pane's work.
struct ConflictFacts {
  std::string other;  // the other pane's id
  std::vector<std::string> paths;
};

// The git facts of a pane's checkout.
struct GitFacts {
  std::string branch;
  int dirty = 0;
  int untracked = 0;
  int ahead = 0;
  int behind = 0;
  bool timed_out = false;
};

// What the picture reads besides the workspace's tabs and panes. The model
// reads come from the workspace (its project summaries, the tabs on show,
// attention counts, broadcast set, git facts and predicted conflicts); the
// rest is kept by other parts of the window server. An empty function reads
// as nothing.
struct StateInputs {
  std::function<std::vector<ProjectView>()> projects;
  std::function<std::vector<const workspace::Tab*>()> visible_tabs;
  std::function<std::pair<int, int>()> attention;  // waiting, working
  std::function<bool()> broadcast;
  std::function<bool(const std::string& pane)> in_broadcast;
  std::function<std::optional<GitFacts>(const std::string& pane)> git;
  std::function<std::vector<ConflictFacts>(const std::string& pane)> conflicts;

  std::string agents_json;
  std::string update_json;
  std::string recall_json;
  std::string remote_json;
  // Connected windows: process usage is read only when there is one.
  size_t windows = 0;
  std::function<std::string(const std::string& pane)> spend_json;
  std::function<std::vector<std::string>(const std::string& pane)> remote_viewers;
  std::function<bool(const std::string& pane)> remote_insecure;
  std::function<int(const std::string& pane)> unread;
  const Differ* differ = nullptr;
  // The root on show when the git loop was last asked for a refresh (kept on
  // the loop); when the root on show differs, it is updated and git_now called.
  std::string* git_shown = nullptr;
  std::function<void()> git_now;
};

// Builds the picture. Runs on the command loop.
std::shared_ptr<StateMsg> BuildState(workspace::Workspace& ws, const StateInputs& in);

// The first 5 conflicts whose other pane still exists, each with at most 20
// paths; *more counts the further ones.
std::vector<ConflictView> ConflictViews(
    const std::vector<ConflictFacts>& conflicts,
    const std::function<std::optional<ConflictView>(const std::string& other)>& other, int* more);

// The message's bytes: compact JSON, HTML characters escaped.
std::string EncodeState(const StateMsg& m);

// The reduced copy a relay device with the viewer role receives: with watch,
// the picture of projects, tabs and panes (without who else watches) and
// whether conversations can be searched, everything else at its empty value;
// without watch, nothing but empty projects, tabs and panes.
StateMsg ViewerState(const StateMsg& full, bool watch);

// Memory as shown: to one decimal of its unit (KiB, MiB, ...) below 100 of
// it, else to a whole number of it; whole bytes below 1 KiB.
uint64_t ShownMemory(uint64_t bytes);
// CPU percent rounded half away from zero.
double ShownCPU(double percent);
// A layout weight as sent: 1 for one that is not finite or not above zero.
double ShownWeight(double weight);

}  // namespace quillmoor::server
