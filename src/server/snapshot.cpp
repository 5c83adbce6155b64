/*
 * Turns a StateMsg into the compact JSON text of the state message and shapes some of the values
 * shown in it. EncodeState walks projects, tabs and panes, and the write functions append to one
 * string through a shared Out. Out keeps a single comma flag, so Open, Key or Elem, the value and
 * Close must be called in the order of the finished text. ConflictViews shortens conflict lists,
 * ViewerState cuts a full state down for a viewer, and the Shown functions round or correct
 * figures.
 */
#include "server/snapshot.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/json.h"

namespace quillmoor::server {

namespace {

// A compact JSON writer for the state's fixed shape. Strings that need no
// escaping (ids, paths, most names) are copied as they are; the rest go
// through the project's JSON writer so that escaping matches every other
// message byte for byte.
class Out {
 public:
  // Keeps a reference to the caller's string, which must outlive the writer.
  explicit Out(std::string& s) : s_(s) {}

  void Raw(std::string_view v) { s_.append(v); }

  // A value such as src/main is copied between quotes, while a&b takes the slower way through the
  // JSON writer.
  void Str(std::string_view v) {
    if (plain(v)) {
      s_.push_back('"');
      s_.append(v);
      s_.push_back('"');
      return;
    }
    s_.append(base::MarshalCompact(base::Json(std::string(v))));
  }
  void Int(int64_t v) {
    // The longest 64-bit value takes 20 characters, sign included, so the conversion cannot run
    // out of room and its error code needs no check.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    s_.append(buf, r.ptr);
  }
  void Uint(uint64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    s_.append(buf, r.ptr);
  }
  void Bool(bool v) { s_.append(v ? "true" : "false"); }
  void Float(double v) {
    // Whole numbers are written without a fraction, so 1.0 becomes 1. The limit of 1e15 keeps the
    // cast well inside int64_t.
    if (std::isfinite(v) && std::trunc(v) == v && std::fabs(v) < 1e15) {
      Int(static_cast<int64_t>(v));
      return;
    }
    s_.append(base::MarshalCompact(base::Json(v)));
  }

  // Members: the first of an object opens without a comma.
  void Key(std::string_view k) {
    if (!first_) s_.push_back(',');
    first_ = false;
    s_.push_back('"');
    // The name is copied without escaping, so pass plain literals here and use KeyText for names
    // that come from data.
    s_.append(k);
    s_.append("\":");
  }
  // A member whose name is data (a pane id) and may need escaping.
  void KeyText(std::string_view k) {
    if (!first_) s_.push_back(',');
    first_ = false;
    Str(k);
    s_.push_back(':');
  }
  void Open(char c) {
    s_.push_back(c);
    // A new object or list starts with no comma due.
    first_ = true;
  }
  void Close(char c) {
    s_.push_back(c);
    // One flag is enough for any depth: a container that has just closed was itself an item of the
    // one around it, so what follows there needs a comma.
    first_ = false;
  }
  // Before an element of a list.
  void Elem() {
    // Call this before the element is written. An element that is an object resets the flag in
    // Open, and its comma would be lost.
    if (!first_) s_.push_back(',');
    first_ = false;
  }

  void StrM(std::string_view k, std::string_view v) {
    Key(k);
    Str(v);
  }
  // An empty string leaves the member out, so readers must take a missing member as empty. IntOpt
  // and BoolOpt do the same for zero and false.
  void StrOpt(std::string_view k, std::string_view v) {
    if (!v.empty()) StrM(k, v);
  }
  void IntM(std::string_view k, int64_t v) {
    Key(k);
    Int(v);
  }
  void IntOpt(std::string_view k, int64_t v) {
    if (v != 0) IntM(k, v);
  }
  void BoolM(std::string_view k, bool v) {
    Key(k);
    Bool(v);
  }
  void BoolOpt(std::string_view k, bool v) {
    if (v) BoolM(k, v);
  }
  void RawOpt(std::string_view k, std::string_view json) {
    // The text goes in unchecked and must be one complete JSON value; anything else spoils the
    // whole message.
    if (json.empty()) return;
    Key(k);
    Raw(json);
  }
  void Strings(const std::vector<std::string>& v) {
    Open('[');
    for (const std::string& s : v) {
      Elem();
      Str(s);
    }
    Close(']');
  }

 private:
  static bool plain(std::string_view v) {
    for (unsigned char c : v) {
      // Control characters, bytes outside ASCII, quotes, backslashes and the three HTML characters
      // send the string to the JSON writer.
      if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') {
        return false;
      }
    }
    return true;
  }

  std::string& s_;
  bool first_ = true;
};

// Writes the layout tree by recursion. A node without children has no children member, not an
// empty list.
void writeNode(Out& o, const NodeView& n) {
  o.Open('{');
  o.StrM("id", n.id);
  o.StrOpt("pane", n.pane);
  o.StrOpt("dir", n.dir);
  o.Key("weight");
  o.Float(ShownWeight(n.weight));
  if (!n.children.empty()) {
    o.Key("children");
    o.Open('[');
    for (const NodeView& c : n.children) {
      o.Elem();
      writeNode(o, c);
    }
    o.Close(']');
  }
  o.Close('}');
}

void writeTab(Out& o, const TabView& t) {
  o.Open('{');
  o.StrM("id", t.id);
  o.StrM("title", t.title);
  o.StrM("focus", t.focus);
  o.BoolM("zoom", t.zoom);
  o.BoolM("attention", t.attention);
  o.StrOpt("activity", t.activity);
  o.Key("root");
  // The root member is always present, with null for a tab that has no tree.
  if (t.root) {
    writeNode(o, *t.root);
  } else {
    o.Raw("null");
  }
  o.BoolOpt("named", t.named);
  o.BoolOpt("delegated", t.delegated);
  o.Close('}');
}

void writeProject(Out& o, const ProjectView& p) {
  o.Open('{');
  o.StrM("root", p.root);
  o.StrM("name", p.name);
  o.BoolM("active", p.active);
  o.IntM("tabs", p.tabs);
  o.IntM("waiting", p.waiting);
  o.IntM("working", p.working);
  o.StrOpt("activity", p.activity);
  o.IntM("panes", p.panes);
  o.Key("members");
  o.Open('[');
  // The list is written even when empty, unlike the optional members around it.
  for (const RepoView& r : p.members) {
    o.Elem();
    o.Open('{');
    o.StrM("root", r.root);
    o.StrM("name", r.name);
    o.Close('}');
  }
  o.Close(']');
  o.BoolOpt("archived", p.archived);
  o.Close('}');
}

void writeConflict(Out& o, const ConflictView& c) {
  o.Open('{');
  o.StrM("id", c.id);
  o.StrM("name", c.name);
  o.StrOpt("branch", c.branch);
  o.Key("paths");
  o.Strings(c.paths);
  o.IntOpt("more", c.more);
  o.Close('}');
}

// Members written with the M forms appear even when empty or zero; the Opt forms drop them.
// Changing one for the other changes what windows receive.
void writePane(Out& o, const PaneView& p) {
  o.Open('{');
  o.StrM("id", p.id);
  o.StrM("kind", p.kind);
  o.StrM("name", p.name);
  o.StrM("cwd", p.cwd);
  o.StrM("branch", p.branch);
  o.StrOpt("project", p.project);
  o.StrOpt("parent", p.parent);
  o.StrOpt("role", p.role);
  o.StrM("status", p.status);
  o.StrM("activity", p.activity);
  o.StrM("detail", p.detail);
  o.StrOpt("statusSince", p.status_since);
  o.RawOpt("ask", p.ask_json);
  o.RawOpt("permission", p.permission_json);
  o.BoolOpt("detailsOnDesktop", p.details_on_desktop);
  o.BoolOpt("muted", p.muted);
  o.BoolOpt("locked", p.locked);
  o.BoolOpt("recording", p.recording);
  o.IntOpt("unread", p.unread);
  o.BoolOpt("autoReview", p.auto_review);
  o.IntOpt("autoApproved", p.auto_approved);
  o.IntOpt("background", p.background);
  o.RawOpt("backgroundWork", p.background_work_json);
  o.RawOpt("backgroundEnded", p.background_ended_json);
  o.IntOpt("backgroundUnverified", p.background_unverified);
  o.StrOpt("peerName", p.peer_name);
  o.StrOpt("task", p.task);
  o.BoolOpt("structured", p.structured);
  o.BoolOpt("runsUnasked", p.runs_unasked);
  if (!p.remote_viewers.empty()) {
    o.Key("remoteViewers");
    o.Strings(p.remote_viewers);
  }
  o.BoolOpt("remoteInsecure", p.remote_insecure);
  if (p.last) {
    o.Key("last");
    o.Open('{');
    o.StrM("text", p.last->text);
    o.StrM("ts", p.last->ts);
    o.StrM("kind", p.last->kind);
    o.Close('}');
  }
  o.StrOpt("agent", p.agent);
  o.StrOpt("model", p.model);
  o.StrOpt("routed", p.routed);
  o.StrOpt("routedFrom", p.routed_from);
  o.StrOpt("routedFromAgent", p.routed_from_agent);
  o.StrOpt("route", p.route);
  o.StrOpt("err", p.err);
  o.BoolOpt("failed", p.failed);
  o.BoolM("broadcast", p.broadcast);
  o.IntM("cols", p.cols);
  o.IntM("rows", p.rows);
  o.IntM("dirty", p.dirty);
  o.IntM("untracked", p.untracked);
  o.IntM("ahead", p.ahead);
  o.IntM("behind", p.behind);
  o.BoolOpt("gitTimedOut", p.git_timed_out);
  if (!p.conflicts.empty()) {
    o.Key("conflicts");
    o.Open('[');
    for (const ConflictView& c : p.conflicts) {
      o.Elem();
      writeConflict(o, c);
    }
    o.Close(']');
  }
  o.IntOpt("conflictsMore", p.conflicts_more);
  // Zero is left out, so a missing cpu or rss reads as zero.
  if (p.cpu != 0) {
    o.Key("cpu");
    o.Float(p.cpu);
  }
  if (p.rss != 0) {
    o.Key("rss");
    o.Uint(p.rss);
  }
  o.IntOpt("procs", p.procs);
  o.RawOpt("spend", p.spend_json);
  o.Close('}');
}

}  // namespace

std::string EncodeState(const StateMsg& m) {
  std::string s;
  // An estimate that saves regrowth: three panes reserve 1024 + 3 * 640 = 2944 bytes. A longer
  // message still fits, as the string grows.
  s.reserve(1024 + m.panes.size() * 640);
  Out o(s);
  o.Open('{');
  o.StrM("type", "state");
  o.StrM("root", m.root);
  o.BoolM("claudeAvailable", m.claude_available);
  o.StrM("activeTab", m.active_tab);
  o.BoolM("broadcast", m.broadcast);
  o.IntM("waiting", m.waiting);
  o.IntM("working", m.working);
  o.Key("projects");
  o.Open('[');
  for (const ProjectView& p : m.projects) {
    o.Elem();
    writeProject(o, p);
  }
  o.Close(']');
  o.Key("tabs");
  o.Open('[');
  for (const TabView& t : m.tabs) {
    o.Elem();
    writeTab(o, t);
  }
  o.Close(']');
  o.Key("panes");
  o.Open('{');
  for (const auto& [id, p] : m.panes) {
    // Panes form an object keyed by id, and ids are data, so the name goes through escaping.
    o.KeyText(id);
    writePane(o, p);
  }
  o.Close('}');
  o.Key("agents");
  // agents is always an object, {} when nothing was given. Both branches are views, which avoids
  // copying the text.
  o.Raw(m.agents_json.empty() ? std::string_view("{}") : std::string_view(m.agents_json));
  o.RawOpt("update", m.update_json);
  o.RawOpt("recall", m.recall_json);
  o.RawOpt("remote", m.remote_json);
  o.BoolOpt("canStartAgent", m.can_start_agent);
  o.BoolOpt("canSearchConversation", m.can_search_conversation);
  o.BoolOpt("canMutePane", m.can_mute_pane);
  o.BoolOpt("canAutoReview", m.can_auto_review);
  o.Close('}');
  return s;
}

// Turns conflict facts into at most five views and counts the rest in more. With eight conflicts,
// one of them unknown to the lookup, five are returned and more becomes 2.
std::vector<ConflictView> ConflictViews(
    const std::vector<ConflictFacts>& conflicts,
    const std::function<std::optional<ConflictView>(const std::string& other)>& other, int* more) {
  constexpr size_t kShown = 5;
  constexpr size_t kPaths = 20;
  std::vector<ConflictView> out;
  int extra = 0;
  for (const ConflictFacts& c : conflicts) {
    // Looked up before the limit is applied, so conflicts that cannot be shown are not counted as
    // extra. Without a lookup function the result is empty.
    std::optional<ConflictView> v = other ? other(c.other) : std::nullopt;
    if (!v) continue;
    if (out.size() == kShown) {
      ++extra;
      continue;
    }
    size_t n = std::min(c.paths.size(), kPaths);
    v->paths.assign(c.paths.begin(), c.paths.begin() + static_cast<std::ptrdiff_t>(n));
    // With 23 paths, the first 20 are kept and more is 3.
    v->more = static_cast<int>(c.paths.size() - n);
    out.push_back(std::move(*v));
  }
  if (more != nullptr) *more = extra;
  return out;
}

// Starts from an empty message and copies chosen members, so a new StateMsg member stays hidden
// from viewers until it is added here. Without watch nothing is copied.
StateMsg ViewerState(const StateMsg& full, bool watch) {
  StateMsg v;
  if (!watch) return v;
  v.root = full.root;
  v.active_tab = full.active_tab;
  v.waiting = full.waiting;
  v.working = full.working;
  v.projects = full.projects;
  v.tabs = full.tabs;
  v.panes = full.panes;
  // Panes are copied whole, so a new pane member does reach viewers unless it is cleared in this
  // loop. The edits touch the copy, not full.
  for (auto& [id, p] : v.panes) {
    p.remote_viewers.clear();
    p.remote_insecure = false;
  }
  v.can_search_conversation = full.can_search_conversation;
  return v;
}

// Rounds to the precision shown but still returns bytes, so small changes give the same figure.
// 1600000 bytes is about 1.53 units of 1048576, becomes 1.5 and returns 1572864.
uint64_t ShownMemory(uint64_t bytes) {
  uint64_t unit = 1;
  for (int i = 0; i < 4 && bytes >= unit * 1024; ++i) unit *= 1024;
  double v = static_cast<double>(bytes) / static_cast<double>(unit);
  // One decimal below 100 units, whole units from there on. Counts under 1024 keep unit 1 and come
  // back unchanged.
  if (unit > 1 && v < 100) {
    v = std::round(v * 10) / 10;
  } else {
    v = std::round(v);
  }
  return static_cast<uint64_t>(v * static_cast<double>(unit));
}

// Halves round away from zero, so 12.5 gives 13; 0.4 gives 0, for which writePane leaves cpu out.
double ShownCPU(double percent) { return std::round(percent); }

double ShownWeight(double weight) {
  // Zero, negative, infinite and NaN weights count as 1, so the JSON gets a finite positive
  // number.
  if (!std::isfinite(weight) || weight <= 0) return 1;
  return weight;
}

}  // namespace quillmoor::server
